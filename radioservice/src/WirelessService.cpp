// Tarnwell's program and service object: command line, installation and removal, COM security, service
// main, controls and status reports.
#include "WirelessService.h"

#include "RFKill.h"
#include "TarnwellLog.h"

#include <objbase.h>
#include <qvUniqueHandle.h>
#include <securitybaseapi.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace Tarnwell {

namespace {

// Set by TarnwellMain before the dispatcher starts and cleared after it returns. Being atomic, it
// can be read by ServiceMain and the control handler on the dispatcher's threads without a lock.
std::atomic<CWirelessService*> g_pService{nullptr};
// Never reset. RUNNING and STOPPED reports carry 0 without advancing it.
DWORD g_dwCheckPoint = 0; // guarded by the service object's lock
// Guards the one set-up of the process's COM security and its flag; taken alone.
std::mutex g_comSecurityLock;
// Set only after CoInitializeSecurity succeeded, so a failed attempt can be tried again by a later
// call.
bool g_comSecurityDone = false; // guarded by g_comSecurityLock

// Text longer than 511 characters is cut off by _TRUNCATE.
void Print(const wchar_t* format, ...) {
    wchar_t text[512];
    va_list args;
    va_start(args, format);
    _vsnwprintf_s(text, 512, _TRUNCATE, format, args);
    va_end(args);
    DWORD written = 0;
    WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::wcslen(text)), &written,
                  nullptr);
}

// Adds an access-allowed entry for a well-known SID with the COM execute right; a SID that cannot be made
// is reported and left out.
void AddWellKnownEntry(PACL acl, WELL_KNOWN_SID_TYPE type, const wchar_t* name) {
    // SECURITY_MAX_SID_SIZE holds any SID, so `size` is large enough for every well-known type.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    if (!CreateWellKnownSid(type, nullptr, sid, &size)) {
        Print(L"CreateWellKnownSid with %s failed.  Error: 0x%08X\n", name, GetLastError());
        return;
    }
    // The entry grants only COM_RIGHTS_EXECUTE.
    AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, sid);
}

} // namespace

// Null before TarnwellMain publishes the object and after it clears it. Callers return early on
// null.
CWirelessService* ServiceObject() {
    return g_pService.load();
}

// Sets the process's COM security once, allowing execute to LocalSystem, Administrators and Users.
// After a success, later calls return S_OK without doing anything.
HRESULT InitializeComSecurity() {
    static const char fn[] = "InitializeComSecurity";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    std::lock_guard once(g_comSecurityLock);
    if (g_comSecurityDone)
        return hr;
    // Room for three entries of the largest SID.
    DWORD aclBuffer[(sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)) / sizeof(DWORD) +
                    1];
    // Held in DWORDs for alignment. With sizeof(ACL) 8, ACCESS_ALLOWED_ACE 12 and
    // SECURITY_MAX_SID_SIZE 68, it is 248 / 4 + 1 = 63 DWORDs, or 252 bytes.
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    SECURITY_DESCRIPTOR descriptor;
    // An absolute descriptor on the stack. It only needs to live until CoInitializeSecurity below.
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION);
    AddWellKnownEntry(acl, WinLocalSystemSid, L"WinLocalSystemSid");
    AddWellKnownEntry(acl, WinBuiltinAdministratorsSid, L"WinBuiltinAdministratorsSid");
    AddWellKnownEntry(acl, WinBuiltinUsersSid, L"WinBuiltinUsersSid");
    // DACL present and not defaulted. A SID that could not be made is simply absent, so that group
    // gets no access.
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);

    // CoInitializeSecurity needs COM initialised on the calling thread.
    Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
    if (!com.Succeeded()) {
        Print(L"CoInitializeEx failed.  Error: 0x%08X\n", static_cast<unsigned>(com.Result()));
        return hr = com.Result();
    }
    // COM accepts this once per process. Once COM has already set its security, the call fails
    // (for example with RPC_E_TOO_LATE) and the flag stays false.
    HRESULT security = CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (FAILED(security))
        Print(L"CoInitializeSecurity failed.  Error: 0x%08X\n", static_cast<unsigned>(security));
    else
        g_comSecurityDone = true;
    return hr = security;
}

