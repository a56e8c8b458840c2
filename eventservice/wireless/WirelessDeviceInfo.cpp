// The wireless device record: setters that check and normalise what the wireless device document gives,
// flags with their previous values, and the PNP id built from the bus and ids when none is stored.
#include "WirelessDeviceInfo.h"

#include "BrenlowHelpers.h"
#include "QvqText.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

#include <atomic>
#include <cwctype>
#include <strsafe.h>

using Qv::Shared::Verbose;

namespace Brenlow {

namespace {

// Shared by all instances, and atomic so records made on different threads still get distinct
// numbers.
std::atomic<INT32> g_nextObjNbr{0};

// Upper-cases character by character with towupper, which makes the comparisons below
// case-insensitive: "Bluetooth" and "bluetooth" both become "BLUETOOTH".
std::wstring Upper(const wchar_t* text) {
    std::wstring out(text);
    for (wchar_t& c : out)
        c = static_cast<wchar_t>(std::towupper(c));
    return out;
}

// Only these four exact upper-case names map to a technology; anything else, including the empty
// string, is unknown.
INT32 TechCodeOf(const std::wstring& upper) {
    if (upper == L"WLAN")
        return GWIDS_WLESSTYPE_WLAN;
    if (upper == L"BLUETOOTH")
        return GWIDS_WLESSTYPE_BT;
    if (upper == L"WWAN")
        return GWIDS_WLESSTYPE_WWAN;
    if (upper == L"GPS")
        return GWIDS_WLESSTYPE_GPS;
    return GWIDS_WLESSTYPE_UNKNOWN;
}

// 0 stands for any unrecognised bus, and IsValidBusType tests against it.
BYTE BusCodeOf(const std::wstring& upper) {
    if (upper == L"PCI")
        return GWIDS_REC_ID_PCI;
    if (upper == L"USB")
        return GWIDS_REC_ID_USB;
    if (upper == L"SD")
        return GWIDS_REC_ID_SD;
    return 0;
}

} // namespace

// Gives log names for the codes; a code outside the list prints "?".
const wchar_t* TechTypeCodeToString(INT32 code) {
    switch (code) {
    case GWIDS_WLESSTYPE_UNKNOWN:
        return L"GWIDS_WLESSTYPE_UNKNOWN";
    case GWIDS_WLESSTYPE_WLAN:
        return L"GWIDS_WLESSTYPE_WLAN";
    case GWIDS_WLESSTYPE_BT:
        return L"GWIDS_WLESSTYPE_BT";
    case GWIDS_WLESSTYPE_WWAN:
        return L"GWIDS_WLESSTYPE_WWAN";
    case GWIDS_WLESSTYPE_GPS:
        return L"GWIDS_WLESSTYPE_GPS";
    default:
        return L"?";
    }
}

const wchar_t* BusTypeCodeToString(INT32 code) {
    switch (code) {
    case GWIDS_REC_ID_UNKNOWN:
        return L"GWIDS_REC_ID_UNKNOWN";
    case GWIDS_REC_ID_PCI:
        return L"GWIDS_REC_ID_PCI";
    case GWIDS_REC_ID_USB:
        return L"GWIDS_REC_ID_USB";
    case GWIDS_REC_ID_SD:
        return L"GWIDS_REC_ID_SD";
    default:
        return L"?";
    }
}

WirelessDeviceInfo::WirelessDeviceInfo() {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::WirelessDeviceInfo";
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([this](const auto& out) { out(L"_nObjNbr: %d", _nObjNbr); });
    // Pre-increment makes the first object number 1. The number is logged at construction and
    // destruction so the two lines can be paired.
    _nObjNbr = ++g_nextObjNbr;
}

WirelessDeviceInfo::~WirelessDeviceInfo() {
    GetLog()->Write(Verbose, "Brenlow::WirelessDeviceInfo::~WirelessDeviceInfo", L"_nObjNbr: %d", _nObjNbr);
}

// Copies every field except _nObjNbr, so an assigned object keeps its own number in the log.
WirelessDeviceInfo& WirelessDeviceInfo::operator=(const WirelessDeviceInfo& that) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::operator=";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (this == &that)
        return *this;
    GetLog()->Write(Verbose, fn, L"Not copying _nObjNbr - this->_nObjNbr: %d, that._nObjNbr: %d", _nObjNbr,
                    that._nObjNbr);
    _TechnologyType = that._TechnologyType;
    _TechTypeCode = that._TechTypeCode;
    _BusType = that._BusType;
    _BusTypeCode = that._BusTypeCode;
    _PNPID = that._PNPID;
    _FriendlyName = that._FriendlyName;
    _PortName = that._PortName;
    _VendorID = that._VendorID;
    _DeviceID = that._DeviceID;
    _SubVendorID = that._SubVendorID;
    _SubSystemID = that._SubSystemID;
    _PowerSource = that._PowerSource;
    _Present = that._Present;
    _HWDeviceOn = that._HWDeviceOn;
    _WMIOn = that._WMIOn;
    _F10Enabled = that._F10Enabled;
    _ButtonEnabled = that._ButtonEnabled;
    return *this;
}

