// The wireless state keeper: discovery of the radios in the device manager, the Native Wi-Fi watcher's
// life, and the BIOS and Native Wi-Fi entries that call the owner back.
#include "WirelessDevicesState.h"

#include <BrenlowRegistryKeys.h>
#include "QvqDevices.h"
#include "QvqText.h"
#include "VoskPolicy.h"
#include "WirelessXmlText.h"

#include <BrenlowEventNames.h>
#include <BrenlowTrace.h>
#include <atlbase.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <devguid.h>
#include <combaseapi.h>
#include <comdef.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using Qv::Shared::Verbose;

namespace Brenlow {

using Qv::Shared::CDevInfoSet;
using Qv::Shared::CScopedHandle;

namespace {

// Interface and setup class GUIDs used both to enumerate devices and as device-notification
// filters; OnDeviceChange compares an event's class GUID against the same constants to choose a
// handler.
constexpr GUID kNdisLanClass = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
constexpr GUID kBthPortInterface = {
    0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
constexpr GUID kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kSerenumBusEnumerator = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Used only by DiscoverFromBIOS: a GetPNPID result of E_POINTER with an empty id is retried, so
// the reader is asked at most three times; any other result ends the loop at once.
constexpr int kMaxRetriesGetDevInfo = 3;
// A presence-read result that InitializeDevInfos treats like "present", so discovery still runs
// for a technology that gives this result.
constexpr HRESULT kNoSuchRecord = static_cast<HRESULT>(0x80073B92);

// A text registry property of a device (REG_SZ), empty when it cannot be read.
CStringW TextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    // Any read failure and any type other than REG_SZ (a REG_MULTI_SZ list, for one) give an empty
    // string, so callers test IsEmpty rather than an error code.
    QVVOSK::Common::DeviceRegistryProperty read;
    if (!QVVOSK::Common::ReadDeviceRegistryProperty(set, device, property, read) || read.type != REG_SZ)
        return CStringW();
    return CStringW(read.Text());
}

// Whether a hardware id begins with the PNP id (without regard to case).
std::function<bool(const wchar_t*)> BeginsWith(const CStringW& pnpId) {
    // The lambda holds its own copy of the PNP id, so it stays valid after the caller's string is
    // gone.
    return [pnpId](const wchar_t* id) {
        const size_t n = wcslen(pnpId.GetString());
        // An empty PNP id never matches (n is 0), so a technology without a BIOS PNP id claims no
        // device; the length test keeps the compare within a shorter id. For example, PNP id
        // "ABC\DEF" matches "abc\def&x" but not "ABC".
        return n > 0 && wcslen(id) >= n && _wcsnicmp(id, pnpId.GetString(), n) == 0;
    };
}

// The name of a matched device when none is known yet: its friendly name, else its description.
void TakeName(HDEVINFO set, SP_DEVINFO_DATA* device, TechnologyBlock& block) {
    // The first name wins: a name already set, such as the BIOS friendly name from
    // DiscoverFromBIOS, is never overwritten by the device manager's.
    if (!block.DevName.IsEmpty())
        return;
    block.DevName = TextProperty(set, device, SPDRP_FRIENDLYNAME);
    if (block.DevName.IsEmpty())
        block.DevName = TextProperty(set, device, SPDRP_DEVICEDESC);
}

// Runs an event entry's work: a COM error becomes its HRESULT, any other exception E_UNEXPECTED.
HRESULT Guarded(const char* fn, const std::function<HRESULT()>& work) {
    // Exceptions never leave this function, so the BIOS or Native Wi-Fi source that called the
    // entry only ever sees an HRESULT.
    HRESULT hr = S_OK;
    try {
        hr = work();
    } catch (const _com_error& e) {
        hr = e.Error();
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    // Logged on every path, exceptions included, so each event's final result shows in the log.
    GetLog()->Write(Verbose, fn, L"HRESULT after try block: hr:%08lX", hr);
    return hr;
}

// Whether a device is the radio of the block (its hardware id begins with the PNP id); a match marks the
// radio installed and gives it a name when it has none.
bool MatchInstalled(HDEVINFO set, SP_DEVINFO_DATA* device, TechnologyBlock& block) {
    // PNPIDFromDeviceRegistry gives back the matching hardware id; an empty result means the
    // device is not this block's radio.
    if (PNPIDFromDeviceRegistry(set, device, BeginsWith(block.PNPID)).IsEmpty())
        return false;
    TakeName(set, device, block);
    // Installed is set on any match, even one that later proves disabled, so installed and
    // disabled stay separate facts of the block.
    block.bSWInstalled = TRUE;
    return true;
}

// The active flag of the device's first interface of a class; nullopt when it has none.
std::optional<bool> InterfaceActive(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID& cls) {
    // cbSize must be set before the call. Index 0 asks only for the first interface of the class,
    // so a device with several interfaces is judged by its first one.
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set, device, &cls, 0, &data))
        return std::nullopt;
    // SPINT_ACTIVE is set while the interface is enabled; callers invert it into bHWDisabled.
    return (data.Flags & SPINT_ACTIVE) != 0;
}

} // namespace

// Reads SPDRP_HARDWAREID, which is either a single REG_SZ or a REG_MULTI_SZ list, and returns the
// first id the predicate accepts, or an empty string. The predicate is called on each id until one
// passes, so a predicate with side effects (UpdateFoundStatus) sees every id before the match.
CStringW PNPIDFromDeviceRegistry(HDEVINFO set, SP_DEVINFO_DATA* device,
                                 const std::function<bool(const wchar_t*)>& predicate) {
    static const char* const fn = "Brenlow::PNPIDFromDeviceRegistry";
    CStringW result;
    QVVOSK::Common::DeviceRegistryProperty read;
    if (!QVVOSK::Common::ReadDeviceRegistryProperty(set, device, SPDRP_HARDWAREID, read))
        return result;
    const wchar_t* text = read.Text();
    if (read.type == REG_SZ) {
        if (predicate(text))
            result = text;
    } else if (read.type == REG_MULTI_SZ) {
        // A REG_MULTI_SZ list ends with an empty string; adding wcslen+1 steps past each
        // terminator. For the data "A\0BC\0\0", the loop visits "A", then "BC", and stops at the
        // empty third entry.
        for (const wchar_t* id = text; *id; id += wcslen(id) + 1)
            if (predicate(id)) {
                GetLog()->Write(Verbose, fn, L"func('%s') returns true, breaking", id);
                result = id;
                break;
            }
    }
    return result;
}

// Builds one Device element with a fixed element order. Plain values pass through
// AppendXmlElementText; the PNP id, friendly name and port name go through AppendXmlCdataText
// inside CDATA. The state text appears twice: as CurrentState and as the State of the nested
// device-manager entry.
std::wstring GpsDeviceElement(const GpsDeviceText& gps, std::wstring_view state) {
    using QVVOSK::Common::AppendXmlCdataText;
    using QVVOSK::Common::AppendXmlElementText;
    std::wstring xml;
    // Writes <name>value</name> with the value passed through AppendXmlElementText.
    auto text = [&](std::wstring_view name, std::wstring_view value) {
        xml.append(L"<").append(name).append(L">");
        AppendXmlElementText(xml, value);
        xml.append(L"</").append(name).append(L">");
    };
    // Writes <name><![CDATA[value]]></name>; the value passes through AppendXmlCdataText so it can
    // sit inside the CDATA section.
    auto cdata = [&](std::wstring_view name, std::wstring_view value) {
        xml.append(L"<").append(name).append(L"><![CDATA[");
        AppendXmlCdataText(xml, value);
        xml.append(L"]]></").append(name).append(L">");
    };
    xml += L"<Device>";
    text(L"TechnologyType", gps.TechnologyType);
    text(L"BusType", gps.BusType);
    text(L"VendorID", gps.VendorID);
    text(L"DeviceID", gps.DeviceID);
    text(L"SubVendorID", gps.SubVendorID);
    text(L"SubSystemID", gps.SubSystemID);
    text(L"PowerSource", gps.PowerSource);
    text(L"CurrentState", state);
    // The three last-requested states come from the BIOS reads of WMI, F10 and the hardware
    // button.
    xml += L"<LastRequestedState>";
    text(L"WMI", gps.WMIState);
    text(L"F10", gps.F10State);
    text(L"HardwareButton", gps.ButtonState);
    // The nested DeviceManager entry describes the GPS radio as a COM port device; Parent is
    // always written as true.
    xml += L"</LastRequestedState><DeviceManager><Device>";
    text(L"TechnologyType", gps.TechnologyType);
    xml += L"<DeviceClass>Ports</DeviceClass><Type>ComPortDevice</Type>";
    cdata(L"PNPID", gps.PNPID);
    text(L"State", state);
    cdata(L"FriendlyName", gps.DevName);
    cdata(L"PortName", gps.PortName);
    xml += L"<Parent>true</Parent></Device></DeviceManager></Device>";
    return xml;
}

// Both invokers are bound at construction, so a BIOS or Native Wi-Fi callback always reaches this
// object's entry points.
CWirelessDevicesState::CWirelessDevicesState() {
    InitializeInvokers(true, true);
}

// The order matters: the change map is cleared, then the watcher is switched off and released
// (that waits for a notice in flight), and only then is the GPS cache written from the BIOS.
CWirelessDevicesState::~CWirelessDevicesState() {
    DestroyMap();
    DestroyNativeWiFiStatePtr();
    // The cache write's result is dropped; a failure shows only in the log.
    SaveRadioData();
}

namespace {

// A constant text rather than a static object: a keeper can be let go of while the module's statics are
// destroyed (an event source that outlived its process, at the host's end), and it saves the GPS cache then.
constexpr auto kGpsCacheKeyPath = [] {
    // The path is built at compile time as kRadioCacheKeyPath followed by "\GPS\0", so no
    // constructor or destructor runs for it.
    constexpr std::wstring_view parent(kRadioCacheKeyPath);
    constexpr std::wstring_view child(L"\\GPS\\0");
    // The array holds both parts plus one value-initialised element that stays zero as the
    // terminator. For a 10-character parent: 10 + 6 + 1 = 17 elements, and index 16 stays zero.
    std::array<wchar_t, parent.size() + child.size() + 1> path{};
    std::copy(parent.begin(), parent.end(), path.begin());
    std::copy(child.begin(), child.end(), path.begin() + parent.size());
    return path;
}();
// The pointer refers into a constexpr array with static storage, so it stays valid even during
// module teardown.
constexpr const wchar_t* kGpsCacheKey = kGpsCacheKeyPath.data();

// The texts "on" and "off" are the ones stored in the cache and compared by readers of its state
// values.
const wchar_t* OnOff(bool on) {
    return on ? L"on" : L"off";
}

// Four lowercase hex digits, zero-padded: 0x1A2 becomes "01a2". Eight characters leave room for
// the four digits and the terminator.
std::wstring Hex4(WORD value) {
    wchar_t text[8];
    swprintf(text, 8, L"%04x", static_cast<unsigned>(value));
    return text;
}

} // namespace

