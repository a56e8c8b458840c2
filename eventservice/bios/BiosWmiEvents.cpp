// The BIOS event subscription: kitchen, sink and the legacy pulses.
#include "BiosWmiEvents.h"

#include "CommonGIT.h"
#include "BrenlowHostServices.h"
#include "QvqExceptionFilters.h"
#include "QvqVariantArrays.h"
#include "VoskPolicy.h"

#include <excpt.h>

#include <BrenlowTrace.h>
#include <atlbase.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

using Qv::Shared::CommonGIT;
using Qv::Shared::Verbose;

namespace {

// The sink's process-wide state.
struct SinkState {
    // The sink lock: guards sink, registrations and monitoring.
    CriticalSectionLock lock{0};
    // The one sink handed to WMI and to every valve. It is null until Fill or Construct makes it,
    // and null again once its last reference goes.
    BiosWmiEventSink* sink = nullptr;
    // Registrations are kept per event id, each keyed by event name. Fill adds or replaces the
    // entry for an id and name; Drain removes it and drops an id whose map is left empty.
    std::map<DWORD, BiosWmiEventSink::CallbackMap> registrations;
    // Set by a Fill that has no callback or no name and id, and cleared by the matching Drain.
    // PulseLegacyEvents does nothing while it is 0.
    BYTE monitoring = 0;
    // The calls lock: guards the running calls of every registration (running, threads). Taken under the
    // sink lock or alone, never the other way round.
    std::mutex callsLock;
    // Wakes a Drain that waits for the running calls of a removed registration.
    std::condition_variable callsEnded;
};

// A single state for the whole process, made on the first call and never deleted.
SinkState& Sink() {
    static SinkState* state = new SinkState; // WMI threads may outlive static destruction
    return *state;
}

// The kitchen's process-wide state.
struct KitchenState {
    CriticalSectionLock lock{0};
    BiosWmiKitchen* kitchen QV_GUARDED_BY(lock) = nullptr;
    // Counts the kitchen's references. GetBiosWmiKitchen and each successful OpenValves add one;
    // ShutValves and Disconnect each take one back. The kitchen is deleted when the count reaches
    // zero.
    std::atomic<LONG> lRef{0};
};

KitchenState& Kitchen() {
    static KitchenState* state = new KitchenState;
    return *state;
}

// A call counts as named only with a non-empty name and a non-zero id. Id 14 with an empty name,
// or id 0 with any name, goes to monitoring instead of a registration.
bool IsNamed(DWORD eventId, const wchar_t* eventName) {
    return eventName && *eventName && eventId != 0;
}

HRESULT ReadLong(IWbemClassObject* object, const wchar_t* name, CComVariant& value) {
    value.Clear();
    HRESULT hr = object->Get(name, 0, &value, nullptr, nullptr);
    // Only VT_I4 and VT_UI4 are accepted. Any other type clears the value and gives
    // WBEM_E_TYPE_MISMATCH, so Indicate skips the object.
    if (SUCCEEDED(hr) && value.vt != VT_I4 && value.vt != VT_UI4) {
        value.Clear();
        hr = WBEM_E_TYPE_MISMATCH;
    }
    return hr;
}

} // namespace

// ---- qvqPulseEvent
// ------------------------------------------------------------------------------------------

BOOL qvqPulseEvent(const wchar_t* lpEventName) {
    static const char* const fn = "qvqPulseEvent";
    BOOL lResult = FALSE;
    CBrenlowFunctionTrace trace(fn, nullptr, L"lpEventName: '%s'", lpEventName ? lpEventName : L"(null)");
    trace.OnExit([&](const auto& out) { out(L"lResult: %d", lResult); });
    if (lpEventName) {
        // The event is opened by name with only EVENT_MODIFY_STATE, which is enough for
        // PulseEvent, and the scoped handle closes it on return. A null name returns FALSE without
        // logging.
        Qv::Shared::CScopedHandle hEvent(OpenEventW(EVENT_MODIFY_STATE, TRUE, lpEventName));
        if (hEvent) {
            lResult = PulseEvent(hEvent.Get());
            if (!lResult)
                GetLog()->Write(Verbose, fn, L"PulseEvent failed.  GetLastError(): 0x%08X", GetLastError());
        } else {
            GetLog()->Write(Verbose, fn, L"OpenEvent failed.  GetLastError(): 0x%08X", GetLastError());
        }
    }
    return lResult;
}

