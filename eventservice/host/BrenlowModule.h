// Brenlow's module: the service module of the out-of-process COM server, with its command line, its
// installation as a service, its COM security and the start and stop of the service.
#pragma once

#include "BrenlowIds.h"
#include "ControlEvent.h"
#include "CriticalSectionLock.h"
#include "BrenlowEventClasses.h"
#include "ForcedWirelessRefresh.h"
#include "VoskPolicy.h"

#include <BrenlowHostServices.h>

#include <BrenlowTrace.h>
#include <comdef.h>
#include <qvlog.h>

#include <atlsvc.h>

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

class CBrenlowModule : public ATL::CAtlServiceModuleT<CBrenlowModule, IDS_SERVICENAME>,
                       public QVVOSK::Common::IServiceModuleHost,
                       public IEventContainerBackEnd {
public:
    DECLARE_REGISTRY_APPID_RESOURCEID(IDR_BRENLOW, "{0018752E-7735-4B30-9DA9-4A01F024F270}")

    CBrenlowModule();
    ~CBrenlowModule() override;

    HRESULT AddCommonRGSReplacements(ATL::IRegistrarBase* pRegistrar) override;

    // Command line and registration.
    bool ParseCommandLine(const wchar_t* commandLine, HRESULT* pnRetCode);
    bool Install();
    bool Uninstall();
    bool IsInstalled();
    HRESULT RegisterAppId();
    HRESULT UnregisterAppId();
    void PurgeCache();
    HRESULT KillBrenlow(DWORD ownProcessId);
    HRESULT qvqWmiConnect();
    // Gets the BIOS event subscription for legacy monitoring when the module holds none.
    HRESULT OpenKitchen();
    HRESULT qvqWmiRelease();

    // The service.
    int Start(int showCommand);
    void ServiceMain(DWORD argc, LPWSTR* argv);
    static HRESULT InitializeCom();
    static void UninitializeCom();
    HRESULT InitializeSecurity();
    HRESULT Run(int showCommand);
    // ATL's pre-message-loop work, with the running state reported as SetServiceStatus reports it.
    HRESULT PreMessageLoop(int showCommand);
    bool SetServiceStatus(DWORD state);
    // Reports SERVICE_RUNNING unless the stop clean-up has begun (and, with bOnlyFromStartPending, only while
    // the state is SERVICE_START_PENDING); answers whether it reported, and *pbReported whether it tried.
    bool SetRunningStatus(bool bOnlyFromStartPending, bool* pbReported);
    // The state the service last reported.
    DWORD ReportedState();
    void Cleanup();
    void CleanupAndStop();

    // Handlers of the controls that are handled at once.
    HRESULT OnStop(DWORD eventType, LPVOID eventData);
    HRESULT OnPause(DWORD eventType, LPVOID eventData);
    HRESULT OnContinue(DWORD eventType, LPVOID eventData);
    HRESULT OnInterrogate(DWORD eventType, LPVOID eventData);
    HRESULT OnShutdown(DWORD eventType, LPVOID eventData);
    HRESULT OnUnknownRequest(DWORD control, DWORD eventType, LPVOID eventData);
    // Handlers of device events (on the control-event queue's worker), power events and the private
    // controls that start the sibling services.
    HRESULT OnDeviceEventNotify(DWORD eventType, LPVOID eventData);
    // The share of a device event that the control handler does before it queues the event and answers.
    void OnDeviceEventArrives(DWORD eventType, LPVOID eventData);
    HRESULT OnPower(DWORD eventType, LPVOID eventData);
    HRESULT OnStartWndlService(DWORD eventType, LPVOID eventData);
    HRESULT OnStartJxService(DWORD eventType, LPVOID eventData);
    HRESULT StartWndlService();
    HRESULT StartJxService();
    HRESULT Start_A_Service(const wchar_t* serviceName);

    // Sleep and wake: the control-event queue and the event objects.
    HRESULT SuspendEvents();
    HRESULT ResumeEvents();

    // The event objects: the container's back end, and their creation, start and stop.
    HRESULT Register(const CString& eventName) override;
    HRESULT Unregister(const CString& eventName) override;
    HRESULT GetData(const CString& eventName, const CString& dataValueName, VARIANT* data) override;
    HRESULT SetData(const CString& eventName, const CString& dataValueName, VARIANT value) override;
    HRESULT ForceWirelessEvents() override;
    template <class T> HRESULT StartEvents(std::shared_ptr<T>& slot);
    template <class T> HRESULT StopEvents(std::shared_ptr<T>& slot);
    template <class T> HRESULT CreateEventObject(std::shared_ptr<T>& slot);
    static HRESULT GetServiceObject(CBrenlowModule** ppModule);
    // Whether the module pointer is set (the stop clean-up has not run).
    static bool IsModuleAlive();
    // For tests only, which run the service and its module again and again in one process: puts the module's
    // process-wide state back as a new process of Brenlow has it (the module pointer and its services set, no
    // stop begun, COM security not yet made, the service's status as before its first start, no thread's COM
    // count, the legacy table empty and monitoring off). The event objects are gone by then (each test stops
    // what it started). The product never calls it: a process of Brenlow runs the service once and ends.
    void ResetForTests();

    // The five event objects, shared with whoever calls one outside the module lock.
    std::shared_ptr<WirelessPlusDMEvent> _RadioEventDM;
    std::shared_ptr<PMCEvent> _PmcEvent;
    std::shared_ptr<BiosCheckEvent> _BiosCheckEvent;
    std::shared_ptr<FolioChangedEvent> _FolioEvent;
    std::shared_ptr<VisibleScreenSpaceEvent> _VisibleScreenSpaceEvent;
    // The wireless object for the control handler, read without the module lock (see m_slotsLock).
    std::shared_ptr<WirelessPlusDMEvent> RadioEventForHandler();

private:
    // Calls visit(slot, kept by "LoadAndKeepEvents") with the slot of a supported event name; answers for
    // the other names.
    template <class Visit> HRESULT ForEventObject(const CString& eventName, Visit&& visit);

public:
    // Set by the stop clean-up: Run ends without its remaining start steps and reports no more that it runs.
    std::atomic<bool> m_bStopping{false};
    // Guards the status record (m_status) while it is read, checked and reported. Taken after the module
    // lock where a path holds both (the legacy classes read the reported state under it), never before it;
    // nothing else is taken while it is held.
    std::mutex m_statusLock;
    // Guards the slots themselves (the pointers, not the objects) for the control handler, which must never
    // wait for the module lock (a stop or a start may hold it for long): the module sets and empties a slot
    // under the module lock and this one, the handler reads it under this one alone. Nothing else is taken
    // while it is held.
    std::mutex m_slotsLock;

private:
    // The services the module lends the code below it: installed by its construction (and a test's reset),
    // removed by its destruction.
    const Brenlow::HostServices m_hostServices;

    // Stores and reports the state under the status lock, when allowed(current record) says so; *pbTried
    // tells whether it was.
    template <class Allowed> bool ReportStatus(DWORD state, Allowed&& allowed, bool* pbTried);
};

