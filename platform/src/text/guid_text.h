// GUIDs as text.
#pragma once

#include <windows.h>

#include <string>

namespace qvp {

// The braced, upper-case text of a GUID, as StringFromGUID2 writes it.
std::wstring GuidText(const GUID& guid);

} // namespace qvp
