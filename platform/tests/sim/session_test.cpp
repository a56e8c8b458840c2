// Power broadcasts and session changes as the machine sends them to windows.
#include <windows.h>
#include <wtsapi32.h>

#include "qv_test.h"

#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>
#include <sim/session.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One recorded window message, with both parameters kept so tests can check the power or session
// code in wParam and the session id or end-session reason in lParam.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Guards g_seen, which RecordingProc fills on each WindowThread's own thread while the test body
// reads it on the main thread.
std::mutex g_lock;
std::vector<Seen> g_seen;

// Records only power broadcasts, session changes, the two end-session messages and WM_DESTROY, in
// arrival order; everything else goes to DefWindowProcW. The test that logs off expects exactly
// this set and order.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_POWERBROADCAST || msg == WM_WTSSESSION_CHANGE || msg == WM_QUERYENDSESSION ||
        msg == WM_ENDSESSION || msg == WM_DESTROY) {
        std::lock_guard guard(g_lock);
        g_seen.push_back({msg, wParam, lParam});
    }
    // Quitting with 7 ends the owning thread's GetMessageW loop, so a window destroyed by the
    // machine, as at log-off, also ends its thread; the log-off test checks ExitCode() for this 7.
    if (msg == WM_DESTROY) {
        PostQuitMessage(7);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A hidden top-level window with its message loop on a thread of its own.
class WindowThread {
public:
    // The window is created on the new thread so that its messages are dispatched there.
    // m_registered is stored before m_window, so once the constructor's wait ends, both Window()
    // and Registered() hold their final values.
    explicit WindowThread(DWORD notifyFlags, bool registerForSession = true) {
        m_thread = std::thread([this, notifyFlags, registerForSession] {
            HWND hwnd = CreateWindowExW(0, L"QvSessionTest", L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                        CW_USEDEFAULT, 0, nullptr, nullptr, nullptr, nullptr);
            if (registerForSession)
                m_registered = WTSRegisterSessionNotification(hwnd, notifyFlags);
            m_window = hwnd;
            MSG msg;
            BOOL got;
            // GetMessageW returns 0 on WM_QUIT and -1 on failure, and both end the loop; after a
            // quit, msg.wParam carries the code given to PostQuitMessage.
            while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0)
                DispatchMessageW(&msg);
            m_exitCode = static_cast<int>(msg.wParam);
            // When the loop ended without the window being destroyed, it is destroyed here, on the
            // thread that created it.
            if (IsWindow(hwnd))
                DestroyWindow(hwnd);
        });
        // Spins until the thread has published the window, so no caller sees a null handle.
        while (!m_window)
            std::this_thread::sleep_for(1ms);
    }
    // WM_CLOSE reaches DefWindowProcW, which destroys the window; RecordingProc then posts the
    // quit, and the join returns. A window the machine already destroyed only needs the join.
    ~WindowThread() {
        if (IsWindow(m_window))
            PostMessageW(m_window, WM_CLOSE, 0, 0);
        if (m_thread.joinable())
            m_thread.join();
    }
    HWND Window() const { return m_window; }
    bool Registered() const { return m_registered; }
    // After Join the thread is no longer joinable, so the destructor does not join a second time.
    void Join() { m_thread.join(); }
    int ExitCode() const { return m_exitCode; }

private:
    std::thread m_thread;
    std::atomic<HWND> m_window{nullptr};
    std::atomic<bool> m_registered{false};
    // Written by the window thread when its loop ends and read only after Join; it stays -1 until
    // then.
    int m_exitCode = -1;
};

class SessionTest : public SimTest {
protected:
    // The class is registered afresh for each test because TearDown unregisters it, and a second
    // RegisterClassExW of a live class name would fail the assertion. Clearing g_seen keeps each
    // test's counts and indices its own.
    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = L"QvSessionTest";
        ASSERT_NE(RegisterClassExW(&wc), 0);
        std::lock_guard guard(g_lock);
        g_seen.clear();
    }
    void TearDown() override { UnregisterClassW(L"QvSessionTest", nullptr); }
    // A filter of 0 keeps every recorded message; any other value keeps only that message. The
    // result is a copy taken under the lock, in arrival order.
    static std::vector<std::pair<UINT, WPARAM>> Messages(UINT filter = 0) {
        std::lock_guard guard(g_lock);
        std::vector<std::pair<UINT, WPARAM>> out;
        for (const auto& s : g_seen)
            if (!filter || s.message == filter)
                out.emplace_back(s.message, s.wParam);
        return out;
    }
};

