// The BIOS WMI event subscriptions of the hotkey handler and their sink.
#include "WmiEvent.h"

#include "HotkeyHandler.h"
#include "LumoLog.h"

#include <comdef.h>
#include <objbase.h>
#include <qvqReg.h>
#include <strsafe.h>

#include <cstring>

#ifndef WBEM_S_NO_ERROR
// The success value that Indicate returns, defined here when the WMI headers do not already define
// it.
#define WBEM_S_NO_ERROR 0
#endif

namespace Hotkey::LumoController {

namespace {

// Builds the qualified method names by string-literal concatenation, for the trace and log calls
// below.
#define EVENT_FN(name) "Hotkey::LumoController::WmiEvent::" name
#define SINK_FN(name) "Hotkey::LumoController::WmiEventSink::" name

// Names the status flag of a SetStatus call for the log; any value other than the three known
// flags reads as unknown.
const wchar_t* StatusName(LONG lFlags) {
    switch (lFlags) {
    case WBEM_STATUS_COMPLETE:
        return L"WBEM_STATUS_COMPLETE";
    case WBEM_STATUS_REQUIREMENTS:
        return L"WBEM_STATUS_REQUIREMENTS";
    case WBEM_STATUS_PROGRESS:
        return L"WBEM_STATUS_PROGRESS";
    default:
        return L"unknown";
    }
}

// A 32-bit number of a property; 0 when it cannot be read as one.
LONG NumberOf(const VARIANT& v) {
    // The conversion writes into a separate copy, so a property holding the text "12" becomes 12,
    // while one that cannot be converted gives 0; 0 therefore also stands for unreadable.
    _variant_t copy;
    if (FAILED(VariantChangeType(&copy, &v, 0, VT_I4)))
        return 0;
    return copy.lVal;
}

} // namespace

// Looks the registry text up in the table and answers its position plus one, so the first entry
// gives 1 and IMAGE_STATE_UNDEPLOYABLE gives 2; a missing value, a non-string type or unknown text
// gives 0.
int GetImageState() {
    static constexpr const wchar_t* kStates[] = {
        L"IMAGE_STATE_COMPLETE",
        L"IMAGE_STATE_UNDEPLOYABLE",
        L"IMAGE_STATE_GENERALIZE_RESEAL_TO_OOBE",
        L"IMAGE_STATE_GENERALIZE_RESEAL_TO_AUDIT",
        L"IMAGE_STATE_SPECIALIZE_RESEAL_TO_OOBE",
        L"IMAGE_STATE_SPECIALIZE_RESEAL_TO_AUDIT",
    };
    // The buffer is zero-filled, and one WCHAR is held back from the read size, so the text stays
    // terminated: of the 520 bytes, at most 518 are read.
    WCHAR text[MAX_PATH] = {};
    DWORD type = 0;
    DWORD size = sizeof(text) - sizeof(WCHAR); // room for a terminator the value may lack
    Qv::Shared::CqvqReg reg;
    if (reg.qvqGetRegistry(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State",
                           L"ImageState", &type, reinterpret_cast<LPBYTE>(text), &size, 0) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return 0;
    for (int i = 0; i < static_cast<int>(std::size(kStates)); ++i)
        if (wcscmp(text, kStates[i]) == 0)
            return i + 1;
    return 0;
}

// ---- WmiEventSink ----

WmiEventSink::WmiEventSink(CHotkeyHandler* pOwner, EventCallback callback,
                           EventCallbackWithData callbackWithData)
    : m_pOwner(pOwner), m_callback(callback), m_callbackWithData(callbackWithData) {}

// Answers only for IUnknown and IWbemObjectSink, both as the same IWbemObjectSink pointer, and
// adds a reference that the caller must release.
HRESULT WmiEventSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemObjectSink)) {
        *ppv = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG WmiEventSink::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_lRef));
}

