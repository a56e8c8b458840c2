// The identity of the current process on the simulated machine: its session, the account it runs
// under, its command line and its heap allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

// The terminal-services session of this process (default: 1, the interactive user's session; services
// run in session 0). Programs started on the machine inherit it through SIM_SESSION_ID.
std::uint32_t CurrentSessionId();
void SetCurrentSessionId(std::uint32_t sessionId);

// The process id that GetCurrentProcessId answers and ProcessIdToSessionId knows. The first process (the host
// program itself) has the host's own process id; the processes the machine starts have ids that it counts
// out, never that one.
std::uint32_t CurrentProcessId();
// The id the machine gives the next process it starts; later ones count on from it (as Windows hands out ids
// again). The first process's id is passed over. For this machine only: the next one counts on above every id
// given so far.
void SetNextProcessId(std::uint32_t processId);

// The account this process runs under. The per-user folders (SHGetFolderPathW) and the environment
// (USERPROFILE, APPDATA, TEMP, USERNAME ...) follow it; a LocalSystem process uses the system profile
// under C:\Windows\system32\config\systemprofile. Programs started on the machine inherit it through
// SIM_ACCOUNT ("<kind>:<user>", kind one of user, admin, elevated, system). Default, for a process that the
// machine did not start (a test program, a program run from a shell): the user "ann" as an elevated
// administrator, as a test harness or an elevated prompt runs. The account also decides what the process
// may do in the registry (sim/registry.h) and which files it may change (C:\Windows and the program folders
// only elevated, a profile its own user as well). Changing it rebuilds the process environment as for a
// process started under that account.
enum class Account { User, Administrator, ElevatedAdministrator, LocalSystem };
inline constexpr const wchar_t* kDefaultUserName = L"ann";
void SetCurrentAccount(Account account, const std::wstring& userName = kDefaultUserName);
Account CurrentAccount();
// The user name of the account ("SYSTEM" for LocalSystem).
std::wstring CurrentUserName();
// The profile folder of the account, e.g. C:\Users\ann.
std::wstring CurrentProfileFolder();

// The Windows command line of this process (GetCommandLineW). The machine gives a started program its
// command line through SIM_COMMAND_LINE (UTF-8); without it the line is built from the host arguments
// with the program's Windows file name first. Tests may replace it.
inline constexpr const char* kCommandLineVariable = "SIM_COMMAND_LINE";
void SetCommandLine(const std::wstring& commandLine);

// The exit code of a process that the machine started from a program of this host (CreateProcessW of a
// bound program, a service start); nothing while it runs or for an unknown id.
std::optional<std::uint32_t> ProcessExitCode(std::uint32_t processId);

// Count of LocalAlloc/GlobalAlloc/HeapAlloc blocks not yet freed (leak checks).
std::size_t OutstandingHeapBlocks();

} // namespace sim
