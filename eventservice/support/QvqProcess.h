// The command runner and the own-process-name test.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace QVVOSK::Common {

// Runs "<system folder>\cmd.exe /C "<sAppName>" <sParams>" and waits a bounded time for it to end.
inline constexpr DWORD kCmdExecuteWaitMs = 30000;
bool QvqCmdExecute(const std::wstring& sAppName, const std::wstring& sParams);
// Whether this process's program file name (from its command line, read once per process) is sProcessName,
// without regard to case.
HRESULT IsProcess(const std::wstring& sProcessName, bool* pbIsProcess);
// For tests only, which play several programs one after another in one process: forgets the program name
// that IsProcess read, so that the next call reads the command line again, as a new process does.
void ResetProcessNameForTests();

} // namespace QVVOSK::Common
