// The critical-section wrapper of the event service: every process-wide lock of Brenlow is one of these.
#pragma once

#include <windows.h>

#include <ScopeExit.h>

class CriticalSectionLock {
public:
    // Spin count 0: InitializeCriticalSection; otherwise InitializeCriticalSectionAndSpinCount, whose
    // failure leaves the lock unusable (Lock and Unlock answer E_FAIL).
    explicit CriticalSectionLock(DWORD dwSpinCount = 0);
    ~CriticalSectionLock();
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    HRESULT Lock();
    HRESULT Unlock();
    bool IsOwnedByCurrentThread() const;

private:
    CRITICAL_SECTION m_cs;
    BOOL m_bInitialised;
};

// Holds a CriticalSectionLock for a scope: takes it when made and releases it through a scope guard on every
// way out of the scope, exceptions included. The one way Brenlow holds these locks.
class CriticalSectionLockHolder {
public:
    // The release is armed before the lock is taken, so that nothing can fail between the two.
    explicit CriticalSectionLockHolder(CriticalSectionLock& lock) : m_release([&lock] { lock.Unlock(); }) {
        lock.Lock();
    }
    CriticalSectionLockHolder(const CriticalSectionLockHolder&) = delete;
    CriticalSectionLockHolder& operator=(const CriticalSectionLockHolder&) = delete;

private:
    CScopeExit m_release;
};
