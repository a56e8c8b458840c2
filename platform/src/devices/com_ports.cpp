// COM ports of "Ports" devices: "COMn" or "\\.\COMn" opens the port of a started device, one handle at a
// time; a removal request asks the handle registrations of the open port first (DBT_DEVICEQUERYREMOVE) and
// goes on only when the port was closed.
#include <windows.h>
#include <dbt.h>

#include <sim/devices.h>
#include <sim/machine.h>

#include "core/handles.h"
#include "devices/device_nodes.h"
#include "files/io_object.h"
#include "text/casing.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

// One assigned port: the device it belongs to, and the handle made by its current open.
struct Port {
    std::wstring instanceId;
    HANDLE open = nullptr; // the handle of the one open port, if any
};

struct Ports {
    std::mutex lock;
    std::map<std::wstring, Port> byName; // upper-case "COMn"
};

// The shared port table is created on first use and never freed. Each machine reset empties it,
// dropping assignments and open marks together.
Ports& ThePorts() {
    static Ports* ports = [] {
        auto* p = new Ports;
        sim::detail::OnMachineReset([p] {
            std::lock_guard guard(p->lock);
            p->byName.clear();
        });
        return p;
    }();
    return *ports;
}

// The open port: closing its last handle frees the port.
class PortObject final : public qvp::IoObject {
public:
    explicit PortObject(std::wstring name) : m_name(std::move(name)) {}
    // Clearing the mark lets the port be opened again. When the name was removed meanwhile, for
    // example by a reset, nothing is left to clear.
    ~PortObject() override {
        Ports& p = ThePorts();
        std::lock_guard guard(p.lock);
        auto found = p.byName.find(m_name);
        if (found != p.byName.end())
            found->second.open = nullptr;
    }
    // Reads always deliver zero bytes and writes report every byte as written; no data is kept.
    DWORD Read(void*, DWORD, DWORD* read, LPOVERLAPPED) override {
        if (read)
            *read = 0;
        return ERROR_SUCCESS;
    }
    DWORD Write(const void*, DWORD toWrite, DWORD* written, LPOVERLAPPED) override {
        if (written)
            *written = toWrite;
        return ERROR_SUCCESS;
    }

private:
    std::wstring m_name;
};

std::optional<qvp::DeviceOpenResult> OpenPort(const qvp::DeviceOpenRequest& request) {
    // The name is the path after its first four characters, upper-cased, so \\.\com3 gives COM3. A
    // shorter path or another name returns nullopt, leaving the path to other openers.
    const std::wstring name = qvp::Upper(request.path.substr(4));
    if (request.path.size() < 8 || name.rfind(L"COM", 0) != 0)
        return std::nullopt;
    Ports& p = ThePorts();
    std::unique_lock guard(p.lock);
    auto found = p.byName.find(name);
    // Unassigned names also fall through to other openers. A known port whose device is absent,
    // not present or disabled fails with ERROR_FILE_NOT_FOUND.
    if (found == p.byName.end())
        return std::nullopt;
    if (!sim::DeviceEnabled(found->second.instanceId))
        return qvp::DeviceOpenResult{nullptr, ERROR_FILE_NOT_FOUND};
    // One open at a time: a second open before the first handle is closed gets
    // ERROR_ACCESS_DENIED.
    if (found->second.open)
        return qvp::DeviceOpenResult{nullptr, ERROR_ACCESS_DENIED};
    // The lock is dropped around InsertHandle because PortObject's destructor takes this same
    // non-recursive mutex. The entry is looked up again afterwards, since the map may have changed
    // meanwhile.
    guard.unlock();
    HANDLE handle = qvp::InsertHandle(std::make_shared<PortObject>(name));
    guard.lock();
    found = p.byName.find(name);
    if (found != p.byName.end())
        found->second.open = handle;
    return qvp::DeviceOpenResult{handle, ERROR_SUCCESS};
}

const bool g_registered = [] {
    qvp::RegisterDeviceOpener(OpenPort);
    return true;
}();

} // namespace

namespace qvp::devices {

// A null handle never matches, so it yields an empty text.
std::wstring DeviceOfHandle(HANDLE handle) {
    Ports& p = ThePorts();
    std::lock_guard guard(p.lock);
    for (const auto& [name, port] : p.byName)
        if (handle && port.open == handle)
            return port.instanceId;
    return {};
}

} // namespace qvp::devices

namespace sim {

bool AssignComPort(const std::wstring& instanceId, const std::wstring& portName) {
    if (!DeviceInstance(instanceId))
        return false;
    Ports& p = ThePorts();
    std::lock_guard guard(p.lock);
    // Assigning a name again replaces its device and clears its open mark. The device must already
    // be in the tree.
    p.byName[qvp::Upper(portName)] = Port{instanceId, nullptr};
    return true;
}

bool RequestDeviceRemoval(const std::wstring& instanceId) {
    HANDLE open = nullptr;
    {
        Ports& p = ThePorts();
        std::lock_guard guard(p.lock);
        for (const auto& [name, port] : p.byName)
            if (qvp::CompareNoCase(port.instanceId, instanceId) == 0 && port.open)
                open = port.open;
    }
    if (open) {
        // This is sent without the port lock: a recipient that closes the handle in its handler
        // runs PortObject's destructor, which takes that lock.
        qvp::devices::BroadcastHandleEvent(open, DBT_DEVICEQUERYREMOVE);
        bool stillOpen = false;
        {
            Ports& p = ThePorts();
            std::lock_guard guard(p.lock);
            for (const auto& [name, port] : p.byName)
                stillOpen = stillOpen || (port.open == open);
        }
        // A recipient that kept the handle vetoes the removal: the registrations hear that the
        // query failed, and the device stays plugged.
        if (stillOpen) {
            qvp::devices::BroadcastHandleEvent(open, DBT_DEVICEQUERYREMOVEFAILED);
            return false;
        }
    }
    // With no open port, or once it was closed, the device and its subtree are unplugged.
    return UnplugDevice(instanceId);
}

} // namespace sim
