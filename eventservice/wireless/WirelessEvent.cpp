// The wireless event source: the keeper's feeds, the event document and the forced events.
#include "WirelessEvent.h"

#include "VoskPolicy.h"
#include "WirelessXmlText.h"

#include <BrenlowEventNames.h>
#include <BrenlowTrace.h>
#include <ServiceThreads.h>
#include <atlbase.h>
#include <comdef.h>
#include <qvlog.h>

#include <map>
#include <string>
#include <utility>

using Qv::Shared::CMadXml;
using Qv::Shared::Error;
using Qv::Shared::Verbose;

CriticalSectionLock WirelessEvent::s_WirelessEventLock{0};

namespace {

// How long a stop waits for the forcing threads to end (one may be inside a raise, which the container
// bounds at 20 s).
constexpr DWORD kForcingThreadsStopWaitMs = 30000;

const wchar_t* TechName(INT32 code) {
    static const wchar_t* const names[] = {L"UNKNOWN", L"WLAN", L"BLUETOOTH", L"WWAN", L"GPS"};
    return code >= 0 && code <= 4 ? names[code] : L"UNKNOWN";
}

DWORD ModeOf(const wchar_t* eventName) {
    return eventName && _wcsicmp(eventName, kWirelessEventName) == 0 ? 1 : 0;
}

// The threads that the wireless sources of the process started: forcing threads and the threads that let
// go of a stopped keeper. Each is marked with its source; a forcing thread also with the flag it sets once
// it is past its wait: it holds a shared owner for its call from then on, so a stop does not wait for it
// (the call may wait for a client that makes that very stop). A thread that outlives its source (it deleted
// the source itself, or did not end in the source's wait) stays, with no source, until the process-wide wait
// sees it end. Made once and never destroyed, so that a thread still ending never meets an owner the
// process's statics took down.
QVVOSK::Common::ServiceThreads& Threads() {
    static auto* s_threads = new QVVOSK::Common::ServiceThreads;
    return *s_threads;
}

bool IsForcingThreadOf(const QVVOSK::Common::ThreadMark& thread, const WirelessEvent* source) {
    return thread.object == source && thread.notAwaited != nullptr;
}

// Starts a thread of a source; `pastWait` marks a forcing thread. Answers the thread's handle (closed when
// `thread` goes; null when the thread could not start) and its id.
bool StartSourceThread(unsigned(__stdcall* proc)(void*), void* args, const WirelessEvent* owner,
                       std::shared_ptr<std::atomic<bool>> pastWait, Qv::Shared::CScopedHandle* thread,
                       unsigned* threadId) {
    DWORD id = 0;
    const bool started =
        Threads().Start(proc, args, thread ? thread->Put() : nullptr, &id, {owner, std::move(pastWait)});
    *threadId = id;
    return started;
}

// A forcing thread past its wait takes its owner for the call (null when it is not shared or is going); from
// then on a stop of a shared owner does not wait for the thread.
std::shared_ptr<WirelessEvent> TakeOwnerForTheCall(ForceWirelessEventArgs& args) {
    if (args.bShared)
        args.pastWait->store(true);
    return args.owner.lock();
}

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The text of the node a path selects below a node; empty when none.
HRESULT ChildText(IXMLDOMNode* node, const wchar_t* path, std::wstring* text) {
    CComPtr<IXMLDOMNode> child;
    CComBSTR bsPath(path);
    HRESULT hr = node->selectSingleNode(bsPath, &child);
    if (hr != S_OK || !child)
        return FAILED(hr) ? hr : E_FAIL;
    CComBSTR value;
    hr = child->get_text(&value);
    if (SUCCEEDED(hr))
        *text = value ? static_cast<const wchar_t*>(value) : L"";
    return hr;
}

// A new element in the document's namespace.
HRESULT NewElement(IXMLDOMDocument* doc, const wchar_t* name, BSTR ns, IXMLDOMNode** node) {
    CComVariant type(static_cast<int>(NODE_ELEMENT));
    CComBSTR bsName(name);
    return doc->createNode(type, bsName, ns, node);
}

} // namespace

WirelessEvent::WirelessEvent(SERVICE_STATUS_HANDLE hServiceStatus)
    : Event(L"WirelessEvent", hServiceStatus), m_csEventName(kWirelessEventName),
      m_csRootElement(L"WirelessGlobalDeviceInfoOutput") {
    m_dwDataMode = m_csEventName.CompareNoCase(kWirelessEventName) == 0 ? 1 : 0;
    // Bound once, before any feed can read it: a start while events are delivered must not rebind it.
    BindEventInvoker();
    m_hStopForcing.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HRESULT hr = Initialize();
    GetLog()->Write(Verbose, "WirelessEvent::WirelessEvent", L"Initialize returns: 0x%08X", hr);
}

