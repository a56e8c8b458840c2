// The BIOS wireless reader: the parse of the wireless device document into records, the carry-over of a
// radio's earlier values, the change map, the remembered-device sets and the BIOS event 5 valve.
#include "BIOSWireless2.h"

#include "BiosWmiEvents.h"
#include "BrenlowHelpers.h"
#include "BrenlowStringSets.h"
#include "VoskPolicy.h"
#include "Wireless.h"
#include "WirelessPlusDM.h"

#include <BrenlowTrace.h>
#include <Madxml.h>
#include <atlbase.h>
#include <combaseapi.h>
#include <qvlog.h>

#include <mutex>
#include <vector>

using Qv::Shared::Verbose;

namespace Brenlow {

namespace {

// Option passed with each cached set key below; a volatile registry key lives in memory only, so
// the remembered device sets do not outlast a restart of the machine.
constexpr DWORD kVolatile = REG_OPTION_VOLATILE;
// The result GetWirelessPtr gives when a technology holds several records and none of them has the
// PNPID asked for.
constexpr HRESULT kNoSuchRecord = static_cast<HRESULT>(0x80073B92);

// Guards the command runner a test set; a leaf lock: the runner is copied out and run after it is let go.
std::mutex g_runnerLock;
// The runner SetCommandRunner stores; it is read and written only under g_runnerLock. While it is
// empty, Get sends commands to a device-manager command object instead.
BIOSUtils::CommandRunner& Runner() {
    static BIOSUtils::CommandRunner runner;
    return runner;
}

// Each character goes through towlower, so that the instance paths and class GUIDs added to the
// sets are stored in one case whatever case the document used; "{A5DCBF10-…}" becomes
// "{a5dcbf10-…}".
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towlower(c));
    return text;
}

// Empty or all-whitespace text gives an empty string, which the friendly-name and port-name checks
// treat as absent; "  COM3\r\n" gives "COM3".
std::wstring Trim(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t\r\n\v\f");
    if (first == std::wstring::npos)
        return {};
    const size_t last = text.find_last_not_of(L" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Removes every literal CDATA opening and closing from a device-manager text.
std::wstring WithoutCData(std::wstring text) {
    // The openings are removed first, then the closings; after an erase the search resumes at the
    // same index, because the text after it has moved left. "<![CDATA[Intel]]>" gives "Intel".
    for (const wchar_t* mark : {L"<![CDATA[", L"]]>"}) {
        const std::wstring m = mark;
        for (size_t at = text.find(m); at != std::wstring::npos; at = text.find(m, at))
            text.erase(at, m.size());
    }
    return text;
}

// The text of the element at `path` below `node`; false when it is missing.
bool ElementText(IXMLDOMNode* node, const wchar_t* path, std::wstring* text) {
    // The path is taken relative to `node`, so a bare name such as "BusType" reads a child of the
    // device node. Only the call's success counts; on failure `text` is not to be used.
    CComBSTR xpath(path);
    return SUCCEEDED(GetTextFromXmlNode(node, xpath, text));
}

// The case-free match that reads "TRUE", "true" or "True" alike, and matches the DeviceClass names
// against the class table.
bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
    return _wcsicmp(a.c_str(), b) == 0;
}

} // namespace

// Nothing needs connecting: Get builds its own command object on each call, or uses a runner, so
// it can be called without calling Connect first.
HRESULT BIOSUtils::Connect() {
    return S_OK;
}

// An empty runner puts Get back on the device-manager path. The test helper CannedBios sets a
// runner in its constructor and an empty one in its destructor.
void BIOSUtils::SetCommandRunner(CommandRunner runner) {
    std::lock_guard guard(g_runnerLock);
    Runner() = std::move(runner);
}

// Runs one BIOS wireless command and passes back, unchanged, the runner's or the command object's
// result and answer; `out` is written only by whichever of them runs.
HRESULT BIOSUtils::Get(DWORD command, VARIANT* out) {
    static const char* const fn = "BIOSUtils::Get";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // This command value is refused before any runner or command object sees it.
    if (command == 0xFFFFFFFF) {
        hr = E_INVALIDARG;
        GetLog()->Write(Verbose, fn, L"Invalid command. hr: 0x%08lX", hr);
    } else {
        // The runner is copied out and the lock let go before the call, so a runner that blocks (a
        // held or parked read) does not stop another thread from calling SetCommandRunner, and a
        // runner may itself call it without waiting on its own lock.
        CommandRunner runner;
        {
            std::lock_guard guard(g_runnerLock);
            runner = Runner();
        }
        if (runner) {
            hr = runner(command, out);
        } else {
            // A command object of the device-manager kind, for this call alone.
            QVVOSK::Common::WirelessPlusDM commands;
            hr = commands.Get(command, out);
        }
    }
    return hr;
}

// Starts with no device records, and clears the cached keys of sets 0 and 1 (device instance paths
// and class GUIDs), so entries left by an earlier reader are not read back by CopyTypeToSet.
BIOSWireless2::BIOSWireless2() {
    {
        CriticalSectionLockHolder holder(m_Lock);
        m_mapDevices.clear();
    }
    ClearCachedRegistryKey(m_SetNames[0]);
    ClearCachedRegistryKey(m_SetNames[1]);
    m_bGPSIncluded = false;
}

// Cleanup runs first so the records are gone before the kitchen is let go; a reader that called
// Release has no kitchen left here and gives nothing back.
BIOSWireless2::~BIOSWireless2() {
    Cleanup();
    // A kitchen still held is given back as it was taken: the open valve with its shut, a bare hold with
    // a disconnect.
    if (m_pKitchen) {
        if (m_bValveOpen)
            m_pKitchen->ShutValves(kBiosWirelessEventId, m_sValveName.c_str());
        else
            m_pKitchen->Disconnect();
        // Cleared so that the kitchen is given back once only.
        m_pKitchen = nullptr;
    }
}