// Registers this executable as an own-process, auto-start service that depends on RPCSS. Failures
// are only logged.
void InstallService() {
    static const char fn[] = "InstallService";
    CFunctionTrace trace(fn);
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
        TWLOG(Information, fn, L"GetModuleFileName failed.  Error: hr=0x%08X", GetLastError());
        return;
    }
    Qv::Shared::CServiceHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        TWLOG(Information, fn, L"OpenSCManager failed.  Error: hr=0x%08X", GetLastError());
        return;
    }
    // The image path is quoted, so that a path with blanks names this program and nothing before it.
    std::wstring imagePath = std::wstring(L"\"") + path + L"\"";
    Qv::Shared::CServiceHandle service(
        CreateServiceW(manager.Get(), kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, imagePath.c_str(),
                       nullptr, nullptr, L"RPCSS\0", nullptr, nullptr));
    if (service)
        TWLOG(Information, fn, L"%s installed successfully.", kServiceName);
    else
        TWLOG(Error, fn, L"CreateService failed.  Error: hr=0x%08X", GetLastError());
}

// Asks the service to stop, waits a bounded time, then deletes it. Deletion is attempted even when
// the stop was refused or did not finish.
void UninstallService() {
    static const char fn[] = "UninstallService";
    CFunctionTrace trace(fn);
    TWLOG(Information, fn, L"Uninstall %s starts.", kServiceName);
    Qv::Shared::CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        TWLOG(Error, fn, L"OpenSCManager failed.  Error: hr=0x%08X", GetLastError());
        return;
    }
    Qv::Shared::CServiceHandle service(
        OpenServiceW(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        TWLOG(Error, fn, L"OpenService failed.  Error: hr=0x%08X", GetLastError());
    } else {
        TWLOG(Information, fn, L"Try to stop service %s.", kServiceName);
        SERVICE_STATUS status{};
        // If the stop control fails, for example because the service is not running, the wait is
        // skipped.
        if (ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
            Sleep(1000);
            // A service that does not leave SERVICE_STOP_PENDING is waited for a bounded time only.
            for (int polls = 0; QueryServiceStatus(service.Get(), &status) &&
                                status.dwCurrentState == SERVICE_STOP_PENDING && polls < kStopPendingPolls;
                 ++polls) {
                TWLOG(Information, fn, L"SERVICE_STOP_PENDING");
                Sleep(1000);
            }
            if (status.dwCurrentState == SERVICE_STOPPED)
                TWLOG(Information, fn, L"%s stopped.", kServiceName);
            else
                TWLOG(Information, fn, L"%s failed to stop", kServiceName);
        }
        if (DeleteService(service.Get()))
            TWLOG(Information, fn, L"%s removed.", kServiceName);
        else
            TWLOG(Error, fn, L"DeleteService failed.  Error: 0x%08X", GetLastError());
    }
    // Both handles are closed before the last line.
    service.Reset();
    manager.Reset();
    TWLOG(Information, fn, L"Uninstall %s ends.", kServiceName);
}

CWirelessService::CWirelessService()
    : m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_workerEnded(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_START_PENDING;
    // Only stop and shutdown are offered. The handler ignores any other control.
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
}

CWirelessService::~CWirelessService() = default;

// The dispatcher runs this on its own thread. If handler registration fails, the handle stays null
// and states are kept but not reported, yet Start still runs.
void WINAPI CWirelessService::ServiceMain(DWORD, LPWSTR*) {
    static const char fn[] = "CWirelessService::ServiceMain";
    CFunctionTrace trace(fn);
    CWirelessService* service = ServiceObject();
    if (!service)
        return;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(service->m_pServiceName, &ServiceCtrlHandler);
    if (!handle)
        TWLOG(Information, fn, L"Register Service failed.  Error: hr=0x%08X", GetLastError());
    {
        // Under the lock, because SetServiceStatus reads m_statusHandle under it from the control
        // handler's thread.
        qv::MutexLock guard(service->m_lock);
        service->m_statusHandle = handle;
    }
    service->Start();
}

// Reports running as soon as the worker is queued, without waiting for it.
void CWirelessService::Start() {
    static const char fn[] = "CWirelessService::Start";
    CFunctionTrace trace(fn);
    SetServiceStatus(SERVICE_START_PENDING, NO_ERROR, 0);
    CRFKill::AllowActions();
    // Reset before queuing so that EndWork waits for this worker. It is set again below if no
    // worker runs.
    ResetEvent(m_workerEnded.Get());
    // The worker holds the service object for as long as it runs.
    auto* owner = new (std::nothrow) std::shared_ptr<CWirelessService>(weak_from_this().lock());
    if (!owner || !*owner || !QueueUserWorkItem(&ServiceWorkerThread, owner, WT_EXECUTEDEFAULT)) {
        TWLOG(Information, fn, L"QueueUserWorkItem failed.  Error: 0x%08X", GetLastError());
        delete owner;
        SetEvent(m_workerEnded.Get());
    }
    SetServiceStatus(SERVICE_RUNNING, NO_ERROR, 0);
}