WirelessEvent::~WirelessEvent() noexcept(false) {
    EndSourceThreads();
}

void WirelessEvent::EndSourceThreads() {
    EndForcingThreads(false);
    DestroyInfoServer();
    if (!Threads().Wait(kForcingThreadsStopWaitMs,
                        [this](const QVVOSK::Common::ThreadMark& t) { return t.object == this; }))
        GetLog()->Write(Error, "WirelessEvent::EndSourceThreads",
                        L"A thread of the source did not end in time.");
    // What is left (the calling thread, or one that did not end) outlives the source.
    Threads().Disown(this);
}

HRESULT WirelessEvent::Initialize() {
    TakeKeeper(); // a keeper still held is let go of here, after the guard
    return S_OK;
}

std::shared_ptr<Brenlow::CWirelessDevicesState> WirelessEvent::TakeKeeper() {
    qv::MutexLock guard(m_KeeperGuard);
    return std::exchange(m_pWDevsState, nullptr);
}

std::shared_ptr<Brenlow::CWirelessDevicesState> WirelessEvent::Keeper() {
    qv::MutexLock guard(m_KeeperGuard);
    return m_pWDevsState;
}

HRESULT WirelessEvent::Start() {
    static const char* const fn = "WirelessEvent::Start";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    return hr = InitInfoServer();
}

HRESULT WirelessEvent::Stop() {
    static const char* const fn = "WirelessEvent::Stop";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    EndForcingThreads(true);
    return hr = DestroyInfoServer();
}

HRESULT WirelessEvent::InitInfoServer() {
    static const char* const fn = "WirelessEvent::InitInfoServer";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (m_hStopForcing)
        ResetEvent(m_hStopForcing.Get());
    // A started source keeps its keeper: its feeds are open and a second keeper must not run beside it.
    if (Keeper()) {
        GetLog()->Write(Verbose, fn, L"Already started; the running keeper is kept.");
        return hr = S_OK;
    }
    hr = StartNativeWiFi();
    if (SUCCEEDED(hr)) {
        auto keeper = Keeper();
        keeper->InitializeDevInfos();
        keeper->StartWirelessEvents(m_dwDataMode, GetEventInvoker(), m_hServiceStatus, &m_csEventName);
    }
    return hr;
}

HRESULT WirelessEvent::StartNativeWiFi() {
    static const char* const fn = "WirelessEvent::StartNativeWiFi";
    std::shared_ptr<Brenlow::CWirelessDevicesState> keeper = Keeper();
    if (!keeper) {
        try {
            keeper = std::make_shared<Brenlow::CWirelessDevicesState>();
        } catch (...) {
            keeper.reset();
        }
        if (!keeper) {
            GetLog()->Write(Error, fn, L"NULL m_pWDevsState value. hr: 0x%08lX", E_OUTOFMEMORY);
            return E_OUTOFMEMORY;
        }
    }
    HRESULT hr = keeper->Initialize(m_dwDataMode);
    if (FAILED(hr)) {
        GetLog()->Write(Verbose, fn, L"FAILED m_pWDevsState->Initialize(). Trying again. hr: 0x%08lX", hr);
        Sleep(50);
        hr = keeper->Initialize(m_dwDataMode);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"FAILED m_pWDevsState->Initialize() a second time. hr: 0x%08lX",
                            hr);
            hr = S_FALSE;
        } else {
            GetLog()->Write(Verbose, fn,
                            L"SUCCEEDED m_pWDevsState->Initialize() on second attempt. hr: 0x%08lX", hr);
        }
    } else {
        GetLog()->Write(Verbose, fn, L"SUCCEEDED m_pWDevsState->Initialize(). First try. hr: 0x%08lX", hr);
    }
    std::shared_ptr<Brenlow::CWirelessDevicesState> replaced; // let go of after the guard
    {
        qv::MutexLock guard(m_KeeperGuard);
        replaced = std::exchange(m_pWDevsState, keeper);
    }
    return hr;
}

HRESULT WirelessEvent::DestroyInfoServer() {
    static const char* const fn = "WirelessEvent::DestroyInfoServer";
    std::shared_ptr<Brenlow::CWirelessDevicesState> keeper = TakeKeeper();
    if (keeper) {
        // The feeds close at once (the radio notices by their gate); nothing here waits for a notice, since
        // the caller may hold the module's or the container's locks, or a notice may be what stops us.
        keeper->EndWirelessEvents();
        keeper->Destroy();
        if (keeper->RetireNativeWiFi())
            RetireKeeper(std::move(keeper));
        keeper.reset(); // an event thread still inside a call lets go of it last
    } else {
        GetLog()->Write(Verbose, fn, L"m_pWDevsState NULL value.");
    }
    return Initialize();
}

