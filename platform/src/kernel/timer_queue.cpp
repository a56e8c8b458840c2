// Timer queues: CreateTimerQueue, CreateTimerQueueTimer, DeleteTimerQueueEx and DeleteTimerQueue. Each
// queue has a thread that waits on the machine clock for its next due timer and hands the callback to the
// legacy pool, in the process that created the timer.
#include "kernel/threads.h"
#include "process/context.h"

#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/threads.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

namespace qvp {
namespace {

// A timer waiting in its queue; process is the creating process, in which the callback is handed
// to the pool.
struct Timer {
    WAITORTIMERCALLBACK callback;
    PVOID parameter;
    std::uint64_t due; // machine time, 100 ns
    DWORD period;      // ms; 0: once
    std::shared_ptr<ProcessContext> process;
};

// lock guards every field. changed is notified when a timer is added, when the queue is deleted
// and when a callback returns. The dispatcher and a waiting DeleteTimerQueueEx both sleep on it.
// timers is keyed by each timer's handle value.
struct TimerQueue : std::enable_shared_from_this<TimerQueue> {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uintptr_t, Timer> timers;
    bool deleted = false;
    unsigned running = 0;             // callbacks handed to the pool that have not returned
    // A thread appears once for each callback it is running, and RunCallback removes only one
    // entry.
    std::multiset<DWORD> runningOn;   // the threads running them
    HANDLE completionEvent = nullptr; // signalled when the last running callback of a deleted queue returns
    std::thread dispatcher;

