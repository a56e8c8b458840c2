// The machine's device tree and the SetupAPI / configuration-manager calls over it.
#include <windows.h>
#include <setupapi.h>
#include <dbt.h>

#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/registry.h>

#include "devices/device_nodes.h"
#include "registry/hive.h"
#include "text/casing.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

namespace sim {

namespace {

// Bytes of the text including its terminating NUL: "ab" gives 3 * sizeof(WCHAR) bytes.
std::vector<BYTE> TextBytes(const std::wstring& text) {
    std::vector<BYTE> bytes((text.size() + 1) * sizeof(WCHAR));
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

// This builds the REG_MULTI_SZ layout: each text ends in NUL and one more NUL ends the list.
// {"A","B"} gives A, NUL, B, NUL, NUL (5 characters), and an empty list gives a single NUL.
std::vector<BYTE> MultiTextBytes(const std::vector<std::wstring>& texts) {
    std::wstring joined;
    for (const auto& t : texts) {
        joined += t;
        joined.push_back(L'\0');
    }
    joined.push_back(L'\0');
    std::vector<BYTE> bytes(joined.size() * sizeof(WCHAR));
    std::memcpy(bytes.data(), joined.data(), bytes.size());
    return bytes;
}

// sizeof(DWORD) bytes of the value in the machine's byte order.
std::vector<BYTE> DwordBytes(DWORD value) {
    std::vector<BYTE> bytes(sizeof(DWORD));
    std::memcpy(bytes.data(), &value, sizeof(DWORD));
    return bytes;
}

// StringFromGUID2 writes the braced 38-character form plus NUL, which fits the 40-character
// buffer; each character is then lower-cased.
std::wstring LowerGuidText(const GUID& guid) {
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    std::wstring result(text);
    for (auto& c : result)
        c = qvp::ToLower(c);
    return result;
}

} // namespace

// The default enumerator is the id up to its first backslash, so PCI\VEN_1\3 gives PCI. An id
// without a backslash becomes its own enumerator.
Device::Device(std::wstring instanceId) : m_instanceId(std::move(instanceId)) {
    m_enumerator = m_instanceId.substr(0, m_instanceId.find(L'\\'));
}
Device& Device::Enumerator(std::wstring name) {
    m_enumerator = std::move(name);
    return *this;
}
Device& Device::HardwareIds(std::vector<std::wstring> ids) {
    return Property(SPDRP_HARDWAREID, REG_MULTI_SZ, MultiTextBytes(ids));
}
Device& Device::CompatibleIds(std::vector<std::wstring> ids) {
    return Property(SPDRP_COMPATIBLEIDS, REG_MULTI_SZ, MultiTextBytes(ids));
}
Device& Device::Description(std::wstring text) {
    return Property(SPDRP_DEVICEDESC, REG_SZ, TextBytes(text));
}
Device& Device::FriendlyName(std::wstring text) {
    return Property(SPDRP_FRIENDLYNAME, REG_SZ, TextBytes(text));
}
Device& Device::Manufacturer(std::wstring text) {
    return Property(SPDRP_MFG, REG_SZ, TextBytes(text));
}
Device& Device::LocationInformation(std::wstring text) {
    return Property(SPDRP_LOCATION_INFORMATION, REG_SZ, TextBytes(text));
}
Device& Device::Service(std::wstring name) {
    return Property(SPDRP_SERVICE, REG_SZ, TextBytes(name));
}
// Sets the GUID that SetupDiGetClassDevsW filters on, plus both the class-name property and the
// lower-cased GUID text property.
Device& Device::Class(std::wstring name, const GUID& classGuid) {
    m_classGuid = classGuid;
    Property(SPDRP_CLASS, REG_SZ, TextBytes(name));
    return Property(SPDRP_CLASSGUID, REG_SZ, TextBytes(LowerGuidText(classGuid)));
}
// The key is also kept apart from the property because WriteDriverKeys builds the registry key
// from it at plug time.
Device& Device::Driver(std::wstring driverKey) {
    m_driverKey = driverKey;
    return Property(SPDRP_DRIVER, REG_SZ, TextBytes(driverKey));
}
// Values are only held here until the device is plugged; a later value of the same name replaces
// the earlier one.
Device& Device::DriverValue(std::wstring name, DWORD regType, std::vector<BYTE> data) {
    m_driverValues[std::move(name)] = DeviceProperty{regType, std::move(data)};
    return *this;
}
Device& Device::DriverString(std::wstring name, const std::wstring& text) {
    return DriverValue(std::move(name), REG_SZ, TextBytes(text));
}

// The driver key text is appended unchanged below the Class control key.
std::wstring DriverKeyPath(const std::wstring& driverKey) {
    return L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey;
}
Device& Device::InstallState(DWORD state) {
    return Property(SPDRP_INSTALL_STATE, REG_DWORD, DwordBytes(state));
}
Device& Device::ConfigFlags(DWORD flags) {
    return Property(SPDRP_CONFIGFLAGS, REG_DWORD, DwordBytes(flags));
}
// Every typed setter ends here; a second value for the same property replaces the first.
Device& Device::Property(DWORD spdrp, DWORD regType, std::vector<BYTE> data) {
    m_properties[spdrp] = DeviceProperty{regType, std::move(data)};
    return *this;
}
// These are raw bits, neither derived nor checked here. Started later requires DN_STARTED, problem
// 0 and a present node.
Device& Device::Status(ULONG status, ULONG problem) {
    m_status = status;
    m_problem = problem;
    return *this;
}
// A not-present node stays in the tree but is skipped by present-only lookups and never counts as
// started.
Device& Device::NotPresent() {
    m_present = false;
    return *this;
}
Device& Device::Interface(const GUID& interfaceClass) {
    m_interfaces.push_back(interfaceClass);
    return *this;
}

// Backslashes in the id become #, then # and the lower-case class GUID follow: USB\VID_1\5 becomes
// \\?\USB#VID_1#5#{guid}.
std::wstring DeviceInterfacePath(const std::wstring& instanceId, const GUID& interfaceClass) {
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : instanceId)
        path.push_back(c == L'\\' ? L'#' : c);
    return path + L"#" + LowerGuidText(interfaceClass);
}

// The child is stored by value and inserted below this device when the device is plugged.
Device& Device::Child(Device child) {
    m_children.push_back(std::move(child));
    return *this;
}

} // namespace sim

