/*
 * Blocks threads on kernel objects under one process-wide wait lock. WaitForObjects first tries to
 * satisfy the wait at once; otherwise it puts a stack Waiter at the end of a list and sleeps on
 * that Waiter's condition variable. Code that changes a state calls SignalWaitersLocked, which
 * satisfies, removes and wakes each waiter that can now proceed, oldest first. Waits that have a
 * deadline, or that cover polled objects, sleep in short slices and check the machine clock and
 * the objects themselves. The Win32 entry points check the handles first, and Sleep records each
 * thread's latest durations.
 */
#include "kernel/waitable.h"
#include "kernel/threads.h"

#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/threads.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <list>
#include <thread>
#include <vector>

namespace qvp {
namespace {

// The Waiter lives on the waiting thread's stack while the list holds its address, so
// WaitForObjects removes it on each return unless a signaller already has. The signaller sets
// result before done, both under the wait lock.
struct Waiter {
    std::span<const std::shared_ptr<Waitable>> objects;
    bool all = false;
    DWORD threadId = 0;
    bool timed = false;
    bool done = false;
    DWORD result = WAIT_TIMEOUT;
    std::condition_variable wake;
};

struct WaitState {
    std::mutex lock;
    std::list<Waiter*> waiters; // oldest first
};

WaitState& State() {
    static WaitState* state = new WaitState; // used by threads that end after static destruction
    return *state;
}

// Tries to satisfy a waiter now; on success its objects are acquired and its result is set.
bool TrySatisfy(Waiter& w) {
    // For a wait on all objects, each object is probed first. If any object is not signaled,
    // CancelProbe runs on all of them and nothing is taken.
    if (w.all) {
        for (auto& object : w.objects) {
            if (!object->IsSignaledFor(w.threadId)) {
                for (auto& probed : w.objects)
                    probed->CancelProbe();
                return false;
            }
        }
        w.result = WAIT_OBJECT_0;
        // Every object is then acquired. The result names the first abandoned one, so if the
        // second of three was abandoned the answer is WAIT_ABANDONED_0 + 1.
        for (std::size_t i = 0; i < w.objects.size(); ++i) {
            if (w.objects[i]->Acquire(w.threadId) && w.result == WAIT_OBJECT_0)
                w.result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
        return true;
    }
    // For a wait on any object, the lowest signaled index wins and only that object is acquired.
    for (std::size_t i = 0; i < w.objects.size(); ++i) {
        if (w.objects[i]->IsSignaledFor(w.threadId)) {
            bool abandoned = w.objects[i]->Acquire(w.threadId);
            w.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

// Real time to wait for `machine100ns` of machine time at the current rate.
std::chrono::nanoseconds RealFor(std::uint64_t machine100ns) {
    // Ticks × 100 give nanoseconds, which are divided by the clock rate. The cap keeps the cast
    // within int64, and the extra 1 ns keeps the slice above zero. At rate 2, 10,000 ticks give
    // 500,001 ns.
    double ns = static_cast<double>(machine100ns) * 100.0 / sim::ClockRate();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(ns, 1e15)) + 1);
}

// Longest real pause between two looks at the machine clock (the rate may rise, the clock may jump), and
// between two looks at objects that other processes change.
constexpr auto kClockSlice = std::chrono::milliseconds(10);
constexpr auto kPollSlice = std::chrono::milliseconds(5);

// Stands for the current process, so a wait on it can only end by timeout.
class NeverSignaled : public Waitable {
public:
    bool IsSignaledFor(DWORD) override { return false; }
};

} // namespace

std::unique_lock<std::mutex> LockWaits() {
    return std::unique_lock<std::mutex>(State().lock);
}

void SignalWaitersLocked() {
    auto& s = State();
    // Walks the list oldest first, so an earlier waiter takes an auto-reset signal or a mutex
    // before a later one. A satisfied waiter is unlinked before it is woken, and done tells it
    // that the wakeup carries its result.
    for (auto it = s.waiters.begin(); it != s.waiters.end();) {
        Waiter* w = *it;
        if (TrySatisfy(*w)) {
            w->done = true;
            it = s.waiters.erase(it);
            w->wake.notify_one();
        } else {
            ++it;
        }
    }
}

void SignalWaiters() {
    auto guard = LockWaits();
    SignalWaitersLocked();
}

void OneShotSignal::Signal() {
    auto guard = LockWaits();
    // The flag is set and the waiters are scanned under the same lock, so no waiter can miss the
    // signal between its check and its sleep.
    m_signaled = true;
    SignalWaitersLocked();
}

std::shared_ptr<Waitable> LookupWaitable(HANDLE handle) {
    if (handle == kCurrentThreadPseudoHandle)
        return CurrentThreadObject();
    if (handle == kCurrentProcessPseudoHandle) {
        // The current process never ends while it waits for itself.
        static auto* self = new std::shared_ptr<Waitable>(std::make_shared<NeverSignaled>());
        return *self;
    }
    return LookupHandleAs<Waitable>(handle);
}

DWORD WaitForObjects(std::span<const std::shared_ptr<Waitable>> objects, bool waitAll, DWORD ms) {
    Waiter w;
    w.objects = objects;
    w.all = waitAll;
    w.threadId = CurrentThreadId();
    // Decided once for each wait: one object that needs polling makes the whole wait poll.
    bool poll = std::any_of(objects.begin(), objects.end(), [](auto& o) { return o->NeedsPolling(); });

    auto& s = State();
    std::unique_lock guard(s.lock);
    // Tried before the waiter is registered, so a zero timeout never enters the list.
    if (TrySatisfy(w))
        return w.result;
    if (ms == 0)
        return WAIT_TIMEOUT;
    const bool timed = ms != INFINITE;
    w.timed = timed;
    std::uint64_t deadline = timed ? sim::InterruptTime100ns() + std::uint64_t(ms) * 10'000ull : 0;
    auto position = s.waiters.insert(s.waiters.end(), &w);
    for (;;) {
        // With no deadline and no polling, only a signaller can end the wait. Otherwise the thread
        // sleeps 5 ms (polling) or 10 ms at a time, cut to the real time left before the deadline.
        if (!timed && !poll) {
            w.wake.wait(guard);
        } else {
            std::chrono::nanoseconds slice = poll ? kPollSlice : kClockSlice;
            if (timed) {
                std::uint64_t now = sim::InterruptTime100ns();
                if (now < deadline)
                    slice = std::min(slice, RealFor(deadline - now));
            }
            w.wake.wait_for(guard, slice);
        }
        // Spurious wakeups fall through these checks and loop again.
        if (w.done)
            return w.result;
        // Polled objects change without any SignalWaiters call, so the waiter checks them itself
        // and removes its own entry.
        if (poll && TrySatisfy(w)) {
            s.waiters.erase(position);
            return w.result;
        }
        // Checked after the poll, so an object found signaled at the deadline still wins over the
        // timeout.
        if (timed && sim::InterruptTime100ns() >= deadline) {
            s.waiters.erase(position);
            return WAIT_TIMEOUT;
        }
    }
}

void SleepMachine(DWORD ms) {
    // A sleep of 0 only yields and INFINITE never returns. Other values sleep in slices until the
    // machine clock passes the deadline, so a clock that jumps ahead ends the sleep early.
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    if (ms == INFINITE) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::uint64_t deadline = sim::InterruptTime100ns() + std::uint64_t(ms) * 10'000ull;
    for (std::uint64_t now = sim::InterruptTime100ns(); now < deadline; now = sim::InterruptTime100ns())
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kClockSlice, RealFor(deadline - now)));
}

} // namespace qvp