namespace {

// The texts of the GPS radio cache, read from the BIOS's GPS record.
struct GpsCacheTexts {
    // busCode is filled by the caller from the block rather than read here; xml is filled only
    // after every read succeeds.
    std::wstring busCode, busType, vendor, device, subVendor, subSystem, power, wmi, f10, button, xml;
};

// A zero id becomes empty text, which ReadGpsTexts then reports as missing. For example, 0 gives
// "" and 0x12 gives "0012".
std::wstring NonZeroHex(WORD value) {
    return value ? Hex4(value) : std::wstring();
}

// to_wstring promotes the BYTE to an integer, so 7 becomes "7" rather than a character code.
std::wstring Decimal(BYTE value) {
    return std::to_wstring(value);
}

// These adapters give every read a formatter with the same shape, so one template serves all value
// types.
std::wstring OnOffText(bool on) {
    return OnOff(on);
}

// The bus type already comes back as text and is kept unchanged.
std::wstring SameText(const std::wstring& text) {
    return text;
}

// One value of the BIOS's GPS record, as text once it was read.
template <class Value, class Format>
HRESULT ReadGpsText(BIOSWireless2& bios, HRESULT (BIOSWireless2::*get)(INT32, const wchar_t*, Value*),
                    const wchar_t* pnpId, std::wstring& text, Format format) {
    // The text is replaced only when the read succeeds, so a failed read leaves the text as it was
    // (empty in a fresh GpsCacheTexts).
    Value value{};
    // The technology is always GPS; only the PNP id and the getter vary between calls.
    HRESULT hr = (bios.*get)(GWIDS_WLESSTYPE_GPS, pnpId, &value);
    if (SUCCEEDED(hr))
        text = format(value);
    return hr;
}

// Reads the cache's texts in order, stopping at the first read that fails (its result) or yields nothing
// (E_NOINTERFACE): the bus type and the vendor and device ids must be there, the other texts are never
// empty once read.
HRESULT ReadGpsTexts(BIOSWireless2& bios, const wchar_t* pnpId, GpsCacheTexts& t) {
    HRESULT hr = ReadGpsText(bios, &BIOSWireless2::GetBusType, pnpId, t.busType, SameText);
    if (FAILED(hr))
        return hr;
    if (t.busType.empty())
        return E_NOINTERFACE;
    if (FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetVendorID, pnpId, t.vendor, NonZeroHex)))
        return hr;
    if (t.vendor.empty())
        return E_NOINTERFACE;
    if (FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetDeviceID, pnpId, t.device, NonZeroHex)))
        return hr;
    if (t.device.empty())
        return E_NOINTERFACE;
    // The || chain stops at the first failure. hr keeps that failure, and the texts after it stay
    // empty.
    if (FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetSubVendorID, pnpId, t.subVendor, Hex4)) ||
        FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetSubSystemID, pnpId, t.subSystem, Hex4)) ||
        FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetPowerSource, pnpId, t.power, Decimal)) ||
        FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetWMIOn, pnpId, t.wmi, OnOffText)) ||
        FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetF10Enabled, pnpId, t.f10, OnOffText)) ||
        FAILED(hr = ReadGpsText(bios, &BIOSWireless2::GetButtonEnabled, pnpId, t.button, OnOffText)))
        return hr;
    return S_OK;
}

// The cached GPS Device element ("DeviceXML.2.0"), its states "on".
std::wstring GpsDeviceXml(const GpsCacheTexts& t, const TechnologyBlock& gps) {
    // The designated initialisers must follow the field order of GpsDeviceText. The PNP id, name
    // and port come from the block, not from BIOS reads.
    return GpsDeviceElement({.TechnologyType = L"GPS",
                             .BusType = t.busType,
                             .VendorID = t.vendor,
                             .DeviceID = t.device,
                             .SubVendorID = t.subVendor,
                             .SubSystemID = t.subSystem,
                             .PowerSource = t.power,
                             .WMIState = t.wmi,
                             .F10State = t.f10,
                             .ButtonState = t.button,
                             .PNPID = gps.PNPID.GetString(),
                             .DevName = gps.DevName.GetString(),
                             .PortName = gps.PortName.GetString()},
                            L"on");
}

// Writes the sixteen values of the cache in order; a failed write is logged and the others still written.
void WriteGpsCache(CRegKey& key, const TechnologyBlock& gps, const GpsCacheTexts& t, const char* fn) {
    // "DeviceXML" is written as empty text, so any older value under that name is cleared; the
    // element itself is stored under "DeviceXML.2.0".
    const std::pair<const wchar_t*, std::wstring> values[] = {{L"PNPID", gps.PNPID.GetString()},
                                                              {L"DevName", gps.DevName.GetString()},
                                                              {L"PortName", gps.PortName.GetString()},
                                                              {L"DeviceObjKey", gps.DeviceObjKey.GetString()},
                                                              {L"BusTypeCode", t.busCode},
                                                              {L"BusType", t.busType},
                                                              {L"VendorID", t.vendor},
                                                              {L"DeviceID", t.device},
                                                              {L"SubVendorID", t.subVendor},
                                                              {L"SubSystemID", t.subSystem},
                                                              {L"PowerSource", t.power},
                                                              {L"WMIState", t.wmi},
                                                              {L"F10State", t.f10},
                                                              {L"ButtonState", t.button},
                                                              {L"DeviceXML", L""},
                                                              {L"DeviceXML.2.0", t.xml}};
    // Each value is written on its own. SetStringValue returns a Win32 code, which is logged
    // together with GetLastError.
    for (const auto& [name, value] : values) {
        LONG written = key.SetStringValue(name, value.c_str());
        if (written == ERROR_SUCCESS)
            GetLog()->Write(Verbose, fn, L"successfully serialized data, %s,  to registry for %s",
                            value.c_str(), name);
        else
            GetLog()->Write(Verbose, fn,
                            L"Failed to serialize data to registry, lResult: 0x%08lX, GetLastError: 0x%08lX",
                            written, GetLastError());
    }
}

} // namespace

// Saves the GPS radio cache. An open or create failure is logged but returns S_OK. When the BIOS
// gives both ids, all sixteen values are written even if a later read failed; those texts and the
// XML are then empty, and hr carries that failure.
HRESULT CWirelessDevicesState::SaveRadioData() {
    static const char* const fn = "Brenlow::CWirelessDevicesState::SaveRadioData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    CRegKey key;
    LONG opened =
        key.Create(HKEY_LOCAL_MACHINE, kGpsCacheKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS);
    if (opened != ERROR_SUCCESS) {
        GetLog()->Write(Verbose, fn,
                        L"Failed to open or create %s registry key, lResult: 0x%08lX, GetLastError: 0x%08lX",
                        kGpsCacheKey, opened, GetLastError());
        return hr = S_OK;
    }
    // A copy taken under the guard, so the BIOS reads below run without holding it.
    const TechnologyBlock gps = Block(GWIDS_WLESSTYPE_GPS);
    GpsCacheTexts texts;
    // BusTypeCode is a BYTE, so it is stored as decimal text: code 2 becomes "2".
    texts.busCode = std::to_wstring(gps.BusTypeCode);
    hr = ReadGpsTexts(m_BIOS, gps.PNPID.GetString(), texts);
    if (SUCCEEDED(hr))
        texts.xml = GpsDeviceXml(texts, gps);
    // Nothing is written without both ids: an older cache entry stays as it was.
    if (texts.vendor.empty() || texts.device.empty())
        hr = S_FALSE;
    else
        WriteGpsCache(key, gps, texts, fn);
    return hr;
}

// Overwrites the button, WMI and F10 texts of the record with the live BIOS values of the given
// technology. Each read stands on its own, and a failed read leaves the cached text. The result is
// always S_FALSE.
HRESULT CWirelessDevicesState::TakeStateFrom(INT32 tech, const std::wstring& pnpId, GpsCacheRecord* out) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::LoadRadioData";
    // One flag serves all three reads; its value is used only after a read that succeeded.
    bool flag = false;
    HRESULT hr = m_BIOS.GetButtonEnabled(tech, pnpId.c_str(), &flag);
    if (SUCCEEDED(hr))
        out->ButtonState = OnOff(flag);
    else
        GetLog()->Write(Verbose, fn, L"m_BIOS.GetButtonEnabled FAILED hr:  0x%08lX", hr);
    hr = m_BIOS.GetWMIOn(tech, pnpId.c_str(), &flag);
    if (SUCCEEDED(hr))
        out->WMIState = OnOff(flag);
    else
        GetLog()->Write(Verbose, fn, L"m_BIOS.GetWMIOn FAILED hr:  0x%08lX", hr);
    hr = m_BIOS.GetF10Enabled(tech, pnpId.c_str(), &flag);
    if (SUCCEEDED(hr))
        out->F10State = OnOff(flag);
    else
        GetLog()->Write(Verbose, fn, L"m_BIOS.GetF10Enabled FAILED hr:  0x%08lX", hr);
    return S_FALSE;
}