namespace {

// A plugged device: devInst is its number for the CM and SetupDi calls, and parent is 0 only for
// the root.
struct Node {
    DEVINST devInst = 0;
    DEVINST parent = 0;
    std::wstring instanceId;
    std::wstring enumerator;
    GUID classGuid{};
    std::map<DWORD, sim::DeviceProperty> properties;
    ULONG status = 0;
    ULONG problem = 0;
    bool present = true;
    std::vector<GUID> interfaces;
};

struct ClassProperty {
    DEVPROPTYPE type;
    std::vector<BYTE> data;
};

// One interface of a set, with its path fixed when the set was made.
struct InterfaceEntry {
    GUID interfaceClass;
    DEVINST devInst;
    std::wstring path;
};

// A heap object whose address is the HDEVINFO handed out. It holds devInst numbers rather than
// nodes, so a member can outlive its node.
struct DeviceInfoSet {
    std::vector<DEVINST> devices;
    std::vector<InterfaceEntry> interfaces; // of a set made with DIGCF_DEVICEINTERFACE
};

struct Tree {
    std::mutex lock;
    // Pointers returned by Find point into this vector and hold only until the next insertion or
    // erase.
    std::vector<Node> nodes; // in plugging order; the root first
    // Numbers rise and are not reused until a reset, which restarts them at 1 for the root.
    DEVINST nextDevInst = 1;
    std::map<GUID, std::vector<std::pair<DEVPROPKEY, ClassProperty>>> classes;
    // Addresses of the live sets; membership here decides whether an HDEVINFO is accepted, and
    // SetupDiDestroyDeviceInfoList removes and frees them.
    std::set<DeviceInfoSet*> sets;
    // The reference strings of interfaces (written after their path), by upper-cased instance id and class:
    // a device keeps them while it is unplugged, so plugged again its interfaces have their old paths.
    std::map<std::wstring, std::map<GUID, std::wstring>> references;

    Tree() { Reset(); }
    // Open info sets are kept; everything else returns to a lone root node numbered 1.
    void Reset() {
        nodes.clear();
        classes.clear();
        references.clear();
        nextDevInst = 1;
        Node root;
        root.devInst = nextDevInst++;
        root.instanceId = L"HTREE\\ROOT\\0";
        root.enumerator = L"HTREE";
        root.status = DN_ROOT_ENUMERATED | DN_DRIVER_LOADED | DN_STARTED | DN_NT_ENUMERATOR | DN_NT_DRIVER;
        nodes.push_back(std::move(root));
    }
    Node* Find(DEVINST devInst) {
        auto it =
            std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.devInst == devInst; });
        return it == nodes.end() ? nullptr : &*it;
    }
    Node* Find(const std::wstring& instanceId) {
        auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) {
            return qvp::CompareNoCase(n.instanceId, instanceId) == 0;
        });
        return it == nodes.end() ? nullptr : &*it;
    }
    // Walks up the parent chain. It answers true when the ancestor is any node above, and false
    // for the node itself or an unknown node.
    bool IsBelow(DEVINST devInst, DEVINST ancestor) {
        for (Node* n = Find(devInst); n && n->parent; n = Find(n->parent))
            if (n->parent == ancestor)
                return true;
        return false;
    }
    // Inserts after the last node of the parent's subtree, so that children follow their parent.
    DEVINST Insert(const sim::Device& device, DEVINST parent) {
        // A duplicate id inserts nothing, neither the node nor its children, and answers 0.
        if (Find(device.InstanceId()))
            return 0;
        std::size_t position = 0;
        // Example: with root(1), A(2), A1(3) below A, and B(4), a new child of A lands at index 3,
        // between A1 and B; a new child of the root lands at the end.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].devInst == parent || IsBelow(nodes[i].devInst, parent))
                position = i + 1;
        Node node;
        node.devInst = nextDevInst++;
        node.parent = parent;
        node.instanceId = device.InstanceId();
        node.enumerator = device.EnumeratorName();
        node.classGuid = device.ClassGuid();
        node.interfaces = device.Interfaces();
        node.properties = device.Properties();
        node.status = device.StatusBits();
        node.problem = device.Problem();
        node.present = device.Present();
        DEVINST devInst = node.devInst;
        nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(position), std::move(node));
        // Children go in depth-first right after their parent; a child whose id already exists is
        // skipped on its own.
        for (const auto& child : device.Children())
            Insert(child, devInst);
        return devInst;
    }
    // A class is known when it has class properties or when any node, present or not, uses it.
    bool KnowsClass(const GUID& guid) {
        if (classes.count(guid))
            return true;
        return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.classGuid == guid; });
    }
};

