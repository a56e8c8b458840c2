// What other areas of the platform read of the device tree: a snapshot of its nodes.
#pragma once

#include <sim/devices.h>

#include <map>
#include <string>
#include <vector>

namespace qvp::devices {

struct NodeView {
    std::wstring instanceId;
    GUID classGuid{};
    bool present = true;
    ULONG status = 0;
    ULONG problem = 0;
    std::map<DWORD, sim::DeviceProperty> properties;
};

// The nodes below the root, in the tree's order.
std::vector<NodeView> Nodes();

// Gives a device's interface of a class a reference string, written after its path ("\" + reference); the
// device keeps it while it is unplugged (its interfaces have the same paths when it is plugged again).
void SetInterfaceReference(const std::wstring& instanceId, const GUID& interfaceClass,
                           const std::wstring& reference);

// A text registry property of a node (REG_SZ), or an empty text.
std::wstring TextProperty(const NodeView& node, DWORD spdrp);
// The texts of a multi-text registry property of a node (REG_MULTI_SZ, such as its hardware ids), in order;
// none when the node has no such property.
std::vector<std::wstring> MultiTextProperty(const NodeView& node, DWORD spdrp);

// A device interface that came or went.
struct InterfaceEvent {
    DWORD eventType; // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
    GUID interfaceClass;
    std::wstring path;
};

// Sends each event to the matching device-notification registrations, in order, waiting for each
// recipient. Called without the tree's lock.
void BroadcastInterfaceEvents(const std::vector<InterfaceEvent>& events);

// Sends an event about an open file handle (DEV_BROADCAST_HANDLE) to the registrations of that handle;
// answers how many took it.
std::size_t BroadcastHandleEvent(HANDLE handle, DWORD eventType);

// The device whose COM port an open handle is, or an empty text.
std::wstring DeviceOfHandle(HANDLE handle);

// The devices went (unplugged or disabled): the handle registrations made for them get
// DBT_DEVICEREMOVECOMPLETE, also when the handle was closed meanwhile (the registration names the device).
// Called without the tree's lock.
void BroadcastDeviceRemoval(const std::vector<std::wstring>& instanceIds);

} // namespace qvp::devices
