// Brenlow's one WMI subscription to the BIOS event class: the kitchen that owns it (event objects open and
// shut valves by event id and name) and the sink that receives the events on WMI's threads and calls the
// callbacks registered for each id, and pulses the Windows events that legacy clients registered.
#pragma once

#include "CriticalSectionLock.h"
#include "Event.h"

#include <objbase.h>
#include <wbemidl.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Opens a Windows event by name and pulses it; FALSE when it cannot be opened or pulsed.
BOOL qvqPulseEvent(const wchar_t* lpEventName);

// Locks (process-wide, in BiosWmiEvents.cpp):
// - the kitchen lock (CriticalSectionLock) guards the one kitchen pointer, and a kitchen's sink pointer and
//   subscribed flag; the kitchen count lRef is atomic and changes under it where a kitchen is made or goes;
// - the sink lock (CriticalSectionLock) guards the one sink pointer, the registrations and the legacy
//   monitoring flag; a sink's reference count is atomic and reaches 0 only under it;
// - the calls lock (std::mutex) guards the running calls of each registration (Registration::running and
//   threads) and is the lock a Drain waits on for them.
// Order: kitchen lock, then sink lock, then calls lock; never the other way round. The kitchen lock is held
// while WMI is asked to subscribe, to cancel and to disconnect the sink (calls that do not wait for a
// delivery in flight; the sink's Release may run under it and take the sink lock). No lock is held while a
// callback is called, while the legacy events are read (the module lock) and pulsed, or while the forced
// wireless state is set.
class BiosWmiEventSink final : public IWbemObjectSink {
public:
    // One registration of a callback under an id and a name, with the calls of it that are running.
    struct Registration {
        CEventerIntf* callback = nullptr;
        // The callback's owner when it is shared-owned: each call holds it, so a Drain need not wait.
        bool owned = false;
        std::weak_ptr<void> owner;
        int running = 0;            // guarded by the calls lock
        std::vector<DWORD> threads; // the threads running those calls; guarded by the calls lock
    };
    using CallbackMap = std::map<std::wstring, std::shared_ptr<Registration>>;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IWbemObjectSink
    HRESULT STDMETHODCALLTYPE Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override;
    HRESULT STDMETHODCALLTYPE SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                                        IWbemClassObject* pObjParam) override;

    static HRESULT Construct();
    // Registers the callback under id and name (or, without them, turns legacy monitoring on) and hands out
    // one sink reference.
    static HRESULT Fill(DWORD eventId, const wchar_t* eventName, CEventerIntf* callback,
                        IWbemObjectSink** ppSink);
    // Undoes one Fill: removes the registration (or turns legacy monitoring off) and gives back the
    // reference. Calls of the removed registration that still run keep a shared-owned callback alive; for one
    // that is not, it waits until they have returned (not for a call on this thread).
    static HRESULT Drain(DWORD eventId, const wchar_t* eventName, IWbemObjectSink** ppSink);
    static HRESULT CheckDrain(bool* pbDrained);
    static HRESULT Empty(IWbemObjectSink** ppSink);
    static HRESULT CopyMap(DWORD eventId, CallbackMap& map);
    static void DestroyMap(CallbackMap& map);
    static HRESULT InvokeIndicatedEvent(CEventerIntf* callback, DWORD eventId, const wchar_t* eventName);

    // What tests look at: the sink's references (0 without a sink), and whether legacy monitoring is on.
    static LONG SinkReferences();
    static bool IsMonitoring();

private:
    BiosWmiEventSink() = default;
    ~BiosWmiEventSink() = default;
    static HRESULT ConstructLocked();
    // Calls one registration if it is still present, counting the call.
    static HRESULT CallRegistration(const std::shared_ptr<Registration>& registration, DWORD eventId,
                                    const std::wstring& eventName);
    static void PulseLegacyEvents(DWORD eventId, DWORD eventData, LONG lObjectCount);

    std::atomic<LONG> m_lRef{0};
};

class BiosWmiKitchen {
public:
    // Hands out the one kitchen (created when there is none, S_OK; else S_FALSE) and counts the hold.
    static HRESULT GetBiosWmiKitchen(BiosWmiKitchen** ppKitchen);
    // Opens the valve of an id and name with its callback (id 0 without a name: legacy monitoring). A failure
    // leaves everything as it was; the caller then gives its GetBiosWmiKitchen hold back with Disconnect.
    HRESULT OpenValves(CEventerIntf* callback, DWORD eventId, const wchar_t* eventName);
    // Shuts a valve opened with the same id and name and gives back that valve's hold and the caller's
    // GetBiosWmiKitchen hold; the kitchen may be gone afterwards. No call of the valve begins once it
    // returned; one still running holds a shared-owned callback's owner, and for any other callback it has
    // returned.
    HRESULT ShutValves(DWORD eventId, const wchar_t* eventName);
    // Gives back one hold; the last one cancels the subscription and deletes the kitchen (S_OK).
    HRESULT Disconnect();

    // What tests look at: the kitchen count, and whether a kitchen exists.
    static LONG RefCount();
    static bool Exists();

    BiosWmiKitchen(const BiosWmiKitchen&) = delete;
    BiosWmiKitchen& operator=(const BiosWmiKitchen&) = delete;

private:
    BiosWmiKitchen() = default;
    ~BiosWmiKitchen() = default;
    HRESULT Plumb(CEventerIntf* callback, DWORD eventId, const wchar_t* eventName);
    HRESULT ReleaseWmiInterfaces();

    IWbemObjectSink* m_pSink = nullptr;
    std::wstring m_sQuery = L"SELECT * FROM qvqBEvnt";
    std::wstring m_sQueryLanguage = L"WQL";
    std::wstring m_sNamespace = L"\\\\.\\root\\wmi";
    BYTE m_bSubscribed = 0;
};
