// Processes of the machine inside the host program: each started program has its own identity
// (process id, command line, image, account, session, environment, COM security, exit code), and the
// threads and work items it starts belong to it.
#include <qv_test.h>

#include <windows.h>
#include <sim/com.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/threads.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

// Image path that Child is bound to; the command lines below name it.
constexpr const wchar_t* kImage = L"C:\\Program Files\\Qv\\Child.exe";

// What the child program saw of itself, written by its threads under lock and read by the test;
// sessionId starts at 99 and the results at E_FAIL, so fields never written fail the checks.
struct ChildView {
    std::mutex lock;
    DWORD processId = 0;
    DWORD sessionId = 99;
    std::wstring commandLine;
    std::wstring module;
    std::wstring userName;
    DWORD threadProcessId = 0;
    DWORD workItemProcessId = 0;
    HRESULT firstSecurity = E_FAIL;
    HRESULT secondSecurity = E_FAIL;
};
// Points to the fixture's view; set in SetUp before any process starts.
ChildView* g_view = nullptr;
// Manual-reset event that keeps Child waiting until the test sets it.
HANDLE g_release = nullptr;

// Records the process id seen by a thread the child starts.
DWORD WINAPI ChildThread(LPVOID) {
    std::lock_guard guard(g_view->lock);
    g_view->threadProcessId = GetCurrentProcessId();
    return 0;
}

// Records the process id seen by a work item, then sets the done event that Child waits on.
DWORD WINAPI ChildWorkItem(LPVOID done) {
    {
        std::lock_guard guard(g_view->lock);
        g_view->workItemProcessId = GetCurrentProcessId();
    }
    SetEvent(static_cast<HANDLE>(done));
    return 0;
}

// Body of the program bound to kImage: it records its identity and the results of two
// CoInitializeSecurity calls, then waits for g_release and ends with exit code 42.
std::uint32_t Child() {
    wchar_t module[MAX_PATH] = {};
    // A null module handle gives the file name of the current process's image.
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    // Set only in the child; the test checks the host process does not see it.
    SetEnvironmentVariableW(L"CHILD_ONLY", L"1");
    HANDLE thread = CreateThread(nullptr, 0, &ChildThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QueueUserWorkItem(&ChildWorkItem, done, 0);
    WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT first = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 2, 3, nullptr, 0, nullptr);
    // The second call in the same process is expected to return RPC_E_TOO_LATE.
    HRESULT second = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 2, 3, nullptr, 0, nullptr);
    CoUninitialize();
    {
        std::lock_guard guard(g_view->lock);
        g_view->processId = GetCurrentProcessId();
        ProcessIdToSessionId(GetCurrentProcessId(), &g_view->sessionId);
        g_view->commandLine = GetCommandLineW();
        g_view->module = module;
        g_view->userName = sim::CurrentUserName();
        g_view->firstSecurity = first;
        g_view->secondSecurity = second;
    }
    WaitForSingleObject(g_release, INFINITE);
    return 42;
}

// Takes a process snapshot and reports whether an entry has this id and the bare file name
// Child.exe.
bool Listed(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
        found = found || (entry.th32ProcessID == pid && std::wstring(entry.szExeFile) == L"Child.exe");
    CloseHandle(snapshot);
    return found;
}

class MachineProcesses : public SimTest {
protected:
    // Binds Child to kImage, so CreateProcessW on that path runs Child as a process of the
    // machine.
    void SetUp() override {
        g_view = &m_view;
        g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sim::BindProgram(kImage, &Child);
    }
    void TearDown() override { CloseHandle(g_release); }
    ChildView m_view;
};

TEST_F(MachineProcesses, ABoundProgramRunsAsAProcessOfItsOwnInTheCallersSession) {
    // Session and account are set before the start; the child is expected to report both.
    sim::SetCurrentSessionId(3);
    sim::SetCurrentAccount(sim::Account::Administrator, L"bob");
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The host process sets its COM security first.
    ASSERT_EQ(S_OK, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 2, 3, nullptr, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    wchar_t line[] = L"\"C:\\Program Files\\Qv\\Child.exe\" -x";
    ASSERT_TRUE(CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_NE(GetCurrentProcessId(), info.dwProcessId);
    EXPECT_EQ(info.dwProcessId, GetProcessId(info.hProcess));
    // Polls up to 500 × 10 ms until the child has written its view; all its fields are written in
    // the same locked block.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(m_view.lock);
            if (m_view.processId)
                break;
        }
        Sleep(10);
    }
    // Listed while it runs, and not after it has ended.
    EXPECT_TRUE(Listed(info.dwProcessId));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(static_cast<DWORD>(STILL_ACTIVE), code);
    SetEvent(g_release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 5000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hThread, 5000));
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(42u, code);
    EXPECT_FALSE(Listed(info.dwProcessId));

    std::lock_guard guard(m_view.lock);
    EXPECT_EQ(info.dwProcessId, m_view.processId);
    EXPECT_EQ(info.dwProcessId, m_view.threadProcessId);
    EXPECT_EQ(info.dwProcessId, m_view.workItemProcessId);
    EXPECT_EQ(3u, m_view.sessionId);
    EXPECT_EQ(L"bob", m_view.userName);
    // The child sees the command line exactly as passed, quotes and -x included.
    EXPECT_EQ(line, m_view.commandLine);
    EXPECT_EQ(kImage, m_view.module);
    // COM security is set once per process: the child sets its own after the first process did.
    EXPECT_EQ(S_OK, m_view.firstSecurity);
    EXPECT_EQ(RPC_E_TOO_LATE, m_view.secondSecurity);
    // Security settings are recorded for the child's process id and for the current process.
    EXPECT_TRUE(sim::ComSecuritySettings(info.dwProcessId));
    EXPECT_TRUE(sim::ComSecuritySettings());
    // The first process keeps its own identity and environment.
    wchar_t value[8] = {};
    EXPECT_EQ(0u, GetEnvironmentVariableW(L"CHILD_ONLY", value, 8));
    EXPECT_NE(std::wstring(kImage), GetCommandLineW());
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    CoUninitialize();
}

