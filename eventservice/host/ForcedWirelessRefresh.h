// The forced wireless refresh: while "ForceBiosWirelessEventCNB" is on, a wireless write through the BIOS
// (and the service's start) asks the module, 250 ms later, to make the wireless event source raise a wireless
// event, unless the BIOS raised its own meanwhile. One thread per process does it, from the first request to
// the service's stop. Its log lines keep the names they have always had ("SPolicy::...").
#pragma once

#include <windows.h>

#include <qvUniqueHandle.h>

#include <atomic>

namespace QVVOSK::Common {

// What the refresh thread needs of the service module.
class IServiceModuleHost {
public:
    // Makes the wireless event source raise a wireless event on a thread of its own.
    virtual HRESULT ForceWirelessEvents() = 0;

protected:
    ~IServiceModuleHost() = default;
};

} // namespace QVVOSK::Common

class ForcedWirelessRefresh {
public:
    // bState 1 asks for a forced wireless event (starting the refresh thread when there is none); 0 cancels
    // a pending one, and with bStop 1 also ends the thread.
    static HRESULT set_ForceBiosWirelessEventState(LONG bState, LONG bStop);
    static LONG get_ForceBiosWirelessEventState();
    // Signals the named event "Global\{860423DA-CC15-4673-B2FA-BB7C32ABE291}".
    static HRESULT SetForceBiosWirelessEvent();
    // Waits (bounded) for a refresh thread that was told to stop, and closes the handle kept of it. True
    // when no such thread is left running.
    static bool WaitForForceBiosWirelessThread(DWORD dwTimeoutMs);
    // Whether a refresh thread has been started and not yet awaited, or still runs.
    static bool HasForceBiosWirelessThread();
    // For tests only: the refresh thread forces its events on `module` in place of the service module (null:
    // as when the module is gone), until ResetForceBiosWirelessForTests.
    static void UseModuleForTests(QVVOSK::Common::IServiceModuleHost* module);
    // For tests only, which run one machine after another in one process: puts the forced state, the stop
    // flag, the thread's handles and the test module back as a new process has them, once the threads'
    // owners' reset has ended the refresh thread. The product never calls it: a process of Brenlow stops the
    // refresh once, at the service's stop.
    static void ResetForceBiosWirelessForTests();

    static std::atomic<LONG> s_bForceBiosWirelessEventState;
    static std::atomic<LONG> s_bForceBiosWirelessStop;
    // The running refresh thread (a copy of the handle its owner holds). It, the thread told to stop and
    // the thread's held event are guarded by the refresh lock (a lock of the source file). The module lock
    // may be held when the refresh lock is taken (the service's start asks for a forced event under it),
    // never the other way round: under the refresh lock only the module's accessor (which takes no lock) and
    // the thread's start are called, and the refresh lock is let go before the event is signalled, a thread
    // is waited for or the module is called.
    static Qv::Shared::CScopedHandle s_hThreadForceBiosWirelessEvent;
};

inline constexpr const wchar_t* kForceBiosWirelessEventName =
    L"Global\\{860423DA-CC15-4673-B2FA-BB7C32ABE291}";
inline constexpr DWORD kForceBiosWirelessDelayMs = 250;
inline constexpr DWORD kForceBiosWirelessWaitMs = 30000;

// The refresh thread: its argument is the module (QVVOSK::Common::IServiceModuleHost*).
unsigned __stdcall ThreadForceBiosWirelessEvent(void* pModule);