// Clears both maps under the lock; an exception there is logged and not passed on. The stored
// document is kept, so CopyLatestData after Cleanup still copies the last answer without reading
// the BIOS again.
void BIOSWireless2::Cleanup() {
    try {
        CriticalSectionLockHolder holder(m_Lock);
        m_mapDevices.clear();
        m_mapChanges.clear();
    } catch (...) {
        GetLog()->Write(Verbose, "BIOSWireless2::Cleanup", L"unknown exception.");
    }
    ClearCachedRegistryKey(m_SetNames[0]);
    ClearCachedRegistryKey(m_SetNames[1]);
    m_bGPSIncluded = false;
}

// Reads the document once and parses it, then takes a kitchen hold whatever the read gave. The
// result returned is OpenKitchen's alone; a failed read, or an answer that is not a string, leaves
// the stored data as it was. No change map is built here, so ChangeMapEmpty stays true until the
// first UpdateBIOSWirelessState.
HRESULT BIOSWireless2::Connect(DWORD base) {
    static const char* const fn = "BIOSWireless2::Connect";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"base: %d", static_cast<int>(base));
    BIOSUtils::Connect();
    CComVariant answer;
    // Base 1 asks for the document with device-manager details; SetCommonWirelessEntries fills the
    // remembered-device sets only for that base.
    hr = Get(base == 1 ? kWirelessDeviceInfoPlusDMCommand : kWirelessDeviceInfoPlusCommand, &answer);
    if (SUCCEEDED(hr) && answer.vt == VT_BSTR) {
        // The first reading also parses under the lock: the keeper's other threads may already ask.
        CriticalSectionLockHolder holder(m_Lock);
        // Clear before Copy frees the earlier document's string before it is replaced.
        m_varLatestData.Clear();
        m_varLatestData.Copy(&answer);
        SetStateData(base, answer.bstrVal);
    }
    // Returns S_FALSE when a kitchen is already held.
    return hr = OpenKitchen();
}

// Reads the document again and stores it, parses it into the records (each new reading becoming
// current, the last one previous), then rebuilds the change map from those pairs. The result is
// the read's or the copy's; SetStateData's result does not count. On a failed read the stored
// document, records and change map stay as they were.
HRESULT BIOSWireless2::UpdateBIOSWirelessState(DWORD base, bool bResetEvents) {
    static const char* const fn = "BIOSWireless2::UpdateBIOSWirelessState";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"base: %d, bResetEvents: %d", static_cast<int>(base),
                                bResetEvents ? 1 : 0);
    CComVariant answer;
    hr = Get(base == 1 ? kWirelessDeviceInfoPlusDMCommand : kWirelessDeviceInfoPlusCommand, &answer);
    if (SUCCEEDED(hr)) {
        CriticalSectionLockHolder holder(m_Lock);
        m_varLatestData.Clear();
        // Any answer type is stored, but only a string is parsed, so for another type the change
        // map is rebuilt from the records already held.
        hr = m_varLatestData.Copy(&answer);
        if (answer.vt == VT_BSTR)
            SetStateData(base, answer.bstrVal);
        DetermineMostRecentEvent();
    }
    return hr;
}

// Copies the stored document into `out`, reading the BIOS first when nothing is stored yet, or
// when the policy asks for fresh data and the caller did not ask for the cache. Since VariantCopy
// clears its destination first, `out` must hold an initialised VARIANT.
HRESULT BIOSWireless2::CopyLatestData(DWORD base, VARIANT* out, bool bUseCache) {
    static const char* const fn = "BIOSWireless2::CopyLatestData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!out) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
    } else {
        bool empty;
        {
            CriticalSectionLockHolder holder(m_Lock);
            empty = m_varLatestData.vt == VT_EMPTY;
        }
        // The lock is let go between the check and the read, so two callers that both find nothing
        // stored may both read the BIOS; the later copy wins. With bUseCache true, a reading
        // happens only when nothing is stored.
        if (empty || (SPolicy::AlwaysRefreshBiosData() && !bUseCache))
            hr = UpdateBIOSWirelessState(base, false);
        if (SUCCEEDED(hr)) {
            CriticalSectionLockHolder holder(m_Lock);
            hr = VariantCopy(out, &m_varLatestData);
        }
    }
    return hr;
}

// S_FALSE means a kitchen was already held; otherwise the result is that of GetBiosWmiKitchen.
HRESULT BIOSWireless2::OpenKitchen() {
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace("BIOSWireless2::OpenKitchen", &hr);
    if (!m_pKitchen)
        hr = BiosWmiKitchen::GetBiosWmiKitchen(&m_pKitchen);
    return hr;
}

// Opens the BIOS event valve of kBiosWirelessEventId under `eventName` and returns whether the
// feed runs. A null callback or name gives false and leaves the kitchen alone. While a valve is
// open, a later call answers true without registering its own callback or name.
bool BIOSWireless2::StartListeningForEvents(CEventerIntf* callback, const wchar_t* eventName) {
    static const char* const fn = "BIOSWireless2::StartListeningForEvents";
    bool ok = false;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& out) { out(L"bReturn: %s", BoolText(ok)); });
    if (callback && eventName && m_bValveOpen) {
        // The valve is open already: the feed runs, and one reader holds one valve.
        ok = true;
    } else if (callback && eventName) {
        // A kitchen held since Connect is reused rather than taken again.
        HRESULT hr = m_pKitchen ? S_OK : BiosWmiKitchen::GetBiosWmiKitchen(&m_pKitchen);
        if (SUCCEEDED(hr) && m_pKitchen) {
            hr = m_pKitchen->OpenValves(callback, kBiosWirelessEventId, eventName);
            if (SUCCEEDED(hr)) {
                m_bValveOpen = true;
                // The name is kept because ShutValves, in StopListeningForEvents and the
                // destructor, needs the same name that opened the valve.
                m_sValveName = eventName;
                ok = true;
            } else {
                // The hold of a kitchen whose valve did not open goes back at once.
                m_pKitchen->Disconnect();
                m_pKitchen = nullptr;
            }
        } else {
            // Nothing is given back here: the kitchen was not obtained, or came back null.
            m_pKitchen = nullptr;
        }
    }
    return ok;
}