bool WirelessDeviceInfo::IsValidTechnologyType(const wchar_t* sTech) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::IsValidTechnologyType";
    bool result = false;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithResult(result);
    // Null is refused before Upper is called.
    result = sTech && TechCodeOf(Upper(sTech)) != GWIDS_WLESSTYPE_UNKNOWN;
    return result;
}

void WirelessDeviceInfo::NormalizeTechnologyType(std::wstring& sTech) {
    sTech = Upper(sTech.c_str());
}

bool WirelessDeviceInfo::IsValidBusType(const wchar_t* sBus) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::IsValidBusType";
    bool result = false;
    CBrenlowFunctionTrace trace(fn, nullptr, L"sBus: %s", sBus ? sBus : L"NULL");
    trace.ExitWithResult(result);
    result = sBus && BusCodeOf(Upper(sBus)) != 0;
    return result;
}

void WirelessDeviceInfo::NormalizeBusType(std::wstring& sBus) {
    sBus = Upper(sBus.c_str());
}

HRESULT WirelessDeviceInfo::SetTechnologyType(const wchar_t* sTech) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::SetTechnologyType";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!sTech) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
        return hr;
    }
    // An invalid name changes nothing. A valid one is stored upper-cased with its code, so "wwan"
    // becomes "WWAN" with GWIDS_WLESSTYPE_WWAN.
    if (!IsValidTechnologyType(sTech))
        return hr = E_INVALIDARG;
    // Setting a technology marks the device present directly, without moving the old value into
    // _Present.previous as SetFlag does.
    _Present.current = true;
    _TechnologyType = sTech;
    NormalizeTechnologyType(_TechnologyType);
    _TechTypeCode = TechCodeOf(_TechnologyType);
    return hr;
}

HRESULT WirelessDeviceInfo::SetBusType(const wchar_t* sBus) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::SetBusType";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"sBus: %s", sBus ? sBus : L"NULL");
    trace.OnExit([&](const auto& out) {
        out(L"hr: 0x%08lX, _BusTypeCode: %s (%d)", hr, BusTypeCodeToString(_BusTypeCode),
            static_cast<int>(_BusTypeCode));
    });
    // IsValidBusType also refuses null, so both null and an unknown bus answer E_FAIL and leave
    // the bus fields as they were.
    if (!IsValidBusType(sBus)) {
        hr = E_FAIL;
    } else {
        _BusType = sBus;
        NormalizeBusType(_BusType);
        _BusTypeCode = BusCodeOf(_BusType);
    }
    return hr;
}

// Shared by the four text id setters. xtodw is given the length including the terminator. The
// result is cut to 16 bits, so "12345" reads as 0x12345 and stores 0x2345. The field changes only
// on success.
HRESULT WirelessDeviceInfo::SetId(WORD& field, const wchar_t* id, const char* fn, bool logId) {
    HRESULT hr = S_OK;
    // The subsystem ids' entry lines carry no text.
    CBrenlowFunctionTrace trace(fn, &hr, logId ? L"id: %s." : L"", id ? id : L"NULL");
    if (!id) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
    } else {
        DWORD value = 0;
        hr = QVVOSK::Common::xtodw(id, wcslen(id) + 1, &value);
        if (logId)
            GetLog()->Write(Verbose, fn, L"xtodw returned result: 0x%04lX.", value);
        if (SUCCEEDED(hr))
            field = static_cast<WORD>(value);
    }
    return hr;
}

