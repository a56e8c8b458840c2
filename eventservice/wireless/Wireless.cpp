// The wireless command object's BIOS tables. The tables come from the BIOS and are decoded within their size.
#include "Wireless.h"

#include "qvqWmiBiosInterface.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

#include <bitset>
#include <new>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

// The process-wide support answers start as kWirelessSupportUnknown and are shared by every
// CWireless. SetSupportOnce sets each one at most once, and only from a BIOS answer that was
// actually received.
std::atomic<DWORD> CWireless::m_bWireless4Supported{kWirelessSupportUnknown};
std::atomic<DWORD> CWireless::m_bWirelessLegacySupported{kWirelessSupportUnknown};

namespace {

// Reads a little-endian 16-bit value: bytes 0x34 then 0x12 give 0x1234. The caller must keep at +
// 1 inside the vector; there is no bounds check here.
WORD Word(const std::vector<BYTE>& b, size_t at) {
    return static_cast<WORD>(b[at] | (b[at + 1] << 8));
}

// Only the low four bits count: bit 0 CurrentState, bit 1 WMI, bit 2 F10, bit 3 HardwareButton.
// For example, 0x05 sets CurrentState and F10 and clears the other two.
void SetStates(WirelessDeviceIDInfo& record, BYTE bits) {
    record.CurrentState = (bits & 0x01) != 0;
    record.WMI = (bits & 0x02) != 0;
    record.F10 = (bits & 0x04) != 0;
    record.HardwareButton = (bits & 0x08) != 0;
}

} // namespace

CWireless::~CWireless() {
    delete m_WirelessDevInfo;
}

// The output is resized and zero-filled to the table size before the call, so the BIOS writes into
// a buffer of the expected length. A failed HRESULT becomes kVoskBiosCallFailed without logging. A
// nonzero BIOS code is logged and returned unchanged.
DWORD CWireless::ReadTable(const char* fn, DWORD function, DWORD size, std::vector<BYTE>& out,
                           const wchar_t* errorText) {
    std::vector<BYTE> input;
    out.assign(size, 0);
    DWORD rc = 0;
    HRESULT hr = qvqExecMethodEx(1, function, input, out, &rc);
    if (FAILED(hr))
        return kVoskBiosCallFailed;
    if (rc != 0) {
        GetLog()->Write(Verbose, fn, errorText, rc);
        return rc;
    }
    return 0;
}

DWORD CWireless::GetDeviceInfoW4FromBIOS(std::vector<BYTE>& table) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetDeviceInfoW4FromBIOS";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    eRetCode = ReadTable(fn, kWirelessFunction4, kWirelessTableSize, table,
                         L"Error 0x%08lX from BIOS WMI call Read/1Bh while getting Wireless info");
    if (eRetCode == 0)
        GetLog()->Write(Verbose, fn, L"Successfully retrieved wireless data.");
    return eRetCode;
}

DWORD CWireless::GetDeviceStateLegacyFromBIOS(std::vector<BYTE>& state) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetDeviceStateLegacyFromBIOS";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    eRetCode = ReadTable(fn, kWirelessFunctionState, kWirelessStateSize, state,
                         L"Error 0x%08lX from BIOS WMI call Read/05h while getting Wireless info");
    return eRetCode;
}

DWORD CWireless::GetDeviceInfoLegacyFromBIOS(std::vector<BYTE>& table) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetDeviceInfoLegacyFromBIOS";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    eRetCode = ReadTable(fn, kWirelessFunctionDevices, kWirelessTableSize, table,
                         L"Error 0x%08lX from BIOS WMI call Read/0Eh while getting Wireless info");
    return eRetCode;
}

DWORD CWireless::SupportFromBIOS(const char* fn, DWORD function, DWORD size, const wchar_t* errorText,
                                 bool* supported) {
    DWORD eRetCodeBios = 0;
    bool bSupported = false;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& out) {
        out(L"eRetCodeBios: 0x%08lX, bSupported: %d", eRetCodeBios, bSupported ? 1 : 0);
    });
    // The output buffer only gives the BIOS room to answer; the table read here is thrown away and
    // only the return code matters.
    std::vector<BYTE> input, output(size);
    DWORD rc = 0;
    if (FAILED(qvqExecMethodEx(1, function, input, output, &rc))) {
        eRetCodeBios = kVoskBiosCallFailed;
    } else {
        eRetCodeBios = rc;
        // Support means a zero BIOS code. kBiosFunctionNotSupported is the expected answer on
        // BIOSes without the function, so it alone is not logged.
        bSupported = rc == 0;
        if (rc != 0 && rc != Qv::Shared::kBiosFunctionNotSupported)
            GetLog()->Write(Verbose, fn, errorText, rc);
    }
    // The out pointer may be null when only the return code is wanted.
    if (supported)
        *supported = bSupported;
    return eRetCodeBios;
}

