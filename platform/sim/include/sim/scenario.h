// Scenarios on the simulated machine: a short text of stimuli (key presses, BIOS events, framework values,
// waits) played against the machine, and a timeline of what the machine saw meanwhile (programs started,
// shell launches, on-screen displays, the panel's orientation, registry values), with machine time.
//
// Scenario text, one stimulus per line ('#' starts a comment, on a line of its own or after a stimulus;
// blank lines are skipped; numbers are decimal or 0x hexadecimal):
//   key <scan code> [vk=<virtual key>] [hotkey=<HotKeys.LastHotKey>]   a key press through the hook
//   bios <event id> [data=<event data>]                                 the BIOS raises a WMI event
//   set <framework key> <integer>                                       a value of the command object (VT_I4)
//   wait <ms>                                                           machine time passes (at most a
//                                                                       day), at a raised clock rate
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ScenarioStep {
    enum class Kind { Key, Bios, Set, Wait } kind = Kind::Wait;
    std::uint32_t number = 0;           // scan code, event id or milliseconds
    std::uint32_t argument = 0;         // virtual key or event data
    std::optional<std::int32_t> hotkey; // key: "HotKeys.LastHotKey" set before the press
    std::wstring key;                   // set: the framework key
    std::int32_t value = 0;             // set: its value
    std::string text;                   // the line as written
};

// Parses a scenario; on a line that is not a stimulus answers nothing and sets `error` to
// "line <n>: <reason>".
std::optional<std::vector<ScenarioStep>> ParseScenario(std::string_view text, std::string& error);
// Reads a scenario file of the host; nothing (with the error) when it is missing, is a folder, or cannot be
// read or parsed.
std::optional<std::vector<ScenarioStep>> ReadScenarioFile(const std::string& hostPath, std::string& error);

// The default simulated notebook: a convertible with its internal panel alone, the framework's components,
// the keyboard-hook library, the audio service and a smart adapter (all as a new machine has them), the
// system-information viewer and the adapter-notice program installed.
void BuildDefaultNotebook();
// The built-in scenario of the default notebook: a hotkey press, a rotation event, a dock event, a press
// of the rotation-lock button and a smart-adapter notice.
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

    // A line of its own (a stimulus or an event of the run).
    void Note(std::string_view text);
    // Lines for everything the machine did since the last collection.
    void Collect();
    const std::vector<std::string>& Lines() const;

private:
    struct State;
    State* m_state;
};

// Plays the steps: each is noted, applied, then `settle` runs (it returns once the program under test has
// handled what was sent) and the timeline collects.
void PlayScenario(const std::vector<ScenarioStep>& steps, Timeline& timeline,
                  const std::function<void()>& settle);

} // namespace sim