namespace sim {
std::size_t TimedWaitCount() {
    auto guard = qvp::LockWaits();
    const auto& waiters = qvp::State().waiters;
    return static_cast<std::size_t>(
        std::count_if(waiters.begin(), waiters.end(), [](const auto* w) { return w->timed; }));
}
} // namespace sim

namespace {

DWORD WaitFor(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    // One unknown handle fails the whole call before any wait begins. Duplicates are refused only
    // for a wait on all objects; in a wait on any object the lower index of a duplicate wins.
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<qvp::Waitable>> objects;
    objects.reserve(nCount);
    for (DWORD i = 0; i < nCount; ++i) {
        auto object = qvp::LookupWaitable(lpHandles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (bWaitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER); // the same object twice cannot be acquired at once
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    return qvp::WaitForObjects(objects, bWaitAll != FALSE, dwMilliseconds);
}

} // namespace

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (auto code = sim::detail::Fault("WaitForSingleObject")) {
        SetLastError(*code);
        return WAIT_FAILED;
    }
    return WaitFor(1, &hHandle, FALSE, dwMilliseconds);
}

extern "C" DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    // The alertable flag is ignored, and the fault hook of WaitForSingleObject applies here too.
    return WaitForSingleObject(hHandle, dwMilliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
    if (auto code = sim::detail::Fault("WaitForMultipleObjects")) {
        SetLastError(*code);
        return WAIT_FAILED;
    }
    return WaitFor(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                 DWORD dwMilliseconds, BOOL) {
    return WaitForMultipleObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

namespace {

// The latest sleeps of each thread, for sim::SleepsOfThread.
constexpr std::size_t kSleepsKept = 256;
// Keeps the durations of each thread, keyed by GetCurrentThreadId, oldest first and at most
// kSleepsKept per thread.
struct SleepRecord {
    std::mutex lock;
    std::map<DWORD, std::deque<DWORD>> byThread;
};

SleepRecord& Sleeps() {
    // Built on first use; it also registers a machine reset hook that empties every list.
    static SleepRecord* record = [] {
        auto* r = new SleepRecord;
        sim::detail::OnMachineReset([r] {
            std::lock_guard guard(r->lock);
            r->byThread.clear();
        });
        return r;
    }();
    return *record;
}

void RecordSleep(DWORD ms) {
    SleepRecord& r = Sleeps();
    std::lock_guard guard(r.lock);
    std::deque<DWORD>& sleeps = r.byThread[GetCurrentThreadId()];
    sleeps.push_back(ms);
    if (sleeps.size() > kSleepsKept)
        sleeps.pop_front();
}

} // namespace

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
    (void)sim::detail::Fault("Sleep"); // a sleep cannot fail; a test may hold it
    // The sleep is recorded before it starts, so even Sleep(INFINITE) shows up.
    RecordSleep(dwMilliseconds);
    qvp::SleepMachine(dwMilliseconds);
}

extern "C" DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL) {
    (void)sim::detail::Fault("Sleep");
    RecordSleep(dwMilliseconds);
    qvp::SleepMachine(dwMilliseconds);
    return 0;
}

namespace sim {

// Answers a copy, oldest first; a thread that never slept gives an empty list.
std::vector<std::uint32_t> SleepsOfThread(std::uint32_t threadId) {
    SleepRecord& r = Sleeps();
    std::lock_guard guard(r.lock);
    auto found = r.byThread.find(threadId);
    if (found == r.byThread.end())
        return {};
    return {found->second.begin(), found->second.end()};
}

} // namespace sim
