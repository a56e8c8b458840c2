// Scenarios played on the machine and the timeline of what the machine saw.
#include <sim/scenario.h>

#include "process/context.h"

#include <windows.h>

#include <sim/bios.h>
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
#include <chrono>
#include <devguid.h>
#include <ndisguid.h>
#include <setupapi.h>
#include <usbiodef.h>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <initializer_list>
#include <regex>
#include <sstream>

namespace sim {

namespace {

// The longest wait a scenario may ask for, and the clock rate at which waits pass. The programs' own work
// costs real time, which the rate turns into machine time: at 1000 a tenth of a real second of work (a
// Debug build with the sanitizers) became 100 machine seconds, longer than the waits a scenario asks for.
constexpr std::int64_t kMaxWaitMs = 24LL * 60 * 60 * 1000;
constexpr double kWaitClockRate = 100.0;
// How long (real time) a step waits for the threads its stimulus set off.
constexpr std::chrono::minutes kHandlersWait{2};
// How long (real time) a wait-for step waits for its lines.
constexpr std::chrono::minutes kWaitForLimit{2};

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

std::wstring Widen(std::string_view text) {
    return std::wstring(text.begin(), text.end()); // keys are ASCII
}

// A decimal or 0x hexadecimal number that fits in 32 bits (signed or unsigned).
std::optional<std::int64_t> Number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    bool negative = text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 99;
        if (digit >= base)
            return std::nullopt;
        value = value * base + digit;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > static_cast<std::int64_t>(UINT32_MAX))
        return std::nullopt;
    return value;
}

std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// "name=value" options of a stimulus; false (with the reason) for an unknown name or a bad number.
bool Options(const std::vector<std::string>& words, std::size_t from, const std::vector<std::string>& names,
             std::map<std::string, std::int64_t>& out, std::string& reason) {
    for (std::size_t i = from; i < words.size(); ++i) {
        auto eq = words[i].find('=');
        std::string name = words[i].substr(0, eq);
        bool known = false;
        for (const auto& n : names)
            known = known || n == name;
        if (eq == std::string::npos || !known) {
            reason = "unknown option \"" + words[i] + "\"";
            return false;
        }
        auto value = Number(words[i].substr(eq + 1));
        if (!value) {
            reason = "not a 32-bit number: \"" + words[i] + "\"";
            return false;
        }
        out[name] = *value;
    }
    return true;
}

std::string OrientationText(std::uint32_t orientation) {
    return std::to_string(orientation * 90) + " degrees (" + std::to_string(orientation) + ")";
}

std::optional<std::uint32_t> PanelOrientation() {
    for (const auto& adapter : Displays())
        for (const auto& monitor : adapter.monitors)
            if (monitor.internal)
                return adapter.mode.orientation;
    return std::nullopt;
}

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

std::map<std::wstring, std::string> RegistrySnapshot(const std::vector<std::wstring>& keys) {
    std::map<std::wstring, std::string> values;
    for (const auto& key : keys)
        for (const auto& name : RegistryValueNames(key))
            if (auto value = GetRegistryValue(key, name))
                values[key + L"\\" + name] = ValueText(*value);
    return values;
}

// The stimuli of one word.
bool Simple(const std::string& verb, ScenarioStep::Kind& kind) {
    static const std::map<std::string, ScenarioStep::Kind> kinds = {
        {"wireless-button", ScenarioStep::Kind::WirelessButton},
        {"sleep", ScenarioStep::Kind::Sleep},
        {"resume", ScenarioStep::Kind::Resume},
        {"logon", ScenarioStep::Kind::LogOn},
        {"logoff", ScenarioStep::Kind::LogOff},
        {"nodes-changed", ScenarioStep::Kind::NodesChanged}};
    auto found = kinds.find(verb);
    if (found == kinds.end())
        return false;
    kind = found->second;
    return true;
}

std::optional<std::int32_t> DeviceAction(const std::string& word) {
    static const std::map<std::string, std::int32_t> actions = {
        {"disable", 0}, {"enable", 1}, {"unplug", 2}, {"plug", 3}, {"com-port", 4}, {"request-removal", 5}};
    auto found = actions.find(word);
    return found == actions.end() ? std::nullopt : std::optional<std::int32_t>(found->second);
}

