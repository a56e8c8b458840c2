// The power-monitoring event source: raises "PMC.Data" (the BIOS's 128-byte power-monitoring data) to the
// clients, on the BIOS's own event 0x20000 where the BIOS raises it, else from a thread of its own once per
// event-rate period. The event rate (seconds) is one value per process.
#pragma once

#include "CriticalSectionLock.h"
#include "Event.h"

#include <BrenlowEventNames.h>
#include <qvUniqueHandle.h>
#include <qvlocks.h>

#include <atomic>
#include <memory>
#include <mutex>

class BiosWmiKitchen;

inline constexpr DWORD kPmcBiosEventId = 0x20000;
inline constexpr DWORD kPmcSupportUnknown = 0xFFFFFFFF;
// How long a resume waits before power-monitoring reads are allowed again and the events restart.
inline constexpr DWORD kPmcResumeDelayMs = 20000;

class PMCEvent : public Event {
public:
    explicit PMCEvent(SERVICE_STATUS_HANDLE hServiceStatus);
    ~PMCEvent() override;

    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t* eventName) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT OnSuspend() override;
    HRESULT OnResume() override;
    virtual HRESULT Initialize();

    HRESULT GetLatestData(VARIANT* out);
    static HRESULT GetEventRate(DWORD* seconds);
    HRESULT SetEventRate(DWORD uiEventRate, DWORD uiDelayMS);
    HRESULT GetPMCSupport(DWORD* level, DWORD* eventsSupported);
    static void Tellwise(DWORD level, VARIANT* data);

    HRESULT KickOffPMCEventThread();
    HRESULT KillPMCEventThread();
    static unsigned __stdcall PMCEventThread(void* event);

    // The service's stop signal (a manual-reset event, or null): a resume's wait ends on it too.
    static void SetServiceStopSignal(HANDLE stop);
    // Waits (bounded) for the simulated-event threads that were told to end but not waited for; true when
    // none is left. The service waits for them before it reports that it stopped. Each closes its handle as
    // it ends.
    static bool WaitForEventThreads(DWORD timeoutMs);

    // What tests look at: whether the simulated-event thread is held and running.
    bool HasEventThread();
    static bool IsStarted() { return s_lStarted.load() != 0; }
    // For tests only, which run one machine after another in one process: puts the process's event rate, its
    // count of sets, the started flag and the stop signal back as a new process has them. The product never
    // calls it: the rate is one value for the life of a process of Brenlow.
    static void ResetForTests();

private:
    HRESULT InitInfoServer();
    HRESULT DestroyInfoServer();
    HRESULT Callback();
    HRESULT RegisteredClients(LONG* count);

    // What one simulated-event thread uses besides the object: shared with the thread, which may outlive
    // its stop (it ends by itself, and holds a shared-owned object only while it raises).
    struct ThreadState;

    // The simulated-event thread (the caller's copy of its handle; the thread's own is closed by the
    // service's owner of the event threads as it ends) and its state.
    Qv::Shared::CScopedHandle m_hThread QV_GUARDED_BY(m_threadLock);
    DWORD m_dwThreadId QV_GUARDED_BY(m_threadLock) = 0;
    std::shared_ptr<ThreadState> m_spThreadState QV_GUARDED_BY(m_threadLock);
    std::atomic<BOOL> m_bThreadFinished{FALSE};
    std::atomic<DWORD> m_dwPMCSupport{kPmcSupportUnknown};
    std::atomic<DWORD> m_bBIOSPMCEventsSupported{0};
    BiosWmiKitchen* m_pKitchen = nullptr;

    // Guards the thread's handle, id, events and state between the module's threads and the resume thread.
    // Order: the module lock (held by the module's Start, Stop and rate changes), then s_rateLock, then this
    // lock, then the lock of the list of the event threads; never the other way round, and never together
    // with s_lock. Never held while raising to the clients or calling the BIOS or the kitchen; held while
    // KillPMCEventThread waits for the thread of an object that is not shared-owned (that thread never takes
    // it, and its raise is bounded).
    qv::Mutex m_threadLock;
    // Ends a resume's wait when the source stops.
    Qv::Shared::CScopedHandle m_hResumeCancel;

    // Waits out a resume's delay; false when the service's stop signal ended it.
    bool WaitForResume(DWORD delayMs);

    static std::atomic<LONG> s_lStarted;
    static std::atomic<DWORD> s_uiPMCEventRate;
    // Counts the rates set (not by a resume): a resume leaves the events to a set made during its wait.
    static std::atomic<unsigned> s_uRateSets;
    // Counts the suspends: a resume whose wait a later suspend overtook leaves the reads refused and the
    // events stopped, for the resume that follows that suspend.
    static std::atomic<unsigned> s_uSuspends;
    // Serialises the changes of the rate and of the events it drives: a client's set, a stop, a suspend's
    // refusal of the reads and a resume's restart after its wait, so that the rate set last is the rate kept.
    // Held while calling the BIOS and starting or stopping the thread; never while raising to the clients.
    static CriticalSectionLock s_rateLock;
    static std::atomic<HANDLE> s_hServiceStop;
    // Serialises the reads of the latest power-monitoring data (the BIOS calls of Callback) across the
    // process. Held while calling the BIOS, never while notifying the clients; no other lock of this class is
    // taken under it.
    static CriticalSectionLock s_lock;
};
