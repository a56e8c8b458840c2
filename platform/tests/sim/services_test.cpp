// The service control manager: its database, the rights to open it, starting a program as a service
// process, controls through the dispatcher, status reports and deletion.
#include <qv_test.h>

#include <windows.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/scenario.h>
#include <sim/services.h>
#include <sim/threads.h>

#include <sim/captures.h>
#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/session.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// SetUp binds the probe program to this path; the "no such program" case removes it.
constexpr const wchar_t* kImage = L"C:\\Program Files\\Qv\\Probe.exe";
// The manager writes the Probe service's entry under this key and removes it once deletion
// completes.
constexpr const wchar_t* kKey = L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Probe";

// What the probe service saw, written by its threads.
struct Seen {
    std::mutex lock;
    std::wstring commandLine;
    std::wstring userName;
    DWORD processId = 0;
    // Starts at 99 so that a lookup which writes nothing cannot pass for session 0.
    DWORD sessionId = 99;
    DWORD dispatcherThread = 0;
    // Kept in arrival order; the thread id lets tests check that every control ran on the
    // dispatcher thread.
    std::vector<std::pair<DWORD, DWORD>> controls; // control code, thread id
    std::vector<DWORD> eventTypes;                 // of each control
    // At most 64 bytes are kept for each control; eventTypes, eventData and eventDataNull share
    // their index with controls.
    std::vector<std::vector<BYTE>> eventData;      // of each control: the bytes its header's size names
    std::vector<bool> eventDataNull;
    DWORD dispatcherResult = 0;
    bool dispatcherReturned = false;
    DWORD dispatcherError = 0;
    // Starts at INVALID_HANDLE_VALUE so that a null answer is seen as an answer.
    HANDLE stdOutput = INVALID_HANDLE_VALUE; // what GetStdHandle answered the program
    // Starts at TRUE so that only a real failure of the write reads as FALSE.
    BOOL consoleWritten = TRUE;              // what WriteConsoleW on it answered
    DWORD consoleError = 0;
};
// Points at the running fixture's m_seen, set in SetUp; the program, service main and handler
// threads all write through it.
Seen* g_seen = nullptr;
// Set by ProbeServiceMain on registration and used by Report and the handler for every later
// status report.
SERVICE_STATUS_HANDLE g_status = nullptr;
// While set, the handler spins after it records a control, so ControlService waits until it times
// out.
std::atomic<bool> g_holdControls{false};
// The accepted controls that the service main reports with SERVICE_RUNNING; tests that need
// shutdown or power events set it before the start.
std::atomic<DWORD> g_accepted{SERVICE_ACCEPT_STOP};
std::atomic<bool> g_stallShutdown{false}; // shutdown reports a stop pending and then nothing more
// A manual-reset event made unsignaled in SetUp and signaled in TearDown, which is what lets
// NeverConnects return.
HANDLE g_release = nullptr;               // holds programs that never connect

// The status carries no exit code, checkpoint or wait hint, so each call is a plain step in the
// status history.
void Report(DWORD state, DWORD accepted = SERVICE_ACCEPT_STOP) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

// The control is recorded before any hold, so a test sees it even when ControlService times out on
// it.
DWORD WINAPI ProbeHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    {
        std::lock_guard guard(g_seen->lock);
        g_seen->controls.emplace_back(control, GetCurrentThreadId());
        g_seen->eventTypes.push_back(eventType);
        g_seen->eventDataNull.push_back(eventData == nullptr);
        std::vector<BYTE> bytes;
        if (eventData) {
            DWORD size = 0;
            // The first four bytes of the block are read as its size with memcpy, so no alignment
            // is assumed; a header claiming 12 makes 12 bytes get copied.
            std::memcpy(&size, eventData, sizeof size);
            const BYTE* first = static_cast<const BYTE*>(eventData);
            // The cap of 64 bounds the copy whatever size the header claims.
            bytes.assign(first, first + std::min<DWORD>(size, 64));
        }
        g_seen->eventData.push_back(std::move(bytes));
    }
    while (g_holdControls)
        Sleep(100);
    // This reports one stop-pending step, with checkpoint 1 and a 500 ms wait hint, and then
    // nothing more, so the shutdown must give up on it.
    if (control == SERVICE_CONTROL_SHUTDOWN && g_stallShutdown) {
        SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 1, 500};
        SetServiceStatus(g_status, &status);
    } else if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 0);
        Report(SERVICE_STOPPED, 0);
    }
    // Codes from 128 up are user-defined and only 200 is known: 200 answers NO_ERROR, while 201
    // answers ERROR_CALL_NOT_IMPLEMENTED, which ControlService turns into
    // ERROR_INVALID_SERVICE_CONTROL.
    return control >= 128 && control != 200 ? ERROR_CALL_NOT_IMPLEMENTED : NO_ERROR;
}

