// The scenario language: one table of verbs, each with its arguments and what it does (its help line), its
// parser (a line to its stimulus) and its player (the stimulus on the machine); and the reading and playing
// of a whole scenario through it.
#include <sim/scenario.h>

#include "scenario_parts.h"

#include <windows.h>

#include <sim/bios.h>
#include <sim/clock.h>
#include <sim/com.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/services.h>
#include <sim/session.h>
#include <sim/threads.h>
#include <sim/wifi.h>
#include <sim/windows_version.h>
#include <sim/wmi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

namespace sim {

namespace {

using scenario::Narrow;

// The longest wait a scenario may ask for, and the clock rate at which waits pass. The programs' own work
// costs real time, which the rate turns into machine time: at 1000 a tenth of a real second of work (a
// Debug build with the sanitizers) became 100 machine seconds, longer than the waits a scenario asks for.
constexpr std::int64_t kMaxWaitMs = 24LL * 60 * 60 * 1000;
constexpr double kWaitClockRate = 100.0;
// How long (real time) a step waits for the threads its stimulus set off.
constexpr std::chrono::minutes kHandlersWait{2};
// How long (real time) a wait-for step waits for its lines.
constexpr std::chrono::minutes kWaitForLimit{2};

// ---- The words of a line ----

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

// A stimulus's line: its text without the comment (and without a leading "at-once"), and its words, the
// verb first.
struct Line {
    const std::string& text;
    const std::vector<std::string>& words;

