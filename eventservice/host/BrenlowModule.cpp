// Brenlow's process start-up, command line and registration, and the module's COM initialisation, COM
// security and stop clean-up.
#include "BrenlowModule.h"

#include "QvSharedFolder.h"
#include "BiosWmiEvents.h"
#include "CommonGIT.h"
#include "VoskEventContainer.h"
#include "qvqWmiEvents.h"

#include <BrenlowRegistryKeys.h>
#include <BrenlowTrace.h>
#include <qvlog.h>

#include <atomic>
#include <cwchar>
#include <optional>

using Qv::Shared::Error;
using Qv::Shared::Verbose;

namespace {

// The process-wide module pointer: set by the module's construction, cleared by the stop clean-up.
std::atomic<CBrenlowModule*> s_pModule{nullptr};
// Whether the process's COM security has been made (once per process).
std::atomic<bool> s_bSecurityInitialized{false};

// The sink's road to the legacy table: read under the module lock that guards it.
HRESULT ReadLegacyEventNames(DWORD eventId, std::vector<std::wstring>* names) {
    ModuleLockHolder hold;
    return qvqGetLegacyEventNames(eventId, names);
}

// Runs body; a COM error raised in it is logged and answered.
template <class Body> HRESULT CatchComError(const char* fn, Body&& body) {
    try {
        // Only _com_error is caught; any other exception passes on to the caller, whose hr then
        // keeps its starting value.
        return body();
    } catch (const _com_error& e) {
        GetLog()->Write(Error, fn, L"caught _com_error! HRESULT:  0x%08X", e.Error());
        // The caller answers the same HRESULT the error carried.
        return e.Error();
    }
}

bool Is(const CString& name, const wchar_t* known) {
    // CompareNoCase ignores case, so an event name matches whatever case the client sent.
    return name.CompareNoCase(known) == 0;
}

HRESULT HrFromStatus(LSTATUS status) {
    // A Win32 code maps into the FACILITY_WIN32 range: ERROR_ACCESS_DENIED (5) gives 0x80070005.
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// The handlers that do nothing but log their entry and exit: S_OK.
HRESULT LoggedOnly(const char* fn) {
    const HRESULT hr = S_OK;
    // The trace gets the address of the constant S_OK, so its exit line always logs S_OK.
    CBrenlowFunctionTrace trace(fn, &hr);
    return hr;
}

} // namespace

// ---- Process-wide objects built before the main function, in this order
// ------------------------------------- (the BIOS event sources, the container's maps, the control-event
// queue, the policy names, the signature dictionary, the WMI method lock, the SMBIOS reader and the WOW64
// flag join here at their places as they are built; the policy names and the interface table live with their
// code)

// The module's resources, which the module object reads when it is built.
static const bool s_resources = (RegisterBrenlowResources(), true);

// The module lock.
CriticalSectionLock& ModuleLock() {
    // Allocated on the first call and never deleted, so the lock still exists for code that runs
    // while the process exits.
    static CriticalSectionLock* s_lock = new CriticalSectionLock(0);
    return *s_lock;
}
// Binding it here builds the lock during static initialisation, ahead of the module object defined
// below, whose constructor takes the lock through InitializeCom.
static CriticalSectionLock& s_moduleLock = ModuleLock();

// s_ThreadComInitCount: per thread, the COM initialisations not yet undone.
std::map<DWORD, int> s_ThreadComInitCount QV_GUARDED_BY(ModuleLock());

// The module object.
CBrenlowModule _AtlModule;

// ---- CBrenlowModule
// -----------------------------------------------------------------------------------------

CBrenlowModule::CBrenlowModule()
    : m_hostServices{CVoskEventContainer::Entries(), this, &ReadLegacyEventNames,
                     &ForcedWirelessRefresh::set_ForceBiosWirelessEventState} {
    static const char* const fn = "CBrenlowModule::CBrenlowModule";
    CBrenlowFunctionTrace trace(fn);
    CBrenlowModule* expected = nullptr;
    // Publishes this object only while the pointer is still null, so a second module object never
    // replaces the first.
    s_pModule.compare_exchange_strong(expected, this);
    Brenlow::InstallHostServices(&m_hostServices);
    // The last argument is the buffer length in characters; a longer string is cut to fit.
    LoadStringW(m_hInstResource, IDS_SERVICENAME, m_szServiceName, 256);
    // Counted for the constructing thread, to be undone by UninitializeCom or the stop clean-up;
    // the result is only logged.
    HRESULT hr = InitializeCom();
    GetLog()->Write(Verbose, fn, L"InitializeCom returns: 0x%08X", hr);
}

CBrenlowModule::~CBrenlowModule() {
    // Undoes the InstallHostServices call made by the constructor.
    Brenlow::RemoveHostServices();
}

HRESULT CBrenlowModule::AddCommonRGSReplacements(ATL::IRegistrarBase* pRegistrar) {
    // Each "APPID" placeholder in the registration scripts is replaced by the module's app id.
    return pRegistrar->AddReplacement(L"APPID", GetAppId());
}

HRESULT CBrenlowModule::GetServiceObject(CBrenlowModule** ppModule) {
    // A null out-pointer is rejected before the module pointer is read.
    if (!ppModule)
        return E_INVALIDARG;
    *ppModule = s_pModule.load();
    // After Cleanup has cleared the pointer, *ppModule is null and the answer is E_POINTER.
    return *ppModule ? S_OK : E_POINTER;
}

bool CBrenlowModule::IsModuleAlive() {
    // False from Cleanup until ResetForTests publishes the module again.
    return s_pModule.load() != nullptr;
}

void CBrenlowModule::ResetForTests() {
    {
        ModuleLockHolder hold;
        // Under the module lock the state matches a fresh process: no thread's COM count, no
        // legacy events and no stop in progress.
        s_ThreadComInitCount.clear();
        qvqResetLegacyEventsForTests();
        m_bStopping.store(false);
        // A plain store rather than the constructor's compare-exchange, so this object becomes the
        // process's module again after Cleanup cleared it.
        s_pModule.store(this);
    }
    // The next InitializeSecurity calls CoInitializeSecurity again.
    s_bSecurityInitialized.store(false);
    {
        std::lock_guard guard(m_statusLock);
        // The status a stopped own-process service has before it starts, accepting only the stop
        // control.
        m_status = SERVICE_STATUS{};
        m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        m_status.dwCurrentState = SERVICE_STOPPED;
        m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    }
    m_hServiceStatus = nullptr;
    m_bService = TRUE;
    m_dwThreadID = 0;
    m_bComInitialized = false;
    m_bDelayShutdown = true;
    // Installs the host services again, as the constructor does.
    Brenlow::InstallHostServices(&m_hostServices);
}

HRESULT CBrenlowModule::InitializeCom() {
    static const char* const fn = "CBrenlowModule::InitializeCom";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // Counted per thread and undone by UninitializeCom or the stop clean-up, not by a scope.
    hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    GetLog()->Write(Verbose, fn, L"CoInitialize returns: 0x%08X", hr);
    if (SUCCEEDED(hr)) {
        DWORD dwThreadId = GetCurrentThreadId();
        GetLog()->Write(Verbose, fn, L"dwThreadId: %08X", dwThreadId);
        ModuleLockHolder hold;
        // operator[] makes the entry at 0 on a thread's first initialisation.
        int& count = s_ThreadComInitCount[dwThreadId];
        GetLog()->Write(Verbose, fn, L"Current Coinitialize count: %d", count);
        ++count;
        GetLog()->Write(Verbose, fn, L"Updated Coinitialize count: %d", count);
    }
    return hr;
}

void CBrenlowModule::UninitializeCom() {
    static const char* const fn = "CBrenlowModule::UninitializeCom";
    DWORD dwThreadId = GetCurrentThreadId();
    CBrenlowFunctionTrace trace(fn, nullptr, L"dwThreadId: %d", dwThreadId);
    {
        ModuleLockHolder hold;
        auto found = s_ThreadComInitCount.find(dwThreadId);
        if (found == s_ThreadComInitCount.end()) {
            GetLog()->Write(Verbose, fn, L"Thread %08X does not have a coinitialize count!", dwThreadId);
        } else {
            GetLog()->Write(Verbose, fn, L"Current Coinitialize count: %d", found->second);
            // The count never goes below zero.
            if (found->second > 0)
                --found->second;
            GetLog()->Write(Verbose, fn, L"Updated Coinitialize count: %d", found->second);
        }
    }
    // Undoes this thread's counted initialisation.
    CoUninitialize();
}

HRESULT CBrenlowModule::InitializeSecurity() {
    static const char* const fn = "CBrenlowModule::InitializeSecurity";
    // S_OK whatever a step answered: each step logs its failure.
    const HRESULT result = S_OK;
    CBrenlowFunctionTrace trace(fn, &result);
    ATL::CSecurityDescriptor sd;
    HRESULT hr = sd.InitializeFromProcessToken();
    if (SUCCEEDED(hr)) {
        struct Principal {
            WELL_KNOWN_SID_TYPE type;
            const wchar_t* created;
            const wchar_t* passed;
            const wchar_t* failed;
        };
        const Principal principals[] = {
            {WinLocalSystemSid, L"CreateWellKnownSid System Failed %ld", L"sd.Allow SYSTEM Passed",
             L"sd.Allow SYSTEM Failed hr: 0x%08lX"},
            {WinBuiltinAdministratorsSid, L"CreateWellKnownSid Administrators Failed %ld",
             L"sd.Allow Administrators Passed", L"sd.Allow Administrators Failed hr: 0x%08lX"},
            {WinBuiltinUsersSid, L"CreateWellKnownSid Users Failed %ld", L"sd.Allow Users Passed",
             L"sd.Allow Users Failed hr: 0x%08lX"}};
        // One buffer of the largest SID size serves every principal in turn.
        DWORD cbSid = SECURITY_MAX_SID_SIZE;
        PSID pSid = LocalAlloc(LMEM_FIXED, cbSid);
        if (!pSid) {
            GetLog()->Write(Error, fn, L"Failed to allocate memory for pSid %ld", GetLastError());
        } else {
            for (const Principal& p : principals) {
                // CreateWellKnownSid overwrites cbSid with the size it wrote, so it is set back
                // before each call.
                cbSid = SECURITY_MAX_SID_SIZE;
                if (!CreateWellKnownSid(p.type, nullptr, pSid, &cbSid)) {
                    GetLog()->Write(Error, fn, p.created, GetLastError());
                    // The first failure ends the loop: the principals after it get no execute
                    // right, and the descriptor goes on to CoInitializeSecurity as built so far.
                    break;
                }
                HRESULT hrAllow = sd.Allow(pSid, COM_RIGHTS_EXECUTE);
                if (FAILED(hrAllow)) {
                    GetLog()->Write(Error, fn, p.failed, hrAllow);
                    break;
                }
                GetLog()->Write(Verbose, fn, p.passed);
            }
            LocalFree(pSid);
        }
        // CoInitializeSecurity can succeed only once per process, so the flag is set only on
        // success and a failed call is tried again on the next InitializeSecurity; this step is
        // reached only when the descriptor was built from the process token.
        if (!s_bSecurityInitialized.load()) {
            // -1 lets COM choose the authentication services; callers are authenticated at connect
            // level and the server may impersonate them.
            HRESULT hrSecurity =
                CoInitializeSecurity(sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                     RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
            if (SUCCEEDED(hrSecurity))
                s_bSecurityInitialized.store(true);
            GetLog()->Write(Verbose, fn, L"CoInitializeSecurity: returns hr: 0x%08lX", hrSecurity);
        } else {
            GetLog()->Write(Verbose, fn, L"CoInitializeSecurity Already called hr: 0x%08lX", 0);
        }
    }
    return result;
}

template <class Visit> HRESULT CBrenlowModule::ForEventObject(const CString& eventName, Visit&& visit) {
    // Checks go in this order: empty name, then a module already cleaned up, then the name.
    if (eventName.IsEmpty())
        return E_INVALIDARG;
    if (!IsModuleAlive())
        return E_POINTER;
    // The flag passed to visit is true only for the wireless and power-monitoring objects, those
    // the LoadAndKeepEvents policy keeps; visit gets the slot itself, so it can create or empty
    // it.
    if (Is(eventName, kWirelessEventName))
        return visit(_RadioEventDM, true);
    if (Is(eventName, kPmcEventName))
        return visit(_PmcEvent, true);
    if (Is(eventName, BiosCheckEvent::kEventName))
        return S_FALSE; // started by the service itself, stopped by no client
    if (Is(eventName, kFolioEventName))
        return visit(_FolioEvent, false);
    if (Is(eventName, kVisibleScreenSpaceEventName))
        return visit(_VisibleScreenSpaceEvent, false);
    // Any other name, unknown to the module, is answered CO_E_NOT_SUPPORTED.
    return CO_E_NOT_SUPPORTED;
}

HRESULT CBrenlowModule::Register(const CString& eventName) {
    static const char* const fn = "CBrenlowModule::Register";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s", eventName.GetString());
    hr = CatchComError(fn, [&] {
        // Register ignores the keep flag and starts the object for any of the four visited names.
        return ForEventObject(eventName, [this](auto& slot, bool) { return StartEvents(slot); });
    });
    return hr;
}

HRESULT CBrenlowModule::Unregister(const CString& eventName) {
    static const char* const fn = "CBrenlowModule::Unregister";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s", eventName.GetString());
    hr = CatchComError(fn, [&] {
        return ForEventObject(eventName, [this, &eventName](auto& slot, bool keptByPolicy) {
            // The wireless and power-monitoring objects stay while "LoadAndKeepEvents" is on.
            if (keptByPolicy && SPolicy::LoadAndKeepEvents())
                return S_FALSE;
            // The latest data is forgotten whatever StopEvents answered.
            const HRESULT stopped = StopEvents(slot);
            // What the stopped source kept is no fresher than it: later requests go to a source again.
            CVoskEventContainer::ForgetLatestData(eventName.GetString());
            return stopped;
        });
    });
    return hr;
}

HRESULT CBrenlowModule::GetData(const CString& eventName, const CString& dataValueName, VARIANT* data) {
    static const char* const fn = "CBrenlowModule::GetData";
    // A known but unhandled name leaves E_FAIL, with data already cleared.
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s, dataValueName: %s", eventName.GetString(),
                                dataValueName.GetString());
    hr = CatchComError(fn, [&] {
        // Checked before `data`, so an empty name with a null `data` answers E_INVALIDARG.
        if (eventName.IsEmpty()) {
            hr = E_INVALIDARG;
        } else if (!data) {
            hr = E_POINTER;
        } else if (!IsModuleAlive()) {
            // Cleared before E_POINTER, so the caller's variant holds nothing from before.
            VariantClear(data);
            hr = E_POINTER;
        } else {
            VariantClear(data);
            if (Is(eventName, kWirelessEventName)) {
                // The lock is held from start to read; Cleanup empties the slots under the same
                // lock, so the object cannot go in between.
                ModuleLockHolder hold;
                hr = StartEvents(_RadioEventDM);
                if (SUCCEEDED(hr)) {
                    CComVariant local;
                    hr = _RadioEventDM->GetLatestData(&local, false);
                    if (SUCCEEDED(hr))
                        hr = VariantCopy(data, &local);
                    if (SUCCEEDED(hr))
                        hr = CVoskEventContainer::SetLatestData(eventName.GetString(), &local);
                }
            } else if (Is(eventName, kPmcEventName)) {
                // An empty name and "Default.Data" both read the latest data. "EventRate" answers
                // the rate as VT_UI4, and any other name leaves E_FAIL and an empty variant.
                if (!dataValueName.IsEmpty() && dataValueName.CompareNoCase(L"Default.Data") != 0) {
                    if (dataValueName.CompareNoCase(L"EventRate") == 0) {
                        DWORD rate = 0;
                        // A static call, which needs neither the object nor the module lock.
                        hr = PMCEvent::GetEventRate(&rate);
                        if (FAILED(hr)) {
                            GetLog()->Write(
                                Error, fn,
                                L"Error getting event rate from static method in PMCEvent class. hr: "
                                L"0x%08lX",
                                hr);
                        } else {
                            data->vt = VT_UI4;
                            data->ulVal = rate;
                        }
                    }
                } else {
                    ModuleLockHolder hold;
                    hr = StartEvents(_PmcEvent);
                    if (SUCCEEDED(hr)) {
                        CComVariant local;
                        hr = _PmcEvent->GetLatestData(&local);
                        if (SUCCEEDED(hr))
                            hr = VariantCopy(data, &local);
                    }
                }
            }
        }
        return hr;
    });
    return hr;
}

HRESULT CBrenlowModule::SetData(const CString& eventName, const CString& dataValueName, VARIANT value) {
    static const char* const fn = "CBrenlowModule::SetData";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr, L"eventName: %s, dataValueName: %s", eventName.GetString(),
                                dataValueName.GetString());
    hr = CatchComError(fn, [&] {
        if (eventName.IsEmpty() || dataValueName.IsEmpty()) {
            hr = E_INVALIDARG;
        } else if (!IsModuleAlive()) {
            hr = E_POINTER;
        } else if (Is(eventName, kWirelessEventName)) {
            // Nothing can be set on the wireless object: S_FALSE.
            hr = S_FALSE;
        } else if (Is(eventName, kPmcEventName) && dataValueName.CompareNoCase(L"EventRate") == 0) {
            ModuleLockHolder hold;
            if (!_PmcEvent)
                CreateEventObject(_PmcEvent);
            if (!_PmcEvent) {
                hr = E_POINTER;
            } else {
                bool known = true;
                DWORD rate = 0;
                switch (value.vt) {
                case VT_I2:
                    // Sign-extended through LONG, then taken as unsigned: an iVal of -1 becomes
                    // 0xFFFFFFFF.
                    rate = static_cast<DWORD>(static_cast<LONG>(value.iVal));
                    break;
                case VT_I4:
                    rate = static_cast<DWORD>(value.lVal);
                    break;
                case VT_UI4:
                    rate = value.ulVal;
                    break;
                case VT_UI2:
                    // Unsigned 16-bit values widen with zeros: 65535 stays 65535.
                    rate = value.uiVal;
                    break;
                default:
                    // Any other type, VT_BSTR or VT_R8 among them, answers E_INVALIDARG without
                    // calling the object.
                    known = false;
                }
                hr = known ? _PmcEvent->SetEventRate(rate, 0) : E_INVALIDARG;
            }
        }
        return hr;
    });
    return hr;
}