// argv[0] is the service name; once the two reports are made this returns, leaving only the
// dispatcher thread alive.
void WINAPI ProbeServiceMain(DWORD, LPWSTR* argv) {
    g_status = RegisterServiceCtrlHandlerExW(argv[0], &ProbeHandler, nullptr);
    Report(SERVICE_START_PENDING, 0);
    // g_accepted is read at start time, so tests must set it before StartServiceW.
    Report(SERVICE_RUNNING, g_accepted);
}

// Runs as the main of the service process: it records what the process was given, writes to the
// console it lacks, then blocks in the dispatcher until the service stops.
std::uint32_t ProbeProgram() {
    {
        std::lock_guard guard(g_seen->lock);
        g_seen->commandLine = GetCommandLineW();
        g_seen->processId = GetCurrentProcessId();
        ProcessIdToSessionId(GetCurrentProcessId(), &g_seen->sessionId);
        g_seen->userName = sim::CurrentUserName();
        g_seen->dispatcherThread = GetCurrentThreadId();
        g_seen->stdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD written = 0;
        // Clearing the error first makes consoleError come from WriteConsoleW alone.
        SetLastError(0);
        // The lengths are counts of characters: 9 for "Options:\n" and 10 for " -install\n".
        g_seen->consoleWritten = WriteConsoleW(g_seen->stdOutput, L"Options:\n", 9, &written, nullptr);
        g_seen->consoleError = GetLastError();
        // A second write whose answer is ignored; the test checks that the machine keeps only the
        // first dropped write.
        WriteConsoleW(g_seen->stdOutput, L" -install\n", 10, &written, nullptr);
    }
    // Held in a writable array because the table entry takes a non-const name.
    wchar_t name[] = L"Probe";
    // The entry of nulls ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{name, &ProbeServiceMain}, {nullptr, nullptr}};
    BOOL ok = StartServiceCtrlDispatcherW(table);
    // The lock is taken only after the dispatcher returns, so these stores come after the service
    // threads are gone.
    std::lock_guard guard(g_seen->lock);
    g_seen->dispatcherResult = ok;
    g_seen->dispatcherReturned = true;
    g_seen->dispatcherError = ok ? 0 : GetLastError();
    return 7;
}

// A fixture whose test runs as an elevated administrator with the probe program bound to its image.
class Services : public SimTest {
protected:
    // The globals outlive each test, so they are reset here; the elevated administrator is the
    // account that gets full manager access.
    void SetUp() override {
        g_seen = &m_seen;
        g_holdControls = false;
        g_accepted = SERVICE_ACCEPT_STOP;
        g_stallShutdown = false;
        g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
        sim::BindProgram(kImage, &ProbeProgram);
    }
    // Polls for up to 200 times 10 ms of real time, first for the Probe threads and then for every
    // running thread.
    void TearDown() override {
        // Every service thread has ended before the fixture's record goes.
        for (int i = 0; i < 200 && sim::ServiceThreadsAlive(L"Probe") > 0; ++i)
            Sleep(10);
        EXPECT_EQ(0u, sim::ServiceThreadsAlive(L"Probe"));
        // Signaled before the handle is closed so that any NeverConnects program still waiting
        // returns.
        SetEvent(g_release);
        for (int i = 0; i < 200 && sim::RunningThreadCount() > 0; ++i)
            Sleep(10);
        CloseHandle(g_release);
    }

    // Uses EXPECT rather than ASSERT, so a failure returns null and the test goes on.
    SC_HANDLE Manager(DWORD access = SC_MANAGER_ALL_ACCESS) {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, access);
        EXPECT_NE(nullptr, scm);
        return scm;
    }
    // Creates the probe service and answers its handle (all access).
    SC_HANDLE CreateProbe(SC_HANDLE scm, const wchar_t* image = L"\"C:\\Program Files\\Qv\\Probe.exe\"") {
        SC_HANDLE service =
            CreateServiceW(scm, L"Probe", L"Probe Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, L"RPCSS\0",
                           nullptr, nullptr);
        EXPECT_NE(nullptr, service);
        return service;
    }
    // Bounded in real time: tests run the machine clock at many rates.
    static void WaitForState(DWORD state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = sim::ServiceStatus(L"Probe");
            // The status is empty for an unknown service, which keeps polling.
            if (status && status->currentState == state)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "state " << state << " not reached";
    }

    Seen m_seen;
};