HRESULT WirelessDeviceInfo::SetVendorID(WORD value) {
    _VendorID = value;
    return S_OK;
}
HRESULT WirelessDeviceInfo::SetVendorID(const wchar_t* id) {
    return SetId(_VendorID, id, "Brenlow::WirelessDeviceInfo::SetVendorID", true);
}
HRESULT WirelessDeviceInfo::SetDeviceID(WORD value) {
    _DeviceID = value;
    return S_OK;
}
HRESULT WirelessDeviceInfo::SetDeviceID(const wchar_t* id) {
    return SetId(_DeviceID, id, "Brenlow::WirelessDeviceInfo::SetDeviceID", true);
}
HRESULT WirelessDeviceInfo::SetSubVendorID(WORD value) {
    _SubVendorID = value;
    return S_OK;
}
HRESULT WirelessDeviceInfo::SetSubVendorID(const wchar_t* id) {
    return SetId(_SubVendorID, id, "Brenlow::WirelessDeviceInfo::SetSubVendorID", false);
}
HRESULT WirelessDeviceInfo::SetSubSystemID(WORD value) {
    _SubSystemID = value;
    return S_OK;
}
HRESULT WirelessDeviceInfo::SetSubSystemID(const wchar_t* id) {
    return SetId(_SubSystemID, id, "Brenlow::WirelessDeviceInfo::SetSubSystemID", false);
}
HRESULT WirelessDeviceInfo::SetPowerSource(BYTE value) {
    _PowerSource = value;
    return S_OK;
}

HRESULT WirelessDeviceInfo::SetPowerSource(const wchar_t* text) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::SetPowerSource";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!text) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
        return hr;
    }
    // Decimal digits, as the document writes them (at most nine, so the value fits 32 bits before the cut);
    // no digits at all read as 0, as the ids' hexadecimal reader reads them.
    size_t length = wcslen(text);
    if (length > 9)
        return hr = E_INVALIDARG;
    DWORD value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < L'0' || text[i] > L'9')
            return hr = E_INVALIDARG;
        value = value * 10 + static_cast<DWORD>(text[i] - L'0');
    }
    // The cut keeps the low eight bits: "300" stores 44, and "255" stores 255.
    _PowerSource = static_cast<BYTE>(value);
    return hr;
}

// The old current value moves to previous on every call, even when unchanged. After setting true
// then true, both are true; after true then false, previous is true and current false.
HRESULT WirelessDeviceInfo::SetFlag(FlagPair& flag, bool value) {
    flag.previous = flag.current;
    flag.current = value;
    return S_OK;
}

HRESULT WirelessDeviceInfo::SetFlag(FlagPair& flag, const wchar_t* tf, const char* fn) {
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!tf) {
        GetLog()->Write(Verbose, fn, L"tf is NULL. Returning E_POINTER");
        return hr = E_POINTER;
    }
    bool value = false;
    // Text that StringToBool refuses returns its code and leaves the pair untouched.
    hr = StringToBool(tf, &value);
    if (FAILED(hr))
        return hr;
    return hr = SetFlag(flag, value);
}

// Receives a value that is already read, so the getters only add a trace whose exit line shows the
// result.
bool WirelessDeviceInfo::GetFlag(bool value, const char* fn) {
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([value](const auto& out) { out(L"Result: %s", BoolText(value)); });
    return value;
}

