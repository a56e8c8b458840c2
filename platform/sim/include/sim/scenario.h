// Scenarios on the simulated machine: a short text of stimuli (key presses, BIOS events, framework values,
// waits) played against the machine, and a timeline of what the machine saw meanwhile (programs started,
// shell launches, on-screen displays, the audio pipe's requests and microphone value, the panel's
// orientation, registry values), with machine time.
//
// Scenario text, one stimulus per line ('#' starts a comment, on a line of its own or after a stimulus;
// blank lines are skipped; numbers are decimal or 0x hexadecimal):
//   key <scan code> [vk=<virtual key>] [hotkey=<HotKeys.LastHotKey>]   a key press through the hook
//   bios <event id> [data=<event data>]                                 the BIOS raises a WMI event
//   set <framework key> <integer>|true|false|<text>                     a value of the command object:
//                                                                       VT_I4, VT_BOOL, or VT_BSTR of the
//                                                                       rest of the line ("..." around a
//                                                                       text that looks like a number)
//   wait <ms> [rate=<clock rate>]                                       machine time passes (at most a
//                                                                       day), at a raised clock rate or the
//                                                                       rate given (1 to 1000)
//   wireless-button                                                     the BIOS's wireless button
//   lan-wan-switching on|off                                            the BIOS's LAN/WAN switching flag
//   windows 7|8                                                         the machine's Windows version (7
//                                                                       SP1 or 8), seen by programs that
//                                                                       start from then on
//   radio-switch on|off                                                 the Windows radio switch (software
//                                                                       state of every Wi-Fi PHY)
//   sleep | resume                                                      the machine sleeps, wakes (by the
//   user) logon | logoff                                                      the user logs on, off service
//   <name> start|stop                                           a service control by name (blanks
//                                                                       allowed), as an administrator
//   device <instance id> unplug|plug|disable|enable                     a device of the notebook
//   device <instance id> com-port COM<n>                                the device gets a COM port (its
//                                                                       friendly name "<description>
//                                                                       (COM<n>)"), which opens while it is
//                                                                       started
//   device <instance id> request-removal                                the user's "safe removal": the
//                                                                       watchers of its open port may let
//                                                                       it go (the device goes) or keep it
//                                                                       (it stays); a line says which
//   policy <value name> on|off                                          a boolean machine policy value of
//                                                                       Brenlow (played by the runner; read
//                                                                       when Brenlow's process starts)
//   nodes-changed                                                       the device tree tells every service
//                                                                       with a device notification that its
//                                                                       nodes changed (DBT_DEVNODES_CHANGED,
//                                                                       no block)
//   client <event name>                                                 a client program of the machine
//                                                                       registers for the event name with
//                                                                       the event container (played by the
//                                                                       runner) and prints its callbacks
//   client-ends <n>                                                     the n-th client's process ends while
//                                                                       it is registered (played by the
//                                                                       runner)
//   client-unregisters-in-callback <n>                                  the n-th client unregisters from
//                                                                       inside the next callback it gets
//                                                                       (played by the runner)
//   legacy-client <event id> <name>                                     a program of the machine registers
//                                                                       the Windows event name for the BIOS
//                                                                       event id with Brenlow's legacy
//                                                                       class, calls the BIOS through
//                                                                       Brenlow and prints each pulse of its
//                                                                       event (played by the runner)
//   calls-fail <Interface::Method> on|off                               calls of the method between
//                                                                       processes answer
//                                                                       RPC_S_SERVER_UNAVAILABLE (its server
//                                                                       cannot be reached), or pass again
//   client-sets <n> <data value name> <integer>                         the n-th client sets a data value of
//                                                                       its event name (VT_I4) with the
//                                                                       event container (played by the
//                                                                       runner)
//   notify <caller> <text>                                              a program of the machine calls the
//                                                                       event container's Notify with the
//                                                                       caller and the rest of the line as
//                                                                       text data (played by the runner)
//   fail <function> <program> <code>                                    the next call of a platform function
//                                                                       made by a process of the program
//                                                                       (its file name) fails with the code
//   run <account> <program> [<arguments>]                               a program of the machine (its file
//                                                                       name) runs to its end under the
//                                                                       account (user, admin, elevated or
//                                                                       system) with the rest of the line as
//                                                                       arguments (played by the runner)
//   at-once <stimulus>                                                  the stimulus, and the next one comes
//                                                                       before the machine has handled it
//   wait-for <count> <regular expression>                               machine time passes until <count>
//                                                                       lines of the timeline since the step
//                                                                       before began match (at most two real
//                                                                       minutes); no '#' in the expression
#pragma once

#include <winnt.h>

#include <sim/clock.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ScenarioStep {
    enum class Kind {
        Key,
        Bios,
        Set,
        Wait,
        WirelessButton,
        LanWanSwitching,
        RadioSwitch,
        Sleep,
        Resume,
        LogOn,
        LogOff,
        Service,
        Device,
        Client,
        ClientEnds,
        ClientUnregistersInCallback,
        Windows,
        LegacyClient,
        CallsFail,
        ClientSets,
        Notify,
        Fail,
        Run,
        NodesChanged,
        WaitFor,
        Policy
    } kind = Kind::Wait;
    std::uint32_t number = 0;           // scan code, event id (also legacy-client's), milliseconds, client
                                        // number or run's account (a sim::Account)
    std::uint32_t argument = 0;         // virtual key, event data or wait's clock rate (0: the raised one)
    std::optional<std::int32_t> hotkey; // key: "HotKeys.LastHotKey" set before the press
    std::wstring key;                   // set: the framework key; service, device: the name or instance id;
                                        // policy: the value name;
                                        // client: the event name; legacy-client: the Windows event name;
                                        // calls-fail: the method; client-sets: the data value name;
                                        // notify: the caller; fail: the function; run: the program's file
                                        // name
    std::wstring data;  // notify: the text; fail: the program's file name; run: the arguments;
                        // device com-port: the port name; set: a text value
    bool settle = true; // false for "at-once": the next step does not wait for this one
    // set: the type of its value (a text is in `data`)
    enum class ValueType { Integer, Boolean, Text } valueType = ValueType::Integer;
    std::int32_t value = 0; // set, client-sets: the value (set true: 1, false: 0); on/start/enable/plug: 1,
                            // off/stop/disable: 0; device: 2 unplug, 3 plug, 4 com-port,
                            // 5 request-removal; fail: the code
    std::string text;       // the line as written
    std::string pattern;    // wait-for: the regular expression (number: the count)
};

// Parses a scenario; on a line that is not a stimulus answers nothing and sets `error` to
// "line <n>: <reason>".
std::optional<std::vector<ScenarioStep>> ParseScenario(std::string_view text, std::string& error);
// Reads a scenario file of the host; nothing (with the error) when it is missing, is a folder, or cannot be
// read or parsed.
std::optional<std::vector<ScenarioStep>> ReadScenarioFile(const std::string& hostPath, std::string& error);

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