TEST_F(Services, CreateWritesTheDatabaseAndNamesCompareWithoutCase) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    // Each value the create call was given is read back from the registry.
    EXPECT_EQ(SERVICE_WIN32_OWN_PROCESS, sim::GetRegistryDword(kKey, L"Type"));
    EXPECT_EQ(SERVICE_DEMAND_START, sim::GetRegistryDword(kKey, L"Start"));
    EXPECT_EQ(SERVICE_ERROR_NORMAL, sim::GetRegistryDword(kKey, L"ErrorControl"));
    EXPECT_EQ(L"\"C:\\Program Files\\Qv\\Probe.exe\"", sim::GetRegistryString(kKey, L"ImagePath"));
    EXPECT_EQ(REG_EXPAND_SZ, sim::GetRegistryValue(kKey, L"ImagePath")->type);
    EXPECT_EQ(L"Probe Service", sim::GetRegistryString(kKey, L"DisplayName"));
    EXPECT_EQ(L"LocalSystem", sim::GetRegistryString(kKey, L"ObjectName"));
    auto depends = sim::GetRegistryValue(kKey, L"DependOnService");
    ASSERT_TRUE(depends);
    EXPECT_EQ(REG_MULTI_SZ, depends->type);
    // 7 * sizeof(WCHAR) is 14 bytes.
    EXPECT_EQ(7 * sizeof(WCHAR), depends->data.size()); // "RPCSS", its terminator and the list's

    SetLastError(0);
    // "PROBE" matches the existing "Probe", so the create fails with ERROR_SERVICE_EXISTS.
    EXPECT_EQ(nullptr, CreateServiceW(scm, L"PROBE", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x.exe", nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_EXISTS), GetLastError());
    SC_HANDLE lower = OpenServiceW(scm, L"probe", SERVICE_QUERY_STATUS);
    EXPECT_NE(nullptr, lower);
    EXPECT_EQ(nullptr, OpenServiceW(scm, L"Absent", SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    // The manager, the created service and the lower-case open make three; the failed open adds
    // none.
    EXPECT_EQ(3u, sim::OpenServiceHandleCount());
    EXPECT_TRUE(CloseServiceHandle(lower));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(scm));
    // A handle closed once is refused with ERROR_INVALID_HANDLE the second time.
    EXPECT_FALSE(CloseServiceHandle(scm));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(0u, sim::OpenServiceHandleCount());
}

TEST_F(Services, FullAccessOnlyForAnElevatedAdministratorOrLocalSystem) {
    struct Case {
        sim::Account account;
        bool fullAccess;
    };
    for (Case c : {Case{sim::Account::User, false}, Case{sim::Account::Administrator, false},
                   Case{sim::Account::ElevatedAdministrator, true}, Case{sim::Account::LocalSystem, true}}) {
        sim::SetCurrentAccount(c.account);
        SetLastError(0);
        SC_HANDLE all = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // Only the elevated administrator and LocalSystem get SC_MANAGER_ALL_ACCESS; the others
        // are refused with ERROR_ACCESS_DENIED.
        EXPECT_EQ(c.fullAccess, all != nullptr);
        if (!all) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
        }
        // Connect access alone is granted to every account in the table.
        SC_HANDLE connect = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
        ASSERT_NE(nullptr, connect);
        SC_HANDLE rpcss = OpenServiceW(connect, L"rpcss", SERVICE_QUERY_STATUS);
        ASSERT_NE(nullptr, rpcss);
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(rpcss, &status));
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
        // The right to stop a service follows the same split as full access to the manager.
        EXPECT_EQ(c.fullAccess, OpenServiceW(connect, L"RPCSS", SERVICE_STOP) != nullptr);
        CloseServiceHandle(rpcss);
        CloseServiceHandle(connect);
        if (all)
            CloseServiceHandle(all);
    }
}

