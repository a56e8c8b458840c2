// The wireless command object that adds one GPS receiver found through the device installer to the GPS list
// of the BIOS tables, when the device document is asked with device-manager detail.
#pragma once

#include "Wireless.h"

#include <setupapi.h>

#include <string>
#include <vector>

namespace QVVOSK::Common {

// The maker's own GPS modules (USB hardware-id prefixes). Placeholders: the maker's real ids are not known.
inline constexpr const wchar_t* kGpsModuleIds[] = {L"USB\\VID_F0E1&PID_0101", L"USB\\VID_F0E1&PID_0102"};

// One entry of the GPS search: a device class, its text and an enumerator.
struct GpsSearchEntry {
    GUID classGuid;
    std::wstring classText;
    std::wstring enumerator;
};

// The radio a device belongs to, as a record of the device takes it over: bus type, features, the three
// requested states and the power source.
void TakeRadioState(WirelessDeviceIDInfo& to, const WirelessDeviceIDInfo& from);

// A COM port name: "COM" and one to three digits.
bool IsComPortName(const std::wstring& text);

// A device registry property as text (a multi-string joined with "|"), and as number when it is one.
HRESULT ReadDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, std::wstring& out,
                           DWORD* number = nullptr);

class WirelessPlusGPS : public CWireless {
public:
    WirelessPlusGPS();

    DWORD RefreshStructsFromDeviceInfoW4() override;
    DWORD RefreshStructsFromDeviceInfoLegacy() override;

    DWORD BiosReportsGps(bool* out);
    DWORD AddGpsFromDeviceManager(bool biosReportsGps, unsigned* count);
    // Ids and PNPID of a record from a hardware-id text ("|"-joined ids, or one id after a leading "|").
    HRESULT ParsePNPID(const std::wstring& hardwareIds, WirelessDeviceIDInfo* record);
    // The piece of a "|"-joined hardware-id text that holds vendor and product (or vendor and device) ids.
    static HRESULT RetrievePNPIDFromPieces(const std::wstring& text, std::wstring& out);
    // The port of a friendly name ending in "(COMn)"; S_FALSE and an empty port when it names none.
    static HRESULT ParseComPortName(const std::wstring& friendlyName, std::wstring& out);

    // The process-wide search table, built once.
    static const std::vector<GpsSearchEntry>& GpsSearchTable();
};

} // namespace QVVOSK::Common
