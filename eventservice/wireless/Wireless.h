// The wireless command object's BIOS tables: reading functions 27 (Wireless4), 5 and 14 (legacy), the tests
// of which interface the BIOS offers, and the decoding into radio records.
#pragma once

#include "VoskObject.h"
#include "WirelessDevInfo.h"

#include <atomic>
#include <vector>

namespace QVVOSK::Common {

inline constexpr DWORD kWirelessFunction4 = 27;       // 0x1B
inline constexpr DWORD kWirelessFunctionState = 5;    // legacy state bits
inline constexpr DWORD kWirelessFunctionDevices = 14; // 0x0E, legacy device list
inline constexpr DWORD kWirelessTableSize = 128;
inline constexpr DWORD kWirelessStateSize = 4;
inline constexpr DWORD kBiosFunctionNotSupported = 4;
inline constexpr DWORD kWirelessSupportUnknown = 0xFFFFFFFF;

class CWireless : public VoskObject {
public:
    CWireless() = default;
    ~CWireless() override;

    DWORD GetDeviceInfoW4FromBIOS(std::vector<BYTE>& table);
    DWORD GetDeviceStateLegacyFromBIOS(std::vector<BYTE>& state);
    DWORD GetDeviceInfoLegacyFromBIOS(std::vector<BYTE>& table);
    DWORD GetWireless4SupportedFromBIOS(bool* supported);
    DWORD GetWirelessLegacySupportedFromBIOS(bool* supported);

    bool Wireless4Supported();
    bool WirelessLegacySupported();

    DWORD RefreshStructsFromDeviceInfo();
    void CheckStructs();
    DWORD GetStaticInfoStruct();
    virtual DWORD RefreshStructsFromDeviceInfoW4();
    virtual DWORD RefreshStructsFromDeviceInfoLegacy();
    DWORD SaveDeviceInfoW4ToStructs(const std::vector<BYTE>& table);

    const WirelessDevInfo* DevInfo() const { return m_WirelessDevInfo; }
    DWORD BiosSupportRetCode() const { return m_eBiosSupportRetCode; }

    // The process-wide support flags: kWirelessSupportUnknown, 0 or 1.
    static std::atomic<DWORD> m_bWireless4Supported;
    static std::atomic<DWORD> m_bWirelessLegacySupported;

protected:
    DWORD m_eBiosSupportRetCode = 0;
    WirelessDevInfo* m_WirelessDevInfo = nullptr;

private:
    DWORD ReadTable(DWORD function, DWORD size, std::vector<BYTE>& out, const wchar_t* errorText);
    // Reads a function to learn whether the BIOS offers it: 0 supported, 4 not, a failed call 0x1012.
    DWORD SupportFromBIOS(const char* fn, DWORD function, DWORD size, const wchar_t* errorText,
                          bool* supported);
};

} // namespace QVVOSK::Common