// The count starts at 1, so the creator holds the first reference; the sink deletes itself when
// the last one is released, which is why its destructor is private.
ULONG WmiEventSink::Release() {
    LONG count = InterlockedDecrement(&m_lRef);
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

// Clearing the owner is enough because Indicate checks m_pOwner before each callback, so the sink
// may outlive the handler while WMI still holds it.
void WmiEventSink::Detach() {
    m_pOwner = nullptr;
}

// Reads EventID and EventData from each delivered object, logs both, then calls the owner's method
// through the stored member pointer; null objects are skipped, and a null array ends the loop at
// once.
HRESULT WmiEventSink::Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) {
    CFunctionTrace trace(SINK_FN("Indicate"));
    for (LONG i = 0; apObjArray && i < lObjectCount; ++i) {
        IWbemClassObject* pObject = apObjArray[i];
        if (!pObject)
            continue;
        LCLOG(Information, SINK_FN("Indicate"), L"Event occured");
        _variant_t eventId;
        _variant_t eventData;
        pObject->Get(L"EventID", 0, &eventId, nullptr, nullptr);
        pObject->Get(L"EventData", 0, &eventData, nullptr, nullptr);
        const LONG id = NumberOf(eventId);
        LCLOG(Information, SINK_FN("Indicate"), L"Event ID: %d", static_cast<int>(id));
        LCLOG(Information, SINK_FN("Indicate"), L"Event data: %d", static_cast<int>(NumberOf(eventData)));
        // The owner is read for each event: the subscription may be cancelled by a callback.
        if (!m_pOwner)
            continue;
        // When both callbacks are set, only the one without arguments runs; the data callback
        // receives the id converted by NumberOf and the raw EventData variant.
        if (m_callback)
            (m_pOwner->*m_callback)();
        else if (m_callbackWithData)
            (m_pOwner->*m_callbackWithData)(id, &eventData);
    }
    return WBEM_S_NO_ERROR;
}

// Only logs the progress and final status that WMI reports because the query is started with
// WBEM_FLAG_SEND_STATUS; 0 is the success value.
HRESULT WmiEventSink::SetStatus(LONG lFlags, HRESULT hResult, BSTR, IWbemClassObject*) {
    LCLOG(Information, SINK_FN("SetStatus"), L"hResult: 0x%08X, lFlags: 0x%08X (%s)",
          static_cast<unsigned>(hResult), static_cast<unsigned>(lFlags), StatusName(lFlags));
    return 0;
}

// ---- WmiEvent ----

WmiEvent::~WmiEvent() {
    // Does not cancel the query, which only Unregister does; it only cuts the sink off from the
    // owner.
    CFunctionTrace trace(EVENT_FN("~WmiEvent"));
    // A subscription still live can no longer reach the owner.
    if (m_pSink)
        m_pSink->Detach();
}

// Stores the owner and callback in the members that Register(LONG) hands to the new sink, then
// subscribes to BIOS_EVENT_ROTATION.
HRESULT WmiEvent::Register(CHotkeyHandler* pOwner, EventCallbackWithData callback) {
    if (!callback) {
        LCLOG(Information, EVENT_FN("Register"), L"Callback function is null");
        return E_INVALIDARG;
    }
    m_pOwner = pOwner;
    m_callbackWithData = callback;
    return Register(BIOS_EVENT_ROTATION);
}

HRESULT WmiEvent::Register(LONG lEventId, CHotkeyHandler* pOwner, EventCallback callback) {
    if (!callback) {
        LCLOG(Information, EVENT_FN("Register"), L"Callback function is null");
        return E_INVALIDARG;
    }
    m_pOwner = pOwner;
    m_callback = callback;
    return Register(lEventId);
}