namespace {

struct RetireArgs {
    std::shared_ptr<Brenlow::CWirelessDevicesState> keeper;
    std::shared_ptr<WirelessEvent> owner; // null when the source is not shared or is being deleted
};

} // namespace

void WirelessEvent::RetireKeeper(std::shared_ptr<Brenlow::CWirelessDevicesState> keeper) {
    static const char* const fn = "WirelessEvent::RetireKeeper";
    auto* args = new (std::nothrow) RetireArgs{keeper, weak_from_this().lock()};
    unsigned uThreadId = 0;
    if (!args ||
        !StartSourceThread(&WirelessEvent::RetireKeeperThread, args, this, nullptr, nullptr, &uThreadId)) {
        // No thread of its own: the keeper's last holder switches its watcher off.
        GetLog()->Write(Error, fn, L"No thread to let go of the keeper; its last holder does.");
        delete args;
    }
}

unsigned __stdcall WirelessEvent::RetireKeeperThread(void* context) {
    auto* args = static_cast<RetireArgs*>(context);
    // Waits for a radio notice in flight, which may still use the keeper and this source.
    args->keeper->DestroyNativeWiFiStatePtr();
    args->keeper.reset();
    args->owner.reset(); // the source may be deleted here
    delete args;
    return 0;
}

HRESULT WirelessEvent::InvokeOnEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "WirelessEvent::InvokeOnEvent";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventId: %d, EventName: %s", eventId,
                                eventName ? eventName : L"<nullptr>");
    try {
        if (!eventName) {
            hr = E_POINTER;
        } else if (!*eventName) {
            hr = E_INVALIDARG;
        } else {
            GetLog()->Write(Verbose, fn, L"Calling back on a %s event.", eventName);
            hr = m_csEventName.CompareNoCase(eventName) == 0 ? Callback(eventName) : E_FAIL;
        }
    } catch (const _com_error& e) {
        hr = e.Error();
    } catch (...) {
        hr = E_UNEXPECTED;
        GetLog()->Write(Error, fn, L"UNKNOWN error. hr: 0x%08lX", hr);
    }
    return hr;
}

HRESULT WirelessEvent::Callback(const wchar_t* eventName) {
    static const char* const fn = "WirelessEvent::Callback";
    HRESULT hr = E_FAIL;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!eventName || !*eventName)
        return hr = E_INVALIDARG;
    auto keeper = Keeper();
    if (!keeper) {
        hr = E_POINTER;
        GetLog()->Write(Error, fn, L"NULL value. hr: 0x%08lX", hr);
        return hr;
    }
    CComVariant data;
    keeper->CopyLatestData(ModeOf(eventName), &data, false);
    keeper.reset();
    {
        CriticalSectionLockHolder holder(s_WirelessEventLock);
        try {
            hr = GetLatestData(&data, true); // the keeper's copy, or empty for a cached one
        } catch (const _com_error& e) {
            hr = e.Error();
        } catch (...) {
            hr = E_UNEXPECTED;
        }
    }
    GetLog()->Write(Verbose, fn, L"HRESULT after try block: hr:%08lX", hr);
    if (SUCCEEDED(hr)) {
        hr = SendVoskNotification(eventName, &data, true);
        // Nobody registered for the name: the data is stored all the same.
        if (hr == E_NOINTERFACE)
            hr = S_FALSE;
    } else {
        GetLog()->Write(
            Verbose, fn,
            L"hr indicates error or else the wireless data has not changed. An event is suppressed. "
            L"hr: 0x%08lX, bDataChanged: %s",
            hr, L"false");
    }
    return hr;
}