// ---- BiosWmiEventSink
// ---------------------------------------------------------------------------------------

HRESULT BiosWmiEventSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Both interfaces are answered with the same pointer, with one reference added for the caller.
    if (riid != IID_IUnknown && riid != IID_IWbemObjectSink)
        return E_NOINTERFACE;
    *ppv = static_cast<IWbemObjectSink*>(this);
    AddRef();
    return S_OK;
}

ULONG BiosWmiEventSink::AddRef() {
    return static_cast<ULONG>(++m_lRef);
}

ULONG BiosWmiEventSink::Release() {
    SinkState& s = Sink();
    LONG lRef;
    {
        // Under the sink lock, so that Fill never hands out a sink whose last reference is going.
        CriticalSectionLockHolder hold(s.lock);
        // Reaching zero also drops the sink from the state and forgets every registration, so a
        // sink made later starts with none. The object is deleted only after the lock is let go.
        lRef = --m_lRef;
        if (lRef == 0) {
            if (s.sink == this)
                s.sink = nullptr;
            s.registrations.clear();
        }
    }
    if (lRef == 0)
        delete this;
    return static_cast<ULONG>(lRef);
}

HRESULT BiosWmiEventSink::Construct() {
    SinkState& s = Sink();
    CriticalSectionLockHolder hold(s.lock);
    return ConstructLocked();
}

// The caller must hold the sink lock. An existing sink is kept and S_FALSE is returned; a new one
// starts with an empty registration map.
HRESULT BiosWmiEventSink::ConstructLocked() {
    SinkState& s = Sink();
    if (s.sink)
        return S_FALSE;
    s.sink = new (std::nothrow) BiosWmiEventSink;
    if (!s.sink)
        return E_OUTOFMEMORY;
    s.registrations.clear();
    return S_OK;
}

HRESULT BiosWmiEventSink::Fill(DWORD eventId, const wchar_t* eventName, CEventerIntf* callback,
                               IWbemObjectSink** ppSink) {
    static const char* const fn = "BiosWmiEventSink::Fill";
    HRESULT hr = ppSink ? S_OK : E_POINTER;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventID: %d, EventName: %s", eventId,
                                eventName ? eventName : L"(null)");
    SinkState& s = Sink();
    if (SUCCEEDED(hr)) {
        // The sink is made, or found, under the same lock as the reference it hands out.
        CriticalSectionLockHolder hold(s.lock);
        hr = ConstructLocked();
        if (SUCCEEDED(hr)) {
            if (callback && IsNamed(eventId, eventName)) {
                // A registration with the same id and name is replaced. The owner is kept only
                // weakly, since CallRegistration locks it. The owned flag records whether the
                // callback had an owner at all, so that a later empty lock can tell a departing
                // owner from none.
                auto registration = std::make_shared<Registration>();
                registration->callback = callback;
                std::shared_ptr<void> owner = callback->Owner();
                registration->owned = owner != nullptr;
                registration->owner = owner;
                s.registrations[eventId][eventName] = std::move(registration);
            } else {
                s.monitoring = 1;
            }
            // Each sink pointer handed out carries one reference of its own, which the matching
            // Drain gives back.
            s.sink->AddRef();
            *ppSink = s.sink;
            hr = S_OK;
        }
    }
    return hr;
}