HRESULT WmiEvent::Register(LONG lEventId) {
    HRESULT hr = S_OK;
    constexpr const char* fn = EVENT_FN("Register");
    CFunctionTrace trace(fn, &hr);
    // A second call while subscribed answers S_OK and changes no subscription; these members are
    // set only after the query has started, and Unregister clears them.
    if (m_pServices) {
        LCLOG(Information, fn, L"IWbemServices object already created.");
        return hr;
    }
    if (m_pStubSink) {
        LCLOG(Information, fn, L"IWbemObjectSink object already created.");
        return hr;
    }
    if (!m_callback && !m_callbackWithData) {
        LCLOG(Information, fn, L"There is no callback function; register not done.");
        return hr = E_INVALIDARG;
    }

    // Connects to the ROOT\WMI namespace, where the queried class is looked up, and sets
    // authentication and impersonation on the services proxy before it is used.
    CComPtr<IWbemLocator> locator;
    hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                          reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"CoCreateInstance(IID_IWbemLocator) failed: 0x%08X",
              static_cast<unsigned>(hr));
        return hr;
    }
    CComPtr<IWbemServices> services;
    hr = locator->ConnectServer(_bstr_t(L"ROOT\\WMI"), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                &services);
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"ConnectServer failed: 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"CoSetProxyBlanket failed: 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    // The unsecured apartment wraps the sink in a stub, and that stub, not the sink itself, is
    // what WMI receives and what is later used to cancel.
    CComPtr<IUnsecuredApartment> apartment;
    hr = CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnsecuredApartment,
                          reinterpret_cast<void**>(&apartment));
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"CoCreateInstance(IID_IUnsecuredApartment) failed: 0x%08X",
              static_cast<unsigned>(hr));
        return hr;
    }

    // The id is written into the WQL text, so 9 gives "... WHERE EventID = 9"; a formatting
    // failure is returned before any sink is made.
    WCHAR query[64] = {};
    hr = StringCchPrintfW(query, std::size(query), L"SELECT * FROM qvqBEvnt WHERE EventID = %d",
                          static_cast<int>(lEventId));
    if (FAILED(hr))
        return hr;
    CComPtr<WmiEventSink> sink;
    // Attach takes over the sink's initial reference instead of adding one, so the count is 1
    // while only this pointer holds it.
    sink.Attach(new WmiEventSink(m_pOwner, m_callback, m_callbackWithData));
    CComPtr<IUnknown> stub;
    hr = apartment->CreateObjectStub(static_cast<IWbemObjectSink*>(sink.p), &stub);
    if (FAILED(hr)) {
        LCLOG(Information, fn, L"CreateObjectStub failed: 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }
    CComPtr<IWbemObjectSink> stubSink;
    hr = stub->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&stubSink));
    if (FAILED(hr)) {
        LCLOG(Error, fn, L"QueryInterface failed: 0x%08X", static_cast<unsigned>(hr));
        return hr;
    }

    hr = services->ExecNotificationQueryAsync(_bstr_t(L"WQL"), _bstr_t(query), WBEM_FLAG_SEND_STATUS, nullptr,
                                              stubSink);
    if (FAILED(hr)) {
        // The failure is logged as an error only when the image state is the first table entry
        // (1); in any other state it is logged verbosely.
        if (GetImageState() == 1)
            LCLOG(Error, fn, L"ExecNotificationQueryAsync failed: 0x%08X", static_cast<unsigned>(hr));
        else
            LCLOG(Verbose, fn, L"ExecNotificationQueryAsync failed, Ignoring since still unbundling: 0x%08X",
                  static_cast<unsigned>(hr));
        // Detached because the stub may still hold the sink after this function's pointers are
        // released.
        sink->Detach();
        return hr;
    }
    LCLOG(Information, fn, L"ExecNotificationQueryAsync succeeded");
    // Stored only on success; m_pStubSink is kept because CancelAsyncCall must be given the same
    // sink that was passed to the query.
    m_pServices = services;
    m_pStubSink = stubSink;
    m_pSink = sink;
    return hr;
}

// Detaches the sink first, so an event arriving during the cancel reaches no one; the answer is
// CancelAsyncCall's result, or S_OK when nothing was subscribed.
HRESULT WmiEvent::Unregister() {
    HRESULT hr = S_OK;
    CFunctionTrace trace(EVENT_FN("Unregister"), &hr);
    if (m_pSink)
        m_pSink->Detach();
    if (m_pStubSink) {
        if (m_pServices) {
            hr = m_pServices->CancelAsyncCall(m_pStubSink);
            LCLOG(Information, EVENT_FN("Unregister"), L"CancelAsyncCall returned: 0x%08X",
                  static_cast<unsigned>(hr));
        }
        m_pStubSink.Release();
    }
    // With all three pointers cleared, a later Register starts a new subscription.
    m_pSink.Release();
    m_pServices.Release();
    return hr;
}

} // namespace Hotkey::LumoController
