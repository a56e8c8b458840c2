// Brenlow as a Windows service: installation and removal, the service control dispatcher, the service
// main function, the run with its message loop, and the reporting of the service's state.
#include "BrenlowModule.h"

#include "CommonGIT.h"
#include "QvqProcess.h"

#include <BrenlowEventNames.h>
#include <BrenlowTrace.h>
#include <comdef.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>

#include <psapi.h>
#include <shlobj.h>

#include <cwchar>
#include <cwctype>
#include <vector>

using Qv::Shared::CScopedHandle;
using Qv::Shared::CServiceHandle;
using Qv::Shared::Error;
using Qv::Shared::Verbose;

namespace {

// The trailing backslash lets the service name be appended directly. Uninstall and KillBrenlow
// both read the service's key under HKEY_LOCAL_MACHINE through this path.
constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\services\\";
// Rounds and pause of the wait for the service's key to go after a removal.
constexpr int kKeyWaitRounds = 15;
// With 15 rounds of 500 ms each, Uninstall waits at most about 7.5 seconds for the key.
constexpr DWORD kKeyWaitMs = 500;
// How long the service main waits for the forced-refresh thread after a stop.
constexpr DWORD kRefreshThreadWaitMs = 35000;
// The bounds of the waits for the resume threads and the control-event worker after a stop.
constexpr DWORD kResumeThreadsWaitMs = 30000;
constexpr DWORD kQueueWorkerWaitMs = 30000;
// The bound of the wait for the wireless source's threads (forced events, a stopped keeper let go of).
constexpr DWORD kWirelessThreadsWaitMs = 30000;
// The bound of the wait for the container's forced wireless events at stop.
constexpr DWORD kForcedEventsStopWaitMs = 5000;

// The answer of one stop attempt of Uninstall: false when the service could not be stopped and the stale
// process could not be ended either.
void StopAttempt(CBrenlowModule& module, SC_HANDLE hService, bool first) {
    static const char* const fn = "CBrenlowModule::Uninstall";
    SERVICE_STATUS status{};
    if (ControlService(hService, SERVICE_CONTROL_STOP, &status)) {
        GetLog()->Write(Verbose, fn,
                        first ? L"Succeeded in stopping service 1st try"
                              : L"Succeeded in stopping service 2nd try");
        return;
    }
    DWORD error = GetLastError();
    GetLog()->Write(Verbose, fn,
                    first ? L"First ControlService(SERVICE_CONTROL_STOP) failed. GetLastError: %d"
                          : L"Second ControlService(SERVICE_CONTROL_STOP) failed. GetLastError: %d",
                    error);
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
        GetLog()->Write(Verbose, fn, L"Stop failed with ERROR_SERVICE_NOT_ACTIVE - continuing");
    } else if (error == ERROR_SERVICE_NEVER_STARTED) {
        GetLog()->Write(Verbose, fn, L"Stop failed with ERROR_SERVICE_NEVER_STARTED - continuing");
    } else if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && status.dwCurrentState == SERVICE_STOP_PENDING) {
        GetLog()->Write(Verbose, fn, L"Stop failed with SERVICE_STOP_PENDING - continuing");
    } else {
        GetLog()->Write(Verbose, fn,
                        first ? L"FAILED to stop service, will attempt to terminate brenlow process"
                              : L"FAILED to stop service 2nd try, will attempt to terminate brenlow process");
        // The current process ID is passed so that KillBrenlow skips this process and ends only
        // other instances.
        HRESULT hr = module.KillBrenlow(GetCurrentProcessId());
        GetLog()->Write(Verbose, fn,
                        first ? L"1st terminate service result: %d" : L"2nd terminate service result: %d",
                        SUCCEEDED(hr) ? 1 : 0);
    }
}

} // namespace

// ---- Installation
// ------------------------------------------------------------------------------------------

