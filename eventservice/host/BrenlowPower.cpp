// Power events: before the machine sleeps the control-event queue is paused and the event sources suspend
// themselves; after it wakes the queue and the sources resume on a thread of their own, and the event
// container answers data requests from the sources for a while.
#include "BrenlowModule.h"

#include <ServiceThreads.h>

#include <BrenlowTrace.h>
#include <qvlog.h>

#include <atomic>
#include <cstdint>

using Qv::Shared::Verbose;

namespace {

// How long the container answers from the sources after a resume.
constexpr DWORD kDataFromSourceMs = 30000;
// The wait after which the wireless source forces an event after a resume.
constexpr DWORD kWirelessResumeWaitMs = 40000;

// The threads that a resume starts (and the sibling starts of controls 254 and 255): each ends on the stop
// signal, closes its handle as it ends, and the service main waits for those still running.
struct ResumeWork {
    QVVOSK::Common::ServiceThreads threads;
    // Counts the resumes; only the reset of the latest switches the container back.
    std::atomic<unsigned> generation{0};
};

ResumeWork& Work() {
    static ResumeWork* s_work = new ResumeWork;
    return *s_work;
}

// Starts a thread of the resume unless the service is stopping.
bool StartResumeThread(unsigned(__stdcall* function)(void*), void* argument) {
    return Work().threads.Start(function, argument);
}

const wchar_t* const kPowerEventNames[] = {
    L"PBT_APMQUERYSUSPEND",       L"PBT_APMQUERYSTANDBY",      L"PBT_APMQUERYSUSPENDFAILED",
    L"PBT_APMQUERYSTANDBYFAILED", L"PBT_APMSUSPEND",           L"PBT_APMSTANDBY",
    L"PBT_APMRESUMECRITICAL",     L"PBT_APMRESUMESUSPEND",     L"PBT_APMRESUMESTANDBY",
    L"PBT_APMBATTERYLOW",         L"PBT_APMPOWERSTATUSCHANGE", L"PBT_APMOEMEVENT"};

} // namespace

bool StartServiceWorkThread(unsigned(__stdcall* function)(void*), void* argument) {
    return StartResumeThread(function, argument);
}

void OpenResumeWork() {
    QVVOSK::Common::ServiceThreads& threads = Work().threads;
    threads.Open();
    // The power-monitoring source's wait after a resume ends on the same stop signal.
    PMCEvent::SetServiceStopSignal(threads.StopSignal());
}

void StopResumeWork() {
    Work().threads.Stop();
}

bool WaitForResumeWork(DWORD timeoutMs) {
    return Work().threads.Wait(timeoutMs);
}

HRESULT CBrenlowModule::OnPower(DWORD eventType, LPVOID) {
    static const char* const fn = "CBrenlowModule::OnPower";
    HRESULT hrSuspendResume = S_FALSE;
    CBrenlowFunctionTrace trace(fn, nullptr, L"dwEventType: %d", eventType);
    trace.OnExit([&hrSuspendResume](const auto& out) {
        out(L" Returning S_OK!  hrSuspendResume: 0x%08lX", hrSuspendResume);
    });
    switch (eventType) {
    case PBT_APMQUERYSUSPEND:
        GetLog()->Write(Verbose, fn, L"%s Detected", kPowerEventNames[eventType]);
        GetLog()->Write(Verbose, fn, L"%s processed", kPowerEventNames[eventType]);
        break;
    case PBT_APMQUERYSTANDBY:
    case PBT_APMQUERYSUSPENDFAILED:
    case PBT_APMQUERYSTANDBYFAILED:
    case PBT_APMBATTERYLOW:
    case PBT_APMOEMEVENT:
        GetLog()->Write(Verbose, fn, L"Received %s, and it was ignored.", kPowerEventNames[eventType]);
        break;
    case PBT_APMSUSPEND:
    case PBT_APMSTANDBY:
        GetLog()->Write(Verbose, fn, L"Received %s, and PMC events were stopped.",
                        kPowerEventNames[eventType]);
        hrSuspendResume = SuspendEvents();
        break;
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMESTANDBY:
        GetLog()->Write(Verbose, fn, L"Received %s -- resuming PMC events, if any.",
                        kPowerEventNames[eventType]);
        hrSuspendResume = ResumeEvents();
        break;
    case PBT_APMPOWERSTATUSCHANGE: {
        GetLog()->Write(Verbose, fn, L"PBT_APMPOWERSTATUSCHANGE Detected");
        SYSTEM_POWER_STATUS status{};
        if (GetSystemPowerStatus(&status)) {
            if (status.ACLineStatus == AC_LINE_OFFLINE) {
                GetLog()->Write(Verbose, fn, L"System is on Battery");
                if (status.BatteryFlag & BATTERY_FLAG_CRITICAL)
                    GetLog()->Write(Verbose, fn, L"Battery life is at Critical...");
            } else {
                GetLog()->Write(Verbose, fn, L"System is on AC Power");
            }
        }
        break;
    }
    case PBT_APMRESUMEAUTOMATIC:
        GetLog()->Write(Verbose, fn, L"Received PBT_APMRESUMEAUTOMATIC, and ignored it.");
        break;
    case PBT_POWERSETTINGCHANGE:
        GetLog()->Write(Verbose, fn, L"Vista-specific POWERSETTINGCHNAGE Detected");
        break;
    default:
        GetLog()->Write(Verbose, fn, L"unhandled PowerEvent : %d", eventType);
        break;
    }
    return S_OK;
}