// Runs on the thread that called StartServiceCtrlDispatcherW.
void WINAPI CWirelessService::ServiceCtrlHandler(DWORD control) {
    static const char fn[] = "CWirelessService::ServiceCtrlHandler";
    CFunctionTrace trace(fn);
    CWirelessService* service = ServiceObject();
    if (!service)
        return;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        service->Stop();
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        service->Shutdown();
        break;
    default:
        break;
    }
}

void CWirelessService::Stop() {
    static const char fn[] = "CWirelessService::Stop";
    CFunctionTrace trace(fn);
    // Kept so that a throw during the stop reports the earlier state again instead of a stuck
    // stop-pending.
    DWORD original;
    {
        qv::MutexLock guard(m_lock);
        original = m_status.dwCurrentState;
    }
    try {
        SetServiceStatus(SERVICE_STOP_PENDING, NO_ERROR, kStopWaitHintMs);
        OnStop();
        SetServiceStatus(SERVICE_STOPPED, NO_ERROR, 0);
    } catch (DWORD error) {
        TWLOG(Information, fn, L"Service Stop failed.  Error: 0x%08X", error);
        SetServiceStatus(original, NO_ERROR, 0);
    } catch (...) {
        TWLOG(Information, fn, L"Service Stop failed.  Error: 0x%08X", GetLastError());
        SetServiceStatus(original, NO_ERROR, 0);
    }
}

// Ends the work, then unregisters the event. The client object itself is kept.
void CWirelessService::OnStop() {
    static const char fn[] = "CWirelessService::OnStop";
    CFunctionTrace trace(fn);
    // Nothing the service started acts after this: the worker has ended (or been given up) and no switch is
    // under way.
    EndWork();
    std::shared_ptr<IVoskEventClientPtr> client;
    {
        // The event client stays until the program releases it.
        qv::MutexLock guard(m_lock);
        client = m_pEventClient;
        // Cleared so that ReleaseEventClient does not unregister a second time.
        m_registered = false;
        TWLOG(Information, fn, L"m_pEventClient %s", m_pEventClient ? L"Not NULL" : L"NULL");
    }
    if (!client)
        return;
    TWLOG(Information, fn, L"Begin CoInit...");
    Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
    try {
        TWLOG(Information, fn, L"Unregister Wireless.GlobalChanged.2.0 event");
        (*client)->Unregister(kWirelessEventName);
    } catch (const _com_error& e) {
        TWLOG(Information, fn, L"Unregister Wireless.GlobalChanged.2.0 failed.  Error: 0x%08X",
              static_cast<unsigned>(e.Error()));
    }
}

// Does not unregister, so m_registered stays set and ReleaseEventClient unregisters once the
// dispatcher returns.
void CWirelessService::Shutdown() {
    static const char fn[] = "CWirelessService::Shutdown";
    CFunctionTrace trace(fn);
    EndWork();
    SetServiceStatus(SERVICE_STOPPED, NO_ERROR, 0);
}

// Updates and reports under the lock, so reports from the control handler and the start path do
// not interleave.
void CWirelessService::SetServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
    static const char fn[] = "CWirelessService::SetServiceStatus";
    CFunctionTrace trace(fn);
    qv::MutexLock guard(m_lock);
    m_status.dwCurrentState = state;
    m_status.dwWin32ExitCode = exitCode;
    m_status.dwWaitHint = waitHint;
    // For example, START_PENDING reports checkpoint 0, RUNNING 0, then a later STOP_PENDING
    // reports 1.
    m_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_dwCheckPoint++;
    if (m_statusHandle)
        ::SetServiceStatus(m_statusHandle, &m_status);
}

