#include <sim/faults.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace sim {
namespace {

struct Armed {
    unsigned atCall; // the call count at which it fires; 0 = every call
    std::uint32_t code;
    bool raise = false; // raise the code as a structured exception instead of failing with it
};

struct FaultTable {
    std::mutex lock;
    std::map<std::string, unsigned, std::less<>> calls;
    std::map<std::string, std::vector<Armed>, std::less<>> armed;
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
    for (auto a = it->second.begin(); a != it->second.end(); ++a) {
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

void ArmNth(std::string_view function, unsigned nth, std::uint32_t code, bool raise) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    unsigned current = 0;
    if (auto it = t.calls.find(function); it != t.calls.end())
        current = it->second;
    t.armed[std::string(function)].push_back({current + (nth == 0 ? 1 : nth), code, raise});
}

void ArmAll(std::string_view function, std::uint32_t code, bool raise) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.armed[std::string(function)].push_back({0, code, raise});
}

} // namespace

void FailCall(std::string_view function, unsigned nth, std::uint32_t code) {
    ArmNth(function, nth, code, false);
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

void ClearFaults() {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.armed.clear();
    t.calls.clear();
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
    if (fired && fired->raise)
        RaiseException(fired->code, 0, 0, nullptr);
    if (fired)
        return fired->code;
    return std::nullopt;
}
} // namespace detail

} // namespace sim
