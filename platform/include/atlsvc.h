// ATL's service module: an out-of-process COM server that runs as a Windows service. The service name is
// the string resource nServiceNameID of the module.
#pragma once

#include "atlmodule.h"

#include <eventlogapi.h>
#include <winsvc.h>

#include <cstdarg>

namespace ATL {

template <class T, UINT nServiceNameID> class CAtlServiceModuleT : public CAtlExeModuleT<T> {
public:
    CAtlServiceModuleT() noexcept {
        m_szServiceName[0] = L'\0';
        m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        m_status.dwCurrentState = SERVICE_STOPPED;
        m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    }

    // The module's main routine: -1 when the module could not be initialised; else the command line decides
    // whether the service starts, and the answer is the result of the registration or of the run.
    int WinMain(int nShowCmd) {
        if (this->m_bInitFailed)
            return -1;
        T* pT = static_cast<T*>(this);
        HRESULT hr = S_OK;
        if (pT->ParseCommandLine(::GetCommandLineW(), &hr))
            hr = pT->Start(nShowCmd);
        return hr;
    }

    // While running as a service the server does not end when its last object goes.
    LONG Unlock() override {
        if (m_bService)
            return CComGlobalsThreadModel::Decrement(&this->m_nLockCnt);
        return CAtlExeModuleT<T>::Unlock();
    }

    // The dispatcher's entry of the service main function.
    static void WINAPI _ServiceMain(DWORD dwArgc, LPWSTR* lpszArgv) {
        static_cast<T*>(_pAtlModule)->ServiceMain(dwArgc, lpszArgv);
    }

    // Writes an information entry to the event log under the service's name.
    void __cdecl LogEvent(LPCWSTR pszFormat, ...) {
        WCHAR message[1024] = {};
        va_list args;
        va_start(args, pszFormat);
        _vsnwprintf_s(message, 1024, _TRUNCATE, pszFormat, args);
        va_end(args);
        HANDLE source = ::RegisterEventSourceW(nullptr, m_szServiceName);
        if (source) {
            LPCWSTR strings[1] = {message};
            ::ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
            ::DeregisterEventSource(source);
        }
    }

    // Security, class objects registered suspended, the running state reported and logged, class objects
    // resumed.
    HRESULT PreMessageLoop(int) {
        T* pT = static_cast<T*>(this);
        HRESULT hr = S_OK;
        if (m_bService) {
            hr = pT->InitializeSecurity();
            if (FAILED(hr))
                return hr;
        }
        hr = pT->RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
        if (FAILED(hr))
            return hr;
        if (::InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&m_status.dwCurrentState),
                                         SERVICE_RUNNING, SERVICE_START_PENDING) == SERVICE_START_PENDING) {
            LogEvent(L"Service started/resumed");
            ::SetServiceStatus(m_hServiceStatus, &m_status);
        }
        return ::CoResumeClassObjects();
    }

    WCHAR m_szServiceName[256];
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    SERVICE_STATUS m_status{};
    BOOL m_bService = TRUE;
    DWORD m_dwThreadID = 0;
};

} // namespace ATL