// Adds the module's resources (service name, registry scripts, type library); made before the module object.
void RegisterBrenlowResources();

// The process-wide module lock, the per-thread COM initialisation count and the module object.
// The module lock guards the five event-object slots and the objects' creation, start, stop and deletion, the
// per-thread COM initialisation count, the legacy BIOS-event table and monitoring state, and the stop
// clean-up. Order: the container's register lock (which serialises Register and Unregister) is taken before
// it and never while it is held; under it may be taken the event objects' own locks (through their Start
// and Stop), the container's registration, latest-data and GIT locks (data requests and the stop clean-up),
// the policy's refresh lock, the BIOS-event subscription's lock, the resume work's lock, the status lock
// (m_statusLock) and the slots lock (m_slotsLock); none of those is held when it is taken. The control
// handler never takes it: it must answer while a start or a stop holds it. No call that waits for client
// callbacks (a send of an event to the container's clients) and no long call (a resume) is made while it is
// held: such calls take a reference to the object under it and call after leaving it.
CriticalSectionLock& ModuleLock();
extern std::map<DWORD, int> s_ThreadComInitCount;
extern CBrenlowModule _AtlModule;

// The current state of any service; 0 when it cannot be read.
DWORD qvqGetServiceStatus(const wchar_t* serviceName);
// Reads the current state of a service; answers 0 or the Win32 error of the step that failed.
DWORD ReadServiceState(const wchar_t* serviceName, DWORD* state);
const wchar_t* ServiceStateName(DWORD state);
// The process exit code of a registration or run with the result hr.
int ServiceExitCode(const wchar_t* commandLine, HRESULT hr);
DWORD WINAPI ControlHandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// The threads of a resume (argument: the module; the resume's count), and their lifetime: a run of the
// service opens it, the stop clean-up signals the threads to end, and the service main waits for them.
unsigned __stdcall ThreadProcessResume(void* module);
unsigned __stdcall ResetGetData(void* generation);
void OpenResumeWork();
void StopResumeWork();
bool WaitForResumeWork(DWORD timeoutMs);
// Starts a thread of work that the service main waits for with the resume's threads (a sibling start);
// false once the stop clean-up has begun or when no thread can be made.
bool StartServiceWorkThread(unsigned(__stdcall* function)(void*), void* argument);

