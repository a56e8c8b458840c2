/*
 * Wraps a Win32 critical section and records whether its initialisation succeeded. Lock and Unlock
 * answer E_FAIL on an uninitialised lock, and the destructor deletes only an initialised one.
 */
#include "CriticalSectionLock.h"

CriticalSectionLock::CriticalSectionLock(DWORD dwSpinCount) : m_cs{}, m_bInitialised(FALSE) {
    if (dwSpinCount == 0) {
        InitializeCriticalSection(&m_cs);
        m_bInitialised = TRUE;
    } else {
        m_bInitialised = InitializeCriticalSectionAndSpinCount(&m_cs, dwSpinCount);
    }
}

CriticalSectionLock::~CriticalSectionLock() {
    if (!m_bInitialised)
        return;
    try {
        DeleteCriticalSection(&m_cs);
    } catch (...) {
    }
}

HRESULT CriticalSectionLock::Lock() {
    if (!m_bInitialised)
        return E_FAIL;
    EnterCriticalSection(&m_cs);
    return S_OK;
}

HRESULT CriticalSectionLock::Unlock() {
    if (!m_bInitialised)
        return E_FAIL;
    LeaveCriticalSection(&m_cs);
    return S_OK;
}

// True only when the lock is initialised, the recorded owner equals the current thread id, and the
// owner value's top bit is clear.
bool CriticalSectionLock::IsOwnedByCurrentThread() const {
    auto owner = reinterpret_cast<ULONG_PTR>(m_cs.OwningThread);
    constexpr ULONG_PTR kTopBit = ULONG_PTR(1) << (sizeof(ULONG_PTR) * 8 - 1);
    return m_bInitialised && owner == static_cast<ULONG_PTR>(GetCurrentThreadId()) && !(owner & kTopBit);
}
