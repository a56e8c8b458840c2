// Kernel objects that can be waited on, and the wait machinery behind WaitForSingleObject and
// WaitForMultipleObjects.
//
// All signal states live under one process-wide wait lock. A waiter is satisfied by whoever changes a
// state: after a change, call SignalWaiters (or SignalWaitersLocked with the lock held) and every waiter
// that can now be satisfied acquires its objects, oldest waiter first. Timeouts run on the machine clock.
//
// Deriving a waitable object (a process, a message queue, ...):
//   class ProcessObject : public qvp::Waitable {
//       bool IsSignaledFor(DWORD) const override { return m_ended; }   // called under the wait lock
//   };
//   { auto guard = qvp::LockWaits(); object->m_ended = true; qvp::SignalWaitersLocked(); }
// IsSignaledFor may take the object's own lock (order: wait lock, then the object's lock); so never call
// SignalWaiters while holding a lock that IsSignaledFor takes.
#pragma once

#include "core/handles.h"

#include <memory>
#include <mutex>
#include <span>

namespace qvp {

class Waitable : public KernelObject {
public:
    // Whether a wait of thread `threadId` would be satisfied now. Called under the wait lock.
    virtual bool IsSignaledFor(DWORD threadId) = 0;
    // Takes the signal for that thread (resets an auto-reset event, takes ownership of a mutex); answers
    // true when the object was abandoned. Called under the wait lock, only after IsSignaledFor was true.
    virtual bool Acquire(DWORD threadId) {
        (void)threadId;
        return false;
    }
    // Undoes what IsSignaledFor reserved when a wait for all objects could not be satisfied at once.
    virtual void CancelProbe() {}
    // True when the state can change without a call of SignalWaiters (another process), so that waiters
    // must look again from time to time.
    virtual bool NeedsPolling() const { return false; }
};

// A waitable object that is signaled once and stays so (the end of a thread or a process).
class OneShotSignal : public Waitable {
public:
    bool IsSignaledFor(DWORD) override { return m_signaled; }
    // Signals the object and wakes its waiters; takes the wait lock.
    void Signal();
    bool IsSignaledLocked() const { return m_signaled; }

private:
    bool m_signaled = false;
};

std::unique_lock<std::mutex> LockWaits();
void SignalWaitersLocked();
void SignalWaiters();

// The waitable object behind a handle (pseudo handles of the current thread and process included), or
// null when the handle names no waitable object.
std::shared_ptr<Waitable> LookupWaitable(HANDLE handle);

// Waits for one (waitAll false) or all of the objects, at most `ms` machine milliseconds (INFINITE: no
// limit). Answers WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i or WAIT_TIMEOUT; the objects must be 1 to
// MAXIMUM_WAIT_OBJECTS distinct objects.
DWORD WaitForObjects(std::span<const std::shared_ptr<Waitable>> objects, bool waitAll, DWORD ms);

// Sleeps `ms` machine milliseconds.
void SleepMachine(DWORD ms);

// The current thread's small id (assigned on first use).
DWORD CurrentThreadId();

} // namespace qvp