HRESULT CBrenlowModule::ForceWirelessEvents() {
    static const char* const fn = "CBrenlowModule::ForceWirelessEvents";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr);
    hr = CatchComError(fn, [&] {
        // The lock is taken before the alive check, so Cleanup cannot clear the module between the
        // check and the call.
        ModuleLockHolder hold;
        if (!IsModuleAlive()) {
            hr = E_POINTER;
        } else if (_RadioEventDM) {
            hr = _RadioEventDM->ForceEvent();
            GetLog()->Write(Verbose, fn,
                            SUCCEEDED(hr) ? L"_RadioEventDM->ForceEvent() succeeded, hr: 0x%08lX"
                                          : L"_RadioEventDM->ForceEvent() FAILED, hr: 0x%08lX",
                            hr);
        }
        return hr;
    });
    return hr;
}

void CBrenlowModule::Cleanup() {
    static const char* const fn = "CBrenlowModule::Cleanup";
    CBrenlowFunctionTrace trace(fn);
    // Emptied under the lock in this order, let go of after it.
    std::shared_ptr<Event> released[5];
    {
        ModuleLockHolder hold;
        // Set first and under the lock, so whatever reads it afterwards sees the stop before any
        // object goes.
        m_bStopping.store(true);
        qvqDeleteDelayedEventQueue();
        StopResumeWork();
        qvqWmiClearEvent();
        HRESULT hr = CVoskEventContainer::CleanupStatic();
        GetLog()->Write(Verbose, fn, L"invoked CVoskEventContainer::CleanupStatic(), result: 0x%08lX.", hr);
        // Under this policy Unregister leaves the power-monitoring object running, so only this
        // step stops it.
        if (SPolicy::LoadAndKeepEvents())
            StopEvents(_PmcEvent);
        if (SPolicy::ForceBiosWirelessEventCNB()) {
            GetLog()->Write(Verbose, fn, L"TRUE == SPolicy::ForceBiosWirelessEventCNB()");
            HRESULT hrForceEvent = ForcedWirelessRefresh::set_ForceBiosWirelessEventState(0, 1);
            GetLog()->Write(Verbose, fn, L"set_ForceBiosWirelessEventState succeeded. hrForceEvent: 0x%08lX",
                            hrForceEvent);
        }
        {
            // The slot lock is taken inside the module lock, never the other way round here.
            std::lock_guard guard(m_slotsLock);
            released[0] = std::move(_RadioEventDM);
            released[1] = std::move(_PmcEvent);
            released[2] = std::move(_BiosCheckEvent);
            released[3] = std::move(_FolioEvent);
            released[4] = std::move(_VisibleScreenSpaceEvent);
        }
        // Cleared last and under the lock: a caller that checks IsModuleAlive under the module
        // lock sees either a live module or empty slots.
        s_pModule.store(nullptr);
    }
    // The objects are destroyed after the module lock is released, in the array's order.
    for (auto& object : released)
        object.reset();
}

