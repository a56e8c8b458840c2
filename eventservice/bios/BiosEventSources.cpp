// The BIOS-check, folio and visible-screen-space event sources.
#include "BiosEventSources.h"

#include "BrenlowHostServices.h"

#include <BrenlowTrace.h>
#include <atlbase.h>
#include <comdef.h>
#include <windows.h>
#include <qvlog.h>

#include <cwchar>
#include <string>

using Qv::Shared::Verbose;

namespace {

// "<class>::<operation>" for the log.
template <class T> std::string FunctionName(const char* operation) {
    // Each wide character is cast to char, which keeps only the low byte, so the class name is
    // expected to be ASCII.
    std::string name;
    for (const wchar_t* c = T::kClassName; *c; ++c)
        name += static_cast<char>(*c);
    return name + "::" + operation;
}

// Runs body; a COM error raised in it is logged and answered, any other exception answers E_UNEXPECTED.
template <class Body> HRESULT Guarded(const char* fn, int line, Body&& body) {
    // A _com_error returns its own HRESULT; line is the caller's line, reported in the log.
    try {
        return body();
    } catch (const _com_error& e) {
        GetLog()->Write(Verbose, fn, L"Caught _com_error exception (line: %d)! HRESULT:  0x%08X", line,
                        e.Error());
        return e.Error();
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Caught unexpected exception (line: %d)!", line);
        return E_UNEXPECTED;
    }
}

} // namespace

// There is one lock per instantiation, shared by every object of that T. It is allocated once and
// never freed, so it stays usable for as long as the process runs.
template <class T> CriticalSectionLock& BiosValveEvent<T>::ClassLock() {
    static CriticalSectionLock* lock = new CriticalSectionLock(0);
    return *lock;
}

template <class T> HRESULT BiosValveEvent<T>::Start() {
    static const std::string fn = FunctionName<T>("Start");
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn.c_str(), &hr);
    // Start works under the class lock: a second Start on the same object returns S_FALSE, and a
    // failure to get the kitchen is returned as is.
    hr = Guarded(fn.c_str(), __LINE__, [this] {
        CriticalSectionLockHolder hold(ClassLock());
        if (m_pKitchen)
            return S_FALSE; // the valve is held once per object, however often the module starts it
        BiosWmiKitchen* kitchen = nullptr;
        HRESULT hrOpen = BiosWmiKitchen::GetBiosWmiKitchen(&kitchen);
        if (FAILED(hrOpen))
            return hrOpen;
        // For types that set kBindsCallback, the invoker is bound before GetEventInvoker hands it
        // to the valves.
        if constexpr (T::kBindsCallback)
            BindEventInvoker();
        hrOpen = kitchen->OpenValves(GetEventInvoker(), T::kEventId, T::kEventName);
        if (SUCCEEDED(hrOpen))
            m_pKitchen = kitchen;
        else
            kitchen->Disconnect(); // the object keeps the kitchen only with an open valve
        return hrOpen;
    });
    return hr;
}

template <class T> HRESULT BiosValveEvent<T>::Stop() {
    static const std::string fn = FunctionName<T>("Stop");
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn.c_str(), &hr);
    // Stop clears the pointer under the lock before shutting the valves; it returns S_FALSE when
    // nothing was started.
    hr = Guarded(fn.c_str(), __LINE__, [this] {
        CriticalSectionLockHolder hold(ClassLock());
        if (!m_pKitchen)
            return S_FALSE;
        BiosWmiKitchen* kitchen = m_pKitchen;
        m_pKitchen = nullptr;
        kitchen->ShutValves(T::kEventId, T::kEventName);
        return S_OK;
    });
    return hr;
}

template <class T> bool BiosValveEvent<T>::IsStarted() {
    CriticalSectionLockHolder hold(ClassLock());
    return m_pKitchen != nullptr;
}

// The kitchen is taken under the lock but its valves are shut after the lock is released, so
// ShutValves never runs while the class lock is held.
template <class T> void BiosValveEvent<T>::ShutOnDestroy() {
    BiosWmiKitchen* kitchen = nullptr;
    {
        CriticalSectionLockHolder hold(ClassLock());
        kitchen = m_pKitchen;
        m_pKitchen = nullptr;
    }
    if (kitchen)
        kitchen->ShutValves(T::kEventId, T::kEventName);
}

template <class T>
HRESULT BiosValveEvent<T>::RaiseStoredData(const char* fn, DWORD eventId, const wchar_t* eventName) {
    // The event is logged before validation, so rejected calls appear in the log too.
    GetLog()->Write(Verbose, fn, L"EventId: %d, EventName: %s", eventId, eventName ? eventName : L"(null)");
    if (!eventName || !*eventName)
        return E_INVALIDARG;
    // This is a case-insensitive prefix match over the length of kEventName, so a name that starts
    // with kEventName and carries any suffix is accepted.
    if (_wcsnicmp(eventName, T::kEventName, std::wcslen(T::kEventName)) != 0)
        return E_INVALIDARG;
    return Guarded(fn, __LINE__, [&] {
        _variant_t data;
        // Without the container, data stays empty and the notification is still sent.
        if (auto* entries = QVVOSK::Common::GetEventContainerEntries()) {
            CComBSTR name(eventName);
            VARIANT stored = entries->GetLatestDataFromMap(name);
            // Attach hands the stored VARIANT to data, which clears it on scope exit.
            data.Attach(stored);
        }
        return SendVoskNotification(eventName, &data, true);
    });
}

// The member templates are defined only in this file, so these three instantiations are the only
// types for which they exist.
template class BiosValveEvent<BiosCheckEvent>;
template class BiosValveEvent<FolioChangedEvent>;
template class BiosValveEvent<VisibleScreenSpaceEvent>;

// The BIOS check only traces its arguments and returns S_OK; it raises no notification.
HRESULT BiosCheckEvent::InvokeOnEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "BiosCheckEvent::InvokeOnEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventId: %d, EventName: %s", eventId,
                                eventName ? eventName : L"(null)");
    return hr;
}

HRESULT FolioChangedEvent::InvokeOnEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "FolioChangedEvent::InvokeOnEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    return hr = RaiseStoredData(fn, eventId, eventName);
}

HRESULT VisibleScreenSpaceEvent::InvokeOnEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "VisibleScreenSpaceEvent::InvokeOnEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    return hr = RaiseStoredData(fn, eventId, eventName);
}