// Only the first caller waits. Later callers, such as TarnwellMain after a stop, just set
// m_stopping and return. The worker and the running switches share one budget of
// kWorkerStopWaitMs.
void CWirelessService::EndWork() {
    static const char fn[] = "CWirelessService::EndWork";
    {
        qv::MutexLock guard(m_lock);
        // Set on every call, so Subscribe and the worker see the stop.
        m_stopping = true;
        if (std::exchange(m_workEnded, true))
            return;
    }
    // No switch or BIOS write starts from here on, neither in the worker nor in a callback.
    CRFKill::StopActions();
    // Wakes the worker's one-second wait on the event service at once.
    SetEvent(m_stopEvent.Get());
    const ULONGLONG start = GetTickCount64();
    if (WaitForSingleObject(m_workerEnded.Get(), kWorkerStopWaitMs) != WAIT_OBJECT_0)
        TWLOG(Information, fn, L"The worker did not end within %d ms; the service stops without it.",
              static_cast<int>(kWorkerStopWaitMs));
    const ULONGLONG waited = GetTickCount64() - start;
    // The switches get what the worker left of the budget. For example, with 5000 ms and a worker
    // ending after 300 ms, they get 4700 ms. The value is clamped to 0 when the worker used it
    // all.
    const DWORD left = waited < kWorkerStopWaitMs ? static_cast<DWORD>(kWorkerStopWaitMs - waited) : 0;
    if (!CRFKill::WaitForActions(left))
        TWLOG(Information, fn, L"A switch did not end within %d ms; the service stops without it.",
              static_cast<int>(kWorkerStopWaitMs));
}

// Read under the lock, since EndWork writes it from another thread.
bool CWirelessService::StopRequested() {
    qv::MutexLock guard(m_lock);
    return m_stopping;
}

// Takes the client and the registered flag out under the lock, then unregisters only if a
// registration is still recorded.
void CWirelessService::ReleaseEventClient() {
    static const char fn[] = "CWirelessService::ReleaseEventClient";
    std::shared_ptr<IVoskEventClientPtr> client;
    bool registered;
    {
        qv::MutexLock guard(m_lock);
        client = std::move(m_pEventClient);
        registered = std::exchange(m_registered, false);
    }
    if (!client)
        return;
    Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
    if (registered && *client) {
        HRESULT hr = (*client)->raw_Unregister(_bstr_t(kWirelessEventName));
        if (FAILED(hr))
            TWLOG(Information, fn, L"Unregister Wireless.GlobalChanged.2.0 failed.  Error: 0x%08X",
                  static_cast<unsigned>(hr));
    }
    // Released while COM is still initialised on this thread (unless a worker still registering holds it:
    // then the worker releases it).
    client.reset();
}

// Runs install or remove for "-" or "/" switches and returns 0 (an unknown switch also returns 0).
// Otherwise it prints the options, sets COM security and runs the service until the dispatcher
// returns.
int TarnwellMain(int argc, wchar_t** argv) {
    static const char fn[] = "wmain";
    CFunctionTrace trace(fn);
    if (argc > 1 && argv[1] && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
        const wchar_t* name = argv[1] + 1;
        if (_wcsicmp(name, L"install") == 0)
            InstallService();
        else if (_wcsicmp(name, L"remove") == 0)
            UninstallService();
        return 0;
    }
    Print(L"Options:\n");
    Print(L" -install  to install the service.\n");
    Print(L" -remove   to remove the service.\n");
    InitializeComSecurity();

    // Owned by a shared_ptr so that Start's weak_from_this works and the worker can share
    // ownership.
    std::shared_ptr<CWirelessService> service(new (std::nothrow) CWirelessService);
    if (!service)
        return 0;
    // Published before the dispatcher starts, so ServiceMain finds it.
    g_pService = service.get();
    wchar_t name[] = L"Qv Tarnwell";
    // A writable array, because SERVICE_TABLE_ENTRYW takes a non-const name.
    SERVICE_TABLE_ENTRYW table[] = {{name, &CWirelessService::ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service stops. When run from a console, it fails to connect to the service
    // control manager.
    if (!StartServiceCtrlDispatcherW(table))
        Print(L"Service failed to run.  Error: 0x%08X\n", GetLastError());
    // The stop or shutdown has ended the work (or given up a worker held in a framework call, which then
    // ends on its own and keeps the service object until it does).
    service->EndWork();
    // Runs after EndWork, so no worker is still registering unless it was given up.
    service->ReleaseEventClient();
    // Cleared last. The object may still outlive this while a given-up worker holds it.
    g_pService = nullptr;
    return 0;
}

} // namespace Tarnwell