// Fills the record from the GPS cache key and copies its PNP id, names and object key into the GPS
// block. It then looks for another radio with the same BIOS power source and takes its live
// button, WMI and F10 states. Finally it checks that every listed text is set. The technology
// argument appears only in the trace.
HRESULT CWirelessDevicesState::LoadRadioData(INT32 technology, GpsCacheRecord* out) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::LoadRadioData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"eTechType: %s", TechTypeCodeToString(technology));
    if (!out)
        return hr = E_POINTER;
    // Always set, so the tech-type check below can never fail.
    out->TechnologyType = L"GPS";
    CRegKey key;
    // Open, not Create: a missing key reads nothing. The record's fields then stay as the caller
    // left them, and the checks below decide the result.
    LONG opened = key.Open(HKEY_LOCAL_MACHINE, kGpsCacheKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    if (opened != ERROR_SUCCESS) {
        GetLog()->Write(Verbose, fn,
                        L"Failed to open or create %s registry key, lResult: 0x%08lX, GetLastError: 0x%08lX",
                        kGpsCacheKey, opened, GetLastError());
    } else {
        // A local copy is edited here and written back in one Update call, so the guard is not
        // held during registry reads.
        TechnologyBlock gps = Block(GWIDS_WLESSTYPE_GPS);
        // Each value goes to the record, and also to the block when a block target is given.
        struct Field {
            const wchar_t* name;
            CStringW* record;
            CStringW* block;
        };
        // Values are read in this order, and the first failed read stops the rest. Fields after it
        // stay unread in both the record and the block.
        const Field fields[] = {{L"PNPID", &out->PNPID, &gps.PNPID},
                                {L"DevName", &out->DevName, &gps.DevName},
                                {L"PortName", &out->PortName, &gps.PortName},
                                {L"DeviceObjKey", &out->DeviceObjKey, &gps.DeviceObjKey},
                                {L"BusTypeCode", &out->BusTypeCode, nullptr},
                                {L"BusType", &out->BusType, nullptr},
                                {L"ButtonState", &out->ButtonState, nullptr},
                                {L"DeviceID", &out->DeviceID, nullptr},
                                {L"F10State", &out->F10State, nullptr},
                                {L"PowerSource", &out->PowerSource, nullptr},
                                {L"SubSystemID", &out->SubSystemID, nullptr},
                                {L"SubVendorID", &out->SubVendorID, nullptr},
                                {L"VendorID", &out->VendorID, nullptr},
                                {L"WMIState", &out->WMIState, nullptr}};
        for (const Field& f : fields) {
            // Holds up to 1040 characters including the terminator; chars is both the buffer size
            // passed in and the length passed back. A missing value fails, and so does one too
            // long for the buffer.
            wchar_t buffer[1040] = {};
            ULONG chars = 1040;
            LONG read = key.QueryStringValue(f.name, buffer, &chars);
            if (read != ERROR_SUCCESS) {
                GetLog()->Write(
                    Verbose, fn,
                    L"Failed to deserialize data to registry, lResult: 0x%08lX, GetLastError: 0x%08lX", read,
                    GetLastError());
                // A Win32 code becomes an HRESULT: ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
                // Because this is a failure, the power-source search below is skipped.
                hr = HRESULT_FROM_WIN32(static_cast<DWORD>(read));
                break;
            }
            GetLog()->Write(Verbose, fn, L"successfully deserialized data, %s, from registry for %s", buffer,
                            f.name);
            *f.record = buffer;
            if (f.block)
                *f.block = buffer;
        }
        // The block is marked installed even when a read stopped early; fields that were not
        // reached keep the block's earlier values.
        gps.bSWInstalled = TRUE;
        // Only these five members are written back, so a bus code or disabled flag changed
        // meanwhile by another thread is not overwritten by the stale copy.
        Update(GWIDS_WLESSTYPE_GPS, [&](TechnologyBlock& b) {
            b.PNPID = gps.PNPID;
            b.DevName = gps.DevName;
            b.PortName = gps.PortName;
            b.DeviceObjKey = gps.DeviceObjKey;
            b.bSWInstalled = TRUE;
        });
    }
    if (SUCCEEDED(hr)) {
        // The order is WWAN, then WLAN, then Bluetooth; the first technology whose BIOS power
        // source equals the cached one supplies the live states.
        for (INT32 tech : {GWIDS_WLESSTYPE_WWAN, GWIDS_WLESSTYPE_WLAN, GWIDS_WLESSTYPE_BT}) {
            const std::wstring pnpId = Block(tech).PNPID.GetString(); // copied out before the reader is asked
            // A technology without a BIOS PNP id is skipped.
            if (pnpId.empty())
                continue;
            BYTE power = 0;
            HRESULT got = m_BIOS.GetPowerSource(tech, pnpId.c_str(), &power);
            // A failed read sets the result to S_FALSE and moves on. S_FALSE still counts as
            // success, so the field checks below still run.
            if (FAILED(got)) {
                GetLog()->Write(Verbose, fn, L"Could not find power source. Reading from cache. hr:  0x%08lX",
                                got);
                hr = S_FALSE;
                continue;
            }
            // The compare is done on decimal text: a cached "3" matches a BIOS power source of 3.
            if (_wcsicmp(std::to_wstring(power).c_str(), out->PowerSource.GetString()) == 0) {
                // TakeStateFrom returns S_FALSE, so a match yields S_FALSE unless a check below
                // finds an empty field.
                hr = TakeStateFrom(tech, pnpId, out);
                break;
            }
        }
    }
    GetLog()->Write(Verbose, fn, L"Preparing to check data values. hr:  0x%08lX", hr);
    if (SUCCEEDED(hr)) {
        // Every empty field is logged, not just the first, and any one of them makes the result
        // E_NOINTERFACE. DeviceObjKey and PortName are not checked.
        const std::pair<const CStringW*, const wchar_t*> checks[] = {
            {&out->BusType, L"No Bus Type"},         {&out->BusTypeCode, L"No Bus Type Code"},
            {&out->ButtonState, L"No Button State"}, {&out->DeviceID, L"No Device ID"},
            {&out->DevName, L"No DevName"},          {&out->PNPID, L"No PNPID"},
            {&out->F10State, L"No F10 State"},       {&out->PowerSource, L"No Power Source"},
            {&out->SubSystemID, L"No Subsystem ID"}, {&out->SubVendorID, L"No Subvendor ID"},
            {&out->TechnologyType, L"No Tech Type"}, {&out->VendorID, L"No Vendor ID"},
            {&out->WMIState, L"No WMI state"}};
        for (const auto& [field, note] : checks)
            if (field->IsEmpty()) {
                GetLog()->Write(Verbose, fn, L"%s", note);
                hr = E_NOINTERFACE;
            }
    }
    return hr;
}

// An invoker is bound only while its stored result differs from S_OK, and binding sets that result
// to S_OK, so repeated calls do not bind again.
void CWirelessDevicesState::InitializeInvokers(bool bBIOS, bool bNW) {
    if (bBIOS && m_hrBIOSInvoker != S_OK) {
        m_BIOSInvoker.Bind(this, &CWirelessDevicesState::InvokeOnBIOSEvent);
        m_hrBIOSInvoker = S_OK;
    }
    if (bNW && m_hrNWInvoker != S_OK) {
        m_NWInvoker.Bind(this, &CWirelessDevicesState::InvokeOnNWEvent);
        m_hrNWInvoker = S_OK;
    }
}

// The caller must hold m_DataGuard. Every code other than WLAN, Bluetooth and WWAN, including 0,
// maps to the GPS block.
TechnologyBlock& CWirelessDevicesState::BlockLocked(INT32 tech) {
    switch (tech) {
    case GWIDS_WLESSTYPE_WLAN:
        return m_WLAN;
    case GWIDS_WLESSTYPE_BT:
        return m_Bluetooth;
    case GWIDS_WLESSTYPE_WWAN:
        return m_WWAN;
    default:
        return m_GPS;
    }
}

// Returns a copy made under the guard, so the caller can read it without holding the lock.
TechnologyBlock CWirelessDevicesState::Block(INT32 tech) {
    qv::MutexLock guard(m_DataGuard);
    return BlockLocked(tech);
}

// The change runs while the guard is held; the lambdas in this file only assign fields of the
// block or captured locals.
void CWirelessDevicesState::Update(INT32 tech, const std::function<void(TechnologyBlock&)>& change) {
    qv::MutexLock guard(m_DataGuard);
    change(BlockLocked(tech));
}

// A copy, so callers can test or walk it without the guard.
WirelessChangeMap CWirelessDevicesState::ChangeMap() {
    qv::MutexLock guard(m_DataGuard);
    return m_ChangeMap;
}

// The caller's shared copy keeps the watcher alive even if it is replaced or destroyed meanwhile.
std::shared_ptr<CNativeWiFiState> CWirelessDevicesState::NativeWiFiState() {
    qv::MutexLock guard(m_DataGuard);
    return m_pNWState;
}

// The BIOS connection and bus codes are set up once; a later call returns S_FALSE. If Connect or
// SetBusTypeCodes fails, m_bBiosInitialized stays false, so the next call tries again.
HRESULT CWirelessDevicesState::Initialize(DWORD base) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::Initialize";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    m_base = base;
    if (m_bBiosInitialized) {
        hr = S_FALSE;
        GetLog()->Write(Verbose, fn, L"m_bBiosInitialized is TRUE already, hr: 0x%08lX", hr);
    } else {
        GetLog()->Write(Verbose, fn, L"m_bBiosInitialized is FALSE... Initializing");
        hr = m_BIOS.Connect(base);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"m_BIOS.Connect FAILED, hr: 0x%08lX", hr);
        } else {
            GetLog()->Write(Verbose, fn, L"m_BIOS.Connect SUCCEEDED");
            hr = SetBusTypeCodes();
            if (FAILED(hr)) {
                GetLog()->Write(Verbose, fn, L"SetBusTypeCodes FAILED, hr: 0x%08lX", hr);
            } else {
                m_bBiosInitialized = TRUE;
                GetLog()->Write(Verbose, fn, L"SetBusTypeCodes SUCCEEDED, m_bBiosInitialized set to TRUE");
            }
        }
    }
    // The watcher is always torn down, and it is rebuilt when hr is S_OK or S_FALSE.
    DestroyNativeWiFiStatePtr();
    if (SUCCEEDED(hr))
        hr = GetNativeWiFiStatePtr(base);
    return hr;
}