// Gives back whatever this reader holds: a shut for an open valve, a disconnect for a bare hold.
// S_FALSE when no kitchen is held; the valve state is reset whatever the call returned.
HRESULT BIOSWireless2::StopListeningForEvents() {
    static const char* const fn = "BIOSWireless2::StopListeningForEvents";
    HRESULT hr = S_FALSE;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (m_pKitchen) {
        // Shuts the valve this reader opened (its own name), which also gives back the kitchen hold.
        hr = m_bValveOpen ? m_pKitchen->ShutValves(kBiosWirelessEventId, m_sValveName.c_str())
                          : m_pKitchen->Disconnect();
        m_bValveOpen = false;
        m_sValveName.clear();
        m_pKitchen = nullptr;
    }
    return hr;
}

// Forgets the kitchen and the valve without a shut or a disconnect, so neither
// StopListeningForEvents nor the destructor gives them back afterwards.
void BIOSWireless2::Release() {
    CBrenlowFunctionTrace trace("BIOSWireless2::Release");
    m_pKitchen = nullptr;
    m_bValveOpen = false;
    m_sValveName.clear();
}

// Copies one remembered set into `out`: set 0 holds lowercased device instance paths, set 1
// lowercased class GUIDs and set 3 port names, as SetCommonWirelessEntries adds them. `out` is
// cleared before any check, so it is empty on every failure after the null test.
HRESULT BIOSWireless2::CopyTypeToSet(DWORD index, std::set<std::wstring>* out) {
    static const char* const fn = "BIOSWireless2::CopyTypeToSet";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!out) {
        hr = E_POINTER;
    } else {
        out->clear();
        try {
            CriticalSectionLockHolder holder(m_Lock);
            // Four sets, 0 to 3; a larger index gives E_INVALIDARG with `out` left empty. Any
            // exception in the key's open or copy becomes E_UNEXPECTED.
            if (index > 3) {
                hr = E_INVALIDARG;
            } else {
                CRegKey key;
                hr = OpenCachedRegistryKey(&key, kVolatile, m_SetNames[index]);
                if (SUCCEEDED(hr))
                    hr = CopyRegToSetI(key, *out);
            }
        } catch (...) {
            hr = E_UNEXPECTED;
        }
    }
    return hr;
}

// Maps a case-free technology name to its code: "bluetooth" gives GWIDS_WLESSTYPE_BT and S_OK. A
// null or unknown text writes GWIDS_WLESSTYPE_UNKNOWN and returns E_INVALIDARG; a null `code`
// returns E_POINTER and writes nothing.
HRESULT BIOSWireless2::TechTypeCodeFromString(const wchar_t* text, INT32* code) {
    static const char* const fn = "BIOSWireless2::TechTypeCodeFromString";
    HRESULT hr = E_INVALIDARG;
    INT32 eTechTypeCode = GWIDS_WLESSTYPE_UNKNOWN;
    CBrenlowFunctionTrace trace(fn, &hr, L"csTechType: %s", text ? text : L"(null)");
    trace.OnExit([&](const auto& out) {
        out(L"hr: 0x%08lX, eTechTypeCode: %s", hr, TechTypeCodeToString(eTechTypeCode));
    });
    if (!code)
        return hr = E_POINTER;
    const std::pair<const wchar_t*, INT32> names[] = {{L"WLAN", GWIDS_WLESSTYPE_WLAN},
                                                      {L"BLUETOOTH", GWIDS_WLESSTYPE_BT},
                                                      {L"WWAN", GWIDS_WLESSTYPE_WWAN},
                                                      {L"GPS", GWIDS_WLESSTYPE_GPS}};
    // The loop does not stop at a match; the four names differ, so at most one entry sets the
    // code.
    for (const auto& [name, value] : names)
        if (text && _wcsicmp(text, name) == 0) {
            eTechTypeCode = value;
            hr = S_OK;
        }
    *code = eTechTypeCode;
    return hr;
}

// Parses one wireless device document into the records: the GPS flag is read again from each
// document, then each Device node with a known TechnologyType goes to ProcessXmlData. A device
// whose handling fails is skipped and the result stays S_OK. Records of radios missing from this
// document are not removed, so they keep their last values.
HRESULT BIOSWireless2::SetStateData(DWORD base, BSTR text) {
    static const char* const fn = "BIOSWireless2::SetStateData";
    HRESULT result = S_OK;
    CBrenlowFunctionTrace trace(fn, &result);
    Qv::Shared::CMadXml xml;
    if (FAILED(xml.MADLoadXmlFromString(text)) || !xml.GetDocument())
        return result = E_FAIL;
    IXMLDOMDocument* doc = xml.GetDocument();
    std::wstring gps;
    // A missing GPSIncluded element reads as false.
    m_bGPSIncluded =
        ElementText(doc, L"/GetWirelessDeviceInfoOutput/Output/Data/Capabilities/GlobalFeatures/GPSIncluded",
                    &gps) &&
        EqualNoCase(gps, L"TRUE");
    CComPtr<IXMLDOMNodeList> devices;
    CComBSTR path(L"/GetWirelessDeviceInfoOutput/Output/Data/Devices/Device");
    // A document without a Devices list is not an error; the records stay as they were.
    if (FAILED(doc->selectNodes(path, &devices)) || !devices)
        return S_OK;
    LONG count = 0;
    // If get_length fails, count stays 0 and no device is read.
    devices->get_length(&count);
    for (LONG i = 0; i < count; ++i) {
        CComPtr<IXMLDOMNode> device;
        if (FAILED(devices->get_item(i, &device)) || !device)
            continue;
        std::wstring tech;
        if (!ElementText(device, L"TechnologyType", &tech))
            continue;
        INT32 code = 0;
        HRESULT hr = TechTypeCodeFromString(tech.c_str(), &code);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"Error retrieving Technology Type Code for %s, hr: 0x%08lX",
                            tech.c_str(), hr);
            continue;
        }
        // The result is not kept: one failing device does not stop the others.
        ProcessXmlData(base, device, tech, code);
    }
    return S_OK;
}

