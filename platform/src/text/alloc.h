// Where the text area takes memory that callers release with LocalFree or CoTaskMemFree.
#pragma once

#include <cstddef>

namespace qvp {

// Memory that LocalFree releases (FormatMessageW with FORMAT_MESSAGE_ALLOCATE_BUFFER).
void* TextLocalAlloc(size_t bytes);
// Memory that CoTaskMemFree releases (StringFromCLSID, StringFromIID).
void* TextCoTaskMemAlloc(size_t bytes);

} // namespace qvp
