// The radio records decoded from the BIOS's wireless tables.
#include "WirelessDevInfo.h"

#include <qvlog.h>
#include <shlwapi.h>
#include <strsafe.h>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

// Reset sets every field and writes kWirelessRecordMarker into m_dwInitialised, so a new record
// starts in the same state as a reset one.
WirelessDeviceIDInfo::WirelessDeviceIDInfo() {
    Reset();
}

// Calling Reset first leaves Children empty, so the Reset inside the assignment has no
// uninitialised pointers to delete.
WirelessDeviceIDInfo::WirelessDeviceIDInfo(const WirelessDeviceIDInfo& other) {
    Reset();
    *this = other;
}

WirelessDeviceIDInfo::~WirelessDeviceIDInfo() {
    DeleteChildren();
}

// The children are owned, so each pointer is deleted and the list emptied, leaving no freed
// pointer behind.
void WirelessDeviceIDInfo::DeleteChildren() {
    for (WirelessDeviceIDInfo* child : Children)
        delete child;
    Children.clear();
}

void WirelessDeviceIDInfo::Reset() {
    TechnologyType.clear();
    BusType.clear();
    PNPID.clear();
    DeviceInstancePath.clear();
    FriendlyName.clear();
    PortName.clear();
    DeviceClass.clear();
    DeviceClassGUID.clear();
    DriverNode.clear();
    bValid = false;
    VendorID = DeviceID = SubVendorID = SubSystemID = 0;
    PowerSource = 0;
    Features = 0;
    CurrentState = WMI = F10 = HardwareButton = false;
    EnabledByDeviceManager = false;
    m_dwInitialised = kWirelessRecordMarker;
    // The record owns its children: a reset deletes them.
    DeleteChildren();
    DeviceDbcc.clear();
}

WirelessDeviceIDInfo& WirelessDeviceIDInfo::operator=(const WirelessDeviceIDInfo& other) {
    // Without this test, Reset would delete the children before they could be copied.
    if (this == &other)
        return *this;
    // The copy replaces what the record held, children included.
    Reset();
    TechnologyType = other.TechnologyType;
    PNPID = other.PNPID;
    BusType = other.BusType;
    FriendlyName = other.FriendlyName;
    PortName = other.PortName;
    DeviceClass = other.DeviceClass;
    DeviceInstancePath = other.DeviceInstancePath;
    DeviceClassGUID = other.DeviceClassGUID;
    DriverNode = other.DriverNode;
    bValid = other.bValid;
    VendorID = other.VendorID;
    DeviceID = other.DeviceID;
    SubVendorID = other.SubVendorID;
    SubSystemID = other.SubSystemID;
    PowerSource = other.PowerSource;
    Features = other.Features;
    CurrentState = other.CurrentState;
    WMI = other.WMI;
    F10 = other.F10;
    HardwareButton = other.HardwareButton;
    EnabledByDeviceManager = other.EnabledByDeviceManager;
    // Children are deep-copied through the copy constructor, and thus recursively. Null children
    // and empty DeviceDbcc names are dropped. m_dwInitialised is not copied; Reset has already set
    // the marker.
    for (const WirelessDeviceIDInfo* child : other.Children)
        if (child)
            Children.push_back(new WirelessDeviceIDInfo(*child));
    for (const std::wstring& name : other.DeviceDbcc)
        if (!name.empty())
            DeviceDbcc.push_back(name);
    return *this;
}

bool WirelessDeviceIDInfo::GetPNPID(std::wstring& pnpId) const {
    static const char* const fn = "QVVOSK::Common::WirelessDeviceIDInfo::GetPNPID";
    bool bResult = true;
    if (!PNPID.empty()) {
        pnpId = PNPID;
    } else {
        WCHAR text[260] = {};
        // The bus is compared ignoring case. For example, "pci" with VendorID 0x1A2B, DeviceID
        // 0x0C3D, SubSystemID 0x0001 and SubVendorID 0x0002 gives
        // "pci\VEN_1A2B&DEV_0C3D&SUBSYS_00010002", with subsystem before subvendor. Any other bus
        // returns false and leaves pnpId unchanged.
        if (StrCmpIW(BusType.c_str(), L"pci") == 0) {
            StringCchPrintfW(text, 260, L"%s\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", BusType.c_str(), VendorID,
                             DeviceID, SubSystemID, SubVendorID);
        } else if (StrCmpIW(BusType.c_str(), L"usb") == 0 || StrCmpIW(BusType.c_str(), L"sd") == 0) {
            StringCchPrintfW(text, 260, L"%s\\VID_%04X&PID_%04X", BusType.c_str(), VendorID, DeviceID);
        } else {
            bResult = false;
        }
        if (bResult)
            pnpId = text;
    }
    GetLog()->Write(Verbose, fn, L"bResult: %u, PNPID: %s", bResult ? 1 : 0, bResult ? pnpId.c_str() : L"");
    return bResult;
}

bool WirelessDeviceIDInfo::AddChild(WirelessDeviceIDInfo* child) {
    if (!child)
        return false;
    // Duplicates are judged by PNPID, ignoring case, so two children with empty PNPIDs count as
    // duplicates and only the first is kept.
    for (const WirelessDeviceIDInfo* known : Children)
        if (known && StrCmpIW(known->PNPID.c_str(), child->PNPID.c_str()) == 0)
            return false;
    Children.push_back(child);
    return true;
}

void DeleteWirelessRecord(WirelessDeviceIDInfo*& record) {
    delete record;
    record = nullptr;
}

WirelessDevInfo::~WirelessDevInfo() {
    Clean();
}

// Deletes the records of all four lists and empties them. The destructor calls this, so the lists
// own their records.
void WirelessDevInfo::Clean() {
    CleanList(WWAN);
    CleanList(Bluetooth);
    CleanList(WLAN);
    CleanList(GPS);
}

void WirelessDevInfo::CleanList(std::list<WirelessDeviceIDInfo*>& list) {
    for (WirelessDeviceIDInfo* record : list)
        delete record;
    list.clear();
}

} // namespace QVVOSK::Common
