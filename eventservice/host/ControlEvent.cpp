// The service's control handler, the control events, the control-event queue and its worker, and the
// handlers of device events and of the starts of the sibling services.
#include "ControlEvent.h"

#include "BrenlowModule.h"

#include <BrenlowTrace.h>
#include <ScopeExit.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

using Qv::Shared::CScopedHandle;
using Qv::Shared::Verbose;

namespace {

// A device broadcast is copied only from its 12-byte header up to this size.
constexpr DWORD kMinBroadcastSize = 12;
constexpr DWORD kMaxBroadcastSize = 64 * 1024;
// How long the end of a run waits for the queue's worker.
constexpr DWORD kWorkerWaitMs = 30000;
// Attempts to start a sibling service, and the bound of all their waits together: the dispatcher's thread,
// which also carries stop and power controls, waits no longer for the start, StartServiceW's own wait
// included. The attempts themselves end their waits a little earlier, so that a start that ends in time is
// answered as it ended.
constexpr int kStartAttempts = 6;
constexpr DWORD kSiblingStartWaitMs = 20000;
constexpr DWORD kSiblingAnswerMarginMs = 1000;

// One start of a sibling service, shared by the dispatcher's thread and the worker that makes the attempts.
struct SiblingStart {
    std::wstring name;
    ULONGLONG deadline = 0; // machine milliseconds: no attempt begins, and no wait lasts, past it
    CScopedHandle hDone{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<HRESULT> hr{S_OK};
};

struct ControlName {
    DWORD code;
    const wchar_t* name;
    QvSvcHandler handler;
};

const ControlName kControls[] = {
    {SERVICE_CONTROL_STOP, L"SERVICE_CONTROL_STOP", &CBrenlowModule::OnStop},
    {SERVICE_CONTROL_PAUSE, L"SERVICE_CONTROL_PAUSE", &CBrenlowModule::OnPause},
    {SERVICE_CONTROL_CONTINUE, L"SERVICE_CONTROL_CONTINUE", &CBrenlowModule::OnContinue},
    {SERVICE_CONTROL_INTERROGATE, L"SERVICE_CONTROL_INTERROGATE", &CBrenlowModule::OnInterrogate},
    {SERVICE_CONTROL_SHUTDOWN, L"SERVICE_CONTROL_SHUTDOWN", &CBrenlowModule::OnShutdown},
    {SERVICE_CONTROL_DEVICEEVENT, L"SERVICE_CONTROL_DEVICEEVENT", &CBrenlowModule::OnDeviceEventNotify},
    {SERVICE_CONTROL_POWEREVENT, L"SERVICE_CONTROL_POWEREVENT", &CBrenlowModule::OnPower},
    {200, L"QV_TOOLS_DISMOUNT", nullptr},
    {201, L"QV_TOOLS_UNLOCK", nullptr},
    {202, L"QV_TOOLS_START_ACCESS", nullptr},
    {203, L"QV_TOOLS_STOP_ACCESS", nullptr},
    {204, L"QV_TOOLS_ENABLE_QUICK_SYNCH", nullptr},
    {205, L"QV_TOOLS_DISABLE_QUICK_SYNCH", nullptr},
    {206, L"QV_TOOLS_MAKE_QVTOOLS_PARTITION", nullptr},
    {207, L"QV_TOOLS_VERIFY_ACCESS", nullptr},
    {WNDL_START_SERVICE_COMMAND, L"WNDL_START_SERVICE_COMMAND", &CBrenlowModule::OnStartWndlService},
    {JXLSAFLTR_START_JXSERVICE_COMMAND, L"JXLSAFLTR_START_JXSERVICE_COMMAND",
     &CBrenlowModule::OnStartJxService},
};

// The start failures after which another attempt is of no use.
struct StartFailure {
    DWORD code;
    const wchar_t* text;
};
const StartFailure kFinalStartFailures[] = {
    {ERROR_PATH_NOT_FOUND, L"Cannot start service, ERROR_PATH_NOT_FOUND"},
    {ERROR_ACCESS_DENIED, L"Cannot start service, ERROR_ACCESS_DENIED"},
    {ERROR_INVALID_HANDLE, L"Cannot start service, ERROR_INVALID_HANDLE"},
    {ERROR_SERVICE_DISABLED, L"Cannot start service, ERROR_SERVICE_DISABLED"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, L"Cannot start service, ERROR_SERVICE_MARKED_FOR_DELETE"},
    {ERROR_SERVICE_DEPENDENCY_DELETED, L"Cannot start service, ERROR_SERVICE_DEPENDENCY_DELETED"},
};
const StartFailure kRetriedStartFailures[] = {
    {ERROR_SERVICE_REQUEST_TIMEOUT, L"Cannot start service, ERROR_SERVICE_REQUEST_TIMEOUT"},
    {ERROR_SERVICE_NO_THREAD, L"Cannot start service, ERROR_SERVICE_NO_THREAD"},
    {ERROR_SERVICE_DATABASE_LOCKED, L"Cannot start service, ERROR_SERVICE_DATABASE_LOCKED"},
    {ERROR_SERVICE_DEPENDENCY_FAIL, L"Cannot start service, ERROR_SERVICE_DEPENDENCY_FAIL"},
    {ERROR_SERVICE_LOGON_FAILED, L"Cannot start service, ERROR_SERVICE_LOGON_FAILED"},
};

template <std::size_t N> const StartFailure* FindFailure(const StartFailure (&table)[N], DWORD code) {
    auto it = std::find_if(std::begin(table), std::end(table),
                           [code](const StartFailure& f) { return f.code == code; });
    return it == std::end(table) ? nullptr : it;
}

DWORD ErrorOr(DWORD fallback) {
    DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

} // namespace

// ---- CControlEvent
// ------------------------------------------------------------------------------------------

std::map<DWORD, CControlEvent::Queue*> CControlEvent::s_mapQueuedControls;

CControlEvent::Queue& ControlEventQueue() {
    static CControlEvent::Queue s_queue;
    return s_queue;
}

CControlEvent::CControlEvent(const CControlEvent& other)
    : m_pModule(other.m_pModule), m_dwControl(other.m_dwControl), m_dwEventType(other.m_dwEventType),
      m_pEventData(other.m_pEventData), m_cbEventData(other.m_cbEventData), m_wsControl(other.m_wsControl),
      m_pfnHandler(other.m_pfnHandler) {
    if (m_cbEventData != 0) {
        void* copy = ::operator new(m_cbEventData, std::nothrow);
        if (copy)
            std::memcpy(copy, other.m_pEventData, m_cbEventData);
        else
            m_cbEventData = 0;
        m_pEventData = copy;
    }
}

CControlEvent& CControlEvent::operator=(const CControlEvent& other) {
    if (this != &other) {
        CControlEvent copy(other);
        FreeData();
        m_pModule = copy.m_pModule;
        m_dwControl = copy.m_dwControl;
        m_dwEventType = copy.m_dwEventType;
        m_pEventData = copy.m_pEventData;
        m_cbEventData = copy.m_cbEventData;
        m_wsControl = copy.m_wsControl;
        m_pfnHandler = copy.m_pfnHandler;
        copy.m_cbEventData = 0; // the buffer now belongs to this event
    }
    return *this;
}

CControlEvent::~CControlEvent() {
    FreeData();
}

void CControlEvent::FreeData() {
    if (m_cbEventData != 0)
        ::operator delete(m_pEventData);
    m_pEventData = nullptr;
    m_cbEventData = 0;
}

CControlEvent CControlEvent::Factory(CBrenlowModule* module, DWORD control, DWORD eventType,
                                     LPVOID eventData) {
    static const char* const fn = "CControlEvent::Factory";
    CBrenlowFunctionTrace trace(fn, nullptr, L"dwControl: %d, dwEventType: %d", control, eventType);
    CControlEvent ce;
    ce.m_pModule = module;
    ce.m_dwControl = control;
    ce.m_dwEventType = eventType;
    ce.m_pEventData = eventData;
    ce.m_wsControl = L"!_uninitialized_!";
    auto it = std::find_if(std::begin(kControls), std::end(kControls),
                           [control](const ControlName& c) { return c.code == control; });
    if (it != std::end(kControls)) {
        ce.m_wsControl = it->name;
        ce.m_pfnHandler = it->handler;
    } else {
        ce.m_wsControl = L"unknown";
    }
    GetLog()->Write(Verbose, fn, L"ce.m_wsControl has been set to '%s'", ce.m_wsControl.c_str());
    return ce;
}

void CControlEvent::CopyDeviceBroadcast() {
    static const char* const fn = "CControlEvent::ProcessEvent";
    if (!m_pEventData || m_cbEventData != 0)
        return;
    // The broadcast header's first field is its size in bytes.
    DWORD size = 0;
    std::memcpy(&size, m_pEventData, sizeof size);
    if (size < kMinBroadcastSize || size > kMaxBroadcastSize) {
        if (size != 0)
            GetLog()->Write(Verbose, fn, L"Device event data of %d bytes is not taken.", size);
        m_pEventData = nullptr;
        return;
    }
    void* copy = ::operator new(size, std::nothrow);
    if (copy)
        std::memcpy(copy, m_pEventData, size);
    m_pEventData = copy;
    m_cbEventData = copy ? size : 0;
}

HRESULT CControlEvent::ProcessEvent() {
    static const char* const fn = "CControlEvent::ProcessEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"m_wsControl: '%s'", m_wsControl.c_str());
    auto queued = s_mapQueuedControls.find(m_dwControl);
    if (queued == s_mapQueuedControls.end() || !queued->second) {
        if (m_pfnHandler) {
            GetLog()->Write(Verbose, fn, L"dwEventType: %d", m_dwEventType);
            hr = QvSvcInvoke(m_pModule, m_pfnHandler, m_dwEventType, m_pEventData);
        } else {
            GetLog()->Write(Verbose, fn, L"dwControl: %d, dwEventType: %d", m_dwControl, m_dwEventType);
            hr = QvSvcInvoke(m_pModule, &CBrenlowModule::OnUnknownRequest, m_dwControl, m_dwEventType,
                             m_pEventData);
            GetLog()->Write(Verbose, fn, L"No handler for control = '%s' (%d); event_type %d",
                            m_wsControl.c_str(), m_dwControl, m_dwEventType);
        }
    } else {
        // The caller's data is not used once this returns: the queued event owns a copy.
        if (m_dwControl == SERVICE_CONTROL_DEVICEEVENT && m_pModule)
            m_pModule->OnDeviceEventArrives(m_dwEventType, m_pEventData);
        if (m_dwControl == SERVICE_CONTROL_DEVICEEVENT)
            CopyDeviceBroadcast();
        else
            m_pEventData = nullptr;
        queued->second->PushEvent(*this);
        hr = S_OK;
    }
    return hr;
}

HRESULT QvSvcInvoke(CBrenlowModule* module, QvSvcHandler handler, DWORD eventType, LPVOID eventData) {
    static const char* const fn = "QvSvcInvoke";
    if (!module || !handler) {
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", E_POINTER);
        return E_POINTER;
    }
    return (module->*handler)(eventType, eventData);
}

HRESULT QvSvcInvoke(CBrenlowModule* module, QvSvcRequestHandler handler, DWORD control, DWORD eventType,
                    LPVOID eventData) {
    static const char* const fn = "QvSvcInvoke";
    if (!module || !handler) {
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", E_POINTER);
        return E_POINTER;
    }
    return (module->*handler)(control, eventType, eventData);
}

DWORD WINAPI ControlHandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    static const char* const fn = "ControlHandlerEx";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwControl: %d, dwEventType: %d", control, eventType);
    if (!context) {
        GetLog()->Write(Verbose, fn, L"lpContext is NULL.");
        return static_cast<DWORD>(hr = E_POINTER);
    }
    GetLog()->Write(Verbose, fn, L"Non-NULL lpContext value.");
    {
        CControlEvent ce =
            CControlEvent::Factory(static_cast<CBrenlowModule*>(context), control, eventType, eventData);
        hr = ce.ProcessEvent();
    }
    return static_cast<DWORD>(hr);
}

// ---- The queue
// ----------------------------------------------------------------------------------------------

CControlEvent::Queue::Queue() = default;

CControlEvent::Queue::~Queue() {
    Close(kWorkerWaitMs);
}

void CControlEvent::Queue::StartWorkerIfIdle() {
    if (m_bPaused || m_bThreadActive || m_events.empty())
        return;
    m_bThreadActive = m_workers.Start(&Queue::WorkerThread, this);
}

void CControlEvent::Queue::PushEvent(const CControlEvent& event) {
    static const char* const fn = "CControlEvent::Queue::PushEvent";
    int size = 0;
    bool active = false;
    CBrenlowFunctionTrace trace(fn, nullptr, L"m_wsControl: '%s'", event.m_wsControl.c_str());
    trace.OnExit([&](const auto& out) { out(L"size = %d, m_bThreadActive = %x", size, active ? 1 : 0); });
    CriticalSectionLockHolder hold(m_cs);
    m_events.push_back(event);
    m_size = m_events.size();
    StartWorkerIfIdle();
    size = static_cast<int>(m_size);
    active = m_bThreadActive;
}

void CControlEvent::Queue::Pause() {
    CriticalSectionLockHolder hold(m_cs);
    m_bPaused = true;
}

void CControlEvent::Queue::Resume() {
    static const char* const fn = "CControlEvent::Queue::Resume";
    CBrenlowFunctionTrace trace(fn);
    CriticalSectionLockHolder hold(m_cs);
    m_bPaused = false;
    StartWorkerIfIdle();
}

unsigned __stdcall CControlEvent::Queue::WorkerThread(void* raw) {
    static const char* const fn = "CControlEvent::Queue::WorkerThread";
    CBrenlowFunctionTrace trace(fn);
    auto* queue = static_cast<Queue*>(raw);
    int depth = 0;
    bool paused = false;
    std::unique_ptr<CControlEvent> event;
    for (;;) {
        {
            CriticalSectionLockHolder hold(queue->m_cs);
            // The copy handled last goes under the critical section.
            event.reset();
            if (queue->m_events.empty() || queue->m_bPaused ||
                WaitForSingleObject(queue->m_workers.StopSignal(), 0) == WAIT_OBJECT_0) {
                queue->m_bThreadActive = false;
                depth = static_cast<int>(queue->m_size);
                paused = queue->m_bPaused;
                break;
            }
            event.reset(new (std::nothrow) CControlEvent(queue->m_events.front()));
            queue->m_events.pop_front();
            queue->m_size = queue->m_events.size();
            depth = static_cast<int>(queue->m_size);
        }
        if (event) {
            GetLog()->Write(Verbose, fn, L"processing an event.  Queue depth = %d", depth);
            HRESULT hr =
                QvSvcInvoke(event->m_pModule, event->m_pfnHandler, event->m_dwEventType, event->m_pEventData);
            GetLog()->Write(Verbose, fn, L"Processed 1 event.  hr = %08X", hr);
        }
    }
    GetLog()->Write(Verbose, fn, L"Queue depth = %d; Paused = %S", depth, paused ? "true" : "false");
    return 0;
}

void CControlEvent::Queue::Open() {
    m_workers.Open();
    CriticalSectionLockHolder hold(m_cs);
    m_events.clear();
    m_size = 0;
    m_bPaused = false;
}

bool CControlEvent::Queue::Close(DWORD timeoutMs) {
    Pause();
    // The worker ends after the event it handles; it needs no lock that the caller holds.
    bool idle = WaitUntilIdle(timeoutMs);
    CriticalSectionLockHolder hold(m_cs);
    m_events.clear();
    m_size = 0;
    return idle;
}

bool CControlEvent::Queue::WaitUntilIdle(DWORD timeoutMs) {
    // The worker ends when it finds the queue empty or paused; a push starts one before it returns, and the
    // owner's wait also waits for a worker started while it waits.
    return m_workers.Wait(timeoutMs);
}

std::size_t CControlEvent::Queue::Size() {
    CriticalSectionLockHolder hold(m_cs);
    return m_size;
}

bool CControlEvent::Queue::Paused() {
    CriticalSectionLockHolder hold(m_cs);
    return m_bPaused;
}

// ---- Handlers
// -----------------------------------------------------------------------------------------------

HRESULT CBrenlowModule::OnDeviceEventNotify(DWORD eventType, LPVOID eventData) {
    static const char* const fn = "CBrenlowModule::OnDeviceEventNotify";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwEventType: %d", eventType);
    // Called outside the module lock, on a reference taken under it.
    std::shared_ptr<WirelessPlusDMEvent> radio;
    {
        ModuleLockHolder hold;
        radio = _RadioEventDM;
    }
    if (radio)
        hr = radio->OnEventNotify(eventType, static_cast<DEV_BROADCAST_HDR*>(eventData));
    return hr;
}

void CBrenlowModule::OnDeviceEventArrives(DWORD eventType, LPVOID eventData) {
    // A watched COM port is let go of before a query-remove is answered: the worker would come too late, and
    // the open port would refuse the removal. The handler does not wait for the module lock: the object is
    // taken under the slots lock, and letting go of a port takes only the keeper's own short locks.
    if (std::shared_ptr<WirelessPlusDMEvent> radio = RadioEventForHandler())
        radio->LetGoOfComPort(eventType, static_cast<const DEV_BROADCAST_HDR*>(eventData));
}

std::shared_ptr<WirelessPlusDMEvent> CBrenlowModule::RadioEventForHandler() {
    std::lock_guard guard(m_slotsLock);
    return _RadioEventDM;
}

HRESULT CBrenlowModule::OnStartWndlService(DWORD, LPVOID) {
    return StartWndlService();
}

HRESULT CBrenlowModule::OnStartJxService(DWORD, LPVOID) {
    return StartJxService();
}

HRESULT CBrenlowModule::StartWndlService() {
    return Start_A_Service(L"Wendal Service");
}

HRESULT CBrenlowModule::StartJxService() {
    return Start_A_Service(L"Qv Dekkard Service");
}

namespace {

// The attempts of one sibling start; none begins past the deadline.
HRESULT StartAttempts(const std::wstring& name, ULONGLONG deadline) {
    static const char* const fn = "CBrenlowModule::Start_A_Service";
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        const ULONGLONG now = GetTickCount64();
        if (attempt > 0 && now >= deadline)
            break;
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        const DWORD code = qvqStartService(name.c_str(), left);
        hr = HRESULT_FROM_WIN32(code);
        if (code == 0) {
            GetLog()->Write(Verbose, fn, L"successfully started service or service already running.");
            break;
        }
        if (const StartFailure* last = FindFailure(kFinalStartFailures, code)) {
            GetLog()->Write(Verbose, fn, last->text);
            break;
        }
        if (const StartFailure* retried = FindFailure(kRetriedStartFailures, code))
            GetLog()->Write(Verbose, fn, retried->text);
        else
            GetLog()->Write(Verbose, fn, L"Cannot start service, error code is: %d", code);
    }
    return hr;
}

unsigned __stdcall SiblingStartThread(void* argument) {
    std::unique_ptr<std::shared_ptr<SiblingStart>> held(
        static_cast<std::shared_ptr<SiblingStart>*>(argument));
    SiblingStart& start = **held;
    start.hr = StartAttempts(start.name, start.deadline);
    SetEvent(start.hDone.Get());
    return 0;
}

} // namespace

