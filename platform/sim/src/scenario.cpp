// Scenarios played on the machine and the timeline of what the machine saw.
#include <sim/scenario.h>

#include <windows.h>

#include <sim/clock.h>
#include <sim/desktop.h>
#include <sim/display.h>
#include <sim/files.h>
#include <sim/framework.h>
#include <sim/neighbours.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/wmi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace sim {

namespace {

// The longest wait a scenario may ask for, and the clock rate at which waits pass.
constexpr std::int64_t kMaxWaitMs = 24LL * 60 * 60 * 1000;
constexpr double kWaitClockRate = 1000.0;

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

} // namespace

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
        } else if (verb == "set" && words.size() == 3 && Number(words[2])) {
            step.kind = ScenarioStep::Kind::Set;
            step.key = Widen(words[1]);
            step.value = static_cast<std::int32_t>(*Number(words[2]));
        } else if (verb == "wait" && words.size() == 2 && hasFirst && firstValue >= 0 &&
                   firstValue <= kMaxWaitMs) {
            step.kind = ScenarioStep::Kind::Wait;
            step.number = static_cast<std::uint32_t>(firstValue);
        } else {
            if (verb == "wait" && words.size() == 2 && hasFirst && firstValue > kMaxWaitMs)
                reason = "a wait longer than a day (at most " + std::to_string(kMaxWaitMs) + " ms)";
            if (reason.empty())
                reason = verb == "key" || verb == "bios" || verb == "set" || verb == "wait"
                             ? "bad arguments of \"" + verb + "\""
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
           "wait 500\n";
}

// ---- Timeline ----

struct Timeline::State {
    std::vector<std::wstring> keys;
    std::uint64_t start = 0;
    std::size_t programs = 0, launches = 0, displays = 0;
    std::optional<std::uint32_t> orientation;
    std::map<std::wstring, std::string> registry;
    std::vector<std::string> lines;

    void Add(const std::string& text) {
        double seconds = static_cast<double>(InterruptTime100ns() - start) / 1e7;
        char stamp[32];
        std::snprintf(stamp, sizeof(stamp), "[%9.3f s] ", seconds);
        lines.push_back(stamp + text);
    }
};

Timeline::Timeline(std::vector<std::wstring> watchedKeys) : m_state(new State) {
    m_state->keys = std::move(watchedKeys);
    m_state->start = InterruptTime100ns();
    m_state->programs = StartedPrograms().size();
    m_state->launches = ShellLaunches().size();
    m_state->displays = NotificationsShown().size();
    m_state->orientation = PanelOrientation();
    m_state->registry = RegistrySnapshot(m_state->keys);
    if (m_state->orientation)
        m_state->Add("panel orientation: " + OrientationText(*m_state->orientation));
}

Timeline::~Timeline() {
    delete m_state;
}

void Timeline::Note(std::string_view text) {
    m_state->Add(std::string(text));
}

void Timeline::Collect() {
    State& s = *m_state;
    auto programs = StartedPrograms();
    for (std::size_t i = s.programs; i < programs.size(); ++i)
        s.Add("  program started: " + Narrow(programs[i].commandLine));
    s.programs = programs.size();
    auto launches = ShellLaunches();
    for (std::size_t i = s.launches; i < launches.size(); ++i)
        s.Add("  shell opens: " + Narrow(launches[i].file) + (launches[i].succeeded ? "" : " (failed)"));
    s.launches = launches.size();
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

const std::vector<std::string>& Timeline::Lines() const {
    return m_state->lines;
}

void PlayScenario(const std::vector<ScenarioStep>& steps, Timeline& timeline,
                  const std::function<void()>& settle) {
    for (const auto& step : steps) {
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
            SetFrameworkValue(step.key, _variant_t(static_cast<LONG>(step.value)));
            break;
        case ScenarioStep::Kind::Wait: {
            // Machine time passes at a raised rate (never slower than the run's own), so that long
            // waits cost little real time.
            const double rate = ClockRate();
            SetClockRate(std::max(rate, kWaitClockRate));
            Sleep(step.number);
            SetClockRate(rate);
            break;
        }
        }
        if (settle)
            settle();
        timeline.Collect();
    }
}

} // namespace sim
