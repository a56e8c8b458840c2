// The critical-section wrapper of the event service: every process-wide lock of Brenlow is one of these.
#pragma once

#include <windows.h>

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

// Holds a CriticalSectionLock for a scope.
class CriticalSectionLockHolder {
public:
    explicit CriticalSectionLockHolder(CriticalSectionLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CriticalSectionLockHolder() { m_lock.Unlock(); }
    CriticalSectionLockHolder(const CriticalSectionLockHolder&) = delete;
    CriticalSectionLockHolder& operator=(const CriticalSectionLockHolder&) = delete;

private:
    CriticalSectionLock& m_lock;
};