HRESULT WirelessEvent::GetLatestData(VARIANT* data, bool bUseCache) {
    static const char* const fn = "WirelessEvent::GetLatestData";
    if (!data)
        return E_POINTER;
    auto keeper = Keeper();
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"varData.vt: %u, m_pWDevsState: %p, m_csEventName: %s", data->vt,
                                static_cast<void*>(keeper.get()), m_csEventName.GetString());
    if (data->vt == VT_EMPTY) {
        if (!keeper)
            hr = E_POINTER;
        else
            hr = keeper->CopyLatestData(ModeOf(m_csEventName), data, bUseCache);
        if (SUCCEEDED(hr) && data->vt != VT_BSTR)
            hr = E_FAIL;
    } else if (data->vt != VT_BSTR) {
        hr = E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) {
        std::wstring text = data->bstrVal ? data->bstrVal : L"";
        ReplaceAll(text, L"<GetWirelessDeviceInfoOutput", L"<" + std::wstring(m_csRootElement.GetString()));
        ReplaceAll(text, L"</GetWirelessDeviceInfoOutput>",
                   L"</" + std::wstring(m_csRootElement.GetString()) + L">");
        hr = SetXmlDataValues2(CStringW(text.c_str()), data);
        if (SUCCEEDED(hr)) {
            // The built document keeps the GPS radio cache current; the answer is that of the save.
            keeper = Keeper();
            hr = keeper ? keeper->SaveRadioData() : E_POINTER;
        }
    }
    return hr;
}

HRESULT WirelessEvent::SetXmlDataValues2(const CStringW& changeData, VARIANT* data) {
    static const char* const fn = "WirelessEvent::SetXmlDataValues2";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"ChangeData: %s", changeData.GetString());
    HRESULT hrClear = VariantClear(data); // the caller's
    GetLog()->Write(Verbose, fn, L"varDataClear returns: 0x%08X", hrClear);
    auto keeper = Keeper();
    if (changeData.IsEmpty()) {
        hr = E_INVALIDARG;
        GetLog()->Write(Error, fn, L"EMPTY value. hr: 0x%08lX", hr);
    } else if (!keeper) {
        hr = E_POINTER;
        GetLog()->Write(Error, fn, L"NULL value. m_pWDevsState: %p. Returning E_POINTER", nullptr);
    } else {
        CMadXml xml;
        bool bGpsFound = false;
        hr = ValidateUpdateDocChanges(changeData, xml, &bGpsFound);
        if (FAILED(hr)) {
            GetLog()->Write(Error, fn, L"General failure. No data copied. hr: 0x%08lX", hr);
        } else {
            CComBSTR bsWlXml;
            HRESULT hrXml = xml.MADGetXml(&bsWlXml);
            GetLog()->Write(Verbose, fn, L"MADGetXml returns: 0x%08X, bsWlXml.length: %u", hrXml,
                            bsWlXml.Length());
            std::wstring serialised = bsWlXml ? static_cast<const wchar_t*>(bsWlXml) : L"";
            if (SUCCEEDED(hrXml)) {
                data->vt = VT_BSTR;
                data->bstrVal = bsWlXml.Detach();
            } else {
                hr = hrXml;
            }
            if (SUCCEEDED(hr) && keeper->Reader().m_bGPSIncluded && !bGpsFound) {
                Brenlow::GpsCacheRecord r;
                if (FAILED(keeper->LoadRadioData(4, &r))) {
                    hr = S_FALSE;
                } else {
                    auto v = [](const CStringW& s) { return std::wstring_view(s.GetString()); };
                    const std::wstring device =
                        Brenlow::GpsDeviceElement({.TechnologyType = v(r.TechnologyType),
                                                   .BusType = v(r.BusType),
                                                   .VendorID = v(r.VendorID),
                                                   .DeviceID = v(r.DeviceID),
                                                   .SubVendorID = v(r.SubVendorID),
                                                   .SubSystemID = v(r.SubSystemID),
                                                   .PowerSource = v(r.PowerSource),
                                                   .WMIState = v(r.WMIState),
                                                   .F10State = v(r.F10State),
                                                   .ButtonState = v(r.ButtonState),
                                                   .PNPID = v(r.PNPID),
                                                   .DevName = v(r.DevName),
                                                   .PortName = v(r.PortName)},
                                                  L"off") +
                        L"</Devices>";
                    ReplaceAll(serialised, L"</Devices>", device);
                    // Takes the place of the document given out; a text that could not be made leaves the
                    // data empty.
                    CComVariant completed(serialised.c_str());
                    if (completed.vt != VT_BSTR) {
                        completed.Clear();
                        hr = E_OUTOFMEMORY;
                    }
                    completed.Detach(data);
                }
            }
        }
    }
    return hr;
}

