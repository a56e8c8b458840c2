// The default notebook and the timeline of what the machine saw while a scenario played (the scenario
// language itself is in scenario_verbs.cpp).
#include <sim/scenario.h>

#include "process/context.h"
#include "scenario_parts.h"

#include <windows.h>

#include <sim/bios.h>
#include <sim/captures.h>
#include <sim/clock.h>
#include <sim/com.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/process.h>
#include <sim/services.h>
#include <sim/session.h>
#include <sim/threads.h>
#include <sim/wifi.h>
#include <sim/windows_version.h>
#include <sim/desktop.h>
#include <sim/display.h>
#include <sim/files.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/wmi.h>

#include <algorithm>
#include <bthdef.h>
#include <devguid.h>
#include <ndisguid.h>
#include <setupapi.h>
#include <usbiodef.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace sim {

namespace scenario {

// Encodes each wchar_t as UTF-8 by its own value. For example, 0x41 gives one byte, 0xE9 gives two
// (C3 A9) and 0x20AC gives three (E2 82 AC). A value from 0x10000 up gets four bytes.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The radio devices of the default notebook, as they are plugged (and plugged again after an unplug), with
// the interfaces Windows gives such devices: the WLAN adapter's network interface (NDIS registers one for
// every network adapter); the USB device interface of every USB device; the Bluetooth radio's port
// interface; the WWAN modem, one USB device that is also a network adapter, both.
std::vector<Device> NotebookRadioDevices() {
    // Each device lists its full hardware id before the shorter one. The WWAN modem carries both
    // the USB device interface and the NDIS LAN interface.
    return {Device(kNotebookWlanDevice)
                .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086", L"PCI\\VEN_8086&DEV_4229"})
                .Description(L"Intel(R) Wireless WiFi Link 4965AGN")
                .Class(L"Net", GUID_DEVCLASS_NET)
                .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007")
                .Interface(GUID_NDIS_LAN_CLASS),
            Device(kNotebookBluetoothDevice)
                .HardwareIds({L"USB\\VID_8087&PID_07DA&REV_0001", L"USB\\VID_8087&PID_07DA"})
                .Description(L"Generic Bluetooth Adapter")
                .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
                .Driver(L"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}\\0000")
                .Interface(GUID_DEVINTERFACE_USB_DEVICE)
                .Interface(GUID_BTHPORT_DEVICE_INTERFACE),
            Device(kNotebookWwanDevice)
                .HardwareIds({L"USB\\VID_1199&PID_9011&REV_0006", L"USB\\VID_1199&PID_9011"})
                .Description(L"Mobile Broadband Modem")
                .Class(L"Net", GUID_DEVCLASS_NET)
                .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0011")
                .Interface(GUID_DEVINTERFACE_USB_DEVICE)
                .Interface(GUID_NDIS_LAN_CLASS)};
}

// Gives a device of the tree a COM port, named as Windows names a port's device: "<description> (COMn)".
bool GiveComPort(const std::wstring& instanceId, const std::wstring& port) {
    // Ids that are not among the notebook's radios keep this generic description; the match is
    // case-insensitive.
    std::wstring description = L"Communications Port";
    for (const auto& device : NotebookRadioDevices()) {
        auto text = device.Properties().find(SPDRP_DEVICEDESC);
        if (_wcsicmp(device.InstanceId().c_str(), instanceId.c_str()) == 0 &&
            text != device.Properties().end())
            description = reinterpret_cast<const wchar_t*>(text->second.data.data());
    }
    // A scratch Device builds the friendly-name property in the Device builder's own encoding;
    // only that property is copied onto the device in the tree.
    const Device named = Device(instanceId).FriendlyName(description + L" (" + port + L")");
    // The friendly name is set only after the port was assigned; a failed assignment stops the &&
    // chain and returns false.
    return AssignComPort(instanceId, port) &&
           SetDeviceProperty(instanceId, SPDRP_FRIENDLYNAME, named.Properties().at(SPDRP_FRIENDLYNAME));
}

void AddNotebookWifiAdapter() {
    AddWifiAdapter({kNotebookWlanDevice, kNotebookWifiAdapter, L"Intel(R) Wireless WiFi Link 4965AGN"});
}

} // namespace scenario

