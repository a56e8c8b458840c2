// The power-monitoring event source.
#include "PMCEvent.h"

#include "BiosWmiEvents.h"
#include "BrenlowHostServices.h"
#include "Pmc.h"
#include "QvqVariantArrays.h"
#include "VoskResultCodes.h"
#include "VoskPolicy.h"
#include "qvqWmiBiosInterface.h"

#include <BrenlowTrace.h>
#include <ServiceThreads.h>
#include <atlbase.h>
#include <comdef.h>
#include <windows.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>

#include <algorithm>
#include <exception>

using Qv::Shared::CComInitialize;
using Qv::Shared::CScopedHandle;
using Qv::Shared::Verbose;
using QVVOSK::Common::CPmc;
using QVVOSK::Common::VoskCodeToHresult;

// Process-wide, shared by every PMCEvent object: s_uRateSets counts rates set without a delay and
// s_uSuspends counts suspends; SetEventRate reads both before its resume wait and compares them
// after it.
std::atomic<LONG> PMCEvent::s_lStarted{0};
std::atomic<DWORD> PMCEvent::s_uiPMCEventRate{0};
std::atomic<unsigned> PMCEvent::s_uRateSets{0};
std::atomic<unsigned> PMCEvent::s_uSuspends{0};
std::atomic<HANDLE> PMCEvent::s_hServiceStop{nullptr};
// s_lock keeps data reads in Callback one at a time; s_rateLock keeps rate changes and suspends
// one at a time.
CriticalSectionLock PMCEvent::s_lock;
CriticalSectionLock PMCEvent::s_rateLock;

// Shared by the object and its thread: run is set to 0 and then the manual-reset hStop is set to
// end the thread; the thread holds its own reference, so both stay valid after the object drops
// its pointer.
struct PMCEvent::ThreadState {
    CScopedHandle hStop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<LONG> run{1};
};

namespace {

// What a simulated-event thread is started with.
struct PmcThreadArgs {
    PMCEvent* event = nullptr;
    std::weak_ptr<Event> owner; // set when the object is shared-owned
    // Tells an object that never had an owner from one whose owner has gone: only in the second
    // case does a failed lock end the thread.
    bool owned = false;
    std::shared_ptr<void> state;
};

// The simulated-event threads: one told to end without being waited for ends by itself and closes its
// handle; the service waits for those still running before it stops.
QVVOSK::Common::ServiceThreads& EventThreads() {
    // Allocated once and never deleted, so it stays usable whatever order the statics are torn
    // down in.
    static auto* s_threads = new QVVOSK::Common::ServiceThreads;
    return *s_threads;
}

// The thread's wait for one period: seconds × 1000 in 64 bits, kept below INFINITE (a rate of 0 waits for
// the stop).
DWORD PeriodMs(DWORD seconds) {
    // For example a rate of 60 gives 60000 ms; a rate of 0, or of 4294968 seconds or more, gives
    // INFINITE − 1, so every wait ends on the stop event or a timeout.
    std::uint64_t ms = std::uint64_t(seconds) * 1000u;
    if (ms == 0 || ms >= INFINITE)
        ms = INFINITE - 1;
    return static_cast<DWORD>(ms);
}

} // namespace

PMCEvent::PMCEvent(SERVICE_STATUS_HANDLE hServiceStatus) : Event(L"PMCEvent", hServiceStatus) {
    static const char* const fn = "PMCEvent::PMCEvent";
    // Manual-reset: once Stop or the destructor sets it, it stays signalled until InitInfoServer
    // resets it, so any resume wait in between ends at once.
    m_hResumeCancel.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HRESULT hr = Initialize();
    GetLog()->Write(Verbose, fn, L"Initialize returns: 0x%08X", hr);
}

// Clears only the statics; the locks and the thread registry are kept.
void PMCEvent::ResetForTests() {
    s_lStarted = 0;
    s_uiPMCEventRate = 0;
    s_uRateSets = 0;
    s_uSuspends = 0;
    s_hServiceStop = nullptr;
}

bool PMCEvent::WaitForEventThreads(DWORD timeoutMs) {
    return EventThreads().Wait(timeoutMs);
}