TEST_F(Services, TheProgramRunsAsALocalSystemProcessInSessionZeroAndItsHandlerOnTheDispatcher) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    const DWORD pid = sim::ServiceProcessId(L"Probe");
    {
        std::lock_guard guard(m_seen.lock);
        // The command line is the stored ImagePath, quotes included.
        EXPECT_EQ(L"\"C:\\Program Files\\Qv\\Probe.exe\"", m_seen.commandLine);
        EXPECT_EQ(L"SYSTEM", m_seen.userName);
        EXPECT_EQ(0u, m_seen.sessionId);
        EXPECT_EQ(pid, m_seen.processId);
        EXPECT_NE(GetCurrentProcessId(), pid);
    }
    SERVICE_STATUS_PROCESS info{};
    DWORD needed = 0;
    // 8 bytes is less than a SERVICE_STATUS_PROCESS, so the call fails and gives the needed size.
    EXPECT_FALSE(
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&info), 8, &needed));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(sizeof info, needed);
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&info),
                                     sizeof info, &needed));
    EXPECT_EQ(pid, info.dwProcessId);
    // The dispatcher stays; the service main returns after its report.
    for (int i = 0; i < 500 && sim::ServiceThreadsAlive(L"probe") > 1; ++i)
        Sleep(10);
    EXPECT_EQ(1u, sim::ServiceThreadsAlive(L"probe"));

    SetLastError(0);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING), GetLastError());

    SERVICE_STATUS status{};
    // The interrogate comes first, so the stop is the second control recorded, at index 1.
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
    {
        std::lock_guard guard(m_seen.lock);
        ASSERT_EQ(2u, m_seen.controls.size());
        EXPECT_EQ(static_cast<DWORD>(SERVICE_CONTROL_STOP), m_seen.controls[1].first);
        for (auto& c : m_seen.controls)
            EXPECT_EQ(m_seen.dispatcherThread, c.second);
    }
    std::vector<DWORD> states;
    for (auto& r : sim::ServiceStatusHistory(L"Probe"))
        states.push_back(r.currentState);
    EXPECT_EQ(
        (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}),
        states);
    SetLastError(0);
    // Stopping a stopped service fails, yet status is still filled with the current state.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);

    // The dispatcher returns once the service stopped, and the process ends with its program's answer.
    for (int i = 0; i < 500 && sim::ServiceThreadsAlive(L"Probe") > 0; ++i)
        Sleep(10);
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE),
              sim::SendServiceControl(L"Probe", SERVICE_CONTROL_SHUTDOWN));
    // The program stores the dispatcher's answer just after its service threads are gone.
    auto returned = [this] {
        std::lock_guard guard(m_seen.lock);
        return m_seen.dispatcherReturned;
    };
    for (int i = 0; i < 500 && !returned(); ++i)
        Sleep(10);
    std::lock_guard guard(m_seen.lock);
    EXPECT_TRUE(m_seen.dispatcherReturned);
    // 1 is TRUE: the dispatcher returned success.
    EXPECT_EQ(1u, m_seen.dispatcherResult);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, AServiceProcessHasNoConsoleAndWhatItWritesThereGoesNowhere) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    const std::wstring consoleBefore = sim::ConsoleOutput();
    // Made before the start so that it covers what the service process writes.
    sim::Timeline timeline({});
    ::testing::internal::CaptureStdout();
    const BOOL started = StartServiceW(service, 0, nullptr);
    WaitForState(SERVICE_RUNNING);
    // The capture ends before the assert, so stdout is restored even if the start failed.
    const std::string hostOutput = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    {
        std::lock_guard guard(m_seen.lock);
        // The service process is given a null standard output handle, and writing to it fails with
        // ERROR_INVALID_HANDLE.
        EXPECT_EQ(nullptr, m_seen.stdOutput);
        EXPECT_FALSE(m_seen.consoleWritten);
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), m_seen.consoleError);
    }
    EXPECT_EQ("", hostOutput);
    EXPECT_EQ(consoleBefore, sim::ConsoleOutput());
    // The machine keeps the process's first write that went nowhere, and its timeline says it once.
    const DWORD pid = sim::ServiceProcessId(L"Probe");
    const auto dropped = sim::DroppedConsoleWrites();
    // The program wrote twice, yet only one dropped write is kept.
    ASSERT_EQ(1u, dropped.size());
    EXPECT_EQ(pid, dropped[0].processId);
    EXPECT_EQ(L"Probe.exe", dropped[0].program);
    timeline.Collect();
    const std::string line =
        "  Probe.exe (process " + std::to_string(pid) + ") wrote to a console it does not have: dropped";
    // Lines carry text before the message, so each is matched on its ending, and exactly one must
    // match.
    EXPECT_EQ(1, std::count_if(timeline.Lines().begin(), timeline.Lines().end(), [&](const std::string& l) {
                  return l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0;
              }));
    // The host program keeps its console.
    EXPECT_NE(nullptr, GetStdHandle(STD_OUTPUT_HANDLE));
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, ControlsThatTheServiceCannotTakeNow) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    struct Case {
        const char* name;
        DWORD control;
        DWORD access;
        DWORD error;
    };
    // Each case opens its own handle with the given access: pause fails as the service accepts
    // only stop, 256 lies beyond the user range, and shutdown cannot be sent through
    // ControlService.
    const Case cases[] = {
        {"pause not accepted", SERVICE_CONTROL_PAUSE, SERVICE_ALL_ACCESS, ERROR_INVALID_SERVICE_CONTROL},
        {"user control without its right", 200, SERVICE_ALL_ACCESS & ~SERVICE_USER_DEFINED_CONTROL,
         ERROR_ACCESS_DENIED},
        {"user control", 200, SERVICE_USER_DEFINED_CONTROL, 0},
        {"user control the handler does not know", 201, SERVICE_USER_DEFINED_CONTROL,
         ERROR_INVALID_SERVICE_CONTROL},
        {"code out of range", 256, SERVICE_ALL_ACCESS, ERROR_INVALID_PARAMETER},
        {"shutdown comes from the system only", SERVICE_CONTROL_SHUTDOWN, SERVICE_ALL_ACCESS,
         ERROR_INVALID_PARAMETER},
        {"stop without its right", SERVICE_CONTROL_STOP, SERVICE_QUERY_STATUS, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SC_HANDLE h = OpenServiceW(scm, L"Probe", c.access);
        ASSERT_NE(nullptr, h);
        SERVICE_STATUS status{};
        SetLastError(0);
        // The call must succeed exactly when the case expects no error.
        EXPECT_EQ(c.error == 0, ControlService(h, c.control, &status) != FALSE);
        if (c.error) {
            EXPECT_EQ(c.error, GetLastError());
        }
        CloseServiceHandle(h);
    }
    // A handler that does not return within 30 s of machine time.
    sim::SetClockRate(2000);
    g_holdControls = true;
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT), GetLastError());
    g_holdControls = false;
    sim::SetClockRate(1);
    // Once the hold ends, the dispatcher takes controls again.
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), sim::SendServiceControl(L"Probe", SERVICE_CONTROL_INTERROGATE));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