bool CBrenlowModule::IsInstalled() {
    static const char* const fn = "CBrenlowModule::IsInstalled";
    bool bResult = false;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithResult(bResult);
    // The result is true only when the service control manager opens and the service can then be
    // opened by name. Failing to open the manager also gives false.
    CServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (scm) {
        CServiceHandle service(OpenServiceW(scm.Get(), m_szServiceName, SERVICE_QUERY_CONFIG));
        bResult = service.IsValid();
    }
    return bResult;
}

bool CBrenlowModule::Install() {
    static const char* const fn = "CBrenlowModule::Install";
    bool bResult = false;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithResult(bResult);
    // A service that is already installed counts as success, and its configuration is left as it
    // is.
    if (IsInstalled())
        return bResult = true;
    WCHAR szFilePath[MAX_PATH] = {};
    DWORD dwFLen = GetModuleFileNameW(m_hInstResource, szFilePath, MAX_PATH);
    // GetModuleFileNameW returns MAX_PATH when the path was cut short, so both 0 and MAX_PATH are
    // treated as failures.
    if (dwFLen == 0 || dwFLen == MAX_PATH) {
        GetLog()->Write(Error, fn, L"Failed to GetModuleFileName(). dwFLen: 0x%08lX", dwFLen);
        return bResult;
    }
    // The path is quoted so that a path with spaces is read as one executable. KillBrenlow strips
    // these quotes again when it reads ImagePath.
    std::wstring quoted = L"\"" + std::wstring(szFilePath) + L"\"";
    CServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (scm) {
        // The dependency list is a double-null-terminated multi-string. The explicit \0 and the
        // literal's own terminator supply the two nulls.
        static const wchar_t kDependencies[] = L"RPCSS\0";
        CServiceHandle service(CreateServiceW(scm.Get(), m_szServiceName, kBrenlowDisplayName,
                                              SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quoted.c_str(),
                                              nullptr, nullptr, kDependencies, nullptr, nullptr));
        bResult = service.IsValid();
    }
    if (!bResult) {
        GetLog()->Write(Error, fn, L"szBuf: %s, m_szServiceName: %s", L"Could not create service",
                        m_szServiceName);
    } else {
        // The cache is purged only after a service was actually created.
        PurgeCache();
    }
    return bResult;
}

