// Threads: CreateThread, _beginthreadex, the current thread's identity, exit codes, termination, and the
// legacy thread pool.
#include "kernel/threads.h"
#include "process/context.h"

#include <process.h>
#include <sim/faults.h>
#include <sim/process.h>
#include <sim/threads.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <pthread.h>
#include <unistd.h>

namespace qvp {
namespace {

std::atomic<DWORD> g_nextThreadId{0x1000};
std::atomic<std::size_t> g_runningThreads{0};
std::atomic<std::size_t> g_pendingWorkItems{0};

thread_local ThreadObject* t_self = nullptr;
thread_local std::shared_ptr<ThreadTrail> t_trail;

// The current thread's object is owned through a pthread key, whose destructor runs when the thread
// ends (after the C++ thread-local destructors) and ends the object.
void OnHostThreadExit(void* value) {
    // The holder was allocated by InstallCurrent. Exit code 0 applies only to a thread not already
    // ended, because EndThreadLocked keeps the first exit code it records.
    auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(value);
    {
        auto guard = LockWaits();
        EndThreadLocked(**holder, 0);
    }
    // t_self is cleared before the holder is freed, so a later CurrentThreadObject on this thread
    // cannot return a dangling pointer.
    t_self = nullptr;
    delete holder;
}

pthread_key_t ThreadKey() {
    // The static initializer creates the key once per process. Each thread's slot then holds that
    // thread's own holder.
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, &OnHostThreadExit);
        return k;
    }();
    return key;
}

void InstallCurrent(std::shared_ptr<ThreadObject> object) {
    t_self = object.get();
    // The key slot owns a heap-allocated shared_ptr. t_self is only a raw fast-path copy of the
    // same object.
    pthread_setspecific(ThreadKey(), new std::shared_ptr<ThreadObject>(std::move(object)));
}

DWORD NewThreadId() {
    // fetch_add returns the value before the add, so ids go 0x1000, 0x1004, 0x1008 and so on.
    return g_nextThreadId.fetch_add(4);
}

struct StartInfo {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    bool counted; // counts as a running thread of the program (pool workers do not)
    std::shared_ptr<ProcessContext> process; // the process the thread belongs to (its creator's)
    std::shared_ptr<ThreadTrail> trail;      // the trail the thread is on (its creator's; counted ones only)
};

void LeaveTrail(const std::shared_ptr<ThreadTrail>& trail) {
    if (!trail)
        return;
    std::lock_guard guard(trail->lock);
    // The last thread to leave the trail wakes ThreadFollower::WaitForThreads.
    if (--trail->running == 0)
        trail->ended.notify_all();
}

// Ends the thread object when the thread's function returns or the thread calls ExitThread (which
// unwinds the stack).
struct EndOnExit {
    ThreadObject& thread;
    bool counted;
    std::shared_ptr<ThreadTrail> trail;
    // Runs when HostThreadMain returns, including the early return of a thread terminated while
    // suspended. It ends the object under the wait lock before dropping the counts, so by the time
    // a trail reaches zero every thread on it is already ended.
    ~EndOnExit() {
        {
            auto guard = LockWaits();
            EndThreadLocked(thread, thread.m_result);
        }
        if (counted)
            g_runningThreads--;
        t_trail.reset();
        LeaveTrail(trail);
    }
};

extern "C" void* HostThreadMain(void* raw) {
    // Takes ownership of the StartInfo allocated by StartThread.
    std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(raw));
    ThreadObject& thread = *info->thread;
    InstallCurrent(info->thread);
    SetCurrentProcess(info->process);
    t_trail = info->trail;
    // Built before the resume wait, so the early return below still ends the object and leaves the
    // trail.
    EndOnExit end{thread, info->counted, info->trail};
    {
        auto guard = LockWaits();
        // A suspended thread blocks here until ResumeThread drops the count to 0. TerminateThread
        // sets m_terminated, and EndThreadLocked notifies m_resumed, so a thread terminated here
        // never runs its function.
        thread.m_resumed.wait(guard, [&] { return thread.m_suspendCount == 0 || thread.m_terminated; });
        if (thread.m_terminated)
            return nullptr;
    }
    // EndOnExit passes m_result as the exit code.
    thread.m_result = info->start(info->parameter);
    return nullptr;
}