HRESULT BiosWmiEventSink::Drain(DWORD eventId, const wchar_t* eventName, IWbemObjectSink** ppSink) {
    static const char* const fn = "BiosWmiEventSink::Drain";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventID: %d, EventName: %s", eventId,
                                eventName ? eventName : L"(null)");
    if (!ppSink)
        return hr = E_POINTER;
    SinkState& s = Sink();
    std::shared_ptr<Registration> removed;
    {
        CriticalSectionLockHolder hold(s.lock);
        // The unnamed case mirrors Fill: it clears monitoring and removes no registration.
        if (IsNamed(eventId, eventName)) {
            auto id = s.registrations.find(eventId);
            if (id != s.registrations.end()) {
                auto name = id->second.find(eventName);
                if (name != id->second.end()) {
                    removed = name->second;
                    id->second.erase(name);
                }
                if (id->second.empty())
                    s.registrations.erase(id);
            }
        } else {
            s.monitoring = 0;
        }
    }
    // The valve's reference, which the slot gives back; the sink may be gone afterwards.
    if (*ppSink && (*ppSink)->Release() == 0)
        *ppSink = nullptr;
    // The calls of the removed registration that are still running end before the valve counts as shut,
    // unless they keep their callback's owner alive themselves: a call may wait for a client that makes this
    // very Drain (its callback unregisters), so waiting then would stall both.
    if (removed && !removed->owned) {
        const DWORD self = GetCurrentThreadId();
        std::unique_lock calls(s.callsLock);
        // The predicate subtracts the calls this thread is making itself. With running 1 and
        // threads holding this thread's id once, the wait ends at once, so a callback that drains
        // its own registration does not wait for itself. Calls on other threads are waited for,
        // and CallRegistration wakes the wait as each one ends.
        s.callsEnded.wait(calls, [&] {
            return removed->running ==
                   static_cast<int>(std::count(removed->threads.begin(), removed->threads.end(), self));
        });
    }
    bool drained = false;
    // Only a sink left with neither registrations nor monitoring is let go of here. Empty then
    // drops the caller's pointer without another Release.
    if (*ppSink && SUCCEEDED(CheckDrain(&drained)) && drained)
        Empty(ppSink);
    return hr;
}

HRESULT BiosWmiEventSink::CheckDrain(bool* pbDrained) {
    if (!pbDrained)
        return E_POINTER;
    SinkState& s = Sink();
    CriticalSectionLockHolder hold(s.lock);
    *pbDrained = s.registrations.empty() && !s.monitoring;
    return S_OK;
}

HRESULT BiosWmiEventSink::Empty(IWbemObjectSink** ppSink) {
    if (!ppSink)
        return E_POINTER;
    // Only the references taken for the sink release it: WMI keeps its own until its final call.
    *ppSink = nullptr;
    return S_OK;
}

HRESULT BiosWmiEventSink::CopyMap(DWORD eventId, CallbackMap& map) {
    SinkState& s = Sink();
    CriticalSectionLockHolder hold(s.lock);
    // An id with no registration gives E_FAIL. Indicate logs it and still goes on to the legacy
    // pulses.
    auto found = s.registrations.find(eventId);
    if (found == s.registrations.end())
        return E_FAIL;
    // The copy shares the registrations through shared pointers, so they outlive a Drain that runs
    // while Indicate is calling them. CallRegistration checks each one again before calling.
    map = found->second;
    return S_OK;
}

void BiosWmiEventSink::DestroyMap(CallbackMap& map) {
    map.clear();
}

HRESULT BiosWmiEventSink::InvokeIndicatedEvent(CEventerIntf* callback, DWORD eventId,
                                               const wchar_t* eventName) {
    static const char* const fn = "BiosWmiEventSink::InvokeIndicatedEvent";
    if (!callback)
        return E_POINTER;
    HRESULT hr = E_FAIL;
    __try {
        // The callback runs under structured exception handling, so an exception raised in it ends
        // in this handler when the filter accepts it, rather than leaving Indicate. hr starts as
        // E_FAIL for that case.
        hr = callback->Invoke(eventId, eventName);
    } __except (QVVOSK::Common::qvqExceptionFilterHr(GetExceptionCode(), &hr)) {
        GetLog()->Write(Verbose, fn, L"__except caught");
    }
    return hr;
}

