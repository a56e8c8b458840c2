// Processes running on the simulated machine besides the current one (what Tool Help snapshots list).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Lists a process (for example a sibling program such as L"Cindral.exe") until it is removed; an id
// already listed is replaced. A new machine lists none.
void AddRunningProcess(const std::wstring& exeName, std::uint32_t processId, std::uint32_t sessionId);
void RemoveRunningProcess(std::uint32_t processId);

} // namespace sim