extern "C" int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

// The module lock held for a scope.
class QV_SCOPED_CAPABILITY ModuleLockHolder : public CriticalSectionLockHolder {
public:
    ModuleLockHolder() QV_ACQUIRE(ModuleLock()) : CriticalSectionLockHolder(ModuleLock()) {}
    ~ModuleLockHolder() QV_RELEASE() {}
};

template <class T> HRESULT CBrenlowModule::CreateEventObject(std::shared_ptr<T>& slot) {
    if (slot)
        return S_FALSE;
    T* object = nullptr;
    try {
        if constexpr (std::is_constructible_v<T, const wchar_t*, SERVICE_STATUS_HANDLE>)
            object = new T(T::kClassName, m_hServiceStatus);
        else
            object = new T(m_hServiceStatus);
        // The last holder deletes the object through Event::DeleteEventPtr.
        std::shared_ptr<T> made(object, [](T* p) { Event::DeleteEventPtr(p); });
        made->SetOwner(made);
        std::lock_guard guard(m_slotsLock);
        slot = std::move(made);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

template <class T> HRESULT CBrenlowModule::StartEvents(std::shared_ptr<T>& slot) {
    static const char* const fn = "CBrenlowModule::StartEvents";
    HRESULT hr = S_OK;
    const void* pT = nullptr;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, pT: %p", hr, pT); });
    {
        ModuleLockHolder hold;
        try {
            // No object is created or started once the stop clean-up has run.
            if (!IsModuleAlive())
                hr = E_POINTER;
            else
                hr = CreateEventObject(slot);
            if (SUCCEEDED(hr)) {
                pT = slot.get();
                hr = slot->Start();
            }
        } catch (const _com_error& e) {
            hr = e.Error();
            GetLog()->Write(Qv::Shared::Error, fn,
                            L"Caught _com_error exception (line: %d)! HRESULT:  0x%08X", 160, hr);
        } catch (...) {
            hr = E_UNEXPECTED;
            GetLog()->Write(Qv::Shared::Error, fn, L"Caught unexpected exception (line: %d)!", 160);
        }
    }
    return hr;
}

template <class T> HRESULT CBrenlowModule::StopEvents(std::shared_ptr<T>& slot) {
    static const char* const fn = "CBrenlowModule::StopEvents";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr);
    std::shared_ptr<T> object;
    {
        ModuleLockHolder hold;
        if (slot) {
            try {
                hr = slot->Stop();
            } catch (const _com_error& e) {
                hr = e.Error();
                GetLog()->Write(Qv::Shared::Error, fn,
                                L"Caught _com_error exception (line: %d)! HRESULT:  0x%08X", 185, hr);
            } catch (...) {
                hr = E_UNEXPECTED;
                GetLog()->Write(Qv::Shared::Error, fn, L"Caught unexpected exception (line: %d)!", 185);
            }
            // A failed stop still deletes the object; the slot is empty before the lock is left.
            std::lock_guard guard(m_slotsLock);
            object.swap(slot);
        }
    }
    // Let go of after the lock: the object is deleted here unless a caller outside the lock still holds it.
    object.reset();
    return hr;
}
