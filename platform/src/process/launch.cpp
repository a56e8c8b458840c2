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
#include <cwchar>
#include <fcntl.h>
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

constexpr std::size_t kMaxCommandLine = 32767;

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return qvp::CompareNoCase(a, b) < 0;
    }
};

class ProcessObject;

struct Programs {
    std::mutex lock;
    std::map<std::wstring, sim::ProgramBehaviour, NoCaseLess> known;
    std::vector<sim::StartedProgram> started;
    std::vector<std::pair<std::wstring, std::weak_ptr<ProcessObject>>> running;

    Programs() { Reset(); }
    void Reset() {
        known.clear();
        started.clear();
        running.clear();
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
    // Ends the process now with the exit code it was given; false when it has ended already.
    bool EndNow() {
        {
            std::lock_guard guard(m_lock);
            if ((m_end && sim::InterruptTime100ns() >= *m_end) || m_hostPid)
                return false;
            m_end = 0;
        }
        qvp::SignalWaiters();
        return true;
    }
    bool Terminate(DWORD code) override {
        {
            std::lock_guard guard(m_lock);
            if (m_end && sim::InterruptTime100ns() >= *m_end)
                return false;
            m_exitCode = code;
            m_end = 0;
            // Under the lock: the host program is reaped only after HostProcessEnded has let go of its pid,
            // so the pid cannot belong to another program by now.
            if (m_hostPid > 0)
                ::kill(m_hostPid, SIGKILL);
        }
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

// What Windows answers for a program file that exec could not start.
DWORD StartError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    default:
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Starts the host program of a deliverable as its own process of this machine; a thread of the layer waits
// for its end. Answers ERROR_SUCCESS, or the error when the program could not be started (then no process
// of it remains).
DWORD StartHostProcess(const std::shared_ptr<ProcessObject>& process, const std::string& hostProgram,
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
    // The child tells through this pipe why exec failed; a successful exec closes it unwritten.
    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (pid == 0) {
        ::execve(program.c_str(), argv, envp.data());
        int error = errno;
        (void)!::write(status[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(status[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(status[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return StartError(error);
    }
    process->RunsAsHostProcess(pid);
    std::thread([process, pid] {
        // Waits for the end without reaping: the pid stays this program's until the process object has let
        // go of it, so a TerminateProcess meanwhile cannot kill another program that was given the pid.
        siginfo_t info{};
        int done;
        do {
            done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (done < 0 && errno == EINTR);
        DWORD code = done == 0 && info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status) : 1;
        process->HostProcessEnded(code);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return ERROR_SUCCESS;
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

std::size_t EndProgram(const std::wstring& windowsPath) {
    std::vector<std::shared_ptr<ProcessObject>> processes;
    {
        auto& p = ThePrograms();
        std::lock_guard guard(p.lock);
        std::erase_if(p.running, [](const auto& entry) { return entry.second.expired(); });
        for (const auto& [path, process] : p.running)
            if (qvp::CompareNoCase(path, windowsPath) == 0)
                if (auto alive = process.lock())
                    processes.push_back(alive);
    }
    std::size_t ended = 0;
    for (auto& process : processes)
        ended += process->EndNow() ? 1 : 0;
    return ended;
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
    // A command line holds at most 32,767 characters with its terminator.
    if (lpCommandLine && std::wcslen(lpCommandLine) >= kMaxCommandLine)
        return Fail(ERROR_FILENAME_EXCED_RANGE);
    auto& p = ThePrograms();
    std::unique_lock guard(p.lock);
    std::optional<std::wstring> path =
        lpApplicationName ? Resolve(p, lpApplicationName) : ResolveCommandLine(p, lpCommandLine);
    if (!path)
        return Fail(ERROR_FILE_NOT_FOUND);
    const sim::ProgramBehaviour behaviour = p.known[*path];
    DWORD processId = qvp::NewProcessId();
    DWORD threadId = processId + 4;
    guard.unlock();

    if (behaviour.entry) {
        // A program linked into this host runs as a process of the machine in the caller's session.
        std::wstring line = lpCommandLine ? std::wstring(lpCommandLine) : L"\"" + *path + L"\"";
        auto started = qvp::StartProcess({*path, line, sim::CurrentAccount(), sim::CurrentUserName(),
                                          sim::CurrentSessionId(), GetCurrentProcessId()},
                                         behaviour.entry, processId);
        if (!started)
            return FALSE;
        guard.lock();
        p.started.push_back(
            {*path, lpCommandLine ? std::wstring(lpCommandLine) : std::wstring(lpApplicationName),
             dwCreationFlags, lpCurrentDirectory ? std::wstring(lpCurrentDirectory) : std::wstring(),
             processId, sim::detail::StampRecord()});
        guard.unlock();
        lpProcessInformation->hProcess = qvp::InsertHandle(started->Object());
        lpProcessInformation->hThread = qvp::InsertHandle(std::make_shared<PrimaryThread>(started->Object()));
        lpProcessInformation->dwProcessId = processId;
        lpProcessInformation->dwThreadId = threadId;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    DWORD exitCode = behaviour.exitCode;
    if (behaviour.action)
        exitCode = behaviour.action(lpCommandLine ? std::wstring(lpCommandLine) : L"\"" + *path + L"\"");
    auto process = std::make_shared<ProcessObject>(processId, exitCode, behaviour.runTimeMs);
    {
        std::lock_guard again(p.lock);
        std::erase_if(p.running, [](const auto& entry) { return entry.second.expired(); });
        p.running.emplace_back(*path, process);
    }
    if (!behaviour.hostProgram.empty()) {
        std::wstring line = lpCommandLine ? std::wstring(lpCommandLine) : L"\"" + *path + L"\"";
        if (DWORD error = StartHostProcess(process, behaviour.hostProgram, line))
            return Fail(error);
    }
    guard.lock();
    p.started.push_back({*path, lpCommandLine ? std::wstring(lpCommandLine) : std::wstring(lpApplicationName),
                         dwCreationFlags,
                         lpCurrentDirectory ? std::wstring(lpCurrentDirectory) : std::wstring(), processId,
                         sim::detail::StampRecord()});
    guard.unlock();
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
