// Starting programs of the machine: CreateProcessW and process objects that end on the machine clock.
#include <windows.h>
#include <processlaunch.h>

#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/programs.h>

#include "core/handles.h"
#include "process/context.h"
#include "toolhelp/running_processes.h"
#include "kernel/waitable.h"
#include "text/casing.h"

#include "files/paths.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return qvp::CompareNoCase(a, b) < 0;
    }
};

struct Programs {
    std::mutex lock;
    std::map<std::wstring, sim::ProgramBehaviour, NoCaseLess> known;
    std::vector<sim::StartedProgram> started;

    Programs() { Reset(); }
    void Reset() {
        known.clear();
        started.clear();
        known[L"C:\\Windows\\system32\\cmd.exe"] = qvp::CommandInterpreterProgram();
        known[L"C:\\Windows\\system32\\taskkill.exe"] = qvp::TaskKillProgram();
    }
};

Programs& ThePrograms() {
    static Programs* programs = [] {
        auto* p = new Programs;
        sim::detail::OnMachineReset([p] {
            std::lock_guard guard(p->lock);
            p->Reset();
        });
        return p;
    }();
    return *programs;
}

// A process (or its primary thread) of a started program: ends at a point of the machine clock, or when
// terminated.
class ProcessObject : public qvp::ProcessHandleObject {
public:
    ProcessObject(DWORD id, DWORD exitCode, std::uint64_t runTimeMs) : m_id(id), m_exitCode(exitCode) {
        if (runTimeMs != sim::kRunsForever)
            m_end = sim::InterruptTime100ns() + runTimeMs * 10'000ull;
    }
    bool IsSignaledFor(DWORD) override { return Ended(); }
    bool NeedsPolling() const override { return !Ended(); }
    bool Ended() const override {
        std::lock_guard guard(m_lock);
        return m_end && sim::InterruptTime100ns() >= *m_end;
    }
    DWORD ExitCode() const override { return Ended() ? m_exitCode : STILL_ACTIVE; }
    bool Terminate(DWORD code) override {
        int hostPid = 0;
        {
            std::lock_guard guard(m_lock);
            if (m_end && sim::InterruptTime100ns() >= *m_end)
                return false;
            m_exitCode = code;
            m_end = 0;
            hostPid = m_hostPid;
        }
        if (hostPid > 0)
            ::kill(hostPid, SIGKILL);
        qvp::SignalWaiters();
        return true;
    }
    // A host program runs as this process: it ends when that program ends, with its exit code.
    void RunsAsHostProcess(int hostPid) {
        std::lock_guard guard(m_lock);
        m_hostPid = hostPid;
        m_end.reset();
    }
    void HostProcessEnded(DWORD code) {
        {
            std::lock_guard guard(m_lock);
            if (!m_end)
                m_exitCode = code;
            if (!m_end)
                m_end = 0;
            m_hostPid = 0;
        }
        qvp::SignalWaiters();
    }
    DWORD Id() const override { return m_id; }

private:
    mutable std::mutex m_lock;
    DWORD m_id;
    DWORD m_exitCode;
    std::optional<std::uint64_t> m_end;
    int m_hostPid = 0;
};

// Starts the host program of a deliverable as its own process of this machine; a thread of the layer waits
// for its end. False when it could not be started.
bool StartHostProcess(const std::shared_ptr<ProcessObject>& process, const std::string& hostProgram,
                      const std::wstring& commandLine) {
    // The child's environment is made before the fork: only exec runs in the child.
    const std::string lineEntry =
        std::string(sim::kCommandLineVariable) + "=" + qvp::files::ToUtf8(commandLine);
    const std::string sessionEntry = "SIM_SESSION_ID=" + std::to_string(sim::CurrentSessionId());
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind(std::string(sim::kCommandLineVariable) + "=", 0) != 0 &&
            entry.rfind("SIM_SESSION_ID=", 0) != 0)
            entries.push_back(std::move(entry));
    }
    entries.push_back(lineEntry);
    entries.push_back(sessionEntry);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = hostProgram;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    process->RunsAsHostProcess(pid);
    std::thread([process, pid] {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        DWORD code = done == pid && WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
        process->HostProcessEnded(code);
    }).detach();
    return true;
}

// The primary thread of a process shares its end.
class PrimaryThread : public qvp::Waitable {
public:
    explicit PrimaryThread(std::shared_ptr<qvp::ProcessHandleObject> process)
        : m_process(std::move(process)) {}
    bool IsSignaledFor(DWORD) override { return m_process->Ended(); }
    bool NeedsPolling() const override { return !m_process->Ended(); }

private:
    std::shared_ptr<qvp::ProcessHandleObject> m_process;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool HasExtension(const std::wstring& name) {
    auto slash = name.find_last_of(L"\\/");
    auto dot = name.rfind(L'.');
    return dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash);
}

// Finds a registered program for a name as written in a command line. Called under the lock.
std::optional<std::wstring> Resolve(Programs& p, std::wstring name) {
    if (name.empty())
        return std::nullopt;
    if (!HasExtension(name))
        name += L".exe";
    if (name.find(L'\\') != std::wstring::npos) {
        auto it = p.known.find(name);
        return it == p.known.end() ? std::nullopt : std::optional(it->first);
    }
    for (const wchar_t* folder : {L"C:\\Windows\\system32\\", L"C:\\Windows\\"}) {
        auto it = p.known.find(folder + name);
        if (it != p.known.end())
            return it->first;
    }
    return std::nullopt;
}

