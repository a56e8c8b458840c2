// The machine's processes seen from a program: their ids (EnumProcesses), handles by id (OpenProcess),
// their image paths and bitness; and the system programs that act on processes (cmd.exe /C, taskkill).
#include <windows.h>
#include <psapi.h>
#include <qvmodule.h>

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/running_processes.h>

#include "core/handles.h"
#include "process/context.h"
#include "process/identity.h"
#include "text/casing.h"
#include "toolhelp/running_processes.h"

#include <cwctype>
#include <mutex>
#include <set>

namespace qvp {
namespace {

struct Images32 {
    std::mutex lock;
    std::set<std::wstring> paths; // upper-cased Windows paths
};

Images32& TheImages32() {
    static Images32* images = [] {
        auto* i = new Images32;
        sim::detail::OnMachineReset([i] {
            std::lock_guard guard(i->lock);
            i->paths.clear();
        });
        return i;
    }();
    return *images;
}

std::optional<RunningProcess> Listed(DWORD processId) {
    for (auto& p : RunningProcesses())
        if (p.processId == processId)
            return p;
    return std::nullopt;
}

// A handle of OpenProcess: the process's own object when the machine started it, else the listing.
class OpenedProcess final : public ProcessHandleObject {
public:
    OpenedProcess(RunningProcess process, DWORD access)
        : m_process(std::move(process)), m_inner(m_process.object.lock()), m_access(access) {}
    DWORD Id() const override { return m_process.processId; }
    bool IsSignaledFor(DWORD) override { return Ended(); }
    bool NeedsPolling() const override { return !m_inner && !Ended(); }
    bool Ended() const override {
        if (m_inner)
            return m_inner->Ended();
        std::lock_guard guard(m_lock);
        return m_ended || !Listed(m_process.processId);
    }
    DWORD ExitCode() const override {
        if (m_inner)
            return m_inner->ExitCode();
        std::lock_guard guard(m_lock);
        return m_ended ? m_exitCode : STILL_ACTIVE;
    }
    bool Terminate(DWORD code) override {
        if (m_inner)
            return m_inner->Terminate(code);
        {
            std::lock_guard guard(m_lock);
            if (m_ended || !Listed(m_process.processId))
                return false;
            m_ended = true;
            m_exitCode = code;
        }
        UnregisterRunningProcess(m_process.processId);
        SignalWaiters();
        return true;
    }
    const std::wstring& ImagePath() const { return m_process.imagePath; }
    bool StartedByTheMachine() const { return m_inner != nullptr; }
    DWORD Access() const { return m_access; }

private:
    RunningProcess m_process;
    std::shared_ptr<ProcessHandleObject> m_inner;
    DWORD m_access;
    mutable std::mutex m_lock;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The image path of the process behind a handle (the current process's pseudo handle included); answers
// the Win32 error when there is none. `inHost` tells whether the process runs its code in this host program
// (the current process, a process the machine started), and so has the host's bitness.
DWORD ImageOf(HANDLE handle, DWORD neededAccess, std::wstring& path, bool* inHost = nullptr) {
    if (inHost)
        *inHost = true;
    if (handle == kCurrentProcessPseudoHandle) {
        path = ProgramWindowsPath();
        return ERROR_SUCCESS;
    }
    auto process = LookupHandleAs<ProcessHandleObject>(handle);
    if (!process)
        return ERROR_INVALID_HANDLE;
    if (auto opened = std::dynamic_pointer_cast<OpenedProcess>(process)) {
        if (!(opened->Access() & neededAccess))
            return ERROR_ACCESS_DENIED;
        path = opened->ImagePath();
        if (inHost)
            *inHost = opened->StartedByTheMachine();
    } else if (auto listed = Listed(process->Id())) {
        path = listed->imagePath;
    }
    return path.empty() ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// The machine is 64-bit Windows: a process runs under WOW64 when its code is 32-bit, that is when this host
// program is (a 32-bit build) or when its image is marked 32-bit.
bool RunsUnderWow64(const std::wstring& imagePath, bool inHost) {
    constexpr bool kHost32 = sizeof(void*) == 4;
    if (inHost && kHost32)
        return true;
    auto& i = TheImages32();
    std::lock_guard guard(i.lock);
    return i.paths.count(Upper(imagePath)) != 0;
}

// The text after a switch of a command line ("/C", "/PID"), without regard to case; nothing without it.
std::optional<std::wstring> AfterSwitch(const std::wstring& line, const std::wstring& name) {
    const std::wstring upper = Upper(line);
    for (std::size_t at = upper.find(Upper(name)); at != std::wstring::npos;
         at = upper.find(Upper(name), at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || line[at - 1] == L' ' || line[at - 1] == L'\t') &&
            (end == line.size() || line[end] == L' ' || line[end] == L'\t'))
            return line.substr(std::min(end + 1, line.size()));
    }
    return std::nullopt;
}

// cmd.exe: "/C command" runs the command (a program of the machine, or "exit n", "echo ...") and ends
// with its exit code; 9009 when the command names nothing it can run.
std::uint32_t CommandInterpreter() {
    auto command = AfterSwitch(GetCommandLineW(), L"/C");
    if (!command)
        return 0;
    std::wstring text = *command;
    text.erase(0, text.find_first_not_of(L" \t"));
    const std::wstring upper = Upper(text);
    if (upper.rfind(L"EXIT", 0) == 0 && (upper.size() == 4 || upper[4] == L' ')) {
        const std::wstring number = text.size() > 5 ? text.substr(5) : L"0";
        return static_cast<std::uint32_t>(std::wcstoul(number.c_str(), nullptr, 10));
    }
    if (upper.rfind(L"ECHO", 0) == 0 && (upper.size() == 4 || upper[4] == L' '))
        return 0;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::vector<wchar_t> line(text.begin(), text.end());
    line.push_back(L'\0');
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 9009;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

// taskkill.exe: "/PID n" (with or without "/F") ends process n: 0 when it did, 128 when there is no such
// process, 1 when it could not be ended.
std::uint32_t TaskKill() {
    auto pid = AfterSwitch(GetCommandLineW(), L"/PID");
    if (!pid || pid->empty() || !std::iswdigit((*pid)[0]))
        return 1;
    const DWORD processId = static_cast<DWORD>(std::wcstoul(pid->c_str(), nullptr, 10));
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, processId);
    if (!process)
        return 128;
    BOOL ended = TerminateProcess(process, 1);
    CloseHandle(process);
    return ended ? 0 : 1;
}

} // namespace

sim::ProgramBehaviour CommandInterpreterProgram() {
    sim::ProgramBehaviour behaviour;
    behaviour.entry = &CommandInterpreter;
    return behaviour;
}

sim::ProgramBehaviour TaskKillProgram() {
    sim::ProgramBehaviour behaviour;
    behaviour.entry = &TaskKill;
    return behaviour;
}

} // namespace qvp

namespace qvp {
bool CurrentProcessIsWow64() {
    return RunsUnderWow64(ProgramWindowsPath(), true);
}
} // namespace qvp

namespace sim {
void SetImage32Bit(const std::wstring& windowsPath, bool is32Bit) {
    auto& i = qvp::TheImages32();
    std::lock_guard guard(i.lock);
    if (is32Bit)
        i.paths.insert(qvp::Upper(windowsPath));
    else
        i.paths.erase(qvp::Upper(windowsPath));
}
} // namespace sim

using namespace qvp;

extern "C" {

BOOL WINAPI EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded) {
    if (auto code = sim::detail::Fault("EnumProcesses"))
        return Fail(*code);
    if (!lpidProcess || !lpcbNeeded)
        return Fail(ERROR_NOACCESS);
    const auto processes = RunningProcesses();
    const std::size_t fit = std::min<std::size_t>(processes.size(), cb / sizeof(DWORD));
    for (std::size_t i = 0; i < fit; ++i)
        lpidProcess[i] = processes[i].processId;
    *lpcbNeeded = static_cast<DWORD>(fit * sizeof(DWORD));
    return TRUE;
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
    if (auto code = sim::detail::Fault("OpenProcess")) {
        SetLastError(*code);
        return nullptr;
    }
    auto process = dwProcessId == 0 ? std::nullopt : Listed(dwProcessId);
    if (!process) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD access = dwDesiredAccess;
    if (access & PROCESS_QUERY_INFORMATION)
        access |= PROCESS_QUERY_LIMITED_INFORMATION;
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<OpenedProcess>(std::move(*process), access));
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize) {
    if (auto code = sim::detail::Fault("QueryFullProcessImageNameW"))
        return Fail(*code);
    if (!lpExeName || !lpdwSize || (dwFlags & ~PROCESS_NAME_NATIVE))
        return Fail(ERROR_INVALID_PARAMETER);
    std::wstring path;
    if (DWORD error = ImageOf(hProcess, PROCESS_QUERY_LIMITED_INFORMATION, path))
        return Fail(error);
    if (dwFlags & PROCESS_NAME_NATIVE)
        path = L"\\Device\\HarddiskVolume2" + path.substr(path.find(L':') + 1);
    if (*lpdwSize <= path.size())
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::copy(path.begin(), path.end(), lpExeName);
    lpExeName[path.size()] = 0;
    *lpdwSize = static_cast<DWORD>(path.size());
    return TRUE;
}

BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
    if (auto code = sim::detail::Fault("IsWow64Process"))
        return Fail(*code);
    if (!Wow64Process)
        return Fail(ERROR_INVALID_PARAMETER);
    std::wstring path;
    bool inHost = true;
    if (DWORD error = ImageOf(hProcess, PROCESS_QUERY_LIMITED_INFORMATION, path, &inHost))
        return Fail(error);
    *Wow64Process = RunsUnderWow64(path, inHost) ? TRUE : FALSE;
    return TRUE;
}

} // extern "C"

namespace {
[[maybe_unused]] const bool g_kernel32 = [] {
    qvp::RegisterBuiltinModule(L"kernel32.dll",
                               {qvp::Export("IsWow64Process", &IsWow64Process),
                                qvp::Export("OpenProcess", &OpenProcess),
                                qvp::Export("QueryFullProcessImageNameW", &QueryFullProcessImageNameW)});
    return true;
}();
} // namespace