// Starts a detached host thread; answers the thread object or null with the last error set.
std::shared_ptr<ThreadObject> StartThread(LPTHREAD_START_ROUTINE start, LPVOID parameter, bool suspended,
                                          bool counted = true) {
    auto thread = std::make_shared<ThreadObject>(NewThreadId());
    // CREATE_SUSPENDED starts the count at 1.
    thread->m_suspendCount = suspended ? 1 : 0;
    // Pool workers take no trail, so followers never wait for them.
    std::shared_ptr<ThreadTrail> trail = counted ? t_trail : nullptr;
    if (trail) {
        std::lock_guard guard(trail->lock);
        ++trail->running;
    }
    auto* info = new StartInfo{thread, start, parameter, counted, CurrentProcess(), trail};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t host;
    // Incremented before pthread_create because the new thread may finish and decrement before
    // pthread_create returns.
    if (counted)
        g_runningThreads++;
    int rc = pthread_create(&host, &attr, &HostThreadMain, info);
    pthread_attr_destroy(&attr);
    // The thread never started, so this undoes the count and the trail increment and frees the
    // StartInfo that HostThreadMain would have owned.
    if (rc != 0) {
        if (counted)
            g_runningThreads--;
        LeaveTrail(trail);
        delete info;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return thread;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
    // The pseudo handle resolves to the calling thread's object rather than a handle-table entry.
    if (handle == kCurrentThreadPseudoHandle)
        return CurrentThreadObject();
    return LookupHandleAs<ThreadObject>(handle);
}

// The legacy thread pool: grows while every worker is busy, up to a limit; workers stay for later items.
struct Pool {
    std::mutex lock;
    std::condition_variable ready;
    struct Item {
        LPTHREAD_START_ROUTINE function;
        PVOID context;
        std::shared_ptr<ProcessContext> process; // the process that queued it
    };
    std::deque<Item> items;
    // Workers started, and of those, how many are waiting on ready. Both are guarded by lock.
    int workers = 0;
    int idle = 0;
};
constexpr int kMaxPoolWorkers = 32;

Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

// Never returns; each worker loops for the life of the process.
DWORD WINAPI PoolWorker(LPVOID) {
    auto& pool = ThePool();
    std::unique_lock guard(pool.lock);
    for (;;) {
        pool.idle++;
        pool.ready.wait(guard, [&] { return !pool.items.empty(); });
        pool.idle--;
        Pool::Item item = std::move(pool.items.front());
        pool.items.pop_front();
        guard.unlock();
        // Each item runs in the process context of the thread that queued it. The context is
        // cleared afterwards so it does not carry over to the next item.
        SetCurrentProcess(std::move(item.process));
        item.function(item.context);
        SetCurrentProcess(nullptr);
        // Decremented only after the function returns, so PendingWorkItemCount counts running
        // items as well as queued ones.
        g_pendingWorkItems--;
        guard.lock();
    }
}

} // namespace

void QueuePoolItem(LPTHREAD_START_ROUTINE function, PVOID context, std::shared_ptr<ProcessContext> process) {
    auto& pool = ThePool();
    std::lock_guard guard(pool.lock);
    pool.items.push_back({function, context, std::move(process)});
    g_pendingWorkItems++;
    // Starts a worker when queued items outnumber idle workers. For example, with 1 idle worker
    // and 2 items after the push, a third worker starts if fewer than 32 exist. The new worker
    // blocks on pool.lock until this function returns. If StartThread fails, the item stays queued
    // for existing workers.
    if (pool.idle < static_cast<int>(pool.items.size()) && pool.workers < kMaxPoolWorkers) {
        if (StartThread(&PoolWorker, nullptr, false, false))
            pool.workers++;
    }
    // Wakes one waiting worker for the item just pushed.
    pool.ready.notify_one();
}