namespace {

// The steps of the document's rewrite log under the name of the method that runs them.
constexpr const char* kValidateFn = "WirelessEvent::ValidateUpdateDocChanges";

// The technology code (1 to 4) of a Device from its TechnologyType text; false, logged, when it has none.
bool ReadTechnologyCode(IXMLDOMNode* device, LONG i, INT32* code) {
    const char* const fn = kValidateFn;
    std::wstring tech;
    HRESULT hrTech = ChildText(device, L"TechnologyType", &tech);
    if (FAILED(hrTech)) {
        GetLog()->Write(Error, fn, L"FAILED to get TechnologyType text for device %d. hr: 0x%08lX", i,
                        hrTech);
        return false;
    }
    HRESULT hrCode = Brenlow::BIOSWireless2::TechTypeCodeFromString(tech.c_str(), code);
    if (FAILED(hrCode) || *code < 1 || *code > 4) {
        GetLog()->Write(Error, fn, L"FAILED to retrieve TechnologyType code for device %d. hr: 0x%08lX", i,
                        FAILED(hrCode) ? hrCode : E_INVALIDARG);
        return false;
    }
    return true;
}

// The index of the Device among those of its technology so far: 0 for the first.
unsigned CountDevice(std::map<INT32, unsigned>& mapDevices, INT32 code) {
    auto counted = mapDevices.find(code);
    const unsigned index = counted == mapDevices.end() ? 0 : counted->second + 1;
    mapDevices[code] = index;
    GetLog()->Write(Verbose, kValidateFn, L"mapDevices[%s]: %u", TechName(code), index);
    return index;
}

// The requested states of a Device are only logged; they stay as they are.
void LogLastRequestedStates(IXMLDOMNode* device) {
    for (const wchar_t* path :
         {L"LastRequestedState/WMI", L"LastRequestedState/F10", L"LastRequestedState/HardwareButton"}) {
        std::wstring value;
        if (SUCCEEDED(ChildText(device, path, &value)))
            GetLog()->Write(Verbose, kValidateFn, L"%s: %s", path, value.c_str());
    }
}

} // namespace

void WirelessEvent::AddPendingComPortNode(IXMLDOMDocument* doc, BSTR ns) {
    if (!SPolicy::TrapComPortHandleEvents())
        return;
    CStringW port;
    {
        CriticalSectionLockHolder holder(s_WirelessEventLock);
        // Only the document of the device event that named the port carries it, not one that another thread
        // builds meanwhile.
        if (m_dwComPortEventThread == GetCurrentThreadId())
            port = m_csComPortRequestingRemoval;
    }
    if (!port.IsEmpty())
        AddComPortChangedNode(doc, ns, port);
}

void WirelessEvent::RewriteCurrentState(IXMLDOMNode* device, INT32 code, unsigned index) {
    const char* const fn = kValidateFn;
    CComPtr<IXMLDOMNode> current;
    CComBSTR bsCurrent(L"CurrentState");
    HRESULT hrState = device->selectSingleNode(bsCurrent, &current);
    if (hrState != S_OK || !current) {
        GetLog()->Write(Error, fn, L"FAILED to selectSingleNode for CurrentState: 0x%08lX",
                        FAILED(hrState) ? hrState : E_FAIL);
        return;
    }
    bool bCurrentState = false;
    hrState = GetCurrentStateForTechType(current, &bCurrentState, code, static_cast<int>(index));
    if (SUCCEEDED(hrState)) {
        CComBSTR text(bCurrentState ? L"on" : L"off");
        current->put_text(text);
    } else {
        GetLog()->Write(
            Error, fn,
            L"FAILED to GetCurrentStateForTechType. CurrentState is unchanged in the XML. hr: 0x%08lX",
            hrState);
    }
}

void WirelessEvent::UpdateDeviceNode(IXMLDOMDocument* doc, BSTR ns, IXMLDOMNode* device, LONG i,
                                     std::map<INT32, unsigned>& mapDevices, bool* bGpsFound) {
    const char* const fn = kValidateFn;
    INT32 code = 0;
    if (!ReadTechnologyCode(device, i, &code))
        return;
    const unsigned index = CountDevice(mapDevices, code);
    if (code == 4)
        *bGpsFound = true;
    RewriteCurrentState(device, code, index);
    LogLastRequestedStates(device);
    HRESULT hrRadio = AddRadioState(doc, device, ns, code);
    GetLog()->Write(Verbose, fn,
                    SUCCEEDED(hrRadio) ? L"SUCCEEDED in adding RadioState node. hr: 0x%08lX"
                                       : L"FAILED to add RadioState node. hr: 0x%08lX",
                    hrRadio);
}

