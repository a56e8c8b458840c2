#include <sim/faults.h>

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

} // namespace

void FailCall(std::string_view function, unsigned nth, std::uint32_t code) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    unsigned current = 0;
    if (auto it = t.calls.find(function); it != t.calls.end())
        current = it->second;
    t.armed[std::string(function)].push_back({current + (nth == 0 ? 1 : nth), code});
}

void FailAllCalls(std::string_view function, std::uint32_t code) {
    auto& t = Table();
    std::lock_guard guard(t.lock);
    t.armed[std::string(function)].push_back({0, code});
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
            return a->code;
        if (a->atCall == count) {
            std::uint32_t code = a->code;
            it->second.erase(a);
            return code;
        }
    }
    return std::nullopt;
}
} // namespace detail

} // namespace sim