HRESULT CBrenlowModule::SuspendEvents() {
    static const char* const fn = "CBrenlowModule::SuspendEvents";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr);
    ControlEventQueue().Pause();
    {
        ModuleLockHolder hold;
        Event* const objects[] = {_PmcEvent.get(), _RadioEventDM.get(), _BiosCheckEvent.get(),
                                  _FolioEvent.get()};
        for (int i = 0; i < 4; ++i) {
            if (!objects[i]) {
                GetLog()->Write(Verbose, fn, L"Skipping null event pointer");
                continue;
            }
            GetLog()->Write(Verbose, fn, L"Processing suspend for: %s", objects[i]->GetClassName().c_str());
            HRESULT hrSuspend = E_UNEXPECTED;
            try {
                hrSuspend = objects[i]->OnSuspend();
            } catch (...) {
            }
            if (FAILED(hrSuspend)) {
                GetLog()->Write(Verbose, fn, L"EventObjPtr[%d]->OnSuspend failed: 0x%08X", i, hrSuspend);
                if (!FAILED(hr))
                    hr = hrSuspend;
            }
        }
    }
    return hr;
}

HRESULT CBrenlowModule::ResumeEvents() {
    static const char* const fn = "CBrenlowModule::ResumeEvents";
    const HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr);
    ControlEventQueue().Resume();
    if (!StartResumeThread(&ThreadProcessResume, this))
        GetLog()->Write(Verbose, fn, L"The resume thread was not started.");
    return hr;
}

unsigned __stdcall ThreadProcessResume(void* argument) {
    static const char* const fn = "ThreadProcessResume";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&hr](const auto& out) { out(L"uResult: 0x%08lX", hr); });
    auto* module = static_cast<CBrenlowModule*>(argument);
    if (!module) {
        GetLog()->Write(Verbose, fn, L"NULL == this. Doing nothing.");
        return static_cast<unsigned>(hr = E_POINTER);
    }
    // The objects are called on references taken under the module lock, after leaving it: the
    // power-monitoring object's resume blocks for a long time.
    std::shared_ptr<PMCEvent> pmc;
    std::shared_ptr<WirelessPlusDMEvent> radio;
    std::shared_ptr<BiosCheckEvent> biosCheck;
    {
        ModuleLockHolder hold;
        pmc = module->_PmcEvent;
        radio = module->_RadioEventDM;
        biosCheck = module->_BiosCheckEvent;
    }
    try {
        if (pmc)
            pmc->OnResume();
        if (radio)
            radio->OnResume(kWirelessResumeWaitMs);
        if (biosCheck)
            biosCheck->OnResume();
    } catch (...) {
    }
    pmc.reset();
    radio.reset();
    biosCheck.reset();
    // Counted first, so that the reset of an earlier resume cannot end this resume's window.
    const unsigned generation = ++Work().generation;
    hr = CVoskEventContainer::ForceRetrievalOfDataFromSource(TRUE);
    // When the reset cannot have a thread of its own (the service stops), this thread does its work.
    void* const resetArgument = reinterpret_cast<void*>(static_cast<uintptr_t>(generation));
    if (!StartResumeThread(&ResetGetData, resetArgument))
        ResetGetData(resetArgument);
    return static_cast<unsigned>(hr);
}

unsigned __stdcall ResetGetData(void* argument) {
    static const char* const fn = "ResetGetData";
    const unsigned result = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&result](const auto& out) { out(L"uResult: 0x%08lX", result); });
    const auto generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(argument));
    ResumeWork& work = Work();
    // Ends early on the stop signal.
    WaitForSingleObject(work.threads.StopSignal(), kDataFromSourceMs);
    // A later resume opened a window of its own, which its reset closes.
    if (work.generation.load() == generation) {
        HRESULT hr = CVoskEventContainer::ForceRetrievalOfDataFromSource(FALSE);
        GetLog()->Write(Verbose, fn, L"ForceRetrievalOfDataFromSource returns: 0x%08X", hr);
    }
    return result;
}
