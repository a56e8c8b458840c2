// GPS receivers from the device installer, and the matching of a found device with the radios the BIOS lists.
#include "WirelessPlusGPS.h"

#include "QvqDevices.h"
#include "QvqText.h"

#include <BrenlowTrace.h>
#include <atlstr.h>
#include <qvUniqueHandle.h>
#include <qvlog.h>
#include <shlwapi.h>

#include <cwctype>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// One of the two device classes searched for GPS receivers. GpsSearchTable pairs each class with
// three enumerators, this class first, and the search stops at the first class and enumerator that
// yield a receiver, so the order here is the search order.
constexpr GUID kGpsClassSensors = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// Searched only after every enumerator of the class above has come up without a receiver.
constexpr GUID kGpsClassPorts = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Lowers each character with towlower, one wchar_t at a time. The text is taken by value, so the
// caller's copy stays as it is; callers use it so the "gps", "nmea", "com", "vid" and similar
// tests ignore case.
std::wstring Lower(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// A plain, case-sensitive substring test; callers lower the text first.
bool Contains(const std::wstring& text, const wchar_t* part) {
    return text.find(part) != std::wstring::npos;
}

// A PNPID that begins with one of the maker's GPS module ids.
bool IsGpsModule(const std::wstring& pnpId) {
    // Compares only the first wcslen(id) characters and ignores case, so an id followed by further
    // "&REV_..." text still matches. A PNPID shorter than an id never matches it.
    for (const wchar_t* id : kGpsModuleIds) {
        const size_t length = wcslen(id);
        if (pnpId.size() >= length && StrCmpNIW(pnpId.c_str(), id, static_cast<int>(length)) == 0)
            return true;
    }
    return false;
}

// Cuts at every character of separators and keeps empty pieces: "a||b" gives "a", "", "b", a
// trailing separator gives a final empty piece, and an empty text gives one empty piece. Callers
// skip or reject the pieces they do not want.
std::vector<std::wstring> Split(const std::wstring& text, const wchar_t* separators) {
    std::vector<std::wstring> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = text.find_first_of(separators, start);
        // When no separator is left, npos takes the rest of the text as the last piece.
        pieces.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return pieces;
        start = end + 1;
    }
}

// A hexadecimal id of at most four digits (a word).
HRESULT ReadWordId(const std::wstring& digits, WORD* out) {
    // The digit count plus one is passed as the buffer length, which covers the terminator. An
    // empty text is refused even if the conversion reports success, and so is any value above
    // 0xFFFF: "07DA" gives 0x07DA, while "10000" gives E_INVALIDARG. *out is written only on
    // success.
    DWORD value = 0;
    HRESULT hr = xtodw(digits.c_str(), digits.size() + 1, &value);
    if (SUCCEEDED(hr) && (digits.empty() || value > 0xFFFF))
        hr = E_INVALIDARG;
    if (SUCCEEDED(hr))
        *out = static_cast<WORD>(value);
    return hr;
}

} // namespace

// The property's text lands in out only when the read succeeds; on failure out keeps what it held.
// number is passed through, so callers get the numeric value of properties such as
// SPDRP_INSTALL_STATE.
HRESULT ReadDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, std::wstring& out,
                           DWORD* number) {
    CStringW text;
    const HRESULT hr = GetRegistryNetworkInformation(set, property, data, &text, number);
    if (SUCCEEDED(hr))
        out = static_cast<const wchar_t*>(text);
    return hr;
}

// Copies the six radio-side fields. The record's ids, names, PNPID, port, technology and states
// are not touched, so a record keeps its identity while taking over the BIOS control fields of the
// radio it matched. MatchDeviceType calls it when a same-id entry has another technology.
void TakeRadioState(WirelessDeviceIDInfo& to, const WirelessDeviceIDInfo& from) {
    to.BusType = from.BusType;
    to.Features = from.Features;
    to.WMI = from.WMI;
    to.F10 = from.F10;
    to.HardwareButton = from.HardwareButton;
    to.PowerSource = from.PowerSource;
}

