#include <sim/process.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace sim {
namespace {
std::atomic<std::uint32_t>& Session() {
    static std::atomic<std::uint32_t> session{[] {
        const char* env = std::getenv("SIM_SESSION_ID");
        return env && *env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 1u;
    }()};
    return session;
}
} // namespace

std::uint32_t CurrentSessionId() {
    return Session().load();
}

void SetCurrentSessionId(std::uint32_t sessionId) {
    Session().store(sessionId);
    ::setenv("SIM_SESSION_ID", std::to_string(sessionId).c_str(), 1);
}

} // namespace sim
