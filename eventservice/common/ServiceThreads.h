// The owner of a service's background threads: it starts them, holds the service's stop signal for them,
// waits for them with a bound and closes each thread's handle as the thread ends.
#pragma once

#include <windows.h>

#include <qvUniqueHandle.h>
#include <qvlocks.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace QVVOSK::Common {

// What a thread is started with besides its function, for owners that wait for some of their threads only:
// the object it works for, and a flag the thread sets once a stop of that object no longer waits for it.
struct ThreadMark {
    const void* object = nullptr;
    std::shared_ptr<std::atomic<bool>> notAwaited;
};

// A thread's handle is closed when the thread ends (it takes itself out of its owner), or, when a waiter
// holds a copy, once that waiter lets go of it. An owner is made once and never destroyed while one of its
// threads may run; the owners of the service are made once per process.
class ServiceThreads {
public:
    using Function = unsigned(__stdcall*)(void*);
    using Pick = std::function<bool(const ThreadMark&)>;

    ServiceThreads();
    ~ServiceThreads();
    ServiceThreads(const ServiceThreads&) = delete;
    ServiceThreads& operator=(const ServiceThreads&) = delete;

    // Starts function(argument) on a thread of the C run time, unless the owner is stopped. With `own`, the
    // caller also gets a handle of its own to the thread, which it closes; with `threadId`, the thread's id.
    // False when the function does not run: the argument is then still the caller's.
    bool Start(Function function, void* argument, HANDLE* own = nullptr, DWORD* threadId = nullptr,
               ThreadMark mark = {});
    // From Stop on no thread starts and the stop signal is set, until Open.
    void Stop();
    void Open();
    // The stop signal (a manual-reset event): the threads' waits end on it.
    HANDLE StopSignal() const { return m_stop.Get(); }

    // Waits for the threads still running (those `pick` picks, never the calling thread), at most
    // `timeoutMs` in all; threads started meanwhile are waited for too. True when every one ended.
    bool Wait(DWORD timeoutMs, const Pick& pick = nullptr);
    // The threads that `pick` picks that still run.
    std::size_t Running(const Pick& pick);
    // The threads still running for `object` outlive it: they are no longer its.
    void Disown(const void* object);

    // For tests only, which run one service after another in one process: stops the threads of every owner
    // of the process, waits for them (at most `timeoutMs` in all) and opens the owners again, as a new
    // process has them. True when every thread ended.
    static bool ResetAllForTests(DWORD timeoutMs);

private:
    struct Thread {
        std::shared_ptr<Qv::Shared::CScopedHandle> handle;
        DWORD id = 0;
        ThreadMark mark;
    };
    struct Launch;
    static unsigned __stdcall Run(void* launch);

    // Guards the list, the stopped flag and the setting of the stop signal; held across a thread's start,
    // never across a wait. No other lock is taken while it is held.
    qv::Mutex m_lock;
    std::vector<Thread> m_threads QV_GUARDED_BY(m_lock);
    bool m_stopped QV_GUARDED_BY(m_lock) = false;
    Qv::Shared::CScopedHandle m_stop;
};

} // namespace QVVOSK::Common