namespace {

using scenario::AddNotebookWifiAdapter;
using scenario::Narrow;
using scenario::NotebookRadioDevices;

// Orientation counts quarter turns: 2 reads "180 degrees (2)".
std::string OrientationText(std::uint32_t orientation) {
    return std::to_string(orientation * 90) + " degrees (" + std::to_string(orientation) + ")";
}

// The orientation of the first adapter with an internal monitor; nullopt when no monitor is
// internal.
std::optional<std::uint32_t> PanelOrientation() {
    for (const auto& adapter : Displays())
        for (const auto& monitor : adapter.monitors)
            if (monitor.internal)
                return adapter.mode.orientation;
    return std::nullopt;
}

// Renders a registry value for the timeline. A 4-byte DWORD prints as decimal, and a string prints
// in quotes up to its first NUL. Anything else prints its type number and byte count.
std::string ValueText(const RegistryValue& value) {
    if (value.type == REG_DWORD && value.data.size() == 4) {
        std::uint32_t number = 0;
        memcpy(&number, value.data.data(), 4);
        return std::to_string(number);
    }
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        std::wstring text(reinterpret_cast<const wchar_t*>(value.data.data()),
                          value.data.size() / sizeof(wchar_t));
        if (auto end = text.find(L'\0'); end != std::wstring::npos)
            text.resize(end);
        return "\"" + Narrow(text) + "\"";
    }
    return "(type " + std::to_string(value.type) + ", " + std::to_string(value.data.size()) + " bytes)";
}

// Maps "key\name" to its text for every value of every watched key. A value that cannot be read is
// left out of the map.
std::map<std::wstring, std::string> RegistrySnapshot(const std::vector<std::wstring>& keys) {
    std::map<std::wstring, std::string> values;
    for (const auto& key : keys)
        for (const auto& name : RegistryValueNames(key))
            if (auto value = GetRegistryValue(key, name))
                values[key + L"\\" + name] = ValueText(*value);
    return values;
}

// The notebook's power monitoring: both generations, and the BIOS raises its own events at the rate set.
// The tables' contents are placeholders (the maker's layouts are not modelled): each byte is its offset plus
// a start of its own, so that the tables differ.
BiosPowerMonitoring NotebookPowerMonitoring() {
    // Byte i is first + i and wraps at 256, so table(0x90) ends with 0x90 + 127 = 0x10F, stored as
    // 0x0F.
    auto table = [](std::uint8_t first) {
        std::vector<std::uint8_t> bytes(128);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(first + i);
        return bytes;
    };
    BiosPowerMonitoring pmc;
    pmc.firstGeneration = pmc.secondGeneration = true;
    pmc.capabilities = table(0x10);
    pmc.capabilities2 = table(0x30);
    pmc.capabilities2[7] = 0x04; // raises power-monitoring events
    pmc.rawData = table(0x50);
    pmc.rawData2 = table(0x70);
    pmc.calibration = table(0x90);
    return pmc;
}

// Any value outside the four technologies reads "radio".
const char* TechnologyName(RadioTechnology technology) {
    switch (technology) {
    case RadioTechnology::Wlan:
        return "WLAN";
    case RadioTechnology::Bluetooth:
        return "Bluetooth";
    case RadioTechnology::Wwan:
        return "WWAN";
    case RadioTechnology::Gps:
        return "GPS";
    }
    return "radio";
}

const char* StateName(std::uint32_t state) {
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "start pending";
    case SERVICE_STOP_PENDING:
        return "stop pending";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_CONTINUE_PENDING:
        return "continue pending";
    case SERVICE_PAUSE_PENDING:
        return "pause pending";
    case SERVICE_PAUSED:
        return "paused";
    }
    // Any state outside the seven service states reads "state ?".
    return "state ?";
}

// "Tarnwell.exe (process 14)": a process by its program's file name, as the machine started it.
std::string ProcessText(std::uint32_t processId) {
    // The path comes from the live process first, then from the first started program with that
    // id. With neither, the text is just "(process N)".
    std::wstring path;
    if (auto process = qvp::FindProcess(processId))
        path = process->Start().imagePath;
    for (const StartedProgram& program : StartedPrograms())
        if (path.empty() && program.processId == processId)
            path = program.path;
    // Splits on backslash only, since machine paths use Windows separators.
    const auto slash = path.find_last_of(L'\\');
    const std::string name = Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
    return (name.empty() ? "" : name + " ") + "(process " + std::to_string(processId) + ")";
}