PMCEvent::~PMCEvent() {
    static const char* const fn = "PMCEvent::~PMCEvent";
    // Ends a resume wait in progress before the source is torn down.
    if (m_hResumeCancel)
        SetEvent(m_hResumeCancel.Get());
    try {
        DestroyInfoServer();
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Exception caught");
    }
}

// Sets the support level back to unknown so the next start or read asks the BIOS again, and
// forgets the kitchen without disconnecting it. The thread fields are cleared without ending the
// thread, so the thread is ended first (DestroyInfoServer calls KillPMCEventThread before this).
HRESULT PMCEvent::Initialize() {
    m_dwPMCSupport = kPmcSupportUnknown;
    m_bBIOSPMCEventsSupported = 0;
    m_pKitchen = nullptr;
    qv::MutexLock guard(m_threadLock);
    m_hThread.Reset();
    m_dwThreadId = 0;
    m_spThreadState.reset();
    m_bThreadFinished = FALSE;
    return S_OK;
}

HRESULT PMCEvent::GetEventRate(DWORD* seconds) {
    if (!seconds)
        return E_POINTER;
    *seconds = s_uiPMCEventRate.load();
    return S_OK;
}

// count must not be null; with no container there are no clients, so count stays 0 and the answer
// is S_OK.
HRESULT PMCEvent::RegisteredClients(LONG* count) {
    *count = 0;
    auto* entries = QVVOSK::Common::GetEventContainerEntries();
    return entries ? entries->GetRegisteredClients(kPmcEventName, count) : S_OK;
}

// Level 2 when the newer capability call succeeds, with events supported when bit 0x04 of the
// eighth byte is set (a byte 0x05 gives 0x04, not 1). If that call answers not-supported, level 1
// when the older call succeeds. Any other failure leaves level 0; the answer is S_OK except for
// null pointers.
HRESULT PMCEvent::GetPMCSupport(DWORD* level, DWORD* eventsSupported) {
    static const char* const fn = "PMCEvent::GetPMCSupport";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, uiPMCLevel: %u", hr, level ? *level : 0); });
    if (!level || !eventsSupported)
        return hr = E_POINTER;
    *level = 0;
    *eventsSupported = 0;
    CPmc pmc;
    DWORD rc = pmc.GetCapabilities2(nullptr);
    if (rc == 0) {
        *level = 2;
        const std::vector<BYTE>& bytes = pmc.Capabilities();
        if (bytes.size() >= 8)
            *eventsSupported = bytes[7] & 0x04;
    } else if (rc == Qv::Shared::kBiosFunctionNotSupported) {
        if (pmc.GetCapabilities(nullptr) == 0)
            *level = 1;
    }
    return hr;
}

void PMCEvent::Tellwise(DWORD level, VARIANT* data) {
    static const char* const fn = "PMCEvent::Tellwise";
    if (!SPolicy::TellwisePmc()) {
        GetLog()->Write(Verbose, fn, L"TellwisePmc policy is FALSE");
        return;
    }
    GetLog()->Write(Verbose, fn, L"TellwisePmc policy is TRUE");
    // The raw data is logged only where the policy allows it and the level is 1 or 2.
    if (level == 1 || level == 2) {
        GetLog()->Write(Verbose, fn, L"PMC Support Level: %u", level);
        QVVOSK::Common::LogByteArrayData(data);
    } else {
        GetLog()->Write(Verbose, fn, L"invalid PMC support value.");
    }
}

HRESULT PMCEvent::GetLatestData(VARIANT* out) {
    static const char* const fn = "PMCEvent::GetLatestData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!out) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
        return hr;
    }
    // Asked once and cached; with these non-null pointers GetPMCSupport answers S_OK, so the cache
    // is filled on the first read.
    if (m_dwPMCSupport == kPmcSupportUnknown) {
        DWORD level = 0, events = 0;
        hr = GetPMCSupport(&level, &events);
        if (FAILED(hr))
            return hr;
        m_dwPMCSupport = level;
        m_bBIOSPMCEventsSupported = events;
    }
    CPmc pmc;
    DWORD level = m_dwPMCSupport;
    DWORD code;
    if (level == 2)
        code = pmc.GetRawData2(out);
    else if (level == 1)
        code = pmc.GetRawData(out);
    else
        code = 3;
    if (code == 0) {
        Tellwise(level, out);
        hr = S_OK;
    } else {
        hr = VoskCodeToHresult(code);
    }
    return hr;
}