DWORD CWireless::GetWireless4SupportedFromBIOS(bool* supported) {
    return SupportFromBIOS(
        "QVVOSK::Common::CWireless::GetWireless4SupportedFromBIOS", kWirelessFunction4, kWirelessTableSize,
        L"Error  0x%08lX from BIOS WMI call Read/1Bh while getting Wireless state", supported);
}

DWORD CWireless::GetWirelessLegacySupportedFromBIOS(bool* supported) {
    return SupportFromBIOS("QVVOSK::Common::CWireless::GetWirelessLegacySupportedFromBIOS",
                           kWirelessFunctionState, kWirelessStateSize,
                           L"Error 0x%08lX from BIOS WMI call Read/05h while getting Wireless state",
                           supported);
}

void CWireless::SetSupportOnce(std::atomic<DWORD>& flag, bool supported) {
    // The first read that knows decides; a later one (another thread's, begun while the flag was still
    // unknown) never changes it.
    DWORD unknown = kWirelessSupportUnknown;
    flag.compare_exchange_strong(unknown, supported ? 1 : 0);
}

bool CWireless::Wireless4Supported() {
    DWORD flag = m_bWireless4Supported.load();
    // A cached answer skips the BIOS call and clears the last support code, so callers reading
    // m_eBiosSupportRetCode see success.
    if (flag != kWirelessSupportUnknown) {
        m_eBiosSupportRetCode = 0;
        return flag == 1;
    }
    bool supported = false;
    m_eBiosSupportRetCode = GetWireless4SupportedFromBIOS(&supported);
    // Any nonzero code, including not supported, returns false without caching, so the next call
    // asks the BIOS again.
    if (m_eBiosSupportRetCode != 0)
        return false;
    SetSupportOnce(m_bWireless4Supported, supported);
    // The flag is reloaded because another thread may have set it first; that thread's answer is
    // the one kept.
    return m_bWireless4Supported.load() == 1;
}

bool CWireless::WirelessLegacySupported() {
    static const char* const fn = "QVVOSK::Common::CWireless::WirelessLegacySupported";
    DWORD flag = m_bWirelessLegacySupported.load();
    bool supported = false;
    if (flag != kWirelessSupportUnknown) {
        m_eBiosSupportRetCode = 0;
        supported = flag == 1;
    } else {
        m_eBiosSupportRetCode = GetWirelessLegacySupportedFromBIOS(&supported);
        // Unlike Wireless4Supported, a not-supported answer is cached as false, so later calls
        // stop asking. Other failures stay unknown and are retried.
        if (m_eBiosSupportRetCode == 0)
            SetSupportOnce(m_bWirelessLegacySupported, supported);
        else if (m_eBiosSupportRetCode == Qv::Shared::kBiosFunctionNotSupported)
            SetSupportOnce(m_bWirelessLegacySupported, false);
        // A not-supported answer still reports false on this call, although it was cached.
        supported = m_eBiosSupportRetCode == 0 && m_bWirelessLegacySupported.load() == 1;
    }
    GetLog()->Write(Verbose, fn, L"bSupported: %d", supported ? 1 : 0);
    return supported;
}

// Wireless4 is preferred; the legacy tables are read only when the BIOS lacks function 27.
// kVoskNotHandled is returned when it offers neither.
DWORD CWireless::RefreshStructsFromDeviceInfo() {
    if (Wireless4Supported())
        return RefreshStructsFromDeviceInfoW4();
    if (WirelessLegacySupported())
        return RefreshStructsFromDeviceInfoLegacy();
    return kVoskNotHandled;
}

void CWireless::CheckStructs() {
    // The refresh result is ignored, so m_WirelessDevInfo can still be null afterwards; callers
    // must check it.
    if (!m_WirelessDevInfo)
        RefreshStructsFromDeviceInfo();
}