// The caller holds m_DataGuard. The old watcher goes out through *replaced, so the caller can
// switch it off after releasing the guard. On any failure m_pNWState is left empty.
HRESULT CWirelessDevicesState::MakeNativeWiFiStateLocked(DWORD base,
                                                         std::shared_ptr<CNativeWiFiState>* replaced) {
    *replaced = std::move(m_pNWState);
    // The explicit reset guarantees an empty pointer whatever the move left behind.
    m_pNWState.reset();
    // m_bNWRetired is set by RetireNativeWiFi and checked under the same guard, so no watcher can
    // appear after retirement.
    if (m_bNWRetired)
        return E_NOINTERFACE; // a keeper being let go of makes no watcher
    std::shared_ptr<CNativeWiFiState> watcher;
    try {
        // Only bad_alloc is turned into an HRESULT; other exceptions from the constructor pass to
        // the caller.
        watcher = std::make_shared<CNativeWiFiState>(base);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!watcher->IsOpened())
        return E_NOINTERFACE; // an unopened watcher is let go of again
    m_pNWState = std::move(watcher);
    return S_OK;
}

HRESULT CWirelessDevicesState::GetNativeWiFiStatePtr(DWORD base) {
    // Made and put in place under the guard, so two first uses make one watcher; the one replaced is let go
    // of after the guard.
    std::shared_ptr<CNativeWiFiState> replaced;
    HRESULT hr;
    {
        qv::MutexLock guard(m_DataGuard);
        hr = MakeNativeWiFiStateLocked(base, &replaced);
    }
    // replaced holds a watcher only when one existed before the call; its events are switched off
    // here, outside the guard.
    if (replaced)
        replaced->DisableNativeWiFiEvents();
    return hr;
}

// Same as GetNativeWiFiStatePtr: any existing watcher is replaced.
HRESULT CWirelessDevicesState::ResetNativeWiFiStatePtr(DWORD base) {
    return GetNativeWiFiStatePtr(base);
}

HRESULT CWirelessDevicesState::SetNativeWiFiStatePtr(DWORD base) {
    // Looked for and made under one hold of the guard: two first uses at once make one watcher.
    std::shared_ptr<CNativeWiFiState> replaced; // none: a watcher is only made where there is none
    HRESULT hr = S_OK;
    bool set = false;
    {
        qv::MutexLock guard(m_DataGuard);
        // With a watcher already present, nothing is made and the result stays S_OK.
        set = m_pNWState != nullptr;
        if (!set)
            hr = MakeNativeWiFiStateLocked(base, &replaced);
    }
    if (set)
        GetLog()->Write(Verbose, "Brenlow::CWirelessDevicesState::SetNativeWiFiStatePtr",
                        L"Native WiFi pointer is already SET. Doing nothing.");
    return hr;
}

void CWirelessDevicesState::DestroyNativeWiFiStatePtr() {
    // Taken out under the guard, switched off and let go of after it: the switch-off waits for a notice in
    // flight, which may need the guard.
    std::shared_ptr<CNativeWiFiState> watcher;
    {
        qv::MutexLock guard(m_DataGuard);
        // After the move m_pNWState is empty, so NativeWiFiState callers see no watcher from here
        // on.
        watcher = std::move(m_pNWState);
        m_pNWState.reset();
    }
    if (watcher)
        watcher->DisableNativeWiFiEvents();
}

// Sets the retired flag under the guard so no later call makes a watcher, then calls Retire on a
// shared copy outside the guard. Returns false when there is no watcher.
bool CWirelessDevicesState::RetireNativeWiFi() {
    std::shared_ptr<CNativeWiFiState> watcher;
    {
        qv::MutexLock guard(m_DataGuard);
        m_bNWRetired = true;
        watcher = m_pNWState;
    }
    // Cleared so SwitchNativeWiFiFeed and StartWirelessEvents no longer count the feed as running.
    m_bNWEventsStarted = FALSE;
    return watcher && watcher->Retire();
}

// Walks codes 1 to 4. The result is the last successful GetPNPID result, and E_FAIL only when none
// succeeded: with WLAN and GPS succeeding and Bluetooth and WWAN failing, the result is S_OK. The
// bus code read's result is ignored, so a failed read stores 0.
HRESULT CWirelessDevicesState::SetBusTypeCodes() {
    HRESULT hr = E_FAIL;
    for (INT32 tech = GWIDS_WLESSTYPE_WLAN; tech <= GWIDS_WLESSTYPE_GPS; ++tech) {
        std::wstring pnpId;
        HRESULT got = m_BIOS.GetPNPID(tech, &pnpId);
        if (SUCCEEDED(got)) {
            hr = got;
            BYTE code = 0;
            m_BIOS.GetBusTypeCode(tech, pnpId.c_str(), &code);
            Update(tech, [code](TechnologyBlock& b) { b.BusTypeCode = code; });
        }
    }
    return hr;
}

// Bus codes are refreshed first because Bluetooth discovery picks its interface class from the bus
// code. A technology is discovered when the BIOS reports it present or returns kNoSuchRecord. The
// result is always TRUE.
BOOL CWirelessDevicesState::InitializeDevInfos() {
    SetBusTypeCodes();
    for (INT32 tech = GWIDS_WLESSTYPE_WLAN; tech <= GWIDS_WLESSTYPE_GPS; ++tech) {
        bool present = false;
        // No PNP id is passed: presence is asked for by technology alone.
        HRESULT hr = m_BIOS.GetPresent(tech, nullptr, &present);
        if (!((SUCCEEDED(hr) && present) || hr == kNoSuchRecord))
            continue;
        switch (tech) {
        case GWIDS_WLESSTYPE_WLAN:
            GetWLANDevInfo();
            break;
        case GWIDS_WLESSTYPE_BT:
            GetBTDevInfo();
            break;
        case GWIDS_WLESSTYPE_WWAN:
            GetWWANDevInfo();
            // The SIM state is read only after WWAN discovery has stored the WWAN PNP id it uses.
            DetermineSIMStatesActive();
            break;
        default:
            GetGPSDevInfo();
        }
    }
    return TRUE;
}

// Stores the BIOS PNP id in the block when the read succeeds. The port and friendly name are
// replaced only by successful reads; otherwise the block keeps its values. Returns false on
// failure or an empty id.
bool CWirelessDevicesState::DiscoverFromBIOS(INT32 tech, TechnologyBlock& block) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::DiscoverFromBIOS";
    std::wstring pnpId;
    HRESULT hr = E_FAIL;
    for (int attempt = 1;; ++attempt) {
        hr = m_BIOS.GetPNPID(tech, &pnpId);
        // A failure other than E_POINTER, or E_POINTER with some text, ends the loop; three
        // E_POINTER results with an empty id are logged and end it as a failure.
        if (!(hr == E_POINTER && pnpId.empty()))
            break;
        if (attempt >= kMaxRetriesGetDevInfo) {
            GetLog()->Write(Verbose, fn, L"Breaking at iRetries (%d) >= MAX_RETRIES_GET_DEV_INFO", attempt);
            break;
        }
    }
    if (FAILED(hr))
        return false;
    block.PNPID = pnpId.c_str();
    std::wstring text;
    if (SUCCEEDED(m_BIOS.GetPortName(tech, pnpId.c_str(), &text)))
        block.PortName = text.c_str();
    if (SUCCEEDED(m_BIOS.GetFriendlyName(tech, pnpId.c_str(), &text)))
        block.DevName = text.c_str();
    // A successful read with an empty id still empties block.PNPID, but reports no radio.
    return !pnpId.empty();
}

// Whether or not the radio is found, the block is written back. On a failed BIOS read it is
// unchanged; on an empty id it carries the empty PNP id.
void CWirelessDevicesState::GetWLANDevInfo() {
    static const char* const fn = "Brenlow::CWirelessDevicesState::GetWLANDevInfo";
    TechnologyBlock block = Block(GWIDS_WLESSTYPE_WLAN);
    if (!DiscoverFromBIOS(GWIDS_WLESSTYPE_WLAN, block)) {
        GetLog()->Write(Verbose, fn, L"Present is FALSE");
        Update(GWIDS_WLESSTYPE_WLAN, [&](TechnologyBlock& b) { b = block; });
        return;
    }
    const CDevInfoSet devices(SetupDiGetClassDevsW(&kNdisLanClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
    if (devices) {
        const HDEVINFO set = devices.Get();
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        // The index-based walk ends when SetupDiEnumDeviceInfo fails, which is how it reports that
        // no items are left.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
            if (!MatchInstalled(set, &device, block))
                continue;
            BOOL disabled = FALSE, hidden = FALSE;
            // A devnode status failure skips the device; the disabled and hidden values are not
            // used here.
            if (FAILED(QVVOSK::Common::Check_CM_DevNode_Status(set, &device, &disabled, &hidden)))
                continue;
            // The walk stops at the first matching device that has the interface. Without one,
            // bHWDisabled keeps its earlier value.
            if (auto active = InterfaceActive(set, &device, kNdisLanClass)) {
                block.bHWDisabled = !*active;
                break;
            }
        }
    }
    Update(GWIDS_WLESSTYPE_WLAN, [&](TechnologyBlock& b) { b = block; });
}

// The walk of Bluetooth and WWAN: the first enabled matching device gives the driver key.
static void WalkForDriverKey(HDEVINFO set, const GUID& cls, TechnologyBlock& block) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (!MatchInstalled(set, &device, block))
            continue;
        if (auto active = InterfaceActive(set, &device, cls))
            block.bHWDisabled = !*active;
        if (block.bHWDisabled)
            continue;
        // The driver key becomes DeviceObjKey; OnUSBDeviceChange later requires a device's driver
        // key to begin with it.
        block.DeviceObjKey = TextProperty(set, &device, SPDRP_DRIVER);
        break;
    }
}