HRESULT CBrenlowModule::Start_A_Service(const wchar_t* serviceName) {
    static const char* const fn = "CBrenlowModule::Start_A_Service";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"serviceName: '%s'", serviceName ? serviceName : L"<nullptr>");
    if (!serviceName) {
        hr = E_POINTER;
    } else if (!*serviceName) {
        hr = E_INVALIDARG;
    } else {
        // The attempts run on a thread of their own: StartServiceW alone may wait longer than this thread
        // may be held.
        const ULONGLONG begun = GetTickCount64();
        auto start = std::make_shared<SiblingStart>();
        start->name = serviceName;
        start->deadline = begun + kSiblingStartWaitMs - kSiblingAnswerMarginMs;
        auto* argument = new std::shared_ptr<SiblingStart>(start);
        if (!start->hDone || !StartServiceWorkThread(&SiblingStartThread, argument)) {
            // No thread (the service is stopping): the attempts run here, none begun past the deadline.
            delete argument;
            hr = StartAttempts(start->name, start->deadline);
        } else if (WaitForSingleObject(start->hDone.Get(), kSiblingStartWaitMs) == WAIT_OBJECT_0) {
            hr = start->hr.load();
        } else {
            // The attempt under way ends by itself; no other begins.
            hr = HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);
            GetLog()->Write(Verbose, fn, L"Cannot start service, ERROR_SERVICE_REQUEST_TIMEOUT");
        }
    }
    return hr;
}