HRESULT PMCEvent::InvokeOnEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "PMCEvent::InvokeOnEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventId: %d, EventName: %s", eventId,
                                eventName ? eventName : L"(null)");
    if (!eventName)
        return hr = E_POINTER;
    if (!*eventName)
        return hr = E_INVALIDARG;
    GetLog()->Write(Verbose, fn, L"Calling back on a %s event.", eventName);
    // Only the PMC event name, compared without case, reaches Callback; any other name answers
    // E_FAIL.
    hr = _wcsicmp(eventName, kPmcEventName) == 0 ? Callback() : E_FAIL;
    return hr;
}

HRESULT PMCEvent::Callback() {
    static const char* const fn = "PMCEvent::Callback";
    CComVariant data;
    HRESULT hr;
    {
        // Reads from the BIOS sink and from the simulated thread do not overlap; the raise below
        // runs after the lock is let go, so a raise that waits for a client holds no read lock.
        CriticalSectionLockHolder hold(s_lock);
        hr = GetLatestData(&data);
    }
    GetLog()->Write(Verbose, fn, L"HRESULT after try block: hr:%08lX", hr);
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"hr indicates error. An event is suppressed. hr: 0x%08lX", hr);
    } else {
        hr = SendVoskNotification(kPmcEventName, &data, false);
    }
    return hr;
}

HRESULT PMCEvent::Start() {
    static const char* const fn = "PMCEvent::Start";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr);
    LONG expected = 0;
    // Only the caller that moves the shared flag from 0 to 1 starts; others get S_FALSE. A failed
    // start puts the flag back so a later Start can try again.
    if (s_lStarted.compare_exchange_strong(expected, 1)) {
        hr = InitInfoServer();
        if (FAILED(hr))
            s_lStarted = 0;
    }
    return hr;
}

HRESULT PMCEvent::InitInfoServer() {
    static const char* const fn = "PMCEvent::InitInfoServer";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // From here the invoker calls this object's InvokeOnEvent; before this its Invoke answers
    // E_NOINTERFACE.
    BindEventInvoker();
    // Clears a cancel left set by an earlier Stop or destructor, so a later resume waits its delay
    // again.
    if (m_hResumeCancel)
        ResetEvent(m_hResumeCancel.Get());
    if (m_dwPMCSupport == kPmcSupportUnknown) {
        DWORD level = 0, events = 0;
        hr = GetPMCSupport(&level, &events);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"Error getting PMC support info, hRes: 0x%08lX", hr);
            return hr;
        }
        m_dwPMCSupport = level;
        m_bBIOSPMCEventsSupported = events;
    }
    // Where the BIOS raises PMC events the valve delivers them through the invoker, and a non-zero
    // stored rate is sent to the BIOS; elsewhere a non-zero rate starts the simulated thread
    // instead.
    if (m_bBIOSPMCEventsSupported) {
        if (!m_pKitchen)
            hr = BiosWmiKitchen::GetBiosWmiKitchen(&m_pKitchen);
        if (SUCCEEDED(hr)) {
            hr = m_pKitchen->OpenValves(&m_EventInvoker, kPmcBiosEventId, kPmcEventName);
            if (FAILED(hr)) {
                // The kitchen is kept only while the valve is open.
                m_pKitchen->Disconnect();
                m_pKitchen = nullptr;
            } else if (s_uiPMCEventRate > 0) {
                CPmc pmc;
                DWORD code = pmc.SetEventRate(s_uiPMCEventRate);
                hr = code ? VoskCodeToHresult(code) : S_OK;
                if (FAILED(hr)) {
                    // A failed start leaves no valve behind: the next start opens the one it keeps.
                    m_pKitchen->ShutValves(kPmcBiosEventId, kPmcEventName);
                    m_pKitchen = nullptr;
                }
            }
        } else {
            m_pKitchen = nullptr;
        }
    } else if (s_uiPMCEventRate != 0) {
        hr = KickOffPMCEventThread();
    }
    return hr;
}