// The path of a node's interface: with its reference string, when it has one. Called under the tree lock.
std::wstring InterfacePathOf(const Tree& tree, const Node& n, const GUID& interfaceClass) {
    std::wstring path = sim::DeviceInterfacePath(n.instanceId, interfaceClass);
    // References are keyed by upper-cased id, so this lookup ignores the id's case.
    auto device = tree.references.find(qvp::Upper(n.instanceId));
    if (device == tree.references.end())
        return path;
    auto found = device->second.find(interfaceClass);
    // An empty reference counts as none; otherwise the reference follows a backslash after the
    // plain path.
    return found == device->second.end() || found->second.empty() ? path : path + L"\\" + found->second;
}

// Only started nodes announce interfaces and get SPINT_ACTIVE: present, DN_STARTED set and no
// problem number.
bool Started(const Node& n) {
    return n.present && (n.status & DN_STARTED) && n.problem == 0;
}

// The interface events of a node that starts (arrival) or stops (removal).
void AddInterfaceEvents(const Tree& tree, const Node& n, DWORD eventType,
                        std::vector<qvp::devices::InterfaceEvent>& out) {
    for (const GUID& g : n.interfaces)
        out.push_back({eventType, g, InterfacePathOf(tree, n, g)});
}

Tree& TheTree() {
    // Created on first use and never freed; each machine reset rebuilds the tree under its lock.
    static Tree* tree = [] {
        auto* t = new Tree;
        sim::detail::OnMachineReset([t] {
            std::lock_guard guard(t->lock);
            t->Reset();
        });
        return t;
    }();
    return *tree;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Checks a device information set handle and the caller's SP_DEVINFO_DATA (called under the tree lock):
// the error a SetupDi function fails with, or ERROR_SUCCESS.
DWORD CheckSetAndData(const Tree& tree, DeviceInfoSet* set, const SP_DEVINFO_DATA* data) {
    // A null or destroyed handle is not in the set list, so it fails before anything is
    // dereferenced.
    if (!tree.sets.count(set))
        return ERROR_INVALID_HANDLE;
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA))
        return ERROR_INVALID_USER_BUFFER;
    return ERROR_SUCCESS;
}

} // namespace

namespace qvp::devices {

std::vector<NodeView> Nodes() {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    std::vector<NodeView> out;
    // The root, numbered 1, is left out; the views are copies taken under the lock.
    for (const Node& n : tree.nodes)
        if (n.devInst != 1)
            out.push_back(NodeView{n.instanceId, n.classGuid, n.present, n.status, n.problem, n.properties});
    return out;
}

void SetInterfaceReference(const std::wstring& instanceId, const GUID& interfaceClass,
                           const std::wstring& reference) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    // Stored by upper-cased id. It survives unplugging and is cleared only by a machine reset.
    tree.references[qvp::Upper(instanceId)][interfaceClass] = reference;
}

std::wstring TextProperty(const NodeView& node, DWORD spdrp) {
    auto it = node.properties.find(spdrp);
    if (it == node.properties.end() || it->second.type != REG_SZ)
        return {};
    const auto& data = it->second.data;
    // A trailing odd byte is dropped, and converting through c_str cuts at the first NUL, so
    // stored "ab" plus NUL yields ab.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    return text.c_str();
}

std::vector<std::wstring> MultiTextProperty(const NodeView& node, DWORD spdrp) {
    auto it = node.properties.find(spdrp);
    if (it == node.properties.end() || it->second.type != REG_MULTI_SZ)
        return {};
    return qvp::reg::MultiTexts(it->second.data);
}

} // namespace qvp::devices