TEST_F(MachineProcesses, TerminatingAProcessEndsItWithTheCode) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // A bare name without the bound image path is not resolved, so creation fails.
    wchar_t line[] = L"Child";
    ASSERT_FALSE(
        CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    wchar_t full[] = L"\"C:\\Program Files\\Qv\\Child.exe\"";
    ASSERT_TRUE(CreateProcessW(nullptr, full, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    // The first termination sets code 9; the second fails and the code stays 9.
    EXPECT_TRUE(TerminateProcess(info.hProcess, 9));
    EXPECT_FALSE(TerminateProcess(info.hProcess, 10));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(9u, code);
    // Child's function still waits on g_release, so the test releases it to let that thread
    // return.
    SetEvent(g_release);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    // The program's own thread still returns; wait until it has.
    for (int i = 0; i < 500 && sim::RunningThreadCount() > 0; ++i)
        Sleep(10);
    EXPECT_EQ(0u, sim::RunningThreadCount());
}

} // namespace

namespace {

// Copy of argv made by TestWmain.
std::vector<std::wstring> g_arguments;
std::wstring g_tail;

// Returns argc as the exit code, so three arguments give 3.
int TestWmain(int argc, wchar_t** argv) {
    g_arguments.assign(argv, argv + argc);
    return argc;
}

// lpCmdLine is the command line after the program's name.
int WINAPI TestWinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    g_tail = lpCmdLine;
    return 5;
}

// Starts the command line, waits up to 5 s and returns the exit code, or 0 if it cannot be read;
// failures are reported through EXPECT only.
DWORD RunToEnd(const wchar_t* text) {
    std::wstring line = text;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 5000));
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

TEST_F(MachineProcesses, AFaultOfOneProgramCountsAndFailsOnlyItsProcessesCalls) {
    // Each program answers the code its call of "Example" failed with (0: none).
    for (const wchar_t* path : {L"C:\\Qv\\Radio.exe", L"C:\\Qv\\Other.exe"})
        sim::BindProgram(path, [] { return sim::detail::Fault("Example").value_or(0); });
    // Fails the second call of "Example" in the program whose file name matches "radio.EXE", case
    // not minding, with code 5: Radio's first run answers 0, its second 5, its third 0. Other
    // never fails.
    sim::FailCallInProgram("Example", L"radio.EXE", 2, 5);
    EXPECT_FALSE(sim::detail::Fault("Example")) << "the host program's own call";
    EXPECT_EQ(RunToEnd(L"\"C:\\Qv\\Other.exe\""), 0u);
    EXPECT_EQ(RunToEnd(L"\"C:\\Qv\\Radio.exe\""), 0u);
    EXPECT_EQ(RunToEnd(L"\"C:\\Qv\\Other.exe\""), 0u);
    EXPECT_EQ(RunToEnd(L"\"C:\\Qv\\Radio.exe\""), 5u);
    EXPECT_EQ(RunToEnd(L"\"C:\\Qv\\Radio.exe\""), 0u) << "once";
    // The host's own call plus five runs make six calls.
    EXPECT_EQ(sim::CallCount("Example"), 6u);
}

// The machine counts the ids of its processes on, from the id a test may set for its machine, passing over
// the id of the first process (this program's own); a later machine counts on above every id given before.
TEST_F(MachineProcesses, ProcessIdsCountOnPassingOverTheFirstProcesssId) {
    constexpr const wchar_t* kTool = L"C:\\Qv\\Tool.exe";
    auto startTool = [] {
        // Registered anew before each start, each time with ProgramBehaviour(0).
        sim::RegisterProgram(kTool, sim::ProgramBehaviour(0));
        std::wstring line = kTool;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        return info.dwProcessId;
    };
    const DWORD first = GetCurrentProcessId();
    // Starting from this process's own id, that id is passed over and the tool gets the next id:
    // first + 8, then first + 16.
    sim::SetNextProcessId(first);
    const DWORD passedOver = startTool();
    EXPECT_EQ(first + 8, passedOver);
    EXPECT_EQ(first + 16, startTool());
    // A low start that is not this process's own id, so it is handed out as is.
    const DWORD low = first == 1000 ? 1008 : 1000;
    sim::SetNextProcessId(low);
    EXPECT_EQ(low, startTool());

    // A new machine counts above every id given so far, first + 16 included, although low was the
    // last start.
    sim::TestMachine next;
    EXPECT_GT(startTool(), first + 16);
}

TEST_F(MachineProcesses, EntriesOfWmainAndWWinMainGetTheirCommandLine) {
    sim::BindProgram(L"C:\\Qv\\Console.exe", sim::WmainEntry(&TestWmain));
    sim::BindProgram(L"C:\\Qv\\Window.exe", sim::WinMainEntry(&TestWinMain));
    // The command line is split into argv with quotes removed, "a b" staying one argument; three
    // arguments give exit code 3.
    EXPECT_EQ(3u, RunToEnd(L"\"C:\\Qv\\Console.exe\" -install \"a b\""));
    EXPECT_EQ((std::vector<std::wstring>{L"C:\\Qv\\Console.exe", L"-install", L"a b"}), g_arguments);
    // WinMain gets only the tail after the quoted program name and returns 5.
    EXPECT_EQ(5u, RunToEnd(L"\"C:\\Qv\\Window.exe\" /RegServer"));
    EXPECT_EQ(L"/RegServer", g_tail);
}

} // namespace
