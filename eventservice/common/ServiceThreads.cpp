// The owner of a service's background threads.
#include "ServiceThreads.h"

#include <process.h>

#include <algorithm>
#include <mutex>

using Qv::Shared::CScopedHandle;

namespace QVVOSK::Common {

namespace {

// Every owner of the process, for the tests' reset. Made once and never destroyed: an owner that goes at
// process exit still finds it.
struct Owners {
    std::mutex lock;
    std::vector<ServiceThreads*> list;
};

Owners& AllOwners() {
    static auto* s_owners = new Owners;
    return *s_owners;
}

DWORD Left(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

} // namespace

struct ServiceThreads::Launch {
    ServiceThreads* owner;
    Function function;
    void* argument;
    // Set under the owner's lock before the thread runs.
    DWORD id = 0;
    bool cancelled = false;
};

ServiceThreads::ServiceThreads() : m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    Owners& owners = AllOwners();
    std::lock_guard guard(owners.lock);
    owners.list.push_back(this);
}

ServiceThreads::~ServiceThreads() {
    Owners& owners = AllOwners();
    std::lock_guard guard(owners.lock);
    std::erase(owners.list, this);
}

bool ServiceThreads::Start(Function function, void* argument, HANDLE* own, DWORD* threadId, ThreadMark mark) {
    if (own)
        *own = nullptr;
    auto launch = std::make_unique<Launch>(Launch{this, function, argument});
    qv::MutexLock guard(m_lock);
    if (m_stopped)
        return false;
    unsigned id = 0;
    // Suspended until it is listed (and the caller's copy made), so that it always finds itself.
    CScopedHandle thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &ServiceThreads::Run, launch.get(), CREATE_SUSPENDED, &id)));
    if (!thread)
        return false;
    launch->id = id;
    if (own && !DuplicateHandle(GetCurrentProcess(), thread.Get(), GetCurrentProcess(), own, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
        // Without the caller's copy the function does not run; the thread only takes itself out.
        *own = nullptr;
        launch->cancelled = true;
    }
    const HANDLE running = thread.Get();
    m_threads.push_back({std::make_shared<CScopedHandle>(std::move(thread)), id, std::move(mark)});
    const bool runs = !launch->cancelled;
    launch.release();
    ResumeThread(running);
    if (runs && threadId)
        *threadId = id;
    return runs;
}

unsigned __stdcall ServiceThreads::Run(void* raw) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(raw));
    const unsigned result = launch->cancelled ? 0 : launch->function(launch->argument);
    // Let go of outside the lock: the handle closes here unless a waiter holds it.
    std::shared_ptr<CScopedHandle> handle;
    {
        ServiceThreads& owner = *launch->owner;
        qv::MutexLock guard(owner.m_lock);
        auto found = std::find_if(owner.m_threads.begin(), owner.m_threads.end(),
                                  [&](const Thread& thread) { return thread.id == launch->id; });
        if (found != owner.m_threads.end()) {
            handle = std::move(found->handle);
            owner.m_threads.erase(found);
        }
    }
    return result;
}

void ServiceThreads::Stop() {
    qv::MutexLock guard(m_lock);
    m_stopped = true;
    SetEvent(m_stop.Get());
}

void ServiceThreads::Open() {
    qv::MutexLock guard(m_lock);
    ResetEvent(m_stop.Get());
    m_stopped = false;
}

bool ServiceThreads::Wait(DWORD timeoutMs, const Pick& pick) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    const DWORD self = GetCurrentThreadId();
    // The threads that did not end in time, not waited for again.
    std::vector<std::shared_ptr<CScopedHandle>> late;
    for (;;) {
        std::shared_ptr<CScopedHandle> next;
        {
            qv::MutexLock guard(m_lock);
            for (const Thread& thread : m_threads) {
                if (thread.id == self || (pick && !pick(thread.mark)) ||
                    std::find(late.begin(), late.end(), thread.handle) != late.end())
                    continue;
                next = thread.handle;
                break;
            }
        }
        if (!next)
            return late.empty();
        // A thread takes itself out before it ends: once its handle is signalled it is no longer listed.
        if (WaitForSingleObject(next->Get(), Left(deadline)) != WAIT_OBJECT_0)
            late.push_back(std::move(next));
    }
}

std::size_t ServiceThreads::Running(const Pick& pick) {
    qv::MutexLock guard(m_lock);
    return static_cast<std::size_t>(
        std::count_if(m_threads.begin(), m_threads.end(),
                      [&](const Thread& thread) { return !pick || pick(thread.mark); }));
}

void ServiceThreads::Disown(const void* object) {
    qv::MutexLock guard(m_lock);
    for (Thread& thread : m_threads)
        if (thread.mark.object == object)
            thread.mark.object = nullptr;
}

bool ServiceThreads::ResetAllForTests(DWORD timeoutMs) {
    std::vector<ServiceThreads*> owners;
    {
        Owners& all = AllOwners();
        std::lock_guard guard(all.lock);
        owners = all.list;
    }
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (ServiceThreads* owner : owners)
        owner->Stop();
    bool ended = true;
    for (ServiceThreads* owner : owners)
        ended = owner->Wait(Left(deadline)) && ended;
    for (ServiceThreads* owner : owners)
        owner->Open();
    return ended;
}

} // namespace QVVOSK::Common
