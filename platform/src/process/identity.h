// Internal helpers of the current process's identity for other areas of the layer.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvp {

// The process environment (Windows names and values, names without regard to case).
std::optional<std::wstring> EnvironmentValue(const std::wstring& name);
// Drops the environment; it is built afresh from the account's defaults on next use.
void RebuildEnvironment();
// Every variable in the order of definition (for starting programs with this environment).
std::vector<std::pair<std::wstring, std::wstring>> EnvironmentSnapshot();

// The Windows file name of the program (what GetModuleFileNameW(NULL) answers).
std::wstring ProgramWindowsPath();

// True when the current process runs under WOW64 (what IsWow64Process answers for it): a 32-bit process on
// the machine's 64-bit Windows sees the 32-bit program folders.
bool CurrentProcessIsWow64();

// Expands %name% in a text as a 64-bit process of the machine would (the shell, the service control manager),
// whatever the bitness of the calling process.
std::wstring ExpandAsNativeProcess(std::wstring_view text);

// Lets the area that starts programs answer the session of processes other than this one:
// ProcessIdToSessionId asks it for every other process id (nothing = unknown process).
void SetProcessSessionLookup(std::function<std::optional<DWORD>(DWORD processId)> lookup);

} // namespace qvp