// Sends a device node to the adder of its kind once the code is known to be in 1..4 and to match
// its own name; "WLAN" with the Bluetooth code gives E_INVALIDARG. The range check also keeps the
// names table of AddRadioEntry in bounds.
HRESULT BIOSWireless2::ProcessXmlData(DWORD base, IXMLDOMNode* device, const std::wstring& tech, INT32 code) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::ProcessXmlData", &hr);
    INT32 check = 0;
    if (!device)
        hr = E_POINTER;
    else if (code < 1 || code > 4 || FAILED(TechTypeCodeFromString(tech.c_str(), &check)) || check != code)
        hr = E_INVALIDARG;
    else if (code == GWIDS_WLESSTYPE_WLAN)
        hr = AddWlanEntry(base, device);
    else if (code == GWIDS_WLESSTYPE_BT)
        hr = AddBluetoothEntry(base, device);
    else if (code == GWIDS_WLESSTYPE_WWAN)
        hr = AddWwanEntry(base, device);
    else
        hr = AddGpsEntry(base, device);
    return hr;
}

// The raw pointer is kept because the record is moved into AddRadioEntry; the lambda runs inside
// that call, before AddEntry takes ownership, so the pointer and the reference captures are still
// valid when it runs.
HRESULT BIOSWireless2::AddWlanEntry(DWORD base, IXMLDOMNode* device) {
    static const char* const fn = "BIOSWireless2::AddWlanEntry";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    auto record = std::make_unique<WLANDeviceInfo>();
    WLANDeviceInfo* wlan = record.get();
    hr = AddRadioEntry(base, GWIDS_WLESSTYPE_WLAN, std::move(record), device, [&] {
        // A missing or unreadable LANWANSwitching fails the whole entry, so that WLAN radio is not
        // added or updated by this reading.
        return ReadFeatureFlag(fn, device, L"WLANFeatures/LANWANSwitching",
                               L"FAILED to Get WLANFeatures/LANWANSwitching",
                               L"FAILED to SetEthernetLinkUp with %s", GWIDS_WLESSTYPE_WLAN, wlan,
                               &WLANDeviceInfo::GetEthernetLinkUp, &WLANDeviceInfo::SetEthernetLinkUp);
    });
    return hr;
}

HRESULT BIOSWireless2::AddBluetoothEntry(DWORD base, IXMLDOMNode* device) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::AddBluetoothEntry", &hr);
    // Bluetooth has no feature of its own, so only the common elements are read.
    hr = AddRadioEntry(base, GWIDS_WLESSTYPE_BT, std::make_unique<WirelessDeviceInfo>(), device, nullptr);
    return hr;
}

HRESULT BIOSWireless2::AddWwanEntry(DWORD base, IXMLDOMNode* device) {
    static const char* const fn = "BIOSWireless2::AddWwanEntry";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    auto record = std::make_unique<WWANDeviceInfo>();
    WWANDeviceInfo* wwan = record.get();
    hr = AddRadioEntry(base, GWIDS_WLESSTYPE_WWAN, std::move(record), device, [&] {
        // As for WLAN, a missing or unreadable SIMCardAccess fails the whole WWAN entry.
        return ReadFeatureFlag(fn, device, L"WWANFeatures/SIMCardAccess",
                               L"FAILED to Get WWANFeatures/SIMCardAccess",
                               L"FAILED to SetWWANSIMEnabled with %s", GWIDS_WLESSTYPE_WWAN, wwan,
                               &WWANDeviceInfo::GetWWANSIMEnabled, &WWANDeviceInfo::SetWWANSIMEnabled);
    });
    return hr;
}

// Reads one boolean feature into a kind's previous and current pair. With an earlier record
// holding true and the text "FALSE", the setter is called with true and then false, so
// SetChangedData later finds current and previous differ and marks the feature changed.
template <class Kind>
HRESULT BIOSWireless2::ReadFeatureFlag(const char* fn, IXMLDOMNode* device, const wchar_t* path,
                                       const wchar_t* missing, const wchar_t* refused, INT32 code,
                                       Kind* record, bool (Kind::*get)() const, HRESULT (Kind::*set)(bool)) {
    std::wstring text;
    if (!ElementText(device, path, &text)) {
        GetLog()->Write(Verbose, fn, missing);
        // Missing element: the record is dropped by AddRadioEntry before it reaches the map.
        return E_FAIL;
    }
    bool value = false;
    if (HRESULT bad = StringToBool(text.c_str(), &value); FAILED(bad)) {
        GetLog()->Write(Verbose, fn, refused, text.c_str());
        // StringToBool's own failure is passed back, after the refused text is logged.
        return bad;
    }
    // The pair starts from the radio's last value (or this one, for a radio seen first), so that it shows a
    // change of this feature and nothing else.
    auto* earlier = dynamic_cast<Kind*>(EarlierRecord(code, record));
    (record->*set)(earlier ? (earlier->*get)() : value);
    (record->*set)(value);
    return S_OK;
}

// GPS, like Bluetooth, has only the common elements.
HRESULT BIOSWireless2::AddGpsEntry(DWORD base, IXMLDOMNode* device) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::AddGpsEntry", &hr);
    hr = AddRadioEntry(base, GWIDS_WLESSTYPE_GPS, std::make_unique<WirelessDeviceInfo>(), device, nullptr);
    return hr;
}

// Builds one record and stores it: FindAndAssignInitialValuesEntry reads the common elements,
// which gives the PNPID, and then copies the earlier record of that PNPID over them; the features
// and a second read of the common elements then lay the new reading on top. Any failure returns
// before AddEntry, so the unique_ptr deletes the record and the map keeps the radio's earlier
// record.
HRESULT BIOSWireless2::AddRadioEntry(DWORD base, INT32 code, std::unique_ptr<WirelessDeviceInfo> record,
                                     IXMLDOMNode* device, const std::function<HRESULT()>& readFeatures) {
    // S_FALSE, no earlier record of this PNPID, is a success here: a radio seen first goes on.
    HRESULT hr = FindAndAssignInitialValuesEntry(base, code, record.get(), device);
    if (FAILED(hr))
        return hr;
    if (readFeatures && FAILED(hr = readFeatures()))
        return hr;
    // Every kind reads the common elements again, so that each pair holds the last reading as previous and
    // this one as current.
    hr = SetCommonWirelessEntries(base, device, record.get());
    if (FAILED(hr))
        return hr;
    // Indexed by the code ProcessXmlData checked to be 1 to 4; entry 0 is never used.
    static const wchar_t* const names[] = {L"", L"WLAN", L"BLUETOOTH", L"WWAN", L"GPS"};
    if (FAILED(hr = record->SetTechnologyType(names[code])))
        return hr;
    // Ownership moves into the map; no pointer to the record is kept here.
    return AddEntry(base, code, std::move(record));
}