void CBrenlowModule::CleanupAndStop() {
    static const char* const fn = "CBrenlowModule::CleanupAndStop";
    CBrenlowFunctionTrace trace(fn);
    Cleanup();
    int count = 0;
    {
        ModuleLockHolder hold;
        // Only the calling thread's count is undone and erased; other threads' entries stay.
        auto found = s_ThreadComInitCount.find(GetCurrentThreadId());
        if (found != s_ThreadComInitCount.end()) {
            count = found->second;
            GetLog()->Write(Verbose, fn, L"s_ThreadComInitCount[%08X] = %d", found->first, count);
            s_ThreadComInitCount.erase(found);
            GetLog()->Write(Verbose, fn, L"s_ThreadComInitCount.size: %d",
                            static_cast<int>(s_ThreadComInitCount.size()));
        }
    }
    // Undoes this thread's counted initialisations (InitializeCom).
    for (int i = 0; i < count; ++i)
        CoUninitialize();
    // Stop pending is reported before WM_QUIT goes to the thread stored in m_dwThreadID.
    SetServiceStatus(SERVICE_STOP_PENDING);
    // PostThreadMessageW fails when that thread has no message queue; the result is only logged.
    BOOL posted = PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
    GetLog()->Write(Verbose, fn, L"PostThreadMessage(%u, WM_QUIT) returns: %u", m_dwThreadID, posted);
}