namespace sim {

namespace {

// Creates the driver keys of a plugged device and its children with their values.
void WriteDriverKeys(const Device& device) {
    // A device without a driver key writes nothing itself, but its children are still visited.
    if (!device.DriverKey().empty()) {
        const std::wstring key = DriverKeyPath(device.DriverKey());
        CreateRegistryKey(key);
        for (const auto& [name, value] : device.DriverValues())
            SetRegistryValue(key, name, value.type, value.data.data(), value.data.size());
    }
    for (const Device& child : device.Children())
        WriteDriverKeys(child);
}

} // namespace

DEVINST PlugDevice(const Device& device, const std::wstring& parentInstanceId) {
    auto& tree = TheTree();
    std::vector<qvp::devices::InterfaceEvent> events;
    DEVINST devInst = 0;
    {
        std::lock_guard guard(tree.lock);
        // An empty parent id plugs below the root; an unknown parent answers 0 and sends no
        // events.
        DEVINST parent = 1;
        if (!parentInstanceId.empty()) {
            Node* p = tree.Find(parentInstanceId);
            if (!p)
                return 0;
            parent = p->devInst;
        }
        // New nodes are the ones missing from this snapshot, so arrivals cover the device and
        // every child actually inserted.
        std::set<DEVINST> before;
        for (const Node& n : tree.nodes)
            before.insert(n.devInst);
        devInst = tree.Insert(device, parent);
        for (const Node& n : tree.nodes)
            if (!before.count(n.devInst) && Started(n))
                AddInterfaceEvents(tree, n, DBT_DEVICEARRIVAL, events);
    }
    // A duplicate device answers 0 and writes no keys. The broadcast runs without the tree lock,
    // as BroadcastInterfaceEvents requires.
    if (devInst)
        WriteDriverKeys(device);
    qvp::devices::BroadcastInterfaceEvents(events);
    return devInst;
}

bool UnplugDevice(const std::wstring& instanceId) {
    auto& tree = TheTree();
    std::unique_lock guard(tree.lock);
    Node* node = tree.Find(instanceId);
    // The root cannot be unplugged.
    if (!node || node->devInst == 1)
        return false;
    DEVINST gone = node->devInst;
    // The node goes together with all its descendants.
    std::vector<DEVINST> remove;
    for (auto& n : tree.nodes)
        if (n.devInst == gone || tree.IsBelow(n.devInst, gone))
            remove.push_back(n.devInst);
    std::vector<qvp::devices::InterfaceEvent> events;
    std::vector<std::wstring> goneIds;
    for (const Node& n : tree.nodes)
        if (std::find(remove.begin(), remove.end(), n.devInst) != remove.end()) {
            // Every removed id, started or not, is named to handle registrations; only started
            // ones announce their interfaces gone.
            goneIds.push_back(n.instanceId);
            if (Started(n))
                AddInterfaceEvents(tree, n, DBT_DEVICEREMOVECOMPLETE, events);
        }
    std::erase_if(tree.nodes, [&](const Node& n) {
        return std::find(remove.begin(), remove.end(), n.devInst) != remove.end();
    });
    // Handle registrations hear DBT_DEVICEREMOVECOMPLETE before interface registrations hear the
    // interfaces go, both outside the lock. Interface references remain, so a replug keeps the old
    // paths.
    guard.unlock();
    qvp::devices::BroadcastDeviceRemoval(goneIds);
    qvp::devices::BroadcastInterfaceEvents(events);
    return true;
}

// Sets the raw bits without sending any event, even when this starts or stops the device.
bool SetDeviceStatus(const std::wstring& instanceId, ULONG status, ULONG problem) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    Node* node = tree.Find(instanceId);
    if (!node)
        return false;
    node->status = status;
    node->problem = problem;
    return true;
}

bool SetDeviceEnabled(const std::wstring& instanceId, bool enabled) {
    auto& tree = TheTree();
    std::unique_lock guard(tree.lock);
    Node* node = tree.Find(instanceId);
    // Unknown and not-present nodes cannot be switched.
    if (!node || !node->present)
        return false;
    const bool wasStarted = Started(*node);
    if (enabled) {
        // Enabling lifts only a CM_PROB_DISABLED problem; a node with another problem stays as it
        // is.
        if (node->problem == CM_PROB_DISABLED) {
            node->status =
                (node->status & ~static_cast<ULONG>(DN_HAS_PROBLEM)) | DN_DRIVER_LOADED | DN_STARTED;
            node->problem = 0;
        }
    } else {
        // Disabling always sets the problem, even on a node that was never started.
        node->status = (node->status & ~static_cast<ULONG>(DN_STARTED | DN_DRIVER_LOADED)) | DN_HAS_PROBLEM;
        node->problem = CM_PROB_DISABLED;
    }
    std::vector<qvp::devices::InterfaceEvent> events;
    // Events are sent only when the started state changes: disabling a started node sends
    // removals, and enabling a disabled node that thereby starts sends arrivals.
    if (wasStarted != Started(*node))
        AddInterfaceEvents(tree, *node, wasStarted ? DBT_DEVICEREMOVECOMPLETE : DBT_DEVICEARRIVAL, events);
    const bool stopped = wasStarted && !Started(*node);
    // The id is copied because the node pointer must not be used once the lock is released.
    const std::wstring id = node->instanceId;
    guard.unlock();
    if (stopped)
        qvp::devices::BroadcastDeviceRemoval({id});
    qvp::devices::BroadcastInterfaceEvents(events);
    return true;
}

