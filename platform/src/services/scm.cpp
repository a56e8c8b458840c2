// The machine's service control manager. The database of services is the registry key
// HKLM\SYSTEM\CurrentControlSet\services (shared by every process of the machine); the state of each
// service (status, process, dispatcher, handler, handles, deletion) is held here, one object for the
// machine. A service's process connects through StartServiceCtrlDispatcherW; controls run its handler on
// that dispatcher thread.
#include <windows.h>
#include <dbt.h>

#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/services.h>

#include "kernel/threads.h"
#include "kernel/waitable.h"
#include "process/context.h"
#include "process/identity.h"
#include "registry/hive.h"
#include "security/accounts.h"
#include "services/services.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace qvp::services {
namespace {

// The trailing backslash lets KeyOf append a name directly. StartAutomaticServices strips it again
// to list the subkeys.
constexpr const wchar_t* kServicesKey = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\";
constexpr DWORD kControlTimeoutMs = 30000; // how long the manager waits for a dispatcher or a handler
// RPCSS's fixed id, also passed to StartProcess for each program the manager starts.
constexpr DWORD kRpcssProcessId = 880;

std::wstring KeyOf(const std::wstring& name) {
    return kServicesKey + name;
}

// A control on its way to a service's handler.
struct PendingControl {
    DWORD control = 0;
    DWORD eventType = 0;
    // Owned by the sender, who blocks in DeliverControl while the handler uses it.
    void* eventData = nullptr;
    // Written by the dispatcher thread or by ProcessEnded before `done` is signaled, and read by
    // the sender only after that signal.
    DWORD result = NO_ERROR;
    std::shared_ptr<OneShotSignal> done = std::make_shared<OneShotSignal>();
    std::shared_ptr<ThreadTrail> trail = CurrentTrail(); // the sender's: the handler's threads follow it
};

// A service whose status the manager simulates itself, with no process behind it.
// ServiceOfCurrentProcess and ProcessEnded skip such services.
struct Script {
    sim::ServiceScript script;
    // A pending phase in progress: started at this machine time, heading for `target`.
    bool pending = false;
    DWORD pendingState = 0;
    DWORD target = 0;
    // The pending report that ends the phase; 0xFFFFFFFF makes a start pending indefinitely.
    DWORD steps = 0;
    DWORD cap = 0xFFFFFFFF; // the check point stops growing here (a stalled start)
    std::uint64_t startMs = 0;
};

struct Service {
    std::wstring name; // as created
    // A service known only from the database starts out as an own-process service that is stopped;
    // Runtime then overwrites the type from the registry.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    DWORD processId = 0;
    DWORD lastProcessId = 0; // the process of the last start
    std::vector<sim::ServiceStatusRecord> history;
    // Open service handles. DeleteWhenUnused waits for this to reach zero.
    std::size_t handles = 0;
    std::optional<Script> script;
    // The running program's side.
    bool connected = false;                         // its dispatcher connected
    // Created by StartService for each real start. StartServiceCtrlDispatcherW refuses to connect
    // while it is null.
    std::shared_ptr<OneShotSignal> connectedSignal; // signaled when the dispatcher connects
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    void* handlerContext = nullptr;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    // The queue is first in, first out, and is drained by the dispatcher loop in
    // StartServiceCtrlDispatcherW.
    std::deque<std::shared_ptr<PendingControl>> controls;
    std::vector<std::wstring> startArgs; // for the service main (its name first)
};

struct HandleEntry {
    bool manager = false;
    // Kept as the folded key, not a pointer, so a handle survives rehashing of `services`.
    std::wstring key; // folded service name
    DWORD access = 0;
};

// The single state of the machine. `lock` guards every field except threadCounts.
struct Manager {
    std::mutex lock;
    std::condition_variable changed;          // controls queued, a service stopped (dispatchers wait for it)
    std::map<std::wstring, Service> services; // by folded name
    std::map<UINT_PTR, HandleEntry> handles;
    // Each counter steps by 4 and is not rewound by Reset, so handles from before a reset do not
    // collide with new ones.
    UINT_PTR nextHandle = 0x5C000000;
    UINT_PTR nextStatusHandle = 0x5D000000;
    std::mutex countLock; // guards threadCounts alone (taken without the manager's lock)
    std::map<std::wstring, std::size_t> threadCounts;
    bool shuttingDown = false; // from the shutdown's start to the next boot: no service starts