// ---- Controls handled at once
// ------------------------------------------------------------------------------

HRESULT CBrenlowModule::OnStop(DWORD, LPVOID) {
    CleanupAndStop();
    return S_OK;
}

HRESULT CBrenlowModule::OnShutdown(DWORD, LPVOID) {
    // Shutdown takes the same path as stop.
    CleanupAndStop();
    return S_OK;
}

HRESULT CBrenlowModule::OnPause(DWORD, LPVOID) {
    return LoggedOnly("CBrenlowModule::OnPause");
}

HRESULT CBrenlowModule::OnContinue(DWORD, LPVOID) {
    return LoggedOnly("CBrenlowModule::OnContinue");
}

HRESULT CBrenlowModule::OnInterrogate(DWORD, LPVOID) {
    return LoggedOnly("CBrenlowModule::OnInterrogate");
}

HRESULT CBrenlowModule::OnUnknownRequest(DWORD control, DWORD, LPVOID) {
    // An unknown control is logged and still answered S_OK.
    GetLog()->Write(Verbose, "CBrenlowModule::OnUnknownRequest", L"Bad service request: %d", control);
    return S_OK;
}

// ---- Command line and registration
// ----------------------------------------------------------------------------

bool CBrenlowModule::ParseCommandLine(const wchar_t* commandLine, HRESULT* pnRetCode) {
    static const char* const fn = "CBrenlowModule::ParseCommandLine";
    bool bResult = false;
    CBrenlowFunctionTrace trace(fn, nullptr, L"lpCmdLine: '%s', pnRetCode: %p",
                                commandLine ? commandLine : L"<nullptr>", pnRetCode);
    trace.ExitWithResult(bResult);
    // A null pnRetCode answers false without reading the command line.
    if (!pnRetCode) {
        GetLog()->Write(Verbose, fn, L"pnRetCode is NULL. Returning 'false'.");
        return bResult;
    }
    *pnRetCode = S_OK;
    // FindOneOf returns the text after the next '-' or '/', so the loop visits each switch in
    // turn; WordCmpI compares the switch word without regard to case.
    for (LPCWSTR token = FindOneOf(commandLine, L"-/"); token; token = FindOneOf(token, L"-/")) {
        GetLog()->Write(Verbose, fn, L"Found token: %s", token);
        // Both switches re-register from scratch: unregister, uninstall if installed, then
        // register the app id and server again.
        if (WordCmpI(token, L"Service") == 0 || WordCmpI(token, L"RegServer") == 0) {
            GetLog()->Write(Verbose, fn, L"Will unregister and uninstall first");
            *pnRetCode = UnregisterServer(TRUE);
            // UnregisterAppId runs only after UnregisterServer succeeded, and its result replaces
            // that one.
            if (SUCCEEDED(*pnRetCode))
                *pnRetCode = UnregisterAppId();
            bool bIsInstalled = IsInstalled();
            if (bIsInstalled)
                Uninstall();
            GetLog()->Write(Verbose, fn, L"*pnRetCode: 0x%08lX, bIsInstalled: %ld", *pnRetCode, bIsInstalled);
            HRESULT hr = RegisterAppId();
            GetLog()->Write(Verbose, fn, L"pThis->RegisterAppId(true) returns: 0x%08lX", hr);
            if (FAILED(hr)) {
                GetLog()->Write(Verbose, fn, L"FAILED hr means that Install() is not called.");
            } else {
                hr = RegisterServer(TRUE);
                GetLog()->Write(Verbose, fn, L"pThis->RegisterServer(TRUE) returns: 0x%08lX", hr);
                bIsInstalled = IsInstalled();
                GetLog()->Write(Verbose, fn, L"pThis->IsInstalled() returns: %s", BoolText(bIsInstalled));
                // Install runs only when the server registration did not already install the
                // service.
                if (!bIsInstalled)
                    GetLog()->Write(Verbose, fn, L"pThis->Install() returns: %s", BoolText(Install()));
            }
            *pnRetCode = hr;
            GetLog()->Write(Verbose, fn,
                            L"Returning 'false' from /RegServer || /Service processing. *pnRetCode: 0x%08lX, "
                            L"bIsInstalled: %ld",
                            *pnRetCode, IsInstalled());
            // False: the process does not go on to run the service after registering it.
            return bResult;
        }
        if (WordCmpI(token, L"UnregServer") == 0) {
            *pnRetCode = UnregisterServer(TRUE);
            if (SUCCEEDED(*pnRetCode))
                *pnRetCode = UnregisterAppId();
            bool bIsInstalled = IsInstalled();
            if (bIsInstalled)
                Uninstall();
            GetLog()->Write(
                Verbose, fn,
                L"*Returning 'false' from /Unregserver block. pnRetCode: 0x%08lX, bIsInstalled: %ld",
                *pnRetCode, bIsInstalled);
            // As with registration, the process ends after unregistering.
            return bResult;
        }
    }
    GetLog()->Write(Verbose, fn, L"No matching tokens found. bInstalling: %s", L"FALSE");
    // No switch matched, so the process runs as the service: COM is set up for the WMI connection
    // here and undone after it.
    HRESULT hr = InitializeCom();
    GetLog()->Write(Verbose, fn, L"InitializeCom returns: 0x%08lX", hr);
    hr = qvqWmiConnect();
    // A failed WMI connection is only logged; the answer stays true.
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"Connection to WMI Failed: 0x%08lX", hr);
    } else {
        GetLog()->Write(Verbose, fn, L"Connection to WMI Passed");
        // The delayed-event thread starts only when the restart flag asks for it, and only after
        // WMI connected.
        if (CqvqEvntFlag().qvqRestartEvents())
            hr = qvqStartDelayedEventThread();
    }
    UninitializeCom();
    GetLog()->Write(Verbose, fn, L"hr:  0x%08lX, *pnRetCode: 0x%08lX", hr, *pnRetCode);
    return bResult = true;
}