HRESULT WirelessEvent::ValidateUpdateDocChanges(const CStringW& changeData, CMadXml& xml, bool* bGpsFound) {
    const char* const fn = kValidateFn;
    *bGpsFound = false;
    CComBSTR bsData(changeData.GetString());
    HRESULT hr = xml.MADLoadXmlFromString(bsData);
    if (FAILED(hr)) {
        GetLog()->Write(Error, fn, L"Failed to load Mad XML data. hr: 0x%08lX", hr);
        return hr;
    }
    CComBSTR ns;
    HRESULT hrNs = xml.MADGetNamespace(&ns);
    GetLog()->Write(Verbose, fn, L"GetDocumentNamespace returns: 0x%08X", hrNs);
    IXMLDOMDocument* doc = xml.GetDocument();
    if (!doc) {
        hr = E_POINTER;
        GetLog()->Write(Error, fn, L"Error, null XML document. hr: 0x%08lX", hr);
        return hr;
    }
    AddPendingComPortNode(doc, ns);
    CComPtr<IXMLDOMNodeList> devices;
    CComBSTR bsPath(GetDeviceNodeXPath());
    hr = doc->selectNodes(bsPath, &devices);
    if (FAILED(hr) || !devices) {
        hr = FAILED(hr) ? hr : E_FAIL;
        GetLog()->Write(Error, fn, L"Failed to find any Device nodes in the document: 0x%08lX", hr);
        return hr;
    }
    LONG lDevNodeCt = 0;
    hr = devices->get_length(&lDevNodeCt);
    if (FAILED(hr)) {
        GetLog()->Write(Error, fn,
                        L"failed to get a count of the number of device nodes in the document. hr: 0x%08lX",
                        hr);
        return hr;
    }
    GetLog()->Write(Verbose, fn, L"lDevNodeCt: %d", lDevNodeCt);
    // A Device that cannot be read is logged and left as it stands, wherever it stands: the others are
    // rewritten and the document is raised.
    if (lDevNodeCt > 0)
        hr = S_FALSE;
    std::map<INT32, unsigned> mapDevices;
    for (LONG i = 0; i < lDevNodeCt; ++i) {
        CComPtr<IXMLDOMNode> device;
        HRESULT hrItem = devices->get_item(i, &device);
        if (FAILED(hrItem) || !device) {
            GetLog()->Write(Error, fn, L"failed to get a a specific device item, i: %d. hr: 0x%08lX", i,
                            hrItem);
            continue;
        }
        UpdateDeviceNode(doc, ns, device, i, mapDevices, bGpsFound);
    }
    GetLog()->Write(Verbose, fn, L"hr: 0x%08X, bGpsFound: %u", hr, *bGpsFound ? 1u : 0u);
    return hr;
}

HRESULT WirelessEvent::GetCurrentStateForTechType(IXMLDOMNode* node, bool* bCurrentState, INT32 techTypeCode,
                                                  int iDeviceIndex) {
    static const char* const fn = "WirelessEvent::GetCurrentStateForTechType";
    GetLog()->Write(Verbose, fn, L"TechTypeId: %s, iDeviceIndex: %d", TechName(techTypeCode), iDeviceIndex);
    if (!bCurrentState)
        return E_POINTER;
    *bCurrentState = false;
    if (!Keeper() || !node)
        return E_POINTER;
    if (iDeviceIndex < 0)
        return E_INVALIDARG;
    CComBSTR text;
    HRESULT hr = node->get_text(&text);
    if (FAILED(hr)) {
        GetLog()->Write(Error, fn, L"FAILED to retrieve CurrentState value from XML node. hr: 0x%08lX", hr);
        return hr;
    }
    GetLog()->Write(Verbose, fn, L"CurrentState text: %s", text ? static_cast<const wchar_t*>(text) : L"");
    if (text && _wcsicmp(text, L"on") == 0) {
        *bCurrentState = true;
        if (!GetRadioState(techTypeCode)) {
            GetLog()->Write(Verbose, fn, L"Resetting bCurrentState because GetRadioState returned false");
            *bCurrentState = false;
        }
    }
    return S_OK;
}

bool WirelessEvent::GetRadioState(INT32 techTypeCode) {
    static const char* const fn = "WirelessEvent::GetRadioState";
    bool bRadioState = true;
    if (techTypeCode == 1) {
        auto keeper = Keeper();
        std::shared_ptr<Brenlow::CNativeWiFiState> watcher;
        if (keeper) {
            keeper->SetNativeWiFiStatePtr(m_dwDataMode);
            watcher = keeper->NativeWiFiState();
        }
        if (!watcher) {
            GetLog()->Write(Verbose, fn, L"m_pWDevsState->m_pNWState is NULL.");
            bRadioState = false;
        } else {
            bRadioState = !watcher->IsRadioDisabled();
        }
    }
    GetLog()->Write(Verbose, fn, L"bRadioState: %u", bRadioState ? 1u : 0u);
    return bRadioState;
}

