// The identity of the current process on the simulated machine.
#pragma once

#include <cstdint>

namespace sim {

// The terminal-services session of this process (default: 1, the interactive user's session; services
// run in session 0). Programs started on the machine inherit it through SIM_SESSION_ID.
std::uint32_t CurrentSessionId();
void SetCurrentSessionId(std::uint32_t sessionId);

} // namespace sim