bool CBrenlowModule::Uninstall() {
    static const char* const fn = "CBrenlowModule::Uninstall";
    // A service that is not installed counts as uninstalled. The key wait below still runs in that
    // case.
    bool bResult = true;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithResult(bResult);
    if (IsInstalled()) {
        bResult = false;
        CServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (scm) {
            CServiceHandle service(OpenServiceW(scm.Get(), m_szServiceName, SERVICE_STOP | DELETE));
            if (!service) {
                GetLog()->Write(Error, fn, L"Failed to open service '%s': %d", m_szServiceName,
                                GetLastError());
            } else {
                // The order is stop, delete, wait one second, stop again, then wait three seconds.
                // The second attempt covers a service that the first attempt did not stop. The
                // delete result is judged only afterwards.
                StopAttempt(*this, service.Get(), true);
                bool bDeleted = DeleteService(service.Get()) != FALSE;
                DWORD deleteError = bDeleted ? 0 : GetLastError();
                // A service that is already marked for deletion counts as deleted.
                if (!bDeleted && deleteError == ERROR_SERVICE_MARKED_FOR_DELETE) {
                    GetLog()->Write(Verbose, fn, L"Service already marked for deletion");
                    bDeleted = true;
                }
                Sleep(1000);
                StopAttempt(*this, service.Get(), false);
                Sleep(3000);
                if (!bDeleted) {
                    GetLog()->Write(Error, fn, L"DeleteService '%s' failed : %d", m_szServiceName,
                                    deleteError);
                } else {
                    PurgeCache();
                    bResult = true;
                }
            }
        }
    }
    // Wait for the service's key to go.
    const std::wstring keyPath = std::wstring(kServicesKey) + m_szServiceName;
    bool bCompeting = false;
    // Each round reopens the service's key. The loop ends early when the key is gone or cannot be
    // opened for any other reason. Otherwise a Start value of 4, which is SERVICE_DISABLED,
    // together with a DWORD DeleteFlag means some handle still holds the service open.
    for (int round = 0; round < kKeyWaitRounds; ++round) {
        ATL::CRegKey key;
        LSTATUS status = key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ);
        if (status == ERROR_FILE_NOT_FOUND) {
            bCompeting = false;
            break;
        }
        if (status != ERROR_SUCCESS) {
            GetLog()->Write(Verbose, fn, L"Service keys still active? Error: %d", status);
            bCompeting = false;
            break;
        }
        DWORD dwStart = 0, cb = sizeof(dwStart), type = 0;
        bool startIsFour = RegQueryValueExW(key, L"Start", nullptr, &type, reinterpret_cast<BYTE*>(&dwStart),
                                            &cb) == ERROR_SUCCESS &&
                           type == REG_DWORD && dwStart == 4;
        // bCompeting is reset in every round, so only the last round decides. A key that vanishes
        // later clears an earlier competing result.
        bCompeting = false;
        if (startIsFour) {
            DWORD dwDeleteFlag = 0;
            cb = sizeof(dwDeleteFlag);
            if (RegQueryValueExW(key, L"DeleteFlag", nullptr, &type, reinterpret_cast<BYTE*>(&dwDeleteFlag),
                                 &cb) == ERROR_SUCCESS &&
                type == REG_DWORD) {
                GetLog()->Write(
                    Verbose, fn,
                    L"Uninstall is competing with an open service handle somewhere. Success can only "
                    L"fail to occur, dwStartValue: %d, dwDeleteFlag: %d",
                    dwStart, -1);
                bCompeting = true;
            } else {
                GetLog()->Write(
                    Verbose, fn,
                    L"Uninstall delete flag is really, really weird, dwStartValue: %d, dwDeleteFlag: %d",
                    dwStart, 0);
            }
        }
        key.Close();
        Sleep(kKeyWaitMs);
    }
    // Only a handle that is still competing after the last round turns a successful uninstall into
    // a failure.
    if (bCompeting)
        bResult = false;
    return bResult;
}

// ---- The service
// -------------------------------------------------------------------------------------------

DWORD ReadServiceState(const wchar_t* serviceName, DWORD* state) {
    *state = 0;
    // The state is zeroed first, so every failure path leaves 0, and 0 is not a valid service
    // state.
    if (!serviceName)
        return ERROR_INVALID_PARAMETER;
    // A failure that left no error code is reported as ERROR_INVALID_HANDLE, so a failure is never
    // mistaken for the success value 0.
    auto lastError = [] {
        DWORD error = GetLastError();
        return error != 0 ? error : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    };
    CServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm)
        return lastError();
    CServiceHandle service(OpenServiceW(scm.Get(), serviceName, SERVICE_ALL_ACCESS));
    if (!service)
        return lastError();
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.Get(), &status))
        return lastError();
    *state = status.dwCurrentState;
    return 0;
}

// Returns the current state, or 0 on any failure. The error code from ReadServiceState is dropped.
DWORD qvqGetServiceStatus(const wchar_t* serviceName) {
    static const char* const fn = "qvqGetServiceStatus";
    DWORD dwServiceState = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"serviceName: %s", serviceName ? serviceName : L"<nullptr>");
    trace.OnExit([&dwServiceState](const auto& out) {
        out(L"dwServiceState: %d (%s)", dwServiceState, ServiceStateName(dwServiceState));
    });
    ReadServiceState(serviceName, &dwServiceState);
    return dwServiceState;
}

const wchar_t* ServiceStateName(DWORD state) {
    static const wchar_t* const names[] = {
        L"SERVICE_STOPPED",          L"SERVICE_START_PENDING", L"SERVICE_STOP_PENDING", L"SERVICE_RUNNING",
        L"SERVICE_CONTINUE_PENDING", L"SERVICE_PAUSE_PENDING", L"SERVICE_PAUSED"};
    // The service states run from 1 (SERVICE_STOPPED) to 7 (SERVICE_PAUSED), so state 4 maps to
    // names[3], "SERVICE_RUNNING". Any value of 0 or above 7 gives "Unknown".
    return state >= 1 && state <= 7 ? names[state - 1] : L"Unknown";
}