bool DeviceEnabled(const std::wstring& instanceId) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    Node* node = tree.Find(instanceId);
    // A node with a problem other than CM_PROB_DISABLED still counts as enabled here.
    return node && node->present && node->problem != CM_PROB_DISABLED;
}

bool SetDeviceProperty(const std::wstring& instanceId, DWORD spdrp, std::optional<DeviceProperty> value) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    Node* node = tree.Find(instanceId);
    if (!node)
        return false;
    // An empty optional removes the property.
    if (value)
        node->properties[spdrp] = std::move(*value);
    else
        node->properties.erase(spdrp);
    return true;
}

DEVINST DeviceInstance(const std::wstring& instanceId) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    Node* node = tree.Find(instanceId);
    // 0 means unknown, since numbering starts at 1.
    return node ? node->devInst : 0;
}

void SetClassProperty(const GUID& classGuid, const DEVPROPKEY& key, DEVPROPTYPE type,
                      std::vector<BYTE> data) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    // Creates the class entry on first use. An existing value for the key is removed and the new
    // one appended at the end.
    auto& props = tree.classes[classGuid];
    std::erase_if(props, [&](const auto& p) { return IsEqualDevPropKey(p.first, key); });
    props.emplace_back(key, ClassProperty{type, std::move(data)});
}

std::size_t OpenDeviceInfoSetCount() {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    return tree.sets.size();
}

} // namespace sim