std::shared_ptr<ThreadTrail> CurrentTrail() {
    return t_trail;
}

std::shared_ptr<ThreadTrail> SetCurrentTrail(std::shared_ptr<ThreadTrail> trail) {
    // Installs the new trail and returns the one it replaced.
    std::swap(t_trail, trail);
    return trail;
}

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    // t_self is set only after a holder was installed. Otherwise this is a thread the layer did
    // not start, such as the main thread, and it gets an object on first use that the key
    // destructor will end.
    if (t_self) {
        auto* holder = static_cast<std::shared_ptr<ThreadObject>*>(pthread_getspecific(ThreadKey()));
        if (holder)
            return *holder;
    }
    auto object = std::make_shared<ThreadObject>(NewThreadId());
    InstallCurrent(object);
    return object;
}

DWORD CurrentThreadId() {
    if (t_self)
        return t_self->Id();
    return CurrentThreadObject()->Id();
}

void EndThreadLocked(ThreadObject& thread, DWORD exitCode) {
    // Only the first end records an exit code. For example, TerminateThread(h, 5) followed by the
    // thread's own EndOnExit leaves the exit code at 5.
    if (!thread.m_ended) {
        thread.m_ended = true;
        thread.m_exitCode = exitCode;
    }
    // Callers hold the wait lock, as AbandonMutexesOfLocked requires. It runs on every call, and a
    // repeat finds no mutex still owned by this id.
    AbandonMutexesOfLocked(thread.Id());
    // Releases a HostThreadMain that is still waiting to be resumed.
    thread.m_resumed.notify_all();
    SignalWaitersLocked();
}

} // namespace qvp

using qvp::ThreadObject;

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                                      LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (auto code = sim::detail::Fault("CreateThread")) {
        SetLastError(*code);
        return nullptr;
    }
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = qvp::StartThread(lpStartAddress, lpParameter, (dwCreationFlags & CREATE_SUSPENDED) != 0);
    if (!thread)
        return nullptr;
    if (lpThreadId)
        *lpThreadId = thread->Id();
    // The handle shares ownership of the thread object with the running thread.
    return qvp::InsertHandle(thread);
}

namespace {
struct CrtStart {
    unsigned(__stdcall* start)(void*);
    void* arglist;
};
DWORD WINAPI CrtThreadMain(LPVOID raw) {
    // Copies out the CrtStart before freeing it, since _beginthreadex allocated it for this one
    // call.
    CrtStart start = *static_cast<CrtStart*>(raw);
    delete static_cast<CrtStart*>(raw);
    // The unsigned result becomes the thread's DWORD exit code.
    return start.start(start.arglist);
}
} // namespace

extern "C" uintptr_t __cdecl _beginthreadex(void*, unsigned, unsigned(__stdcall* start_address)(void*),
                                            void* arglist, unsigned initflag, unsigned* thrdaddr) {
    if (auto code = sim::detail::Fault("_beginthreadex")) {
        SetLastError(*code);
        errno = EAGAIN;
        return 0;
    }
    if (!start_address) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* start = new CrtStart{start_address, arglist};
    auto thread = qvp::StartThread(&CrtThreadMain, start, (initflag & CREATE_SUSPENDED) != 0);
    // CrtThreadMain never ran, so the CrtStart is freed here. The last error is left as
    // StartThread set it.
    if (!thread) {
        delete start;
        errno = EAGAIN;
        return 0;
    }
    if (thrdaddr)
        *thrdaddr = thread->Id();
    return reinterpret_cast<uintptr_t>(qvp::InsertHandle(thread));
}

extern "C" void __cdecl _endthreadex(unsigned retval) {
    ExitThread(retval);
}

extern "C" void WINAPI ExitThread(DWORD dwExitCode) {
    auto self = qvp::CurrentThreadObject();
    {
        auto guard = qvp::LockWaits();
        // Sets m_result so that EndOnExit, run while pthread_exit unwinds, sees the same code.
        self->m_result = dwExitCode;
        // A thread the layer did not start ends its object here; its host thread then unwinds.
        qvp::EndThreadLocked(*self, dwExitCode);
    }
    // Drops this frame's reference, since pthread_exit does not return.
    self.reset();
    pthread_exit(nullptr);
}

