// Until the heap and COM areas provide LocalAlloc and CoTaskMemAlloc, both come from the C heap; their
// LocalFree and CoTaskMemFree release such memory with free().
#include "text/alloc.h"

#include <cstdlib>

namespace qvp {

void* TextLocalAlloc(size_t bytes) {
    return std::calloc(1, bytes);
}

void* TextCoTaskMemAlloc(size_t bytes) {
    return std::malloc(bytes);
}

} // namespace qvp
