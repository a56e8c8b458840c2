// Tool Help process snapshots over the machine's running processes.
#include "toolhelp/running_processes.h"

#include "core/handles.h"
#include "process/context.h"
#include "process/identity.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/running_processes.h>
#include <tlhelp32.h>

#include <mutex>

namespace qvp {
namespace {

// Shared by registration, session lookup and snapshots, and every access takes lock.
struct ProcessTable {
    std::mutex lock;
    std::vector<RunningProcess> processes; // in order of registration
};

ProcessTable& Table() {
    // Allocated once and never deleted, so the table stays usable from code that runs during
    // static destruction.
    static ProcessTable* table = new ProcessTable;
    return *table;
}

// The lookup given to SetProcessSessionLookup. It knows only registered processes, and any other
// id answers nullopt.
std::optional<DWORD> SessionOf(DWORD processId) {
    ProcessTable& t = Table();
    std::lock_guard guard(t.lock);
    for (const RunningProcess& p : t.processes)
        if (p.processId == processId)
            return p.sessionId;
    return std::nullopt;
}

// Runs during static initialisation. A machine reset forgets every registered process.
const bool g_registered = [] {
    SetProcessSessionLookup(SessionOf);
    sim::detail::OnMachineReset([] {
        ProcessTable& t = Table();
        std::lock_guard guard(t.lock);
        t.processes.clear();
    });
    return true;
}();

// Holds the entries fixed at creation and a cursor shared by Process32FirstW and Process32NextW.
// m_lock serialises calls that share one snapshot handle.
class Snapshot final : public KernelObject {
public:
    explicit Snapshot(std::vector<PROCESSENTRY32W> entries) : m_entries(std::move(entries)) {}

    // Copies entry `first ? 0 : next` into `out`.
    BOOL Take(bool first, LPPROCESSENTRY32W out) {
        // The caller's dwSize is checked before the cursor moves, so a too-small record does not
        // use up an entry.
        if (!out || out->dwSize < sizeof(PROCESSENTRY32W)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::lock_guard guard(m_lock);
        if (first)
            m_next = 0;
        if (m_next >= m_entries.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
            return FALSE;
        }
        // Copying the whole entry overwrites dwSize, so the caller's own value is saved and put
        // back.
        DWORD size = out->dwSize;
        *out = m_entries[m_next++];
        out->dwSize = size;
        return TRUE;
    }

private:
    std::mutex m_lock;
    std::vector<PROCESSENTRY32W> m_entries;
    size_t m_next = 0;
};

PROCESSENTRY32W EntryFor(const RunningProcess& p) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    e.th32ProcessID = p.processId;
    // Every entry reports one thread, whatever the process is.
    e.cntThreads = 1;
    e.th32ParentProcessID = p.parentProcessId;
    e.pcPriClassBase = 8; // NORMAL_PRIORITY_CLASS base priority
    // Leaves room for the terminator: a 300-character name keeps its first MAX_PATH - 1
    // characters.
    size_t n = std::min(p.exeName.size(), static_cast<size_t>(MAX_PATH - 1));
    p.exeName.copy(e.szExeFile, n);
    e.szExeFile[n] = L'\0';
    return e;
}

} // namespace

void RegisterRunningProcess(RunningProcess process) {
    ProcessTable& t = Table();
    std::lock_guard guard(t.lock);
    // Removing any entry with the same id first keeps ids unique in the table, and the newer
    // record goes to the end of registration order.
    std::erase_if(t.processes, [&](const RunningProcess& p) { return p.processId == process.processId; });
    t.processes.push_back(std::move(process));
}

void UnregisterRunningProcess(DWORD processId) {
    ProcessTable& t = Table();
    std::lock_guard guard(t.lock);
    std::erase_if(t.processes, [&](const RunningProcess& p) { return p.processId == processId; });
}

std::vector<RunningProcess> RunningProcesses() {
    // The idle process and System always lead the list, with ids 0 and 4 in session 0.
    std::vector<RunningProcess> all = {{L"[System Process]", 0, 0, 0, {}, {}, {}},
                                       {L"System", 4, 0, 0, {}, {}, {}}};
    {
        ProcessTable& t = Table();
        std::lock_guard guard(t.lock);
        // Processes whose isRunning reports that they have ended are dropped from the table for
        // good. An empty isRunning keeps a process until it is unregistered.
        std::erase_if(t.processes, [](const RunningProcess& p) { return p.isRunning && !p.isRunning(); });
        all.insert(all.end(), t.processes.begin(), t.processes.end());
    }
    // The host program itself: the first process of the machine.
    FirstProcessScope first;
    std::wstring path = ProgramWindowsPath();
    // Either separator ends the directory part. A path with neither becomes the name as a whole.
    size_t slash = path.find_last_of(L"\\/");
    all.push_back({slash == std::wstring::npos ? path : path.substr(slash + 1),
                   sim::CurrentProcessId(),
                   sim::CurrentSessionId(),
                   0,
                   {},
                   path,
                   {}});
    return all;
}

} // namespace qvp

namespace sim {

void AddRunningProcess(const std::wstring& exeName, std::uint32_t processId, std::uint32_t sessionId,
                       const std::wstring& imagePath) {
    qvp::RegisterRunningProcess({exeName, processId, sessionId, 0, {}, imagePath, {}});
}

void RemoveRunningProcess(std::uint32_t processId) {
    qvp::UnregisterRunningProcess(processId);
}

} // namespace sim

extern "C" {

// The second argument is ignored. Without TH32CS_SNAPPROCESS the snapshot is empty, so
// Process32FirstW on it fails with ERROR_NO_MORE_FILES.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
    // A fault set for this name makes the call fail with that code before any snapshot is built.
    if (auto code = sim::detail::Fault("CreateToolhelp32Snapshot")) {
        SetLastError(*code);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<PROCESSENTRY32W> entries;
    if (dwFlags & TH32CS_SNAPPROCESS)
        for (const qvp::RunningProcess& p : qvp::RunningProcesses())
            entries.push_back(qvp::EntryFor(p));
    return qvp::InsertHandle(std::make_shared<qvp::Snapshot>(std::move(entries)));
}

BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    // A handle that is unknown or is not a snapshot answers ERROR_INVALID_HANDLE.
    auto snapshot = qvp::LookupHandleAs<qvp::Snapshot>(hSnapshot);
    if (!snapshot) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return snapshot->Take(true, lppe);
}

BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    auto snapshot = qvp::LookupHandleAs<qvp::Snapshot>(hSnapshot);
    if (!snapshot) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return snapshot->Take(false, lppe);
}

} // extern "C"