// The function picks the interface class from the block's bus code. When the set is obtained but
// no enabled match gives a key, the radio counts as disabled. The block is written back in every
// case.
void CWirelessDevicesState::DiscoverByInterface(INT32 tech, const GUID& (*interfaceClass)(BYTE busTypeCode)) {
    TechnologyBlock block = Block(tech);
    if (DiscoverFromBIOS(tech, block)) {
        // The selectors return references to namespace-scope constants, so the reference stays
        // valid.
        const GUID& cls = interfaceClass(block.BusTypeCode);
        const CDevInfoSet devices(SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
        if (devices) {
            WalkForDriverKey(devices.Get(), cls, block);
            if (block.DeviceObjKey.IsEmpty())
                block.bHWDisabled = TRUE;
        }
    }
    Update(tech, [&](TechnologyBlock& b) { b = block; });
}

void CWirelessDevicesState::GetBTDevInfo() {
    // PCI selects the first class; every other code, 0 included, selects the USB device interface.
    DiscoverByInterface(GWIDS_WLESSTYPE_BT, [](BYTE bus) -> const GUID& {
        return bus == GWIDS_REC_ID_PCI ? kBthPortInterface : kUsbDeviceInterface;
    });
}

void CWirelessDevicesState::GetWWANDevInfo() {
    // WWAN always uses the USB device interface, whatever its bus code.
    DiscoverByInterface(GWIDS_WLESSTYPE_WWAN, [](BYTE) -> const GUID& { return kUsbDeviceInterface; });
}

// Unlike the WLAN path, a failed or empty BIOS PNP id leaves the GPS block untouched.
void CWirelessDevicesState::GetGPSDevInfo() {
    static const char* const fn = "Brenlow::CWirelessDevicesState::GetGPSDevInfo";
    TechnologyBlock block = Block(GWIDS_WLESSTYPE_GPS);
    if (!DiscoverFromBIOS(GWIDS_WLESSTYPE_GPS, block)) {
        GetLog()->Write(Verbose, fn, L"multiple GPS devices. PNPID is empty.");
        return;
    }
    // For each enumerator the COM port class is tried first. The second class is tried only while
    // no driver key is known; a key already in the block (for example from the cache) skips it
    // from the start.
    for (const wchar_t* enumerator : {L"QV", L"USB", L"usbcdcacm"}) {
        for (const GUID* cls : {&kComPortInterface, &kSerenumBusEnumerator}) {
            // break rather than continue: the second class is the last one in the list.
            if (cls == &kSerenumBusEnumerator && !block.DeviceObjKey.IsEmpty())
                break;
            const CDevInfoSet devices(SetupDiGetClassDevsW(cls, enumerator, nullptr, DIGCF_ALLCLASSES));
            if (!devices)
                continue;
            const HDEVINFO set = devices.Get();
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof(device);
            for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
                if (!MatchInstalled(set, &device, block))
                    continue;
                BOOL disabled = FALSE, hidden = FALSE;
                // A devnode failure marks the radio disabled; a later match can clear that again.
                if (FAILED(QVVOSK::Common::Check_CM_DevNode_Status(set, &device, &disabled, &hidden))) {
                    block.bHWDisabled = TRUE;
                    continue;
                }
                // The node is sound: this device's own flags decide, not an earlier enumerator's verdict.
                block.bHWDisabled = FALSE;
                // CONFIGFLAGS is read as a DWORD only when at least four bytes came back, so short
                // data is never read past its end.
                QVVOSK::Common::DeviceRegistryProperty flags;
                DWORD configFlags = 0;
                if (QVVOSK::Common::ReadDeviceRegistryProperty(set, &device, SPDRP_CONFIGFLAGS, flags) &&
                    flags.size >= sizeof(configFlags)) {
                    memcpy(&configFlags, flags.data.data(), sizeof(configFlags));
                    block.bHWDisabled = (configFlags & CONFIGFLAG_DISABLED) != 0;
                }
                // An interface, when present, overrides the config flag.
                if (auto active = InterfaceActive(set, &device, kUsbDeviceInterface))
                    block.bHWDisabled = !*active;
                if (block.bHWDisabled)
                    continue;
                block.DeviceObjKey = TextProperty(set, &device, SPDRP_DRIVER);
                break;
            }
        }
        // Checked after each enumerator: an enumerator that gives no key leaves the radio marked
        // disabled until a later one finds it.
        if (block.DeviceObjKey.IsEmpty())
            block.bHWDisabled = TRUE;
    }
    Update(GWIDS_WLESSTYPE_GPS, [&](TechnologyBlock& b) { b = block; });
}

// A failed BIOS read counts as inactive. The flag is stored under the guard, and the result is
// always TRUE.
BOOL CWirelessDevicesState::DetermineSIMStatesActive() {
    const CStringW pnpId = Block(GWIDS_WLESSTYPE_WWAN).PNPID;
    bool enabled = false;
    const BOOL active =
        SUCCEEDED(m_BIOS.GetWWANSIMEnabled(GWIDS_WLESSTYPE_WWAN, pnpId.GetString(), &enabled)) && enabled;
    qv::MutexLock guard(m_DataGuard);
    m_bWWANSIMActive = active;
    return TRUE;
}

// Mode 0: any technology whose BIOS bus code equals busTypeCode. Mode 1: WWAN or GPS with readable
// id and bus code. Other modes give false. For example, with Bluetooth on PCI and WWAN on USB,
// AnyDevice(0, USB) fails on Bluetooth, matches WWAN and stops.
bool CWirelessDevicesState::AnyDevice(int mode, BYTE busTypeCode) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::AnyDevice";
    bool result = false;
    for (INT32 tech : {GWIDS_WLESSTYPE_BT, GWIDS_WLESSTYPE_WWAN, GWIDS_WLESSTYPE_GPS, GWIDS_WLESSTYPE_WLAN}) {
        std::wstring pnpId;
        BYTE code = 0;
        if (FAILED(m_BIOS.GetPNPID(tech, &pnpId)) ||
            FAILED(m_BIOS.GetBusTypeCode(tech, pnpId.c_str(), &code)))
            continue;
        result = mode == 0 ? code == busTypeCode
                           : mode == 1 && (tech == GWIDS_WLESSTYPE_WWAN || tech == GWIDS_WLESSTYPE_GPS);
        if (result)
            break;
    }
    GetLog()->Write(Verbose, fn, L"Result: %s", result ? L"true" : L"false");
    return result;
}

// Empties the map of change records for every technology.
void CWirelessDevicesState::DestroyMap() {
    qv::MutexLock guard(m_DataGuard);
    m_ChangeMap.clear();
}

// Under the notify lock, the ended flag makes later port registrations fail with E_ABORT. Every
// class and port notification is unregistered, and every kept port file is released.
void CWirelessDevicesState::Destroy() {
    // The BIOS event valve is shut here (its hold given back), not merely forgotten.
    m_BIOS.StopListeningForEvents();
    CriticalSectionLockHolder hold(m_NotifyLock);
    m_bNotificationsEnded = true;
    for (auto& [key, handle] : m_DevNotifyHandles) {
        // Class registrations are keyed by GUID text, so this finds nothing for them; only port
        // keys release a file.
        CloseComPortLocked(key);
        UnregisterDeviceNotification(handle);
    }
    m_DevNotifyHandles.clear();
    m_ComPortHandles.clear();
    m_ComPortsLetGo.clear();
}

// Stores the eventer and recipient, starts the BIOS listener once, sets up the WLAN watcher and
// its feed when WLAN is installed, then registers device notifications by the buses the BIOS
// reports. A null eventer keeps the earlier one; with none at all, nothing starts.
void CWirelessDevicesState::StartWirelessEvents(DWORD base, CEventerIntf* pEventerIntf,
                                                SERVICE_STATUS_HANDLE hRecipient,
                                                const CStringW* sEventName) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::StartWirelessEvents";
    CBrenlowFunctionTrace trace(fn, nullptr, L"pEventerIntf: %p, m_pEventerIntf: %p, sEventName: %s",
                                static_cast<void*>(pEventerIntf), static_cast<void*>(m_pEventerIntf),
                                sEventName ? sEventName->GetString() : L"");
    if (pEventerIntf) {
        m_pEventerIntf = pEventerIntf;
        // The owner is fetched before the guard is taken.
        std::shared_ptr<void> owner = pEventerIntf->Owner();
        qv::MutexLock guard(m_DataGuard);
        m_wpEventerOwner = owner;
        // m_bEventerShared tells GetOwner and InvokeOnBIOSEvent whether an expired owner means the
        // eventer is gone.
        m_bEventerShared = owner != nullptr;
    } else if (!m_pEventerIntf) {
        GetLog()->Write(Verbose, fn,
                        L"m_pEventerIntf is NULL and pEventerIntf is NULL - this is a BUG. Returning FALSE");
        return;
    }
    m_hRecipient = hRecipient;
    // The BIOS invoker is bound again only when its earlier binding failed.
    InitializeInvokers(FAILED(m_hrBIOSInvoker), false);
    // Once listening has started, later starts do not listen twice; EndWirelessEvents clears the
    // flag.
    if (!m_bBIOSEventsStarted)
        m_bBIOSEventsStarted = m_BIOS.StartListeningForEvents(
            &m_BIOSInvoker, sEventName ? sEventName->GetString() : kWirelessEventName);
    const TechnologyBlock wlan = Block(GWIDS_WLESSTYPE_WLAN);
    GetLog()->Write(Verbose, fn, L"m_bBIOSEventsStarted: %u, m_bWLANSWInstalled: %u",
                    static_cast<unsigned>(m_bBIOSEventsStarted.load()),
                    static_cast<unsigned>(wlan.bSWInstalled));
    if (wlan.bSWInstalled) {
        // Made only when none exists still once the guard is held: a watcher made meanwhile is kept.
        if (!NativeWiFiState())
            GetLog()->Write(Verbose, fn, L"GetNativeWiFiStatePtr returns: 0x%08X",
                            SetNativeWiFiStatePtr(base));
        const std::shared_ptr<CNativeWiFiState> watcher = NativeWiFiState();
        if (watcher && !wlan.PNPID.IsEmpty()) {
            HRESULT hr = watcher->SetWLANPNPID(&wlan.PNPID);
            if (FAILED(hr))
                GetLog()->Write(Verbose, fn, L"Failed to set WLAN PNPID, hr: 0x%08lX", hr);
        }
        // The feed starts only for an adapter that is not disabled; OnNDISDeviceChange and
        // FollowDeviceEvent start it later when the adapter appears.
        if (watcher && !wlan.bHWDisabled) {
            InitializeInvokers(false, FAILED(m_hrNWInvoker));
            if (!m_bNWEventsStarted)
                m_bNWEventsStarted = watcher->EnableNativeWiFiEvents(&m_NWInvoker);
        }
    }
    bool registered = false;
    // registered records whether any registration, of a class or a port, succeeded; it is only
    // logged.
    auto registerClass = [&](const GUID& cls, const wchar_t* line) {
        if (SUCCEEDED(RegisterNotification(hRecipient, &cls))) {
            registered = true;
            GetLog()->Write(Verbose, fn, L"%s", line);
        }
    };
    // PCI and SD register the same two classes. A second registration of a class replaces the
    // first, so each class keeps one handle.
    if (AnyDevice(0, GWIDS_REC_ID_PCI)) {
        registerClass(kNdisLanClass, L"PCI - RegisterNotification(GUID_NDIS_LAN_CLASS) SUCCEEDED");
        registerClass(GUID_DEVCLASS_NET, L"PCI - RegisterNotification(GUID_DEVCLASS_NET) SUCCEEDED");
    }
    if (AnyDevice(0, GWIDS_REC_ID_SD)) {
        registerClass(kNdisLanClass, L"SD - RegisterNotification(GUID_NDIS_LAN_CLASS) SUCCEEDED");
        registerClass(GUID_DEVCLASS_NET, L"SD - RegisterNotification(GUID_DEVCLASS_NET) SUCCEEDED");
    }
    if (AnyDevice(0, GWIDS_REC_ID_USB))
        registerClass(kUsbDeviceInterface,
                      L"USB - RegisterNotification(GUID_DEVINTERFACE_USB_DEVICE) SUCCEEDED");
    // Mode 1 is true when WWAN or GPS is readable, so the COM port class is watched for them.
    if (AnyDevice(1, 0))
        registerClass(kComPortInterface, L"RegisterNotification(GUID_DEVINTERFACE_COMPORT) SUCCEEDED");
    if (base == 1) {
        std::set<std::wstring> classes;
        m_BIOS.CopyTypeToSet(1, &classes);
        for (const std::wstring& text : classes) {
            GUID cls{};
            // Texts that do not parse as a GUID are skipped.
            if (SUCCEEDED(CLSIDFromString(text.c_str(), &cls)) &&
                SUCCEEDED(RegisterNotification(hRecipient, &cls))) {
                registered = true;
                GetLog()->Write(Verbose, fn, L"RegisterNotification(%s) SUCCEEDED", text.c_str());
            }
        }
        if (SPolicy::TrapComPortHandleEvents()) {
            std::set<std::wstring> ports;
            m_BIOS.CopyTypeToSet(3, &ports);
            for (const std::wstring& port : ports) {
                const CStringW path(port.c_str());
                // Each port text is checked and opened by RegisterNotification; a failure there is
                // not logged.
                if (!port.empty() && SUCCEEDED(RegisterNotification(hRecipient, &path)))
                    registered = true;
            }
        }
    }
    GetLog()->Write(Verbose, fn, L"bAtLeastOneNotificationRegistered: %u", registered ? 1u : 0u);
}