// Accepts four to six characters: an upper-case "COM" followed by digits only. "COM7" and "COM255"
// pass; "COM", "com7", "COM1234" and "COM1a" fail. Leading zeros are accepted, e.g. "COM0" or
// "COM007".
bool IsComPortName(const std::wstring& text) {
    if (text.size() < 4 || text.size() > 6 || text.compare(0, 3, L"COM") != 0)
        return false;
    for (size_t i = 3; i < text.size(); ++i)
        if (text[i] < L'0' || text[i] > L'9')
            return false;
    return true;
}

// Adds the "Wireless.DeviceInfoPlus" entry to the table behind m_pGetTable, mapped to
// kWirelessDeviceInfoPlus with the types VT_BSTR and VT_NULL.
WirelessPlusGPS::WirelessPlusGPS() {
    (*m_pGetTable)[L"Wireless.DeviceInfoPlus"] = {kWirelessDeviceInfoPlus, VT_BSTR, VT_NULL};
}

const std::vector<GpsSearchEntry>& WirelessPlusGPS::GpsSearchTable() {
    // Built once, whichever thread asks first.
    static const std::vector<GpsSearchEntry> table = [] {
        std::vector<GpsSearchEntry> entries;
        // Six entries in all: for each class in turn, the enumerators QV, USB and usbcdcacm, in
        // that order.
        for (const GUID& guid : {kGpsClassSensors, kGpsClassPorts}) {
            WCHAR text[260] = {};
            // StringFromGUID2 returns 0 when it cannot write the text. The class text is then
            // empty; it is used only in log lines.
            const std::wstring classText = StringFromGUID2(guid, text, 260) > 0 ? text : L"";
            for (const wchar_t* enumerator : {L"QV", L"USB", L"usbcdcacm"}) {
                entries.push_back({guid, classText, enumerator});
                GetLog()->Write(Verbose, "QVVOSK::Common::WirelessPlusGPS::GpsSearchTable",
                                L"Populated sGuidClass: %s, sDev: %s", classText.c_str(), enumerator);
            }
        }
        return entries;
    }();
    return table;
}

// Returns kVoskDataMissing when the device structures are not read yet or out is null, and leaves
// *out untouched then. Otherwise *out is true when the GPS list holds at least one record.
DWORD WirelessPlusGPS::BiosReportsGps(bool* out) {
    if (!m_WirelessDevInfo || !out)
        return kVoskDataMissing;
    *out = !m_WirelessDevInfo->GPS.empty();
    return 0;
}

DWORD WirelessPlusGPS::RefreshStructsFromDeviceInfoW4() {
    static const char* const fn = "QVVOSK::Common::WirelessPlusGPS::RefreshStructsFromDeviceInfoW4";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"m_bCreateGpsNodeFromDevMgr: %u",
                                m_bCreateGpsNodeFromDevMgr ? 1u : 0u);
    trace.ExitWithRetCode(eRetCode);
    // The base refresh fills m_WirelessDevInfo. The GPS search runs only on top of a successful
    // refresh, and only when device-manager detail is asked for.
    eRetCode = CWireless::RefreshStructsFromDeviceInfoW4();
    bool biosGps = false;
    if (eRetCode == 0)
        eRetCode = BiosReportsGps(&biosGps);
    if (eRetCode == 0 && m_bCreateGpsNodeFromDevMgr) {
        GetLog()->Write(Verbose, fn, L"m_WirelessDevInfo->GPS.size: %u",
                        static_cast<unsigned>(m_WirelessDevInfo->GPS.size()));
        unsigned found = 0;
        // The search's own code is only logged. The refresh still returns the base or
        // BiosReportsGps code, so a failed or empty search does not fail the refresh. A biosGps of
        // false limits the search to the maker's module ids.
        const DWORD eSearch = AddGpsFromDeviceManager(biosGps, &found);
        GetLog()->Write(Verbose, fn, L"m_WirelessDevInfo->GPS.size: %u",
                        static_cast<unsigned>(m_WirelessDevInfo->GPS.size()));
        if (found == 0)
            GetLog()->Write(Verbose, fn, L"No GPS device found, eRetCode: 0x%08lX", eSearch);
    }
    return eRetCode;
}