HRESULT PMCEvent::KickOffPMCEventThread() {
    static const char* const fn = "PMCEvent::KickOffPMCEventThread";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    qv::MutexLock guard(m_threadLock);
    // A handle whose thread was marked finished is dropped so that a new thread can start.
    if (m_hThread && m_bThreadFinished) {
        m_hThread.Reset();
        m_dwThreadId = 0;
    }
    // A thread that still runs picks the new rate up at its next wait; no second one starts.
    if (!m_hThread) {
        // Each thread gets fresh state with its own stop event, so ending an earlier thread that
        // has not yet exited never stops this one.
        auto state = std::make_shared<ThreadState>();
        if (!state->hStop) {
            hr = HRESULT_FROM_WIN32(GetLastError());
        } else {
            // Once Start succeeds the thread owns the args and frees them through its unique_ptr;
            // on failure they are deleted here.
            auto* args = new PmcThreadArgs;
            args->event = this;
            if (std::shared_ptr<Event> owner = GetOwner()) {
                args->owner = owner;
                args->owned = true;
            }
            args->state = state;
            m_bThreadFinished = FALSE;
            HANDLE own = nullptr;
            // m_dwThreadId is what KillPMCEventThread compares with the calling thread.
            if (!EventThreads().Start(&PMCEvent::PMCEventThread, args, &own, &m_dwThreadId)) {
                DWORD error = GetLastError();
                // GetLastError may be 0, and HRESULT_FROM_WIN32(0) is S_OK, so E_FAIL is answered
                // instead.
                hr = error ? HRESULT_FROM_WIN32(error) : E_FAIL;
                delete args;
            } else {
                m_hThread.Reset(own);
                m_spThreadState = state;
            }
        }
    }
    return hr;
}

// Raises at once, then again after each period, until run is 0, the wait fails or the owner has
// gone. The rate is read again for each wait, so a new rate applies from the next period; a set
// stop ends the loop because run is set to 0 before the event.
unsigned __stdcall PMCEvent::PMCEventThread(void* raw) {
    static const char* const fn = "PMCEvent::PMCEventThread";
    std::unique_ptr<PmcThreadArgs> args(static_cast<PmcThreadArgs*>(raw));
    // -1 as unsigned for bad args; any args are still freed by the unique_ptr.
    if (!args || !args->event || !args->state)
        return static_cast<unsigned>(-1);
    // The thread's own state: it outlives the object when the object goes while the thread ends.
    auto state = std::static_pointer_cast<ThreadState>(args->state);
    HANDLE stop = state->hStop.Get();
    {
        // COM is initialised while the thread raises, and uninitialised before the thread ends.
        CComInitialize com(COINIT_APARTMENTTHREADED);
        while (state->run.load() == 1) {
            HRESULT hr = E_FAIL;
            {
                // A shared-owned object is held while it raises, and only then: the raise may wait for a
                // client whose call stops the object, and the object may go between raises.
                std::shared_ptr<Event> keep;
                if (args->owned && !(keep = args->owner.lock()))
                    break;
                hr = args->event->m_EventInvoker.Invoke(0, kPmcEventName);
            }
            if (SUCCEEDED(hr))
                GetLog()->Write(Verbose, fn, L"pPmcEvent->m_EventInvoker. SUCCEEDED, hr: 0x%08lX", hr);
            else
                GetLog()->Write(Verbose, fn, L"pPmcEvent->m_EventInvoker. FAILED, hr: 0x%08lX", hr);
            // Checked again after the raise, so a stop during a long raise does not cost one more
            // period.
            if (state->run.load() != 1)
                break;
            DWORD wait = PeriodMs(s_uiPMCEventRate.load());
            if (!stop) {
                Sleep(wait);
                continue;
            }
            DWORD dwThreadWaitResult = WaitForSingleObject(stop, wait);
            if (dwThreadWaitResult == WAIT_OBJECT_0)
                GetLog()->Write(Verbose, fn,
                                L"Thread is signalled. Probably going to stop, dwThreadWaitResult: 0x%08lX",
                                dwThreadWaitResult);
            else if (dwThreadWaitResult == WAIT_FAILED)
                GetLog()->Write(Verbose, fn,
                                L"Wait failed. Probably going to stop, dwThreadWaitResult: 0x%08lX",
                                dwThreadWaitResult);
            else
                GetLog()->Write(
                    Verbose, fn,
                    L"Thread is NOT signalled. Probably need to go get PMC data at the end of a timer "
                    L"interval, dwThreadWaitResult: 0x%08lX",
                    dwThreadWaitResult);
            // Only a failed wait breaks here; a signalled or timed-out wait goes back to the run
            // check.
            if (dwThreadWaitResult == WAIT_FAILED)
                break;
        }
    }
    GetLog()->Write(Verbose, fn, L"Result: %d", 0);
    return 0;
}