// Reads the common elements into `record`. Missing ids leave the field as it was, which on the
// second read is the earlier record's value; missing states become "FALSE". The result is S_FALSE
// for an empty or refused port name, otherwise that of the last set entry added; a null device or
// record gives E_POINTER.
HRESULT BIOSWireless2::SetCommonWirelessEntries(DWORD base, IXMLDOMNode* device, WirelessDeviceInfo* record) {
    static const char* const fn = "BIOSWireless2::SetCommonWirelessEntries";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!device || !record)
        return hr = E_POINTER;
    std::wstring text;
    struct Entry {
        const wchar_t* element;
        HRESULT (WirelessDeviceInfo::*set)(const wchar_t*);
        const wchar_t* missing; // the line of an element that is not there
        const wchar_t* refused; // the line of a text the setter refuses
    };
    const Entry ids[] = {{L"BusType", &WirelessDeviceInfo::SetBusType, L"FAILED to Get BusType",
                          L"FAILED to SetBusType with %s"},
                         {L"VendorID", &WirelessDeviceInfo::SetVendorID, L"FAILED to Get VendorID",
                          L"FAILED to SetVendorID with %s"},
                         {L"DeviceID", &WirelessDeviceInfo::SetDeviceID, L"FAILED to Get DeviceID",
                          L"FAILED to SetDeviceID with %s"},
                         {L"SubVendorID", &WirelessDeviceInfo::SetSubVendorID, L"FAILED to Get SubVendorID",
                          L"FAILED to SetSubVendorID with %s"},
                         {L"SubSystemID", &WirelessDeviceInfo::SetSubSystemID, L"FAILED to Get SubSystemID",
                          L"FAILED to SetSubSystemID with %s"},
                         {L"PowerSource", &WirelessDeviceInfo::SetPowerSource, L"FAILED to Get PowerSource",
                          L"FAILED to SetPowerSource with %s"}};
    for (const Entry& e : ids) {
        // A refused text is logged only; the loop goes on to the next element and hr is unchanged.
        if (!ElementText(device, e.element, &text))
            GetLog()->Write(Verbose, fn, e.missing);
        else if (FAILED((record->*e.set)(text.c_str())))
            GetLog()->Write(Verbose, fn, e.refused, text.c_str());
    }
    const Entry states[] = {{L"CurrentState", &WirelessDeviceInfo::SetHWDeviceOn,
                             L"FAILED to Get CurrentState", L"FAILED to SetHWDeviceOn with %s"},
                            {L"LastRequestedState/WMI", &WirelessDeviceInfo::SetWMIOn,
                             L"FAILED to Get LastRequestedState/WMI", L"FAILED to SetWMIOn with %s"},
                            {L"LastRequestedState/F10", &WirelessDeviceInfo::SetF10Enabled,
                             L"FAILED to Get LastRequestedState/F10", L"FAILED to SetF10Enabled with %s"},
                            {L"LastRequestedState/HardwareButton", &WirelessDeviceInfo::SetButtonEnabled,
                             L"FAILED to Get LastRequestedState/HardwareButton",
                             L"FAILED to SetButtonEnabled with %s"}};
    for (const Entry& e : states) {
        // Writing "FALSE" for a missing state makes a state that vanishes read as off, instead of
        // keeping the earlier record's copied value.
        if (!ElementText(device, e.element, &text)) {
            GetLog()->Write(Verbose, fn, e.missing);
            (record->*e.set)(L"FALSE");
        } else if (FAILED((record->*e.set)(text.c_str()))) {
            GetLog()->Write(Verbose, fn, e.refused, text.c_str());
        }
    }
    // The PNPID is the key of the record in m_mapDevices; CDATA marks are removed but spaces are
    // not trimmed.
    if (ElementText(device, L"DeviceManager/Device/PNPID", &text)) {
        if (FAILED(record->SetPNPID(WithoutCData(text).c_str())))
            GetLog()->Write(Verbose, fn,
                            L"FAILED to Get OPTIONAL node DeviceManager/Device/PNPID. No error reported. "
                            L"SetPNPID with %s",
                            text.c_str());
    } else {
        GetLog()->Write(Verbose, fn, L"FAILED to Get OPTIONAL node DeviceManager/PNPID. No error reported");
    }
    if (ElementText(device, L"DeviceManager/Device/FriendlyName", &text)) {
        // An empty name, after trimming, leaves the record's name and hr as they were.
        const std::wstring name = Trim(WithoutCData(text));
        if (name.empty())
            GetLog()->Write(Verbose, fn, L"Setting hr to S_FALSE - friendly name is empty");
        else if (FAILED(record->SetFriendlyName(name)))
            GetLog()->Write(Verbose, fn, L"FAILED to SetFriendlyName with %s", name.c_str());
    } else {
        GetLog()->Write(Verbose, fn,
                        L"FAILED to Get OPTIONAL node DeviceManager/Device/FriendlyName. No error reported");
    }
    // The port name is trimmed and, once the record accepts it, added to set 3.
    if (ElementText(device, L"DeviceManager/Device/PortName", &text)) {
        const std::wstring port = Trim(WithoutCData(text));
        if (port.empty()) {
            hr = S_FALSE;
            GetLog()->Write(Verbose, fn, L"Setting hr to S_FALSE due to empty port name");
        } else if (FAILED(record->SetPortName(port.c_str()))) {
            hr = S_FALSE;
            GetLog()->Write(Verbose, fn, L"SetPortName('%s') FAILED.  Setting hr to S_FALSE.", port.c_str());
        } else {
            // hr now takes the registry add's result, replacing any earlier S_FALSE or success.
            hr = AddCachedRegistryEntry(m_SetNames[3].c_str(), kVolatile, port);
        }
    } else {
        GetLog()->Write(Verbose, fn,
                        L"FAILED to Get OPTIONAL node DeviceManager/Device/PortName. No error reported");
    }
    // Only the device-manager document (base 1) fills sets 0, 1 and 3 from the managed devices;
    // with another base only the port name above reaches a set.
    if (base == 1) {
        CComPtr<IXMLDOMNodeList> managed;
        CComBSTR path(L"DeviceManager/Device");
        LONG count = 0;
        // A failed selection leaves count at 0, so no managed device is read.
        if (SUCCEEDED(device->selectNodes(path, &managed)) && managed)
            managed->get_length(&count);
        struct ClassGuids {
            const wchar_t* name;
            std::vector<const wchar_t*> guids;
        };
        // Class names, matched without case, with the GUID strings each adds to set 1; Bluetooth
        // adds two.
        static const ClassGuids classes[] = {
            {L"USB", {L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}"}},
            {L"Net", {L"{AD498944-762F-11D0-8DCB-00C04FC3358C}"}},
            {L"Ports", {L"{86E0D1E0-8089-11D0-9CE4-08003E301F73}"}},
            {L"Modem", {L"{2C7089AA-2E0E-11D1-B114-00C04FC2AAE4}"}},
            {L"Bluetooth",
             {L"{E0CBF06C-CD8B-4647-BB8A-263B43F0F974}", L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}"}}};
        // Each managed device adds its lowercased instance path to set 0, its lowercased class
        // GUID and the GUIDs of its class name to set 1, and its port name, untrimmed, to set 3;
        // each add replaces hr.
        for (LONG i = 0; i < count; ++i) {
            CComPtr<IXMLDOMNode> dm;
            if (FAILED(managed->get_item(i, &dm)) || !dm)
                continue;
            if (ElementText(dm, L"DeviceInstancePath", &text) && !text.empty())
                hr = AddCachedRegistryEntry(m_SetNames[0].c_str(), kVolatile, Lower(text));
            if (ElementText(dm, L"DeviceClassGUID", &text) && !text.empty())
                hr = AddCachedRegistryEntry(m_SetNames[1].c_str(), kVolatile, Lower(text));
            // DeviceClass "bluetooth" adds both lowercased GUIDs of the Bluetooth entry.
            if (ElementText(dm, L"DeviceClass", &text))
                for (const ClassGuids& c : classes)
                    if (EqualNoCase(text, c.name))
                        for (const wchar_t* guid : c.guids)
                            hr = AddCachedRegistryEntry(m_SetNames[1].c_str(), kVolatile, Lower(guid));
            if (ElementText(dm, L"PortName", &text) && !text.empty())
                hr = AddCachedRegistryEntry(m_SetNames[3].c_str(), kVolatile, text);
        }
    }
    // Present is set only when the final hr succeeded; S_FALSE from an empty port name still
    // counts as success.
    if (SUCCEEDED(hr))
        record->SetPresent(true);
    return hr;
}

// The stored record of the same technology and PNPID, or null when there is none, the PNPID can't
// be read, or the stored record is `record` itself. The pointer is used after the lock is let go,
// so it stays valid only until the map's entry is replaced.
WirelessDeviceInfo* BIOSWireless2::EarlierRecord(INT32 code, const WirelessDeviceInfo* record) {
    std::wstring pnpId;
    if (FAILED(record->GetPNPID(&pnpId)))
        return nullptr;
    CriticalSectionLockHolder holder(m_Lock);
    auto tech = m_mapDevices.find(code);
    if (tech == m_mapDevices.end())
        return nullptr;
    auto found = tech->second.find(pnpId);
    return found == tech->second.end() || found->second.get() == record ? nullptr : found->second.get();
}

// Fills `record` from the device node, then, when a record with its PNPID is stored under `code`,
// copies that whole record over it. S_FALSE when no earlier record exists, and `record` then keeps
// what was just read.
HRESULT BIOSWireless2::FindAndAssignInitialValuesEntry(DWORD base, INT32 code, WirelessDeviceInfo* record,
                                                       IXMLDOMNode* device) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::FindAndAssignInitialValuesEntry", &hr);
    if (!record)
        return hr = E_POINTER;
    if (FAILED(hr = SetCommonWirelessEntries(base, device, record)))
        return hr;
    std::wstring pnpId;
    if (FAILED(hr = record->GetPNPID(&pnpId)))
        return hr;
    CriticalSectionLockHolder holder(m_Lock);
    auto tech = m_mapDevices.find(code);
    if (tech == m_mapDevices.end())
        return hr = S_FALSE;
    auto found = tech->second.find(pnpId);
    if (found == tech->second.end())
        return hr = S_FALSE;
    if (found->second.get() != record)
        *record = *found->second;
    return hr = S_OK;
}

// Stores `record` under its technology and PNPID, creating the technology's table on first use. A
// different record of the same PNPID is erased and replaced, so a second reading of a WLAN radio
// replaces its first. A thrown exception gives E_UNEXPECTED.
HRESULT BIOSWireless2::AddEntry(DWORD base, INT32 code, std::unique_ptr<WirelessDeviceInfo> record) {
    static const char* const fn = "BIOSWireless2::AddEntry";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"base: %d, eTechTypeCode: %s", static_cast<int>(base),
                                TechTypeCodeToString(code));
    std::wstring pnpId;
    hr = record->GetPNPID(&pnpId);
    if (FAILED(hr))
        return hr;
    try {
        CriticalSectionLockHolder holder(m_Lock);
        auto& table = m_mapDevices[code];
        auto found = table.find(pnpId);
        if (found != table.end()) {
            GetLog()->Write(Verbose, fn, L"Duplicate entry found for PNPID: %s", pnpId.c_str());
            if (found->second.get() == record.get())
                return hr = S_OK;
            GetLog()->Write(Verbose, fn, L"Not the same WirelessDeviceInfo though!");
            // The new GPS object takes the stored record's data before the old one is erased, so a
            // GPS radio's values stay those it had when first stored.
            if (code == GWIDS_WLESSTYPE_GPS) {
                GetLog()->Write(Verbose, fn, L"Keeping original data for GPS");
                *record = *found->second;
            }
            table.erase(found);
        }
        table[pnpId] = std::move(record);
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    return hr;
}

// Finds the record to read: no table or an empty one gives E_NOINTERFACE. A table holding a single
// record gives that record whatever `pnpId` is, even null or not matching; with several, a null
// PNPID gives E_POINTER and an unknown one gives kNoSuchRecord.
HRESULT BIOSWireless2::GetWirelessPtr(INT32 tech, const wchar_t* pnpId, WirelessDeviceInfo** record) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::GetWirelessPtr", &hr);
    CriticalSectionLockHolder holder(m_Lock);
    auto found = m_mapDevices.find(tech);
    if (found == m_mapDevices.end() || found->second.empty())
        return hr = E_NOINTERFACE;
    if (found->second.size() == 1) {
        *record = found->second.begin()->second.get();
        return hr;
    }
    if (!pnpId)
        return hr = E_POINTER;
    auto entry = found->second.find(pnpId);
    if (entry == found->second.end())
        return hr = kNoSuchRecord;
    *record = entry->second.get();
    return hr;
}

