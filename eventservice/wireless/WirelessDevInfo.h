// The radios that the BIOS reports, decoded from its wireless tables: one record per radio (with its ids,
// power source, features and states) and the lists of records by technology.
#pragma once

#include <windows.h>

#include <list>
#include <string>

namespace QVVOSK::Common {

inline constexpr DWORD kWirelessRecordMarker = 0xFEDCBA98;

class WirelessDeviceIDInfo {
public:
    WirelessDeviceIDInfo();
    WirelessDeviceIDInfo(const WirelessDeviceIDInfo& other);
    ~WirelessDeviceIDInfo();
    // Replaces this record's fields and children with copies of the other's.
    WirelessDeviceIDInfo& operator=(const WirelessDeviceIDInfo& other);

    // Clears every field and deletes the children.
    void Reset();
    bool GetPNPID(std::wstring& pnpId) const;
    // Takes ownership of the child when added (true); the caller keeps (and deletes) a refused one.
    bool AddChild(WirelessDeviceIDInfo* child);

    std::wstring TechnologyType;
    std::wstring BusType;
    std::wstring PNPID;
    std::wstring DeviceInstancePath;
    std::wstring FriendlyName;
    std::wstring PortName;
    std::wstring DeviceClass;
    std::wstring DeviceClassGUID;
    std::wstring DriverNode;
    bool bValid = false;
    WORD VendorID = 0;
    WORD DeviceID = 0;
    WORD SubVendorID = 0;
    WORD SubSystemID = 0;
    BYTE PowerSource = 0;
    WORD Features = 0;
    bool CurrentState = false;
    bool WMI = false;
    bool F10 = false;
    bool HardwareButton = false;
    bool EnabledByDeviceManager = false;
    DWORD m_dwInitialised = 0;
    std::list<WirelessDeviceIDInfo*> Children;
    std::list<std::wstring> DeviceDbcc;

private:
    void DeleteChildren();
};

// Deletes a record and clears the pointer.
void DeleteWirelessRecord(WirelessDeviceIDInfo*& record);

class WirelessDevInfo {
public:
    WirelessDevInfo() = default;
    virtual ~WirelessDevInfo();
    WirelessDevInfo(const WirelessDevInfo&) = delete;
    WirelessDevInfo& operator=(const WirelessDevInfo&) = delete;

    void Clean();
    static void CleanList(std::list<WirelessDeviceIDInfo*>& list);

    BYTE NumberOfPowerSources = 0;
    bool WWANAntenna = false;
    bool GPSIncluded = false;
    std::list<WirelessDeviceIDInfo*> WLAN;
    std::list<WirelessDeviceIDInfo*> WWAN;
    std::list<WirelessDeviceIDInfo*> Bluetooth;
    std::list<WirelessDeviceIDInfo*> GPS;
};

} // namespace QVVOSK::Common