HRESULT PMCEvent::KillPMCEventThread() {
    static const char* const fn = "PMCEvent::KillPMCEventThread";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    qv::MutexLock guard(m_threadLock);
    if (m_hThread) {
        // run is cleared before the event is set, so the woken thread sees that it must end.
        m_spThreadState->run = 0;
        if (!SetEvent(m_spThreadState->hStop.Get()))
            GetLog()->Write(Verbose, fn, L"Error attempting to terminate simulated event thread: %d",
                            GetLastError());
        // The simulated thread can reach this through its own raise; waiting for its own handle
        // would never end.
        const bool self = GetCurrentThreadId() == m_dwThreadId;
        if (!self && !GetOwner()) {
            // The thread uses this object until it ends: its raise is bounded, so this wait is too. The
            // thread never waits for this lock.
            WaitForSingleObject(m_hThread.Get(), INFINITE);
        }
        // Otherwise not waited for here: a raise may wait for the very client whose call stops the source,
        // and a shared-owned object is held by the thread while it raises. It ends by itself and closes its
        // own handle; the service waits for it before it stops.
        m_hThread.Reset();
        m_dwThreadId = 0;
        m_bThreadFinished = TRUE;
    }
    // The thread, if it still runs, is then the only holder of its state.
    m_spThreadState.reset();
    return hr;
}

bool PMCEvent::HasEventThread() {
    qv::MutexLock guard(m_threadLock);
    return m_hThread && !m_bThreadFinished;
}

void PMCEvent::SetServiceStopSignal(HANDLE stop) {
    // Stored for the process; WaitForResume adds it to its wait so that a service stop ends a
    // resume delay.
    s_hServiceStop = stop;
}

// Answers false only when the service stop, put last in the array, ended the wait; a cancel, a
// timeout or a failed wait answer true. When both are set the lower index, the cancel, is
// reported, so true. With neither handle it just sleeps.
bool PMCEvent::WaitForResume(DWORD delayMs) {
    HANDLE waits[2];
    DWORD count = 0;
    if (m_hResumeCancel)
        waits[count++] = m_hResumeCancel.Get();
    HANDLE serviceStop = s_hServiceStop.load();
    if (serviceStop)
        waits[count++] = serviceStop;
    if (count == 0) {
        Sleep(delayMs);
        return true;
    }
    const DWORD result = WaitForMultipleObjects(count, waits, FALSE, delayMs);
    return !(serviceStop && result == WAIT_OBJECT_0 + count - 1);
}