HRESULT WirelessDeviceInfo::SetPresent(bool value) {
    return SetFlag(_Present, value);
}
HRESULT WirelessDeviceInfo::SetHWDeviceOn(bool value) {
    return SetFlag(_HWDeviceOn, value);
}
HRESULT WirelessDeviceInfo::SetHWDeviceOn(const wchar_t* tf) {
    return SetFlag(_HWDeviceOn, tf, "Brenlow::WirelessDeviceInfo::SetHWDeviceOn");
}
HRESULT WirelessDeviceInfo::SetWMIOn(bool value) {
    return SetFlag(_WMIOn, value);
}
HRESULT WirelessDeviceInfo::SetWMIOn(const wchar_t* tf) {
    return SetFlag(_WMIOn, tf, "Brenlow::WirelessDeviceInfo::SetWMIOn");
}
HRESULT WirelessDeviceInfo::SetF10Enabled(bool value) {
    return SetFlag(_F10Enabled, value);
}
HRESULT WirelessDeviceInfo::SetF10Enabled(const wchar_t* tf) {
    return SetFlag(_F10Enabled, tf, "Brenlow::WirelessDeviceInfo::SetF10Enabled");
}
HRESULT WirelessDeviceInfo::SetButtonEnabled(bool value) {
    return SetFlag(_ButtonEnabled, value);
}
HRESULT WirelessDeviceInfo::SetButtonEnabled(const wchar_t* tf) {
    return SetFlag(_ButtonEnabled, tf, "Brenlow::WirelessDeviceInfo::SetButtonEnabled");
}

bool WirelessDeviceInfo::GetPresent() const {
    return GetFlag(_Present.current, "Brenlow::WirelessDeviceInfo::GetPresent");
}
bool WirelessDeviceInfo::GetPresentPrevious() const {
    return GetFlag(_Present.previous, "Brenlow::WirelessDeviceInfo::GetPresentPrevious");
}
bool WirelessDeviceInfo::GetHWDeviceOn() const {
    return GetFlag(_HWDeviceOn.current, "Brenlow::WirelessDeviceInfo::GetHWDeviceOn");
}
bool WirelessDeviceInfo::GetHWDeviceOnPrevious() const {
    return GetFlag(_HWDeviceOn.previous, "Brenlow::WirelessDeviceInfo::GetHWDeviceOnPrevious");
}
bool WirelessDeviceInfo::GetWMIOn() const {
    return GetFlag(_WMIOn.current, "Brenlow::WirelessDeviceInfo::GetWMIOn");
}
bool WirelessDeviceInfo::GetWMIOnPrevious() const {
    return GetFlag(_WMIOn.previous, "Brenlow::WirelessDeviceInfo::GetWMIOnPrevious");
}
bool WirelessDeviceInfo::GetF10Enabled() const {
    return GetFlag(_F10Enabled.current, "Brenlow::WirelessDeviceInfo::GetF10Enabled");
}
bool WirelessDeviceInfo::GetF10EnabledPrevious() const {
    return GetFlag(_F10Enabled.previous, "Brenlow::WirelessDeviceInfo::GetF10EnabledPrevious");
}
bool WirelessDeviceInfo::GetButtonEnabled() const {
    return GetFlag(_ButtonEnabled.current, "Brenlow::WirelessDeviceInfo::GetButtonEnabled");
}
bool WirelessDeviceInfo::GetButtonEnabledPrevious() const {
    return GetFlag(_ButtonEnabled.previous, "Brenlow::WirelessDeviceInfo::GetButtonEnabledPrevious");
}

HRESULT WirelessDeviceInfo::SetFriendlyName(const std::wstring& name) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::SetFriendlyName";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"FriendlyName: %s", name.c_str());
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, _FriendlyName: %s", hr, _FriendlyName.c_str()); });
    if (name.empty()) {
        hr = E_INVALIDARG;
        GetLog()->Write(Verbose, fn, L"FriendlyName is Empty.  Returning E_INVALIDARG");
    } else {
        // Trims whitespace at both ends, so "  Radio\t" stores "Radio". A name made only of
        // whitespace passes the empty test and stores an empty string with S_OK.
        const size_t first = name.find_first_not_of(L" \t\r\n\v\f");
        const size_t last = name.find_last_not_of(L" \t\r\n\v\f");
        _FriendlyName = first == std::wstring::npos ? std::wstring() : name.substr(first, last - first + 1);
    }
    return hr;
}

HRESULT WirelessDeviceInfo::SetPortName(const wchar_t* name) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::SetPortName";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    // Null gives E_POINTER and empty gives E_INVALIDARG; in both cases the stored name stays as it
    // was. SetPNPID follows the same rule.
    if (!name) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"NULL value. hr: 0x%08lX", hr);
    } else if (!*name) {
        hr = E_INVALIDARG;
        GetLog()->Write(Verbose, fn, L"Empty string value. hr: 0x%08lX", hr);
    } else {
        _PortName = name;
    }
    return hr;
}