// Watches one COM port by opening it and registering a handle notification on the open file.
// Example: "COM12" (5 characters) passes; "COM", "COM1234" and "COMx" give E_INVALIDARG.
HRESULT CWirelessDevicesState::RegisterNotification(HANDLE hRecipient, const CStringW* devicePath) {
    if (!hRecipient || hRecipient == INVALID_HANDLE_VALUE)
        return E_HANDLE;
    if (!devicePath || devicePath->IsEmpty())
        return E_INVALIDARG;
    // A port name from the registry cache: "COM" and one to three digits, opened by its device name.
    const std::wstring port = devicePath->GetString();
    bool valid = port.size() >= 4 && port.size() <= 6 && _wcsnicmp(port.c_str(), L"COM", 3) == 0;
    for (size_t i = 3; valid && i < port.size(); ++i)
        valid = port[i] >= L'0' && port[i] <= L'9';
    if (!valid)
        return E_INVALIDARG;
    CriticalSectionLockHolder hold(m_NotifyLock);
    if (m_bNotificationsEnded)
        return E_ABORT; // the keeper is being let go of: a watch made now would never end
    // A port opens once at a time: the earlier watch of the same port lets go of it before it is opened
    // again, else the new watch could never replace it.
    auto found = m_DevNotifyHandles.find(port);
    if (found != m_DevNotifyHandles.end()) {
        UnregisterDeviceNotification(found->second);
        m_DevNotifyHandles.erase(found);
        CloseComPortLocked(port);
    }
    // The "\\.\" prefix names the port as a device, which ports above COM9 need.
    CScopedHandle file(CreateFileW((L"\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    // An open failure, such as a port that is not there, gives E_INVALIDARG; WatchComPortsAgain
    // reads any failure as "not back yet".
    if (!file)
        return E_INVALIDARG;
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = file.Get();
    // DEVICE_NOTIFY_SERVICE_HANDLE means the recipient is a service status handle, not a window.
    HDEVNOTIFY handle = RegisterDeviceNotificationW(hRecipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (!handle)
        return E_FAIL;
    // Both maps are keyed by the port text. The file stays open as long as the watch, since the
    // handle filter refers to it.
    m_DevNotifyHandles[port] = handle;
    m_ComPortHandles[port] = std::move(file);
    return S_OK;
}

// The caller holds m_NotifyLock.
void CWirelessDevicesState::CloseComPortLocked(const std::wstring& path) {
    auto found = m_ComPortHandles.find(path);
    if (found != m_ComPortHandles.end())
        m_ComPortHandles.erase(found); // the owner closes a handle that is neither null nor invalid
}

// The caller gets the port named by the last query-remove, or empty text when there was none since
// the last call.
HRESULT CWirelessDevicesState::GetComPortChanged(CStringW* out) {
    if (!out)
        return E_POINTER;
    CriticalSectionLockHolder hold(m_NotifyLock);
    // Taken, not copied: a port's request is reported with the query-remove that named it, once.
    *out = m_ComPortChanged;
    m_ComPortChanged.Empty();
    return S_OK;
}

// A not-found result is passed on as it is; every other failure becomes one fixed HRESULT.
HRESULT CWirelessDevicesState::GetGuidFromDevicePath(const wchar_t* classGuidText, const wchar_t* devicePath,
                                                     CStringW* out) {
    if (!classGuidText || !devicePath || !out) {
        GetLog()->Write(Verbose, "Brenlow::CWirelessDevicesState::GetGuidFromDevicePath",
                        L"NULL value. hr: 0x%08lX", E_POINTER);
        return E_POINTER;
    }
    HRESULT hr = QVVOSK::Common::GetGuidFromDevicePath(CStringW(classGuidText), CStringW(devicePath), *out);
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
        hr = static_cast<HRESULT>(0x80070230);
    return hr;
}

// With an empty map this returns slot 0 and the given id. Otherwise it returns the first record
// whose id and the wanted id agree over the shorter length: "ABC" matches "ABCD&1", and the
// reverse also matches.
HRESULT CWirelessDevicesState::FindDevice(const CStringW* pnpId, DWORD* slotKey, CStringW* storedId) {
    if (!pnpId || pnpId->IsEmpty())
        return E_INVALIDARG;
    if (!slotKey || !storedId)
        return E_POINTER;
    qv::MutexLock guard(m_DataGuard);
    if (m_ChangeMap.empty()) {
        *slotKey = 0;
        *storedId = *pnpId;
        return S_OK;
    }
    const std::wstring wanted = pnpId->GetString();
    for (const auto& [slot, records] : m_ChangeMap)
        for (const auto& [id, change] : records) {
            const size_t n = std::min(id.size(), wanted.size());
            if (_wcsnicmp(id.c_str(), wanted.c_str(), n) == 0) {
                *slotKey = static_cast<DWORD>(slot);
                *storedId = id.c_str();
                return S_OK;
            }
        }
    return E_FAIL;
}

// Records one change notice for a technology. A known device keeps its slot and stored id; a new
// one gets the next slot number, equal to the map's size (with slots 0 and 1 present, slot 2). The
// record replaces any earlier one for that id, so notices are not merged.
void CWirelessDevicesState::RecordChange(INT32 tech, bool WirelessChangeData::*notice,
                                         const CStringW& hardwareId) {
    DWORD slot = 0;
    CStringW id;
    // FindDevice takes the guard itself, so it runs before the guard is taken here.
    const bool found = SUCCEEDED(FindDevice(&hardwareId, &slot, &id));
    WirelessChangeData change;
    change.TechTypeCode = tech;
    change.*notice = true;
    qv::MutexLock guard(m_DataGuard);
    if (found)
        m_ChangeMap[static_cast<INT32>(slot)][id.GetString()] = change;
    else
        m_ChangeMap[static_cast<INT32>(m_ChangeMap.size())][hardwareId.GetString()] = change;
}

// Resets the find data and marks which technologies a device walk should look for, indexed by code
// minus one. WLAN-only wants only index 0. Otherwise, when the bus codes cannot be refreshed,
// nothing is wanted, so the callers' walks end at once.
HRESULT CWirelessDevicesState::SetupWirelessFindData(WirelessFindData* out, int busTypeCode, bool bWLANOnly) {
    if (!out)
        return E_POINTER;
    *out = WirelessFindData{};
    HRESULT hr = SetBusTypeCodes();
    if (bWLANOnly) {
        out->wanted[0] = 1;
    } else if (SUCCEEDED(hr)) {
        for (INT32 tech = GWIDS_WLESSTYPE_WLAN; tech <= GWIDS_WLESSTYPE_GPS; ++tech)
            out->wanted[tech - 1] = Block(tech).BusTypeCode == busTypeCode ? 1 : 0;
    }
    return hr;
}

// The first wanted technology whose PNP id begins the hardware id is marked found; a technology
// already found can match again.
bool CWirelessDevicesState::UpdateFoundStatus(const CStringW* hardwareId, WirelessFindData* data) {
    if (!hardwareId || !data)
        return false;
    for (INT32 tech = GWIDS_WLESSTYPE_WLAN; tech <= GWIDS_WLESSTYPE_GPS; ++tech) {
        // Each PNP id is copied through Block, so the compare runs without the guard.
        const CStringW pnpId = Block(tech).PNPID; // copied out under the guard
        if (data->wanted[tech - 1] && BeginsWith(pnpId)(hardwareId->GetString())) {
            data->found[tech - 1] = 1;
            return true;
        }
    }
    return false;
}

// Checks the system's block and sends it to the handler for its device type. Every event, whether
// examined or not, starts with an empty change map.
void CWirelessDevicesState::OnDeviceChange(DWORD eventType, DEV_BROADCAST_HDR* header) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::OnDeviceChange";
    const bool trapPorts = SPolicy::TrapComPortHandleEvents() != FALSE;
    // Every device event starts clean, whether it is examined or not: the map holds the changes of this
    // event alone, so no flag of an earlier one raises it.
    DestroyMap();
    // A query-remove is examined only when the policy traps port handle events; other event types
    // are ignored.
    if (!header || !(eventType == DBT_DEVICEARRIVAL || eventType == DBT_DEVICEREMOVECOMPLETE ||
                     eventType == DBT_DEVNODES_CHANGED || (eventType == DBT_DEVICEQUERYREMOVE && trapPorts)))
        return;
    // The block comes from the system: read within its size and only after its type is known.
    if (header->dbch_size < sizeof(DEV_BROADCAST_HDR) || header->dbch_size > 65536)
        return;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        // The block must reach at least to the start of the name before any of its fields are
        // read.
        if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name))
            return;
        auto* block = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        // The number of name characters that fit in the block. wcsnlen stops there, so an
        // unterminated name is read only within the block: with dbch_size 20 bytes past the name's
        // offset, at most 10 characters are read.
        const size_t room =
            (header->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(wchar_t);
        const std::wstring path(block->dbcc_name, wcsnlen(block->dbcc_name, room));
        wchar_t classText[260] = {};
        CStringW classGuidText, deviceGuidText;
        // StringFromGUID2 returns 0 on failure, which leaves both GUID texts empty.
        if (StringFromGUID2(block->dbcc_classguid, classText, 260)) {
            classGuidText = classText;
            GetGuidFromDevicePath(classText, path.c_str(), &deviceGuidText);
        }
        GetLog()->Write(Verbose, fn, L"class: %s, device: %s", classGuidText.GetString(),
                        deviceGuidText.GetString());
        const GUID& cls = block->dbcc_classguid;
        if (cls == kNdisLanClass || cls == GUID_DEVCLASS_NET)
            OnNDISDeviceChange(&classGuidText, &deviceGuidText);
        else if (cls == kSerenumBusEnumerator || cls == kComPortInterface)
            OnComPortDeviceChange(eventType, &classGuidText, &deviceGuidText);
        // The USB handler runs for the USB interface class, and also when the earlier handlers
        // recorded nothing in this event.
        if (cls == kUsbDeviceInterface || ChangeMap().empty())
            OnUSBDeviceChange(&classGuidText, &deviceGuidText);
        // A radio state that changed while the WLAN adapter was away is a change of this event.
        if (FollowDeviceEvent(eventType))
            RecordChange(GWIDS_WLESSTYPE_WLAN, &WirelessChangeData::NetworkDeviceNotice,
                         Block(GWIDS_WLESSTYPE_WLAN).PNPID);
    } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        // Handle events come from the port watches made by RegisterNotification.
        LetGoOfComPort(eventType, header);
    }
}