DWORD CWireless::GetStaticInfoStruct() {
    // The old structure is deleted before a new one is made, so any record pointer taken from it
    // is stale afterwards. If allocation fails, m_WirelessDevInfo stays null.
    delete m_WirelessDevInfo;
    m_WirelessDevInfo = new (std::nothrow) WirelessDevInfo();
    return m_WirelessDevInfo ? 0 : kVoskAllocationFailed;
}

DWORD CWireless::RefreshStructsFromDeviceInfoW4() {
    static const char* const fn = "QVVOSK::Common::CWireless::RefreshStructsFromDeviceInfoW4";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    std::vector<BYTE> table;
    eRetCode = GetDeviceInfoW4FromBIOS(table);
    if (eRetCode == 0)
        eRetCode = SaveDeviceInfoW4ToStructs(table);
    return eRetCode;
}

DWORD CWireless::SaveDeviceInfoW4ToStructs(const std::vector<BYTE>& table) {
    static const char* const fn = "QVVOSK::Common::CWireless::SaveDeviceInfoW4ToStructs";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    // Every offset below is fixed, so a table of any other length is refused before it is read.
    if (table.size() != kWirelessTableSize)
        return eRetCode = kVoskBadArgument;
    eRetCode = GetStaticInfoStruct();
    if (eRetCode != 0) {
        GetLog()->Write(Verbose, fn, L"Error retrieving a new static wireless infor structure: 0x%08lX",
                        eRetCode);
        return eRetCode;
    }
    WirelessDevInfo& info = *m_WirelessDevInfo;
    info.WWANAntenna = (table[2] & 0x01) != 0;
    info.GPSIncluded = (table[2] & 0x02) != 0;
    info.NumberOfPowerSources = table[6];
    // Records are 16 bytes each, starting at offset 16, and table[7] gives their count. With 128
    // bytes at most (128-16)/16 = 7 records fit, so a count of 9 reads 7. The last record at
    // offset 112 is read only up to byte 125.
    const size_t count = std::min<size_t>(table[7], (kWirelessTableSize - 16) / 16);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = 16 + 16 * i;
        const BYTE technology = table[at];
        // The technology byte indexes both four-entry arrays below, so a value above 3 is skipped
        // before any record is made.
        if (technology > 3) {
            GetLog()->Write(Verbose, fn, L"Unknown device type!");
            continue;
        }
        auto* record = new (std::nothrow) WirelessDeviceIDInfo();
        // A failed allocation drops only this record; the loop goes on with the next one.
        if (!record) {
            GetLog()->Write(Verbose, fn, L"New WirelessDeviceIDInfo *deviceIDs is NULL");
            continue;
        }
        record->bValid = true;
        const BYTE bus = table[at + 1];
        static const wchar_t* const buses[] = {L"PCI", L"USB", L"SD"};
        if (bus < 3) {
            record->BusType = buses[bus];
        } else {
            record->BusType = Qv::Shared::FormatString(L"Unknown(0x%08lX)", static_cast<unsigned>(bus));
            GetLog()->Write(Verbose, fn, L"Unknown bus type: %u", bus);
        }
        // Record layout from its start: +2 vendor, +4 device, +6 subvendor, +8 subsystem, +10
        // power source, +11 state bits, +12 features.
        record->VendorID = Word(table, at + 2);
        record->DeviceID = Word(table, at + 4);
        record->SubVendorID = Word(table, at + 6);
        record->SubSystemID = Word(table, at + 8);
        record->PowerSource = table[at + 10];
        SetStates(*record, table[at + 11]);
        record->Features = Word(table, at + 12);
        static const wchar_t* const technologies[] = {L"WLAN", L"Bluetooth", L"WWAN", L"GPS"};
        record->TechnologyType = technologies[technology];
        // The same technology index picks both the name and the list, so technology 0 becomes
        // "WLAN" and lands in info.WLAN.
        std::list<WirelessDeviceIDInfo*>* lists[] = {&info.WLAN, &info.Bluetooth, &info.WWAN, &info.GPS};
        lists[technology]->push_back(record);
    }
    return eRetCode;
}

