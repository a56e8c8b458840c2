// Threads of the process as the machine sees them: counters that let tests prove that no thread or work
// item is left behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// Threads started with CreateThread or _beginthreadex whose host thread has not finished yet (a thread
// ended by TerminateThread counts until its host thread has returned from its function).
std::size_t RunningThreadCount();

// Work items of QueueUserWorkItem that are queued or running.
std::size_t PendingWorkItemCount();

// Timer queues created and not yet deleted (the process's default queue counts once used).
std::size_t LiveTimerQueueCount();

// Open handles of thread objects (CreateThread, _beginthreadex, OpenThread, duplicates), whether the thread
// still runs or not.
std::size_t OpenThreadHandleCount();

// Entries into a critical section that found it owned by another thread and had to wait, since the machine
// was created: a test sees that a thread has come to a lock that another holds.
std::size_t CriticalSectionWaitCount();

// The durations in milliseconds of the Sleep and SleepEx calls that the thread `threadId`
// (GetCurrentThreadId) made on this machine, oldest first (the latest 256): a test sees how long the code
// chose to wait. Both functions count as "Sleep" for sim::HoldCall, so that a test can hold a thread at its
// next sleep.
std::vector<std::uint32_t> SleepsOfThread(std::uint32_t threadId);

// Waits with a timeout on objects (WaitForSingleObject, WaitForMultipleObjects and the like) under way now,
// each counted from the moment its deadline is fixed: a test sees that a thread has begun such a wait before
// it moves the machine clock to the deadline.
std::size_t TimedWaitCount();

// Follows the threads that an action sets off on the machine: the threads started (CreateThread,
// _beginthreadex) by the calling thread while it follows, by the handlers of the service controls it sends
// meanwhile (a device event's, a power event's), and by each of those threads in turn. Made on the thread
// that acts; it follows until WaitForThreads or its end.
class ThreadFollower {
public:
    ThreadFollower();
    ~ThreadFollower();
    ThreadFollower(const ThreadFollower&) = delete;
    ThreadFollower& operator=(const ThreadFollower&) = delete;
    // Stops following and waits (real time) until every thread followed has ended; false on timeout.
    bool WaitForThreads(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<void> m_trail;
    std::shared_ptr<void> m_saved;
    bool m_following = true;
};

} // namespace sim