HRESULT BiosWmiEventSink::CallRegistration(const std::shared_ptr<Registration>& registration, DWORD eventId,
                                           const std::wstring& eventName) {
    SinkState& s = Sink();
    const DWORD self = GetCurrentThreadId();
    std::shared_ptr<void> owner; // the callback's owner, held for the call
    {
        CriticalSectionLockHolder hold(s.lock);
        auto id = s.registrations.find(eventId);
        if (id == s.registrations.end())
            return E_FAIL;
        auto name = id->second.find(eventName);
        // The registration must still be the very object stored for this id and name. A Drain
        // followed by a Fill for the same name puts a new object there, and the old copy is then
        // not called.
        if (name == id->second.end() || name->second != registration)
            return E_FAIL; // drained (or replaced) since the copy was made
        if (registration->owned) {
            // An owned registration is called only while its owner is held here. An unowned one is
            // called as it is, and Drain waits for it instead.
            owner = registration->owner.lock();
            if (!owner)
                return E_FAIL; // its owner is going
        }
        // Counted while the sink lock is still held: a Drain that removes the registration after this
        // waits for the call.
        std::lock_guard calls(s.callsLock);
        // Both locks are held at this point, the sink lock first, which is the order SinkState
        // requires.
        ++registration->running;
        registration->threads.push_back(self);
    }
    // The call runs with no lock held, so a callback may itself Fill or Drain.
    HRESULT hr = InvokeIndicatedEvent(registration->callback, eventId, eventName.c_str());
    {
        std::lock_guard calls(s.callsLock);
        --registration->running;
        auto mine = std::find(registration->threads.begin(), registration->threads.end(), self);
        if (mine != registration->threads.end())
            registration->threads.erase(mine);
    }
    // Wakes every waiting Drain, and each one rechecks its own registration's count.
    s.callsEnded.notify_all();
    // Let go of outside the sink lock: the last holder deletes the owner here, and its valve is drained.
    owner.reset();
    return hr;
}

void BiosWmiEventSink::PulseLegacyEvents(DWORD eventId, DWORD eventData, LONG lObjectCount) {
    static const char* const fn = "BiosWmiEventSink::Indicate";
    SinkState& s = Sink();
    LONG lRef = 0;
    {
        CriticalSectionLockHolder hold(s.lock);
        if (!s.monitoring)
            return;
        // The count is read under the sink lock only so that it can be logged.
        lRef = s.sink ? s.sink->m_lRef.load() : 0;
    }
    GetLog()->Write(Verbose, fn,
                    L"A BIOS WMI Event is Fired, RefCount: %d, lObjectCount:%ld, EventID:%d, EventData: %d",
                    lRef, lObjectCount, eventId, eventData);
    // Only ids below 256 have legacy names; larger ids end here.
    if (eventId >= 256)
        return;
    std::vector<std::wstring> names;
    // The host reads its legacy table; without a host no name is registered.
    const Brenlow::HostServices* host = Brenlow::GetHostServices();
    // With no host, or a host without the reader, names stays empty and nothing is pulsed.
    if (host && host->readLegacyEventNames)
        host->readLegacyEventNames(eventId, &names);
    if (names.empty()) {
        GetLog()->Write(Verbose, fn, L"No Event registered");
        return;
    }
    for (const std::wstring& name : names) {
        // Each name is pulsed on its own. One that fails is logged, and the rest are still pulsed.
        BOOL pulsed = qvqPulseEvent(name.c_str());
        GetLog()->Write(Verbose, fn, L"qvqPulseEvent returns: %d", pulsed);
    }
}

