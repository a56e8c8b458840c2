// The critical-section wrapper of the event service: every process-wide lock of Brenlow is one of these.
#pragma once

#include <windows.h>

#include <qvthreadsafety.h>

// A lock that the thread-safety analysis knows (qvthreadsafety.h): members it guards say so with
// QV_GUARDED_BY.
class QV_CAPABILITY("mutex") CriticalSectionLock {
public:
    // Spin count 0: InitializeCriticalSection; otherwise InitializeCriticalSectionAndSpinCount, whose
    // failure leaves the lock unusable (Lock and Unlock answer E_FAIL).
    explicit CriticalSectionLock(DWORD dwSpinCount = 0);
    ~CriticalSectionLock();
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    HRESULT Lock() QV_ACQUIRE();
    HRESULT Unlock() QV_RELEASE();
    bool IsOwnedByCurrentThread() const;

private:
    CRITICAL_SECTION m_cs;
    BOOL m_bInitialised;
};

// Holds a CriticalSectionLock for a scope: takes it when made and releases it on every way out of the
// scope, exceptions included (taking it is the constructor's last step and cannot throw). The one way
// Brenlow holds these locks.
class QV_SCOPED_CAPABILITY CriticalSectionLockHolder {
public:
    explicit CriticalSectionLockHolder(CriticalSectionLock& lock) QV_ACQUIRE(lock) : m_lock(lock) {
        m_lock.Lock();
    }
    ~CriticalSectionLockHolder() QV_RELEASE() { m_lock.Unlock(); }
    CriticalSectionLockHolder(const CriticalSectionLockHolder&) = delete;
    CriticalSectionLockHolder& operator=(const CriticalSectionLockHolder&) = delete;

private:
    CriticalSectionLock& m_lock;
};
