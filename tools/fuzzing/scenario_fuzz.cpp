// The scenario reader of the run command: a scenario file's text, parsed as the runner parses it.
#include <sim/scenario.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    auto steps = sim::ParseScenario(std::string_view(reinterpret_cast<const char*>(data), size), error);
    // A text is either steps or a refusal with its line.
    if (steps.has_value() == !error.empty())
        __builtin_trap();
    return 0;
}
