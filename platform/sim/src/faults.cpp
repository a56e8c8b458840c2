#include <sim/faults.h>

#include <windows.h>

#include "process/context.h"
#include "text/casing.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {
namespace {

struct Armed {
    unsigned atCall; // the call count at which it fires; 0 = every call
    std::uint32_t code;
    bool raise = false;        // raise the code as a structured exception instead of failing with it
    bool hold = false;         // wait until released instead of failing
    std::wstring program;      // only calls of processes of this program count (file name); empty: every call
    unsigned programCalls = 0; // with a program: its calls still to come before the one that fires
};

// The file name of the calling thread's program (empty for the host program itself).
std::wstring CurrentProgram() {
    auto process = qvp::CurrentProcess();
    if (!process)
        return {};
    const std::wstring& path = process->Start().imagePath;
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A call held at its start (or a release that came before the call).
struct Held {
    bool waiting = false;
    bool released = false;
};

struct FaultTable {
    std::mutex lock;
    std::condition_variable heldChanged;
    std::map<std::string, unsigned, std::less<>> calls;
    std::map<std::string, std::vector<Armed>, std::less<>> armed;
    std::map<std::string, Held, std::less<>> held;
};

FaultTable& Table() {
    static FaultTable* table = new FaultTable;
    return *table;
}

// Counts a call of `function` and answers the failure armed for it, if any.
std::optional<Armed> FireArmed(std::string_view function) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    auto callIt = t.calls.find(function);
    if (callIt == t.calls.end())
        callIt = t.calls.emplace(std::string(function), 0).first;
    unsigned count = ++callIt->second;
    auto it = t.armed.find(function);
    if (it == t.armed.end())
        return std::nullopt;
    std::optional<std::wstring> program;
    for (auto a = it->second.begin(); a != it->second.end(); ++a) {
        if (!a->program.empty()) {
            if (!program)
                program = CurrentProgram();
            if (qvp::CompareNoCase(*program, a->program) != 0 || --a->programCalls != 0)
                continue;
            Armed fired = *a;
            it->second.erase(a);
            return fired;
        }
        if (a->atCall == 0)
            return *a;
        if (a->atCall == count) {
            Armed fired = *a;
            it->second.erase(a);
            return fired;
        }
    }
    return std::nullopt;
}

void ArmNth(std::string_view function, unsigned nth, std::uint32_t code, bool raise, bool hold = false) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    unsigned current = 0;
    if (auto it = t.calls.find(function); it != t.calls.end())
        current = it->second;
    t.armed[std::string(function)].push_back({current + (nth == 0 ? 1 : nth), code, raise, hold, {}, 0});
}

// The held call waits here until it is released.
void WaitWhileHeld(std::string_view function) {
    auto& t = Table();
    std::unique_lock lock(t.lock);
    auto it = t.held.try_emplace(std::string(function)).first;
    it->second.waiting = true;
    t.heldChanged.notify_all();
    t.heldChanged.wait(lock, [&] { return it->second.released; });
    t.held.erase(it);
}

void ArmAll(std::string_view function, std::uint32_t code, bool raise) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.armed[std::string(function)].push_back({0, code, raise, false, {}, 0});
}

} // namespace

void FailCall(std::string_view function, unsigned nth, std::uint32_t code) {
    ArmNth(function, nth, code, false);
}

void FailCallInProgram(std::string_view function, std::wstring_view program, unsigned nth,
                       std::uint32_t code) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.armed[std::string(function)].push_back(
        {0, code, false, false, std::wstring(program), nth == 0 ? 1 : nth});
}

void FailAllCalls(std::string_view function, std::uint32_t code) {
    ArmAll(function, code, false);
}

void RaiseOnCall(std::string_view function, unsigned nth, std::uint32_t code) {
    ArmNth(function, nth, code, true);
}

void RaiseOnAllCalls(std::string_view function, std::uint32_t code) {
    ArmAll(function, code, true);
}

void HoldCall(std::string_view function, unsigned nth) {
    ArmNth(function, nth, 0, false, true);
}

bool WaitForHeldCall(std::string_view function, std::chrono::milliseconds limit) {
    auto& t = Table();
    std::unique_lock lock(t.lock);
    return t.heldChanged.wait_for(lock, limit, [&] {
        auto it = t.held.find(function);
        return it != t.held.end() && it->second.waiting && !it->second.released;
    });
}

std::vector<std::string> HeldCalls() {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    std::vector<std::string> functions;
    for (const auto& [function, held] : t.held)
        if (held.waiting && !held.released)
            functions.push_back(function);
    return functions;
}

void ReleaseHeldCall(std::string_view function) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.held[std::string(function)].released = true;
    t.heldChanged.notify_all();
}

void ClearFaults() {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.armed.clear();
    t.calls.clear();
    // Held calls go on; releases that no call took are forgotten.
    for (auto it = t.held.begin(); it != t.held.end();) {
        if (it->second.waiting) {
            it->second.released = true;
            ++it;
        } else {
            it = t.held.erase(it);
        }
    }
    t.heldChanged.notify_all();
}

unsigned CallCount(std::string_view function) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    auto it = t.calls.find(function);
    return it == t.calls.end() ? 0 : it->second;
}

namespace detail {
std::optional<std::uint32_t> Fault(std::string_view function) {
    std::optional<Armed> fired = FireArmed(function);
    if (fired && fired->hold) {
        WaitWhileHeld(function);
        return std::nullopt;
    }
    if (fired && fired->raise)
        RaiseException(fired->code, 0, 0, nullptr);
    if (fired)
        return fired->code;
    return std::nullopt;
}
} // namespace detail

} // namespace sim