HRESULT CBrenlowModule::RegisterAppId() {
    static const char* const fn = "CBrenlowModule::RegisterAppId";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr);
    bool bUninstalled = false;
    // Up to five attempts, stopping at the first success; if all five fail, hr keeps E_FAIL and
    // nothing is registered.
    for (int round = 1; round <= 5 && !bUninstalled; ++round) {
        bUninstalled = Uninstall();
        if (!bUninstalled)
            GetLog()->Write(Verbose, fn, L"Uninstall # %d failed, so will retry.", round);
    }
    if (bUninstalled) {
        hr = UpdateRegistryAppId(TRUE);
        if (SUCCEEDED(hr)) {
            ATL::CRegKey keyAppId;
            hr = HrFromStatus(keyAppId.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_WRITE));
            if (FAILED(hr)) {
                GetLog()->Write(Error, fn, L"Error opening registry. hr: 0x%08lX", hr);
            } else {
                ATL::CRegKey key;
                hr = HrFromStatus(key.Create(keyAppId, GetAppId(), nullptr, 0, KEY_READ | KEY_WRITE));
                if (FAILED(hr)) {
                    GetLog()->Write(Error, fn, L"Error creating registry key. hr: 0x%08lX", hr);
                } else {
                    // Any old value is deleted before the service name is written.
                    key.DeleteValue(L"LocalService");
                    hr = HrFromStatus(key.SetStringValue(L"LocalService", m_szServiceName));
                    // The service is installed only after the app id names it; an install failure
                    // turns the result into E_FAIL.
                    if (SUCCEEDED(hr) && !Install()) {
                        hr = E_FAIL;
                        GetLog()->Write(Error, fn, L"Error installing service. hr: 0x%08lX", hr);
                    }
                }
            }
        }
    }
    return hr;
}

