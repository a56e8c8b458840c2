// Scenarios on the simulated machine: a short text of stimuli (key presses, BIOS events, framework values,
// waits) played against the machine, and a timeline of what the machine saw meanwhile (programs started,
// shell launches, on-screen displays, the audio pipe's requests and microphone value, the panel's
// orientation, registry values), with machine time.
//
// Scenario text: one stimulus per line, a verb and its arguments ('#' starts a comment, on a line of its own
// or after a stimulus; blank lines are skipped; numbers are decimal or 0x hexadecimal). The verbs, each with
// its parser, its player and its help line, are the table in scenario_verbs.cpp; ScenarioHelp() lists them
// and the project's README shows that list.
#pragma once

#include <winnt.h>

#include <sim/clock.h>
#include <sim/process.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim {

// The stimuli of a scenario, one type per verb (the verb's help line in scenario_verbs.cpp says what each
// does), each holding what its line said.
namespace stimulus {

struct Key {
    std::uint32_t scanCode = 0;
    std::uint32_t virtualKey = 0;
    std::optional<std::int32_t> hotkey; // set as "HotKeys.LastHotKey" before the press
};
struct Bios {
    std::uint32_t event = 0;
    std::uint32_t data = 0;
};
struct Set {
    std::wstring key;
    std::variant<std::int32_t, bool, std::wstring> value;
};
struct Wait {
    std::uint32_t milliseconds = 0;
    std::uint32_t rate = 0; // 0: the raised rate
};
struct WaitFor {
    std::uint32_t count = 1;
    std::string pattern;
};
struct WirelessButton {};
struct LanWanSwitching {
    bool on = false;
};
struct Windows {
    unsigned version = 7; // 7 (SP1) or 8
};
struct RadioSwitch {
    bool on = false;
};
struct Sleep {};
struct Resume {};
struct LogOn {};
struct LogOff {};
struct Service {
    std::wstring name;
    bool start = false;
};
enum class DeviceAction { Disable, Enable, Unplug, Plug, ComPort, RequestRemoval };
struct Device {
    std::wstring instanceId;
    DeviceAction action = DeviceAction::Disable;
    std::wstring port; // com-port: "COM<n>"
};
struct Policy {
    std::wstring name;
    bool on = false;
};
struct NodesChanged {};
struct Client {
    std::wstring eventName;
};
struct ClientEnds {
    std::uint32_t client = 1; // numbered from 1 in the order of the scenario
};
struct ClientUnregistersInCallback {
    std::uint32_t client = 1;
};
struct LegacyClient {
    std::uint32_t event = 0;
    std::wstring name; // the Windows event name
};
struct CallsFail {
    std::string method;
    bool on = false;
};
struct ClientSets {
    std::uint32_t client = 1;
    std::wstring name;
    std::int32_t value = 0;
};
struct Notify {
    std::wstring caller;
    std::wstring text;
};
struct Fail {
    std::string function;
    std::wstring program; // its file name
    std::uint32_t code = 0;
};
struct Hold {
    std::string function;
    unsigned nth = 1; // the n-th call from now on
};
struct Release {
    std::string function;
};
struct Run {
    Account account = Account::User;
    std::wstring program; // its file name
    std::wstring arguments;
};

} // namespace stimulus

using Stimulus =
    std::variant<stimulus::Key, stimulus::Bios, stimulus::Set, stimulus::Wait, stimulus::WaitFor,
                 stimulus::WirelessButton, stimulus::LanWanSwitching, stimulus::Windows,
                 stimulus::RadioSwitch, stimulus::Sleep, stimulus::Resume, stimulus::LogOn, stimulus::LogOff,
                 stimulus::Service, stimulus::Device, stimulus::Policy, stimulus::NodesChanged,
                 stimulus::Client, stimulus::ClientEnds, stimulus::ClientUnregistersInCallback,
                 stimulus::LegacyClient, stimulus::CallsFail, stimulus::ClientSets, stimulus::Notify,
                 stimulus::Fail, stimulus::Hold, stimulus::Release, stimulus::Run>;

struct ScenarioStep {
    Stimulus stimulus;
    bool settle = true; // false for "at-once": the next step does not wait for this one
    std::string text;   // the line as written
};