// With no delay it stores uiEventRate as the process rate and applies it; with a delay (a resume)
// it keeps the stored rate and applies it again after the wait, unless a suspend, a stop or a
// newer set came meanwhile. A non-zero rate is applied only while clients are registered.
HRESULT PMCEvent::SetEventRate(DWORD uiEventRate, DWORD uiDelayMS) {
    static const char* const fn = "PMCEvent::SetEventRate";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"uiEventRate rate = %d; uiDelayMS = %d.", uiEventRate, uiDelayMS);
    // A resume first waits out its delay; a stop of the source or of the service ends the wait.
    const unsigned sets = s_uRateSets.load();
    const unsigned suspends = s_uSuspends.load();
    bool serviceRuns = true;
    if (uiDelayMS != 0) {
        GetLog()->Write(Verbose, fn, L"Sleeping for %d ms", uiDelayMS);
        serviceRuns = WaitForResume(uiDelayMS);
    }
    // From here to the end one change at a time: a set that comes while a resume restarts the events waits
    // for it, and is then the one kept.
    CriticalSectionLockHolder hold(s_rateLock);
    DWORD uiEventRateSave = 0;
    // A zero rate keeps the previous stored rate, and the end of the method stores it back. For
    // example, with 30 stored, SetEventRate(0, 0) stores 0, stops the events, then stores 30 again
    // for a later start.
    if (uiEventRate == 0) {
        uiEventRateSave = s_uiPMCEventRate;
        GetLog()->Write(Verbose, fn, L"Set uiEventRateSave = %d from s_uiPMCEventRate", uiEventRateSave);
    }
    DWORD rate;
    if (uiDelayMS == 0) {
        ++s_uRateSets;
        s_uiPMCEventRate = uiEventRate;
        rate = uiEventRate;
        GetLog()->Write(Verbose, fn, L"Set s_uiPMCEventRate = %d from uiEventRate", uiEventRate);
    } else {
        rate = s_uiPMCEventRate;
        GetLog()->Write(Verbose, fn, L"Set uiEventRate = %d from s_uiPMCEventRate", rate);
        if (s_uSuspends.load() != suspends) {
            // The machine slept again during the wait: the resume after that sleep allows the reads once it
            // has waited in turn.
            GetLog()->Write(Verbose, fn, L"A suspend came during the wait: the reads stay refused.");
            return hr = S_FALSE;
        }
        // A resume allows the reads again after its wait, whatever the rate and the registrations.
        Qv::Shared::CqvqWmiBiosInterface::AllowPmcDataRetrieval(TRUE);
        // A stopped service or source leaves the reads allowed but the events off.
        if (!serviceRuns || !IsStarted())
            return hr = S_FALSE;
        if (s_uRateSets.load() != sets) {
            // A rate set during the wait has started or stopped the events itself, and is kept.
            GetLog()->Write(Verbose, fn, L"A rate was set during the wait: s_uiPMCEventRate = %d",
                            s_uiPMCEventRate.load());
            return hr = S_FALSE;
        }
    }
    LONG iNumRegClients = 0;
    if (m_dwPMCSupport == kPmcSupportUnknown) {
        DWORD level = 0, events = 0;
        hr = GetPMCSupport(&level, &events);
        if (SUCCEEDED(hr)) {
            m_dwPMCSupport = level;
            m_bBIOSPMCEventsSupported = events;
        }
    }
    if (SUCCEEDED(hr)) {
        // With no container there are 0 clients, so a non-zero rate is only stored.
        hr = RegisteredClients(&iNumRegClients);
        GetLog()->Write(Verbose, fn, L"GetRegisteredClients returns 0x%08X, iNumRegClients: %d", hr,
                        iNumRegClients);
    }
    if (SUCCEEDED(hr)) {
        if (rate > 0) {
            // Without clients a non-zero rate is only stored, for InitInfoServer or a later set to
            // apply.
            if (iNumRegClients > 0) {
                if (m_bBIOSPMCEventsSupported) {
                    CPmc pmc;
                    DWORD code = pmc.SetEventRate(rate);
                    hr = code ? VoskCodeToHresult(code) : S_OK;
                } else {
                    // A thread that already runs keeps running and reads the new rate at its next
                    // wait.
                    hr = KickOffPMCEventThread();
                }
            }
            return hr;
        }
        GetLog()->Write(Verbose, fn, L"m_bBIOSPMCEventsSupported: %d", m_bBIOSPMCEventsSupported.load());
        if (m_bBIOSPMCEventsSupported) {
            CPmc pmc;
            DWORD code = pmc.SetEventRate(0);
            hr = code ? VoskCodeToHresult(code) : S_OK;
        } else {
            GetLog()->Write(Verbose, fn, L"Calling KillPMCEventThread");
            hr = KillPMCEventThread();
        }
    } else if (rate > 0) {
        return hr;
    }
    // Reached only with rate 0; a resume with nothing stored stores 0 again.
    s_uiPMCEventRate = uiEventRateSave;
    GetLog()->Write(Verbose, fn, L"Reset s_uiPMCEventRate = %d from uiEventRateSave", uiEventRateSave);
    return hr;
}

