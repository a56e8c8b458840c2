// Threads of the process as the machine sees them: counters that let tests prove that no thread or work
// item is left behind.
#pragma once

#include <cstddef>

namespace sim {

// Threads started with CreateThread or _beginthreadex whose host thread has not finished yet (a thread
// ended by TerminateThread counts until its host thread has returned from its function).
std::size_t RunningThreadCount();

// Work items of QueueUserWorkItem that are queued or running.
std::size_t PendingWorkItemCount();

// Timer queues created and not yet deleted (the process's default queue counts once used).
std::size_t LiveTimerQueueCount();

} // namespace sim