HRESULT CBrenlowModule::UnregisterAppId() {
    static const char* const fn = "CBrenlowModule::UnregisterAppId";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!Uninstall()) {
        hr = E_FAIL;
        GetLog()->Write(Error, fn, L"Error UNinstalling service. hr: 0x%08lX", hr);
    } else {
        ATL::CRegKey keyAppId;
        hr = HrFromStatus(keyAppId.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_WRITE));
        if (FAILED(hr)) {
            GetLog()->Write(Error, fn, L"Error opening AppID registry. hr: 0x%08lX", hr);
        } else {
            ATL::CRegKey key;
            hr = HrFromStatus(key.Open(keyAppId, GetAppId(), KEY_WRITE));
            if (FAILED(hr)) {
                GetLog()->Write(Error, fn, L"Error opening AppID registry subkey. hr: 0x%08lX", hr);
            } else {
                key.DeleteValue(L"LocalService");
                // The subkey handle is closed before the app id entries are updated.
                key.Close();
                hr = UpdateRegistryAppId(FALSE);
            }
        }
    }
    return hr;
}

void CBrenlowModule::PurgeCache() {
    static const char* const fn = "CBrenlowModule::PurgeCache";
    CBrenlowFunctionTrace trace(fn);
    ATL::CRegKey key;
    // Create opens the policy key, or makes it when absent; a failed delete of either subkey is
    // ignored, and only success is logged.
    if (key.Create(HKEY_LOCAL_MACHINE, Brenlow::kPolicyKeyPath, nullptr, 0, KEY_ALL_ACCESS) ==
        ERROR_SUCCESS) {
        if (key.RecurseDeleteKey(Brenlow::kCachedDataKey) == ERROR_SUCCESS)
            GetLog()->Write(Verbose, fn, L"Successfully deleted cached");
        if (key.RecurseDeleteKey(Brenlow::kCachedDeviceDataKey) == ERROR_SUCCESS)
            GetLog()->Write(Verbose, fn, L"Successfully deleted cached device data");
    }
}