HRESULT WirelessDeviceInfo::SetPNPID(const wchar_t* pnpId) {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::SetPNPID";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!pnpId) {
        hr = E_POINTER;
        GetLog()->Write(Verbose, fn, L"PNPID is NULL. Returning E_POINTER");
    } else if (!*pnpId) {
        hr = E_INVALIDARG;
        GetLog()->Write(Verbose, fn, L"Empty string value. hr: 0x%08lX", hr);
    } else {
        _PNPID = pnpId;
    }
    return hr;
}

HRESULT WirelessDeviceInfo::GetPNPID(std::wstring* out) const {
    static const char* const fn = "Brenlow::WirelessDeviceInfo::GetPNPID";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!out) {
        GetLog()->Write(Verbose, fn, L"Result is NULL. Returning E_POINTER");
        return hr = E_POINTER;
    }
    // A stored id is returned even for a device not marked present. Otherwise an id is built only
    // for a present device on a PCI, USB or SD bus.
    if (!_PNPID.empty()) {
        *out = _PNPID;
        return hr;
    }
    if (!_Present.current)
        return hr = static_cast<HRESULT>(0x8007028A); // not present
    wchar_t id[128];
    // For example, bus "USB" with VendorID 0x1A2B and DeviceID 0x0C3D gives
    // "USB\VID_1A2B&PID_0C3D"; the bus prints upper-cased because SetBusType normalised it. Any
    // other bus code answers E_UNEXPECTED without touching *out.
    if (_BusTypeCode == GWIDS_REC_ID_PCI)
        hr = StringCchPrintfW(id, 128, L"%s\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", _BusType.c_str(), _VendorID,
                              _DeviceID, _SubSystemID, _SubVendorID);
    else if (_BusTypeCode == GWIDS_REC_ID_USB || _BusTypeCode == GWIDS_REC_ID_SD)
        hr = StringCchPrintfW(id, 128, L"%s\\VID_%04X&PID_%04X", _BusType.c_str(), _VendorID, _DeviceID);
    else
        return hr = E_UNEXPECTED;
    // A formatting failure, such as a result longer than the 128-character buffer, returns
    // StringCchPrintfW's code and leaves *out unchanged.
    if (SUCCEEDED(hr))
        *out = id;
    return hr;
}

// The WLAN and WWAN records each add one flag pair, with the same setter and getter pattern as the
// shared flags.
HRESULT WLANDeviceInfo::SetEthernetLinkUp(bool value) {
    return SetFlag(_EthernetLinkUp, value);
}
HRESULT WLANDeviceInfo::SetEthernetLinkUp(const wchar_t* tf) {
    return SetFlag(_EthernetLinkUp, tf, "Brenlow::WLANDeviceInfo::SetEthernetLinkUp");
}
bool WLANDeviceInfo::GetEthernetLinkUp() const {
    return GetFlag(_EthernetLinkUp.current, "Brenlow::WLANDeviceInfo::GetEthernetLinkUp");
}
bool WLANDeviceInfo::GetEthernetLinkUpPrevious() const {
    return GetFlag(_EthernetLinkUp.previous, "Brenlow::WLANDeviceInfo::GetEthernetLinkUpPrevious");
}

HRESULT WWANDeviceInfo::SetWWANSIMEnabled(bool value) {
    return SetFlag(_WWANSIMEnabled, value);
}
HRESULT WWANDeviceInfo::SetWWANSIMEnabled(const wchar_t* tf) {
    return SetFlag(_WWANSIMEnabled, tf, "Brenlow::WWANDeviceInfo::SetWWANSIMEnabled");
}
bool WWANDeviceInfo::GetWWANSIMEnabled() const {
    return GetFlag(_WWANSIMEnabled.current, "Brenlow::WWANDeviceInfo::GetWWANSIMEnabled");
}
bool WWANDeviceInfo::GetWWANSIMEnabledPrevious() const {
    return GetFlag(_WWANSIMEnabled.previous, "Brenlow::WWANDeviceInfo::GetWWANSIMEnabledPrevious");
}

} // namespace Brenlow