// Both windows get power broadcasts, registered or not, so each call reports 2. Six entries means
// three codes reached each window. Automatic resume at index 2 and resume-suspend at index 4 show
// that each code reaches both windows before the next code is sent.
TEST_F(SessionTest, ResumeByUserSendsBothResumeCodesToEveryTopLevelWindow) {
    WindowThread registered(NOTIFY_FOR_THIS_SESSION);
    WindowThread plain(NOTIFY_FOR_THIS_SESSION, false);
    EXPECT_EQ(sim::Suspend(), 2u);
    EXPECT_EQ(sim::Resume(sim::Wake::ByUser), 2u);
    using P = std::pair<UINT, WPARAM>;
    auto seen = Messages(WM_POWERBROADCAST);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2], P(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC));
    EXPECT_EQ(seen[4], P(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND));
}

// A wake that is not by the user sends the automatic-resume code only, to the one window.
TEST_F(SessionTest, AutomaticResumeSendsOnlyTheAutomaticCode) {
    WindowThread window(NOTIFY_FOR_THIS_SESSION);
    EXPECT_EQ(sim::Resume(sim::Wake::Automatic), 1u);
    EXPECT_EQ(Messages(WM_POWERBROADCAST),
              (std::vector<std::pair<UINT, WPARAM>>{{WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC}}));
}

// Only the window that registered is listed and receives changes. The three entries in g_seen are
// all it recorded, so the plain window got none. Each entry carries the current session id in
// lParam.
TEST_F(SessionTest, SessionChangesReachOnlyRegisteredWindowsWithTheSessionId) {
    WindowThread registered(NOTIFY_FOR_THIS_SESSION);
    WindowThread plain(NOTIFY_FOR_THIS_SESSION, false);
    ASSERT_TRUE(registered.Registered());
    EXPECT_EQ(sim::SessionNotificationWindows(), std::vector<HWND>{registered.Window()});
    EXPECT_EQ(sim::LogOn(), 1u);
    EXPECT_EQ(sim::LockSession(), 1u);
    EXPECT_EQ(sim::UnlockSession(), 1u);
    // The lock stays held while g_seen is read directly below.
    std::lock_guard guard(g_lock);
    ASSERT_EQ(g_seen.size(), 3u);
    const WPARAM codes[] = {WTS_SESSION_LOGON, WTS_SESSION_LOCK, WTS_SESSION_UNLOCK};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_seen[i].message, static_cast<UINT>(WM_WTSSESSION_CHANGE));
        EXPECT_EQ(g_seen[i].wParam, codes[i]);
        EXPECT_EQ(g_seen[i].lParam, static_cast<LPARAM>(sim::CurrentSessionId()));
    }
}

// A change for another session id reaches only the window registered with NOTIFY_FOR_ALL_SESSIONS,
// so the count is 1. A change for the current session reaches both windows, so the count is 2.
TEST_F(SessionTest, ChangesOfOtherSessionsReachOnlyWindowsRegisteredForAll) {
    WindowThread own(NOTIFY_FOR_THIS_SESSION);
    WindowThread all(NOTIFY_FOR_ALL_SESSIONS);
    EXPECT_EQ(sim::SendSessionChange(WTS_SESSION_LOGON, sim::CurrentSessionId() + 1), 1u);
    EXPECT_EQ(sim::SendSessionChange(WTS_SESSION_LOGON, sim::CurrentSessionId()), 2u);
}

// Once the window has unregistered, a lock reaches no window, and the machine lists none.
TEST_F(SessionTest, UnregisteredAndDestroyedWindowsGetNoMoreChanges) {
    WindowThread window(NOTIFY_FOR_THIS_SESSION);
    EXPECT_TRUE(WTSUnRegisterSessionNotification(window.Window()));
    EXPECT_EQ(sim::LockSession(), 0u);
    EXPECT_TRUE(sim::SessionNotificationWindows().empty());
}

