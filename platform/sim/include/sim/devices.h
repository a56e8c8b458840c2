// The device tree of the simulated notebook, behind SetupAPI and the configuration manager.
//
//   sim::PlugDevice(sim::Device(L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1")
//                       .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086", L"PCI\\VEN_8086&DEV_4229"})
//                       .Description(L"Intel(R) Wireless WiFi Link 4965AGN")
//                       .Class(L"Net", GUID_DEVCLASS_NET)
//                       .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007")
//                       .Child(sim::Device(L"...")));
//
// A new machine has only the root node. Devices keep their order of plugging (children after their
// parent), which is the order in which device information sets list them. The tree lives in memory and
// is reset for each new machine.
#pragma once

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <winnt.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// One raw device registry property: its registry type and its bytes.
struct DeviceProperty {
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Description of a device node (and the subtree below it) to plug into the tree.
class Device {
public:
    // The device instance id, e.g. "USB\VID_8087&PID_07DA\5&2E4D6F0&0&4"; its enumerator is the part
    // before the first backslash unless Enumerator() names another.
    explicit Device(std::wstring instanceId);

    Device& Enumerator(std::wstring name);
    Device& HardwareIds(std::vector<std::wstring> ids);   // SPDRP_HARDWAREID (REG_MULTI_SZ)
    Device& CompatibleIds(std::vector<std::wstring> ids); // SPDRP_COMPATIBLEIDS
    Device& Description(std::wstring text);               // SPDRP_DEVICEDESC
    Device& FriendlyName(std::wstring text);              // SPDRP_FRIENDLYNAME
    Device& Manufacturer(std::wstring text);              // SPDRP_MFG
    Device& LocationInformation(std::wstring text);       // SPDRP_LOCATION_INFORMATION
    Device& Service(std::wstring name);                   // SPDRP_SERVICE
    // The setup class: SPDRP_CLASS, SPDRP_CLASSGUID (braced text) and the ClassGuid of SP_DEVINFO_DATA.
    Device& Class(std::wstring name, const GUID& classGuid);
    // SPDRP_DRIVER, e.g. "{4d36e972-...}\0007"; plugging creates the driver key HKLM
    // "SYSTEM\CurrentControlSet\Control\Class\<driver key>" with the driver values below.
    Device& Driver(std::wstring driverKey);
    // A value of the driver key, e.g. a modem's "AttachedTo" (written when the device is plugged with a
    // driver).
    Device& DriverValue(std::wstring name, DWORD regType, std::vector<BYTE> data);
    Device& DriverString(std::wstring name, const std::wstring& text); // REG_SZ with its terminator
    Device& InstallState(DWORD state);                                 // SPDRP_INSTALL_STATE (REG_DWORD)
    Device& ConfigFlags(DWORD flags); // SPDRP_CONFIGFLAGS (REG_DWORD); absent when not set
    Device& Property(DWORD spdrp, DWORD regType, std::vector<BYTE> data); // any property, any type
    // The node status and problem (CM_Get_DevNode_Status). Default: DN_DRIVER_LOADED | DN_STARTED |
    // DN_NT_ENUMERATOR | DN_NT_DRIVER, problem 0.
    Device& Status(ULONG status, ULONG problem = 0);
    // A device that is not present (a phantom): listed only without DIGCF_PRESENT, and without a node.
    Device& NotPresent();
    Device& Child(Device child);
    // A device interface of the class; its path is "\\?\" + the instance id with "#" for "\" + "#" + the
    // braced class GUID (DeviceInterfacePath); a network adapter's GUID_NDIS_LAN_CLASS interface adds "\" and
    // the GUID of the Wi-Fi adapter added for the device (sim::AddWifiAdapter, after the device is plugged).
    Device& Interface(const GUID& interfaceClass);

