// Processes of the machine inside the host program: their contexts, their main threads and their end.
#include "process/context.h"

#include "toolhelp/running_processes.h"

#include <sim/machine.h>

#include <algorithm>
#include <atomic>
#include <unistd.h>

namespace qvp {
namespace {

thread_local std::shared_ptr<ProcessContext> t_process;

class InHostProcess final : public ProcessHandleObject {
public:
    explicit InHostProcess(DWORD id) : m_id(id) {}
    DWORD Id() const override { return m_id; }
    bool IsSignaledFor(DWORD) override { return Ended(); }
    bool Ended() const override {
        std::lock_guard guard(m_lock);
        return m_ended;
    }
    DWORD ExitCode() const override {
        std::lock_guard guard(m_lock);
        return m_ended ? m_exitCode : STILL_ACTIVE;
    }
    bool Terminate(DWORD code) override;
    // Ends the process without telling the areas that watch processes end (a process that never ran).
    bool EndQuietly(DWORD code) {
        {
            std::lock_guard guard(m_lock);
            if (m_ended)
                return false;
            m_ended = true;
            m_exitCode = code;
        }
        SignalWaiters();
        return true;
    }

private:
    mutable std::mutex m_lock;
    DWORD m_id;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
};

struct Processes {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<ProcessContext>> byId;
    std::vector<std::function<void(DWORD)>> endHooks;
};

Processes& TheProcesses() {
    static Processes* processes = [] {
        auto* p = new Processes;
        sim::detail::OnMachineReset([p] {
            std::lock_guard guard(p->lock);
            p->byId.clear();
        });
        return p;
    }();
    return *processes;
}

// The ids of the machine's processes count on across the machines of the host program, so that a thread left
// over from an earlier machine never reaches a process of a later one by its id.
struct ProcessIds {
    std::mutex lock;
    DWORD next = 1000;
    DWORD unused = 1000; // above every id handed out so far
};

ProcessIds& TheProcessIds() {
    static ProcessIds* ids = [] {
        auto* made = new ProcessIds;
        // A test may have set the ids back for its machine (sim::SetNextProcessId); the next machine counts
        // on above them.
        sim::detail::OnMachineReset([made] {
            std::lock_guard guard(made->lock);
            made->next = std::max(made->next, made->unused);
        });
        return made;
    }();
    return *ids;
}

const bool g_processIdsReady = (TheProcessIds(), true);

bool InHostProcess::Terminate(DWORD code) {
    if (!EndQuietly(code))
        return false;
    std::vector<std::function<void(DWORD)>> hooks;
    {
        auto& p = TheProcesses();
        std::lock_guard guard(p.lock);
        hooks = p.endHooks;
    }
    for (auto& hook : hooks)
        hook(m_id);
    return true;
}

struct MainStart {
    std::shared_ptr<ProcessContext> process;
    std::function<DWORD()> main;
};

DWORD WINAPI ProcessMain(LPVOID raw) {
    std::unique_ptr<MainStart> start(static_cast<MainStart*>(raw));
    SetCurrentProcess(start->process);
    DWORD code = start->main();
    start->process->Object()->Terminate(code);
    SetCurrentProcess(nullptr);
    return code;
}

} // namespace

ProcessContext::ProcessContext(ProcessStart start, DWORD id)
    : m_id(id), m_start(std::move(start)), m_object(std::make_shared<InHostProcess>(id)) {}

bool ProcessContext::Ended() const {
    return m_object->Ended();
}

std::shared_ptr<ProcessContext> CurrentProcess() {
    return t_process;
}

std::shared_ptr<ProcessContext> SetCurrentProcess(std::shared_ptr<ProcessContext> process) {
    std::swap(t_process, process);
    return process;
}

DWORD FirstProcessId() {
    return static_cast<DWORD>(::getpid());
}

DWORD NewProcessId() {
    // Counting on, the ids come to the host's own id in time: a process with that id would be the first
    // process to everything that tells processes apart by id (COM would hand it the first process's class
    // objects directly, not through a proxy, and its calls would be the first process's).
    const DWORD first = FirstProcessId();
    ProcessIds& ids = TheProcessIds();
    std::lock_guard guard(ids.lock);
    DWORD id = ids.next;
    if (id == first)
        id += 8;
    ids.next = id + 8;
    ids.unused = std::max(ids.unused, ids.next);
    return id;
}

std::shared_ptr<ProcessContext> StartProcess(ProcessStart start, std::function<DWORD()> main,
                                             DWORD processId) {
    auto process = std::make_shared<ProcessContext>(std::move(start), processId ? processId : NewProcessId());
    const std::wstring& image = process->Start().imagePath;
    const size_t slash = image.find_last_of(L"\\/");
    std::weak_ptr<ProcessContext> weak = process;
    RegisterRunningProcess({slash == std::wstring::npos ? image : image.substr(slash + 1), process->Id(),
                            process->Start().sessionId, process->Start().parentId,
                            [weak] {
                                auto p = weak.lock();
                                return p && !p->Ended();
                            },
                            image, process->Object()});
    {
        auto& p = TheProcesses();
        std::lock_guard guard(p.lock);
        p.byId[process->Id()] = process;
    }
    auto* info = new MainStart{process, std::move(main)};
    HANDLE thread = CreateThread(nullptr, 0, &ProcessMain, info, 0, nullptr);
    if (!thread) {
        delete info;
        DWORD error = GetLastError();
        std::static_pointer_cast<InHostProcess>(process->Object())->EndQuietly(error);
        SetLastError(error);
        return nullptr;
    }
    CloseHandle(thread);
    return process;
}

std::shared_ptr<ProcessContext> FindProcess(DWORD processId) {
    auto& p = TheProcesses();
    std::lock_guard guard(p.lock);
    auto it = p.byId.find(processId);
    return it == p.byId.end() ? nullptr : it->second;
}

void OnProcessEnd(std::function<void(DWORD processId)> hook) {
    auto& p = TheProcesses();
    std::lock_guard guard(p.lock);
    p.endHooks.push_back(std::move(hook));
}

} // namespace qvp

namespace sim {
void SetNextProcessId(std::uint32_t processId) {
    qvp::ProcessIds& ids = qvp::TheProcessIds();
    std::lock_guard guard(ids.lock);
    ids.next = processId;
}

std::optional<std::uint32_t> ProcessExitCode(std::uint32_t processId) {
    auto process = qvp::FindProcess(processId);
    if (!process || !process->Ended())
        return std::nullopt;
    return process->Object()->ExitCode();
}
} // namespace sim