// The technology's first record in the table's order, for callers that name no PNPID; with one
// radio of a kind, that is the radio.
HRESULT BIOSWireless2::GetWirelessPtr(INT32 tech, WirelessDeviceInfo** record) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::GetWirelessPtr", &hr);
    CriticalSectionLockHolder holder(m_Lock);
    auto found = m_mapDevices.find(tech);
    if (found == m_mapDevices.end() || found->second.empty())
        return hr = E_NOINTERFACE;
    *record = found->second.begin()->second.get();
    return hr;
}

// Shared body of the getters: finds the record under m_Lock and lets `read` fill `out`. A null
// `out` gives E_POINTER without a lookup; a lookup that succeeds but yields no record gives
// E_UNEXPECTED. `read` may refuse a record of the wrong kind with its own result.
template <class T>
HRESULT BIOSWireless2::GetData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId, T* out,
                               Field<T> read) {
    HRESULT hr = S_OK;
    // Most getters' entry lines carry no text.
    CBrenlowFunctionTrace trace(fn, &hr, entry ? entry : L"", TechTypeCodeToString(tech),
                                pnpId ? pnpId : L"");
    if (!out) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
    } else {
        CriticalSectionLockHolder holder(m_Lock);
        WirelessDeviceInfo* record = nullptr;
        // The lookup takes m_Lock again on this same thread while it is held here.
        hr = GetWirelessPtr(tech, pnpId, &record);
        if (SUCCEEDED(hr))
            hr = record ? read(*record, out) : E_UNEXPECTED;
    }
    return hr;
}