// Releases the watched port whose open file the event names. A remove-complete always counts; a
// query-remove counts only under the trapping policy.
void CWirelessDevicesState::LetGoOfComPort(DWORD eventType, const DEV_BROADCAST_HDR* header) {
    // The block comes from the system: read within its size and only after its type is known.
    if (!header || header->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) ||
        header->dbch_size > 65536 || header->dbch_devicetype != DBT_DEVTYP_HANDLE)
        return;
    if (!((eventType == DBT_DEVICEQUERYREMOVE && SPolicy::TrapComPortHandleEvents()) ||
          eventType == DBT_DEVICEREMOVECOMPLETE))
        return;
    // dbch_handle lies before dbch_hdevnotify, so the size check above covers this read.
    HANDLE handle = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header)->dbch_handle;
    CriticalSectionLockHolder hold(m_NotifyLock);
    // The open file handle is how the event is matched back to a port name.
    for (const auto& [path, file] : m_ComPortHandles)
        if (file.Get() == handle && !path.empty()) {
            // A port that asks to be removed is reported; one that went without asking (a surprise
            // removal) is only let go of.
            if (eventType == DBT_DEVICEQUERYREMOVE) {
                // Only the last such port is kept until GetComPortChanged takes it.
                m_ComPortChanged = path.c_str();
                m_ComPortsLetGo.insert(path); // watched again when it is back
            }
            // The watch lets go of the port at once, so that it never stands in the removal's way.
            CloseComPortLocked(std::wstring(path));
            // The erase invalidates the walk, so it must end here.
            break;
        }
}

// Asks up to three times for the adapter set, then walks it for the WLAN radio. The first match
// with an interface and a sound devnode updates the disabled flag, records a change and switches
// the Native Wi-Fi feed to match.
void CWirelessDevicesState::OnNDISDeviceChange(const CStringW*, const CStringW*) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::OnNDISDeviceChange";
    CDevInfoSet devices;
    for (int attempt = 0; attempt < 3 && !devices; ++attempt)
        devices.Reset(SetupDiGetClassDevsW(&kNdisLanClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
    if (!devices)
        return; // the adapter set was asked for three times: no change
    const HDEVINFO set = devices.Get();
    WirelessFindData find;
    SetupWirelessFindData(&find, -1, true);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    // The walk goes on while the first four bytes of found and wanted differ; with only WLAN
    // wanted, it ends once WLAN is found and kept.
    for (DWORD i = 0; memcmp(find.found, find.wanted, 4) != 0 && SetupDiEnumDeviceInfo(set, i, &device);
         ++i) {
        // Besides selecting an id, the predicate marks found technologies in find.
        const CStringW matched = PNPIDFromDeviceRegistry(set, &device, [&](const wchar_t* id) {
            CStringW text(id);
            return UpdateFoundStatus(&text, &find);
        });
        // Only the WLAN entry counts here.
        if (matched.IsEmpty() || !find.found[0])
            continue;
        auto active = InterfaceActive(set, &device, kNdisLanClass);
        if (!active)
            continue;
        BOOL disabled = FALSE, hidden = FALSE;
        if (FAILED(QVVOSK::Common::Check_CM_DevNode_Status(set, &device, &disabled, &hidden))) {
            // Clearing found lets the walk continue and try a later device.
            find.found[0] = 0;
            continue;
        }
        bool previous = false;
        // previous is captured for the log only; the change is recorded whether or not the flag
        // flipped.
        Update(GWIDS_WLESSTYPE_WLAN, [&](TechnologyBlock& b) {
            previous = b.bHWDisabled != FALSE;
            b.bHWDisabled = !*active;
        });
        GetLog()->Write(Verbose, fn, L"bPreviousState: %s, *pMemberDisabled: %s, bDisabledPnpApi: %s",
                        previous ? L"true" : L"false", *active ? L"false" : L"true",
                        disabled ? L"true" : L"false");
        RecordChange(GWIDS_WLESSTYPE_WLAN, &WirelessChangeData::NetworkDeviceNotice, matched);
        const std::shared_ptr<CNativeWiFiState> watcher = NativeWiFiState();
        if (watcher && watcher->IsOpened())
            SwitchNativeWiFiFeed(*watcher, *active); // the change is recorded already
        // One adapter per event: the first device handled ends the walk.
        break;
    }
}

// Off closes the gate, clears the started flag and returns false. On does nothing if the feed
// already runs; otherwise it sets the WLAN PNP id and enables events. Returns true only when the
// feed starts now and the watcher reports that the radio changed.
bool CWirelessDevicesState::SwitchNativeWiFiFeed(CNativeWiFiState& watcher, bool on) {
    if (!on) {
        // Only the gate closes here: the waiting unregistration happens where no lock of a notice's road is
        // held (destructor or next start).
        watcher.CloseGate();
        m_bNWEventsStarted = FALSE;
        return false;
    }
    InitializeInvokers(false, FAILED(m_hrNWInvoker));
    if (m_bNWEventsStarted)
        return false;
    const CStringW pnpId = Block(GWIDS_WLESSTYPE_WLAN).PNPID;
    watcher.SetWLANPNPID(&pnpId);
    bool changed = false;
    // A failed enable leaves the flag false, so the next event tries again.
    m_bNWEventsStarted = watcher.EnableNativeWiFiEvents(&m_NWInvoker, &changed);
    return changed;
}

bool CWirelessDevicesState::FollowDeviceEvent(DWORD eventType) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::FollowDeviceEvent";
    // Ports released on query-remove are watched again when any device arrives.
    if (eventType == DBT_DEVICEARRIVAL)
        WatchComPortsAgain();
    const std::shared_ptr<CNativeWiFiState> watcher = NativeWiFiState();
    const CStringW pnpId = Block(GWIDS_WLESSTYPE_WLAN).PNPID;
    if (!watcher || !watcher->IsOpened() || pnpId.IsEmpty())
        return false;
    watcher->SetWLANPNPID(&pnpId);
    // The feed follows whether the adapter is listed: on while it is there, gate closed while it
    // is away.
    const bool changed = SwitchNativeWiFiFeed(*watcher, watcher->AdapterListed());
    if (changed)
        GetLog()->Write(Verbose, fn, L"The WLAN radio changed while its adapter was away: %s",
                        watcher->IsRadioDisabled() ? L"off" : L"on");
    return changed;
}

// Retries the watch of every port released by a query-remove. The set is copied under the lock
// because RegisterNotification takes that lock itself; each port that is watched again is then
// removed from the set.
void CWirelessDevicesState::WatchComPortsAgain() {
    static const char* const fn = "Brenlow::CWirelessDevicesState::WatchComPortsAgain";
    // The recipient is null until StartWirelessEvents stores one, so nothing is retried before
    // then.
    const HANDLE recipient = m_hRecipient.load();
    if (!recipient || !SPolicy::TrapComPortHandleEvents())
        return;
    std::set<std::wstring> ports;
    {
        CriticalSectionLockHolder hold(m_NotifyLock);
        ports = m_ComPortsLetGo;
    }
    for (const std::wstring& port : ports) {
        const CStringW path(port.c_str());
        if (FAILED(RegisterNotification(recipient, &path)))
            continue; // not back yet
        GetLog()->Write(Verbose, fn, L"Watching %s again", port.c_str());
        CriticalSectionLockHolder hold(m_NotifyLock);
        m_ComPortsLetGo.erase(port);
    }
}