HRESULT BiosWmiEventSink::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
    static const char* const fn = "BiosWmiEventSink::Indicate";
    HRESULT hr = WBEM_S_NO_ERROR;
    CBrenlowFunctionTrace trace(fn, &hr, L"lObjectCount: %ld", lObjectCount);
    if (!apObjArray)
        return hr = E_POINTER;
    // Each object is handled alone. A null object, or one whose EventID or EventData is missing or
    // not a 4-byte integer, is skipped and the next one is read.
    for (LONG i = 0; i < lObjectCount; ++i) {
        IWbemClassObject* object = apObjArray[i];
        if (!object)
            continue;
        CComVariant eventId, eventData;
        if (FAILED(ReadLong(object, L"EventID", eventId)) ||
            FAILED(ReadLong(object, L"EventData", eventData)))
            continue;
        // Read as unsigned, so a VT_I4 of -1 becomes 0xFFFFFFFF.
        const DWORD id = static_cast<DWORD>(eventId.lVal);
        const DWORD data = static_cast<DWORD>(eventData.lVal);
        GetLog()->Write(Verbose, fn, L"EventID: %d, Event data type: %d, Event data: %d", id, eventData.vt,
                        data);

        // Copied before any callback runs, so the sink lock is not held while callbacks are being
        // called.
        CallbackMap callbacks;
        HRESULT hrCopy = CopyMap(id, callbacks);

        // The policy check runs for every event, whether or not any callback is registered for its
        // id. Only id 5 clears the host's forced wireless state, with both arguments 0.
        if (SPolicy::ForceBiosWirelessEventCNB()) {
            if (id == 5) {
                GetLog()->Write(
                    Verbose, fn,
                    L"ForceBiosWirelessEventCNB is enabled AND it's a wireless event. Attempting to "
                    L"suppress forced event.");
                // The host keeps the forced refresh.
                const Brenlow::HostServices* host = Brenlow::GetHostServices();
                HRESULT hrForceEvent =
                    host && host->setForcedWirelessState ? host->setForcedWirelessState(0, 0) : E_POINTER;
                GetLog()->Write(Verbose, fn,
                                SUCCEEDED(hrForceEvent)
                                    ? L"set_ForceBiosWirelessEventState succeeded. hrForceEvent: 0x%08lX"
                                    : L"set_ForceBiosWirelessEventState FAILED. hrForceEvent: 0x%08lX",
                                hrForceEvent);
            } else {
                GetLog()->Write(
                    Verbose, fn,
                    L"ForceBiosWirelessEventCNB is enabled BUT it's NOT a wireless event. Ignoring.");
            }
        }

        if (FAILED(hrCopy)) {
            GetLog()->Write(
                Verbose, fn,
                L"Failed to copy callback map for EventID: %d, hr: 0x%08lX. Probably no such event ID "
                L"registered.",
                id, hrCopy);
        } else {
            for (const auto& [name, registration] : callbacks) {
                GetLog()->Write(Verbose, fn, L"bsEventName: %s", name.c_str());
                if (!registration || !registration->callback)
                    continue;
                if (id == 14 || id == 17) {
                    // The data the folio and visible-screen-space objects raise: stored before they are
                    // called.
                    GetLog()->Write(Verbose, fn, L"Setting data for folio event");
                    // Only the low byte of the data is kept, in the first of four bytes: data
                    // 0x1234 becomes {0x34, 0, 0, 0}.
                    const BYTE bytes[4] = {static_cast<BYTE>(data & 0xFF), 0, 0, 0};
                    CComVariant varData;
                    HRESULT hrConvrt = QVVOSK::Common::ByteArrayToVariant(bytes, 4, &varData);
                    GetLog()->Write(Verbose, fn, L"hrConvrt: 0x%08X, EventData.vt: %X, varData.vt: %X",
                                    hrConvrt, eventData.vt, varData.vt);
                    // Stored under the registration's name, which is the name RaiseStoredData
                    // looks up when the object raises its event.
                    if (auto* entries = QVVOSK::Common::GetEventContainerEntries())
                        entries->SetLatestData(name.c_str(), &varData);
                }
                // A call whose registration was drained since the copy was made returns E_FAIL and
                // is only logged.
                HRESULT hrCall = CallRegistration(registration, id, name);
                GetLog()->Write(Verbose, fn, L"invoked event name: %s, event ID %d, hr: 0x%08lX",
                                name.c_str(), id, hrCall);
            }
        }
        DestroyMap(callbacks);
        // The legacy pulses follow for every object that was read, whether or not a callback was
        // found.
        PulseLegacyEvents(id, data, lObjectCount);
    }
    // Failures of single objects or callbacks never reach WMI. The result is WBEM_S_NO_ERROR
    // unless the array itself is null.
    return hr;
}

HRESULT BiosWmiEventSink::SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) {
    static const char* const fn = "BiosWmiEventSink::SetStatus";
    if (lFlags == WBEM_STATUS_COMPLETE)
        GetLog()->Write(Verbose, fn, L"complete. hResult = 0x%X", hResult);
    else if (lFlags == WBEM_STATUS_PROGRESS)
        GetLog()->Write(Verbose, fn, L"in progress.");
    // Status calls are only logged and do not change the sink.
    return WBEM_S_NO_ERROR;
}

LONG BiosWmiEventSink::SinkReferences() {
    SinkState& s = Sink();
    CriticalSectionLockHolder hold(s.lock);
    // Returns zero when no sink exists.
    return s.sink ? s.sink->m_lRef.load() : 0;
}

