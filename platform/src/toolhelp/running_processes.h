// The processes running on the machine besides this one, as Tool Help snapshots list them. Internal to the
// layer: the area that starts programs registers each one here and unregisters it when it ends.
#pragma once

#include <windows.h>

#include "process/context.h"

#include <functional>
#include <string>
#include <vector>

namespace qvp {

struct RunningProcess {
    std::wstring exeName; // file name with extension, e.g. L"Cindral.exe"
    DWORD processId = 0;
    DWORD sessionId = 0;
    DWORD parentProcessId = 0;
    // Whether the process still runs; an empty function means until it is unregistered.
    std::function<bool()> isRunning;
    // The full Windows path of its image (empty: not known; QueryFullProcessImageNameW then fails).
    std::wstring imagePath;
    // Its kernel object, when the machine started it (OpenProcess answers it; empty: only listed).
    std::weak_ptr<ProcessHandleObject> object;
};

// Adds a process (replacing one with the same id); ProcessIdToSessionId then knows its session.
void RegisterRunningProcess(RunningProcess process);
void UnregisterRunningProcess(DWORD processId);

// Every process of the machine in snapshot order: the idle process and System, the registered ones, then
// this process.
std::vector<RunningProcess> RunningProcesses();

} // namespace qvp
