// Local, global and process heap memory (one pool; blocks are counted for leak checks).
#include <windows.h>

#include <sim/faults.h>
#include <sim/process.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// Every pointer handed out and not yet freed. Release frees only pointers found here, so an
// unknown or already freed pointer fails instead of reaching free().
struct Blocks {
    std::mutex lock;
    std::unordered_set<void*> live;
};

Blocks& Live() {
    static Blocks* blocks = new Blocks;
    return *blocks;
}

// The fault hook is checked before any memory is allocated. A zero-byte request allocates one byte
// so that a usable non-null pointer is returned; the zero flag selects calloc.
void* Allocate(const char* function, SIZE_T bytes, bool zero) {
    if (auto code = sim::detail::Fault(function)) {
        SetLastError(*code);
        return nullptr;
    }
    void* block = zero ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto& b = Live();
    std::lock_guard guard(b.lock);
    b.live.insert(block);
    return block;
}

bool Release(void* block) {
    auto& b = Live();
    {
        std::lock_guard guard(b.lock);
        // erase answers 0 for a pointer not in the set; the memory itself is freed after the lock
        // is released.
        if (b.live.erase(block) == 0)
            return false;
    }
    std::free(block);
    return true;
}

// Only its address is used: it is the single heap handle, and HeapAlloc and HeapFree reject any
// other.
int g_processHeap;

} // namespace

namespace sim {
std::size_t OutstandingHeapBlocks() {
    auto& b = Live();
    std::lock_guard guard(b.lock);
    return b.live.size();
}
} // namespace sim

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    return Allocate("LocalAlloc", uBytes, uFlags & LMEM_ZEROINIT);
}

// Null, and any successfully freed block, answer null. An unknown pointer is answered back with
// ERROR_INVALID_HANDLE.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (hMem && !Release(hMem)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    return nullptr;
}

extern "C" HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    return Allocate("GlobalAlloc", dwBytes, uFlags & GMEM_ZEROINIT);
}

extern "C" HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (hMem && !Release(hMem)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    return nullptr;
}

extern "C" HANDLE WINAPI GetProcessHeap() {
    return &g_processHeap;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    if (hHeap != &g_processHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return Allocate("HeapAlloc", dwBytes, dwFlags & HEAP_ZERO_MEMORY);
}

// A null lpMem succeeds on the process heap. An unknown block or a foreign heap fails with
// ERROR_INVALID_PARAMETER.
extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != &g_processHeap || (lpMem && !Release(lpMem))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