// Which road a BIOS call took to the BIOS: the ACPI device's driver or the WMI method class, in the process
// that made it, and Brenlow's BIOS-call class when that process made it for another one.
std::string CarrierText(const BiosCall& call) {
    const std::string front =
        call.frontEnd == BiosFrontEnd::Driver ? "the driver (ACPI device I/O control)" : "WMI (qvqBIntM)";
    // For Brenlow's BIOS-call class, the line names the caller first and the road after it, in the
    // order the call travelled.
    if (call.servedCall == "IqvqCallBiosEx::qvqExecMethodEx")
        return "Brenlow's BIOS-call class, called by " + ProcessText(call.servedCallerProcessId) +
               " through IqvqCallBiosEx::qvqExecMethodEx, then " + front + " in " +
               ProcessText(call.processId);
    // Any other served call is added after the road, with the process it was served for.
    std::string text = front + " in " + ProcessText(call.processId);
    if (!call.servedCall.empty())
        text += ", serving " + call.servedCall + " for " + ProcessText(call.servedCallerProcessId);
    return text;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    // Upper-case hex with no padding: command 2 reads "0x2".
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The radios as the BIOS, Native Wi-Fi and the device tree see them, one line each.
std::map<std::string, std::string> RadioSnapshot() {
    std::map<std::string, std::string> radios;
    const BiosSetup bios = Bios();
    for (std::size_t i = 0; i < bios.radios.size(); ++i) {
        const BiosRadio& r = bios.radios[i];
        // An off radio lists the switches that hold it off. Each is added with a leading ", " that
        // substr(2) strips: a radio with software and F10 off reads "off (software, F10)".
        std::string state = bios.CurrentState(r) ? "on" : "off";
        if (!bios.CurrentState(r)) {
            std::string why;
            if (!r.wmi)
                why += ", software";
            if (!r.f10)
                why += ", F10";
            if (!r.hardwareButton)
                why += ", button";
            if (!bios.wirelessState)
                why += ", wireless state";
            state += " (" + why.substr(2) + ")";
        }
        // Keys carry the radio's index in the BIOS table, so two radios of one technology stay
        // apart.
        radios["BIOS " + std::string(TechnologyName(r.technology)) + " radio " + std::to_string(i)] = state;
    }
    const auto phys = WifiRadioState(kNotebookWifiAdapter);
    for (std::size_t i = 0; i < phys.size(); ++i) {
        // Native Wi-Fi radio states: 1 is on, 2 is off, and any other value is unknown.
        auto text = [](std::uint32_t v) { return v == 1 ? "on" : v == 2 ? "off" : "unknown"; };
        radios["Native Wi-Fi PHY " + std::to_string(i)] =
            std::string("software ") + text(phys[i].software) + ", hardware " + text(phys[i].hardware);
    }
    for (const auto& device : NotebookRadioDevices()) {
        const std::wstring& id = device.InstanceId();
        // A device with no instance in the tree (DeviceInstance 0) reads "removed"; otherwise it
        // is enabled or disabled.
        radios["device " + Narrow(id)] = DeviceInstance(id) == 0 ? "removed"
                                         : DeviceEnabled(id)     ? "enabled"
                                                                 : "disabled";
    }
    return radios;
}

} // namespace

// The GUID that AddNotebookWifiAdapter registers the WLAN adapter under and that RadioSnapshot
// reads PHY states by.
const GUID kNotebookWifiAdapter = {
    0x5A1D0C3E, 0x2B7F, 0x4C1A, {0x9E, 0x44, 0x1B, 0x6D, 0x0F, 0x3C, 0x71, 0x2A}};