// The program named by a command line: a quoted first token, or the shortest blank-separated prefix that
// names a program.
std::optional<std::wstring> ResolveCommandLine(Programs& p, const std::wstring& line) {
    std::size_t start = line.find_first_not_of(L" \t");
    if (start == std::wstring::npos)
        return std::nullopt;
    if (line[start] == L'"') {
        auto end = line.find(L'"', start + 1);
        return Resolve(
            p, line.substr(start + 1, end == std::wstring::npos ? std::wstring::npos : end - start - 1));
    }
    for (std::size_t pos = start;;) {
        auto blank = line.find_first_of(L" \t", pos);
        auto found =
            Resolve(p, line.substr(start, blank == std::wstring::npos ? std::wstring::npos : blank - start));
        if (found || blank == std::wstring::npos)
            return found;
        pos = blank + 1;
    }
}

} // namespace

namespace sim {

void RegisterProgram(const std::wstring& windowsPath, ProgramBehaviour behaviour) {
    auto& p = ThePrograms();
    std::lock_guard guard(p.lock);
    p.known.erase(windowsPath);
    p.known[windowsPath] = behaviour;
}

void BindProgram(const std::wstring& windowsPath, ProgramEntry entry) {
    ProgramBehaviour behaviour;
    behaviour.entry = std::move(entry);
    RegisterProgram(windowsPath, std::move(behaviour));
}

void RemoveProgram(const std::wstring& windowsPath) {
    auto& p = ThePrograms();
    std::lock_guard guard(p.lock);
    p.known.erase(windowsPath);
}

std::vector<StartedProgram> StartedPrograms() {
    auto& p = ThePrograms();
    std::lock_guard guard(p.lock);
    return p.started;
}

} // namespace sim

namespace qvp {
std::optional<std::pair<std::wstring, sim::ProgramBehaviour>>
FindProgramOfCommandLine(const std::wstring& line) {
    auto& p = ThePrograms();
    std::lock_guard guard(p.lock);
    auto path = ResolveCommandLine(p, line);
    if (!path)
        return std::nullopt;
    return std::pair{*path, p.known[*path]};
}
} // namespace qvp

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                                      LPSECURITY_ATTRIBUTES, BOOL, DWORD dwCreationFlags, LPVOID,
                                      LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    if (auto code = sim::detail::Fault("CreateProcessW"))
        return Fail(*code);
    if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation)
        return Fail(ERROR_INVALID_PARAMETER);
    auto& p = ThePrograms();
    std::unique_lock guard(p.lock);
    std::optional<std::wstring> path =
        lpApplicationName ? Resolve(p, lpApplicationName) : ResolveCommandLine(p, lpCommandLine);
    if (!path)
        return Fail(ERROR_FILE_NOT_FOUND);
    const sim::ProgramBehaviour behaviour = p.known[*path];
    DWORD processId = qvp::NewProcessId();
    DWORD threadId = processId + 4;
    p.started.push_back({*path, lpCommandLine ? std::wstring(lpCommandLine) : std::wstring(lpApplicationName),
                         dwCreationFlags,
                         lpCurrentDirectory ? std::wstring(lpCurrentDirectory) : std::wstring(), processId});
    guard.unlock();

    if (behaviour.entry) {
        // A program linked into this host runs as a process of the machine in the caller's session.
        std::wstring line = lpCommandLine ? std::wstring(lpCommandLine) : L"\"" + *path + L"\"";
        auto started = qvp::StartProcess({*path, line, sim::CurrentAccount(), sim::CurrentUserName(),
                                          sim::CurrentSessionId(), GetCurrentProcessId()},
                                         behaviour.entry, processId);
        if (!started)
            return FALSE;
        lpProcessInformation->hProcess = qvp::InsertHandle(started->Object());
        lpProcessInformation->hThread = qvp::InsertHandle(std::make_shared<PrimaryThread>(started->Object()));
        lpProcessInformation->dwProcessId = processId;
        lpProcessInformation->dwThreadId = threadId;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    auto process = std::make_shared<ProcessObject>(processId, behaviour.exitCode, behaviour.runTimeMs);
    if (!behaviour.hostProgram.empty()) {
        std::wstring line = lpCommandLine ? std::wstring(lpCommandLine) : L"\"" + *path + L"\"";
        if (!StartHostProcess(process, behaviour.hostProgram, line))
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The machine's process list (Tool Help snapshots, ProcessIdToSessionId) shows it while it runs.
    size_t slash = path->find_last_of(L"\\/");
    qvp::RegisterRunningProcess({slash == std::wstring::npos ? *path : path->substr(slash + 1), processId,
                                 sim::CurrentSessionId(), GetCurrentProcessId(),
                                 [process] { return !process->Ended(); }, *path, process});
    lpProcessInformation->hProcess = qvp::InsertHandle(process);
    lpProcessInformation->hThread = qvp::InsertHandle(std::make_shared<PrimaryThread>(process));
    lpProcessInformation->dwProcessId = processId;
    lpProcessInformation->dwThreadId = threadId;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (auto code = sim::detail::Fault("GetExitCodeProcess"))
        return Fail(*code);
    auto process = qvp::LookupHandleAs<qvp::ProcessHandleObject>(hProcess);
    if (!process)
        return Fail(ERROR_INVALID_HANDLE);
    if (!lpExitCode)
        return Fail(ERROR_NOACCESS);
    *lpExitCode = process->ExitCode();
    return TRUE;
}

extern "C" BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    auto process = qvp::LookupHandleAs<qvp::ProcessHandleObject>(hProcess);
    if (!process)
        return Fail(ERROR_INVALID_HANDLE);
    if (!process->Terminate(uExitCode))
        return Fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

extern "C" DWORD WINAPI GetProcessId(HANDLE Process) {
    auto process = qvp::LookupHandleAs<qvp::ProcessHandleObject>(Process);
    if (!process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return process->Id();
}