// These wrappers only fix the value type; each one passes its arguments to GetData unchanged.
HRESULT BIOSWireless2::GetBoolData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId,
                                   bool* out, Field<bool> read) {
    return GetData(fn, entry, tech, pnpId, out, read);
}

HRESULT BIOSWireless2::GetWordData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId,
                                   WORD* out, Field<WORD> read) {
    return GetData(fn, entry, tech, pnpId, out, read);
}

HRESULT BIOSWireless2::GetByteData(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId,
                                   BYTE* out, Field<BYTE> read) {
    return GetData(fn, entry, tech, pnpId, out, read);
}

HRESULT BIOSWireless2::GetString(const char* fn, const wchar_t* entry, INT32 tech, const wchar_t* pnpId,
                                 std::wstring* out, Field<std::wstring> read) {
    return GetData(fn, entry, tech, pnpId, out, read);
}

// Each expansion defines a getter that reads the accessor of the same name from the record GetData
// finds, and never fails once a record is found.
#define QV_BOOL_GETTER(Name)                                                                                 \
    HRESULT BIOSWireless2::Name(INT32 tech, const wchar_t* pnpId, bool* out) {                               \
        return GetBoolData("BIOSWireless2::" #Name, nullptr, tech, pnpId, out,                               \
                           [](const WirelessDeviceInfo& r, bool* o) {                                        \
                               *o = r.Name();                                                                \
                               return S_OK;                                                                  \
                           });                                                                               \
    }
// The current and previous values SetChangedData compares in pairs.
QV_BOOL_GETTER(GetPresent)
QV_BOOL_GETTER(GetHWDeviceOn)
QV_BOOL_GETTER(GetWMIOn)
QV_BOOL_GETTER(GetF10Enabled)
QV_BOOL_GETTER(GetButtonEnabled)
QV_BOOL_GETTER(GetPresentPrevious)
QV_BOOL_GETTER(GetHWDeviceOnPrevious)
QV_BOOL_GETTER(GetWMIOnPrevious)
QV_BOOL_GETTER(GetF10EnabledPrevious)
QV_BOOL_GETTER(GetButtonEnabledPrevious)
#undef QV_BOOL_GETTER

// The kinds' own pairs: a record of another kind has none to read.
#define QV_KIND_GETTER(Name, Kind)                                                                           \
    HRESULT BIOSWireless2::Name(INT32 tech, const wchar_t* pnpId, bool* out) {                               \
        return GetBoolData("BIOSWireless2::" #Name, nullptr, tech, pnpId, out,                               \
                           [](const WirelessDeviceInfo& r, bool* o) {                                        \
                               auto* kind = dynamic_cast<const Kind*>(&r);                                   \
                               if (!kind)                                                                    \
                                   return E_UNEXPECTED;                                                      \
                               *o = kind->Name();                                                            \
                               return S_OK;                                                                  \
                           });                                                                               \
    }
QV_KIND_GETTER(GetEthernetLinkUp, WLANDeviceInfo)
QV_KIND_GETTER(GetEthernetLinkUpPrevious, WLANDeviceInfo)
QV_KIND_GETTER(GetWWANSIMEnabled, WWANDeviceInfo)
QV_KIND_GETTER(GetWWANSIMEnabledPrevious, WWANDeviceInfo)
#undef QV_KIND_GETTER

#define QV_VALUE_GETTER(Name, Type, Routine, Entry)                                                          \
    HRESULT BIOSWireless2::Name(INT32 tech, const wchar_t* pnpId, Type* out) {                               \
        return Routine("BIOSWireless2::" #Name, Entry, tech, pnpId, out,                                     \
                       [](const WirelessDeviceInfo& r, Type* o) {                                            \
                           *o = r.Name();                                                                    \
                           return S_OK;                                                                      \
                       });                                                                                   \
    }