HRESULT WirelessEvent::AddRadioState(IXMLDOMDocument* doc, IXMLDOMNode* device, BSTR ns, INT32 techTypeCode) {
    static const char* const fn = "WirelessEvent::AddRadioState";
    if (!doc || !device || !ns)
        return E_POINTER;
    if (techTypeCode != 1)
        return S_FALSE;
    bool bRadioStateDisabled = true;
    auto keeper = Keeper();
    const std::shared_ptr<Brenlow::CNativeWiFiState> watcher = keeper ? keeper->NativeWiFiState() : nullptr;
    if (!watcher) {
        GetLog()->Write(Verbose, fn,
                        L"m_pWDevsState->m_pNWState is null, setting bRadioStateDisabled to TRUE");
    } else {
        bRadioStateDisabled = watcher->IsRadioDisabled();
        GetLog()->Write(Verbose, fn, L"m_pWDevsState->m_pNWState->RadioIsDisabled returns: %u",
                        bRadioStateDisabled ? 1u : 0u);
    }
    CComPtr<IXMLDOMNode> requested;
    CComBSTR bsRequested(L"LastRequestedState");
    HRESULT hr = device->selectSingleNode(bsRequested, &requested);
    if (hr != S_OK || !requested) {
        hr = FAILED(hr) ? hr : E_FAIL;
        GetLog()->Write(Error, fn, L"FAILED device->selectSingleNode(LastRequestedState). hr: 0x%08lX", hr);
        return hr;
    }
    CComPtr<IXMLDOMNode> radio;
    hr = NewElement(doc, L"RadioState", ns, &radio);
    if (FAILED(hr) || !radio) {
        hr = FAILED(hr) ? hr : E_FAIL;
        GetLog()->Write(Error, fn, L"FAILED to create node: RadioState. hr: 0x%08lX", hr);
        return hr;
    }
    GetLog()->Write(Verbose, fn, bRadioStateDisabled ? L"RadioState is OFF" : L"RadioState is ON");
    CComBSTR text(bRadioStateDisabled ? L"off" : L"on");
    hr = radio->put_text(text);
    if (FAILED(hr)) {
        GetLog()->Write(Error, fn, L"FAILED set text value on node: RadioState. hr: 0x%08lX", hr);
        return hr;
    }
    CComPtr<IXMLDOMNode> appended;
    hr = requested->appendChild(radio, &appended);
    if (FAILED(hr))
        GetLog()->Write(Error, fn, L"FAILED to append RadioState node to LastRequestedState. hr: 0x%08lX",
                        hr);
    return hr;
}

HRESULT WirelessEvent::AddComPortChangedNode(IXMLDOMDocument* doc, BSTR ns, const CStringW& port) {
    static const char* const fn = "WirelessEvent::AddComPortChangedNode";
    if (!SPolicy::TrapComPortHandleEvents())
        return S_FALSE;
    if (!doc)
        return E_POINTER;
    if (port.IsEmpty())
        return E_INVALIDARG;
    CStringW path;
    path.Format(L"/%s/Output/Data", m_csRootElement.GetString());
    CComBSTR bsPath(path.GetString());
    CComPtr<IXMLDOMNode> dataNode;
    HRESULT hr = doc->selectSingleNode(bsPath, &dataNode);
    if (hr != S_OK || !dataNode) {
        hr = FAILED(hr) ? hr : E_FAIL;
        GetLog()->Write(Error, fn, L"pDoc->selectSingleNode FAILED for xpath %s, hr: 0x%08lX",
                        path.GetString(), hr);
        return hr;
    }
    CComPtr<IXMLDOMNode> child;
    hr = NewElement(doc, L"ComPortRequestingRemoval", ns, &child);
    if (FAILED(hr) || !child) {
        hr = FAILED(hr) ? hr : E_FAIL;
        GetLog()->Write(Error, fn, L"pDoc->createNode FAILED for ComPortRequestingRemoval, hr: 0x%08lX", hr);
        return hr;
    }
    CComPtr<IXMLDOMElement> element;
    hr = child->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element));
    if (FAILED(hr) || !element) {
        hr = FAILED(hr) ? hr : E_NOINTERFACE;
        GetLog()->Write(
            Error, fn,
            L"NewChild->QueryInterface FAILED for IXMLDOMElement, ComPortRequestingRemoval, hr: 0x%08lX", hr);
        return hr;
    }
    CComBSTR text(port.GetString());
    hr = element->put_text(text);
    GetLog()->Write(Verbose, fn,
                    FAILED(hr) ? L"ComPortRequestingRemoval->put_text FAILED for %s, hr: 0x%08lX"
                               : L"ComPortRequestingRemoval->put_text SUCCEEDED for %s, hr: 0x%08lX",
                    port.GetString(), hr);
    if (FAILED(hr))
        return hr;
    CComPtr<IXMLDOMNode> appended;
    hr = dataNode->appendChild(element, &appended);
    GetLog()->Write(Verbose, fn,
                    FAILED(hr) ? L"Data->appendChild FAILED for ComPortRequestingRemoval, hr: 0x%08lX"
                               : L"Data->appendChild SUCCEEDED for ComPortRequestingRemoval, hr: 0x%08lX",
                    hr);
    return hr;
}