    // The number after the verb, when there is one.
    std::optional<std::int64_t> First() const { return words.size() > 1 ? Number(words[1]) : std::nullopt; }
    // The word at `at` is on or off.
    bool OnOff(std::size_t at) const {
        return words.size() > at && (words[at] == "on" || words[at] == "off");
    }
};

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

// ---- How each verb plays ----

// What a player plays with: the step, the timeline and the runner's part.
struct Player {
    Timeline& timeline;
    const ScenarioStep& step;
    const std::function<void()>& settle;
    const std::function<void(const ScenarioStep&)>& other;
    std::size_t before; // where the lines of the step before begin
    std::size_t now;    // where the lines of this step begin
};

// ---- The verbs: the parser and the player of each ----

std::optional<stimulus::Key> ParseKey(const Line& line, std::string& reason) {
    std::map<std::string, std::int64_t> options;
    const auto first = line.First();
    if (!first || !Options(line.words, 2, {"vk", "hotkey"}, options, reason))
        return std::nullopt;
    stimulus::Key key;
    key.scanCode = static_cast<std::uint32_t>(*first);
    key.virtualKey = static_cast<std::uint32_t>(options.count("vk") ? options["vk"] : 0);
    if (options.count("hotkey"))
        key.hotkey = static_cast<std::int32_t>(options["hotkey"]);
    return key;
}

void PlayKey(const stimulus::Key& key, Player& player) {
    if (key.hotkey)
        SetFrameworkValue(L"HotKeys.LastHotKey", _variant_t(static_cast<LONG>(*key.hotkey)));
    if (!PressKey(key.scanCode, key.virtualKey))
        player.timeline.Note("  (no keyboard hook: the key press went nowhere)");
}

std::optional<stimulus::Bios> ParseBios(const Line& line, std::string& reason) {
    std::map<std::string, std::int64_t> options;
    const auto first = line.First();
    if (!first || !Options(line.words, 2, {"data"}, options, reason))
        return std::nullopt;
    return stimulus::Bios{static_cast<std::uint32_t>(*first),
                          static_cast<std::uint32_t>(options.count("data") ? options["data"] : 0)};
}

void PlayBios(const stimulus::Bios& bios, Player& player) {
    if (RaiseBiosEvent(bios.event, bios.data) == 0)
        player.timeline.Note("  (no subscription for BIOS event " + std::to_string(bios.event) + ")");
}

// The value of a set step: an integer (a word that starts as a number must be one), true or false, or a
// text (the rest of the line after the key, as written; double quotes around it are taken off, so that a
// text may look like a number or be empty).
std::optional<stimulus::Set> ParseSet(const Line& line, std::string& reason) {
    const auto& words = line.words;
    if (words.size() < 3)
        return std::nullopt;
    stimulus::Set set{Widen(words[1]), 0};
    const std::string& first = words[2];
    const bool numeric = (first[0] >= '0' && first[0] <= '9') || first[0] == '-';
    if (words.size() == 3 && numeric) {
        auto number = Number(first);
        if (!number) {
            reason = "not a 32-bit number: \"" + first + "\"";
            return std::nullopt;
        }
        set.value.emplace<std::int32_t>(static_cast<std::int32_t>(*number));
        return set;
    }
    if (words.size() == 3 && (first == "true" || first == "false")) {
        set.value.emplace<bool>(first == "true");
        return set;
    }
    std::string text = RestAfter(line.text, {"set", words[1]});
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    else if (numeric || text.find('"') != std::string::npos) {
        reason = numeric ? "not a 32-bit number: \"" + first + "\"" : "a text with a stray '\"': " + text;
        return std::nullopt;
    }
    set.value.emplace<std::wstring>(Widen(text));
    return set;
}

void PlaySet(const stimulus::Set& set, Player&) {
    if (const bool* truth = std::get_if<bool>(&set.value))
        SetFrameworkValue(set.key, _variant_t(*truth));
    else if (const std::wstring* text = std::get_if<std::wstring>(&set.value))
        SetFrameworkValue(set.key, _variant_t(text->c_str()));
    else
        SetFrameworkValue(set.key, _variant_t(static_cast<LONG>(std::get<std::int32_t>(set.value))));
}

std::optional<stimulus::Wait> ParseWait(const Line& line, std::string& reason) {
    std::map<std::string, std::int64_t> options;
    const auto first = line.First();
    if (line.words.size() > 3 || !first)
        return std::nullopt;
    if (*first > kMaxWaitMs) {
        reason = "a wait longer than a day (at most " + std::to_string(kMaxWaitMs) + " ms)";
        return std::nullopt;
    }
    if (*first < 0 || !Options(line.words, 2, {"rate"}, options, reason) ||
        (options.count("rate") && (options["rate"] < 1 || options["rate"] > 1000)))
        return std::nullopt;
    return stimulus::Wait{static_cast<std::uint32_t>(*first), static_cast<std::uint32_t>(options["rate"])};
}

void PlayWait(const stimulus::Wait& wait, Player&) {
    // Machine time passes at a raised rate (never slower than the run's own), so that long waits cost little
    // real time; or at the rate the step names.
    const double rate = ClockRate();
    SetClockRate(wait.rate != 0 ? static_cast<double>(wait.rate) : std::max(rate, kWaitClockRate));
    ::Sleep(wait.milliseconds);
    SetClockRate(rate);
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

// The regular expression is the rest of the line after the count, as written.
std::optional<stimulus::WaitFor> ParseWaitFor(const Line& line, std::string& reason) {
    const auto first = line.First();
    if (line.words.size() < 3 || !first || *first < 1 || *first > 1000)
        return std::nullopt;
    stimulus::WaitFor waitFor{static_cast<std::uint32_t>(*first),
                              RestAfter(line.text, {"wait-for", line.words[1]})};
    if (HasOversizedNumber(waitFor.pattern)) {
        reason = "a bad regular expression \"" + waitFor.pattern + "\"";
        return std::nullopt;
    }
    try {
        std::regex check(waitFor.pattern);
    } catch (const std::regex_error&) {
        reason = "a bad regular expression \"" + waitFor.pattern + "\"";
        return std::nullopt;
    }
    return waitFor;
}

void PlayWaitFor(const stimulus::WaitFor& waitFor, Player& player) {
    // Machine time passes at the run's own rate while the machine is settled and the timeline looked at again
    // and again, until enough of the lines since the step before match. The lines are collected once, at the
    // end, as after any step: what the machine recorded in one go shows in the timeline's order of things.
    const std::regex pattern(waitFor.pattern);
    const auto deadline = std::chrono::steady_clock::now() + kWaitForLimit;
    for (;;) {
        if (player.settle)
            player.settle();
        // The step's own line is not counted.
        const std::vector<std::string> lines = player.timeline.Peek();
        std::size_t matching = 0;
        for (std::size_t i = player.before; i < lines.size(); ++i)
            matching += i != player.now && std::regex_search(lines[i], pattern);
        if (matching >= waitFor.count)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            player.timeline.Note("  (" + std::to_string(matching) + " of " + std::to_string(waitFor.count) +
                                 " lines came within two minutes)");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A verb of one word.
template <class T> std::optional<T> NoArguments(const Line& line, std::string&) {
    return line.words.size() == 1 ? std::optional<T>(T{}) : std::nullopt;
}

void PlayWirelessButton(const stimulus::WirelessButton&, Player&) {
    PressWirelessButton();
}

// A verb of one word after it, on or off.
template <class T> std::optional<T> ParseOnOff(const Line& line, std::string&) {
    if (line.words.size() != 2 || !line.OnOff(1))
        return std::nullopt;
    return T{line.words[1] == "on"};
}

void PlayLanWanSwitching(const stimulus::LanWanSwitching& switching, Player&) {
    SetLanWanSwitching(switching.on);
}

void PlayRadioSwitch(const stimulus::RadioSwitch& radioSwitch, Player& player) {
    const auto phys = WifiRadioState(kNotebookWifiAdapter);
    for (unsigned i = 0; i < phys.size(); ++i)
        SetWifiRadioState(kNotebookWifiAdapter, i, radioSwitch.on ? 1 : 2, phys[i].hardware);
    if (phys.empty())
        player.timeline.Note("  (no Wi-Fi adapter)");
}

std::optional<stimulus::Windows> ParseWindows(const Line& line, std::string&) {
    if (line.words.size() != 2 || (line.words[1] != "7" && line.words[1] != "8"))
        return std::nullopt;
    return stimulus::Windows{line.words[1] == "8" ? 8u : 7u};
}

void PlayWindows(const stimulus::Windows& windows, Player&) {
    if (windows.version == 8)
        SetWindowsVersion(6, 2, 0, 9200);
    else
        SetWindowsVersion(6, 1, 1, 7601);
}

void PlaySleep(const stimulus::Sleep&, Player&) {
    Suspend();
}

void PlayResume(const stimulus::Resume&, Player&) {
    Resume();
}

void PlayLogOn(const stimulus::LogOn&, Player&) {
    LogOn();
}

void PlayLogOff(const stimulus::LogOff&, Player&) {
    LogOff();
}

// The service's name is everything between the verb and the control, blanks and all.
std::optional<stimulus::Service> ParseService(const Line& line, std::string&) {
    const auto& words = line.words;
    if (words.size() < 3 || (words.back() != "start" && words.back() != "stop"))
        return std::nullopt;
    std::string name = line.text.substr(line.text.find("service") + 7);
    name.erase(name.rfind(words.back()));
    return stimulus::Service{Widen(Trimmed(name)), words.back() == "start"};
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

// Stop controls that a step issued at once and whose delivery goes on: the manager waits for the service's
// handler, and a handler that waits for its own work (held by a later step) keeps the control open. Each is
// joined once it ended, at a later step or as the program ends.
struct PendingStop {
    std::atomic<bool> ended{false};
    DWORD error = 0; // read once ended
    std::thread thread;

    ~PendingStop() {
        if (thread.joinable())
            thread.join();
    }
};
std::vector<std::unique_ptr<PendingStop>>& PendingStops() {
    static std::vector<std::unique_ptr<PendingStop>> stops;
    return stops;
}

void JoinEndedStops() {
    auto& stops = PendingStops();
    std::erase_if(stops, [](const std::unique_ptr<PendingStop>& stop) {
        if (!stop->ended)
            return false;
        stop->thread.join();
        return true;
    });
}

// Starts or stops a service and waits (at most a machine minute at a raised rate) until it settled; answers
// a note for the timeline when the control failed. A stop at once waits only until the service took it (it
// reports the stop pending, or stopped): its delivery goes on while the next steps play.
std::string ControlServiceByName(const std::wstring& name, bool start, bool atOnce) {
    JoinEndedStops();
    PendingStop* stop = nullptr;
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
            if (!service) {
                result = GetLastError();
            } else if (!start && atOnce) {
                // The handles are the thread's to close.
                auto& pending = PendingStops().emplace_back(std::make_unique<PendingStop>());
                stop = pending.get();
                stop->thread = std::thread([stop, scm, service] {
                    SERVICE_STATUS stopStatus{};
                    if (!ControlService(service, SERVICE_CONTROL_STOP, &stopStatus))
                        stop->error = GetLastError();
                    CloseServiceHandle(service);
                    CloseServiceHandle(scm);
                    stop->ended = true;
                });
                return 0;
            } else if (!(start ? StartServiceW(service, 0, nullptr)
                               : ControlService(service, SERVICE_CONTROL_STOP, &status))) {
                result = GetLastError();
            }
            if (service)
                CloseServiceHandle(service);
            CloseServiceHandle(scm);
            return result;
        });
    });
    const double rate = ClockRate();
    SetClockRate(std::max(rate, kWaitClockRate));
    const std::uint32_t wanted = start ? SERVICE_RUNNING : stop ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
    const std::uint64_t deadline = InterruptTime100ns() / 10'000 + 60'000;
    for (;;) {
        auto status = ServiceStatus(name);
        // A stop at once ends as the service took it, or as its control ended (with the error it met).
        const bool settled =
            stop ? stop->ended || (status && status->currentState == wanted)
                 : !status || status->currentState == wanted || status->currentState == SERVICE_STOPPED;
        if (error || settled || InterruptTime100ns() / 10'000 >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SetClockRate(rate);
    if (stop && stop->ended)
        error = stop->error;
    if (error)
        return "  (service " + Narrow(name) + ": " + (start ? "start" : "stop") + " failed, error " +
               std::to_string(error) + ")";
    return {};
}

void PlayService(const stimulus::Service& service, Player& player) {
    if (auto failed = ControlServiceByName(service.name, service.start, !player.step.settle); !failed.empty())
        player.timeline.Note(failed);
}

// A COM port's name as Windows gives it: "COM" and one to three digits.
bool ComPortName(const std::string& word) {
    return word.size() >= 4 && word.size() <= 6 && word.rfind("COM", 0) == 0 &&
           std::all_of(word.begin() + 3, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<stimulus::Device> ParseDevice(const Line& line, std::string&) {
    using Action = stimulus::DeviceAction;
    static const std::map<std::string, Action> actions = {
        {"disable", Action::Disable},  {"enable", Action::Enable},
        {"unplug", Action::Unplug},    {"plug", Action::Plug},
        {"com-port", Action::ComPort}, {"request-removal", Action::RequestRemoval}};
    const auto& words = line.words;
    if (words.size() < 3)
        return std::nullopt;
    const auto action = actions.find(words[2]);
    if (action == actions.end() || words.size() != (action->second == Action::ComPort ? 4u : 3u) ||
        (words.size() == 4 && !ComPortName(words[3])))
        return std::nullopt;
    return stimulus::Device{Widen(words[1]), action->second, words.size() == 4 ? Widen(words[3]) : L""};
}

void PlayDevice(const stimulus::Device& device, Player& player) {
    // The services handle device events on threads of their own: the step waits for them, so that what a
    // device change sets off shows under it.
    ThreadFollower follower;
    const std::wstring& id = device.instanceId;
    bool done = false;
    switch (device.action) {
    case stimulus::DeviceAction::Disable:
    case stimulus::DeviceAction::Enable:
        done = SetDeviceEnabled(id, device.action == stimulus::DeviceAction::Enable);
        break;
    case stimulus::DeviceAction::Unplug:
        done = UnplugDevice(id);
        break;
    case stimulus::DeviceAction::ComPort:
        done = scenario::GiveComPort(id, device.port);
        break;
    case stimulus::DeviceAction::RequestRemoval:
        done = DeviceInstance(id) != 0;
        if (done)
            player.timeline.Note("  device " + Narrow(id) +
                                 (RequestDeviceRemoval(id)
                                      ? ": the removal went through"
                                      : ": the removal was refused (its port was kept open)"));
        break;
    case stimulus::DeviceAction::Plug:
        for (const auto& radio : scenario::NotebookRadioDevices())
            if (_wcsicmp(radio.InstanceId().c_str(), id.c_str()) == 0)
                done = PlugDevice(radio) != 0;
        if (done && _wcsicmp(id.c_str(), kNotebookWlanDevice) == 0)
            scenario::AddNotebookWifiAdapter();
        break;
    }
    if (!done)
        player.timeline.Note("  (the device " + Narrow(id) + " cannot be changed so)");
    if (!follower.WaitForThreads(kHandlersWait))
        player.timeline.Note("  (the device's handlers did not end within two minutes)");
}

void PlayNodesChanged(const stimulus::NodesChanged&, Player& player) {
    ThreadFollower follower;
    if (BroadcastDevNodesChanged() == 0)
        player.timeline.Note("  (no service holds a device notification)");
    if (!follower.WaitForThreads(kHandlersWait))
        player.timeline.Note("  (the device's handlers did not end within two minutes)");
}

std::optional<stimulus::Policy> ParsePolicy(const Line& line, std::string&) {
    if (line.words.size() != 3 || !line.OnOff(2))
        return std::nullopt;
    return stimulus::Policy{Widen(line.words[1]), line.words[2] == "on"};
}

// The steps the runner plays (its programs and its policy values); without it a line says so.
template <class T> void PlayInRunner(const T&, Player& player) {
    if (player.other)
        player.other(player.step);
    else
        player.timeline.Note(std::is_same_v<T, stimulus::Policy>
                                 ? "  (no policy here: the value was not set)"
                                 : "  (no event container here: the client was not started)");
}

std::optional<stimulus::Client> ParseClient(const Line& line, std::string&) {
    if (line.words.size() != 2)
        return std::nullopt;
    return stimulus::Client{Widen(line.words[1])};
}

// The number of a client after the verb: 1 or more.
std::optional<std::uint32_t> ClientNumber(const Line& line) {
    const auto first = line.First();
    if (!first || *first < 1)
        return std::nullopt;
    return static_cast<std::uint32_t>(*first);
}

// A verb of a client's number alone.
template <class T> std::optional<T> ParseClientNumber(const Line& line, std::string&) {
    const auto client = ClientNumber(line);
    if (line.words.size() != 2 || !client)
        return std::nullopt;
    return T{*client};
}

std::optional<stimulus::LegacyClient> ParseLegacyClient(const Line& line, std::string&) {
    const auto first = line.First();
    if (line.words.size() != 3 || !first || *first < 0 || *first > 0xFFFFFFFF)
        return std::nullopt;
    return stimulus::LegacyClient{static_cast<std::uint32_t>(*first), Widen(line.words[2])};
}

std::optional<stimulus::CallsFail> ParseCallsFail(const Line& line, std::string&) {
    if (line.words.size() != 3 || line.words[1].find("::") == std::string::npos || !line.OnOff(2))
        return std::nullopt;
    return stimulus::CallsFail{line.words[1], line.words[2] == "on"};
}

void PlayCallsFail(const stimulus::CallsFail& callsFail, Player&) {
    // RPC_S_SERVER_UNAVAILABLE as an HRESULT.
    FailCallsOf(callsFail.method, callsFail.on ? static_cast<std::int32_t>(0x800706BA) : 0);
}

std::optional<stimulus::ClientSets> ParseClientSets(const Line& line, std::string&) {
    const auto client = ClientNumber(line);
    const auto value = line.words.size() == 4 ? Number(line.words[3]) : std::nullopt;
    if (!client || !value)
        return std::nullopt;
    return stimulus::ClientSets{*client, Widen(line.words[2]), static_cast<std::int32_t>(*value)};
}

// The text is the rest of the line after the caller, as written.
std::optional<stimulus::Notify> ParseNotify(const Line& line, std::string&) {
    if (line.words.size() < 3)
        return std::nullopt;
    return stimulus::Notify{Widen(line.words[1]), Widen(RestAfter(line.text, {"notify", line.words[1]}))};
}

std::optional<stimulus::Fail> ParseFail(const Line& line, std::string&) {
    const auto code = line.words.size() == 4 ? Number(line.words[3]) : std::nullopt;
    if (!code)
        return std::nullopt;
    return stimulus::Fail{line.words[1], Widen(line.words[2]), static_cast<std::uint32_t>(*code)};
}

void PlayFail(const stimulus::Fail& fail, Player&) {
    FailCallInProgram(fail.function, fail.program, 1, fail.code);
}

std::optional<stimulus::Hold> ParseHold(const Line& line, std::string&) {
    const auto nth = line.words.size() == 3 ? Number(line.words[2]) : std::optional<std::int64_t>(1);
    if (line.words.size() < 2 || line.words.size() > 3 || !nth || *nth < 1 || *nth > 0xFFFFFFFF)
        return std::nullopt;
    return stimulus::Hold{line.words[1], static_cast<unsigned>(*nth)};
}

void PlayHold(const stimulus::Hold& hold, Player&) {
    HoldCall(hold.function, hold.nth);
}

std::optional<stimulus::Release> ParseRelease(const Line& line, std::string&) {
    if (line.words.size() != 2)
        return std::nullopt;
    return stimulus::Release{line.words[1]};
}

void PlayRelease(const stimulus::Release& release, Player&) {
    ReleaseHeldCall(release.function);
}

// The account by the word SIM_ACCOUNT uses for it; the arguments are the rest of the line after the program,
// as written.
std::optional<stimulus::Run> ParseRun(const Line& line, std::string&) {
    static const std::map<std::string, Account> accounts = {{"user", Account::User},
                                                            {"admin", Account::Administrator},
                                                            {"elevated", Account::ElevatedAdministrator},
                                                            {"system", Account::LocalSystem}};
    const auto& words = line.words;
    if (words.size() < 3)
        return std::nullopt;
    const auto account = accounts.find(words[1]);
    if (account == accounts.end())
        return std::nullopt;
    return stimulus::Run{account->second, Widen(words[2]),
                         Widen(RestAfter(line.text, {"run", words[1], words[2]}))};
}

// ---- The table ----

struct Verb {
    std::string_view name;
    std::string_view arguments; // as the help line shows them
    std::string_view meaning;   // what the stimulus does, for the help line
    // Parses a line of the verb (nothing: the line is not one, with the reason when there is more to say
    // than bad arguments); plays its stimulus. "at-once" has neither: the reader takes it off the stimulus
    // it stands before.
    std::function<std::optional<Stimulus>(const Line&, std::string&)> parse;
    std::function<void(const Stimulus&, Player&)> play;
    std::size_t stimulus = std::variant_npos; // the index of its stimulus in Stimulus

    std::string Help() const {
        return std::string(name) + (arguments.empty() ? "" : " ") + std::string(arguments) + ": " +
               std::string(meaning);
    }
};

template <class T>
Verb Row(std::string_view name, std::string_view arguments, std::string_view meaning,
         std::optional<T> (*parse)(const Line&, std::string&), void (*play)(const T&, Player&)) {
    return Verb{name,
                arguments,
                meaning,
                [parse](const Line& line, std::string& reason) -> std::optional<Stimulus> {
                    if (auto stimulus = parse(line, reason))
                        return Stimulus(std::move(*stimulus));
                    return std::nullopt;
                },
                [play](const Stimulus& stimulus, Player& player) { play(std::get<T>(stimulus), player); },
                Stimulus(std::in_place_type<T>).index()};
}

// Every verb, in the order the README lists them.
const std::vector<Verb>& Verbs() {
    namespace s = stimulus;
    static const std::vector<Verb> verbs = {
        Row("key", "<scan code> [vk=<virtual key>] [hotkey=<n>]",
            "a key press through the hook (hotkey= sets HotKeys.LastHotKey)", ParseKey, PlayKey),
        Row("set", "<framework key> <integer>|true|false|<text>",
            "a value of the command object (VT_I4, VT_BOOL or VT_BSTR)", ParseSet, PlaySet),
        Row("bios", "<event id> [data=<event data>]", "the BIOS raises a WMI event", ParseBios, PlayBios),
        Row("wait", "<ms> [rate=<1 to 1000>]",
            "machine time passes (at most a day) at a raised clock rate or the rate given", ParseWait,
            PlayWait),
        Row("wireless-button", "", "the BIOS's wireless button: every radio's button state toggles",
            NoArguments<s::WirelessButton>, PlayWirelessButton),
        Row("lan-wan-switching", "on|off", "the BIOS's LAN/WAN switching flag",
            ParseOnOff<s::LanWanSwitching>, PlayLanWanSwitching),
        Row("radio-switch", "on|off", "the Windows radio switch (the software state of every Wi-Fi PHY)",
            ParseOnOff<s::RadioSwitch>, PlayRadioSwitch),
        Row("windows", "7|8", "the machine's Windows version (7 SP1 or 8) for programs started from then on",
            ParseWindows, PlayWindows),
        Row("sleep", "", "the machine sleeps (services and windows get the suspend event)",
            NoArguments<s::Sleep>, PlaySleep),
        Row("resume", "", "the machine wakes, by the user", NoArguments<s::Resume>, PlayResume),
        Row("logoff", "", "the user logs off", NoArguments<s::LogOff>, PlayLogOff),
        Row("logon", "", "the user logs on", NoArguments<s::LogOn>, PlayLogOn),
        Row("service", "<name> start|stop",
            "a service control by service name (blanks allowed), as an administrator", ParseService,
            PlayService),
        Row("device", "<instance id> disable|enable|unplug|plug|com-port COM<n>|request-removal",
            "a device of the tree changes", ParseDevice, PlayDevice),
        Row("policy", "<value name> on|off",
            "a boolean policy value of Brenlow (read as Brenlow's process starts)", ParsePolicy,
            PlayInRunner<s::Policy>),
        Row("nodes-changed", "",
            "the device tree tells every service with a device notification its nodes changed",
            NoArguments<s::NodesChanged>, PlayNodesChanged),
        Row("client", "<event name>",
            "a client program registers for the event name with the event container", ParseClient,
            PlayInRunner<s::Client>),
        Row("client-ends", "<n>", "the n-th client's process ends while it is registered",
            ParseClientNumber<s::ClientEnds>, PlayInRunner<s::ClientEnds>),
        Row("client-unregisters-in-callback", "<n>",
            "the n-th client unregisters from inside its next callback",
            ParseClientNumber<s::ClientUnregistersInCallback>, PlayInRunner<s::ClientUnregistersInCallback>),
        Row("legacy-client", "<event id> <name>",
            "a legacy client registers Global\\<name> for the BIOS event id with Brenlow", ParseLegacyClient,
            PlayInRunner<s::LegacyClient>),
        Row("calls-fail", "<Interface::Method> on|off",
            "calls of the method between processes fail (server unavailable) or pass", ParseCallsFail,
            PlayCallsFail),
        Row("client-sets", "<n> <data value name> <integer>",
            "the n-th client sets a data value of its event name (VT_I4)", ParseClientSets,
            PlayInRunner<s::ClientSets>),
        Row("notify", "<caller> <text>",
            "a program calls the event container's Notify with the caller and the text", ParseNotify,
            PlayInRunner<s::Notify>),
        Row("fail", "<function> <program> <code>",
            "the next call of the function by a process of the program fails with the code", ParseFail,
            PlayFail),
        Row("hold", "<function> [<n>]",
            "the n-th call (default 1) of the function from now on waits at its start until released",
            ParseHold, PlayHold),
        Row("release", "<function>", "the held call of the function goes on", ParseRelease, PlayRelease),
        Row("run", "user|admin|elevated|system <program> [<arguments>]",
            "the program runs to its end under the account", ParseRun, PlayInRunner<s::Run>),
        Verb{"at-once", "<stimulus>",
             "the stimulus, and the next one comes before the machine has handled it", nullptr, nullptr},
        Row("wait-for", "<count> <regular expression>",
            "machine time passes until so many lines since the step before match", ParseWaitFor,
            PlayWaitFor)};
    return verbs;
}

const Verb* VerbNamed(std::string_view name) {
    for (const Verb& verb : Verbs())
        if (verb.name == name)
            return &verb;
    return nullptr;
}

const Verb& VerbOf(const Stimulus& stimulus) {
    for (const Verb& verb : Verbs())
        if (verb.stimulus == stimulus.index())
            return verb;
    std::abort(); // every stimulus has its verb
}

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

std::vector<std::string> ScenarioHelp() {
    std::vector<std::string> help;
    for (const Verb& verb : Verbs())
        help.push_back(verb.Help());
    return help;
}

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
        step.text = Trimmed(line);
        // "at-once" before a stimulus: the stimulus as written after it.
        if (words[0] == "at-once" && words.size() > 1) {
            step.settle = false;
            line.erase(0, line.find("at-once") + 7);
            words.erase(words.begin());
        }
        std::string reason;
        const Verb* verb = VerbNamed(words[0]);
        std::optional<Stimulus> stimulus;
        if (verb && verb->parse)
            stimulus = verb->parse(Line{line, words}, reason);
        if (!stimulus) {
            if (reason.empty())
                reason = (verb ? "bad arguments of \"" : "unknown stimulus \"") + words[0] + "\"";
            error = "line " + std::to_string(lineNumber) + ": " + reason;
            return std::nullopt;
        }
        step.stimulus = std::move(*stimulus);
        steps.push_back(std::move(step));
    }
    return steps;
}

void PlayScenario(const std::vector<ScenarioStep>& steps, Timeline& timeline,
                  const std::function<void()>& settle,
                  const std::function<void(const ScenarioStep&)>& other) {
    // Where the lines of the step before and of this step begin.
    std::size_t before = 0, now = LastStepLine(timeline.Lines());
    for (const auto& step : steps) {
        before = now;
        now = timeline.Lines().size();
        timeline.Note("> " + step.text);
        Player player{timeline, step, settle, other, before, now};
        VerbOf(step.stimulus).play(step.stimulus, player);
        if (settle && step.settle)
            settle();
        timeline.Collect();
    }
}

} // namespace sim