extern "C" DWORD WINAPI ResumeThread(HANDLE hThread) {
    auto thread = qvp::LookupThread(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    auto guard = qvp::LockWaits();
    // Answers the count before the call. For example, a count of 2 gives 2 and becomes 1 with no
    // wake, while a count of 1 gives 1, becomes 0 and wakes the thread. A count of 0 is left
    // unchanged.
    DWORD previous = thread->m_suspendCount;
    if (previous > 0 && --thread->m_suspendCount == 0)
        thread->m_resumed.notify_all();
    return previous;
}

extern "C" BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    auto thread = qvp::LookupThread(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto guard = qvp::LockWaits();
    // The flag is set only for a thread not yet ended. It stops a suspended thread from ever
    // running its start routine.
    if (!thread->m_ended)
        thread->m_terminated = true;
    qvp::EndThreadLocked(*thread, dwExitCode);
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto thread = qvp::LookupThread(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto guard = qvp::LockWaits();
    *lpExitCode = thread->m_ended ? thread->m_exitCode : STILL_ACTIVE;
    return TRUE;
}

extern "C" DWORD WINAPI GetThreadId(HANDLE Thread) {
    auto thread = qvp::LookupThread(Thread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return thread->Id();
}

extern "C" DWORD WINAPI GetCurrentThreadId() {
    return qvp::CurrentThreadId();
}

extern "C" HANDLE WINAPI GetCurrentThread() {
    return qvp::kCurrentThreadPseudoHandle;
}

extern "C" DWORD WINAPI GetCurrentProcessId() {
    return sim::CurrentProcessId();
}

extern "C" HANDLE WINAPI GetCurrentProcess() {
    return qvp::kCurrentProcessPseudoHandle;
}

extern "C" BOOL WINAPI QueueUserWorkItem(LPTHREAD_START_ROUTINE Function, PVOID Context, ULONG) {
    if (auto code = sim::detail::Fault("QueueUserWorkItem")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!Function) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The item carries the caller's process context to the worker that runs it.
    qvp::QueuePoolItem(Function, Context, qvp::CurrentProcess());
    return TRUE;
}

namespace sim {

ThreadFollower::ThreadFollower() : m_trail(std::make_shared<qvp::ThreadTrail>()) {
    // The calling thread now puts every counted thread it starts on this fresh trail. The previous
    // trail is kept for restoring.
    m_saved = qvp::SetCurrentTrail(std::static_pointer_cast<qvp::ThreadTrail>(m_trail));
}

ThreadFollower::~ThreadFollower() {
    // Restores the saved trail unless WaitForThreads already did.
    if (m_following)
        qvp::SetCurrentTrail(std::static_pointer_cast<qvp::ThreadTrail>(m_saved));
}

bool ThreadFollower::WaitForThreads(std::chrono::milliseconds timeout) {
    if (m_following) {
        m_following = false;
        // Stops following first, so threads started after the wait begins are not added to this
        // trail. The call returns false if the timeout passes before the count reaches zero.
        qvp::SetCurrentTrail(std::static_pointer_cast<qvp::ThreadTrail>(m_saved));
    }
    auto trail = std::static_pointer_cast<qvp::ThreadTrail>(m_trail);
    std::unique_lock guard(trail->lock);
    return trail->ended.wait_for(guard, timeout, [&] { return trail->running == 0; });
}

std::size_t RunningThreadCount() {
    return qvp::g_runningThreads.load();
}
std::size_t OpenThreadHandleCount() {
    // Counts open handles whose object is a ThreadObject, whether or not the thread has ended.
    return qvp::CountHandlesIf([](const qvp::KernelObject& object) {
        return dynamic_cast<const qvp::ThreadObject*>(&object) != nullptr;
    });
}
std::size_t PendingWorkItemCount() {
    return qvp::g_pendingWorkItems.load();
}
} // namespace sim
