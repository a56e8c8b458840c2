// The wireless command object with device-manager detail: for every WLAN, Bluetooth and WWAN radio of the
// BIOS it finds the radio's device in the device tree, records what the device manager says about it and
// every device below it, and writes each radio's Device element with a DeviceManager element.
#pragma once

#include "WirelessDocumentText.h"
#include "WirelessPlusGPS.h"

#include <cfgmgr32.h>
#include <setupapi.h>

#include <atomic>
#include <string>

namespace QVVOSK::Common {

inline constexpr DWORD kWirelessDeviceInfoPlusDM = 2866;
inline constexpr DWORD kWirelessGlobalChanged = 2867;
inline constexpr DWORD kWirelessGlobalChangedNoCache = 2868;

// The device enumerators tried for each technology, in order.
inline constexpr const wchar_t* kWwanEnumerators[] = {L"USB"};
inline constexpr const wchar_t* kWlanEnumerators[] = {L"PCI", L"USB", L"SD"};
inline constexpr const wchar_t* kBluetoothEnumerators[] = {L"USB", L"PCI"};
inline constexpr const wchar_t* kWiMaxEnumerators[] = {L"{12110A2A-BBCC-418B-B9F4-76099D720767}"};
inline constexpr const wchar_t* kVirtualBusEnumerators[] = {L"usbcdcecm", L"usbcdcacm"};
inline constexpr const wchar_t* kVirtualBusPnpId = L"qv_enum_vbus";

class WirelessPlusDM : public WirelessPlusGPS {
public:
    WirelessPlusDM();

    HRESULT Get(DWORD command, VARIANT* out) override;
    DWORD RefreshStructsFromDeviceInfoW4() override;
    DWORD RefreshStructsFromDeviceInfoLegacy() override;
    // Writes the Device element with the DeviceManager element whatever the flag says.
    bool CreateDeviceNode(WirelessDeviceIDInfo* record, std::wstring* out, bool withDeviceManager) override;
    // The event container's stored event data; answers 0 whatever happened (out empty after a failure).
    DWORD GetWirelessGlobalChangedData(const wchar_t* dataValueName, VARIANT* out,
                                       const wchar_t* eventName) override;

    DWORD GetAllCommDevices();
    DWORD GetWWANDevices();
    DWORD GetWLANDevices();
    DWORD GetBTDevices();
    DWORD GetAncillaryDevices(std::list<WirelessDeviceIDInfo*>& list, const wchar_t* const* enumerators,
                              size_t count);
    DWORD EnumerateDMTreeForDevice(WirelessDeviceIDInfo* record, const wchar_t* const* enumerators,
                                   size_t count);
    static HRESULT IsItThisDevice(bool* out, const std::wstring& hardwareIds, const std::wstring& pnpId);
    HRESULT EnumerateChildren(WirelessDeviceIDInfo* record, const std::wstring& pnpId, HDEVINFO set,
                              DEVINST node, bool wantHidden);
    HRESULT EnumerateSiblings(WirelessDeviceIDInfo* parent, HDEVINFO set, DEVINST node, bool wantHidden);
    bool IsWiMaxDevice(WirelessDeviceIDInfo* record);
    void EnumerateWimaxDevices(WirelessDeviceIDInfo* record);
    // The "AttachedTo" port of a modem's driver key; only "COM" and digits are taken.
    static HRESULT GetComPort(const std::wstring& driverKey, std::wstring& port);
    static void GetDeviceManagerStateOverride(const WirelessDeviceIDInfo* record, bool* out);

    // The policy "LoadWiMaxNdisDeviceManually", read once per process (through the policy's cache).
    static bool WiMaxSpecial();

private:
    // The walk of EnumerateDMTreeForDevice; a record without PNP id takes the first device when asked to.
    DWORD EnumerateDMTree(WirelessDeviceIDInfo* record, const wchar_t* const* enumerators, size_t count,
                          bool takeFirstDevice);
    // Fills the record from the device that matched it; false when the device turned out absent and the
    // search goes on with the next device.
    bool FillFromDevice(WirelessDeviceIDInfo* record, const std::wstring& pnpId, HDEVINFO set,
                        SP_DEVINFO_DATA* device, DWORD* code);
    // One DeviceManager entry of a Device element; clears *stateOn when its State is "off".
    void DeviceManagerEntry(DocumentWriter& writer, const WirelessDeviceIDInfo& record, bool parent,
                            bool* stateOn);

    int m_iChildEnumDepth = 0;
};

} // namespace QVVOSK::Common