extern "C" HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    if (auto code = sim::detail::Fault("SetupDiGetClassDevsW")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    // Without a class GUID, the call needs DIGCF_ALLCLASSES or DIGCF_DEVICEINTERFACE.
    if (!ClassGuid && !(Flags & (DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    // An enumerator names an enumerator ("PCI") or, with DIGCF_DEVICEINTERFACE, a device instance id.
    if (Enumerator && *Enumerator) {
        bool known = (Flags & DIGCF_DEVICEINTERFACE) && tree.Find(std::wstring(Enumerator));
        if (!known)
            known = std::any_of(tree.nodes.begin(), tree.nodes.end(), [&](const Node& n) {
                return qvp::CompareNoCase(n.enumerator, Enumerator) == 0;
            });
        // An unknown enumerator fails with ERROR_INVALID_DATA before any set is made.
        if (!known) {
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
    }
    auto set = std::make_unique<DeviceInfoSet>();
    // In interface mode the enumerator filter compares whole instance ids, and the root is not
    // skipped.
    if (Flags & DIGCF_DEVICEINTERFACE) {
        for (const auto& n : tree.nodes) {
            if ((Flags & DIGCF_PRESENT) && !n.present)
                continue;
            if (Enumerator && *Enumerator && qvp::CompareNoCase(n.instanceId, Enumerator) != 0)
                continue;
            bool listed = false;
            for (const GUID& g : n.interfaces)
                if ((Flags & DIGCF_ALLCLASSES) || (ClassGuid && g == *ClassGuid)) {
                    set->interfaces.push_back({g, n.devInst, InterfacePathOf(tree, n, g)});
                    listed = true;
                }
            if (listed) // the devices that expose the interfaces are members of the set too
                set->devices.push_back(n.devInst);
        }
    } else {
        // Device mode skips the root; DIGCF_ALLCLASSES overrides the class GUID.
        for (const auto& n : tree.nodes) {
            if (n.devInst == 1)
                continue;
            if (!(Flags & DIGCF_ALLCLASSES) && ClassGuid && n.classGuid != *ClassGuid)
                continue;
            if ((Flags & DIGCF_PRESENT) && !n.present)
                continue;
            if (Enumerator && *Enumerator && qvp::CompareNoCase(n.enumerator, Enumerator) != 0)
                continue;
            set->devices.push_back(n.devInst);
        }
    }
    // The set is a snapshot that later plugs and unplugs do not change. Its address is the handle,
    // freed by SetupDiDestroyDeviceInfoList.
    auto* raw = set.release();
    tree.sets.insert(raw);
    SetLastError(ERROR_SUCCESS);
    return raw;
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
    if (auto code = sim::detail::Fault("SetupDiEnumDeviceInfo"))
        return Fail(*code);
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (DWORD error = CheckSetAndData(tree, set, DeviceInfoData))
        return Fail(error);
    // Callers enumerate 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS.
    if (MemberIndex >= set->devices.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    DEVINST devInst = set->devices[MemberIndex];
    // A member whose node was unplugged since still returns its number, with GUID_NULL as its
    // class.
    const Node* node = tree.Find(devInst);
    DeviceInfoData->ClassGuid = node ? node->classGuid : GUID_NULL;
    DeviceInfoData->DevInst = devInst;
    // Reserved carries the set's address, as it does in SetupDiOpenDeviceInfoW and the interface
    // detail call.
    DeviceInfoData->Reserved = reinterpret_cast<ULONG_PTR>(set);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet,
                                                         PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                                         PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                                         DWORD PropertyBufferSize, PDWORD RequiredSize) {
    if (auto code = sim::detail::Fault("SetupDiGetDeviceRegistryPropertyW"))
        return Fail(*code);
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (DWORD error = CheckSetAndData(tree, set, DeviceInfoData))
        return Fail(error);
    // The DevInst must belong to this set, not merely exist in the tree.
    if (std::find(set->devices.begin(), set->devices.end(), DeviceInfoData->DevInst) == set->devices.end())
        return Fail(ERROR_INVALID_PARAMETER);
    if (Property >= SPDRP_MAXIMUM_PROPERTY)
        return Fail(ERROR_INVALID_REG_PROPERTY);
    if (!PropertyBuffer && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    const Node* node = tree.Find(DeviceInfoData->DevInst);
    if (!node)
        return Fail(ERROR_NO_SUCH_DEVINST);
    auto it = node->properties.find(Property);
    // A property the node never got fails with ERROR_INVALID_DATA.
    if (it == node->properties.end())
        return Fail(ERROR_INVALID_DATA);
    const auto& value = it->second;
    DWORD size = static_cast<DWORD>(value.data.size());
    if (PropertyRegDataType)
        *PropertyRegDataType = value.type;
    if (RequiredSize)
        *RequiredSize = size;
    // Size query: a null buffer of size 0 gets ERROR_INSUFFICIENT_BUFFER with the size filled in,
    // so REG_SZ "ab" reports 3 * sizeof(WCHAR). An empty value succeeds at once.
    if (PropertyBufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (size)
        std::memcpy(PropertyBuffer, value.data.data(), size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    // Erasing first makes a second destroy of the same handle fail instead of freeing the set
    // twice.
    if (!tree.sets.erase(set))
        return Fail(ERROR_INVALID_HANDLE);
    delete set;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    if (auto code = sim::detail::Fault("SetupDiEnumDeviceInterfaces"))
        return Fail(*code);
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (!set || !tree.sets.count(set))
        return Fail(ERROR_INVALID_HANDLE);
    if (!InterfaceClassGuid || !DeviceInterfaceData)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // MemberIndex counts only entries of the asked class, and of the given device if any. With
    // entries X(dev 2), Y(dev 3), X(dev 4), class X and index 1 pick the third entry.
    DWORD index = 0;
    for (std::size_t i = 0; i < set->interfaces.size(); ++i) {
        const InterfaceEntry& e = set->interfaces[i];
        if (e.interfaceClass != *InterfaceClassGuid)
            continue;
        if (DeviceInfoData && DeviceInfoData->DevInst != e.devInst)
            continue;
        if (index++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = e.interfaceClass;
        const Node* node = tree.Find(e.devInst);
        // SPINT_ACTIVE reflects the node's state now, not when the set was made.
        DeviceInterfaceData->Flags = node && Started(*node) ? SPINT_ACTIVE : 0;
        // Stored as position plus one, so 0 marks interface data never filled; the detail call
        // reads it back.
        DeviceInterfaceData->Reserved = i + 1;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
    PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    if (auto code = sim::detail::Fault("SetupDiGetDeviceInterfaceDetailW"))
        return Fail(*code);
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (!set || !tree.sets.count(set))
        return Fail(ERROR_INVALID_HANDLE);
    // Reserved must name an entry of this same set.
    if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->interfaces.size())
        return Fail(ERROR_INVALID_PARAMETER);
    const InterfaceEntry& e = set->interfaces[DeviceInterfaceData->Reserved - 1];
    // The fixed part before DevicePath plus the path and its NUL, so a 40-character path adds 41
    // WCHARs.
    const DWORD required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                              (e.path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize)
        *RequiredSize = required;
    // A null buffer is a size query and requires a size of 0.
    if (!DeviceInterfaceDetailData) {
        if (DeviceInterfaceDetailDataSize != 0)
            return Fail(ERROR_INVALID_USER_BUFFER);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // The size Windows checks: 6 in a 32-bit process (the packed structure with one two-byte character),
    // the structure's own size in a 64-bit one. Characters are four bytes wide here, so sizeof is 8 in both.
    constexpr DWORD kDetailDataSize = sizeof(void*) == 4 ? 6 : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // cbSize is checked only when a buffer is given.
    if (DeviceInterfaceDetailData->cbSize != kDetailDataSize)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < required)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, e.path.c_str(), (e.path.size() + 1) * sizeof(WCHAR));
    if (DeviceInfoData) {
        const Node* node = tree.Find(e.devInst);
        DeviceInfoData->ClassGuid = node ? node->classGuid : GUID_NULL;
        DeviceInfoData->DevInst = e.devInst;
        DeviceInfoData->Reserved = reinterpret_cast<ULONG_PTR>(set);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiGetClassPropertyW(const GUID* ClassGuid, const DEVPROPKEY* PropertyKey,
                                                DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                DWORD PropertyBufferSize, PDWORD RequiredSize, DWORD Flags) {
    if (auto code = sim::detail::Fault("SetupDiGetClassPropertyW"))
        return Fail(*code);
    // Exactly one of the two flags is accepted.
    if (Flags != DICLASSPROP_INSTALLER && Flags != DICLASSPROP_INTERFACE)
        return Fail(ERROR_INVALID_FLAGS);
    if (!ClassGuid || !PropertyKey || !PropertyType)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!PropertyBuffer && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    // The tree holds setup classes only; no device interface class is registered.
    if (Flags == DICLASSPROP_INTERFACE)
        return Fail(ERROR_NO_SUCH_INTERFACE_CLASS);
    // Unknown classes fail with ERROR_INVALID_CLASS. A class known only through its nodes has no
    // properties, so it fails with ERROR_NOT_FOUND.
    if (!tree.KnowsClass(*ClassGuid))
        return Fail(ERROR_INVALID_CLASS);
    auto cls = tree.classes.find(*ClassGuid);
    if (cls == tree.classes.end())
        return Fail(ERROR_NOT_FOUND);
    auto it = std::find_if(cls->second.begin(), cls->second.end(),
                           [&](const auto& p) { return IsEqualDevPropKey(p.first, *PropertyKey); });
    if (it == cls->second.end())
        return Fail(ERROR_NOT_FOUND);
    DWORD size = static_cast<DWORD>(it->second.data.size());
    *PropertyType = it->second.type;
    if (RequiredSize)
        *RequiredSize = size;
    // As with device properties, a zero-size call reports the size and fails with
    // ERROR_INSUFFICIENT_BUFFER unless the value is empty.
    if (PropertyBufferSize < size)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (size)
        std::memcpy(PropertyBuffer, it->second.data.data(), size);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber,
                                                  DEVINST dnDevInst, ULONG ulFlags) {
    if (auto code = sim::detail::Fault("CM_Get_DevNode_Status"))
        return *code;
    // Both out pointers are required, and a zero node number is rejected before the lookup.
    if (!pulStatus || !pulProblemNumber)
        return CR_INVALID_POINTER;
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    if (dnDevInst == 0)
        return CR_INVALID_DEVNODE;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    const Node* node = tree.Find(dnDevInst);
    // Unknown and not-present nodes both answer CR_NO_SUCH_DEVNODE.
    if (!node || !node->present)
        return CR_NO_SUCH_DEVNODE;
    *pulStatus = node->status;
    *pulProblemNumber = node->problem;
    return CR_SUCCESS;
}

extern "C" BOOL WINAPI SetupDiOpenDeviceInfoW(HDEVINFO DeviceInfoSet, PCWSTR DeviceInstanceId, HWND,
                                              DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData) {
    if (auto code = sim::detail::Fault("SetupDiOpenDeviceInfoW"))
        return Fail(*code);
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    auto* set = static_cast<::DeviceInfoSet*>(DeviceInfoSet);
    if (!tree.sets.count(set))
        return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Flags other than these two fail with ERROR_INVALID_FLAGS.
    if (OpenFlags & ~static_cast<DWORD>(DIOD_INHERIT_CLASSDRVS | DIOD_CANCEL_REMOVE))
        return Fail(ERROR_INVALID_FLAGS);
    if (!DeviceInstanceId || !*DeviceInstanceId)
        return Fail(ERROR_INVALID_DEVINST_NAME);
    const Node* node = tree.Find(std::wstring(DeviceInstanceId));
    // The root cannot be opened, but a not-present node can.
    if (!node || node->devInst == 1)
        return Fail(ERROR_NO_SUCH_DEVINST);
    // The node joins the set once; opening it again leaves the set unchanged.
    if (std::find(set->devices.begin(), set->devices.end(), node->devInst) == set->devices.end())
        set->devices.push_back(node->devInst);
    if (DeviceInfoData) {
        DeviceInfoData->ClassGuid = node->classGuid;
        DeviceInfoData->DevInst = node->devInst;
        DeviceInfoData->Reserved = reinterpret_cast<ULONG_PTR>(set);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// The start of the configuration-manager calls on a node: the injected failure, the flags, the node
// (present ones only). Called under the tree lock.
CONFIGRET CheckNode(Tree& tree, DEVINST dnDevInst, ULONG ulFlags, const Node** node) {
    // Flags must be 0. A zero or unknown node gives CR_INVALID_DEVNODE, and a not-present one
    // gives CR_NO_SUCH_DEVNODE.
    if (ulFlags != 0)
        return CR_INVALID_FLAG;
    const Node* found = dnDevInst ? tree.Find(dnDevInst) : nullptr;
    if (!found)
        return CR_INVALID_DEVNODE;
    if (!found->present)
        return CR_NO_SUCH_DEVNODE;
    *node = found;
    return CR_SUCCESS;
}

// The present node that follows `from` in the tree's order with the parent `parent`.
CONFIGRET NextPresentChild(Tree& tree, DEVINST parent, std::size_t from, PDEVINST out) {
    // Children always follow their parent in tree order, so scanning from 0 finds the first child.
    // Not-present children are skipped.
    for (std::size_t i = from; i < tree.nodes.size(); ++i) {
        const Node& n = tree.nodes[i];
        if (n.parent == parent && n.present && n.devInst != 1) {
            *out = n.devInst;
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

} // namespace

namespace {

// A node walk (CM_Get_Child, CM_Get_Sibling, CM_Get_Parent): the injected failure, the out pointer, the node;
// `next` answers the node found from the present node given.
template <typename Next>
CONFIGRET WalkNode(const char* function, PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags, Next next) {
    if (auto code = sim::detail::Fault(function))
        return *code;
    if (!pdnDevInst)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    const Node* node = nullptr;
    if (CONFIGRET cr = CheckNode(tree, dnDevInst, ulFlags, &node))
        return cr;
    return next(tree, *node, pdnDevInst);
}

} // namespace

extern "C" CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return WalkNode("CM_Get_Child", pdnDevInst, dnDevInst, ulFlags,
                    [](Tree& tree, const Node& node, PDEVINST out) {
                        return NextPresentChild(tree, node.devInst, 0, out);
                    });
}

extern "C" CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return WalkNode("CM_Get_Sibling", pdnDevInst, dnDevInst, ulFlags,
                    [](Tree& tree, const Node& node, PDEVINST out) {
                        // The root has no siblings.
                        if (node.devInst == 1)
                            return static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE);
                        // The node's index comes from its address in the vector, which stays valid
                        // while the lock is held; the scan resumes just after it.
                        const auto at = static_cast<std::size_t>(&node - tree.nodes.data());
                        return NextPresentChild(tree, node.parent, at + 1, out);
                    });
}

extern "C" CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    return WalkNode("CM_Get_Parent", pdnDevInst, dnDevInst, ulFlags,
                    [](Tree&, const Node& node, PDEVINST out) {
                        // Only the root has parent 0; a parent that is not present is still
                        // returned.
                        if (node.parent == 0)
                            return static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE);
                        *out = node.parent;
                        return static_cast<CONFIGRET>(CR_SUCCESS);
                    });
}

extern "C" CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags) {
    if (auto code = sim::detail::Fault("CM_Get_Device_ID_Size"))
        return *code;
    if (!pulLen)
        return CR_INVALID_POINTER;
    *pulLen = 0;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    const Node* node = nullptr;
    if (CONFIGRET cr = CheckNode(tree, dnDevInst, ulFlags, &node))
        return cr;
    *pulLen = static_cast<ULONG>(node->instanceId.size());
    return CR_SUCCESS;
}

extern "C" CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen,
                                              ULONG ulFlags) {
    if (auto code = sim::detail::Fault("CM_Get_Device_IDW"))
        return *code;
    if (!Buffer)
        return CR_INVALID_POINTER;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    const Node* node = nullptr;
    if (CONFIGRET cr = CheckNode(tree, dnDevInst, ulFlags, &node))
        return cr;
    const std::wstring& id = node->instanceId;
    // BufferLen counts characters and must leave room for the NUL.
    if (BufferLen < id.size() + 1)
        return CR_BUFFER_SMALL;
    std::memcpy(Buffer, id.c_str(), (id.size() + 1) * sizeof(WCHAR));
    return CR_SUCCESS;
}

extern "C" CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags) {
    if (auto code = sim::detail::Fault("CM_Locate_DevNodeW"))
        return *code;
    if (!pdnDevInst)
        return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags & ~static_cast<ULONG>(CM_LOCATE_DEVNODE_PHANTOM))
        return CR_INVALID_FLAG;
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    // A null or empty id locates the root.
    const Node* node =
        (!pDeviceID || !*pDeviceID) ? tree.Find(DEVINST{1}) : tree.Find(std::wstring(pDeviceID));
    // Not-present nodes are found only with CM_LOCATE_DEVNODE_PHANTOM.
    if (!node || (!node->present && !(ulFlags & CM_LOCATE_DEVNODE_PHANTOM)))
        return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = node->devInst;
    return CR_SUCCESS;
}

#include <qvmodule.h>

namespace {
// SetupDiGetClassPropertyW is also reached through LoadLibraryW("setupapi.dll") and GetProcAddress.
[[maybe_unused]] const bool setupapi = [] {
    // Registers the five listed functions under setupapi.dll, making them resolvable by name
    // through GetProcAddress.
    qvp::RegisterBuiltinModule(
        L"setupapi.dll",
        {qvp::Export("SetupDiGetClassPropertyW", &SetupDiGetClassPropertyW),
         qvp::Export("SetupDiGetClassDevsW", &SetupDiGetClassDevsW),
         qvp::Export("SetupDiEnumDeviceInfo", &SetupDiEnumDeviceInfo),
         qvp::Export("SetupDiGetDeviceRegistryPropertyW", &SetupDiGetDeviceRegistryPropertyW),
         qvp::Export("SetupDiDestroyDeviceInfoList", &SetupDiDestroyDeviceInfoList)});
    return true;
}();
} // namespace