// `allowed` sees the cached status under the lock and decides whether to report. *pbTried records
// its answer. The call returns true only when the report was tried and succeeded.
template <class Allowed> bool CBrenlowModule::ReportStatus(DWORD state, Allowed&& allowed, bool* pbTried) {
    static const char* const fn = "CBrenlowModule::SetServiceStatus";
    bool bResult = false;
    CBrenlowFunctionTrace trace(fn, nullptr, L"dwState = %d (%s)", state, ServiceStateName(state));
    trace.ExitWithResult(bResult);
    // The service-main thread and the dispatcher's thread both report; a report and the check that allows
    // it are one step, so no report overtakes another.
    std::unique_lock guard(m_statusLock);
    *pbTried = allowed(m_status);
    DWORD error = 0;
    if (*pbTried) {
        // The cached state changes before the call, so a failed report still leaves the new state
        // cached unless the recovery below replaces it.
        m_status.dwCurrentState = state;
        bResult = ::SetServiceStatus(m_hServiceStatus, &m_status) != FALSE;
        error = bResult ? 0 : GetLastError();
    }
    guard.unlock();
    if (*pbTried && !bResult) {
        GetLog()->Write(Error, fn, L"Error setting service status. Error: %d", error);
        // When the failure is not an invalid handle, the real state is read back from the service
        // control manager and cached, so later checks use the manager's view. A read that fails
        // returns 0, which leaves the cached state as it is.
        if (error != ERROR_INVALID_HANDLE) {
            DWORD real = qvqGetServiceStatus(m_szServiceName);
            if (real != 0) {
                std::lock_guard again(m_statusLock);
                m_status.dwCurrentState = real;
            }
        }
    }
    if (!*pbTried)
        GetLog()->Write(Verbose, fn,
                        L"Not reported: the service is stopping, or reported its state already.");
    return bResult;
}

// Reports without any condition. It is used for the start-pending and stopped reports.
bool CBrenlowModule::SetServiceStatus(DWORD state) {
    bool bTried = false;
    return ReportStatus(
        state, [](const SERVICE_STATUS&) { return true; }, &bTried);
}

// Refuses once m_bStopping is set. With bOnlyFromStartPending, it also refuses unless the cached
// state is still SERVICE_START_PENDING.
bool CBrenlowModule::SetRunningStatus(bool bOnlyFromStartPending, bool* pbReported) {
    return ReportStatus(
        SERVICE_RUNNING,
        [this, bOnlyFromStartPending](const SERVICE_STATUS& status) {
            return !m_bStopping.load() &&
                   (!bOnlyFromStartPending || status.dwCurrentState == SERVICE_START_PENDING);
        },
        pbReported);
}

HRESULT CBrenlowModule::PreMessageLoop(int) {
    HRESULT hr = S_OK;
    // Security is set up only when running as a service.
    if (m_bService) {
        hr = InitializeSecurity();
        if (FAILED(hr))
            return hr;
    }
    // Class objects are registered suspended, so no activation is served until
    // CoResumeClassObjects runs, after the running state was reported.
    hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
    if (FAILED(hr))
        return hr;
    // Reported only while still start-pending and not stopping: a stop's clean-up may already have reported.
    bool bReported = false;
    SetRunningStatus(true, &bReported);
    if (bReported)
        LogEvent(L"Service started/resumed");
    // The caller receives the result of resuming the class objects. A running report that was
    // refused or failed does not change the return value.
    return CoResumeClassObjects();
}

DWORD CBrenlowModule::ReportedState() {
    // Reads the cached state under the same lock that ReportStatus uses.
    std::lock_guard guard(m_statusLock);
    return m_status.dwCurrentState;
}