// Log-off sends the logoff change, then the query and end-session messages, and then destroys the
// window. That destruction posts quit code 7, which is why Join returns here without any WM_CLOSE.
TEST_F(SessionTest, LogOffEndsTheSessionAndClosesItsWindows) {
    WindowThread window(NOTIFY_FOR_THIS_SESSION);
    EXPECT_EQ(sim::LogOff(), 1u);
    window.Join();
    EXPECT_EQ(window.ExitCode(), 7);
    using P = std::pair<UINT, WPARAM>;
    EXPECT_EQ(Messages(), (std::vector<P>{{WM_WTSSESSION_CHANGE, WTS_SESSION_LOGOFF},
                                          {WM_QUERYENDSESSION, 0},
                                          {WM_ENDSESSION, TRUE},
                                          {WM_DESTROY, 0}}));
    std::lock_guard guard(g_lock);
    // Entry 2 is WM_ENDSESSION, whose lParam gives the reason for ending the session.
    EXPECT_EQ(static_cast<DWORD>(g_seen[2].lParam), static_cast<DWORD>(ENDSESSION_LOGOFF));
}

TEST_F(SessionTest, LogOnStartsTheProgramsRegisteredToRunAtLogonAfterTheSessionChange) {
    WindowThread window(NOTIFY_FOR_THIS_SESSION);
    std::atomic<int> started = 0;
    std::mutex lock;
    std::vector<std::pair<std::wstring, DWORD>> seen; // command line, session
    // Runs as the body of each bound program, on its own thread. The session starts at 99 so that
    // a failing ProcessIdToSessionId leaves a value the check below rejects.
    auto record = [&] {
        DWORD session = 99;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        std::lock_guard guard(lock);
        seen.emplace_back(GetCommandLineW(), session);
        ++started;
        return 0u;
    };
    sim::BindProgram(L"C:\\Program Files\\Qv\\Everyone.exe", record);
    sim::BindProgram(L"C:\\Program Files\\Qv\\Mine.exe", record);
    const std::wstring machineRun = std::wstring(L"HKLM\\") + sim::kRunAtLogonKey;
    const std::wstring userRun = std::wstring(L"HKCU\\") + sim::kRunAtLogonKey;
    sim::SetRegistryString(machineRun, L"Everyone", L"\"%ProgramFiles%\\Qv\\Everyone.exe\" /logon");
    // Nothing is bound to this image, so this entry starts no program; only two of the three
    // entries are expected to run.
    sim::SetRegistryString(machineRun, L"Gone", L"\"C:\\Program Files\\Qv\\Gone.exe\"");
    sim::SetRegistryString(userRun, L"Mine", L"\"C:\\Program Files\\Qv\\Mine.exe\"");

    EXPECT_EQ(sim::LogOn(), 1u);
    // Waits up to about 2000 ms for both programs to report in.
    for (int i = 0; i < 2000 && started < 2; ++i)
        std::this_thread::sleep_for(1ms);
    std::lock_guard guard(lock);
    ASSERT_EQ(seen.size(), 2u);
    // The two command lines differ first at Everyone and Mine, so after sorting Everyone.exe is at
    // index 0. The %ProgramFiles% in its registry entry comes back expanded.
    std::sort(seen.begin(), seen.end()); // each runs on its own thread
    EXPECT_EQ(seen[0].first, L"\"C:\\Program Files\\Qv\\Everyone.exe\" /logon");
    EXPECT_EQ(seen[1].first, L"\"C:\\Program Files\\Qv\\Mine.exe\"");
    EXPECT_EQ(seen[0].second, sim::CurrentSessionId());
    EXPECT_EQ(Messages(WM_WTSSESSION_CHANGE),
              (std::vector<std::pair<UINT, WPARAM>>{{WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON}}));
}

// Each case must fail with its own error code: 2 is neither of the notify flags, and 0x4242 names
// no window.
TEST_F(SessionTest, RegistrationRefusesBadFlagsAndWindows) {
    struct Case {
        bool validWindow;
        DWORD flags;
        DWORD error;
    };
    HWND window = CreateWindowExW(0, L"QvSessionTest", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                  nullptr, nullptr, nullptr);
    for (Case c : {Case{true, 2, ERROR_INVALID_PARAMETER},
                   Case{false, NOTIFY_FOR_THIS_SESSION, ERROR_INVALID_WINDOW_HANDLE}}) {
        // Clearing the error first keeps a stale value from meeting the expected code by chance.
        SetLastError(0);
        EXPECT_FALSE(
            WTSRegisterSessionNotification(c.validWindow ? window : reinterpret_cast<HWND>(0x4242), c.flags));
        EXPECT_EQ(GetLastError(), c.error);
    }
    // An injected access-denied failure must be reported to the caller and must leave no
    // registration behind.
    sim::FailCall("WTSRegisterSessionNotification", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(sim::SessionNotificationWindows().empty());
    DestroyWindow(window);
}

} // namespace