bool BiosWmiEventSink::IsMonitoring() {
    SinkState& s = Sink();
    CriticalSectionLockHolder hold(s.lock);
    return s.monitoring != 0;
}

// ---- BiosWmiKitchen
// -----------------------------------------------------------------------------------------

HRESULT BiosWmiKitchen::GetBiosWmiKitchen(BiosWmiKitchen** ppKitchen) {
    static const char* const fn = "BiosWmiKitchen::GetBiosWmiKitchen";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!ppKitchen)
        return hr = E_POINTER;
    KitchenState& k = Kitchen();
    {
        CriticalSectionLockHolder hold(k.lock);
        // A new kitchen starts with one reference and returns S_OK; an existing one gains a
        // reference and returns S_FALSE. Both cases hand out the same pointer. On E_OUTOFMEMORY,
        // *ppKitchen is left untouched.
        if (!k.kitchen) {
            k.lRef.exchange(0);
            k.kitchen = new (std::nothrow) BiosWmiKitchen;
            if (!k.kitchen) {
                hr = E_OUTOFMEMORY;
            } else {
                k.lRef.exchange(1);
            }
        } else {
            ++k.lRef;
            hr = S_FALSE;
        }
        if (SUCCEEDED(hr))
            *ppKitchen = k.kitchen;
    }
    return hr;
}

HRESULT BiosWmiKitchen::OpenValves(CEventerIntf* callback, DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "BiosWmiKitchen::OpenValves";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventID: %d, EventName: %s", eventId,
                                eventName ? eventName : L"(null)");
    hr = Plumb(callback, eventId, eventName);
    if (SUCCEEDED(hr)) {
        // Counted only after Plumb succeeds, so a failed open adds no reference.
        LONG lRef = ++Kitchen().lRef;
        GetLog()->Write(Verbose, fn, L"InterlockedIncrement returns lRef: %d", lRef);
    }
    return hr;
}

HRESULT BiosWmiKitchen::Plumb(CEventerIntf* callback, DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "BiosWmiKitchen::Plumb";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    CComPtr<IWbemServices> services;
    // The services are read from the global interface table each time, not from a pointer kept on
    // the kitchen.
    hr = CommonGIT::GetWbemServicesFromGIT(&services);
    IWbemObjectSink* sink = nullptr;
    if (SUCCEEDED(hr))
        hr = BiosWmiEventSink::Fill(eventId, eventName, callback, &sink);
    bool subscribedHere = false;
    if (SUCCEEDED(hr)) {
        KitchenState& k = Kitchen();
        CriticalSectionLockHolder hold(k.lock);
        // The sink pointer is stored on every open. The subscription itself, with the shared sink,
        // is made only while m_bSubscribed is 0.
        m_pSink = sink;
        if (!m_bSubscribed) {
            CComBSTR language(m_sQueryLanguage.c_str());
            CComBSTR query(m_sQuery.c_str());
            // WBEM_FLAG_SEND_STATUS has WMI report progress and completion through SetStatus.
            hr = services->ExecNotificationQueryAsync(language, query, WBEM_FLAG_SEND_STATUS, nullptr, sink);
            GetLog()->Write(Verbose, fn, L"ExecNotificationQueryAsync returns hr: 0x%08lX", hr);
            // Only a subscription that was made counts: after a failure the next open tries again.
            if (SUCCEEDED(hr)) {
                m_bSubscribed = 1;
                subscribedHere = true;
            }
        } else {
            // Already subscribed gives S_FALSE, which still counts as success below.
            hr = S_FALSE;
        }
    }
    if (SUCCEEDED(hr)) {
        // If registering the sink in the table fails, the subscription is undone only when this
        // call made it. A subscription made by an earlier open stays.
        HRESULT hrGit = CommonGIT::RegisterWbemObjectSinkInGIT(&sink);
        if (FAILED(hrGit)) {
            hr = hrGit;
            if (subscribedHere) {
                KitchenState& k = Kitchen();
                CriticalSectionLockHolder hold(k.lock);
                services->CancelAsyncCall(sink);
                m_bSubscribed = 0;
            }
        } else {
            hr = hrGit;
        }
    }
    if (FAILED(hr) && sink) {
        // A failed open leaves nothing behind: what Fill registered goes, with its reference.
        BiosWmiEventSink::Drain(eventId, eventName, &sink);
        if (!sink) {
            KitchenState& k = Kitchen();
            CriticalSectionLockHolder hold(k.lock);
            m_pSink = nullptr;
        }
    }
    return hr;
}

