// Processes of the machine that run inside this host program. Each has a process context of its own
// (id, image path, command line, account, session, environment, exit code); a thread carries the context
// of the process it belongs to, and threads it creates belong to the same process. Threads without a
// context belong to the first process: the host program itself, whose identity is the global one.
#pragma once

#include <windows.h>

#include <sim/process.h>
#include <sim/programs.h>

#include "kernel/waitable.h"
#include <qvlocks.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace qvp {

// The kernel object of a process (behind a process handle): signaled when the process has ended.
class ProcessHandleObject : public Waitable {
public:
    virtual DWORD Id() const = 0;
    virtual bool Ended() const = 0;
    virtual DWORD ExitCode() const = 0;
    // Ends the process with `code`; false when it had already ended.
    virtual bool Terminate(DWORD code) = 0;
};

struct ProcessStart {
    std::wstring imagePath;   // Windows path of the program
    std::wstring commandLine; // what GetCommandLineW answers in the process
    sim::Account account = sim::Account::User;
    std::wstring userName = sim::kDefaultUserName;
    DWORD sessionId = 1;
    DWORD parentId = 0;
    bool console = true; // false: started without a console (a service), until it allocates one
};

class ProcessContext {
public:
    explicit ProcessContext(ProcessStart start, DWORD id);

    DWORD Id() const { return m_id; }
    const ProcessStart& Start() const { return m_start; }
    const std::wstring& CommandLine() const { return m_start.commandLine; }

    // The process's object behind its handles.
    std::shared_ptr<ProcessHandleObject> Object() const { return m_object; }
    bool Ended() const;

    // Data that an area of the layer keeps per process, made on first use.
    template <class T> std::shared_ptr<T> Local() {
        qv::MutexLock guard(m_lock);
        auto& slot = m_locals[std::type_index(typeid(T))];
        if (!slot)
            slot = std::make_shared<T>();
        return std::static_pointer_cast<T>(slot);
    }

private:
    DWORD m_id;
    ProcessStart m_start;
    std::shared_ptr<ProcessHandleObject> m_object;
    qv::Mutex m_lock;
    std::map<std::type_index, std::shared_ptr<void>> m_locals QV_GUARDED_BY(m_lock);
};

// The process of the calling thread; null for the first process.
std::shared_ptr<ProcessContext> CurrentProcess();
// Makes the calling thread a thread of `process` (null: the first process) and answers the previous one.
std::shared_ptr<ProcessContext> SetCurrentProcess(std::shared_ptr<ProcessContext> process);

// Makes the calling thread look at the machine as the first process while it exists.
class FirstProcessScope {
public:
    FirstProcessScope() : m_saved(SetCurrentProcess(nullptr)) {}
    ~FirstProcessScope() { SetCurrentProcess(std::move(m_saved)); }
    FirstProcessScope(const FirstProcessScope&) = delete;
    FirstProcessScope& operator=(const FirstProcessScope&) = delete;

private:
    std::shared_ptr<ProcessContext> m_saved;
};

// Data of an area per process, the first process included.
template <class T> std::shared_ptr<T> ProcessLocal() {
    if (auto process = CurrentProcess())
        return process->Local<T>();
    static std::shared_ptr<T>* first = new std::shared_ptr<T>(std::make_shared<T>());
    return *first;
}

// The id of the first process: the host program's own process id.
DWORD FirstProcessId();

// A new id of a process of the machine (also the ids of programs started with a scripted behaviour); never
// the first process's id.
DWORD NewProcessId();

// Starts a process: its main thread runs `main` and the process ends with what `main` answers. Answers
// null (last error set) when its thread could not be started.
// `processId` 0: a new id.
std::shared_ptr<ProcessContext> StartProcess(ProcessStart start, std::function<DWORD()> main,
                                             DWORD processId = 0);

// A running or ended process of the machine started by StartProcess (null when unknown).
std::shared_ptr<ProcessContext> FindProcess(DWORD processId);

// Called with the id of every process that ends (the service control manager notes its services' end).
void OnProcessEnd(std::function<void(DWORD processId)> hook);

// The program of the machine that a command line (or an image path as the service database holds it)
// names: its Windows path and behaviour.
std::optional<std::pair<std::wstring, sim::ProgramBehaviour>>
FindProgramOfCommandLine(const std::wstring& line);

// The system programs cmd.exe and taskkill.exe of a new machine.
sim::ProgramBehaviour CommandInterpreterProgram();
sim::ProgramBehaviour TaskKillProgram();

} // namespace qvp