    void Dispatch();
};

// The registry of live queues, under its own lock. next numbers queue handles and timer handles
// alike.
struct Queues {
    std::mutex lock;
    std::map<HANDLE, std::shared_ptr<TimerQueue>> queues;
    std::uintptr_t next = 0;
    HANDLE defaultQueue = nullptr;
};

Queues& TheQueues() {
    static Queues* queues = new Queues;
    return *queues;
}

std::atomic<std::size_t> g_liveQueues{0};

// Queue and timer handles live apart from the kernel handle table (CloseHandle does not take them), in a
// range of their own.
constexpr std::uintptr_t kHandleBase = 0x7A000000;

HANDLE NewHandleLocked(Queues& q) {
    // Needs q.lock. Handles are never reused: with next at 0 the first is kHandleBase + 4 and the
    // second kHandleBase + 8.
    return reinterpret_cast<HANDLE>(kHandleBase + 4 * ++q.next);
}

// Holding the queue keeps it alive while the callback runs, even after DeleteTimerQueueEx has
// removed it from the registry.
struct Firing {
    std::shared_ptr<TimerQueue> queue;
    WAITORTIMERCALLBACK callback;
    PVOID parameter;
};

DWORD WINAPI RunCallback(LPVOID raw) {
    // Takes ownership of the Firing made by Dispatch. The thread is recorded before the callback
    // runs, so that DeleteTimerQueueEx called from inside the callback does not wait for itself.
    std::unique_ptr<Firing> firing(static_cast<Firing*>(raw));
    TimerQueue& queue = *firing->queue;
    DWORD self = CurrentThreadId();
    {
        std::lock_guard guard(queue.lock);
        queue.runningOn.insert(self);
    }
    firing->callback(firing->parameter, TRUE);
    HANDLE signal = nullptr;
    {
        std::lock_guard guard(queue.lock);
        queue.runningOn.erase(queue.runningOn.find(self));
        // The last callback of a deleted queue moves the completion event out of the queue, so the
        // event is set only once and outside the lock. The notify wakes a DeleteTimerQueueEx that
        // waits for running to drop.
        if (--queue.running == 0 && queue.deleted)
            std::swap(signal, queue.completionEvent);
        queue.changed.notify_all();
    }
    if (signal)
        SetEvent(signal);
    return 0;
}

void TimerQueue::Dispatch() {
    std::unique_lock guard(lock);
    while (!deleted) {
        // Searches linearly for the earliest due timer. When there is none, the thread sleeps
        // until a timer is added or the queue is deleted.
        auto next = std::min_element(timers.begin(), timers.end(), [](const auto& a, const auto& b) {
            return a.second.due < b.second.due;
        });
        if (next == timers.end()) {
            changed.wait(guard);
            continue;
        }
        std::uint64_t now = sim::InterruptTime100ns();
        // Not due yet: the thread waits at most 10 ms of real time, or the remaining time given as
        // whole milliseconds plus one (25,000 ticks left give 3), then looks again.
        if (now < next->second.due) {
            // Short slices follow a clock that was advanced or sped up meanwhile.
            changed.wait_for(guard, std::min<std::chrono::nanoseconds>(
                                        std::chrono::milliseconds(10),
                                        sim::RealDurationFor((next->second.due - now) / 10'000 + 1)));
            continue;
        }
        Timer& timer = next->second;
        // Counted under the lock before the hand-off, so a deletion that follows already sees this
        // callback as running.
        running++;
        QueuePoolItem(&RunCallback, new Firing{shared_from_this(), timer.callback, timer.parameter},
                      timer.process);
        // A periodic timer advances from its previous due time, not from now. A 100 ms timer found
        // 350 ms late is handed out four times back to back.
        if (timer.period == 0)
            timers.erase(next);
        else
            timer.due += std::uint64_t(timer.period) * 10'000;
    }
}

std::shared_ptr<TimerQueue> NewQueue() {
    auto queue = std::make_shared<TimerQueue>();
    // The thread holds a raw pointer, so DeleteTimerQueueEx joins the dispatcher before it drops
    // its reference to the queue.
    queue->dispatcher = std::thread([raw = queue.get()] { raw->Dispatch(); });
    g_liveQueues++;
    return queue;
}

// A null handle means the default queue, which is created here on first use; an unknown handle
// gives null.
std::shared_ptr<TimerQueue> FindQueue(HANDLE handle) {
    Queues& q = TheQueues();
    std::lock_guard guard(q.lock);
    if (!handle) {
        if (!q.defaultQueue) {
            q.defaultQueue = NewHandleLocked(q);
            q.queues[q.defaultQueue] = NewQueue();
        }
        handle = q.defaultQueue;
    }
    auto it = q.queues.find(handle);
    return it == q.queues.end() ? nullptr : it->second;
}

} // namespace
} // namespace qvp

extern "C" HANDLE WINAPI CreateTimerQueue(VOID) {
    // When the fault hook answers an error code, the call fails with that code before anything is
    // created.
    if (auto code = sim::detail::Fault("CreateTimerQueue")) {
        SetLastError(*code);
        return nullptr;
    }
    auto& q = qvp::TheQueues();
    auto queue = qvp::NewQueue();
    std::lock_guard guard(q.lock);
    HANDLE handle = qvp::NewHandleLocked(q);
    q.queues[handle] = std::move(queue);
    return handle;
}

extern "C" BOOL WINAPI CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue,
                                             WAITORTIMERCALLBACK Callback, PVOID Parameter, DWORD DueTime,
                                             DWORD Period, ULONG) {
    if (auto code = sim::detail::Fault("CreateTimerQueueTimer")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!phNewTimer || !Callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto queue = qvp::FindQueue(TimerQueue);
    if (!queue) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    HANDLE handle;
    {
        auto& q = qvp::TheQueues();
        std::lock_guard guard(q.lock);
        handle = qvp::NewHandleLocked(q);
    }
    std::lock_guard guard(queue->lock);
    // Checked again under the queue's lock, because the queue may have been deleted since
    // FindQueue.
    if (queue->deleted) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // DueTime milliseconds become ticks from now, so 250 ms gives now + 2,500,000. The flags
    // argument is ignored.
    queue->timers[reinterpret_cast<std::uintptr_t>(handle)] =
        qvp::Timer{Callback, Parameter, sim::InterruptTime100ns() + std::uint64_t(DueTime) * 10'000, Period,
                   qvp::CurrentProcess()};
    queue->changed.notify_all();
    *phNewTimer = handle;
    return TRUE;
}

extern "C" BOOL WINAPI DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent) {
    if (auto code = sim::detail::Fault("DeleteTimerQueueEx")) {
        SetLastError(*code);
        return FALSE;
    }
    // Unlike CreateTimerQueueTimer, this call does not take a null handle as the default queue.
    if (!TimerQueue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<qvp::TimerQueue> queue;
    {
        auto& q = qvp::TheQueues();
        std::lock_guard guard(q.lock);
        auto it = q.queues.find(TimerQueue);
        if (it == q.queues.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The queue leaves the registry first, so no new timer can find it. A deleted default
        // queue is replaced on the next use of a null handle.
        queue = std::move(it->second);
        q.queues.erase(it);
        if (q.defaultQueue == TimerQueue)
            q.defaultQueue = nullptr;
    }
    qvp::g_liveQueues--;
    // INVALID_HANDLE_VALUE waits for the running callbacks. Another event is set now when none is
    // running, or otherwise by the last callback. A null event sets nothing, and while callbacks
    // still run the call answers FALSE with ERROR_IO_PENDING.
    bool wait = CompletionEvent == INVALID_HANDLE_VALUE;
    bool pending = false;
    HANDLE signal = nullptr;
    {
        std::unique_lock guard(queue->lock);
        queue->deleted = true;
        queue->timers.clear();
        queue->changed.notify_all();
        if (wait) {
            // A callback of this queue that deletes it does not wait for itself.
            unsigned own = static_cast<unsigned>(queue->runningOn.count(qvp::CurrentThreadId()));
            // Called from one of the queue's own callbacks, own is 1, so the wait ends when only
            // that callback is left.
            queue->changed.wait(guard, [&] { return queue->running <= own; });
        } else if (queue->running == 0) {
            signal = CompletionEvent;
        } else {
            queue->completionEvent = CompletionEvent;
            pending = true;
        }
    }
    // The dispatcher hands out nothing once the queue is deleted and never waits for a callback.
    if (queue->dispatcher.joinable())
        queue->dispatcher.join();
    if (signal)
        SetEvent(signal);
    if (pending) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI DeleteTimerQueue(HANDLE TimerQueue) {
    // Passes a null event, so it never waits and may answer ERROR_IO_PENDING.
    return DeleteTimerQueueEx(TimerQueue, nullptr);
}

namespace sim {
std::size_t LiveTimerQueueCount() {
    return qvp::g_liveQueues.load();
}
} // namespace sim
