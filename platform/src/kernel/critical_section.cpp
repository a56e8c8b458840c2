// Critical sections and one-time initialisation.
#include "kernel/waitable.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/threads.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The layer's bookkeeping of a critical section, reached through its DebugInfo.
struct _RTL_CRITICAL_SECTION_DEBUG {
    // Serialises every change to the section's counters and owner. freed wakes threads that wait
    // for the owner to clear.
    std::mutex lock;
    std::condition_variable freed;
};

namespace {

// Thread ids are stored as handle values, so an id of 0 becomes nullptr, the no-owner value that
// SetOwner(cs, 0) writes.
HANDLE AsHandle(DWORD threadId) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(threadId));
}

// LockCount -1 marks a free section; each entry raises it and each leave lowers it.
void Prepare(LPCRITICAL_SECTION cs, DWORD spinCount) {
    cs->DebugInfo = new _RTL_CRITICAL_SECTION_DEBUG;
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
    cs->LockSemaphore = nullptr;
    cs->SpinCount = spinCount;
}

// The bookkeeping, created on first use for a section that was never initialised.
_RTL_CRITICAL_SECTION_DEBUG* Impl(LPCRITICAL_SECTION cs) {
    // A zero-initialised section gets its bookkeeping here on first use. When two threads race,
    // the compare-exchange keeps one allocation, and the loser deletes its own and uses the
    // winner's.
    auto* impl = __atomic_load_n(&cs->DebugInfo, __ATOMIC_ACQUIRE);
    if (impl)
        return impl;
    auto* fresh = new _RTL_CRITICAL_SECTION_DEBUG;
    if (__atomic_compare_exchange_n(&cs->DebugInfo, &impl, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return fresh;
    delete fresh;
    return impl;
}

void SetOwner(LPCRITICAL_SECTION cs, DWORD threadId) {
    __atomic_store_n(&cs->OwningThread, AsHandle(threadId), __ATOMIC_RELEASE);
}

// Entries that had to wait for another owner, on this machine.
std::atomic<std::size_t> g_contendedEntries{0};
// Registers, during static initialisation, a hook that zeroes the count whenever the machine
// resets.
const bool g_contendedEntriesReset = [] {
    sim::detail::OnMachineReset([] { g_contendedEntries = 0; });
    return true;
}();

} // namespace

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    Prepare(lpCriticalSection, 0);
}

extern "C" BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                                             DWORD dwSpinCount) {
    // An injected fault leaves the section zeroed and without bookkeeping, and sets the fault code
    // as the last error.
    if (auto code = sim::detail::Fault("InitializeCriticalSectionAndSpinCount")) {
        *lpCriticalSection = {};
        SetLastError(*code);
        return FALSE;
    }
    Prepare(lpCriticalSection, dwSpinCount);
    return TRUE;
}

extern "C" BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                                   DWORD) {
    if (auto code = sim::detail::Fault("InitializeCriticalSectionEx")) {
        *lpCriticalSection = {};
        SetLastError(*code);
        return FALSE;
    }
    Prepare(lpCriticalSection, dwSpinCount);
    return TRUE;
}

// LockCount rises on every entry, recursive ones too. A thread that finds another owner is counted
// once as contended and sleeps until the owner is cleared. It then takes ownership with
// RecursionCount 1.
extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    DWORD self = qvp::CurrentThreadId();
    auto* impl = Impl(cs);
    std::unique_lock guard(impl->lock);
    cs->LockCount++;
    if (cs->OwningThread == AsHandle(self)) {
        cs->RecursionCount++;
        return;
    }
    if (cs->OwningThread != nullptr)
        ++g_contendedEntries;
    impl->freed.wait(guard, [&] { return cs->OwningThread == nullptr; });
    SetOwner(cs, self);
    cs->RecursionCount = 1;
}

