// The network adapters of the machine in root\cimv2: Win32_NetworkAdapter, one instance per present device
// of the setup class "Net", in the device tree's order.
#include "devices/device_nodes.h"
#include "text/guid_text.h"
#include "wifi/wlan_adapters.h"
#include "wmi/wmi_store.h"

#include <devguid.h>
#include <setupapi.h>

#include <cstdio>

namespace {

using qvp::wmi::Property;
using qvp::wmi::Value;

// When the machine's adapters were last reset (their start), as a CIM datetime.
constexpr const wchar_t* kLastReset = L"20261201080000.000000+000";

// An empty text becomes the default Value() instead of an empty string, so the property reads as
// having no value.
Value OrNull(const std::wstring& text) {
    return text.empty() ? Value() : Value::String(text);
}

// The class's properties in their order, without values.
std::vector<Property> Schema() {
    // Each entry becomes one Property with an empty value. Set later fills only some of them, so
    // the rest stay valueless on every instance.
    const std::pair<const wchar_t*, CIMTYPE> names[] = {
        {L"AdapterType", CIM_STRING},
        {L"AdapterTypeID", CIM_UINT16},
        {L"AutoSense", CIM_BOOLEAN},
        {L"Availability", CIM_UINT16},
        {L"Caption", CIM_STRING},
        {L"ConfigManagerErrorCode", CIM_UINT32},
        {L"ConfigManagerUserConfig", CIM_BOOLEAN},
        {L"CreationClassName", CIM_STRING},
        {L"Description", CIM_STRING},
        {L"DeviceID", CIM_STRING},
        {L"ErrorCleared", CIM_BOOLEAN},
        {L"ErrorDescription", CIM_STRING},
        {L"GUID", CIM_STRING},
        {L"Index", CIM_UINT32},
        {L"InstallDate", CIM_DATETIME},
        {L"Installed", CIM_BOOLEAN},
        {L"InterfaceIndex", CIM_UINT32},
        {L"LastErrorCode", CIM_UINT32},
        {L"MACAddress", CIM_STRING},
        {L"Manufacturer", CIM_STRING},
        {L"MaxNumberControlled", CIM_UINT32},
        {L"MaxSpeed", CIM_UINT64},
        {L"Name", CIM_STRING},
        {L"NetConnectionID", CIM_STRING},
        {L"NetConnectionStatus", CIM_UINT16},
        {L"NetEnabled", CIM_BOOLEAN},
        {L"NetworkAddresses", CIM_STRING | CIM_FLAG_ARRAY},
        {L"PermanentAddress", CIM_STRING},
        {L"PhysicalAdapter", CIM_BOOLEAN},
        {L"PNPDeviceID", CIM_STRING},
        {L"PowerManagementCapabilities", CIM_UINT16 | CIM_FLAG_ARRAY},
        {L"PowerManagementSupported", CIM_BOOLEAN},
        {L"ProductName", CIM_STRING},
        {L"ServiceName", CIM_STRING},
        {L"Speed", CIM_UINT64},
        {L"Status", CIM_STRING},
        {L"StatusInfo", CIM_UINT16},
        {L"SystemCreationClassName", CIM_STRING},
        {L"SystemName", CIM_STRING},
        {L"TimeOfLastReset", CIM_DATETIME},
    };
    std::vector<Property> schema;
    for (const auto& [name, type] : names)
        schema.push_back(Property{name, type, Value()});
    return schema;
}

// Assigns to each property whose name matches exactly, with case counting. A name that is not in
// the schema changes nothing, so a misspelt name here leaves that property empty without any
// error.
void Set(std::vector<Property>& properties, const wchar_t* name, Value value) {
    for (Property& p : properties)
        if (p.name == name)
            p.value = std::move(value);
}

// Only present nodes of the Net setup class are counted. Index and DeviceID therefore run 0, 1, 2…
// over the adapters alone: Net nodes at tree positions 2 and 5 get indexes 0 and 1.
HRESULT AdapterInstances(std::vector<qvp::wmi::Instance>& out) {
    LONG index = 0;
    for (const qvp::devices::NodeView& node : qvp::devices::Nodes()) {
        if (!node.present || node.classGuid != GUID_DEVCLASS_NET)
            continue;
        const std::wstring description = qvp::devices::TextProperty(node, SPDRP_DEVICEDESC);
        std::wstring name = qvp::devices::TextProperty(node, SPDRP_FRIENDLYNAME);
        // When a device has no friendly name, Name falls back to its description.
        if (name.empty())
            name = description;
        // An adapter counts as enabled only when its node is started and has no problem code.
        const bool enabled = (node.status & DN_STARTED) && node.problem == 0;
        wchar_t caption[32];
        // The caption prefix is the index padded to eight digits in brackets, followed by a space.
        // For example, index 3 gives "[00000003] " and then the description.
        std::swprintf(caption, 32, L"[%08ld] ", static_cast<long>(index));
        std::vector<Property> p = Schema();
        Set(p, L"Availability", Value::Int32(3));
        Set(p, L"Caption", Value::String(caption + description));
        Set(p, L"ConfigManagerErrorCode", Value::Int32(static_cast<LONG>(node.problem)));
        Set(p, L"ConfigManagerUserConfig", Value::Bool(false));
        Set(p, L"CreationClassName", Value::String(L"Win32_NetworkAdapter"));
        Set(p, L"Description", OrNull(description));
        Set(p, L"DeviceID", Value::String(std::to_wstring(index)));
        // GUID is set only when the wifi layer knows an adapter GUID for this instance id.
        // Otherwise it stays valueless.
        if (auto guid = qvp::wifi::AdapterGuidOf(node.instanceId))
            Set(p, L"GUID", Value::String(qvp::GuidText(*guid)));
        Set(p, L"Index", Value::Int32(index));
        Set(p, L"Installed", Value::Bool(true));
        Set(p, L"Manufacturer", OrNull(qvp::devices::TextProperty(node, SPDRP_MFG)));
        Set(p, L"Name", OrNull(name));
        Set(p, L"NetEnabled", Value::Bool(enabled));
        Set(p, L"PhysicalAdapter", Value::Bool(true));
        Set(p, L"PNPDeviceID", Value::String(node.instanceId));
        Set(p, L"PowerManagementSupported", Value::Bool(false));
        Set(p, L"ProductName", OrNull(description));
        Set(p, L"ServiceName", OrNull(qvp::devices::TextProperty(node, SPDRP_SERVICE)));
        Set(p, L"SystemCreationClassName", Value::String(L"Win32_ComputerSystem"));
        Set(p, L"TimeOfLastReset", Value::String(kLastReset));
        out.push_back(qvp::wmi::Instance{L"Win32_NetworkAdapter", std::move(p)});
        ++index;
    }
    return WBEM_S_NO_ERROR;
}

// The schema lets GetObject on the bare class return these properties. The key DeviceID lets a
// path such as Win32_NetworkAdapter.DeviceID="0" name one adapter.
const bool g_registered = [] {
    qvp::wmi::ClassDef def{L"Win32_NetworkAdapter", AdapterInstances};
    def.schema = Schema();
    def.key = L"DeviceID";
    qvp::wmi::RegisterClass(L"root\\cimv2", std::move(def));
    return true;
}();

} // namespace