HRESULT CBrenlowModule::qvqWmiConnect() {
    static const char* const fn = "CBrenlowModule::qvqWmiConnect";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // The result of the security step is not read.
    InitializeSecurity();
    hr = Qv::Shared::CommonGIT::Initialize();
    if (SUCCEEDED(hr)) {
        CComPtr<IWbemServices> services;
        // The pointer only shows that the table can hand out the WMI services; CComPtr releases it
        // at the end of the block.
        hr = Qv::Shared::CommonGIT::GetWbemServicesFromGIT(&services);
        GetLog()->Write(Verbose, fn, L"CommonGIT::GetWbemServicesFromGIT returned: 0x%08X", hr);
    }
    return hr;
}

HRESULT CBrenlowModule::qvqWmiRelease() {
    return LoggedOnly("CBrenlowModule::qvqWmiRelease");
}

// ---- The process entry -----------------------------------------------------------------------------------

int ServiceExitCode(const wchar_t* commandLine, HRESULT hr) {
    static constexpr size_t kMaxCommandLine = 520;
    static constexpr const wchar_t* kServiceSwitch = L"/Service";
    // A success, or no command line at all, exits with 0.
    if (!FAILED(hr) || !commandLine || !*commandLine)
        return 0;
    size_t length = std::wcslen(commandLine);
    size_t switchLength = std::wcslen(kServiceSwitch);
    // Lines longer than 520 characters, or shorter than the switch, also give 0.
    if (length > kMaxCommandLine || length < switchLength)
        return 0;
    const wchar_t* tail = commandLine + length - switchLength;
    // The whole word: at the start of the line or after a blank.
    bool wordStart = tail == commandLine || tail[-1] == L' ' || tail[-1] == L'\t';
    // For L"x.exe /service" (14 characters) the tail is the last 8, "/service", preceded by a
    // blank, so the failed hr becomes the exit code; for L"x.exe/Service" the character before the
    // tail is 'e', so the exit code is 0.
    return wordStart && _wcsicmp(tail, kServiceSwitch) == 0 ? static_cast<int>(hr) : 0;
}