// Never calls the dispatcher; it blocks until TearDown signals g_release.
std::uint32_t NeverConnects() {
    WaitForSingleObject(g_release, INFINITE);
    return 0;
}
// Ends without connecting; its return value becomes the process's exit code.
std::uint32_t EndsAtOnce() {
    return 2;
}

TEST_F(Services, StartFailures) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        DWORD error;
    };
    // The arrangements add up from case to case: "no dispatcher" binds the image again after "no
    // such program" removed it.
    const Case cases[] = {
        {"disabled", [] { sim::SetRegistryDword(kKey, L"Start", SERVICE_DISABLED); }, ERROR_SERVICE_DISABLED},
        {"no such program", [] { sim::RemoveProgram(kImage); }, ERROR_FILE_NOT_FOUND},
        {"no dispatcher within 30 s",
         [] {
             sim::BindProgram(kImage, &NeverConnects);
             sim::SetClockRate(2000);
         },
         ERROR_SERVICE_REQUEST_TIMEOUT},
        {"the process ends first", [] { sim::BindProgram(kImage, &EndsAtOnce); }, ERROR_PROCESS_ABORTED},
        {"injected", [] { sim::FailCall("StartServiceW", 1, ERROR_SERVICE_LOGON_FAILED); },
         ERROR_SERVICE_LOGON_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        SetLastError(0);
        EXPECT_FALSE(StartServiceW(service, 0, nullptr));
        EXPECT_EQ(c.error, GetLastError());
        // Every failed start leaves the service stopped.
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), sim::ServiceStatus(L"Probe")->currentState);
        // The start type and clock rate are put back after each case so the next one starts from
        // them.
        sim::SetRegistryDword(kKey, L"Start", SERVICE_DEMAND_START);
        sim::SetClockRate(1);
    }
    // The program that ended at once ended with its own exit code.
    EXPECT_EQ(2u, sim::ProcessExitCode(sim::ServiceLastProcessId(L"Probe")));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, OutsideAServiceProcessTheDispatcherCannotConnect) {
    wchar_t name[] = L"Probe";
    SERVICE_TABLE_ENTRYW table[] = {{name, &ProbeServiceMain}, {nullptr, nullptr}};
    // The test process is not a service process, so the dispatcher cannot connect.
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), GetLastError());
    EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerExW(L"Probe", &ProbeHandler, nullptr));
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    // A made-up handle value is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(Services, ADeletedServiceGoesOnceStoppedAndItsLastHandleClosed) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    // A second handle with only the DELETE right.
    SC_HANDLE other = OpenServiceW(scm, L"PROBE", DELETE);
    // Deleting a running service only marks it: Start becomes disabled and DeleteFlag is set, but
    // the key stays.
    ASSERT_TRUE(DeleteService(service));
    EXPECT_EQ(SERVICE_DISABLED, sim::GetRegistryDword(kKey, L"Start"));
    EXPECT_EQ(1u, sim::GetRegistryDword(kKey, L"DeleteFlag"));
    EXPECT_FALSE(DeleteService(other));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());
    // The name cannot be created again while the old service is only marked.
    EXPECT_EQ(nullptr, CreateServiceW(scm, L"Probe", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x.exe", nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE), GetLastError());

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    // Stopping is not enough; the key goes only when the last service handle closes.
    EXPECT_TRUE(sim::RegistryKeyExists(kKey)); // still two handles
    CloseServiceHandle(service);
    EXPECT_TRUE(sim::RegistryKeyExists(kKey));
    CloseServiceHandle(other);
    // Closing the last service handle removes the key, while the manager handle stays open.
    EXPECT_FALSE(sim::RegistryKeyExists(kKey));
    EXPECT_EQ(nullptr, OpenServiceW(scm, L"Probe", SERVICE_QUERY_STATUS));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    CloseServiceHandle(scm);
}

TEST_F(Services, ScriptedServicesReportTheirStepsOnTheMachineClock) {
    // The history below shows three start steps and two stop steps, each 1000 ms apart.
    sim::ScriptService(L"Sibling", {0, 3, 2, 1000, SERVICE_ACCEPT_STOP});
    SC_HANDLE scm = Manager();
    SC_HANDLE service = OpenServiceW(scm, L"sibling", SERVICE_ALL_ACCESS);
    ASSERT_NE(nullptr, service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), status.dwCurrentState);
    EXPECT_EQ(1u, status.dwCheckPoint);
    EXPECT_EQ(1000u, status.dwWaitHint);
    // While the start is pending, even a stop it accepts is refused.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), GetLastError());
    // At 1500 ms the second step, from 1000 ms, is current; 3500 ms in total is past the third
    // step at 2000 ms and the running report at 3000 ms.
    sim::AdvanceClock(1500);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(2u, status.dwCheckPoint);
    sim::AdvanceClock(2000);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), status.dwCurrentState);
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState);
    sim::AdvanceClock(2000);
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
    std::vector<std::pair<DWORD, DWORD>> steps;
    for (auto& r : sim::ServiceStatusHistory(L"Sibling"))
        steps.emplace_back(r.currentState, r.checkPoint);
    EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{SERVICE_START_PENDING, 1},
                                                    {SERVICE_START_PENDING, 2},
                                                    {SERVICE_START_PENDING, 3},
                                                    {SERVICE_RUNNING, 0},
                                                    {SERVICE_STOP_PENDING, 1},
                                                    {SERVICE_STOP_PENDING, 2},
                                                    {SERVICE_STOPPED, 0}}),
              steps);

    // A script holding only an error code makes the next start fail with it.
    sim::ScriptService(L"Sibling", {ERROR_SERVICE_LOGON_FAILED});
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_LOGON_FAILED), GetLastError());
    // The state is forced to stop pending so that a stop is refused, though status is still
    // filled.
    sim::SetServiceState(L"Sibling", SERVICE_STOP_PENDING);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, BootStartsTheAutomaticServicesEachAfterThoseItDependsOn) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    // The probe depends on "Sibling", which sorts after it; "Manual" is not automatic, "Broken" fails.
    sim::ScriptService(L"Sibling", {0, 0, 0, 1000, SERVICE_ACCEPT_STOP});
    // Scripted without a script, it keeps a start type that boot does not start.
    sim::ScriptService(L"Manual");
    sim::ScriptService(L"Broken", {ERROR_SERVICE_LOGON_FAILED});
    for (const wchar_t* name : {L"Probe", L"Sibling", L"Broken"})
        sim::SetRegistryDword(std::wstring(L"HKLM\\SYSTEM\\CurrentControlSet\\services\\") + name, L"Start",
                              SERVICE_AUTO_START);
    // The probe now depends on Sibling and RPCSS; the trailing \0 and the literal's terminator end
    // the list.
    const wchar_t dependencies[] = L"Sibling\0RPCSS\0";
    sim::SetRegistryValue(kKey, L"DependOnService", REG_MULTI_SZ, dependencies, sizeof dependencies);

    std::vector<std::pair<std::wstring, std::uint32_t>> started;
    // The results list only the services boot tried, in start order: Broken fails, then Sibling,
    // then Probe once its dependency runs.
    for (const auto& r : sim::StartAutomaticServices())
        started.emplace_back(r.name, r.error);
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::uint32_t>>{
                  {L"Broken", ERROR_SERVICE_LOGON_FAILED}, {L"Sibling", 0}, {L"Probe", 0}}),
              started);
    WaitForState(SERVICE_RUNNING);
    EXPECT_EQ(static_cast<std::uint32_t>(SERVICE_RUNNING), sim::ServiceStatus(L"Sibling")->currentState);
    EXPECT_EQ(static_cast<std::uint32_t>(SERVICE_STOPPED), sim::ServiceStatus(L"Manual")->currentState);
    {
        // The probe runs as a service process of its own, started by the manager.
        std::lock_guard guard(m_seen.lock);
        EXPECT_EQ(L"SYSTEM", m_seen.userName);
        EXPECT_EQ(0u, m_seen.sessionId);
    }
    // Running services are not started again; the failed one is tried again.
    auto again = sim::StartAutomaticServices();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(L"Broken", again[0].name);

    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, ShutdownStopsTheServicesThatAcceptItWithinTheirWaitHints) {
    g_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    // The machine clock runs at real time: the shutdown's wait counts the real time the probe's handler
    // takes too, and short wait hints keep the test quick.
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    // Slow takes shutdown and makes three stop-pending reports 200 ms apart; Deaf takes only stop.
    sim::ScriptService(L"Slow", {0, 0, 3, 200, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN});
    sim::ScriptService(L"Deaf", {0, 0, 0, 1000, SERVICE_ACCEPT_STOP});
    for (const wchar_t* name : {L"Slow", L"Deaf"}) {
        SC_HANDLE h = OpenServiceW(scm, name, SERVICE_START);
        ASSERT_TRUE(StartServiceW(h, 0, nullptr));
        CloseServiceHandle(h);
    }

    auto results = sim::ShutDownServices();
    ASSERT_EQ(3u, results.size());
    // Sorted by name so that the checks do not depend on the order of the results.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(L"Deaf", results[0].name); // not told: it does not take shutdown
    EXPECT_FALSE(results[0].told);
    EXPECT_FALSE(results[0].stopped);
    EXPECT_EQ(L"Probe", results[1].name);
    EXPECT_TRUE(results[1].told && results[1].stopped && !results[1].gaveUp);
    EXPECT_EQ(L"Slow", results[2].name); // three pending reports a wait hint apart
    EXPECT_TRUE(results[2].told && results[2].stopped && !results[2].gaveUp)
        << "given up after " << results[2].milliseconds << " ms";
    // Three reports 200 ms apart give at least 600 ms.
    EXPECT_GE(results[2].milliseconds, 600u);
    EXPECT_EQ(static_cast<std::uint32_t>(SERVICE_RUNNING), sim::ServiceStatus(L"Deaf")->currentState);
    {
        std::lock_guard guard(m_seen.lock);
        ASSERT_FALSE(m_seen.controls.empty());
        EXPECT_EQ(static_cast<DWORD>(SERVICE_CONTROL_SHUTDOWN), m_seen.controls.back().first);
    }
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, ShutdownGivesUpOnAServiceWhoseWaitHintPassesWithoutAReport) {
    g_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    g_stallShutdown = true;
    // At real time: the wait hint of 500 ms is given up on long before the shutdown's whole wait, however
    // slowly the probe's handler runs.
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);

    auto results = sim::ShutDownServices();
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(results[0].told);
    EXPECT_FALSE(results[0].stopped);
    EXPECT_TRUE(results[0].gaveUp);
    // Given up on once the 500 ms wait hint passed without a report, well before the shutdown's
    // whole wait.
    EXPECT_GE(results[0].milliseconds, 500u);
    EXPECT_LT(results[0].milliseconds, static_cast<std::uint64_t>(sim::kShutdownWaitMs));

    g_stallShutdown = false;
    // The stall is lifted, so this stop ends the service and its threads before TearDown.
    EXPECT_EQ(static_cast<std::uint32_t>(NO_ERROR), sim::SendServiceControl(L"Probe", SERVICE_CONTROL_STOP));
    WaitForState(SERVICE_STOPPED);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, NoServiceStartsFromTheShutdownUntilTheNextBoot) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    sim::ShutDownServices();
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    // After a shutdown, starts are refused with ERROR_SHUTDOWN_IN_PROGRESS.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHUTDOWN_IN_PROGRESS), GetLastError());
    EXPECT_EQ(static_cast<std::uint32_t>(SERVICE_STOPPED), sim::ServiceStatus(L"Probe")->currentState);
    // The machine boots again.
    sim::StartAutomaticServices();
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    EXPECT_EQ(static_cast<std::uint32_t>(NO_ERROR), sim::SendServiceControl(L"Probe", SERVICE_CONTROL_STOP));
    WaitForState(SERVICE_STOPPED);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, PowerEventsReachTheServicesThatAcceptThemOnTheirDispatcher) {
    g_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    // The list checked below shows an automatic wake sends one resume event and a wake by the user
    // sends two.
    sim::Suspend();
    sim::Resume(sim::Wake::Automatic);
    sim::Suspend();
    sim::Resume(sim::Wake::ByUser);
    // Any power event type reaches the service through a control.
    EXPECT_EQ(static_cast<std::uint32_t>(NO_ERROR),
              sim::SendServiceControl(L"Probe", SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE));
    {
        std::lock_guard guard(m_seen.lock);
        // Two suspends, three resume events and the control sent directly make six.
        ASSERT_EQ(6u, m_seen.controls.size());
        for (auto& c : m_seen.controls) {
            EXPECT_EQ(static_cast<DWORD>(SERVICE_CONTROL_POWEREVENT), c.first);
            EXPECT_EQ(m_seen.dispatcherThread, c.second);
        }
        EXPECT_EQ(
            (std::vector<DWORD>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMSUSPEND,
                                PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND, PBT_APMPOWERSTATUSCHANGE}),
            m_seen.eventTypes);
    }
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, PowerEventsSkipServicesThatDoNotAcceptThem) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    sim::Suspend();
    // The service accepts only stop by default, so it gets no power event.
    sim::Resume();
    {
        std::lock_guard guard(m_seen.lock);
        EXPECT_TRUE(m_seen.controls.empty());
    }
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

