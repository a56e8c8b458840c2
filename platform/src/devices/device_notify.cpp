// Device notifications of services: registrations by device-interface class (or all classes) and by file
// handle, and the broadcasts sent to them as SERVICE_CONTROL_DEVICEEVENT through the service's extended
// handler, one recipient at a time.
#include <windows.h>
#include <dbt.h>

#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include "devices/device_nodes.h"
#include "services/services.h"
#include "text/casing.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// One registration made through RegisterDeviceNotificationW; deviceType decides which of the later
// fields apply.
struct Registration {
    SERVICE_STATUS_HANDLE recipient = nullptr;
    DWORD deviceType = 0;    // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
    bool allClasses = false; // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES
    GUID interfaceClass{};   // of an interface registration
    HANDLE handle = nullptr; // of a handle registration
    // Resolved once at registration through DeviceOfHandle. It is empty when the handle was no
    // open COM port then, and such registrations never match BroadcastDeviceRemoval.
    std::wstring device;     // the device the handle was opened on
};

struct Registry {
    std::mutex lock;
    // Keys are the HDEVNOTIFY values handed out, so broadcasts visit registrations in id order,
    // which is the order they were made.
    std::map<std::uintptr_t, Registration> registrations; // by HDEVNOTIFY
    // Each registration takes the current value and advances it by 4. Reset clears the map but not
    // this counter, so ids are not handed out twice.
    std::uintptr_t next = 0x6D000000;

    void Reset() { registrations.clear(); }
};

Registry& TheRegistry() {
    // Created on first use and never freed; every machine reset drops all registrations.
    static Registry* r = [] {
        auto* reg = new Registry;
        sim::detail::OnMachineReset([reg] {
            std::lock_guard guard(reg->lock);
            reg->Reset();
        });
        return reg;
    }();
    return *r;
}