    // Clearing `handles` makes every earlier SCM handle invalid. RPCSS is put back as a scripted,
    // running service that accepts no controls.
    void Reset() {
        services.clear();
        handles.clear();
        shuttingDown = false;
        Service& rpcss = services[reg::Fold(L"RPCSS")];
        rpcss.name = L"RPCSS";
        rpcss.status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
        rpcss.status.dwCurrentState = SERVICE_RUNNING;
        rpcss.processId = kRpcssProcessId;
        rpcss.script = Script{};
        rpcss.script->script.controlsAccepted = 0;
    }
};

Manager& TheManager() {
    // Allocated once on first use and never freed, so it outlives the other static objects.
    static Manager* manager = [] {
        auto* m = new Manager;
        m->Reset();
        return m;
    }();
    return *manager;
}

// The interrupt time is in 100 ns units: 25,000,000 gives 2500 ms.
std::uint64_t NowMs() {
    return sim::InterruptTime100ns() / 10'000;
}

// Appends a snapshot stamped with the machine time. ShutDownServices reads the last stamp as the
// time of the latest report.
void Record(Service& s) {
    const SERVICE_STATUS& st = s.status;
    s.history.push_back({st.dwServiceType, st.dwCurrentState, st.dwControlsAccepted, st.dwWin32ExitCode,
                         st.dwServiceSpecificExitCode, st.dwCheckPoint, st.dwWaitHint, NowMs()});
}

// Controls are accepted only while running or paused, and a stop clears the process id. Each call
// is recorded, so every check point shows in the history.
void SetScriptedStatus(Service& s, DWORD state, DWORD checkPoint, DWORD waitHint) {
    s.status.dwCurrentState = state;
    s.status.dwCheckPoint = checkPoint;
    s.status.dwWaitHint = waitHint;
    s.status.dwControlsAccepted =
        state == SERVICE_RUNNING || state == SERVICE_PAUSED ? s.script->script.controlsAccepted : 0;
    if (state == SERVICE_STOPPED)
        s.processId = 0;
    Record(s);
}

// Moves a scripted service along its pending steps up to the current machine time. Under the lock.
void Advance(Service& s) {
    if (!s.script || !s.script->pending)
        return;
    Script& sc = *s.script;
    const DWORD hint = sc.script.waitHintMs;
    const std::uint64_t elapsed = NowMs() - sc.startMs;
    // With no wait hint the whole phase counts as done at the first look.
    const std::uint64_t reached = hint == 0 ? sc.steps : std::min<std::uint64_t>(elapsed / hint, sc.steps);
    // The check point is capped at steps and at cap, so a stalled start keeps repeating its last
    // check point.
    while (s.status.dwCheckPoint < std::min<std::uint64_t>({reached + 1, sc.steps, sc.cap}))
        SetScriptedStatus(s, sc.pendingState, s.status.dwCheckPoint + 1, hint);
    // With steps at 0xFFFFFFFF this holds only once elapsed/hint reaches that count, so an endless
    // start stays pending.
    if (reached >= sc.steps) {
        sc.pending = false;
        SetScriptedStatus(s, sc.target, 0, 0);
    }
}

// Begins a scripted move to `target` through `steps` pending reports.
void BeginScripted(Service& s, DWORD pendingState, DWORD target, DWORD steps, DWORD cap = 0xFFFFFFFF) {
    Script& sc = *s.script;
    sc.cap = cap;
    if (steps == 0) {
        sc.pending = false;
        SetScriptedStatus(s, target, 0, 0);
        return;
    }
    sc.pending = true;
    sc.pendingState = pendingState;
    sc.target = target;
    sc.steps = steps;
    sc.startMs = NowMs();
    SetScriptedStatus(s, pendingState, 1, sc.script.waitHintMs);
}

// The service of a folded name, brought up to date; null when the manager does not know it. Under the lock.
Service* Find(Manager& m, const std::wstring& key) {
    auto it = m.services.find(key);
    if (it == m.services.end())
        return nullptr;
    Advance(it->second);
    return &it->second;
}

bool InDatabase(const std::wstring& name) {
    return sim::RegistryKeyExists(KeyOf(name));
}

// Only the presence of DeleteFlag counts, not its data.
bool MarkedForDelete(const std::wstring& name) {
    return sim::GetRegistryValue(KeyOf(name), L"DeleteFlag").has_value();
}

// The service's state for a name of the database (made when first needed). Under the lock.
Service& Runtime(Manager& m, const std::wstring& name) {
    const std::wstring key = reg::Fold(name);
    auto it = m.services.find(key);
    if (it != m.services.end()) {
        Advance(it->second);
        return it->second;
    }
    Service& s = m.services[key];
    s.name = name;
    if (auto type = sim::GetRegistryDword(KeyOf(name), L"Type"))
        s.status.dwServiceType = *type;
    return s;
}

// Removes a service marked for deletion once it is stopped and no handle is open. Under the lock.
void DeleteWhenUnused(Manager& m, const std::wstring& key) {
    auto it = m.services.find(key);
    if (it == m.services.end())
        return;
    Service& s = it->second;
    Advance(s); // a scripted stop may have ended on the machine clock since its state was last asked for
    if (s.handles > 0 || s.status.dwCurrentState != SERVICE_STOPPED || !MarkedForDelete(s.name))
        return;
    sim::DeleteRegistryKey(KeyOf(s.name));
    m.services.erase(it);
}

// Why a service of the database cannot be changed or started: gone, or marked for deletion (0: neither).
DWORD DatabaseError(const Service& s) {
    if (!InDatabase(s.name))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    return MarkedForDelete(s.name) ? ERROR_SERVICE_MARKED_FOR_DELETE : 0;
}

// The handle value is only a key into `handles` and is never dereferenced.
SC_HANDLE AddHandle(Manager& m, HandleEntry entry) {
    UINT_PTR value = m.nextHandle;
    m.nextHandle += 4;
    m.handles[value] = std::move(entry);
    return reinterpret_cast<SC_HANDLE>(value);
}

// The rights a service handle gets for the rights asked (generic rights mapped).
DWORD ServiceAccess(DWORD desired) {
    return qvp::MapGenericRights(desired,
                                 SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                                     SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL,
                                 SERVICE_CHANGE_CONFIG | READ_CONTROL,
                                 SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL,
                                 SERVICE_ALL_ACCESS);
}

// A new handle of a service of the database. Under the lock.
SC_HANDLE OpenHandle(Manager& m, const std::wstring& name, DWORD access) {
    Runtime(m, name).handles++;
    SC_HANDLE handle = AddHandle(m, {false, reg::Fold(name), access});
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HandleEntry* LookupHandle(Manager& m, SC_HANDLE handle) {
    auto it = m.handles.find(reinterpret_cast<UINT_PTR>(handle));
    return it == m.handles.end() ? nullptr : &it->second;
}

// The entry of a handle of the manager itself; sets the last error and answers null otherwise. Under the
// lock.
HandleEntry* ManagerOfHandle(Manager& m, SC_HANDLE handle) {
    HandleEntry* entry = LookupHandle(m, handle);
    if (!entry || !entry->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return entry;
}

// The service behind a service handle; sets the last error and answers null otherwise. Under the lock.
Service* ServiceOfHandle(Manager& m, SC_HANDLE handle, DWORD neededAccess) {
    HandleEntry* entry = LookupHandle(m, handle);
    if (!entry || entry->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((entry->access & neededAccess) != neededAccess) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    Service* s = Find(m, entry->key);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return s;
}

void FillStatus(const Service& s, LPSERVICE_STATUS out) {
    if (out)
        *out = s.status;
}

// Empty names, names over 256 characters and names with a slash or backslash are rejected; "a\\b"
// fails.
bool ValidName(LPCWSTR name) {
    if (!name || !*name)
        return false;
    std::wstring_view text = name;
    return text.size() <= 256 && text.find_first_of(L"\\/") == std::wstring_view::npos;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

template <class T> T* FailNull(DWORD error) {
    SetLastError(error);
    return nullptr;
}

// The service of the calling thread's process (the one the manager started it for); null otherwise.
Service* ServiceOfCurrentProcess(Manager& m) {
    auto process = CurrentProcess();
    if (!process)
        return nullptr;
    for (auto& [key, s] : m.services)
        if (s.processId == process->Id() && !s.script)
            return &s;
    return nullptr;
}

// Hands a control to the service's dispatcher and waits for the handler (at most `timeoutMs`). Answers
// the handler's result, or ERROR_SERVICE_REQUEST_TIMEOUT.
DWORD DeliverControl(Manager& m, std::unique_lock<std::mutex>& guard, Service& s, DWORD control,
                     DWORD eventType, void* eventData, DWORD timeoutMs) {
    auto pending = std::make_shared<PendingControl>();
    pending->control = control;
    pending->eventType = eventType;
    pending->eventData = eventData;
    s.controls.push_back(pending);
    m.changed.notify_all();
    guard.unlock();
    std::shared_ptr<Waitable> done = pending->done;
    DWORD wait = WaitForObjects(std::span(&done, 1), false, timeoutMs);
    guard.lock();
    // On a timeout the control may still be queued or running. Its result is then written to the
    // shared PendingControl, which no one reads.
    if (wait != WAIT_OBJECT_0)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    return pending->result;
}

// Running services whose handler takes the controls that `accept` lets through. Under the lock.
std::vector<std::wstring> ServicesAccepting(Manager& m, DWORD accept) {
    std::vector<std::wstring> keys;
    for (auto& [key, s] : m.services) {
        Advance(s);
        if (!s.script && s.connected && (s.handler || s.handlerEx) &&
            s.status.dwCurrentState == SERVICE_RUNNING && (s.status.dwControlsAccepted & accept) == accept)
            keys.push_back(key);
    }
    return keys;
}

// A thread of a service counted while it runs.
struct ThreadCount {
    Manager& m;
    std::wstring key;
    ThreadCount(Manager& m_, std::wstring key_) : m(m_), key(std::move(key_)) {
        std::lock_guard guard(m.countLock);
        m.threadCounts[key]++;
    }
    ~ThreadCount() {
        std::lock_guard guard(m.countLock);
        if (--m.threadCounts[key] == 0)
            m.threadCounts.erase(key);
    }
};

struct ServiceMainStart {
    LPSERVICE_MAIN_FUNCTIONW main;
    std::wstring key;
    std::vector<std::wstring> args;
};

// Owns and frees the start block. argv holds the service name first and ends with a null pointer
// that argc does not count: two arguments give argc 3.
DWORD WINAPI ServiceMainThread(LPVOID raw) {
    std::unique_ptr<ServiceMainStart> start(static_cast<ServiceMainStart*>(raw));
    ThreadCount counted(TheManager(), start->key);
    std::vector<LPWSTR> argv;
    for (auto& arg : start->args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    start->main(static_cast<DWORD>(start->args.size()), argv.data());
    return 0;
}

// A service's process ended: the service is stopped, and a control in flight is answered.
void ProcessEnded(DWORD processId) {
    Manager& m = TheManager();
    std::vector<std::shared_ptr<PendingControl>> abandoned;
    {
        std::lock_guard guard(m.lock);
        for (auto& [key, s] : m.services) {
            if (s.processId != processId || s.script)
                continue;
            // The status is set directly, without a history record. A service that had already
            // reported stopped keeps its own exit code.
            if (s.status.dwCurrentState != SERVICE_STOPPED) {
                s.status.dwCurrentState = SERVICE_STOPPED;
                s.status.dwControlsAccepted = 0;
                s.status.dwCheckPoint = 0;
                s.status.dwWaitHint = 0;
                s.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
            }
            s.processId = 0;
            s.connected = false;
            s.handler = nullptr;
            s.handlerEx = nullptr;
            s.statusHandle = nullptr;
            for (auto& c : s.controls)
                abandoned.push_back(c);
            s.controls.clear();
        }
        // The keys are copied first, because DeleteWhenUnused erases from the map being walked.
        std::vector<std::wstring> keys;
        for (auto& [key, s] : m.services)
            keys.push_back(key);
        for (auto& key : keys)
            DeleteWhenUnused(m, key);
        // Wakes dispatchers waiting in StartServiceCtrlDispatcherW, so each one sees its process
        // id cleared and leaves its loop.
        m.changed.notify_all();
    }
    for (auto& c : abandoned) {
        c->result = ERROR_SERVICE_REQUEST_TIMEOUT;
        c->done->Signal();
    }
}

// Adds RPCSS's registry values to the template for machines created later, so the service exists
// there in the database as well as in Reset's runtime entry.
void AddRpcssToNewMachines() {
    const reg::Path key{reg::kMachineRoot, L"SYSTEM", L"CurrentControlSet", L"services", L"RPCSS"};
    auto dword = [&](const wchar_t* name, DWORD value) {
        const auto* bytes = reinterpret_cast<const BYTE*>(&value);
        reg::AddNewMachineValue(key,
                                reg::Value{name, REG_DWORD, std::vector<BYTE>(bytes, bytes + sizeof value)});
    };
    // The stored bytes include the terminating null: (size + 1) * 2 bytes.
    auto text = [&](const wchar_t* name, const std::wstring& value, DWORD type) {
        const auto* bytes = reinterpret_cast<const BYTE*>(value.c_str());
        reg::AddNewMachineValue(
            key,
            reg::Value{name, type, std::vector<BYTE>(bytes, bytes + (value.size() + 1) * sizeof(WCHAR))});
    };
    dword(L"Type", SERVICE_WIN32_SHARE_PROCESS);
    dword(L"Start", SERVICE_AUTO_START);
    dword(L"ErrorControl", SERVICE_ERROR_NORMAL);
    text(L"ImagePath", L"%SystemRoot%\\system32\\svchost.exe -k rpcss", REG_EXPAND_SZ);
    text(L"DisplayName", L"Remote Procedure Call (RPC)", REG_SZ);
    text(L"ObjectName", L"NT AUTHORITY\\NetworkService", REG_SZ);
}

// Runs during static initialization. A reset only rebuilds the runtime state. A restart also
// deletes the registry keys of services marked for deletion before rebuilding.
const bool g_registered = [] {
    AddRpcssToNewMachines();
    sim::detail::OnMachineReset([] {
        Manager& m = TheManager();
        std::lock_guard guard(m.lock);
        m.Reset();
    });
    sim::detail::OnMachineRestart([] {
        Manager& m = TheManager();
        std::lock_guard guard(m.lock);
        for (const std::wstring& name :
             sim::RegistrySubkeys(L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services"))
            if (MarkedForDelete(name))
                sim::DeleteRegistryKey(KeyOf(name));
        m.Reset();
    });
    OnProcessEnd(&ProcessEnded);
    return true;
}();

// Starts a scripted service or the program of the image path. Called with the lock held; may release it
// while it waits for the program's dispatcher.
BOOL StartService(Manager& m, std::unique_lock<std::mutex>& guard, const std::wstring& key, Service& s,
                  std::vector<std::wstring> args) {
    if (s.script) {
        if (s.script->script.startError != 0)
            return Fail(s.script->script.startError);
        // A scripted service gets a fresh process id, though no process runs.
        s.processId = NewProcessId();
        s.lastProcessId = s.processId;
        s.status.dwWin32ExitCode = NO_ERROR;
        const sim::ServiceScript& script = s.script->script;
        // A start that never ends keeps reporting pending (with no wait hint it would run at once).
        const bool endless =
            (script.startNeverEnds || script.startStallsAtCheckPoint != 0) && script.waitHintMs != 0;
        BeginScripted(s, SERVICE_START_PENDING, SERVICE_RUNNING,
                      endless ? 0xFFFFFFFF : script.startCheckPoints,
                      script.startStallsAtCheckPoint != 0 ? script.startStallsAtCheckPoint : 0xFFFFFFFF);
        return TRUE;
    }
    const std::wstring image = sim::GetRegistryString(KeyOf(s.name), L"ImagePath").value_or(L"");
    const std::wstring line = qvp::ExpandAsNativeProcess(image); // the manager is a 64-bit process
    auto program = FindProgramOfCommandLine(line);
    if (!program)
        return Fail(ERROR_FILE_NOT_FOUND);

    // The status is reset completely, clearing any exit code left by the previous run, with a 2000
    // ms wait hint.
    s.status = SERVICE_STATUS{s.status.dwServiceType, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0, 2000};
    s.connected = false;
    s.connectedSignal = std::make_shared<OneShotSignal>();
    s.startArgs = std::move(args);
    // The service main receives the service name as argv[0], followed by the start arguments.
    s.startArgs.insert(s.startArgs.begin(), s.name);
    std::vector<std::shared_ptr<Waitable>> waits{s.connectedSignal};
    // A program without an entry starts no process. The wait then has only the connect signal and
    // can end only by a connect or by the timeout.
    if (program->second.entry) {
        // Started under the lock, so that its dispatcher finds the service by the process id.
        auto started = StartProcess(
            {program->first, line, sim::Account::LocalSystem, L"SYSTEM", 0, kRpcssProcessId, false},
            program->second.entry);
        if (!started) {
            s.status.dwCurrentState = SERVICE_STOPPED;
            s.status.dwWaitHint = 0;
            return FALSE;
        }
        s.processId = started->Id();
        s.lastProcessId = s.processId;
        waits.push_back(started->Object());
    }
    guard.unlock();
    // WAIT_OBJECT_0 means the dispatcher connected, and WAIT_OBJECT_0 + 1 means the started
    // process ended first.
    DWORD wait = WaitForObjects(waits, false, kControlTimeoutMs);
    guard.lock();
    // Looked up again because the map may have changed while the lock was released.
    Service* now = Find(m, key);
    if (wait == WAIT_OBJECT_0 && now && now->connected)
        return TRUE;
    // A service that never connected goes back to stopped, so a later start passes StartChecked's
    // stopped test.
    if (now && !now->connected) {
        now->status.dwCurrentState = SERVICE_STOPPED;
        now->status.dwWaitHint = 0;
        now->processId = 0;
        now->startArgs.clear();
    }
    return Fail(wait == WAIT_OBJECT_0 + 1 ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
}

// Starts a service that may start (in the database, not marked for deletion, not disabled, stopped).
BOOL StartChecked(Manager& m, std::unique_lock<std::mutex>& guard, Service& s,
                  std::vector<std::wstring> args) {
    if (m.shuttingDown)
        return Fail(ERROR_SHUTDOWN_IN_PROGRESS);
    if (DWORD error = DatabaseError(s))
        return Fail(error);
    // A missing Start value counts as demand start.
    if (sim::GetRegistryDword(KeyOf(s.name), L"Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED)
        return Fail(ERROR_SERVICE_DISABLED);
    if (s.status.dwCurrentState != SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    const std::wstring key = reg::Fold(s.name);
    return StartService(m, guard, key, s, std::move(args));
}

} // namespace

// Services are served one after another with no timeout, and the results are ignored.
void SendPowerEventToServices(DWORD powerEvent) {
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    for (const std::wstring& key : ServicesAccepting(m, SERVICE_ACCEPT_POWEREVENT)) {
        Service* s = Find(m, key);
        // Checked again because each delivery releases the lock, and a service may have
        // disconnected or stopped meanwhile.
        if (s && s->connected && (s->handler || s->handlerEx))
            DeliverControl(m, guard, *s, SERVICE_CONTROL_POWEREVENT, powerEvent, nullptr, INFINITE);
    }
}

// Returns 0 both for a new start and for a service already running or pending. Otherwise it
// returns the failing start's error.
DWORD StartForActivation(const std::wstring& serviceName) {
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    if (!ValidName(serviceName.c_str()) || !InDatabase(serviceName))
        return ERROR_SERVICE_DOES_NOT_EXIST;
    Service& s = Runtime(m, serviceName);
    if (s.status.dwCurrentState != SERVICE_STOPPED)
        return 0;
    return StartChecked(m, guard, s, {}) ? 0 : GetLastError();
}

} // namespace qvp::services

using namespace qvp::services;
using qvp::reg::Fold;

extern "C" {

// Only the local machine and the active database are accepted. Callers that are not elevated get
// read rights only. SC_MANAGER_CONNECT is always added to the handle.
SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (auto code = sim::detail::Fault("OpenSCManagerW"))
        return FailNull<SC_HANDLE__>(*code);
    if (lpMachineName && *lpMachineName)
        return FailNull<SC_HANDLE__>(RPC_S_SERVER_UNAVAILABLE);
    if (lpDatabaseName && Fold(lpDatabaseName) != Fold(SERVICES_ACTIVE_DATABASEW))
        return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    DWORD access = qvp::MapGenericRights(
        dwDesiredAccess,
        READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
        READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
        READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK, SC_MANAGER_ALL_ACCESS);
    const DWORD everyone =
        READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if ((access & ~everyone) != 0 && !qvp::IsElevated(sim::CurrentAccount()))
        return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    SC_HANDLE handle = AddHandle(m, {true, {}, access | SC_MANAGER_CONNECT});
    SetLastError(ERROR_SUCCESS);
    return handle;
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                LPCWSTR) {
    if (auto code = sim::detail::Fault("CreateServiceW"))
        return FailNull<SC_HANDLE__>(*code);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    HandleEntry* manager = ManagerOfHandle(m, hSCManager);
    if (!manager)
        return nullptr;
    // Creating a service needs SC_MANAGER_CREATE_SERVICE on the manager handle.
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE))
        return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    if (!ValidName(lpServiceName))
        return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    // A type made of SERVICE_INTERACTIVE_PROCESS alone counts as no type. Any request for a tag id
    // is refused.
    if (!lpBinaryPathName || !*lpBinaryPathName || dwStartType > SERVICE_DISABLED ||
        dwErrorControl > SERVICE_ERROR_CRITICAL || (dwServiceType & ~SERVICE_INTERACTIVE_PROCESS) == 0 ||
        lpdwTagId)
        return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
    const std::wstring name = lpServiceName;
    // A name still in the database, even if marked for deletion, cannot be created again until its
    // key is gone.
    if (InDatabase(name))
        return FailNull<SC_HANDLE__>(MarkedForDelete(name) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                           : ERROR_SERVICE_EXISTS);
    const std::wstring key = KeyOf(name);
    sim::SetRegistryDword(key, L"Type", dwServiceType);
    sim::SetRegistryDword(key, L"Start", dwStartType);
    sim::SetRegistryDword(key, L"ErrorControl", dwErrorControl);
    sim::SetRegistryString(key, L"ImagePath", lpBinaryPathName, REG_EXPAND_SZ);
    sim::SetRegistryString(key, L"DisplayName",
                           lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName);
    if (lpLoadOrderGroup && *lpLoadOrderGroup)
        sim::SetRegistryString(key, L"Group", lpLoadOrderGroup);
    // The list ends at an empty string. For "A\0B\0\0", `end` stops at index 4, and (4 + 1) * 2 =
    // 10 bytes are stored, including the final null.
    if (lpDependencies && *lpDependencies) {
        const wchar_t* end = lpDependencies;
        while (*end)
            end += std::wcslen(end) + 1;
        sim::SetRegistryValue(key, L"DependOnService", REG_MULTI_SZ, lpDependencies,
                              (end - lpDependencies + 1) * sizeof(WCHAR));
    }
    sim::SetRegistryString(key, L"ObjectName",
                           lpServiceStartName && *lpServiceStartName ? lpServiceStartName : L"LocalSystem");
    // Drops any runtime entry left under this folded name, so the new service's Type and status
    // come fresh from Runtime.
    m.services.erase(Fold(name));
    return OpenHandle(m, name, ServiceAccess(dwDesiredAccess));
}

// The manager handle is checked before the name, so a bad handle wins over a bad name.
SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (auto code = sim::detail::Fault("OpenServiceW"))
        return FailNull<SC_HANDLE__>(*code);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    HandleEntry* manager = ManagerOfHandle(m, hSCManager);
    if (!manager)
        return nullptr;
    if (!lpServiceName)
        return FailNull<SC_HANDLE__>(ERROR_INVALID_ADDRESS);
    if (!ValidName(lpServiceName))
        return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
    const std::wstring key = Fold(lpServiceName);
    std::wstring name = lpServiceName;
    // Keeps the spelling the service was first known by. The database lookup then uses that
    // spelling.
    if (auto it = m.services.find(key); it != m.services.end())
        name = it->second.name;
    if (!InDatabase(name))
        return FailNull<SC_HANDLE__>(ERROR_SERVICE_DOES_NOT_EXIST);
    const DWORD access = ServiceAccess(dwDesiredAccess);
    const DWORD everyone = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                           SERVICE_ENUMERATE_DEPENDENTS | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
    // Without elevation, only query, interrogate, enumerate and user-defined-control rights may be
    // asked for.
    if ((access & ~everyone) != 0 && !qvp::IsElevated(sim::CurrentAccount()))
        return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    return OpenHandle(m, name, access);
}

// Only marks the service: setting Start to disabled blocks new starts. The key and entry go away
// in DeleteWhenUnused once the service is stopped and the last handle, including the caller's, is
// closed.
BOOL WINAPI DeleteService(SC_HANDLE hService) {
    if (auto code = sim::detail::Fault("DeleteService"))
        return Fail(*code);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = ServiceOfHandle(m, hService, DELETE);
    if (!s)
        return FALSE;
    if (DWORD error = DatabaseError(*s))
        return Fail(error);
    sim::SetRegistryDword(KeyOf(s->name), L"Start", SERVICE_DISABLED);
    sim::SetRegistryDword(KeyOf(s->name), L"DeleteFlag", 1);
    return TRUE;
}

// The entry is copied before erasing, because the iterator's data is needed afterwards.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    auto it = m.handles.find(reinterpret_cast<UINT_PTR>(hSCObject));
    if (it == m.handles.end())
        return Fail(ERROR_INVALID_HANDLE);
    HandleEntry entry = it->second;
    m.handles.erase(it);
    if (!entry.manager) {
        // The count is decremented only when positive, so it never wraps around.
        if (auto found = m.services.find(entry.key); found != m.services.end() && found->second.handles > 0)
            found->second.handles--;
        DeleteWhenUnused(m, entry.key);
    }
    return TRUE;
}

// A null vector ignores the count, and null strings become empty arguments.
BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    if (auto code = sim::detail::Fault("StartServiceW"))
        return Fail(*code);
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    Service* s = ServiceOfHandle(m, hService, SERVICE_START);
    if (!s)
        return FALSE;
    std::vector<std::wstring> args;
    for (DWORD i = 0; lpServiceArgVectors && i < dwNumServiceArgs; ++i)
        args.push_back(lpServiceArgVectors[i] ? lpServiceArgVectors[i] : L"");
    return StartChecked(m, guard, *s, std::move(args));
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    // Codes 128 through 255 are user-defined and need only SERVICE_USER_DEFINED_CONTROL access.
    const bool userDefined = dwControl >= 128 && dwControl <= 255;
    // SERVICE_CONTROL_SHUTDOWN is refused here; only ShutDownServices sends it.
    if (!userDefined && (dwControl < SERVICE_CONTROL_STOP || dwControl > SERVICE_CONTROL_NETBINDDISABLE ||
                         dwControl == SERVICE_CONTROL_SHUTDOWN))
        return Fail(ERROR_INVALID_PARAMETER);
    const DWORD needed = userDefined                                ? SERVICE_USER_DEFINED_CONTROL
                         : dwControl == SERVICE_CONTROL_STOP        ? SERVICE_STOP
                         : dwControl == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                                    : SERVICE_PAUSE_CONTINUE;
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    Service* s = ServiceOfHandle(m, hService, needed);
    if (!s)
        return FALSE;
    // Filled before the fault injection and the state checks, so the caller sees the current
    // status even when the call fails.
    FillStatus(*s, lpServiceStatus);
    if (auto code = sim::detail::Fault("ControlService"))
        return Fail(*code);
    const DWORD state = s->status.dwCurrentState;
    if (state == SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (state != SERVICE_RUNNING && state != SERVICE_PAUSED)
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    const DWORD accepted = s->status.dwControlsAccepted;
    // Interrogate and user-defined controls need no accept bit. The net-bind controls share
    // SERVICE_ACCEPT_NETBINDCHANGE, and pause and continue need SERVICE_ACCEPT_PAUSE_CONTINUE.
    const DWORD neededAccept = userDefined || dwControl == SERVICE_CONTROL_INTERROGATE ? 0
                               : dwControl == SERVICE_CONTROL_STOP                     ? SERVICE_ACCEPT_STOP
                               : dwControl == SERVICE_CONTROL_PARAMCHANGE ? SERVICE_ACCEPT_PARAMCHANGE
                               : dwControl >= SERVICE_CONTROL_NETBINDADD  ? SERVICE_ACCEPT_NETBINDCHANGE
                                                                          : SERVICE_ACCEPT_PAUSE_CONTINUE;
    if ((accepted & neededAccept) != neededAccept)
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    // For a scripted service only STOP changes anything; other accepted controls succeed without
    // effect.
    if (s->script) {
        if (dwControl == SERVICE_CONTROL_STOP)
            BeginScripted(*s, SERVICE_STOP_PENDING, SERVICE_STOPPED, s->script->script.stopCheckPoints);
        FillStatus(*s, lpServiceStatus);
        return TRUE;
    }
    if (!s->connected || (!s->handler && !s->handlerEx))
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    // The key is saved because `s` may be stale once DeliverControl has released the lock.
    const std::wstring key = Fold(s->name);
    DWORD result = DeliverControl(m, guard, *s, dwControl, 0, nullptr, kControlTimeoutMs);
    Service* now = Find(m, key);
    if (now)
        FillStatus(*now, lpServiceStatus);
    if (result == ERROR_SERVICE_REQUEST_TIMEOUT)
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    // A handler answering ERROR_CALL_NOT_IMPLEMENTED is reported as an invalid control. Other
    // handler results count as success.
    if (result == ERROR_CALL_NOT_IMPLEMENTED)
        return Fail(ERROR_INVALID_SERVICE_CONTROL);
    return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (auto code = sim::detail::Fault("QueryServiceStatus"))
        return Fail(*code);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = ServiceOfHandle(m, hService, SERVICE_QUERY_STATUS);
    if (!s)
        return FALSE;
    if (!lpServiceStatus)
        return Fail(ERROR_INVALID_ADDRESS);
    FillStatus(*s, lpServiceStatus);
    return TRUE;
}

// The process id is 0 whenever the service is stopped, and dwServiceFlags is always 0.
BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer,
                                 DWORD cbBufSize, LPDWORD pcbBytesNeeded) {
    if (auto code = sim::detail::Fault("QueryServiceStatusEx"))
        return Fail(*code);
    if (InfoLevel != SC_STATUS_PROCESS_INFO)
        return Fail(ERROR_INVALID_LEVEL);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = ServiceOfHandle(m, hService, SERVICE_QUERY_STATUS);
    if (!s)
        return FALSE;
    if (!pcbBytesNeeded)
        return Fail(ERROR_INVALID_ADDRESS);
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_STATUS_PROCESS out{};
    const SERVICE_STATUS& st = s->status;
    out = {st.dwServiceType,
           st.dwCurrentState,
           st.dwControlsAccepted,
           st.dwWin32ExitCode,
           st.dwServiceSpecificExitCode,
           st.dwCheckPoint,
           st.dwWaitHint,
           st.dwCurrentState == SERVICE_STOPPED ? 0 : s->processId,
           0};
    std::memcpy(lpBuffer, &out, sizeof out);
    return TRUE;
}

// Connects only in a process the manager started for a non-scripted service, since only
// StartService sets connectedSignal. It blocks, serving controls, until the service stops or its
// process id changes.
BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc)
        return Fail(ERROR_INVALID_PARAMETER);
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    Service* s = ServiceOfCurrentProcess(m);
    if (!s || !s->connectedSignal)
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    if (s->connected)
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    // An own-process service runs the entry of its name, or the first one.
    LPSERVICE_MAIN_FUNCTIONW main = lpServiceStartTable[0].lpServiceProc;
    for (const SERVICE_TABLE_ENTRYW* e = lpServiceStartTable; e->lpServiceProc; ++e)
        if (e->lpServiceName && Fold(e->lpServiceName) == Fold(s->name))
            main = e->lpServiceProc;
    const std::wstring key = Fold(s->name);
    // Saved so the loop can tell when a later start has given the service another process. This
    // dispatcher then leaves without touching the new run's state.
    const DWORD processId = s->processId;
    auto* start = new ServiceMainStart{main, key, std::move(s->startArgs)};
    s->startArgs.clear();
    // The dispatcher counts as a service thread for as long as this call runs.
    ThreadCount counted(m, key);
    guard.unlock();
    // Created with the lock released, so a service main that calls back into the manager at once
    // does not block on it.
    HANDLE thread = CreateThread(nullptr, 0, &ServiceMainThread, start, 0, nullptr);
    guard.lock();
    s = Find(m, key);
    if (!thread) {
        delete start;
        return Fail(ERROR_SERVICE_NO_THREAD);
    }
    CloseHandle(thread);
    // Connects only if no later start has replaced the process meanwhile. Signaling wakes
    // StartService's wait.
    if (s && s->processId == processId) {
        s->connected = true;
        s->connectedSignal->Signal();
    }
    // Runs controls on this thread until the service has stopped.
    for (;;) {
        s = Find(m, key);
        if (!s || s->processId != processId)
            break;
        if (!s->controls.empty()) {
            auto control = s->controls.front();
            s->controls.pop_front();
            // The handler is copied under the lock, because RegisterHandler may replace it while
            // the handler runs unlocked.
            LPHANDLER_FUNCTION handler = s->handler;
            LPHANDLER_FUNCTION_EX handlerEx = s->handlerEx;
            void* context = s->handlerContext;
            guard.unlock();
            DWORD result = NO_ERROR;
            // The handler runs on the sender's trail, and this thread's own trail is restored
            // afterwards.
            auto saved = qvp::SetCurrentTrail(control->trail);
            if (handlerEx)
                result = handlerEx(control->control, control->eventType, control->eventData, context);
            else if (handler)
                handler(control->control);
            else
                result = ERROR_SERVICE_NOT_ACTIVE;
            qvp::SetCurrentTrail(std::move(saved));
            control->result = result;
            control->done->Signal();
            guard.lock();
            continue;
        }
        if (s->status.dwCurrentState == SERVICE_STOPPED)
            break;
        // Woken by DeliverControl, by SetServiceStatus reporting stopped, and by ProcessEnded.
        m.changed.wait(guard);
    }
    // No handler runs any longer: the service takes no controls until it is started again.
    std::deque<std::shared_ptr<PendingControl>> abandoned;
    // Controls still queued are answered with ERROR_SERVICE_NOT_ACTIVE, outside the lock, so their
    // senders wake up.
    if (s && s->processId == processId) {
        s->connected = false;
        abandoned.swap(s->controls);
    }
    guard.unlock();
    for (auto& control : abandoned) {
        control->result = ERROR_SERVICE_NOT_ACTIVE;
        control->done->Signal();
    }
    return TRUE;
}

namespace {
// Registering again replaces the handler and context but keeps the same status handle.
SERVICE_STATUS_HANDLE RegisterHandler(LPCWSTR name, LPHANDLER_FUNCTION handler,
                                      LPHANDLER_FUNCTION_EX handlerEx, void* context) {
    if (!name || (!handler && !handlerEx)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = ServiceOfCurrentProcess(m);
    if (!s || Fold(name) != Fold(s->name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    s->handler = handler;
    s->handlerEx = handlerEx;
    s->handlerContext = context;
    if (!s->statusHandle) {
        s->statusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(m.nextStatusHandle);
        m.nextStatusHandle += 4;
    }
    SetLastError(ERROR_SUCCESS);
    return s->statusHandle;
}
} // namespace

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName,
                                                         LPHANDLER_FUNCTION lpHandlerProc) {
    if (auto code = sim::detail::Fault("RegisterServiceCtrlHandlerW")) {
        SetLastError(*code);
        return nullptr;
    }
    return RegisterHandler(lpServiceName, lpHandlerProc, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                           LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                           LPVOID lpContext) {
    if (auto code = sim::detail::Fault("RegisterServiceCtrlHandlerExW")) {
        SetLastError(*code);
        return nullptr;
    }
    return RegisterHandler(lpServiceName, nullptr, lpHandlerProc, lpContext);
}

// Finds the service by status handle with a linear search. The whole status is replaced, service
// type included, after only the state is checked to lie from SERVICE_STOPPED to SERVICE_PAUSED. A
// stop wakes the dispatcher and may complete a pending deletion.
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    if (auto code = sim::detail::Fault("SetServiceStatus"))
        return Fail(*code);
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = nullptr;
    std::wstring key;
    for (auto& [k, service] : m.services)
        if (hServiceStatus && service.statusHandle == hServiceStatus) {
            s = &service;
            key = k;
        }
    if (!s)
        return Fail(ERROR_INVALID_HANDLE);
    if (!lpServiceStatus)
        return Fail(ERROR_INVALID_ADDRESS);
    if (lpServiceStatus->dwCurrentState < SERVICE_STOPPED || lpServiceStatus->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    s->status = *lpServiceStatus;
    Record(*s);
    if (s->status.dwCurrentState == SERVICE_STOPPED) {
        m.changed.notify_all();
        DeleteWhenUnused(m, key);
    }
    return TRUE;
}

} // extern "C"

namespace sim {

namespace {
ServiceStatusRecord ToRecord(const SERVICE_STATUS& st) {
    return {st.dwServiceType,
            st.dwCurrentState,
            st.dwControlsAccepted,
            st.dwWin32ExitCode,
            st.dwServiceSpecificExitCode,
            st.dwCheckPoint,
            st.dwWaitHint,
            qvp::services::NowMs()};
}
} // namespace

// An unknown service gives an empty history.
std::vector<ServiceStatusRecord> ServiceStatusHistory(const std::wstring& serviceName) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = Find(m, Fold(serviceName));
    return s ? s->history : std::vector<ServiceStatusRecord>{};
}

// A service known only to the database gets a runtime entry, so it reports the default stopped
// status.
std::optional<ServiceStatusRecord> ServiceStatus(const std::wstring& serviceName) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    if (Service* s = Find(m, Fold(serviceName)))
        return ToRecord(s->status);
    if (InDatabase(serviceName))
        return ToRecord(Runtime(m, serviceName).status);
    return std::nullopt;
}

std::uint32_t ServiceProcessId(const std::wstring& serviceName) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = Find(m, Fold(serviceName));
    return s && s->status.dwCurrentState != SERVICE_STOPPED ? s->processId : 0;
}

std::uint32_t ServiceLastProcessId(const std::wstring& serviceName) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = Find(m, Fold(serviceName));
    return s ? s->lastProcessId : 0;
}

// Creates a minimal registry entry if the name is not in the database. Any earlier script and its
// pending phase are replaced.
void ScriptService(const std::wstring& serviceName, ServiceScript script) {
    const std::wstring key = KeyOf(serviceName);
    if (!InDatabase(serviceName)) {
        SetRegistryDword(key, L"Type", SERVICE_WIN32_OWN_PROCESS);
        SetRegistryDword(key, L"Start", SERVICE_DEMAND_START);
        SetRegistryDword(key, L"ErrorControl", SERVICE_ERROR_NORMAL);
        SetRegistryString(key, L"ImagePath", L"C:\\Windows\\system32\\svchost.exe -k " + serviceName,
                          REG_EXPAND_SZ);
        SetRegistryString(key, L"DisplayName", serviceName);
        SetRegistryString(key, L"ObjectName", L"LocalSystem");
    }
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service& s = Runtime(m, serviceName);
    s.script = qvp::services::Script{};
    s.script->script = script;
}

// Applies only to scripted services. Any pending phase is cancelled, and a process id is assigned
// when the service leaves the stopped state without one.
void SetServiceState(const std::wstring& serviceName, std::uint32_t state) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    Service* s = Find(m, Fold(serviceName));
    if (!s || !s->script)
        return;
    s->script->pending = false;
    if (state != SERVICE_STOPPED && s->processId == 0)
        s->processId = qvp::NewProcessId();
    qvp::services::SetScriptedStatus(*s, state, 0, 0);
}

// Waits with no timeout, and returns the handler's result.
std::uint32_t SendServiceControl(const std::wstring& serviceName, std::uint32_t control,
                                 std::uint32_t eventType, void* eventData) {
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    Service* s = Find(m, Fold(serviceName));
    if (!s || !s->connected || (!s->handler && !s->handlerEx))
        return ERROR_SERVICE_NOT_ACTIVE;
    return qvp::services::DeliverControl(m, guard, *s, control, eventType, eventData, INFINITE);
}

std::uint32_t SendDeviceEvent(const std::wstring& serviceName, std::uint32_t eventType,
                              const std::vector<std::uint8_t>& block) {
    // The system fills a broadcast's dbch_size with the length of the block it sends: a block shorter than
    // the header, or one whose header claims more than it holds, is none the system would send.
    if (!block.empty()) {
        DWORD claimed = 0;
        if (block.size() >= sizeof(DEV_BROADCAST_HDR))
            std::memcpy(&claimed, block.data(), sizeof claimed);
        if (block.size() < sizeof(DEV_BROADCAST_HDR) || claimed > block.size())
            return ERROR_INVALID_PARAMETER;
    }
    // The manager's own buffer (aligned as a broadcast is), overwritten once the handler returned.
    std::vector<std::uint64_t> buffer((block.size() + 7) / 8);
    if (!block.empty())
        std::memcpy(buffer.data(), block.data(), block.size());
    std::uint32_t result = SendServiceControl(serviceName, SERVICE_CONTROL_DEVICEEVENT, eventType,
                                              block.empty() ? nullptr : buffer.data());
    // The copy is overwritten after the handler returns, so a handler that kept the pointer sees
    // other bytes afterwards.
    if (!block.empty())
        std::memset(buffer.data(), kOverwrittenDeviceEventByte, block.size());
    return result;
}

// Takes only countLock, so it can be called while a thread holds the manager's lock.
std::size_t ServiceThreadsAlive(const std::wstring& serviceName) {
    Manager& m = TheManager();
    std::lock_guard guard(m.countLock);
    auto it = m.threadCounts.find(Fold(serviceName));
    return it == m.threadCounts.end() ? 0 : it->second;
}

// Each automatic service not already running is started in dependency order, with one result per
// attempt.
std::vector<ServiceStartResult> StartAutomaticServices() {
    Manager& m = TheManager();
    const std::wstring root(kServicesKey, wcslen(kServicesKey) - 1);
    // The automatic services of the database (names as the database keeps them), then an order in which
    // each comes after the automatic services it depends on (a cycle is broken where it is met).
    std::vector<std::wstring> automatic;
    for (const auto& name : RegistrySubkeys(root))
        if (GetRegistryDword(KeyOf(name), L"Start").value_or(SERVICE_DEMAND_START) == SERVICE_AUTO_START &&
            !MarkedForDelete(name))
            automatic.push_back(name);
    std::vector<std::wstring> order;
    std::set<std::wstring> placed, visiting;
    // A depth-first walk: with A depending on B, place(A) places B first, giving B, A. With a
    // cycle A→B→A, the inner place(A) returns because A is still being visited, so the order is
    // still B, A. Dependencies that are not automatic are skipped.
    std::function<void(const std::wstring&)> place = [&](const std::wstring& name) {
        const std::wstring key = Fold(name);
        if (placed.count(key) || visiting.count(key))
            return;
        visiting.insert(key);
        if (auto value = GetRegistryValue(KeyOf(name), L"DependOnService");
            value && value->type == REG_MULTI_SZ) {
            for (const std::wstring& dependency : qvp::reg::MultiTexts(value->data))
                for (const auto& other : automatic)
                    if (Fold(other) == Fold(dependency))
                        place(other);
        }
        visiting.erase(key);
        placed.insert(key);
        order.push_back(name);
    };
    for (const auto& name : automatic)
        place(name);

    std::vector<ServiceStartResult> results;
    {
        std::lock_guard guard(m.lock);
        // Clears a previous shutdown's flag, so StartChecked allows starts again.
        m.shuttingDown = false;
    }
    for (const auto& name : order) {
        // The lock is taken once per service, and StartService releases it while waiting for each
        // program.
        std::unique_lock guard(m.lock);
        Service& s = Runtime(m, name);
        // Services already running or pending are skipped and not reported.
        if (s.status.dwCurrentState != SERVICE_STOPPED)
            continue;
        const DWORD error = StartChecked(m, guard, s, {}) ? 0 : GetLastError();
        results.push_back({name, error});
    }
    return results;
}

std::vector<ServiceShutdownResult> ShutDownServices() {
    Manager& m = TheManager();
    std::vector<ServiceShutdownResult> results;
    const std::uint64_t begin = NowMs();
    {
        std::unique_lock guard(m.lock);
        m.shuttingDown = true;
        std::vector<std::wstring> running;
        for (auto& [key, s] : m.services) {
            Advance(s);
            // RPCSS is never told to stop.
            if (key != Fold(L"RPCSS") && s.status.dwCurrentState != SERVICE_STOPPED)
                running.push_back(key);
        }
        for (const auto& key : running) {
            Service* s = Find(m, key);
            if (!s)
                continue;
            ServiceShutdownResult result{s->name};
            // Only services accepting SERVICE_ACCEPT_SHUTDOWN are told and waited for. The others
            // are reported with `told` false.
            result.told = (s->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0;
            if (result.told && s->script) {
                BeginScripted(*s, SERVICE_STOP_PENDING, SERVICE_STOPPED, s->script->script.stopCheckPoints);
            } else if (result.told && s->connected && (s->handler || s->handlerEx)) {
                // Each delivery waits up to kControlTimeoutMs, one service after another, with the
                // lock released meanwhile.
                qvp::services::DeliverControl(m, guard, *s, SERVICE_CONTROL_SHUTDOWN, 0, nullptr,
                                              kControlTimeoutMs);
            }
            results.push_back(std::move(result));
        }
    }
    // Each service told must stop; while it stops it reports progress within the wait hint of its last
    // report. The manager waits at most kShutdownWaitMs in all.
    for (;;) {
        bool waiting = false;
        {
            std::unique_lock guard(m.lock);
            const std::uint64_t now = NowMs();
            for (auto& result : results) {
                Service* s = Find(m, Fold(result.name));
                if (!result.told || result.stopped || result.gaveUp || !s)
                    continue;
                if (s->status.dwCurrentState == SERVICE_STOPPED) {
                    result.stopped = true;
                    // Measured to the last report, not to when the poll noticed it: begin 1000 and
                    // a last record at 1350 give 350.
                    result.milliseconds =
                        (s->history.empty() ? now : s->history.back().machineTimeMs) - begin;
                    continue;
                }
                const std::uint64_t lastReport = s->history.empty() ? begin : s->history.back().machineTimeMs;
                const bool pending = s->status.dwCurrentState == SERVICE_STOP_PENDING;
                const DWORD hint = s->status.dwWaitHint;
                // With begin 1000, a stop-pending report at 1200 and a hint of 500, the manager
                // gives up once now passes 1700. In any state it gives up past begin +
                // kShutdownWaitMs.
                if ((pending && hint != 0 && now > std::max(lastReport, begin) + hint) ||
                    now > begin + kShutdownWaitMs) {
                    result.gaveUp = true;
                    result.milliseconds = now - begin;
                    continue;
                }
                waiting = true;
            }
        }
        if (!waiting)
            break;
        // Polls every millisecond with the lock released, so handlers and dispatchers can report.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return results;
}

// Counts both manager handles and service handles.
std::size_t OpenServiceHandleCount() {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    return m.handles.size();
}

} // namespace sim

namespace qvp::services {

namespace {
// The service whose program registered this status handle and still runs (its dispatcher may still be
// connecting while its service main already works).
Service* ServiceOfStatusHandle(Manager& m, SERVICE_STATUS_HANDLE handle) {
    if (!handle)
        return nullptr;
    for (auto& [key, s] : m.services)
        if (s.statusHandle == handle && s.processId != 0 && s.status.dwCurrentState != SERVICE_STOPPED)
            return &s;
    return nullptr;
}
} // namespace

bool IsRunningStatusHandle(SERVICE_STATUS_HANDLE handle) {
    Manager& m = TheManager();
    std::lock_guard guard(m.lock);
    return ServiceOfStatusHandle(m, handle) != nullptr;
}

// Requires an extended handler, because only that form receives the event type and data. The wait
// has no timeout.
DWORD DeliverDeviceEvent(SERVICE_STATUS_HANDLE handle, DWORD eventType, void* eventData) {
    Manager& m = TheManager();
    std::unique_lock guard(m.lock);
    Service* s = ServiceOfStatusHandle(m, handle);
    if (!s || !s->handlerEx || !s->connected)
        return ERROR_SERVICE_NOT_ACTIVE;
    return DeliverControl(m, guard, *s, SERVICE_CONTROL_DEVICEEVENT, eventType, eventData, INFINITE);
}

} // namespace qvp::services