QV_VALUE_GETTER(GetVendorID, WORD, GetWordData, nullptr)
QV_VALUE_GETTER(GetDeviceID, WORD, GetWordData, nullptr)
QV_VALUE_GETTER(GetSubVendorID, WORD, GetWordData, nullptr)
QV_VALUE_GETTER(GetSubSystemID, WORD, GetWordData, nullptr)
QV_VALUE_GETTER(GetPowerSource, BYTE, GetByteData, nullptr)
QV_VALUE_GETTER(GetBusTypeCode, BYTE, GetByteData, L"eTechnologyTypeCode: %s, PNPID: %s")
QV_VALUE_GETTER(GetBusType, std::wstring, GetString, L"eTechnologyTypeCode: %s, sPNPID: %s")
QV_VALUE_GETTER(GetPortName, std::wstring, GetString, L"eTechnologyTypeCode: %s, sPNPID: %s")
QV_VALUE_GETTER(GetFriendlyName, std::wstring, GetString, L"TechnologyTypeCode: %s, sPNPID: %s")
#undef QV_VALUE_GETTER

HRESULT BIOSWireless2::GetPNPID(INT32 tech, std::wstring* out) {
    // The PNPID of the technology's first record, as GetWirelessPtr without a PNPID chooses it;
    // with no record of that technology the result is E_NOINTERFACE.
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::GetPNPID", &hr);
    if (!out) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, "BIOSWireless2::GetPNPID", L"NULL value. hr: 0x%08lX", hr);
        return hr;
    }
    CriticalSectionLockHolder holder(m_Lock);
    WirelessDeviceInfo* record = nullptr;
    hr = GetWirelessPtr(tech, &record);
    if (FAILED(hr))
        return hr;
    return hr = record->GetPNPID(out);
}

// Fills `change` for one record: each flag is 1 when the current and previous values differ. The
// five common pairs are checked for each kind, with Ethernet link for WLAN and SIM access for
// WWAN. Another code gives E_INVALIDARG after the flags have been zeroed; a getter's failure
// returns at once with the flags set so far.
HRESULT BIOSWireless2::SetChangedData(INT32 code, const std::wstring& pnpId, WirelessChangeData* change) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::SetChangedData", &hr);
    if (!change) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, "BIOSWireless2::SetChangedData", L"NULL value. hr: 0x%08lX", hr);
        return hr;
    }
    *change = WirelessChangeData{};
    change->TechTypeCode = code;
    using Getter = HRESULT (BIOSWireless2::*)(INT32, const wchar_t*, bool*);
    struct Pair {
        Getter current, previous;
        BYTE WirelessChangeData::*flag;
    };
    std::vector<Pair> pairs = {
        {&BIOSWireless2::GetPresent, &BIOSWireless2::GetPresentPrevious, &WirelessChangeData::PresentChanged},
        {&BIOSWireless2::GetHWDeviceOn, &BIOSWireless2::GetHWDeviceOnPrevious,
         &WirelessChangeData::HWDeviceOnChanged},
        {&BIOSWireless2::GetWMIOn, &BIOSWireless2::GetWMIOnPrevious, &WirelessChangeData::WMIOnChanged},
        {&BIOSWireless2::GetF10Enabled, &BIOSWireless2::GetF10EnabledPrevious,
         &WirelessChangeData::F10EnabledChanged},
        {&BIOSWireless2::GetButtonEnabled, &BIOSWireless2::GetButtonEnabledPrevious,
         &WirelessChangeData::ButtonEnabledChanged}};
    if (code == GWIDS_WLESSTYPE_WLAN)
        pairs.push_back({&BIOSWireless2::GetEthernetLinkUp, &BIOSWireless2::GetEthernetLinkUpPrevious,
                         &WirelessChangeData::EthernetLinkUpChanged});
    else if (code == GWIDS_WLESSTYPE_WWAN)
        pairs.push_back({&BIOSWireless2::GetWWANSIMEnabled, &BIOSWireless2::GetWWANSIMEnabledPrevious,
                         &WirelessChangeData::WWANSIMEnabledChanged});
    else if (code != GWIDS_WLESSTYPE_BT && code != GWIDS_WLESSTYPE_GPS)
        return hr = E_INVALIDARG;
    for (const Pair& p : pairs) {
        bool current = false, previous = false;
        // These getters look up by PNPID, but when a technology holds one record they return it
        // whatever PNPID is given.
        hr = (this->*p.current)(code, pnpId.c_str(), &current);
        if (SUCCEEDED(hr))
            hr = (this->*p.previous)(code, pnpId.c_str(), &previous);
        if (FAILED(hr))
            return hr;
        // WMIOn current true and previous false gives WMIOnChanged 1; equal values give 0.
        change->*p.flag = current != previous ? 1 : 0;
    }
    return hr = S_OK;
}

// Rebuilds the change map from every stored record, so that it describes the last reading only. hr
// collects the records' results; the first failure ends the pass with the map holding only the
// records done before it.
HRESULT BIOSWireless2::DetermineMostRecentEvent() {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace("BIOSWireless2::DetermineMostRecentEvent", &hr);
    CriticalSectionLockHolder holder(m_Lock);
    m_mapChanges.clear();
    for (const auto& [code, records] : m_mapDevices) {
        for (const auto& [pnpId, record] : records) {
            WirelessChangeData change;
            hr |= SetChangedData(code, pnpId, &change);
            if (FAILED(hr))
                return hr;
            m_mapChanges[code][pnpId] = change;
        }
    }
    return hr;
}

// A copy under the lock, so the caller's map does not change when a later reading rebuilds the
// map.
WirelessChangeMap BIOSWireless2::CopyChangeMap() {
    CriticalSectionLockHolder holder(m_Lock);
    return m_mapChanges;
}

// True before the first UpdateBIOSWirelessState that finds a record, and after Cleanup; Connect
// does not fill the map.
bool BIOSWireless2::ChangeMapEmpty() {
    CriticalSectionLockHolder holder(m_Lock);
    return m_mapChanges.empty();
}

} // namespace Brenlow