// Returns a registry error if the AppID key or its subkey cannot be opened. Otherwise it returns
// the exit code left in m_status.
int CBrenlowModule::Start(int) {
    static const char* const fn = "CBrenlowModule::Start";
    LSTATUS result = ERROR_SUCCESS;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&result](const auto& out) { out(L"Result: 0x%08lX", result); });
    ATL::CRegKey keyAppId;
    result = keyAppId.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_READ);
    if (result != ERROR_SUCCESS) {
        GetLog()->Write(Error, fn, L"FAILED to open registry key, %s, under HKEY_CLASSES_ROOT", L"AppID");
        return static_cast<int>(result);
    }
    GetLog()->Write(Verbose, fn, L"AppIdT: %s", GetAppId());
    ATL::CRegKey key;
    result = key.Open(keyAppId, GetAppId(), KEY_READ);
    if (result != ERROR_SUCCESS) {
        GetLog()->Write(Error, fn, L"FAILED to open registry key, %s, under keyAppID", GetAppId());
        return static_cast<int>(result);
    }
    WCHAR szValue[MAX_PATH] = {};
    // RegGetValueW takes the buffer size in bytes, not in characters.
    DWORD cbValue = sizeof(szValue);
    if (RegGetValueW(key, nullptr, L"LocalService", RRF_RT_REG_SZ, nullptr, szValue, &cbValue) ==
        ERROR_SUCCESS) {
        GetLog()->Write(Verbose, fn, L"LocalService value indicates this is a service");
    } else {
        GetLog()->Write(
            Verbose, fn,
            L"LocalService value indicates this is NOT a service, but we must be. Therefore, we're "
            L"going to be a service anyway. Overriding.");
    }
    // Service mode is forced whether or not the LocalService value exists. The value is read only
    // for the log.
    m_bService = TRUE;
    GetLog()->Write(Verbose, fn, L"Service name is reporting: %s", m_szServiceName);
    GetLog()->Write(Verbose, fn, L"Calling StartServiceCtrlDispatcher()");
    // The dispatcher table must end with a null entry. StartServiceCtrlDispatcherW blocks until
    // the service has stopped.
    SERVICE_TABLE_ENTRYW st[] = {{m_szServiceName, _ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(st)) {
        GetLog()->Write(Verbose, fn, L"Returned from successful call to StartServiceCtrlDispatcher()");
    } else {
        DWORD error = GetLastError();
        // A dispatcher failure becomes the exit code that Start returns.
        m_status.dwWin32ExitCode = error;
        GetLog()->Write(Error, fn,
                        L"The %s service failed to start (%d).  A system restart may correct this problem.",
                        m_szServiceName, error);
        GetLog()->Write(Verbose, fn, L"StartServiceCtrlDispatcher FAILED. Error: %d", error);
    }
    result = static_cast<LSTATUS>(m_status.dwWin32ExitCode);
    return static_cast<int>(result);
}

