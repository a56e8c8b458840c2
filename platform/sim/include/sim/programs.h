// Programs of the simulated machine: what a started program does, and which programs were started.
//
// A new machine knows "C:\Windows\system32\cmd.exe" ("/C command": runs the program the command names, or
// "exit n" and "echo", and ends with its exit code; 9009 for a command it cannot run) and
// "C:\Windows\system32\taskkill.exe" ("/PID n": ends process n with exit code 1 and answers 0; 128 when
// there is no such process). CreateProcessW finds a program by its full path, or by a bare file name (".exe"
// added when it has none) in C:\Windows\system32 and C:\Windows, without regard to case.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <sim/machine.h>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The entry point of a program linked into this host, run as the main thread of a new process of the
// machine (its own process id, command line, account, session and environment); the process ends with
// the answer as exit code.
using ProgramEntry = std::function<std::uint32_t()>;

struct ProgramBehaviour {
    ProgramBehaviour() = default;
    ProgramBehaviour(std::uint32_t exitCode_, std::uint64_t runTimeMs_ = 0, std::string hostProgram_ = {})
        : exitCode(exitCode_), runTimeMs(runTimeMs_), hostProgram(std::move(hostProgram_)) {}

    std::uint32_t exitCode = 0;
    // Run time on the machine clock; kRunsForever for a program that does not end by itself.
    std::uint64_t runTimeMs = 0;
    // A host program that runs as the started program's own process on this machine (one of the
    // project's deliverables): it gets the Windows command line (SIM_COMMAND_LINE), the machine and the
    // session of its starter, and its exit code is the process's. Empty: the scripted behaviour above.
    std::string hostProgram;
    // What the program does on the machine when it starts, given its command line; answers its exit code
    // (in place of exitCode). Runs on the starter's thread before CreateProcessW returns.
    std::function<std::uint32_t(const std::wstring& commandLine)> action;
    // A program linked into this host (see BindProgram); takes precedence over the above.
    ProgramEntry entry;
};
inline constexpr std::uint64_t kRunsForever = ~std::uint64_t(0);

// Declares (or changes) the program at a Windows path, e.g. L"C:\\Windows\\system32\\cmd.exe".
void RegisterProgram(const std::wstring& windowsPath, ProgramBehaviour behaviour = {});
// Binds a Windows image path to the entry point of a program linked into this host: CreateProcessW of it
// starts a process of the machine in the caller's session under the caller's account, a service start
// one as LocalSystem in session 0.
void BindProgram(const std::wstring& windowsPath, ProgramEntry entry);
// Entries of programs that start at wWinMain (hInstance: the module holding it; the command line's tail)
// and at wmain (the command line split as the C runtime splits it).
ProgramEntry WinMainEntry(int(WINAPI* entry)(HINSTANCE, HINSTANCE, LPWSTR, int));
ProgramEntry WmainEntry(int (*entry)(int, wchar_t**));
// The entry of a deliverable that runs from its own module: each process registers the module's Windows name
// for the host shared object, loads its own instance of it (its own statics and log) and runs the exported
// wmain-like function `exportName` with the split command line; ERROR_MOD_NOT_FOUND when it cannot.
ProgramEntry ModuleWmainEntry(const std::wstring& windowsName, const std::filesystem::path& hostSharedObject,
                              const char* exportName);
// Removes a program from the machine; starting it then fails with ERROR_FILE_NOT_FOUND.
void RemoveProgram(const std::wstring& windowsPath);

// Ends every running process of the program at a Windows path (one that runs for ever, or has not reached
// its run time) with its exit code; answers how many were ended.
std::size_t EndProgram(const std::wstring& windowsPath);

struct StartedProgram {
    std::wstring path;        // the Windows path of the program that ran
    std::wstring commandLine; // the command line as passed (or the application name when none)
    std::uint32_t creationFlags = 0;
    std::wstring currentDirectory; // empty: the caller's
    std::uint32_t processId = 0;
    RecordStamp stamp;
};
// The programs started since the machine was created, in order.
std::vector<StartedProgram> StartedPrograms();

} // namespace sim
