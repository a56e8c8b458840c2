// The lock types that the thread-safety annotations (qvthreadsafety.h) know. std::mutex has no annotations,
// so a member guarded by a mutex uses qv::Mutex with qv::MutexLock; a CRITICAL_SECTION is a capability
// already (synchapi.h), held for a scope with qv::CriticalSectionHolder.
#pragma once

#include <qvthreadsafety.h>
#include <synchapi.h>

#include <mutex>

namespace qv {

// A std::mutex the analysis knows as a lock.
class QV_CAPABILITY("mutex") Mutex {
public:
    void lock() QV_ACQUIRE() { m_mutex.lock(); }
    void unlock() QV_RELEASE() { m_mutex.unlock(); }
    bool try_lock() QV_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

private:
    std::mutex m_mutex;
};

// Holds a qv::Mutex for its scope, as std::lock_guard does.
class QV_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) QV_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() QV_RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// Holds a critical section for its scope (EnterCriticalSection, then LeaveCriticalSection).
class QV_SCOPED_CAPABILITY CriticalSectionHolder {
public:
    explicit CriticalSectionHolder(CRITICAL_SECTION& cs) QV_ACQUIRE(cs) : m_cs(cs) {
        EnterCriticalSection(&m_cs);
    }
    ~CriticalSectionHolder() QV_RELEASE() { LeaveCriticalSection(&m_cs); }
    CriticalSectionHolder(const CriticalSectionHolder&) = delete;
    CriticalSectionHolder& operator=(const CriticalSectionHolder&) = delete;

private:
    CRITICAL_SECTION& m_cs;
};

} // namespace qv