// The block of an interface event: the header, the class and the interface's name, alive for the call.
std::vector<BYTE> InterfaceBlock(const GUID& interfaceClass, const std::wstring& path) {
    // The size is the fixed part up to dbcc_name plus the path and its terminator, so a
    // 20-character path adds 21 wide characters.
    const std::size_t size =
        offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
    // Zero-filled, so dbcc_reserved and any padding read as 0.
    std::vector<BYTE> block(size, 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(block.data());
    b->dbcc_size = static_cast<DWORD>(size);
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = interfaceClass;
    std::memcpy(b->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return block;
}

} // namespace

namespace qvp::devices {

void BroadcastInterfaceEvents(const std::vector<InterfaceEvent>& events) {
    for (const InterfaceEvent& e : events) {
        // Recipients are copied under the lock and called after it is released, so a handler may
        // register or unregister without deadlocking on it.
        std::vector<SERVICE_STATUS_HANDLE> recipients;
        {
            Registry& r = TheRegistry();
            std::lock_guard guard(r.lock);
            for (const auto& [id, reg] : r.registrations)
                if (reg.deviceType == DBT_DEVTYP_DEVICEINTERFACE &&
                    (reg.allClasses || reg.interfaceClass == e.interfaceClass))
                    recipients.push_back(reg.recipient);
        }
        for (SERVICE_STATUS_HANDLE recipient : recipients) {
            // Each recipient gets a freshly built block, so a handler writing into it cannot
            // change what the next recipient sees.
            std::vector<BYTE> block = InterfaceBlock(e.interfaceClass, e.path);
            qvp::services::DeliverDeviceEvent(recipient, e.eventType, block.data());
        }
    }
}

namespace {

// Sends an event to the handle registrations the filter picks, each with its own handle.
template <class Pick> std::size_t DeliverToHandleRegistrations(DWORD eventType, Pick pick) {
    // The registration id travels along so each delivery can carry its own HDEVNOTIFY.
    struct Recipient {
        std::uintptr_t id;
        SERVICE_STATUS_HANDLE recipient;
        HANDLE handle;
    };
    std::vector<Recipient> recipients;
    {
        Registry& r = TheRegistry();
        std::lock_guard guard(r.lock);
        for (const auto& [id, reg] : r.registrations)
            if (reg.deviceType == DBT_DEVTYP_HANDLE && pick(reg))
                recipients.push_back({id, reg.recipient, reg.handle});
    }
    std::size_t delivered = 0;
    for (const Recipient& to : recipients) {
        DEV_BROADCAST_HANDLE block{};
        block.dbch_size = sizeof(block);
        block.dbch_devicetype = DBT_DEVTYP_HANDLE;
        block.dbch_handle = to.handle;
        // dbch_hdevnotify names the registration that matched, letting a recipient with several
        // handle registrations tell them apart.
        block.dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(to.id);
        // Only ERROR_SERVICE_NOT_ACTIVE counts as not delivered; any other result counts as taken.
        if (qvp::services::DeliverDeviceEvent(to.recipient, eventType, &block) != ERROR_SERVICE_NOT_ACTIVE)
            ++delivered;
    }
    return delivered;
}

} // namespace

// This compares the raw handle value stored at registration time. The answer counts the deliveries
// that did not report an inactive service.
std::size_t BroadcastHandleEvent(HANDLE handle, DWORD eventType) {
    return DeliverToHandleRegistrations(eventType,
                                        [&](const Registration& reg) { return reg.handle == handle; });
}

void BroadcastDeviceRemoval(const std::vector<std::wstring>& instanceIds) {
    DeliverToHandleRegistrations(DBT_DEVICEREMOVECOMPLETE, [&](const Registration& reg) {
        // Registrations with no device never match. Otherwise the device is compared
        // case-insensitively against each gone id.
        return !reg.device.empty() &&
               std::any_of(instanceIds.begin(), instanceIds.end(),
                           [&](const auto& id) { return qvp::CompareNoCase(id, reg.device) == 0; });
    });
}

} // namespace qvp::devices

namespace sim {

// Counts registrations of both kinds together.
std::size_t DeviceNotificationCount() {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    return r.registrations.size();
}

// Each distinct recipient gets one DBT_DEVNODES_CHANGED with no data, however many registrations
// of either kind it holds.
std::size_t BroadcastDevNodesChanged() {
    std::vector<SERVICE_STATUS_HANDLE> recipients;
    {
        Registry& r = TheRegistry();
        std::lock_guard guard(r.lock);
        for (const auto& [id, reg] : r.registrations)
            if (std::find(recipients.begin(), recipients.end(), reg.recipient) == recipients.end())
                recipients.push_back(reg.recipient);
    }
    std::size_t delivered = 0;
    for (SERVICE_STATUS_HANDLE recipient : recipients)
        if (qvp::services::DeliverDeviceEvent(recipient, DBT_DEVNODES_CHANGED, nullptr) !=
            ERROR_SERVICE_NOT_ACTIVE)
            ++delivered;
    return delivered;
}

} // namespace sim

// Checks run in this order: injected fault, flags, filter header, filter type and size, then
// recipient. The first failure sets the last error and returns null.
extern "C" HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter,
                                                         DWORD Flags) {
    if (auto code = sim::detail::Fault("RegisterDeviceNotificationW")) {
        SetLastError(*code);
        return nullptr;
    }
    // Flags must include DEVICE_NOTIFY_SERVICE_HANDLE and may add only
    // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES.
    if (!(Flags & DEVICE_NOTIFY_SERVICE_HANDLE) ||
        (Flags & ~static_cast<DWORD>(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER); // window recipients are not part of this machine
        return nullptr;
    }
    auto* header = static_cast<const DEV_BROADCAST_HDR*>(NotificationFilter);
    // The header's size is checked before its device type is read.
    if (!header || header->dbch_size < sizeof(DEV_BROADCAST_HDR)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    Registration reg;
    reg.recipient = static_cast<SERVICE_STATUS_HANDLE>(hRecipient);
    reg.deviceType = header->dbch_devicetype;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        // The class is stored even with the all-classes flag; broadcasts then match every class
        // for this registration.
        if (header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
        reg.interfaceClass =
            static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter)->dbcc_classguid;
        reg.allClasses = (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    } else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        // A handle filter needs its full size, a non-null handle and no all-classes flag.
        if (header->dbch_size < sizeof(DEV_BROADCAST_HANDLE) ||
            !static_cast<const DEV_BROADCAST_HANDLE*>(NotificationFilter)->dbch_handle ||
            (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) {
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
        reg.handle = static_cast<const DEV_BROADCAST_HANDLE*>(NotificationFilter)->dbch_handle;
        // This is taken now, while the port may still be open, so the removal notice can reach
        // this registration even after the handle was closed.
        reg.device = qvp::devices::DeviceOfHandle(reg.handle);
    } else {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // The recipient is checked only after the filter, so a bad filter reports ERROR_INVALID_DATA
    // whatever the recipient.
    if (!qvp::services::IsRunningStatusHandle(reg.recipient)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    const std::uintptr_t id = r.next;
    r.next += 4;
    r.registrations[id] = reg;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HDEVNOTIFY>(id);
}

extern "C" BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    // erase answers 0 for an unknown or already removed id, so a second unregister of the same
    // value fails.
    if (!r.registrations.erase(reinterpret_cast<std::uintptr_t>(Handle))) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