void CBrenlowModule::ServiceMain(DWORD, LPWSTR*) {
    static const char* const fn = "CBrenlowModule::ServiceMain";
    CBrenlowFunctionTrace trace(fn);
    SetEnvironmentVariableW(L"BRENLOWNAME", L"BRENLOWVALUE_NOTCLIENT");
    // The message queue exists before any state is reported, so that a stop's WM_QUIT is never lost.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                  SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    m_status.dwCurrentState = SERVICE_START_PENDING;
    // Records the thread that later runs the message loop in Run.
    m_dwThreadID = GetCurrentThreadId();
    // Device events go through the control-event queue; a run begins with an empty, running queue.
    ControlEventQueue().Open();
    CControlEvent::s_mapQueuedControls[SERVICE_CONTROL_DEVICEEVENT] = &ControlEventQueue();
    OpenResumeWork();
    m_hServiceStatus = RegisterServiceCtrlHandlerExW(m_szServiceName, ControlHandlerEx, this);
    // Without a status handle nothing can be reported, so the function returns while still in the
    // start state it set locally.
    if (!m_hServiceStatus) {
        GetLog()->Write(Error, fn, L"Handler not installed");
        return;
    }
    // The exit codes and progress fields are cleared before the first report.
    m_status.dwWin32ExitCode = 0;
    m_status.dwServiceSpecificExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    SetServiceStatus(SERVICE_START_PENDING);

    HRESULT hr = InitializeCom();
    if (FAILED(hr)) {
        // If COM was already set up in a different mode while Mscoree.dll is loaded, the start
        // continues. m_bComInitialized then stays false, so UninitializeCom is skipped at the end.
        if (hr == RPC_E_CHANGED_MODE && GetModuleHandleW(L"Mscoree.dll")) {
            GetLog()->Write(Verbose, fn, L"Failed CBrenlowModule::InitializeCom(). hr: 0x%08lX", hr);
            m_bComInitialized = false;
        } else {
            // The failure is reported: the service does not stay start-pending.
            m_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            // The HRESULT is carried as the service-specific exit code, and the generic code is
            // set to ERROR_SERVICE_SPECIFIC_ERROR.
            m_status.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
            SetServiceStatus(SERVICE_STOPPED);
            trace.OnExit([](const auto& out) {
                out(L"Ignore RPC_E_CHANGED_MODE if CLR is loaded. Error is due to CLR initializing COM and "
                    L"InitializeCOM trying to initialize COM with different flags.");
            });
            return;
        }
    } else {
        m_bComInitialized = true;
    }
    m_bDelayShutdown = false;
    // The HRESULT from Run is stored as the service's exit code. Start returns this value after
    // the dispatcher comes back.
    m_status.dwWin32ExitCode = static_cast<DWORD>(Run(SW_HIDE));

    // The refresh thread, the resume threads and the queue's worker end before the service reports that
    // it stopped.
    if (!ForcedWirelessRefresh::WaitForForceBiosWirelessThread(kRefreshThreadWaitMs))
        GetLog()->Write(Error, fn, L"The forced wireless refresh thread did not end.");
    // No new resume work starts once this runs, and the work already running is then awaited.
    StopResumeWork();
    if (!WaitForResumeWork(kResumeThreadsWaitMs))
        GetLog()->Write(Error, fn, L"A resume thread did not end.");
    if (!PMCEvent::WaitForEventThreads(kResumeThreadsWaitMs))
        GetLog()->Write(Error, fn, L"A power-monitoring thread did not end.");
    if (!ControlEventQueue().Close(kQueueWorkerWaitMs))
        GetLog()->Write(Error, fn, L"The control-event worker did not end.");
    // Last, since the threads above may have held the wireless source: a thread that deletes it, or lets go
    // of its keeper, ends before the service says it stopped and its module may go.
    if (!WirelessEvent::WaitForSourceThreads(kWirelessThreadsWaitMs))
        GetLog()->Write(Error, fn, L"A thread of the wireless source did not end.");
    // This reference to the global interface table is dropped before COM is uninitialized.
    std::shared_ptr<Qv::Shared::CommonGIT> git = Qv::Shared::CommonGIT::TakeOut();
    git.reset();
    if (m_bService && m_bComInitialized)
        UninitializeCom();
    // The stopped state is reported even when Run failed.
    SetServiceStatus(SERVICE_STOPPED);
    GetLog()->Write(Verbose, fn, L"Service stopped");
}

