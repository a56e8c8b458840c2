// WMI classes of the internal panel in root\wmi: WmiMonitorBrightness.
#include "wmi/wmi_store.h"

#include <sim/machine.h>
#include <sim/wmi.h>

#include <mutex>

namespace {

// Holds the panel brightness that SetPanelBrightness writes and PanelBrightnessState reads; `lock`
// guards `panel`.
struct PanelState {
    std::mutex lock;
    sim::PanelBrightness panel;
};

// Built on first call and never destroyed, so every caller shares one PanelState for the life of
// the process.
PanelState& State() {
    static PanelState* state = new PanelState;
    return *state;
}

// Hung is checked before present, so a hung panel answers kProviderNotAnswering even when it is
// absent. Otherwise it yields exactly one instance, with Levels set to the number of entries in
// Level.
HRESULT BrightnessInstances(std::vector<qvp::wmi::Instance>& out) {
    sim::PanelBrightness panel = sim::PanelBrightnessState();
    if (panel.hung)
        return qvp::wmi::kProviderNotAnswering;
    if (!panel.present)
        return WBEM_E_NOT_SUPPORTED;
    using qvp::wmi::Value;
    out.push_back(
        qvp::wmi::Instance{L"WmiMonitorBrightness",
                           {
                               {L"Active", CIM_BOOLEAN, Value::Bool(true)},
                               {L"CurrentBrightness", CIM_UINT8, Value::UInt8(panel.current)},
                               {L"InstanceName", CIM_STRING, Value::String(panel.instanceName)},
                               {L"Level", CIM_UINT8 | CIM_FLAG_ARRAY, Value::UInt8Array(panel.levels)},
                               {L"Levels", CIM_UINT32, Value::Int32(static_cast<LONG>(panel.levels.size()))},
                           }});
    return WBEM_S_NO_ERROR;
}

// Runs during static initialisation. It registers the class in root\wmi and restores a
// default-constructed PanelBrightness on every machine reset.
const bool g_registered = [] {
    qvp::wmi::RegisterClass(L"root\\wmi", {L"WmiMonitorBrightness", BrightnessInstances});
    sim::detail::OnMachineReset([] { sim::SetPanelBrightness(sim::PanelBrightness{}); });
    return true;
}();

} // namespace

namespace sim {

PanelBrightness PanelBrightnessState() {
    PanelState& s = State();
    std::lock_guard guard(s.lock);
    return s.panel;
}

void SetPanelBrightness(const PanelBrightness& panel) {
    PanelState& s = State();
    std::lock_guard guard(s.lock);
    s.panel = panel;
}

} // namespace sim