// Parses a scenario; on a line that is not a stimulus answers nothing and sets `error` to
// "line <n>: <reason>".
std::optional<std::vector<ScenarioStep>> ParseScenario(std::string_view text, std::string& error);
// Reads a scenario file of the host; nothing (with the error) when it is missing, is a folder, or cannot be
// read or parsed.
std::optional<std::vector<ScenarioStep>> ReadScenarioFile(const std::string& hostPath, std::string& error);
// The help line of every verb, in the table's order: the verb, its arguments and what it does.
std::vector<std::string> ScenarioHelp();

// The default simulated notebook: a convertible with its internal panel alone, the framework's components,
// the keyboard-hook library, the audio service and a smart adapter (all as a new machine has them), the
// system-information viewer and the adapter-notice program installed; Windows 7 SP1; a Wireless4 BIOS with a
// WLAN, a Bluetooth and a WWAN radio (power sources 0, 1, 2) and the wireless button; the three radios in
// the device tree (PCI WLAN with its Wi-Fi adapter for Native Wi-Fi, USB Bluetooth, USB WWAN) with their
// device interfaces; the BIOS's power monitoring (both generations; the BIOS raises its events at the rate
// set).
void BuildDefaultNotebook();
// The default notebook's radio devices (instance ids) and its Wi-Fi adapter.
inline constexpr const wchar_t* kNotebookWlanDevice =
    L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
inline constexpr const wchar_t* kNotebookBluetoothDevice = L"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4";
inline constexpr const wchar_t* kNotebookWwanDevice = L"USB\\VID_1199&PID_9011\\6&3F2A1B&0&3";
extern const GUID kNotebookWifiAdapter;
// The built-in scenario of the default notebook: a hotkey press, a rotation event, a dock event, a press
// of the rotation-lock button, a smart-adapter notice, a client of the event container and its event, two
// presses of the wireless button, the Windows radio switch off and on, the WWAN modem disabled and enabled,
// sleep and resume, a client of the power-monitoring data that sets its rate, a client of the visible screen
// space and its event.
std::string_view DefaultNotebookScenario();

// What the machine saw, as readable lines "[  1.234 s] ..." with the machine time since the timeline began.
class Timeline {
public:
    // Starts at the machine's current state; registry values under the given keys ("HKCU\\...") are
    // watched.
    explicit Timeline(std::vector<std::wstring> watchedKeys);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Also watch, from now on: the states of these services (each change), the radios of the default
    // notebook as the BIOS, Native Wi-Fi and the device tree see them, the BIOS calls, the sets of a Wi-Fi
    // PHY's software state, and the calls of the framework's event service to Brenlow's event container
    // (sim/framework.h).
    void WatchSystem(std::vector<std::wstring> serviceNames);

    // A line of its own (a stimulus or an event of the run).
    void Note(std::string_view text);
    // A line of something that happened earlier, stamped with the machine time it happened at (the
    // interrupt time, sim::InterruptTime100ns), such as a callback received on another thread.
    void Note(std::string_view text, std::uint64_t interruptTime100ns);
    // Lines for everything the machine did since the last collection.
    void Collect();
    // The lines as a collection now would leave them, without collecting.
    std::vector<std::string> Peek() const;
    const std::vector<std::string>& Lines() const;

private:
    struct State;
    State* m_state;
};

// Plays the steps: each is noted, applied, then `settle` runs (it returns once the program under test has
// handled what was sent; not after an "at-once" step) and the timeline collects. A wait-for step runs
// `settle` and looks at the timeline (Peek) again and again until its lines have come. A device step first
// waits for the threads that the services' handlers of its device events started (sim::ThreadFollower). Steps
// the machine cannot play itself (client, client-ends, client-unregisters-in-callback, client-sets,
// legacy-client, notify, run, policy) go to
// `other`; without it they are noted as not played.
void PlayScenario(const std::vector<ScenarioStep>& steps, Timeline& timeline,
                  const std::function<void()>& settle,
                  const std::function<void(const ScenarioStep&)>& other = {});

// The highest clock rate at which the service control manager is asked to start or stop services: its waits
// for a service (30 machine seconds for its program to connect or its handler to answer, 20 for a shutdown)
// then leave seconds of real time, however slowly the host runs the programs.
inline constexpr double kServiceControlClockRate = 5.0;

// Runs `action` at no more than kServiceControlClockRate, then at the rate before; answers its answer.
template <class F> auto AtServiceControlRate(F&& action) {
    struct Restore {
        double rate;
        ~Restore() { SetClockRate(rate); }
    } restore{ClockRate()};
    SetClockRate(restore.rate < kServiceControlClockRate ? restore.rate : kServiceControlClockRate);
    return action();
}

} // namespace sim