// The first device whose hardware id matches the GPS PNP id ends the search, whatever its outcome.
// An arrival marks the radio enabled and a remove-complete marks it disabled; other events leave
// the flag. A change is recorded only when the flag flips.
void CWirelessDevicesState::OnComPortDeviceChange(DWORD eventType, const CStringW*, const CStringW*) {
    const TechnologyBlock gps = Block(GWIDS_WLESSTYPE_GPS);
    if (gps.PNPID.IsEmpty())
        return;
    for (const wchar_t* enumerator : {L"QV", L"USB"}) {
        const CDevInfoSet devices(
            SetupDiGetClassDevsW(&kComPortInterface, enumerator, nullptr, DIGCF_ALLCLASSES));
        if (!devices)
            continue;
        const HDEVINFO set = devices.Get();
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        bool done = false;
        for (DWORD i = 0; !done && SetupDiEnumDeviceInfo(set, i, &device); ++i) {
            const CStringW matched = PNPIDFromDeviceRegistry(set, &device, BeginsWith(gps.PNPID));
            if (matched.IsEmpty())
                continue;
            done = true;
            // The block's known key is preferred; the device's own driver key is used only when
            // none is known.
            CStringW key = gps.DeviceObjKey;
            const CStringW driver = TextProperty(set, &device, SPDRP_DRIVER);
            if (key.IsEmpty())
                key = driver;
            bool on = false;
            // Only the read's success matters here, not the value read. A driver key that does not
            // begin with the known key means another device, and the search ends.
            if (FAILED(m_BIOS.GetHWDeviceOn(GWIDS_WLESSTYPE_GPS, matched.GetString(), &on)) ||
                key.IsEmpty() || !BeginsWith(key)(driver.GetString()))
                break;
            bool changed = false;
            Update(GWIDS_WLESSTYPE_GPS, [&](TechnologyBlock& b) {
                b.DeviceObjKey = key;
                const BOOL before = b.bHWDisabled;
                if (eventType == DBT_DEVICEARRIVAL)
                    b.bHWDisabled = FALSE;
                else if (eventType == DBT_DEVICEREMOVECOMPLETE)
                    b.bHWDisabled = TRUE;
                changed = before != b.bHWDisabled;
            });
            if (changed)
                RecordChange(GWIDS_WLESSTYPE_GPS, &WirelessChangeData::ComPortDeviceNotice, matched);
        }
        if (done)
            return;
    }
}

// For each USB device with an interface, the first found technology not yet handled takes it,
// provided its driver key begins with the block's key. The block gets the key and the disabled
// flag, and a change is recorded.
void CWirelessDevicesState::OnUSBDeviceChange(const CStringW*, const CStringW*) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::OnUSBDeviceChange";
    const CDevInfoSet devices(
        SetupDiGetClassDevsW(&kUsbDeviceInterface, nullptr, nullptr, DIGCF_DEVICEINTERFACE));
    if (!devices)
        return;
    const HDEVINFO set = devices.Get();
    WirelessFindData find;
    SetupWirelessFindData(&find, GWIDS_REC_ID_USB, false);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD i = 0; memcmp(find.found, find.wanted, 4) != 0 && SetupDiEnumDeviceInfo(set, i, &device);
         ++i) {
        const CStringW matched = PNPIDFromDeviceRegistry(set, &device, [&](const wchar_t* id) {
            CStringW text(id);
            return UpdateFoundStatus(&text, &find);
        });
        if (matched.IsEmpty())
            continue;
        auto active = InterfaceActive(set, &device, kUsbDeviceInterface);
        if (!active)
            continue;
        INT32 tech = 0;
        // handled keeps one technology from taking two devices in the same walk.
        for (INT32 t : {GWIDS_WLESSTYPE_WLAN, GWIDS_WLESSTYPE_BT, GWIDS_WLESSTYPE_WWAN, GWIDS_WLESSTYPE_GPS})
            if (find.found[t - 1] && !find.handled[t - 1]) {
                tech = t;
                break;
            }
        if (!tech)
            continue;
        find.handled[tech - 1] = 1;
        const CStringW driver = TextProperty(set, &device, SPDRP_DRIVER);
        CStringW key = Block(tech).DeviceObjKey;
        // A device's driver key becomes the key only when its interface is active.
        if (key.IsEmpty() && *active)
            key = driver;
        bool on = false;
        if (FAILED(m_BIOS.GetHWDeviceOn(tech, matched.GetString(), &on)) || key.IsEmpty() ||
            !BeginsWith(key)(driver.GetString()))
            continue;
        BOOL disabled = FALSE, hidden = FALSE;
        if (FAILED(QVVOSK::Common::Check_CM_DevNode_Status(set, &device, &disabled, &hidden))) {
            // Clearing found makes found differ from wanted again, so the walk goes on.
            find.found[tech - 1] = 0;
            continue;
        }
        bool previous = false;
        Update(tech, [&](TechnologyBlock& b) {
            previous = b.bHWDisabled != FALSE;
            b.DeviceObjKey = key;
            b.bHWDisabled = !*active;
        });
        GetLog()->Write(Verbose, fn, L"bPreviousState: %s, *pMemberDisabled: %s, bDisabledPnpApi: %s",
                        previous ? L"true" : L"false", *active ? L"false" : L"true",
                        disabled ? L"true" : L"false");
        RecordChange(tech, &WirelessChangeData::USBDeviceNotice, matched);
    }
}

// Stops BIOS event listening and closes the Native Wi-Fi gate. Both started flags are cleared, so
// a later StartWirelessEvents starts again.
void CWirelessDevicesState::EndWirelessEvents() {
    m_BIOS.StopListeningForEvents();
    m_bBIOSEventsStarted = FALSE;
    // The radio notices stop reaching the owner at once; the waiting unregistration comes later, where no
    // lock of a notice's road is held.
    if (auto watcher = NativeWiFiState())
        watcher->CloseGate();
    m_bNWEventsStarted = FALSE;
}

// Registers a device interface notification for one class, keyed by its GUID text. A second
// registration of the same class unregisters the first, so each class keeps one handle.
HRESULT CWirelessDevicesState::RegisterNotification(HANDLE hRecipient, const GUID* classGuid) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::RegisterNotification";
    if (!hRecipient || hRecipient == INVALID_HANDLE_VALUE)
        return E_HANDLE;
    if (!classGuid)
        return E_POINTER;
    CriticalSectionLockHolder hold(m_NotifyLock);
    wchar_t text[64] = {};
    // 64 characters is enough for a GUID in braces; a failed conversion gives E_ABORT without
    // registering.
    if (!StringFromGUID2(*classGuid, text, 64)) {
        GetLog()->Write(Verbose, fn, L"Could not convert GUID to string. Last error: %d", GetLastError());
        return E_ABORT;
    }
    auto found = m_DevNotifyHandles.find(text);
    if (found != m_DevNotifyHandles.end()) {
        UnregisterDeviceNotification(found->second);
        m_DevNotifyHandles.erase(found);
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = *classGuid;
    HDEVNOTIFY handle = RegisterDeviceNotificationW(hRecipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (!handle)
        return E_FAIL;
    m_DevNotifyHandles[text] = handle;
    return S_OK;
}

// GPS discovery runs again whenever the block still has no PNP id, so a GPS radio missed at start
// can be found on a later BIOS event.
HRESULT CWirelessDevicesState::UpdateBIOSWirelessState(DWORD base) {
    HRESULT hr = m_BIOS.UpdateBIOSWirelessState(base, true);
    if (Block(GWIDS_WLESSTYPE_GPS).PNPID.IsEmpty())
        GetGPSDevInfo();
    return hr;
}

// Forwards to the BIOS reader unchanged.
HRESULT CWirelessDevicesState::CopyLatestData(DWORD base, VARIANT* out, bool bUseCache) {
    return m_BIOS.CopyLatestData(base, out, bUseCache);
}

// Returns null while an eventer without a shared owner is set. Otherwise it returns a shared
// pointer from weak_from_this, which is empty unless this object is owned by a shared_ptr.
std::shared_ptr<CWirelessDevicesState> CWirelessDevicesState::GetOwner() {
    {
        qv::MutexLock guard(m_DataGuard);
        if (m_pEventerIntf && !m_bEventerShared)
            return nullptr;
    }
    return weak_from_this().lock();
}

// Refreshes the BIOS state on each BIOS event and passes the event to the eventer when the reader
// recorded a change.
HRESULT CWirelessDevicesState::InvokeOnBIOSEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::InvokeOnBIOSEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"EventName: %s", eventName ? eventName : L"<nullptr>");
    // A shared owner is held for its call: a stop lets go of it without waiting for this delivery, which
    // may wait for a client that makes that very stop. Let go of after the event lock, as its last holder
    // may delete it here.
    std::shared_ptr<void> owner;
    bool shared = false;
    {
        qv::MutexLock guard(m_DataGuard);
        owner = m_wpEventerOwner.lock();
        shared = m_bEventerShared;
    }
    CriticalSectionLockHolder hold(m_EventLock);
    return hr = Guarded(fn, [&] {
               // The base is 1 for the wireless event name (compared without case) and 0 for any
               // other or null name.
               const DWORD base = eventName && _wcsicmp(eventName, kWirelessEventName) == 0 ? 1 : 0;
               const HRESULT updated = UpdateBIOSWirelessState(base);
               // The reader's own change map decides; the device road's change map is left alone. An owner
               // that is going is not called.
               if (SUCCEEDED(updated) && !m_BIOS.ChangeMapEmpty() && m_pEventerIntf && (owner || !shared))
                   m_pEventerIntf->Invoke(eventId, eventName);
               return updated;
           });
}

// The event id is read as a technology code, and only a WLAN notice reaches the eventer. The
// wrapper's result is dropped, so this always returns S_OK.
HRESULT CWirelessDevicesState::InvokeOnNWEvent(DWORD eventId, const wchar_t* eventName) {
    static const char* const fn = "Brenlow::CWirelessDevicesState::InvokeOnNWEvent";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    CriticalSectionLockHolder hold(m_EventLock);
    Guarded(fn, [&] {
        // The notice's own record decides; the device road's change map is left alone.
        WirelessChangeData change;
        change.TechTypeCode = static_cast<INT32>(eventId);
        change.NativeWiFiNotice = change.TechTypeCode == GWIDS_WLESSTYPE_WLAN;
        if (change.NativeWiFiNotice && m_pEventerIntf)
            m_pEventerIntf->Invoke(eventId, eventName);
        return S_OK;
    });
    return hr;
}

} // namespace Brenlow