DWORD WirelessPlusGPS::RefreshStructsFromDeviceInfoLegacy() {
    static const char* const fn = "QVVOSK::Common::WirelessPlusGPS::RefreshStructsFromDeviceInfoLegacy";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) {
        line(L"eRetCode: 0x%08X, m_WirelessDevInfo->GPS.size: %u", eRetCode,
             m_WirelessDevInfo ? static_cast<unsigned>(m_WirelessDevInfo->GPS.size()) : 0u);
    });
    // The legacy path has no GPS flag to ask, so it checks m_WirelessDevInfo itself and passes
    // true. That accepts any receiver that matches a BIOS radio, not only the maker's modules.
    eRetCode = CWireless::RefreshStructsFromDeviceInfoLegacy();
    if (eRetCode == 0 && m_bCreateGpsNodeFromDevMgr && m_WirelessDevInfo) {
        unsigned found = 0;
        const DWORD eSearch = AddGpsFromDeviceManager(true, &found);
        if (found == 0)
            GetLog()->Write(Verbose, fn, L"No GPS device found, eRetCode: 0x%08lX, nGpsDevsFound: %u",
                            eSearch, found);
    }
    return eRetCode;
}

DWORD WirelessPlusGPS::AddGpsFromDeviceManager(bool biosReportsGps, unsigned* count) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusGPS::AddGpsFromDeviceManager";
    DWORD eRetCode = 0;
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& line) {
        line(L"hr: 0x%08lX, eRetCode: 0x%08lX, nGpsDevsFound: %u", hr, eRetCode, count ? *count : 0u);
    });
    // A null count or missing structures fail before *count is reset. Otherwise *count is always
    // written, as 0 or 1.
    if (!count || !m_WirelessDevInfo)
        return eRetCode = kVoskDataMissing;
    *count = 0;
    // At most one receiver is added per call: *count becomes 1 after the first push, which ends
    // both the inner enumeration and this loop.
    for (const GpsSearchEntry& entry : GpsSearchTable()) {
        if (*count != 0)
            break;
        const Qv::Shared::CDevInfoSet devices(
            SetupDiGetClassDevsW(&entry.classGuid, entry.enumerator.c_str(), nullptr, DIGCF_ALLCLASSES));
        if (!devices) {
            GetLog()->Write(Verbose, fn, L"No GPS devices available for Dev: %s, Class: %s",
                            entry.enumerator.c_str(), entry.classText.c_str());
            continue;
        }
        GetLog()->Write(Verbose, fn, L"GPS devices might be available for Dev: %s, Class: %s",
                        entry.enumerator.c_str(), entry.classText.c_str());
        const HDEVINFO set = devices.Get();
        // The index runs up from 0 until SetupDiEnumDeviceInfo fails, which is how the end of the
        // set shows. That failure is logged and the next table entry is tried.
        for (DWORD index = 0; *count == 0; ++index) {
            SP_DEVINFO_DATA data{};
            data.cbSize = sizeof(data);
            if (!SetupDiEnumDeviceInfo(set, index, &data)) {
                GetLog()->Write(Verbose, fn, L"stateGps(!bEnumerated): %s", L"NotFound");
                GetLog()->Write(Verbose, fn, L"GPS device not found, GetLastError() == %d",
                                static_cast<int>(HRESULT_FROM_WIN32(GetLastError())));
                break;
            }
            std::wstring hardwareIds, friendlyName, installText, deviceClass;
            // Starts at a value that is not CM_INSTALL_STATE_INSTALLED, so a read that leaves the
            // number unset does not count as installed.
            DWORD installState = 0xFFFFFFFF;
            // A device is skipped when any of the three properties cannot be read or when it is
            // not fully installed. The tests short-circuit, so no later property is read once one
            // fails.
            if (FAILED(ReadDeviceProperty(set, &data, SPDRP_HARDWAREID, hardwareIds)) ||
                FAILED(ReadDeviceProperty(set, &data, SPDRP_FRIENDLYNAME, friendlyName)) ||
                FAILED(ReadDeviceProperty(set, &data, SPDRP_INSTALL_STATE, installText, &installState)) ||
                installState != CM_INSTALL_STATE_INSTALLED)
                continue;
            const std::wstring lowerName = Lower(friendlyName);
            // A device counts as GPS when its hardware ids mention "gps" in any case, or when its
            // friendly name holds both "nmea" and "com". For example, "NMEA Receiver (COM4)"
            // lowers to "nmea receiver (com4)" and counts.
            const bool bThisRecordIsGPS = Contains(Lower(hardwareIds), L"gps") ||
                                          (Contains(lowerName, L"nmea") && Contains(lowerName, L"com"));
            GetLog()->Write(Verbose, fn, L"bThisRecordIsGPS: %u", bThisRecordIsGPS ? 1u : 0u);
            if (!bThisRecordIsGPS)
                continue;
            // The record is owned here until it is pushed into the GPS list, and every skip below
            // deletes it first.
            auto* record = new WirelessDeviceIDInfo();
            record->FriendlyName = friendlyName;
            // The class is optional: a failed read leaves DeviceClass empty and keeps the device.
            if (SUCCEEDED(ReadDeviceProperty(set, &data, SPDRP_CLASS, deviceClass)))
                record->DeviceClass = deviceClass;
            // ParseComPortName returns S_FALSE for a name without a usable "(COMn)", and S_FALSE
            // is not a failure, so such a receiver goes on with an empty PortName. Only the
            // E_INVALIDARG for an empty name drops it.
            hr = ParseComPortName(friendlyName, record->PortName);
            if (FAILED(hr)) {
                GetLog()->Write(Verbose, fn, L"ParseComPortName failed with hr: 0x%08lX", hr);
                delete record;
                continue;
            }
            // Fills VendorID, DeviceID and PNPID from the hardware ids. MatchDeviceType compares
            // these ids against the BIOS lists below.
            hr = ParsePNPID(hardwareIds, record);
            if (FAILED(hr)) {
                GetLog()->Write(Verbose, fn, L"ParsePNPID failed with hr: 0x%08lX", hr);
                delete record;
                continue;
            }
            std::wstring pnpId;
            // A record whose PNPID cannot be read ends this entry's enumeration with
            // kVoskRecordIncomplete. The outer loop still goes on to the next table entry.
            if (!record->GetPNPID(pnpId)) {
                delete record;
                eRetCode = kVoskRecordIncomplete;
                break;
            }
            record->TechnologyType = L"GPS";
            BOOL disabled = FALSE, hidden = FALSE;
            // Enabled only when the node status can be read and shows the device neither disabled
            // nor hidden; a failed status read counts as not enabled.
            record->EnabledByDeviceManager =
                SUCCEEDED(Check_CM_DevNode_Status(set, &data, &disabled, &hidden)) && !disabled && !hidden;
            // When no BIOS GPS radio is reported, only the maker's modules are taken. When one is,
            // any receiver found goes on to the matching.
            if (!biosReportsGps && !IsGpsModule(record->PNPID)) {
                delete record;
                continue;
            }
            // The BIOS GPS list is checked first: a same-id GPS entry is refreshed in place and
            // reports kWirelessRecordUpdated. Otherwise the WWAN, WLAN and Bluetooth lists are
            // searched for a same-id peer, and the record then takes that peer's radio state.
            hr = MatchDeviceType(record, &m_WirelessDevInfo->GPS);
            if (hr != static_cast<HRESULT>(kWirelessRecordUpdated))
                hr = FindDevicePeer(L"GPS", record);
            // The device is already a GPS record, now updated, so this copy is dropped. hr is
            // reset so the exit trace shows S_OK.
            if (hr == static_cast<HRESULT>(kWirelessRecordUpdated)) {
                GetLog()->Write(Verbose, fn, L"stateGps: %s", L"DeviceAlreadyInList");
                delete record;
                hr = S_OK;
                continue;
            }
            // No peer of any technology was found: the device matches no BIOS radio and is not
            // added.
            if (FAILED(hr)) {
                delete record;
                continue;
            }
            GetLog()->Write(Verbose, fn, L"stateGps: %s", L"Found");
            m_WirelessDevInfo->GPS.push_back(record);
            *count = 1;
        }
    }
    return eRetCode;
}