namespace {

// The process's run, from its entry line to its exit line; answers the process exit code.
int RunBrenlowProcess(LPWSTR lpCmdLine, int nShowCmd) {
    static const char* const fn = "wWinMain";
    DWORD dwProcessId = GetCurrentProcessId();
    DWORD dwSessionId = 0;
    int exitCode = 0; // before the trace, whose exit line reads it
    std::optional<CBrenlowFunctionTrace> trace;
    if (ProcessIdToSessionId(dwProcessId, &dwSessionId)) {
        trace.emplace(fn, nullptr, L"ProcessID: %u, SessionID: %u", dwProcessId, dwSessionId);
    } else {
        const DWORD error = GetLastError();
        trace.emplace(fn, nullptr, L"ProcessIdToSessionId failed (GetLastError: %u) for process ID: %u",
                      error, dwProcessId);
    }
    // Captures exitCode by reference, so the exit line logs the final code rather than its
    // starting 0.
    trace->OnExit([&exitCode](const auto& out) { out(L"hr: 0x%08X", exitCode); });
    // Set per process run of the module (one loaded module may run as several processes of the machine).
    Qv::Shared::InitializeWow64Flag();
    // The registry cache of the last run answers only while the machine's network devices are unchanged.
    CVoskEventContainer::InitializeCachedDataAtStartup();
    HRESULT hr = _AtlModule.WinMain(nShowCmd);
    HRESULT kept = S_OK;
    // A success is not kept: kept stays S_OK.
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"Returned from WinMain. hr: 0x%08x", hr);
        kept = hr;
    }
    // An exception from the release is dropped, so the exit code is still worked out.
    try {
        _AtlModule.qvqWmiRelease();
    } catch (...) {
    }
    exitCode = ServiceExitCode(lpCmdLine, kept);
    return exitCode;
}

} // namespace

extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int nShowCmd) {
    const int exitCode = RunBrenlowProcess(lpCmdLine, nShowCmd);
    // The log is reported after the run's trace object has been destroyed and has written its exit
    // line.
    GetLog()->Report();
    return exitCode;
}