DWORD qvqStartService(const wchar_t* serviceName) {
    return qvqStartService(serviceName, kSiblingStartWaitMs);
}

DWORD qvqStartService(const wchar_t* serviceName, DWORD maxWaitMs) {
    static const char* const fn = "qvqStartService";
    LONG lResult = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"serviceName = '%s'", serviceName ? serviceName : L"<nullptr>");
    trace.OnExit([&lResult](const auto& out) { out(L"lResult: %ld", lResult); });
    auto answer = [&lResult](DWORD code) {
        lResult = static_cast<LONG>(code);
        return code;
    };
    DWORD state = 0;
    if (DWORD error = ReadServiceState(serviceName, &state))
        return answer(error);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm)
        return answer(ErrorOr(ERROR_INVALID_HANDLE));
    CScopeExit closeScm([scm] { CloseServiceHandle(scm); });
    SC_HANDLE service = OpenServiceW(scm, serviceName, SERVICE_ALL_ACCESS);
    if (!service)
        return answer(ErrorOr(ERROR_INVALID_HANDLE));
    CScopeExit closeService([service] { CloseServiceHandle(service); });
    if (!StartServiceW(service, 0, nullptr)) {
        DWORD error = ErrorOr(ERROR_SERVICE_REQUEST_TIMEOUT);
        if (error != ERROR_SERVICE_ALREADY_RUNNING)
            return answer(error);
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status))
        return answer(ErrorOr(ERROR_INVALID_HANDLE));
    // Waits while the check point grows, each time for the wait hint, never longer than maxWaitMs in all.
    const ULONGLONG deadline = GetTickCount64() + maxWaitMs;
    while (status.dwCurrentState != SERVICE_RUNNING) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            break;
        const DWORD checkPoint = status.dwCheckPoint;
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(status.dwWaitHint, deadline - now)));
        if (!QueryServiceStatus(service, &status) || status.dwCheckPoint <= checkPoint)
            break;
    }
    return answer(0);
}