// A null record or an empty text gives E_INVALIDARG. On any failure record->PNPID is left
// unchanged, but a VendorID read before a failing DeviceID may already be written.
HRESULT WirelessPlusGPS::ParsePNPID(const std::wstring& hardwareIds, WirelessDeviceIDInfo* record) {
    if (hardwareIds.empty() || !record)
        return E_INVALIDARG;
    std::wstring id = hardwareIds;
    // A text that starts with "|" is used whole as the id. Otherwise the piece that names vendor
    // and product is picked out of the joined ids.
    if (hardwareIds[0] != L'|') {
        const HRESULT hr = RetrievePNPIDFromPieces(hardwareIds, id);
        if (FAILED(hr))
            return hr;
    }
    // Splits at backslash and ampersand. "USB\\VID_1234&PID_00AB&REV_0001" gives "USB",
    // "VID_1234", "PID_00AB" and "REV_0001", which sets VendorID to 0x1234 and DeviceID to 0x00AB.
    // PCI "VEN_" and "DEV_" tokens are not read here, so such records keep the ids they had.
    for (const std::wstring& token : Split(id, L"\\&")) {
        if (token.size() < 4)
            continue;
        WORD* target = nullptr;
        if (StrCmpNIW(token.c_str(), L"vid_", 4) == 0)
            target = &record->VendorID;
        else if (StrCmpNIW(token.c_str(), L"pid_", 4) == 0)
            target = &record->DeviceID;
        if (target) {
            // A "vid_" or "pid_" token with no hex digits, bad digits or a value above 0xFFFF
            // fails the whole parse.
            const HRESULT hr = ReadWordId(token.substr(4), target);
            if (FAILED(hr))
                return hr;
        }
    }
    record->PNPID = id;
    return S_OK;
}