// A folder and a missing file each get their own message before the open is tried, and a parse
// error gets the path put in front. The file is read in binary, so the parser gets its bytes
// unchanged.
std::optional<std::vector<ScenarioStep>> ReadScenarioFile(const std::string& hostPath, std::string& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(hostPath, ec);
    if (std::filesystem::is_directory(status)) {
        error = "the scenario file \"" + hostPath + "\" is a folder";
        return std::nullopt;
    }
    if (!std::filesystem::exists(status)) {
        error = "cannot read the scenario file \"" + hostPath + "\": no such file";
        return std::nullopt;
    }
    std::ifstream file(hostPath, std::ios::binary);
    if (!file) {
        error = "cannot read the scenario file \"" + hostPath + "\"";
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    auto steps = ParseScenario(text.str(), error);
    if (!steps)
        error = hostPath + ": " + error;
    return steps;
}

// Builds the displays and program files first, then the BIOS table, then plugs the radio devices.
// The Wi-Fi adapter is added after its WLAN device, and power monitoring comes last.
void BuildDefaultNotebook() {
    BuildNotebookDisplays();
    RegisterProgram(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe");
    RegisterProgram(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Merrow.exe");
    // Each program file holds only "MZ", the two bytes that open a Windows executable.
    WriteFile(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Merrow.exe", "MZ");
    WriteFile(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe", "MZ");
    WriteFile(L"C:\\Windows\\system32\\powercfg.cpl", "MZ");

    // The radios: the BIOS's table, the devices and Native Wi-Fi's adapter of the WLAN device.
    BiosSetup bios;
    bios.kind = BiosKind::Wireless4;
    bios.numberOfPowerSources = 3;
    bios.wwanAntenna = true;
    // The vendor, device and subsystem numbers match those in the hardware ids of
    // NotebookRadioDevices: PCI 8086/4229 with subsystem 1111 from 8086, and USB 8087/07DA and
    // 1199/9011.
    bios.radios = {BiosRadio{RadioTechnology::Wlan, RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0},
                   BiosRadio{RadioTechnology::Bluetooth, RadioBus::Usb, 0x8087, 0x07DA, 0, 0, 1},
                   BiosRadio{RadioTechnology::Wwan, RadioBus::Usb, 0x1199, 0x9011, 0, 0, 2}};
    SetBios(bios);
    for (const auto& device : NotebookRadioDevices())
        PlugDevice(device);
    AddNotebookWifiAdapter();
    SetBiosPowerMonitoring(NotebookPowerMonitoring());
}

// One step per line. The # lines describe the steps that follow them, and the wait values are in
// milliseconds of machine time. For example, "wait 45000" covers the 40 s refresh after the
// resume.
std::string_view DefaultNotebookScenario() {
    return "# The system-information hotkey\n"
           "key 0x01 vk=0xFF hotkey=305\n"
           "# Folded into a tablet and turned upside down\n"
           "set Docked.State 0x04\n"
           "bios 9 data=3\n"
           "# Opened as a notebook and put into the dock\n"
           "set Docked.State 0x01\n"
           "bios 1\n"
           "# Out of the dock, folded into a tablet again; the rotation-lock button on the bezel\n"
           "set Docked.State 0x04\n"
           "set HotKeys.LastButton 8553\n"
           "bios 4\n"
           "# A smart adapter too small for the machine\n"
           "set SmartAdapter.Status 3\n"
           "bios 3\n"
           "wait 500\n"
           "# A client of the event container registers for the folio change; the BIOS raises it\n"
           "client Folio.Changed\n"
           "bios 14\n"
           "# A legacy client registers a named event for the wireless button's BIOS event and reads the "
           "BIOS\n"
           "# through Brenlow's BIOS-call class\n"
           "legacy-client 5 QvWirelessButton\n"
           "# The wireless button turns the radios off; a second press turns them on again\n"
           "wireless-button\n"
           "wait 2000\n"
           "wireless-button\n"
           "wait 2000\n"
           "# The Windows radio switch turns the WLAN radio off and on again; the BIOS follows Windows\n"
           "radio-switch off\n"
           "wait 2000\n"
           "radio-switch on\n"
           "wait 2000\n"
           "# The WWAN modem is disabled in the device manager and enabled again\n"
           "device USB\\VID_1199&PID_9011\\6&3F2A1B&0&3 disable\n"
           "device USB\\VID_1199&PID_9011\\6&3F2A1B&0&3 enable\n"
           "# The machine sleeps and wakes; Brenlow refreshes the wireless state 40 s after the resume\n"
           "sleep\n"
           "resume\n"
           "wait 45000\n"
           "# A client of the power-monitoring data sets its rate; the BIOS raises its events at it\n"
           "client PMC.Data\n"
           "client-sets 2 EventRate 10\n"
           "wait 25000\n"
           "# A client of the visible screen space; the BIOS raises its event\n"
           "client VisibleScreenSpace.Changed\n"
           "bios 17 data=1\n";
}

// ---- Timeline ----

// The audio driver's function that is the microphone.
constexpr int kMicrophoneFunction = 1;

// Remembers how far the timeline has read each machine record and the last seen value of each
// watched state. Each collection then adds only what is new since the last one.
struct Timeline::State {
    std::vector<std::wstring> keys;
    std::uint64_t start = 0;
    // Sizes of each record at the last collection; entries from these indexes on are new.
    std::size_t programs = 0, launches = 0, droppedWrites = 0, displays = 0, audioRequests = 0;
    // nullopt when the audio service reports no value for the function.
    std::optional<int> microphone; // the audio driver's function 1
    std::optional<std::uint32_t> orientation;
    std::map<std::wstring, std::string> registry;
    std::vector<std::string> lines;
    // Set by WatchSystem. The BIOS, container, Wi-Fi and radio collections run only while it is
    // set, since their baselines are taken there.
    bool system = false;
    std::map<std::wstring, std::size_t> services; // watched services: statuses seen so far
    std::map<std::wstring, std::uint32_t> serviceStates;
    std::map<std::string, std::string> radios;
    std::size_t biosCalls = 0;
    std::size_t containerCalls = 0;
    std::size_t wifiSets = 0;
    // Functions already reported as held, so each hold gives one line until it ends and is seen
    // again.
    std::set<std::string> heldCalls;

    void Add(const std::string& text) { Add(text, InterruptTime100ns()); }
    // The stamp counts seconds since the timeline started, and a time before the start counts as
    // 0. At start + 25,000,000 ticks the line begins "[    2.500 s] ".
    void Add(const std::string& text, std::uint64_t at) {
        double seconds = static_cast<double>(at > start ? at - start : 0) / 1e7;
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "[%9.3f s] ", seconds);
        lines.push_back(stamp + text);
    }

    // Each adds the lines of one kind of thing the machine did since the last collection.
    static void CollectServices(State& s);
    static void CollectPrograms(State& s);
    static void CollectDisplays(State& s);
    static void CollectAudio(State& s);
    static void CollectPanelAndRegistry(State& s);
    static void CollectBiosCalls(State& s);
    static void CollectContainerCalls(State& s);
    static void CollectWifiSets(State& s);
    static void CollectRadios(State& s);
    static void CollectHeldCalls(State& s);
    static void CollectAll(State& s);
};

// Every record's current size becomes the baseline, so only what happens after construction is
// reported. Only the panel orientation is written as an opening line.
Timeline::Timeline(std::vector<std::wstring> watchedKeys) : m_state(new State) {
    m_state->keys = std::move(watchedKeys);
    m_state->start = InterruptTime100ns();
    m_state->programs = StartedPrograms().size();
    m_state->launches = ShellLaunches().size();
    m_state->droppedWrites = DroppedConsoleWrites().size();
    m_state->displays = NotificationsShown().size();
    m_state->audioRequests = AudioService().Requests().size();
    m_state->microphone = AudioService().Function(kMicrophoneFunction);
    m_state->orientation = PanelOrientation();
    m_state->registry = RegistrySnapshot(m_state->keys);
    if (m_state->orientation)
        m_state->Add("panel orientation: " + OrientationText(*m_state->orientation));
}

Timeline::~Timeline() {
    delete m_state;
}

// Takes baselines for services, BIOS calls, container calls and Wi-Fi sets. It writes each radio's
// current state as an opening line, in map order.
void Timeline::WatchSystem(std::vector<std::wstring> serviceNames) {
    State& s = *m_state;
    s.system = true;
    for (auto& name : serviceNames) {
        // Only statuses reported after this call are read; the current state is kept so that a
        // later repeat of it gives no line.
        s.services[name] = ServiceStatusHistory(name).size();
        if (auto status = ServiceStatus(name))
            s.serviceStates[name] = status->currentState;
    }
    s.biosCalls = BiosCalls().size();
    s.containerCalls = FrameworkContainerCalls().size();
    s.wifiSets = WifiSets().size();
    s.radios = RadioSnapshot();
    for (const auto& [name, state] : s.radios)
        s.Add(name + ": " + state);
}

void Timeline::Note(std::string_view text) {
    m_state->Add(std::string(text));
}

// For events stamped elsewhere, so the line shows when they happened rather than when they were
// noted.
void Timeline::Note(std::string_view text, std::uint64_t interruptTime100ns) {
    m_state->Add(std::string(text), interruptTime100ns);
}

void Timeline::State::CollectServices(State& s) {
    // A service's state first (only watched services are in the map): what it does on its start comes
    // after it.
    for (auto& [name, seen] : s.services) {
        // A status equal to the last recorded state is skipped, so repeated "running" reports give
        // one line. A service with no status at watch time shows its first one.
        auto history = ServiceStatusHistory(name);
        for (std::size_t i = seen; i < history.size(); ++i) {
            auto known = s.serviceStates.find(name);
            if (known != s.serviceStates.end() && known->second == history[i].currentState)
                continue;
            s.serviceStates[name] = history[i].currentState;
            s.Add("  service " + Narrow(name) + ": " + StateName(history[i].currentState));
        }
        // Marks the whole history as read, including skipped repeats.
        seen = history.size();
    }
}

void Timeline::State::CollectPrograms(State& s) {
    auto programs = StartedPrograms();
    for (std::size_t i = s.programs; i < programs.size(); ++i)
        s.Add("  program started: " + Narrow(programs[i].commandLine));
    s.programs = programs.size();
    auto launches = ShellLaunches();
    for (std::size_t i = s.launches; i < launches.size(); ++i)
        s.Add("  shell opens: " + Narrow(launches[i].file) + (launches[i].succeeded ? "" : " (failed)"));
    s.launches = launches.size();
    auto dropped = DroppedConsoleWrites();
    for (std::size_t i = s.droppedWrites; i < dropped.size(); ++i)
        s.Add("  " + Narrow(dropped[i].program) + " (process " + std::to_string(dropped[i].processId) +
              ") wrote to a console it does not have: dropped");
    s.droppedWrites = dropped.size();
}

void Timeline::State::CollectDisplays(State& s) {
    auto displays = NotificationsShown();
    for (std::size_t i = s.displays; i < displays.size(); ++i) {
        const auto& d = displays[i];
        // Level displays show only the percentage; other kinds show title, message and the program
        // they start, each when present.
        if (d.kind == NotificationShown::Level) {
            s.Add("  on-screen display: level " + std::to_string(d.level) + "%");
            continue;
        }
        std::string line = "  on-screen display: ";
        if (!d.title.empty())
            line += "\"" + Narrow(d.title) + "\" ";
        line += "\"" + Narrow(d.message) + "\"";
        if (!d.program.empty())
            line += ", starts " + Narrow(d.program) + " " + Narrow(d.argument);
        s.Add(line);
    }
    s.displays = displays.size();
}

void Timeline::State::CollectAudio(State& s) {
    auto requests = AudioService().Requests();
    for (std::size_t i = s.audioRequests; i < requests.size(); ++i)
        s.Add("  audio pipe received \"" + requests[i] + "\"");
    s.audioRequests = requests.size();
    auto microphone = AudioService().Function(kMicrophoneFunction);
    // A change between a value and none is reported too; "none" means the audio service gave no
    // value.
    if (microphone != s.microphone)
        s.Add("  audio driver's microphone (function " + std::to_string(kMicrophoneFunction) +
              "): " + (microphone ? std::to_string(*microphone) : "none"));
    s.microphone = microphone;
}

void Timeline::State::CollectPanelAndRegistry(State& s) {
    auto orientation = PanelOrientation();
    // A panel that disappears gives no line but clears the remembered value, so its return is
    // reported again.
    if (orientation && orientation != s.orientation)
        s.Add("  panel orientation: " + OrientationText(*orientation));
    s.orientation = orientation;
    auto registry = RegistrySnapshot(s.keys);
    // Only new and changed values give lines. A value gone from the snapshot leaves no line and is
    // simply not remembered.
    for (const auto& [name, value] : registry) {
        auto old = s.registry.find(name);
        if (old == s.registry.end() || old->second != value)
            s.Add("  registry " + Narrow(name) + " = " + value);
    }
    s.registry = std::move(registry);
}

void Timeline::State::CollectBiosCalls(State& s) {
    auto calls = BiosCalls();
    // Many calls at once (a service's start) are summed up after the first few; the writes of the radios'
    // states (command 2) are always shown, with their input.
    constexpr std::size_t kCallsShown = 6;
    std::size_t shown = 0, more = 0;
    for (std::size_t i = s.biosCalls; i < calls.size(); ++i) {
        const BiosCall& call = calls[i];
        const bool write = call.command == 2;
        if (shown >= kCallsShown && !write) {
            ++more;
            continue;
        }
        ++shown;
        std::string input;
        if (!call.input.empty()) {
            input = " with " + std::to_string(call.input.size()) + " bytes";
            // Input bytes are printed only for writes, at most the first eight, as " 01 00 ...";
            // other calls show just the byte count.
            for (std::size_t b = 0; write && b < call.input.size() && b < 8; ++b) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02X", call.input[b]);
                input += hex;
            }
        }
        s.Add("  BIOS call: command " + Hex(call.command) + " function " + std::to_string(call.function) +
              input + ", return code " + std::to_string(call.returnCode) + ", carrier: " + CarrierText(call));
    }
    if (more != 0)
        s.Add("  ... and " + std::to_string(more) + " more BIOS calls");
    s.biosCalls = calls.size();
}

void Timeline::State::CollectContainerCalls(State& s) {
    auto containerCalls = FrameworkContainerCalls();
    for (std::size_t i = s.containerCalls; i < containerCalls.size(); ++i) {
        const auto& call = containerCalls[i];
        std::string line =
            "  the framework's event service (process " + std::to_string(call.serviceProcessId) + ") ";
        // Register and Unregister name the event; any other method means the container could not
        // be reached.
        if (call.method == "Register")
            line += "registered with Brenlow's event container for " + Narrow(call.name);
        else if (call.method == "Unregister")
            line += "unregistered from Brenlow's event container for " + Narrow(call.name);
        else
            line += "could not reach Brenlow's event container";
        char result[16];
        // The result is printed as 8 hex digits, so HRESULTs read as in the SDK, e.g. 0x80004005.
        std::snprintf(result, sizeof result, "0x%08X", static_cast<unsigned>(call.result));
        s.Add(line + ": " + result);
    }
    s.containerCalls = containerCalls.size();
}

void Timeline::State::CollectWifiSets(State& s) {
    // A program's switch of a Wi-Fi PHY shows even when the radio is back where it was by the next look.
    auto wifiSets = WifiSets();
    for (std::size_t i = s.wifiSets; i < wifiSets.size(); ++i)
        s.Add("  Native Wi-Fi set: PHY " + std::to_string(wifiSets[i].phyIndex) + " software " +
              (wifiSets[i].software == 1 ? "on" : "off") + ", answer " + std::to_string(wifiSets[i].result));
    s.wifiSets = wifiSets.size();
}

void Timeline::State::CollectRadios(State& s) {
    auto radios = RadioSnapshot();
    for (const auto& [name, state] : radios) {
        auto old = s.radios.find(name);
        if (old == s.radios.end() || old->second != state)
            s.Add("  " + name + ": " + state);
    }
    s.radios = std::move(radios);
}

void Timeline::State::CollectHeldCalls(State& s) {
    std::set<std::string> now;
    for (std::string& function : HeldCalls()) {
        // Only holds that are new since the last look get a line; a hold that ends drops out of
        // the set silently.
        if (!s.heldCalls.count(function))
            s.Add("  a call of " + function + " is held");
        now.insert(std::move(function));
    }
    s.heldCalls = std::move(now);
}

void Timeline::Collect() {
    State::CollectAll(*m_state);
}

// Collects on a copy, so this timeline's counters do not move and the next Collect reports the
// same events again. It returns the lines so far plus the new ones.
std::vector<std::string> Timeline::Peek() const {
    State copy = *m_state;
    State::CollectAll(copy);
    return std::move(copy.lines);
}

// Services go first, as CollectServices explains. The held-call check runs whether or not
// WatchSystem was called.
void Timeline::State::CollectAll(State& s) {
    State::CollectServices(s);
    State::CollectPrograms(s);
    State::CollectDisplays(s);
    State::CollectAudio(s);
    State::CollectPanelAndRegistry(s);
    State::CollectHeldCalls(s);
    if (!s.system)
        return;
    State::CollectBiosCalls(s);
    State::CollectContainerCalls(s);
    State::CollectWifiSets(s);
    State::CollectRadios(s);
}

// Lines added by Collect and Note; Peek's extra lines are not kept here.
const std::vector<std::string>& Timeline::Lines() const {
    return m_state->lines;
}

} // namespace sim