// The system fills a broadcast's dbch_size: a block that claims more than it holds, or is shorter than the
// header, never reaches a handler, which reads as many bytes as the header claims.
TEST_F(Services, DeviceEventsHandTheirBlockAsGivenUnlessItClaimsMoreThanItHolds) {
    SC_HANDLE scm = Manager();
    SC_HANDLE service = CreateProbe(scm);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    WaitForState(SERVICE_RUNNING);
    const std::vector<std::vector<std::uint8_t>> refused{
        {0x10, 0, 0, 0},                                  // a size alone, claiming 16
        {16, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0},            // a header that claims 16
        {8, 0, 0, 0, 5, 0, 0, 0},                         // shorter than the header
        {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0, 0, 0, 0, 0}, // claims 4 GiB
    };
    // Each refused block is turned down before any handler runs, so none is recorded.
    for (const auto& block : refused)
        EXPECT_EQ(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER),
                  sim::SendDeviceEvent(L"Probe", 0x8000, block));
    {
        std::lock_guard guard(m_seen.lock);
        EXPECT_TRUE(m_seen.controls.empty());
    }
    // A block of 16 bytes whose header claims 12, and a block whose size says 0.
    const std::vector<std::uint8_t> shortOfIt{12, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7};
    const std::vector<std::uint8_t> empty{0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(static_cast<std::uint32_t>(NO_ERROR), sim::SendDeviceEvent(L"Probe", 0x8000, shortOfIt));
    // An empty block reaches the handler as a null pointer.
    EXPECT_EQ(static_cast<std::uint32_t>(NO_ERROR), sim::SendDeviceEvent(L"Probe", 0x0007, {}));
    // A size of 0 makes the handler copy no bytes.
    EXPECT_EQ(static_cast<std::uint32_t>(NO_ERROR), sim::SendDeviceEvent(L"Probe", 0x8004, empty));
    {
        std::lock_guard guard(m_seen.lock);
        ASSERT_EQ(3u, m_seen.controls.size());
        EXPECT_EQ(static_cast<DWORD>(SERVICE_CONTROL_DEVICEEVENT), m_seen.controls[0].first);
        EXPECT_EQ((std::vector<DWORD>{0x8000, 0x0007, 0x8004}), m_seen.eventTypes);
        EXPECT_EQ((std::vector<bool>{false, true, false}), m_seen.eventDataNull);
        // Only the 12 bytes the header claims are read, not the 4 that follow.
        EXPECT_EQ(12u, m_seen.eventData[0].size()); // the handler reads what the header claims
        EXPECT_TRUE(std::equal(m_seen.eventData[0].begin(), m_seen.eventData[0].end(), shortOfIt.begin()));
        EXPECT_TRUE(m_seen.eventData[2].empty());
    }
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    WaitForState(SERVICE_STOPPED);
    // Once its dispatcher returned, the stopped service takes no device event.
    for (int i = 0; i < 500 && sim::ServiceThreadsAlive(L"Probe") > 0; ++i)
        Sleep(10);
    // With its dispatcher gone, the device event is refused with ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE),
              sim::SendDeviceEvent(L"Probe", 0x8000, shortOfIt));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

