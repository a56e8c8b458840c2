// The process's handle table. Every kernel object (event, mutex, thread, process, file, ...) derives from
// KernelObject; a HANDLE is a key into this table that keeps the object alive until CloseHandle.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>

namespace qvp {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// Inserts an object and answers its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null for an unknown handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T> std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes a handle; false when it was not in the table.
bool RemoveHandle(HANDLE handle);

std::size_t OpenHandleCount();

// Count of open handles whose object answers true.
std::size_t CountHandlesIf(bool (*predicate)(const KernelObject&));

// Pseudo handles answered by GetCurrentProcess and GetCurrentThread.
inline HANDLE const kCurrentProcessPseudoHandle = (HANDLE)(LONG_PTR)-1;
inline HANDLE const kCurrentThreadPseudoHandle = (HANDLE)(LONG_PTR)-2;

} // namespace qvp