HRESULT CBrenlowModule::Run(int showCommand) {
    static const char* const fn = "CBrenlowModule::Run";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    hr = PreMessageLoop(showCommand);
    // If PreMessageLoop fails, the message loop never runs and PostMessageLoop is skipped.
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"FAILED pT->PreMessageLoop(). hr: 0x%08lX", hr);
        GetLog()->Write(Error, fn, L"Run error.");
        return hr;
    }
    if (m_bService) {
        GetLog()->Write(Verbose, fn, L"Service started");
        bool bReported = false;
        // An error is logged only when the report was tried and failed. A report refused because a
        // stop began is not an error here.
        if (!SetRunningStatus(false, &bReported) && bReported)
            GetLog()->Write(Error, fn, L"Failed to set the service status.");
    }
    // Each start step runs only while no stop has cleaned up; the stop's clean-up holds the module lock.
    auto step = [this](auto&& action) {
        ModuleLockHolder hold;
        if (!m_bStopping.load())
            action();
    };
    // This lambda captures nothing yet can use fn, because fn is a static local.
    step([] {
        if (SPolicy::ForceBiosWirelessEventCNB()) {
            HRESULT hrForceEvent = ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0);
            GetLog()->Write(Verbose, fn, L"hrForceEvent: 0x%08lX.", hrForceEvent);
        }
    });
    step([this] {
        if (SPolicy::LoadAndKeepEvents())
            StartEvents(_PmcEvent);
    });
    step([this] { StartEvents(_BiosCheckEvent); });
    // The current wireless document for the clients that registered during the start: read under the module
    // lock, sent after it, since the send waits for the clients' callbacks and a callback may call the
    // container.
    std::shared_ptr<WirelessPlusDMEvent> radio;
    CComVariant wirelessData;
    step([&] {
        HRESULT hrCache = CVoskEventContainer::UseCachedDataAtStartup(FALSE);
        GetLog()->Write(Verbose, fn,
                        FAILED(hrCache)
                            ? L"CVoskEventContainer::UseCachedDataAtStartup(FALSE) FAILED, hr: 0x%08lX"
                            : L"CVoskEventContainer::UseCachedDataAtStartup(FALSE) SUCCEEDED, hr: 0x%08lX",
                        hrCache);
        // The radio event is kept only when reading its latest data succeeded. Otherwise no
        // notification is sent.
        if (SUCCEEDED(hrCache) && _RadioEventDM) {
            GetLog()->Write(Verbose, fn, L"_RadioEventDM != NULL");
            if (SUCCEEDED(_RadioEventDM->GetLatestData(&wirelessData, false)))
                radio = _RadioEventDM;
        }
    });
    if (radio) {
        // The notification is sent with the module lock released. Resetting `radio` afterwards
        // drops the extra reference taken in the step.
        radio->SendVoskNotification(kWirelessEventName, &wirelessData, true);
        radio.reset();
    }
    GetLog()->Write(Verbose, fn, L"Thread %u entering message loop.", GetCurrentThreadId());
    // Returns when the thread's message loop ends.
    RunMessageLoop();
    GetLog()->Write(Verbose, fn, L"Exited message loop.");
    // The container's forced wireless events were told to stop by the clean-up; they may need the module
    // lock, so they are awaited here, outside it.
    if (!CVoskEventContainer::WaitForForcedEvents(kForcedEventsStopWaitMs))
        GetLog()->Write(Verbose, fn, L"A forced wireless event of the container did not end in time.");
    // Run's result becomes the result of PostMessageLoop.
    hr = PostMessageLoop();
    return hr;
}