HRESULT BiosWmiKitchen::ShutValves(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "BiosWmiKitchen::ShutValves";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventID: %d, EventName: %s", eventId,
                                eventName ? eventName : L"(null)");
    KitchenState& k = Kitchen();
    IWbemObjectSink* sink = nullptr;
    {
        CriticalSectionLockHolder hold(k.lock);
        // Takes back the reference OpenValves added. The sink pointer is copied under the lock
        // because Disconnect may delete the kitchen below.
        LONG lRef = --k.lRef;
        GetLog()->Write(Verbose, fn, L"InterlockedDecrement returns lRef: %d", lRef);
        sink = m_pSink;
    }
    Disconnect(); // the kitchen may be gone from here on
    // Drain is static and uses only the copied pointer, so it needs nothing from the kitchen.
    hr = BiosWmiEventSink::Drain(eventId, eventName, &sink);
    return hr;
}

HRESULT BiosWmiKitchen::Disconnect() {
    static const char* const fn = "BiosWmiKitchen::Disconnect";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr); // touches no member: the kitchen may be deleted below
    KitchenState& k = Kitchen();
    {
        // Under the kitchen lock: GetBiosWmiKitchen never hands out a kitchen that is being deleted.
        CriticalSectionLockHolder hold(k.lock);
        // Whichever decrement reaches zero releases the WMI interfaces and deletes the kitchen.
        // S_OK tells the caller the kitchen is gone; S_FALSE means it remains.
        LONG lRef = --k.lRef;
        GetLog()->Write(Verbose, fn, L"InterlockedDecrement returns lRef: %d", lRef);
        if (lRef == 0) {
            ReleaseWmiInterfaces();
            if (k.kitchen == this)
                k.kitchen = nullptr;
            delete this;
            hr = S_OK;
        }
    }
    return hr;
}

HRESULT BiosWmiKitchen::ReleaseWmiInterfaces() {
    static const char* const fn = "BiosWmiKitchen::ReleaseWmiInterfaces";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // A kitchen that never stored a sink has nothing to cancel and returns S_FALSE.
    if (!m_pSink)
        return hr = S_FALSE;
    CComPtr<IWbemObjectSink> sink;
    CComPtr<IWbemServices> services;
    // Both the sink and the services are read back from the global interface table. The call is
    // cancelled only when both were found, and the sink is disconnected only after a successful
    // cancel.
    HRESULT hrSink = CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&sink), IID_IWbemObjectSink,
                                                    Qv::Shared::g_sGitObjectSinkName);
    hr = CommonGIT::GetWbemServicesFromGIT(&services);
    if (SUCCEEDED(hrSink) && SUCCEEDED(hr)) {
        // Does not wait for a call in flight: the sink's callers run it down themselves.
        hr = services->CancelAsyncCall(sink);
        GetLog()->Write(Verbose, fn, L"CancelAsyncCall returns hr: 0x%08lX", hr);
        if (SUCCEEDED(hr))
            CoDisconnectObject(sink, 0);
    }
    // Cleared whatever the cancel returned. The table entry is revoked whenever the sink was read
    // from it.
    m_bSubscribed = 0;
    if (SUCCEEDED(hrSink))
        CommonGIT::RevokeInterfaceFromGIT(Qv::Shared::g_sGitObjectSinkName);
    m_pSink = nullptr;
    return hr;
}

LONG BiosWmiKitchen::RefCount() {
    // Read without the kitchen lock, so the value may be out of date by the time it is used.
    return Kitchen().lRef.load();
}

bool BiosWmiKitchen::Exists() {
    KitchenState& k = Kitchen();
    CriticalSectionLockHolder hold(k.lock);
    // Read under the lock, so the answer matches the last creation or deletion of the kitchen.
    return k.kitchen != nullptr;
}