// Never waits. When another thread owns the section, it fails without changing any counter.
extern "C" BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    DWORD self = qvp::CurrentThreadId();
    auto* impl = Impl(cs);
    std::lock_guard guard(impl->lock);
    if (cs->OwningThread == AsHandle(self)) {
        cs->LockCount++;
        cs->RecursionCount++;
        return TRUE;
    }
    if (cs->OwningThread != nullptr)
        return FALSE;
    cs->LockCount++;
    SetOwner(cs, self);
    cs->RecursionCount = 1;
    return TRUE;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    DWORD self = qvp::CurrentThreadId();
    auto* impl = Impl(cs);
    std::lock_guard guard(impl->lock);
    if (cs->OwningThread != AsHandle(self) || cs->RecursionCount <= 0)
        return; // not entered by this thread: nothing to leave
    cs->LockCount--;
    // Only the leave that balances the first entry clears the owner and wakes one waiter, whose
    // predicate then re-checks the owner.
    if (--cs->RecursionCount == 0) {
        SetOwner(cs, 0);
        impl->freed.notify_one();
    }
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    // The bookkeeping is swapped out atomically and freed. A later entry on this section builds
    // fresh bookkeeping through Impl.
    delete __atomic_exchange_n(&cs->DebugInfo, nullptr, __ATOMIC_ACQ_REL);
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
}

// One-time initialisation. The two low bits of Ptr hold the state: 0 not run, 1 running, 2 done (then the
// other bits hold the context).
namespace {
constexpr ULONG_PTR kInitRunning = 1;
constexpr ULONG_PTR kInitDone = 2;
constexpr ULONG_PTR kInitStateMask = 3;

struct InitOnceWaits {
    std::mutex lock;
    std::condition_variable changed;
};
InitOnceWaits& OnceWaits() {
    static InitOnceWaits* waits = new InitOnceWaits;
    return *waits;
}
} // namespace

extern "C" void WINAPI InitOnceInitialize(PINIT_ONCE InitOnce) {
    InitOnce->Ptr = nullptr;
}

// The fast path reads the state without the lock. Otherwise, under the shared lock, a caller waits
// while another runs InitFn, returns the stored context once the state is done, and claims the run
// when the state is 0.
extern "C" BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter,
                                           LPVOID* Context) {
    if (!InitOnce || !InitFn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto state = [&] {
        return reinterpret_cast<ULONG_PTR>(__atomic_load_n(&InitOnce->Ptr, __ATOMIC_ACQUIRE));
    };
    auto done = [&](ULONG_PTR value) {
        if (Context)
            *Context = reinterpret_cast<LPVOID>(value & ~kInitStateMask);
        return TRUE;
    };
    if (ULONG_PTR value = state(); (value & kInitStateMask) == kInitDone)
        return done(value);
    auto& waits = OnceWaits();
    std::unique_lock guard(waits.lock);
    for (;;) {
        ULONG_PTR value = state();
        if ((value & kInitStateMask) == kInitDone)
            return done(value);
        if ((value & kInitStateMask) != kInitRunning)
            break;
        waits.changed.wait(guard);
    }
    // InitFn runs with the shared lock released, so other InitOnce objects can proceed while it
    // runs.
    __atomic_store_n(&InitOnce->Ptr, reinterpret_cast<PVOID>(kInitRunning), __ATOMIC_RELEASE);
    guard.unlock();
    PVOID context = nullptr;
    BOOL ok = InitFn(InitOnce, Parameter, &context);
    guard.lock();
    // The context loses its low two bits to make room for the state: 0x1003 is stored as 0x1002
    // and handed back as 0x1000. A failed InitFn resets the state to 0, so a woken waiter runs
    // InitFn again.
    ULONG_PTR result = ok ? ((reinterpret_cast<ULONG_PTR>(context) & ~kInitStateMask) | kInitDone) : 0;
    __atomic_store_n(&InitOnce->Ptr, reinterpret_cast<PVOID>(result), __ATOMIC_RELEASE);
    waits.changed.notify_all();
    if (!ok)
        return FALSE;
    return done(result);
}

namespace sim {
// Counts the contended entries since the last machine reset.
std::size_t CriticalSectionWaitCount() {
    return g_contendedEntries.load();
}
} // namespace sim