// A COM port's name as Windows gives it: "COM" and one to three digits.
bool ComPortName(const std::string& word) {
    return word.size() >= 4 && word.size() <= 6 && word.rfind("COM", 0) == 0 &&
           std::all_of(word.begin() + 3, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The account of a "run" step, by the word SIM_ACCOUNT uses for it.
std::optional<Account> AccountOf(const std::string& word) {
    static const std::map<std::string, Account> accounts = {{"user", Account::User},
                                                            {"admin", Account::Administrator},
                                                            {"elevated", Account::ElevatedAdministrator},
                                                            {"system", Account::LocalSystem}};
    auto found = accounts.find(word);
    return found == accounts.end() ? std::nullopt : std::optional<Account>(found->second);
}

// The text with the blanks and tabs around it taken away.
std::string Trimmed(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    return text;
}

// The rest of the line after the given words (each found after the one before), as written, trimmed.
std::string RestAfter(const std::string& line, std::initializer_list<std::string> words) {
    std::size_t at = 0;
    for (const std::string& word : words)
        at = line.find(word, at) + word.size();
    return Trimmed(line.substr(at));
}

// Whether the pattern holds a number that the regular expression compiler reads as a count ({n}, {n,m}) or
// a back-reference (\n) and that has more than 9 digits: the compiler's reading of such a number overflows
// from 19 digits on, and no pattern of a scenario needs one.
bool HasOversizedNumber(const std::string& pattern) {
    auto digitsAfter = [&pattern](std::size_t at) {
        std::size_t end = at + 1;
        while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9')
            ++end;
        return end - at - 1;
    };
    bool inBraces = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' || c == '{' || (c == ',' && inBraces)) {
            if (digitsAfter(i) > 9)
                return true;
            if (c == '\\')
                ++i; // the escaped character is taken as it is
            else if (c == '{')
                inBraces = true;
        } else if (c == '}') {
            inBraces = false;
        }
    }
    return false;
}

// The regular expression of a wait-for step: the rest of the line after its count, as written; false (with
// the reason) when it is not one.
bool Pattern(const std::string& line, const std::string& count, std::string& pattern, std::string& reason) {
    pattern = RestAfter(line, {"wait-for", count});
    if (HasOversizedNumber(pattern)) {
        reason = "a bad regular expression \"" + pattern + "\"";
        return false;
    }
    try {
        std::regex check(pattern);
    } catch (const std::regex_error&) {
        reason = "a bad regular expression \"" + pattern + "\"";
        return false;
    }
    return true;
}

// The value of a set step: an integer (a word that starts as a number must be one), true or false, or a
// text (the rest of the line after the key, as written; double quotes around it are taken off, so that a
// text may look like a number or be empty); false (with the reason) when it is not one.
bool SetValue(const std::string& line, const std::vector<std::string>& words, ScenarioStep& step,
              std::string& reason) {
    const std::string& first = words[2];
    const bool numeric = (first[0] >= '0' && first[0] <= '9') || first[0] == '-';
    if (words.size() == 3 && numeric) {
        auto number = Number(first);
        if (!number) {
            reason = "not a 32-bit number: \"" + first + "\"";
            return false;
        }
        step.valueType = ScenarioStep::ValueType::Integer;
        step.value = static_cast<std::int32_t>(*number);
        return true;
    }
    if (words.size() == 3 && (first == "true" || first == "false")) {
        step.valueType = ScenarioStep::ValueType::Boolean;
        step.value = first == "true";
        return true;
    }
    std::string text = RestAfter(line, {"set", words[1]});
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    else if (numeric || text.find('"') != std::string::npos) {
        reason = numeric ? "not a 32-bit number: \"" + first + "\"" : "a text with a stray '\"': " + text;
        return false;
    }
    step.valueType = ScenarioStep::ValueType::Text;
    step.data = Widen(text);
    return true;
}

bool KnownVerb(const std::string& verb) {
    ScenarioStep::Kind kind;
    for (const char* v : {"key",
                          "bios",
                          "set",
                          "wait",
                          "lan-wan-switching",
                          "radio-switch",
                          "service",
                          "device",
                          "policy",
                          "client",
                          "client-ends",
                          "windows",
                          "legacy-client",
                          "calls-fail",
                          "client-sets",
                          "notify",
                          "fail",
                          "run",
                          "at-once",
                          "wait-for",
                          "client-unregisters-in-callback"})
        if (verb == v)
            return true;
    return Simple(verb, kind);
}

// The radio devices of the default notebook, as they are plugged (and plugged again after an unplug), with
// the interfaces Windows gives such devices: the WLAN adapter's network interface (NDIS registers one for
// every network adapter); the USB device interface of every USB device; the Bluetooth radio's port
// interface; the WWAN modem, one USB device that is also a network adapter, both.
std::vector<Device> NotebookRadioDevices() {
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
    std::wstring description = L"Communications Port";
    for (const auto& device : NotebookRadioDevices()) {
        auto text = device.Properties().find(SPDRP_DEVICEDESC);
        if (_wcsicmp(device.InstanceId().c_str(), instanceId.c_str()) == 0 &&
            text != device.Properties().end())
            description = reinterpret_cast<const wchar_t*>(text->second.data.data());
    }
    const Device named = Device(instanceId).FriendlyName(description + L" (" + port + L")");
    return AssignComPort(instanceId, port) &&
           SetDeviceProperty(instanceId, SPDRP_FRIENDLYNAME, named.Properties().at(SPDRP_FRIENDLYNAME));
}

// The notebook's power monitoring: both generations, and the BIOS raises its own events at the rate set.
// The tables' contents are placeholders (the maker's layouts are not modelled): each byte is its offset plus
// a start of its own, so that the tables differ.
BiosPowerMonitoring NotebookPowerMonitoring() {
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

void AddNotebookWifiAdapter() {
    AddWifiAdapter({kNotebookWlanDevice, kNotebookWifiAdapter, L"Intel(R) Wireless WiFi Link 4965AGN"});
}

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
    return "state ?";
}

// "Tarnwell.exe (process 14)": a process by its program's file name, as the machine started it.
std::string ProcessText(std::uint32_t processId) {
    std::wstring path;
    if (auto process = qvp::FindProcess(processId))
        path = process->Start().imagePath;
    for (const StartedProgram& program : StartedPrograms())
        if (path.empty() && program.processId == processId)
            path = program.path;
    const auto slash = path.find_last_of(L'\\');
    const std::string name = Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
    return (name.empty() ? "" : name + " ") + "(process " + std::to_string(processId) + ")";
}

// Which road a BIOS call took to the BIOS: the ACPI device's driver or the WMI method class, in the process
// that made it, and Brenlow's BIOS-call class when that process made it for another one.
std::string CarrierText(const BiosCall& call) {
    const std::string front =
        call.frontEnd == BiosFrontEnd::Driver ? "the driver (ACPI device I/O control)" : "WMI (qvqBIntM)";
    if (call.servedCall == "IqvqCallBiosEx::qvqExecMethodEx")
        return "Brenlow's BIOS-call class, called by " + ProcessText(call.servedCallerProcessId) +
               " through IqvqCallBiosEx::qvqExecMethodEx, then " + front + " in " +
               ProcessText(call.processId);
    std::string text = front + " in " + ProcessText(call.processId);
    if (!call.servedCall.empty())
        text += ", serving " + call.servedCall + " for " + ProcessText(call.servedCallerProcessId);
    return text;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The radios as the BIOS, Native Wi-Fi and the device tree see them, one line each.
std::map<std::string, std::string> RadioSnapshot() {
    std::map<std::string, std::string> radios;
    const BiosSetup bios = Bios();
    for (std::size_t i = 0; i < bios.radios.size(); ++i) {
        const BiosRadio& r = bios.radios[i];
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
        radios["BIOS " + std::string(TechnologyName(r.technology)) + " radio " + std::to_string(i)] = state;
    }
    const auto phys = WifiRadioState(kNotebookWifiAdapter);
    for (std::size_t i = 0; i < phys.size(); ++i) {
        auto text = [](std::uint32_t v) { return v == 1 ? "on" : v == 2 ? "off" : "unknown"; };
        radios["Native Wi-Fi PHY " + std::to_string(i)] =
            std::string("software ") + text(phys[i].software) + ", hardware " + text(phys[i].hardware);
    }
    for (const auto& device : NotebookRadioDevices()) {
        const std::wstring& id = device.InstanceId();
        radios["device " + Narrow(id)] = DeviceInstance(id) == 0 ? "removed"
                                         : DeviceEnabled(id)     ? "enabled"
                                                                 : "disabled";
    }
    return radios;
}

// Runs `action` as an elevated administrator (the service manager's rights), then as before.
template <class F> auto AsAdministrator(F action) {
    const Account account = CurrentAccount();
    const std::wstring user = CurrentUserName();
    SetCurrentAccount(Account::ElevatedAdministrator,
                      account == Account::LocalSystem ? kDefaultUserName : user);
    auto result = action();
    SetCurrentAccount(account, account == Account::LocalSystem ? kDefaultUserName : user);
    return result;
}

// Starts or stops a service and waits (at most a machine minute at a raised rate) until it settled;
// answers a note for the timeline when the control failed.
std::string ControlServiceByName(const std::wstring& name, bool start) {
    // At a raised rate the real time a program's start takes (a Debug build with the sanitizers, a busy
    // host) could pass the manager's waits.
    DWORD error = AtServiceControlRate([&] {
        return AsAdministrator([&]() -> DWORD {
            SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
            if (!scm)
                return GetLastError();
            SC_HANDLE service =
                OpenServiceW(scm, name.c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
            DWORD result = 0;
            SERVICE_STATUS status{};
            if (!service)
                result = GetLastError();
            else if (!(start ? StartServiceW(service, 0, nullptr)
                             : ControlService(service, SERVICE_CONTROL_STOP, &status)))
                result = GetLastError();
            if (service)
                CloseServiceHandle(service);
            CloseServiceHandle(scm);
            return result;
        });
    });
    if (error)
        return "  (service " + Narrow(name) + ": " + (start ? "start" : "stop") + " failed, error " +
               std::to_string(error) + ")";
    const double rate = ClockRate();
    SetClockRate(std::max(rate, kWaitClockRate));
    const std::uint32_t wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
    const std::uint64_t deadline = InterruptTime100ns() / 10'000 + 60'000;
    for (;;) {
        auto status = ServiceStatus(name);
        if (!status || status->currentState == wanted || status->currentState == SERVICE_STOPPED ||
            InterruptTime100ns() / 10'000 >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SetClockRate(rate);
    return {};
}

} // namespace

const GUID kNotebookWifiAdapter = {
    0x5A1D0C3E, 0x2B7F, 0x4C1A, {0x9E, 0x44, 0x1B, 0x6D, 0x0F, 0x3C, 0x71, 0x2A}};

std::optional<std::vector<ScenarioStep>> ParseScenario(std::string_view text, std::string& error) {
    std::vector<ScenarioStep> steps;
    std::istringstream in{std::string(text)};
    int lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // '#' starts a comment, on a line of its own or after a stimulus.
        if (auto comment = line.find('#'); comment != std::string::npos)
            line.erase(comment);
        auto words = Words(line);
        if (words.empty())
            continue;
        ScenarioStep step;
        step.text = line.substr(line.find_first_not_of(" \t"));
        step.text.erase(step.text.find_last_not_of(" \t") + 1);
        // "at-once" before a stimulus: the stimulus as written after it.
        if (words[0] == "at-once" && words.size() > 1) {
            step.settle = false;
            line.erase(0, line.find("at-once") + 7);
            words.erase(words.begin());
        }
        std::string reason;
        std::map<std::string, std::int64_t> options;
        const std::string& verb = words[0];
        // The number after the verb, when there is one (kept as a plain value: the compiler cannot see
        // through the optional in every branch).
        std::optional<std::int64_t> parsed = words.size() > 1 ? Number(words[1]) : std::nullopt;
        const bool hasFirst = parsed.has_value();
        const std::int64_t firstValue = parsed.value_or(0);
        if (verb == "key" && hasFirst && Options(words, 2, {"vk", "hotkey"}, options, reason)) {
            step.kind = ScenarioStep::Kind::Key;
            step.number = static_cast<std::uint32_t>(firstValue);
            step.argument = static_cast<std::uint32_t>(options.count("vk") ? options["vk"] : 0);
            if (options.count("hotkey"))
                step.hotkey = static_cast<std::int32_t>(options["hotkey"]);
        } else if (verb == "bios" && hasFirst && Options(words, 2, {"data"}, options, reason)) {
            step.kind = ScenarioStep::Kind::Bios;
            step.number = static_cast<std::uint32_t>(firstValue);
            step.argument = static_cast<std::uint32_t>(options.count("data") ? options["data"] : 0);
        } else if (verb == "set" && words.size() >= 3 && SetValue(line, words, step, reason)) {
            step.kind = ScenarioStep::Kind::Set;
            step.key = Widen(words[1]);
        } else if (verb == "wait" && words.size() <= 3 && hasFirst && firstValue >= 0 &&
                   firstValue <= kMaxWaitMs && Options(words, 2, {"rate"}, options, reason) &&
                   (!options.count("rate") || (options["rate"] >= 1 && options["rate"] <= 1000))) {
            step.kind = ScenarioStep::Kind::Wait;
            step.number = static_cast<std::uint32_t>(firstValue);
            step.argument = static_cast<std::uint32_t>(options["rate"]);
        } else if (verb == "wait-for" && words.size() >= 3 && hasFirst && firstValue >= 1 &&
                   firstValue <= 1000 && Pattern(line, words[1], step.pattern, reason)) {
            step.kind = ScenarioStep::Kind::WaitFor;
            step.number = static_cast<std::uint32_t>(firstValue);
        } else if (words.size() == 1 && Simple(verb, step.kind)) {
        } else if ((verb == "lan-wan-switching" || verb == "radio-switch") && words.size() == 2 &&
                   (words[1] == "on" || words[1] == "off")) {
            step.kind = verb == "radio-switch" ? ScenarioStep::Kind::RadioSwitch
                                               : ScenarioStep::Kind::LanWanSwitching;
            step.value = words[1] == "on";
        } else if (verb == "service" && words.size() >= 3 &&
                   (words.back() == "start" || words.back() == "stop")) {
            step.kind = ScenarioStep::Kind::Service;
            step.value = words.back() == "start";
            std::string name = line.substr(line.find("service") + 7);
            name.erase(name.rfind(words.back()));
            step.key = Widen(Trimmed(name));
        } else if (verb == "device" && words.size() >= 3 && DeviceAction(words[2]) &&
                   words.size() == (words[2] == "com-port" ? 4u : 3u) &&
                   (words.size() == 3 || ComPortName(words[3]))) {
            step.kind = ScenarioStep::Kind::Device;
            step.key = Widen(words[1]);
            step.value = *DeviceAction(words[2]);
            if (words.size() == 4)
                step.data = Widen(words[3]);
        } else if (verb == "policy" && words.size() == 3 && (words[2] == "on" || words[2] == "off")) {
            step.kind = ScenarioStep::Kind::Policy;
            step.key = Widen(words[1]);
            step.value = words[2] == "on";
        } else if (verb == "windows" && words.size() == 2 && (words[1] == "7" || words[1] == "8")) {
            step.kind = ScenarioStep::Kind::Windows;
            step.value = words[1] == "8" ? 8 : 7;
        } else if (verb == "client" && words.size() == 2) {
            step.kind = ScenarioStep::Kind::Client;
            step.key = Widen(words[1]);
        } else if ((verb == "client-ends" || verb == "client-unregisters-in-callback") && words.size() == 2 &&
                   hasFirst && firstValue >= 1) {
            step.kind = verb == "client-ends" ? ScenarioStep::Kind::ClientEnds
                                              : ScenarioStep::Kind::ClientUnregistersInCallback;
            step.number = static_cast<std::uint32_t>(firstValue);
        } else if (verb == "legacy-client" && words.size() == 3 && hasFirst && firstValue >= 0 &&
                   firstValue <= 0xFFFFFFFF) {
            step.kind = ScenarioStep::Kind::LegacyClient;
            step.number = static_cast<std::uint32_t>(firstValue);
            step.key = Widen(words[2]);
        } else if (verb == "calls-fail" && words.size() == 3 && words[1].find("::") != std::string::npos &&
                   (words[2] == "on" || words[2] == "off")) {
            step.kind = ScenarioStep::Kind::CallsFail;
            step.key = Widen(words[1]);
            step.value = words[2] == "on";
        } else if (verb == "client-sets" && words.size() == 4 && hasFirst && firstValue >= 1 &&
                   Number(words[3])) {
            step.kind = ScenarioStep::Kind::ClientSets;
            step.number = static_cast<std::uint32_t>(firstValue);
            step.key = Widen(words[2]);
            step.value = static_cast<std::int32_t>(*Number(words[3]));
        } else if (verb == "notify" && words.size() >= 3) {
            step.kind = ScenarioStep::Kind::Notify;
            step.key = Widen(words[1]);
            // The text: the rest of the line after the caller, as written.
            step.data = Widen(RestAfter(line, {"notify", words[1]}));
        } else if (verb == "fail" && words.size() == 4 && Number(words[3])) {
            step.kind = ScenarioStep::Kind::Fail;
            step.key = Widen(words[1]);
            step.data = Widen(words[2]);
            step.value = static_cast<std::int32_t>(*Number(words[3]));
        } else if (verb == "run" && words.size() >= 3 && AccountOf(words[1])) {
            step.kind = ScenarioStep::Kind::Run;
            step.number = static_cast<std::uint32_t>(*AccountOf(words[1]));
            step.key = Widen(words[2]);
            // The arguments: the rest of the line after the program, as written.
            step.data = Widen(RestAfter(line, {"run", words[1], words[2]}));
        } else {
            if (verb == "wait" && words.size() <= 3 && hasFirst && firstValue > kMaxWaitMs)
                reason = "a wait longer than a day (at most " + std::to_string(kMaxWaitMs) + " ms)";
            if (reason.empty())
                reason = KnownVerb(verb) ? "bad arguments of \"" + verb + "\""
                                         : "unknown stimulus \"" + verb + "\"";
            error = "line " + std::to_string(lineNumber) + ": " + reason;
            return std::nullopt;
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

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

void BuildDefaultNotebook() {
    BuildNotebookDisplays();
    RegisterProgram(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe");
    RegisterProgram(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Merrow.exe");
    WriteFile(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Merrow.exe", "MZ");
    WriteFile(L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe", "MZ");
    WriteFile(L"C:\\Windows\\system32\\powercfg.cpl", "MZ");

    // The radios: the BIOS's table, the devices and Native Wi-Fi's adapter of the WLAN device.
    BiosSetup bios;
    bios.kind = BiosKind::Wireless4;
    bios.numberOfPowerSources = 3;
    bios.wwanAntenna = true;
    bios.radios = {BiosRadio{RadioTechnology::Wlan, RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0},
                   BiosRadio{RadioTechnology::Bluetooth, RadioBus::Usb, 0x8087, 0x07DA, 0, 0, 1},
                   BiosRadio{RadioTechnology::Wwan, RadioBus::Usb, 0x1199, 0x9011, 0, 0, 2}};
    SetBios(bios);
    for (const auto& device : NotebookRadioDevices())
        PlugDevice(device);
    AddNotebookWifiAdapter();
    SetBiosPowerMonitoring(NotebookPowerMonitoring());
}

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

struct Timeline::State {
    std::vector<std::wstring> keys;
    std::uint64_t start = 0;
    std::size_t programs = 0, launches = 0, displays = 0, audioRequests = 0;
    std::optional<int> microphone; // the audio driver's function 1
    std::optional<std::uint32_t> orientation;
    std::map<std::wstring, std::string> registry;
    std::vector<std::string> lines;
    bool system = false;
    std::map<std::wstring, std::size_t> services; // watched services: statuses seen so far
    std::map<std::wstring, std::uint32_t> serviceStates;
    std::map<std::string, std::string> radios;
    std::size_t biosCalls = 0;
    std::size_t containerCalls = 0;
    std::size_t wifiSets = 0;

    void Add(const std::string& text) { Add(text, InterruptTime100ns()); }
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
    static void CollectAll(State& s);
};

Timeline::Timeline(std::vector<std::wstring> watchedKeys) : m_state(new State) {
    m_state->keys = std::move(watchedKeys);
    m_state->start = InterruptTime100ns();
    m_state->programs = StartedPrograms().size();
    m_state->launches = ShellLaunches().size();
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

void Timeline::WatchSystem(std::vector<std::wstring> serviceNames) {
    State& s = *m_state;
    s.system = true;
    for (auto& name : serviceNames) {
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

void Timeline::Note(std::string_view text, std::uint64_t interruptTime100ns) {
    m_state->Add(std::string(text), interruptTime100ns);
}

void Timeline::State::CollectServices(State& s) {
    // A service's state first (only watched services are in the map): what it does on its start comes
    // after it.
    for (auto& [name, seen] : s.services) {
        auto history = ServiceStatusHistory(name);
        for (std::size_t i = seen; i < history.size(); ++i) {
            auto known = s.serviceStates.find(name);
            if (known != s.serviceStates.end() && known->second == history[i].currentState)
                continue;
            s.serviceStates[name] = history[i].currentState;
            s.Add("  service " + Narrow(name) + ": " + StateName(history[i].currentState));
        }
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
}

void Timeline::State::CollectDisplays(State& s) {
    auto displays = NotificationsShown();
    for (std::size_t i = s.displays; i < displays.size(); ++i) {
        const auto& d = displays[i];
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
    if (microphone != s.microphone)
        s.Add("  audio driver's microphone (function " + std::to_string(kMicrophoneFunction) +
              "): " + (microphone ? std::to_string(*microphone) : "none"));
    s.microphone = microphone;
}

void Timeline::State::CollectPanelAndRegistry(State& s) {
    auto orientation = PanelOrientation();
    if (orientation && orientation != s.orientation)
        s.Add("  panel orientation: " + OrientationText(*orientation));
    s.orientation = orientation;
    auto registry = RegistrySnapshot(s.keys);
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
        if (call.method == "Register")
            line += "registered with Brenlow's event container for " + Narrow(call.name);
        else if (call.method == "Unregister")
            line += "unregistered from Brenlow's event container for " + Narrow(call.name);
        else
            line += "could not reach Brenlow's event container";
        char result[16];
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

void Timeline::Collect() {
    State::CollectAll(*m_state);
}

std::vector<std::string> Timeline::Peek() const {
    State copy = *m_state;
    State::CollectAll(copy);
    return std::move(copy.lines);
}

void Timeline::State::CollectAll(State& s) {
    State::CollectServices(s);
    State::CollectPrograms(s);
    State::CollectDisplays(s);
    State::CollectAudio(s);
    State::CollectPanelAndRegistry(s);
    if (!s.system)
        return;
    State::CollectBiosCalls(s);
    State::CollectContainerCalls(s);
    State::CollectWifiSets(s);
    State::CollectRadios(s);
}

const std::vector<std::string>& Timeline::Lines() const {
    return m_state->lines;
}

namespace {

// The index of the timeline's last step line ("[stamp] > step"), where the lines of the step played last
// begin; 0 when no step was played yet. Steps may be played one call at a time.
std::size_t LastStepLine(const std::vector<std::string>& lines) {
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::size_t stamp = lines[i].find("] ");
        if (stamp != std::string::npos && lines[i].compare(stamp + 2, 2, "> ") == 0)
            return i;
    }
    return 0;
}

} // namespace

void PlayScenario(const std::vector<ScenarioStep>& steps, Timeline& timeline,
                  const std::function<void()>& settle,
                  const std::function<void(const ScenarioStep&)>& other) {
    // Where the lines of the step before and of this step begin.
    std::size_t before = 0, now = LastStepLine(timeline.Lines());
    for (const auto& step : steps) {
        before = now;
        now = timeline.Lines().size();
        timeline.Note("> " + step.text);
        switch (step.kind) {
        case ScenarioStep::Kind::Key:
            if (step.hotkey)
                SetFrameworkValue(L"HotKeys.LastHotKey", _variant_t(static_cast<LONG>(*step.hotkey)));
            if (!PressKey(step.number, step.argument))
                timeline.Note("  (no keyboard hook: the key press went nowhere)");
            break;
        case ScenarioStep::Kind::Bios:
            if (RaiseBiosEvent(step.number, step.argument) == 0)
                timeline.Note("  (no subscription for BIOS event " + std::to_string(step.number) + ")");
            break;
        case ScenarioStep::Kind::Set:
            if (step.valueType == ScenarioStep::ValueType::Boolean)
                SetFrameworkValue(step.key, _variant_t(step.value != 0));
            else if (step.valueType == ScenarioStep::ValueType::Text)
                SetFrameworkValue(step.key, _variant_t(step.data.c_str()));
            else
                SetFrameworkValue(step.key, _variant_t(static_cast<LONG>(step.value)));
            break;
        case ScenarioStep::Kind::WaitFor: {
            // Machine time passes at the run's own rate while the machine is settled and the timeline looked
            // at again and again, until enough of the lines since the step before match. The lines are
            // collected once, at the end, as after any step: what the machine recorded in one go shows in
            // the timeline's order of things.
            const std::regex pattern(step.pattern);
            const auto deadline = std::chrono::steady_clock::now() + kWaitForLimit;
            for (;;) {
                if (settle)
                    settle();
                // The step's own line is not counted.
                const std::vector<std::string> lines = timeline.Peek();
                std::size_t matching = 0;
                for (std::size_t i = before; i < lines.size(); ++i)
                    matching += i != now && std::regex_search(lines[i], pattern);
                if (matching >= step.number)
                    break;
                if (std::chrono::steady_clock::now() >= deadline) {
                    timeline.Note("  (" + std::to_string(matching) + " of " + std::to_string(step.number) +
                                  " lines came within two minutes)");
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            break;
        }
        case ScenarioStep::Kind::Wait: {
            // Machine time passes at a raised rate (never slower than the run's own), so that long
            // waits cost little real time; or at the rate the step names.
            const double rate = ClockRate();
            SetClockRate(step.argument != 0 ? static_cast<double>(step.argument)
                                            : std::max(rate, kWaitClockRate));
            Sleep(step.number);
            SetClockRate(rate);
            break;
        }
        case ScenarioStep::Kind::WirelessButton:
            PressWirelessButton();
            break;
        case ScenarioStep::Kind::Windows:
            if (step.value == 8)
                SetWindowsVersion(6, 2, 0, 9200);
            else
                SetWindowsVersion(6, 1, 1, 7601);
            break;
        case ScenarioStep::Kind::LanWanSwitching:
            SetLanWanSwitching(step.value != 0);
            break;
        case ScenarioStep::Kind::RadioSwitch: {
            const auto phys = WifiRadioState(kNotebookWifiAdapter);
            for (unsigned i = 0; i < phys.size(); ++i)
                SetWifiRadioState(kNotebookWifiAdapter, i, step.value ? 1 : 2, phys[i].hardware);
            if (phys.empty())
                timeline.Note("  (no Wi-Fi adapter)");
            break;
        }
        case ScenarioStep::Kind::Sleep:
            Suspend();
            break;
        case ScenarioStep::Kind::Resume:
            Resume();
            break;
        case ScenarioStep::Kind::LogOn:
            LogOn();
            break;
        case ScenarioStep::Kind::LogOff:
            LogOff();
            break;
        case ScenarioStep::Kind::Service:
            if (auto failed = ControlServiceByName(step.key, step.value != 0); !failed.empty())
                timeline.Note(failed);
            break;
        case ScenarioStep::Kind::Device: {
            // The services handle device events on threads of their own: the step waits for them, so that
            // what a device change sets off shows under it.
            ThreadFollower follower;
            bool done = false;
            if (step.value == 0 || step.value == 1) {
                done = SetDeviceEnabled(step.key, step.value == 1);
            } else if (step.value == 2) {
                done = UnplugDevice(step.key);
            } else if (step.value == 4) {
                done = GiveComPort(step.key, step.data);
            } else if (step.value == 5) {
                done = DeviceInstance(step.key) != 0;
                if (done)
                    timeline.Note("  device " + Narrow(step.key) +
                                  (RequestDeviceRemoval(step.key)
                                       ? ": the removal went through"
                                       : ": the removal was refused (its port was kept open)"));
            } else {
                for (const auto& device : NotebookRadioDevices())
                    if (_wcsicmp(device.InstanceId().c_str(), step.key.c_str()) == 0)
                        done = PlugDevice(device) != 0;
                if (done && _wcsicmp(step.key.c_str(), kNotebookWlanDevice) == 0)
                    AddNotebookWifiAdapter();
            }
            if (!done)
                timeline.Note("  (the device " + Narrow(step.key) + " cannot be changed so)");
            if (!follower.WaitForThreads(kHandlersWait))
                timeline.Note("  (the device's handlers did not end within two minutes)");
            break;
        }
        case ScenarioStep::Kind::NodesChanged: {
            ThreadFollower follower;
            if (BroadcastDevNodesChanged() == 0)
                timeline.Note("  (no service holds a device notification)");
            if (!follower.WaitForThreads(kHandlersWait))
                timeline.Note("  (the device's handlers did not end within two minutes)");
            break;
        }
        case ScenarioStep::Kind::CallsFail:
            FailCallsOf(Narrow(step.key), step.value ? static_cast<std::int32_t>(0x800706BA) : 0);
            break;
        case ScenarioStep::Kind::Fail:
            FailCallInProgram(Narrow(step.key), step.data, 1, static_cast<std::uint32_t>(step.value));
            break;
        case ScenarioStep::Kind::Policy:
        case ScenarioStep::Kind::Client:
        case ScenarioStep::Kind::ClientEnds:
        case ScenarioStep::Kind::ClientUnregistersInCallback:
        case ScenarioStep::Kind::LegacyClient:
        case ScenarioStep::Kind::ClientSets:
        case ScenarioStep::Kind::Notify:
        case ScenarioStep::Kind::Run:
            if (other)
                other(step);
            else
                timeline.Note(step.kind == ScenarioStep::Kind::Policy
                                  ? "  (no policy here: the value was not set)"
                                  : "  (no event container here: the client was not started)");
            break;
        }
        if (settle && step.settle)
            settle();
        timeline.Collect();
    }
}

} // namespace sim