HRESULT WirelessEvent::OnResume(DWORD dwWait) {
    static const char* const fn = "WirelessEvent::OnResume";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwWait: %u", dwWait);
    auto* args = new (std::nothrow) ForceWirelessEventArgs;
    if (!args)
        return hr = E_OUTOFMEMORY;
    args->pOwner = this;
    args->owner = weak_from_this();
    args->bShared = !args->owner.expired();
    args->csEventName = m_csEventName;
    args->dwWait = dwWait;
    unsigned uThreadId = 0;
    Qv::Shared::CScopedHandle hThread;
    const bool started = StartSourceThread(&WirelessEvent::ForceWirelessEvent, args, this, args->pastWait,
                                           &hThread, &uThreadId);
    GetLog()->Write(Verbose, fn, L"_beginthreadex returns hThread: 0x%08X, uThreadId: %u",
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(hThread.Get())), uThreadId);
    if (!started) {
        delete args;
        hr = 0x80004029;
    }
    return hr;
}

HRESULT WirelessEvent::ForceEvent() {
    return OnResume(100);
}

unsigned __stdcall WirelessEvent::ForceWirelessEvent(void* context) {
    static const char* const fn = "WirelessEvent::ForceWirelessEvent";
    auto* args = static_cast<ForceWirelessEventArgs*>(context);
    HRESULT uResult = S_OK;
    // Touches only the log and uResult when it ends, after the arguments (and maybe the owner) are gone.
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& out) { out(L"uResult: 0x%08lX", uResult); });
    try {
        // The stop signal ends the wait: a stopped or deleted source is never called.
        if (args->pOwner->m_hStopForcing &&
            WaitForSingleObject(args->pOwner->m_hStopForcing.Get(), args->dwWait) != WAIT_TIMEOUT) {
            uResult = E_ABORT;
            GetLog()->Write(Verbose, fn, L"Stopped before the event was forced.");
        } else if (std::shared_ptr<WirelessEvent> keep = TakeOwnerForTheCall(*args); args->bShared && !keep) {
            // The last reference went while the thread waited: the owner is being deleted.
            uResult = E_ABORT;
            GetLog()->Write(Verbose, fn, L"Stopped before the event was forced.");
        } else {
            CComBSTR name(args->csEventName.GetString());
            uResult = args->pOwner->InvokeOnEvent(0, name);
            GetLog()->Write(Verbose, fn,
                            SUCCEEDED(uResult)
                                ? L"Successfully invoked forced wireless event for %s, hr: 0x%08lX"
                                : L"FAILED to force wireless event for %s, hr: 0x%08lX",
                            args->csEventName.GetString(), uResult);
        }
    } catch (...) {
        uResult = E_UNEXPECTED;
        GetLog()->Write(Error, fn, L"UNKNOWN error occurred. uResult: 0x%08lX", uResult);
    }
    delete args;
    return static_cast<unsigned>(uResult);
}

void WirelessEvent::EndForcingThreads(bool bForAStop) {
    if (m_hStopForcing)
        SetEvent(m_hStopForcing.Get());
    // A forcing thread that let go of the last reference deletes its owner itself: it is not waited for. Nor
    // is, by a stop, one that is past its wait: it holds its owner while it calls.
    if (!Threads().Wait(kForcingThreadsStopWaitMs, [this, bForAStop](const QVVOSK::Common::ThreadMark& t) {
            return IsForcingThreadOf(t, this) && !(bForAStop && t.notAwaited->load());
        }))
        GetLog()->Write(Error, "WirelessEvent::EndForcingThreads", L"A forcing thread did not end in time.");
}

size_t WirelessEvent::ForcingThreadCount() {
    return Threads().Running(
        [this](const QVVOSK::Common::ThreadMark& t) { return IsForcingThreadOf(t, this); });
}

bool WirelessEvent::WaitForSourceThreads(DWORD timeoutMs) {
    return Threads().Wait(timeoutMs);
}