    // Read by the platform.
    const std::wstring& InstanceId() const { return m_instanceId; }
    const std::wstring& EnumeratorName() const { return m_enumerator; }
    const GUID& ClassGuid() const { return m_classGuid; }
    const std::map<DWORD, DeviceProperty>& Properties() const { return m_properties; }
    ULONG StatusBits() const { return m_status; }
    ULONG Problem() const { return m_problem; }
    bool Present() const { return m_present; }
    const std::vector<Device>& Children() const { return m_children; }
    const std::vector<GUID>& Interfaces() const { return m_interfaces; }
    const std::wstring& DriverKey() const { return m_driverKey; }
    const std::map<std::wstring, DeviceProperty>& DriverValues() const { return m_driverValues; }

private:
    std::wstring m_instanceId;
    std::wstring m_enumerator;
    GUID m_classGuid{};
    std::map<DWORD, DeviceProperty> m_properties;
    ULONG m_status = DN_DRIVER_LOADED | DN_STARTED | DN_NT_ENUMERATOR | DN_NT_DRIVER;
    ULONG m_problem = 0;
    bool m_present = true;
    std::vector<Device> m_children;
    std::vector<GUID> m_interfaces;
    std::wstring m_driverKey;
    std::map<std::wstring, DeviceProperty> m_driverValues;
};

// The registry key of a driver key ("HKLM\SYSTEM\CurrentControlSet\Control\Class\" + driver key).
std::wstring DriverKeyPath(const std::wstring& driverKey);

// The path of a device interface (see Device::Interface).
std::wstring DeviceInterfacePath(const std::wstring& instanceId, const GUID& interfaceClass);

// Plugs a device (with its children) below the node `parentInstanceId` (empty: the root). Answers the
// device instance handle (DEVINST) of the new node; 0 when the parent is unknown or the instance id is
// already in the tree.
DEVINST PlugDevice(const Device& device, const std::wstring& parentInstanceId = {});

// Removes a device and its subtree; false when it is not in the tree.
bool UnplugDevice(const std::wstring& instanceId);

// Changes the node status of a device; false when it is not in the tree.
bool SetDeviceStatus(const std::wstring& instanceId, ULONG status, ULONG problem = 0);

// Disables a present device as the device manager does (problem CM_PROB_DISABLED, DN_HAS_PROBLEM, not
// started; the device's Wi-Fi adapter is no longer listed) or enables it again. False when the device is
// not in the tree or not present.
bool SetDeviceEnabled(const std::wstring& instanceId, bool enabled);
// Whether a device is in the tree, present and not disabled.
bool DeviceEnabled(const std::wstring& instanceId);

// Sets (or, with an empty value, removes) a registry property of a device in the tree.
bool SetDeviceProperty(const std::wstring& instanceId, DWORD spdrp, std::optional<DeviceProperty> value);

// The DEVINST of a device in the tree, or 0.
DEVINST DeviceInstance(const std::wstring& instanceId);

// Declares a device setup class (a class is also known once a device of it is plugged) and sets one of its
// class properties (SetupDiGetClassPropertyW with DICLASSPROP_INSTALLER).
void SetClassProperty(const GUID& classGuid, const DEVPROPKEY& key, DEVPROPTYPE type, std::vector<BYTE> data);

// Device notifications (RegisterDeviceNotificationW with a service's status handle): plugging, unplugging,
// disabling or enabling a device sends DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE for each of its
// interfaces to every matching registration, as SERVICE_CONTROL_DEVICEEVENT through the service's extended
// handler, and waits for each handler. A device that goes (unplugged or disabled) also sends
// DBT_DEVICEREMOVECOMPLETE to the handle registrations made on its open COM port (DEV_BROADCAST_HANDLE with
// the registered handle), as Windows tells the watchers of a handle, also after a surprise removal.
// Registrations not yet unregistered.
std::size_t DeviceNotificationCount();
// Sends DBT_DEVNODES_CHANGED (no block) once to every service that holds a registration; answers how many
// took it.
std::size_t BroadcastDevNodesChanged();

// COM ports: a device of the tree gets a port name ("COM7"); "COM7" or "\\.\COM7" opens it while the device
// is started, one handle at a time (a second open answers ERROR_ACCESS_DENIED).
bool AssignComPort(const std::wstring& instanceId, const std::wstring& portName);
// Asks to remove a device as the user's "safe removal" does: the handle registrations of its open COM port
// get DBT_DEVICEQUERYREMOVE; when the port was closed the device is unplugged (true), else they get
// DBT_DEVICEQUERYREMOVEFAILED and it stays (false).
bool RequestDeviceRemoval(const std::wstring& instanceId);

// Count of device information sets not yet destroyed (leak checks).
std::size_t OpenDeviceInfoSetCount();

} // namespace sim