// Returns S_FALSE when no matching process was found, and S_OK when every match was ended. On the
// first failed kill it returns E_FAIL and stops looking. A failed enumeration returns the system
// error as an HRESULT.
HRESULT CBrenlowModule::KillBrenlow(DWORD ownProcessId) {
    static const char* const fn = "CBrenlowModule::KillBrenlow";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr, L"ownProcessId: %d", ownProcessId);
    static constexpr DWORD kMaxProcesses = 2048;
    static constexpr DWORD kMaxImageName = 780;
    std::vector<DWORD> ids(kMaxProcesses);
    DWORD cbNeeded = 0;
    // Only up to 2048 process IDs are read. If more processes exist, cbNeeded equals the buffer
    // size and the rest are not seen.
    if (!EnumProcesses(ids.data(), kMaxProcesses * sizeof(DWORD), &cbNeeded)) {
        DWORD error = GetLastError();
        GetLog()->Write(Error, fn, L"EnumProcesses failed.  GetLastError returns: %d", error);
        return hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // Only processes that run this program, at this module's path or the installed service's image path.
    std::vector<std::wstring> brenlowPaths;
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(m_hInstResource, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        brenlowPaths.push_back(path);
    WCHAR image[MAX_PATH] = {};
    DWORD cbImage = sizeof(image);
    const std::wstring keyPath = std::wstring(kServicesKey) + m_szServiceName;
    // RegGetValueW expands a REG_EXPAND_SZ value by default. The quotes that Install adds are
    // stripped, so "\"C:\\dir\\brenlow.exe\"" becomes C:\dir\brenlow.exe for the comparison.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, keyPath.c_str(), L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                     nullptr, image, &cbImage) == ERROR_SUCCESS) {
        std::wstring imagePath = image;
        if (imagePath.size() >= 2 && imagePath.front() == L'"' && imagePath.back() == L'"')
            imagePath = imagePath.substr(1, imagePath.size() - 2);
        brenlowPaths.push_back(imagePath);
    }
    WCHAR system[MAX_PATH] = {};
    const bool haveSystem = SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, system));
    const DWORD count = cbNeeded / sizeof(DWORD);
    for (DWORD i = 0; i < count && i < kMaxProcesses; ++i) {
        const DWORD dwEnumeratedPID = ids[i];
        GetLog()->Write(Verbose, fn, L"dwEnumeratedPID: %d", dwEnumeratedPID);
        // Process ID 0 is the idle process and cannot be opened.
        if (dwEnumeratedPID == 0)
            continue;
        if (dwEnumeratedPID == ownProcessId) {
            GetLog()->Write(Verbose, fn, L"Skipping my own process ID, %d.", dwEnumeratedPID);
            continue;
        }
        CScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwEnumeratedPID));
        if (!process) {
            GetLog()->Write(Verbose, fn, L"No process handle retrieved for process ID, %d. Error: %d",
                            dwEnumeratedPID, GetLastError());
            continue;
        }
        std::vector<WCHAR> name(kMaxImageName, L'\0');
        DWORD size = kMaxImageName;
        BOOL read = QueryFullProcessImageNameW(process.Get(), 0, name.data(), &size);
        DWORD readError = read ? 0 : GetLastError();
        // The handle is closed as soon as the name has been read. Nothing later needs it, because
        // taskkill is given the process ID.
        process.Reset();
        if (!read) {
            GetLog()->Write(Verbose, fn,
                            L"Could not retrieve process file name for process ID, %d. Error: %d",
                            dwEnumeratedPID, readError);
            continue;
        }
        std::wstring imageName(name.data());
        std::wstring lower = imageName;
        for (wchar_t& c : lower)
            c = static_cast<wchar_t>(towlower(c));
        // A cheap lowercase substring check comes first. After it, only an exact case-insensitive
        // match with one of the known paths counts.
        if (lower.find(L"brenlow") == std::wstring::npos)
            continue;
        bool isBrenlow = false;
        for (const std::wstring& candidate : brenlowPaths)
            isBrenlow = isBrenlow || _wcsicmp(candidate.c_str(), imageName.c_str()) == 0;
        if (!isBrenlow)
            continue;
        GetLog()->Write(Verbose, fn, L"Found brenlow at: %s", lower.c_str());
        WCHAR params[64] = {};
        // For process 4321, params becomes "/F /PID 4321".
        swprintf(params, 64, L"/F /PID %d", dwEnumeratedPID);
        GetLog()->Write(Verbose, fn, L"TaskKill Params: %s", params);
        // taskkill is run from the system folder. If that folder could not be found, the kill
        // counts as failed.
        bool killed =
            haveSystem && QVVOSK::Common::QvqCmdExecute(std::wstring(system) + L"\\taskkill.exe", params);
        hr = killed ? S_OK : E_FAIL;
        GetLog()->Write(Verbose, fn, L"TaskKill result: 0x%08lX", hr);
        if (FAILED(hr))
            break;
    }
    return hr;
}
