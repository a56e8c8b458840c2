// Processes running on the simulated machine besides the current one (what Tool Help snapshots list).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Lists a process (for example a sibling program such as L"Cindral.exe") until it is removed; an id
// already listed is replaced. A new machine lists none. `imagePath` is the full Windows path that
// QueryFullProcessImageNameW answers (empty: its image cannot be read, ERROR_ACCESS_DENIED). Such a
// process ends when it is terminated (TerminateProcess, taskkill).
void AddRunningProcess(const std::wstring& exeName, std::uint32_t processId, std::uint32_t sessionId,
                       const std::wstring& imagePath = {});

// Marks the program at a Windows path as a 32-bit image: IsWow64Process answers TRUE for its processes.
// Reset for each new machine.
void SetImage32Bit(const std::wstring& windowsPath, bool is32Bit = true);
void RemoveRunningProcess(std::uint32_t processId);

} // namespace sim