TEST_F(Services, ScriptedStartsThatStallOrNeverEndStayPending) {
    // One start stalls at its third of five checkpoints, one every 1000 ms; the other adds a
    // checkpoint every 500 ms and never ends.
    sim::ScriptService(sim::kWendalServiceName,
                       {.startCheckPoints = 5, .waitHintMs = 1000, .startStallsAtCheckPoint = 3});
    sim::ScriptService(sim::kDekkardServiceName, {.waitHintMs = 500, .startNeverEnds = true});
    SC_HANDLE scm = Manager();
    SC_HANDLE stalls = OpenServiceW(scm, L"Wendal Service", SERVICE_ALL_ACCESS);
    SC_HANDLE endless = OpenServiceW(scm, L"Qv Dekkard Service", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceW(stalls, 0, nullptr));
    ASSERT_TRUE(StartServiceW(endless, 0, nullptr));
    sim::AdvanceClock(60000);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(stalls, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), status.dwCurrentState);
    EXPECT_EQ(3u, status.dwCheckPoint);
    EXPECT_EQ(1000u, status.dwWaitHint);
    EXPECT_TRUE(QueryServiceStatus(endless, &status));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_START_PENDING), status.dwCurrentState);
    // 60000 ms at one checkpoint every 500 ms gives at least 120.
    EXPECT_GE(status.dwCheckPoint, 120u);
    EXPECT_EQ(500u, status.dwWaitHint);
    // A disabled sibling does not start.
    sim::SetRegistryDword(L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Wendal Service", L"Start",
                          SERVICE_DISABLED);
    // Forced to stopped, so the start gets as far as the disabled check.
    sim::SetServiceState(sim::kWendalServiceName, SERVICE_STOPPED);
    SetLastError(0);
    EXPECT_FALSE(StartServiceW(stalls, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_DISABLED), GetLastError());
    CloseServiceHandle(stalls);
    CloseServiceHandle(endless);
    CloseServiceHandle(scm);
}

class PowerStatus : public SimTest {};

TEST_F(PowerStatus, ReportsTheLineAndBatteryTheMachineIsGivenAndCanFail) {
    SYSTEM_POWER_STATUS status{};
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    // The machine starts on line power with a high battery.
    EXPECT_EQ(AC_LINE_ONLINE, status.ACLineStatus);
    EXPECT_EQ(BATTERY_FLAG_HIGH, status.BatteryFlag);
    sim::SetSystemPowerStatus(AC_LINE_OFFLINE, BATTERY_FLAG_CRITICAL | BATTERY_FLAG_LOW);
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(AC_LINE_OFFLINE, status.ACLineStatus);
    EXPECT_EQ(BATTERY_FLAG_CRITICAL | BATTERY_FLAG_LOW, status.BatteryFlag);
    sim::SetSystemPowerStatus(AC_LINE_UNKNOWN, BATTERY_FLAG_UNKNOWN);
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(AC_LINE_UNKNOWN, status.ACLineStatus);
    // The first call after this fails with ERROR_GEN_FAILURE.
    sim::FailCall("GetSystemPowerStatus", 1, ERROR_GEN_FAILURE);
    SetLastError(0);
    EXPECT_FALSE(GetSystemPowerStatus(&status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
}

} // namespace