HRESULT PMCEvent::Stop() {
    static const char* const fn = "PMCEvent::Stop";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr);
    LONG expected = 1;
    // Only the caller that moves the flag from 1 to 0 stops; others answer E_FAIL. The cancel is
    // set first so a resume in its wait ends it, finds the source stopped and leaves the events
    // off.
    if (s_lStarted.compare_exchange_strong(expected, 0)) {
        if (m_hResumeCancel)
            SetEvent(m_hResumeCancel.Get());
        SetEventRate(0, 0);
        hr = DestroyInfoServer();
    }
    return hr;
}

// Sets the rate to 0 (storing the previous rate back), shuts the valve, then ends the thread and
// clears the fields; the client count only picks the log line. The destructor runs this as well.
HRESULT PMCEvent::DestroyInfoServer() {
    static const char* const fn = "PMCEvent::DestroyInfoServer";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    try {
        LONG clients = 0;
        if (SUCCEEDED(RegisteredClients(&clients)) && clients == 0)
            GetLog()->Write(
                Verbose, fn,
                L"stopping PMC events in the BIOS or background thread after last PMC event client "
                L"has unregistered.");
        else
            GetLog()->Write(
                Verbose, fn,
                L"stopping PMC events in the BIOS or background thread EVENT THOUGH CLIENTS ARE "
                L"STILL REGISTERED. Perhaps someone has inadvertently stopped the service via SCM??");
        hr = SetEventRate(0, 0);
        if (m_pKitchen) {
            m_pKitchen->ShutValves(kPmcBiosEventId, kPmcEventName);
            m_pKitchen = nullptr;
        }
        GetLog()->Write(Verbose, fn, L"HRESULT after try block: hr:%08lX", hr);
    } catch (const _com_error& e) {
        hr = e.Error();
        GetLog()->Write(Verbose, fn, L"Caught _com_error: %s", e.ErrorMessage());
    } catch (...) {
        hr = E_UNEXPECTED;
        GetLog()->Write(Verbose, fn, L"Caught '...' exception!");
    }
    // A thread the rate change could not end is ended here before the fields go.
    KillPMCEventThread();
    Initialize();
    return hr;
}

HRESULT PMCEvent::OnSuspend() {
    static const char* const fn = "PMCEvent::OnSuspend";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // Counted with the refusal, under the rate lock: a resume still waiting from an earlier wake then leaves
    // the reads refused.
    CriticalSectionLockHolder hold(s_rateLock);
    ++s_uSuspends;
    HRESULT hrAllow = Qv::Shared::CqvqWmiBiosInterface::AllowPmcDataRetrieval(FALSE);
    GetLog()->Write(Verbose, fn, L"CqvqWmiBiosInterface::AllowPmcDataRetrieval(FALSE) called. hr: 0x%08lX",
                    hrAllow);
    HRESULT hrKill = KillPMCEventThread();
    GetLog()->Write(Verbose, fn, L"_PMCEvent->KillPMCEventThread called. hr: 0x%08lX", hrKill);
    // A failure of either call sets the severity bit: S_OK with E_FAIL gives E_FAIL.
    hr = hrAllow | hrKill;
    return hr;
}

HRESULT PMCEvent::OnResume() {
    static const char* const fn = "PMCEvent::OnResume";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // Rate 0 with a delay is the resume form: it waits, allows the reads again and applies the
    // stored rate again.
    hr = SetEventRate(0, kPmcResumeDelayMs);
    GetLog()->Write(Verbose, fn, L"_PMCEvent->SetEventRate called. hr: 0x%08lX", hr);
    return hr;
}
