// Thread objects: the waitable object behind a thread handle, and the current thread's object.
#pragma once

#include "kernel/waitable.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace qvp {

class ThreadObject : public Waitable {
public:
    explicit ThreadObject(DWORD id) : m_id(id) {}
    DWORD Id() const { return m_id; }
    bool IsSignaledFor(DWORD) override { return m_ended; }

    // The rest is guarded by the wait lock.
    bool m_ended = false;
    bool m_terminated = false;
    DWORD m_exitCode = STILL_ACTIVE;
    DWORD m_result = 0; // what the host thread's function answered or passed to ExitThread
    DWORD m_suspendCount = 0;
    std::condition_variable m_resumed;

private:
    DWORD m_id;
};

// The object of the calling thread (created on first use for threads the layer did not start).
std::shared_ptr<ThreadObject> CurrentThreadObject();

// Marks a thread ended with its exit code (unless it already ended), abandons the mutexes it owns and
// wakes its waiters. With the wait lock held.
void EndThreadLocked(ThreadObject& thread, DWORD exitCode);

// The threads that an action sets off (sim::ThreadFollower): a thread on a trail puts the threads it starts
// (CreateThread, _beginthreadex) on the same trail, and the trail counts them until they end.
struct ThreadTrail {
    std::mutex lock;
    std::condition_variable ended;
    std::size_t running = 0;
};
// The calling thread's trail (null: none); SetCurrentTrail answers the previous one.
std::shared_ptr<ThreadTrail> CurrentTrail();
std::shared_ptr<ThreadTrail> SetCurrentTrail(std::shared_ptr<ThreadTrail> trail);

class ProcessContext;
// Runs `function`(context) on a thread of the legacy pool, in `process`.
void QueuePoolItem(LPTHREAD_START_ROUTINE function, PVOID context, std::shared_ptr<ProcessContext> process);

// Abandons every mutex owned by the thread. With the wait lock held (defined with the mutexes).
void AbandonMutexesOfLocked(DWORD threadId);

} // namespace qvp
