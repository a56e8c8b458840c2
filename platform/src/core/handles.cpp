/*
 * Keeps one process-wide map from handle values to shared owners of kernel objects, guarded by a
 * single mutex. InsertHandle hands out a fresh key on each call, LookupHandle answers a shared
 * owner so the object stays alive while the caller uses it even if another thread closes the
 * handle, and RemoveHandle drops the table's reference. CloseHandle and DuplicateHandle are the
 * Win32 entry points built on these; a duplicate is a second key for the same object, so the
 * object lives until every key is removed.
 */
#include "core/handles.h"

#include <sim/faults.h>
#include <sim/machine.h>

#include <mutex>
#include <unordered_map>

namespace qvp {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<UINT_PTR, std::shared_ptr<KernelObject>> objects;
    UINT_PTR next = 0x100;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable; // outlives static destructors of other modules
    return *table;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    UINT_PTR value = t.next;
    // Values step by 4 from 0x100 (0x100, 0x104, 0x108, ...) and are not handed out again after a
    // close.
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<UINT_PTR>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> doomed; // destroyed outside the table's lock
    auto& t = Table();
    std::lock_guard guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<UINT_PTR>(handle));
    if (it == t.objects.end())
        return false;
    // Moving the owner into doomed, which is declared before the guard and so destroyed after it,
    // runs the object's destructor with the lock released; a destructor that calls back into this
    // table would otherwise block on the same non-recursive mutex.
    doomed = std::move(it->second);
    t.objects.erase(it);
    return true;
}

std::size_t OpenHandleCount() {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    return t.objects.size();
}

std::size_t CountHandlesIf(bool (*predicate)(const KernelObject&)) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    std::size_t count = 0;
    for (const auto& entry : t.objects)
        count += predicate(*entry.second) ? 1 : 0;
    return count;
}

} // namespace qvp

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    if (auto code = sim::detail::Fault("CloseHandle")) {
        SetLastError(*code);
        return FALSE;
    }
    // Pseudo handles are never in the table, so closing one succeeds and does nothing.
    if (hObject == qvp::kCurrentProcessPseudoHandle || hObject == qvp::kCurrentThreadPseudoHandle)
        return TRUE;
    std::shared_ptr<qvp::KernelObject> keep = qvp::LookupHandle(hObject);
    // Another thread may remove the handle between the lookup and the removal; RemoveHandle then
    // answers false and the close fails as for an unknown handle.
    if (!keep || !qvp::RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    keep.reset();
    return TRUE;
}

extern "C" BOOL WINAPI DuplicateHandle(HANDLE, HANDLE hSourceHandle, HANDLE, LPHANDLE lpTargetHandle, DWORD,
                                       BOOL, DWORD dwOptions) {
    auto object = qvp::LookupHandle(hSourceHandle);
    if (!object || !lpTargetHandle) {
        // An unknown source handle takes precedence: ERROR_INVALID_HANDLE even when the target
        // pointer is also null.
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpTargetHandle = qvp::InsertHandle(object);
    // The new key is inserted before the source is removed, and object still holds a reference, so
    // the object cannot be destroyed in between.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE)
        qvp::RemoveHandle(hSourceHandle);
    return TRUE;
}

namespace sim {
std::size_t OpenHandleCount() {
    return qvp::OpenHandleCount();
}
} // namespace sim
