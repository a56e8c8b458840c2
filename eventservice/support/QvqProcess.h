// The command runner, the own-process-name test, the wait for a list of threads and the list of a service's
// threads that close their own handles.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

namespace QVVOSK::Common {

// Runs "<system folder>\cmd.exe /C "<sAppName>" <sParams>" and waits a bounded time for it to end.
inline constexpr DWORD kCmdExecuteWaitMs = 30000;
bool QvqCmdExecute(const std::wstring& sAppName, const std::wstring& sParams);
// Whether this process's program file name (from its command line, read once per process) is sProcessName,
// without regard to case.
HRESULT IsProcess(const std::wstring& sProcessName, bool* pbIsProcess);
// For tests only, which play several programs one after another in one process: forgets the program name
// that IsProcess read, so that the next call reads the command line again, as a new process does.
void ResetProcessNameForTests();

// Waits for the threads of a list guarded by `lock`, taking each out of it and closing its handle, until
// `timeoutMs` has passed in all (threads added meanwhile are waited for too); true when every one ended.
bool WaitForThreadList(std::mutex& lock, std::vector<HANDLE>& threads, DWORD timeoutMs);

// Threads that a service starts while it runs and does not wait for one by one (a resume's threads, the
// starts of the sibling services, stopped power-monitoring threads). Each thread's handle is closed as the
// thread ends; the service waits, bounded, for those still running before it reports that it stopped. An
// object of this class is never destroyed while one of its threads may run.
class ServiceThreads {
public:
    using Function = unsigned(__stdcall*)(void*);

    // Starts function(argument) on a thread of the C run time, unless the list is closed. With `own`, the
    // caller also gets a handle of its own to the thread, which it closes; with `threadId`, the thread's id.
    // False when the function does not run: the argument is then still the caller's.
    bool Start(Function function, void* argument, HANDLE* own = nullptr, DWORD* threadId = nullptr);
    // From Close on no thread starts, until Open.
    void Close();
    void Open();
    // Waits for the threads still running, at most `timeoutMs` in all (threads started meanwhile are waited
    // for too); true when every one ended.
    bool Wait(DWORD timeoutMs);

private:
    struct Launch;
    static unsigned __stdcall Run(void* launch);

    // Guards the list and the closed flag; nothing else is taken under it.
    std::mutex m_lock;
    // The handles of the threads still running; a thread takes its own out and closes it as it ends, unless
    // Wait took it first.
    std::vector<HANDLE> m_threads;
    bool m_closed = false;
};

} // namespace QVVOSK::Common
