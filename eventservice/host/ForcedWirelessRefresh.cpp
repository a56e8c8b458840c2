// The forced wireless refresh and its thread.
#include "ForcedWirelessRefresh.h"

#include "BrenlowModule.h"

#include <BrenlowErrors.h>
#include <BrenlowTrace.h>
#include <ServiceThreads.h>
#include <qvlocks.h>
#include <qvlog.h>

#include <atomic>

using Qv::Shared::CScopedHandle;
using Qv::Shared::Verbose;

// ---- The forced wireless refresh --------------------------------------------------------------------------

std::atomic<LONG> ForcedWirelessRefresh::s_bForceBiosWirelessEventState{0};
std::atomic<LONG> ForcedWirelessRefresh::s_bForceBiosWirelessStop{0};
CScopedHandle ForcedWirelessRefresh::s_hThreadForceBiosWirelessEvent;

namespace {

// The refresh thread's owner and handles besides the running thread's, with the lock that guards the
// handles. Never destroyed: a refresh thread may still wait on them while the process ends.
struct ForceRefresh {
    qv::Mutex lock;
    // Starts the refresh thread; its stop signal ends the thread's waits at a stop.
    QVVOSK::Common::ServiceThreads threads;
    // A thread told to stop, until the service has waited for it.
    CScopedHandle stoppingThread QV_GUARDED_BY(lock);
    // The named event held open from the thread's start to its end, so that the first signal, given before
    // the new thread has opened the event itself, is not lost with the event object.
    CScopedHandle eventHeld QV_GUARDED_BY(lock);
};

ForceRefresh& Force() {
    static ForceRefresh* force = new ForceRefresh;
    return *force;
}

// A module that tests use in place of the service module.
std::atomic<bool> s_bTestModule{false};
std::atomic<QVVOSK::Common::IServiceModuleHost*> s_pTestModule{nullptr};

// The service module (CBrenlowModule::GetServiceObject), which fails once the stop clean-up has run.
HRESULT GetModule(QVVOSK::Common::IServiceModuleHost** ppModule) {
    if (s_bTestModule.load()) {
        *ppModule = s_pTestModule.load();
        return *ppModule ? S_OK : E_POINTER;
    }
    CBrenlowModule* pModule = nullptr;
    HRESULT hr = CBrenlowModule::GetServiceObject(&pModule);
    if (SUCCEEDED(hr))
        *ppModule = pModule;
    return hr;
}

} // namespace

LONG ForcedWirelessRefresh::get_ForceBiosWirelessEventState() {
    return s_bForceBiosWirelessEventState.load();
}

HRESULT ForcedWirelessRefresh::set_ForceBiosWirelessEventState(LONG bState, LONG bStop) {
    static const char* const fn = "SPolicy::set_ForceBiosWirelessEventState";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr, L"bState: %d, bStop: %d", bState, bStop);
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX.", hr); });
    if (bState != 0 && bState != 1)
        return hr = E_INVALIDARG;
    GetLog()->Write(Verbose, fn, L"BEFORE set, bState: %d, SPolicy::s_bForceBiosWirelessEventState: %d",
                    bState, s_bForceBiosWirelessEventState.load());
    s_bForceBiosWirelessEventState.exchange(bState);
    GetLog()->Write(Verbose, fn, L"AFTER set, bState: %d, SPolicy::s_bForceBiosWirelessEventState: %d",
                    bState, s_bForceBiosWirelessEventState.load());
    ForceRefresh& force = Force();
    if (bState == 1) {
        GetLog()->Write(Verbose, fn, L"TRUE == bState.");
        bool bSignal = true;
        {
            qv::MutexLock guard(force.lock);
            if (s_bForceBiosWirelessStop.load() == 1) {
                // The stop clean-up has begun (its flag is set before it takes this lock): no thread starts
                // that the service main would not wait for. The named event is still signalled.
                GetLog()->Write(Verbose, fn, L"The service is stopping: no refresh thread is started.");
            } else if (!s_hThreadForceBiosWirelessEvent) {
                GetLog()->Write(Verbose, fn, L"SPolicy::s_hThreadForceBiosWirelessEvent is NULL");
                QVVOSK::Common::IServiceModuleHost* pModule = nullptr;
                if (FAILED(GetModule(&pModule)) || !pModule) {
                    bSignal = false;
                } else {
                    if (!force.eventHeld)
                        force.eventHeld.Reset(
                            CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName));
                    force.threads.Start(&ThreadForceBiosWirelessEvent, pModule,
                                        s_hThreadForceBiosWirelessEvent.Put());
                    GetLog()->Write(Verbose, fn,
                                    L"SPolicy::s_hThreadForceBiosWirelessEvent is now set: 0x%08lX.",
                                    static_cast<DWORD>(
                                        reinterpret_cast<UINT_PTR>(s_hThreadForceBiosWirelessEvent.Get())));
                }
            }
        }
        if (bSignal)
            SetForceBiosWirelessEvent();
    } else {
        GetLog()->Write(Verbose, fn, L"FALSE == bState.");
        if (bStop == 1) {
            GetLog()->Write(Verbose, fn, L"BEFORE set, bStop: %d, SPolicy::s_bForceBiosWirelessStop: %d",
                            bStop, s_bForceBiosWirelessStop.load());
            s_bForceBiosWirelessStop.exchange(1);
            GetLog()->Write(Verbose, fn, L"AFTER set, bStop: %d, SPolicy::s_bForceBiosWirelessStop: %d",
                            bStop, s_bForceBiosWirelessStop.load());
            GetLog()->Write(Verbose, fn, L"Preparing to stop.");
            bool hadThread = false;
            {
                qv::MutexLock guard(force.lock);
                hadThread = static_cast<bool>(s_hThreadForceBiosWirelessEvent);
                if (hadThread) {
                    force.threads.Stop();
                    // Kept until the owner has waited for the thread.
                    force.stoppingThread = std::move(s_hThreadForceBiosWirelessEvent);
                }
            }
            if (hadThread) {
                GetLog()->Write(Verbose, fn, L"Thread is non-NULL.");
                SetForceBiosWirelessEvent();
                Sleep(50);
            }
        }
    }
    return hr;
}