HRESULT WirelessPlusGPS::RetrievePNPIDFromPieces(const std::wstring& text, std::wstring& out) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusGPS::RetrievePNPIDFromPieces";
    if (text.empty())
        return E_INVALIDARG;
    HRESULT hr = E_FAIL;
    std::wstring result;
    // The first matching piece wins: for "USB\\VID_1234&PID_00AB&REV_0001|USB\\VID_1234&PID_00AB"
    // that is the piece with REV. The tests are case-insensitive substring tests, so "ven" and
    // "dev" anywhere in a piece are enough. With no matching piece, hr stays E_FAIL and out is not
    // written.
    for (const std::wstring& piece : Split(text, L"|")) {
        GetLog()->Write(Verbose, fn, L"PNPID: %s", piece.c_str());
        const std::wstring lower = Lower(piece);
        if ((Contains(lower, L"vid") && Contains(lower, L"pid")) ||
            (Contains(lower, L"ven") && Contains(lower, L"dev"))) {
            result = piece;
            hr = S_OK;
            break;
        }
    }
    if (SUCCEEDED(hr))
        out = result;
    GetLog()->Write(Verbose, fn, L"hr: 0x%08lX, PNPIDResult: %s", hr, result.c_str());
    return hr;
}

HRESULT WirelessPlusGPS::ParseComPortName(const std::wstring& friendlyName, std::wstring& out) {
    static const char* const fn = "QVVOSK::Common::WirelessPlusGPS::ParseComPortName";
    GetLog()->Write(Verbose, fn, L"csFriendlyName: %s", friendlyName.c_str());
    // out is emptied first, so every return other than S_OK leaves an empty port.
    out.clear();
    if (friendlyName.empty())
        return E_INVALIDARG;
    HRESULT hr = S_FALSE;
    // Only the first "(COM" counts. The port runs up to the next ")", or to the end of the name
    // when none follows. "NMEA Receiver (COM12)" gives "COM12"; "X (COMx)" gives "COMx", which
    // IsComPortName turns down, so the result is S_FALSE.
    const size_t open = friendlyName.find(L"(COM");
    if (open != std::wstring::npos) {
        const size_t close = friendlyName.find(L')', open);
        const std::wstring port = friendlyName.substr(
            open + 1, close == std::wstring::npos ? std::wstring::npos : close - open - 1);
        // Only a real port name is taken: it is opened and watched as a device later.
        if (IsComPortName(port)) {
            out = port;
            hr = S_OK;
        }
    }
    GetLog()->Write(Verbose, fn, L"hr: 0x%08lX, csCompPort: %s", hr, out.c_str());
    return hr;
}