DWORD CWireless::RefreshStructsFromDeviceInfoLegacy() {
    static const char* const fn = "QVVOSK::Common::CWireless::RefreshStructsFromDeviceInfoLegacy";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    std::vector<BYTE> state, table;
    // The order is: state bytes, then a fresh structure, then the device list. If the device-list
    // read fails, m_WirelessDevInfo is left as an empty new structure.
    eRetCode = GetDeviceStateLegacyFromBIOS(state);
    if (eRetCode == 0)
        eRetCode = GetStaticInfoStruct();
    if (eRetCode == 0)
        eRetCode = GetDeviceInfoLegacyFromBIOS(table);
    if (eRetCode != 0)
        return eRetCode;
    WirelessDevInfo& info = *m_WirelessDevInfo;
    // state[0] holds the power sources in bits 0-2, counted as set bits (0x05 gives 2). Bit 6 is
    // the WWAN antenna and bit 7 is GPS. Bits 3 and 4 must both be set to offer the LAN/WAN
    // feature.
    info.WWANAntenna = (state[0] & 0x40) != 0;
    info.GPSIncluded = (state[0] & 0x80) != 0;
    info.NumberOfPowerSources = static_cast<BYTE>(std::bitset<3>(state[0] & 0x07).count());
    const bool lanWanOffered = (state[0] & 0x18) == 0x18;
    size_t at = 0;
    // Each record starts with its bus byte, and a zero bus byte ends the list. A PCI record takes
    // 10 bytes and a USB record 6.
    while (at < table.size() && table[at] != 0) {
        const BYTE bus = table[at];
        const size_t length = bus == 1 ? 10 : bus == 2 ? 6 : 0;
        // A record of another bus has no known length: its ids are read when they fit, and the walk ends.
        const bool fits = at + (length ? length : 6) <= table.size();
        // A record that would run past the table ends the walk. For example, a PCI record at
        // offset 120 of a 128-byte table needs 130 bytes.
        if (!fits)
            break;
        const BYTE technology = table[at + 1];
        // Only codes 1 to 3 (WLAN, Bluetooth, WWAN) make records. Others are logged, but the walk
        // still steps over them by their bus length.
        if (technology < 1 || technology > 3) {
            GetLog()->Write(Verbose, fn, L"Invalid Technology Type Code received from BIOS, 0x%08lX",
                            technology);
        } else if (auto* record = new (std::nothrow) WirelessDeviceIDInfo()) {
            record->bValid = true;
            record->BusType = bus == 1   ? L"PCI"
                              : bus == 2 ? L"USB"
                                         : Qv::Shared::FormatString(L"Unknown BusType: 0x%02hX",
                                                                    static_cast<unsigned>(bus));
            record->VendorID = Word(table, at + 2);
            record->DeviceID = Word(table, at + 4);
            // Sub ids exist only in the 10-byte PCI record; a USB record ends after the device id.
            if (bus == 1) {
                record->SubVendorID = Word(table, at + 6);
                record->SubSystemID = Word(table, at + 8);
            }
            if (technology == 1) {
                record->TechnologyType = L"WLAN";
                record->PowerSource = 0;
                // Each technology reads its own state byte, state[1] to state[3], and gets a fixed
                // power source of 0, 1 or 2.
                SetStates(*record, state[1]);
                // WLAN gets feature 1 only when the LAN/WAN bits of state[0] are both set and bit
                // 4 of state[1] is set.
                record->Features = lanWanOffered && (state[1] & 0x10) ? 1 : 0;
                info.WLAN.push_back(record);
            } else if (technology == 2) {
                record->TechnologyType = L"Bluetooth";
                record->PowerSource = 1;
                SetStates(*record, state[2]);
                info.Bluetooth.push_back(record);
            } else {
                record->TechnologyType = L"WWAN";
                record->PowerSource = 2;
                SetStates(*record, state[3]);
                // WWAN features are the high nibble of state[3]: 0xA3 gives 0x0A.
                record->Features = static_cast<WORD>(state[3] >> 4);
                info.WWAN.push_back(record);
            }
        } else {
            GetLog()->Write(Verbose, fn, L"New WirelessDeviceIDInfo *deviceIDs is NULL");
        }
        // A record of an unknown bus has length 0, so nothing after it can be located and the walk
        // stops.
        if (length == 0)
            break;
        at += length;
    }
    return eRetCode;
}

} // namespace QVVOSK::Common