HRESULT ForcedWirelessRefresh::SetForceBiosWirelessEvent() {
    static const char* const fn = "SPolicy::SetForceBiosWirelessEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    CScopedHandle hEvent(CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName));
    if (!hEvent)
        hr = HrFromLastError();
    else if (!SetEvent(hEvent.Get()))
        hr = HrFromLastError();
    return hr;
}

bool ForcedWirelessRefresh::WaitForForceBiosWirelessThread(DWORD dwTimeoutMs) {
    ForceRefresh& force = Force();
    {
        qv::MutexLock guard(force.lock);
        if (!force.stoppingThread)
            return true;
    }
    // Once stopped the owner starts no thread: the one it waits for is the thread told to stop.
    if (!force.threads.Wait(dwTimeoutMs))
        return false;
    qv::MutexLock guard(force.lock);
    force.stoppingThread.Reset();
    if (!s_hThreadForceBiosWirelessEvent)
        force.eventHeld.Reset();
    return true;
}

bool ForcedWirelessRefresh::HasForceBiosWirelessThread() {
    ForceRefresh& force = Force();
    {
        qv::MutexLock guard(force.lock);
        if (s_hThreadForceBiosWirelessEvent || force.stoppingThread)
            return true;
    }
    return force.threads.Running(nullptr) > 0;
}

void ForcedWirelessRefresh::UseModuleForTests(QVVOSK::Common::IServiceModuleHost* module) {
    s_pTestModule.store(module);
    s_bTestModule.store(true);
}

void ForcedWirelessRefresh::ResetForceBiosWirelessForTests() {
    ForceRefresh& force = Force();
    qv::MutexLock guard(force.lock);
    s_hThreadForceBiosWirelessEvent.Reset();
    force.stoppingThread.Reset();
    force.eventHeld.Reset();
    s_bForceBiosWirelessEventState.exchange(0);
    s_bForceBiosWirelessStop.exchange(0);
    s_bTestModule.store(false);
    s_pTestModule.store(nullptr);
}

unsigned __stdcall ThreadForceBiosWirelessEvent(void* pModule) {
    static const char* const fn = "ThreadForceBiosWirelessEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pModule: %p", pModule);
    trace.OnExit([&](const auto& out) { out(L"uResult: 0x%08lX", hr); });
    auto* module = static_cast<QVVOSK::Common::IServiceModuleHost*>(pModule);
    // Made with the owner and never changed: read without the lock.
    const HANDLE hStop = Force().threads.StopSignal();
    if (!module) {
        hr = E_POINTER;
    } else {
        CScopedHandle hEvent(CreateEventW(nullptr, FALSE, FALSE, kForceBiosWirelessEventName));
        if (!hEvent) {
            hr = HrFromLastError();
        } else {
            const HANDLE waits[2] = {hEvent.Get(), hStop};
            const DWORD count = hStop ? 2 : 1;
            for (;;) {
                DWORD wait = WaitForMultipleObjects(count, waits, FALSE, kForceBiosWirelessWaitMs);
                if (wait == WAIT_FAILED) {
                    hr = HrFromLastError();
                    break;
                }
                // The stop signal: the service's stop sets it after the stop flag, the tests' reset alone.
                if (wait == WAIT_OBJECT_0 + 1)
                    break;
                if (wait == WAIT_OBJECT_0) {
                    // The delay ends early when the service stops.
                    if (hStop && WaitForSingleObject(hStop, kForceBiosWirelessDelayMs) == WAIT_OBJECT_0)
                        break;
                    if (!hStop)
                        Sleep(kForceBiosWirelessDelayMs);
                    if (ForcedWirelessRefresh::get_ForceBiosWirelessEventState() == 1) {
                        GetLog()->Write(
                            Verbose, fn,
                            L"TRUE == SPolicy::get_ForceBiosWirelessEventState() STILL. Attempting to "
                            L"force the event");
                        module->ForceWirelessEvents();
                    } else {
                        GetLog()->Write(
                            Verbose, fn,
                            L"FALSE == SPolicy::get_ForceBiosWirelessEventState(). WILL NOT attempt to "
                            L"force the event");
                    }
                }
                if (ForcedWirelessRefresh::s_bForceBiosWirelessStop.load() == 1)
                    break;
            }
        }
    }
    return static_cast<unsigned>(hr);
}
