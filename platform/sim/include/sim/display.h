// The machine's displays: adapters (\\.\DISPLAY1 ...) with their current modes and their monitors, the
// monitors' EDIDs in the registry (value "EDID" of the key
// "HKLM\SYSTEM\CurrentControlSet\Enum\DISPLAY\<PnP id>\<instance>\Device Parameters"), the desktop topology
// answered by QueryDisplayConfig, and the record of ChangeDisplaySettingsExW calls. A new machine is a
// notebook with its panel alone (BuildNotebookDisplays()).
#pragma once

#include <sim/machine.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct DisplayMode {
    std::uint32_t width = 0; // as the desktop sees it now (swapped while in portrait)
    std::uint32_t height = 0;
    std::uint32_t bitsPerPixel = 32;
    std::uint32_t frequency = 60;
    std::uint32_t orientation = 0; // DMDO_DEFAULT, DMDO_90, DMDO_180, DMDO_270
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct DisplayMonitor {
    std::wstring pnpId;             // hardware id part of the device id, e.g. L"QVP1402"
    std::wstring instance;          // instance key below the PnP id in the display enumeration key
    std::vector<std::uint8_t> edid; // written as the instance's "EDID"; empty: no EDID value
    bool active = true;             // DISPLAY_DEVICE_ACTIVE (part of the desktop)
    bool internal = false;          // the notebook's own panel (its EDID is the framework's "EDID.Data")
};

struct DisplayAdapter {
    std::wstring deviceString = L"Qv HD Graphics";
    std::uint32_t stateFlags = 0;  // DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, _PRIMARY_DEVICE, _MODESPRUNED ...
    DisplayMode mode;              // current settings; only readable while attached to the desktop
    std::uint32_t nativeWidth = 0; // the panel's landscape size: modes must keep it (swapped when rotated)
    std::uint32_t nativeHeight = 0;
    std::vector<DisplayMonitor> monitors;
};

// Replaces the machine's displays (adapter i is \\.\DISPLAY<i+1>) and the topology id that
// QueryDisplayConfig answers (DISPLAYCONFIG_TOPOLOGY_*; any value, for tests of unknown ids), and writes
// the monitors' EDIDs into the registry. A zero native size is taken from the mode.
void SetDisplays(std::vector<DisplayAdapter> adapters, std::uint32_t topologyId);
// The adapters as they are now (modes changed by ChangeDisplaySettingsExW included).
std::vector<DisplayAdapter> Displays();
void SetDisplayTopology(std::uint32_t topologyId);

// How the notebook's panel and its external monitors share the desktop.
enum class DesktopLayout { Extend, Duplicate, ExternalOnly };

// The notebook: adapter 0 drives the panel (1920x1080, 32 bits, primary unless ExternalOnly), then one
// adapter per external monitor (1680x1050, placed right of the panel) when extending; when duplicating,
// the external monitors sit on the panel's adapter, which is flagged DISPLAY_DEVICE_MODESPRUNED; with
// ExternalOnly the panel's adapter leaves the desktop and the first external monitor is primary. One
// adapter without monitors and outside the desktop follows. Topology: internal, extend, clone or
// external.
void BuildNotebookDisplays(unsigned externalMonitors = 0, DesktopLayout layout = DesktopLayout::Extend);

// A 128-byte EDID (base block, valid header and checksum) for a three-letter vendor code.
std::vector<std::uint8_t> MakeEdid(std::wstring_view vendor, std::uint16_t product, std::uint32_t serial);
// The EDID of the monitor flagged internal; empty when there is none.
std::vector<std::uint8_t> InternalPanelEdid();

// GetDisplayConfigBufferSizes and QueryDisplayConfig are found in user32.dll (Windows 7 and later) or,
// switched off, not found (older Windows). On for each new machine.
void SetDisplayConfigFunctionsPresent(bool present);

// Answers of the next ChangeDisplaySettingsExW calls, one per call in order (DISP_CHANGE_*); a
// DISP_CHANGE_SUCCESSFUL answer applies the mode. Without a scripted answer the call is checked as
// Windows does and applied.
void ScriptDisplayChangeAnswers(std::vector<std::int32_t> answers);

struct DisplayChangeCall {
    std::wstring deviceName; // empty for a null name
    bool hasMode = false;
    std::uint32_t fields = 0; // DEVMODEW fields as passed
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bitsPerPixel = 0;
    std::uint32_t orientation = 0;
    std::uint32_t flags = 0;
    std::int32_t answer = 0;
    RecordStamp stamp; // when the call came
};
// Every ChangeDisplaySettingsExW call of this machine, in order.
std::vector<DisplayChangeCall> DisplayChangeCalls();

} // namespace sim