// Returns E_POINTER for a null record or list, and E_FAIL when no entry has the same vendor,
// device, subvendor and subsystem ids.
HRESULT CWireless::MatchDeviceType(WirelessDeviceIDInfo* record, std::list<WirelessDeviceIDInfo*>* list) {
    static const char* const fn = "QVVOSK::Common::CWireless::MatchDeviceType";
    if (!record || !list)
        return E_POINTER;
    HRESULT hr = E_FAIL;
    // Only the first entry with all four ids equal decides; later entries are not looked at.
    for (WirelessDeviceIDInfo* listed : *list) {
        if (!listed) {
            // A null entry is passed over, but if no later entry matches, the caller gets
            // E_POINTER instead of E_FAIL.
            hr = E_POINTER;
            continue;
        }
        if (listed->VendorID != record->VendorID || listed->DeviceID != record->DeviceID ||
            listed->SubVendorID != record->SubVendorID || listed->SubSystemID != record->SubSystemID)
            continue;
        // When the technology is the same (compared without case), the listed entry takes the
        // record's device-manager fields, each change logged from old to new.
        // kWirelessRecordUpdated then tells the caller that the record itself is not needed.
        if (StrCmpIW(listed->TechnologyType.c_str(), record->TechnologyType.c_str()) == 0) {
            GetLog()->Write(Verbose, fn, L"Updating item already in list");
            auto update = [&](const wchar_t* format, std::wstring& old, const std::wstring& now) {
                GetLog()->Write(Verbose, fn, format, old.c_str(), now.c_str());
                old = now;
            };
            update(L" DeviceClass: %s -> %s", listed->DeviceClass, record->DeviceClass);
            update(L" DeviceClassGUID: %s -> %s", listed->DeviceClassGUID, record->DeviceClassGUID);
            update(L" DeviceInstancePath: %s -> %s", listed->DeviceInstancePath, record->DeviceInstancePath);
            update(L" Driver: %s -> %s", listed->DriverNode, record->DriverNode);
            GetLog()->Write(Verbose, fn, L" EnabledByDeviceManager: %u -> %u",
                            listed->EnabledByDeviceManager ? 1u : 0u,
                            record->EnabledByDeviceManager ? 1u : 0u);
            listed->EnabledByDeviceManager = record->EnabledByDeviceManager;
            update(L" FriendlyName: %s -> %s", listed->FriendlyName, record->FriendlyName);
            std::wstring pnpId;
            // The PNPID is copied only when the record has one, so a record without one never
            // blanks an entry's PNPID.
            if (record->GetPNPID(pnpId))
                update(L" PNPID: %s -> %s", listed->PNPID, pnpId);
            update(L" PortName: %s -> %s", listed->PortName, record->PortName);
            hr = static_cast<HRESULT>(kWirelessRecordUpdated);
        } else {
            // When the ids match but the technology differs, the record takes that radio's BIOS
            // control fields, current state and validity, and S_OK tells the caller to keep the
            // record.
            TakeRadioState(*record, *listed);
            record->CurrentState = listed->CurrentState;
            record->bValid = listed->bValid;
            hr = S_OK;
        }
        break;
    }
    return hr;
}

// The technology argument is not read: the log always names GPS. The lists are tried WWAN, WLAN,
// then Bluetooth, moving on only while the result is a failure, so the first list with a match
// decides.
HRESULT CWireless::FindDevicePeer(const wchar_t* /*technology*/, WirelessDeviceIDInfo* record) {
    GetLog()->Write(Verbose, "QVVOSK::Common::CWireless::FindDevicePeer", L"eType: %s",
                    L"ETECHNOLOGY_TYPE_GPS");
    if (!m_WirelessDevInfo)
        return E_POINTER;
    HRESULT hr = MatchDeviceType(record, &m_WirelessDevInfo->WWAN);
    if (FAILED(hr))
        hr = MatchDeviceType(record, &m_WirelessDevInfo->WLAN);
    if (FAILED(hr))
        hr = MatchDeviceType(record, &m_WirelessDevInfo->Bluetooth);
    return hr;
}

} // namespace QVVOSK::Common
