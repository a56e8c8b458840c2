// Windows, classes, messages and queues as a Windows program sees them.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// One message as RecordingProc received it, kept in the order of arrival.
struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Set only on the test thread; because it is thread_local it is null on every other thread, so
// messages handled there go unrecorded.
thread_local std::vector<Seen>* t_seen = nullptr;
// Plain globals seen by every thread; SetUp resets them to the accepting answers TRUE and 0 before
// each test.
LRESULT t_answerNcCreate = TRUE;
LRESULT t_answerCreate = 0;

// Records the message, then answers: WM_NCCREATE with t_answerNcCreate when a test set it to
// something other than TRUE, WM_CREATE with t_answerCreate, WM_APP + 1 with twice wParam (21 gives
// 42), and anything else by default handling.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (t_seen)
        t_seen->push_back({msg, wParam, lParam});
    if (msg == WM_NCCREATE && t_answerNcCreate != TRUE)
        return t_answerNcCreate;
    if (msg == WM_CREATE)
        return t_answerCreate;
    if (msg == WM_APP + 1)
        return static_cast<LRESULT>(wParam * 2);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = L"QvWindowsTestClass";
        // Registration fails while a class of this name still exists, so TearDown must unregister
        // it for the next test's SetUp to pass.
        ASSERT_NE(RegisterClassExW(&wc), 0);
        t_seen = &m_seen;
        t_answerNcCreate = TRUE;
        t_answerCreate = 0;
    }
    void TearDown() override {
        // Recording stops before the queue is drained, so messages handled after the test no
        // longer go into this fixture's vector, and nothing left queued reaches the next test.
        t_seen = nullptr;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        UnregisterClassW(L"QvWindowsTestClass", nullptr);
    }
    // param reaches the window procedure as lpCreateParams of the CREATESTRUCTW; the result is
    // null when the procedure refuses creation.
    HWND Create(LPVOID param = nullptr) {
        return CreateWindowExW(0, L"QvWindowsTestClass", L"Title", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, param);
    }
    std::vector<UINT> Messages() const {
        std::vector<UINT> result;
        for (auto& s : m_seen)
            result.push_back(s.message);
        return result;
    }
    bool SawMessage(UINT message) const {
        for (auto& s : m_seen)
            if (s.message == message)
                return true;
        return false;
    }
    std::vector<Seen> m_seen;
};

TEST(RegisterWindowMessage, SameTextWithoutRegardToCaseGivesSameIdInRange) {
    UINT a = RegisterWindowMessageW(L"UWM_QV_TEST_MESSAGE-1234");
    UINT b = RegisterWindowMessageW(L"uwm_qv_test_message-1234");
    UINT c = RegisterWindowMessageW(L"UWM_QV_OTHER_MESSAGE");
    // Registered messages take ids from 0xC000 to 0xFFFF, and texts that differ only in case share
    // one id.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(WindowsTest, RegisteringAClassTwiceFails) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    // The name differs from SetUp's only in case, and class names are compared without case, so
    // this counts as a second registration.
    wc.lpszClassName = L"qvwindowstestclass";
    SetLastError(0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_FALSE(UnregisterClassW(L"QvNoSuchClass", nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST_F(WindowsTest, CreateAndDestroySendTheirMessagesInOrder) {
    int marker = 7;
    HWND hwnd = Create(&marker);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_GE(m_seen.size(), 2u);
    // A window with a sizing border is first asked for its size limits; then creation begins.
    size_t first = m_seen[0].message == WM_GETMINMAXINFO ? 1 : 0;
    EXPECT_EQ(m_seen[first].message, static_cast<UINT>(WM_NCCREATE));
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(m_seen[0].lParam);
    (void)cs; // only valid during the call
    EXPECT_TRUE(SawMessage(WM_CREATE));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    wchar_t title[16];
    // The count excludes the terminator: "Title" gives 5.
    EXPECT_EQ(GetWindowTextW(hwnd, title, 16), 5);
    EXPECT_STREQ(title, L"Title");
    m_seen.clear();
    EXPECT_TRUE(DestroyWindow(hwnd));
    auto messages = Messages();
    auto destroy = std::find(messages.begin(), messages.end(), static_cast<UINT>(WM_DESTROY));
    auto ncdestroy = std::find(messages.begin(), messages.end(), static_cast<UINT>(WM_NCDESTROY));
    ASSERT_NE(destroy, messages.end());
    ASSERT_NE(ncdestroy, messages.end());
    EXPECT_LT(destroy, ncdestroy);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(WindowsTest, DestroyingAGoneWindowFails) {
    QV_SKIP_UNDER_WINE("DestroyWindow answers ERROR_ACCESS_DENIED for a window that no longer exists");
    HWND hwnd = Create();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(DestroyWindow(hwnd));
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowsTest, CreationFailsWhenTheWindowProcedureRefuses) {
    struct Case {
        LRESULT ncCreate;
        LRESULT create;
    };
    // Either refusal stops creation: FALSE from WM_NCCREATE, or -1 from WM_CREATE after
    // WM_NCCREATE accepted.
    for (Case c : {Case{FALSE, 0}, Case{TRUE, -1}}) {
        t_answerNcCreate = c.ncCreate;
        t_answerCreate = c.create;
        EXPECT_EQ(Create(), nullptr) << c.ncCreate << " " << c.create;
    }
}

TEST_F(WindowsTest, UserDataAndSubclassing) {
    HWND hwnd = Create();
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0x1234);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0x1234);
    // Static so the lambda below needs no capture and can convert to a WNDPROC.
    static WNDPROC previous = nullptr;
    WNDPROC sub = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_APP + 1)
            return 99;
        return CallWindowProcW(previous, h, m, w, l);
    };
    previous =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(sub)));
    EXPECT_EQ(previous, RecordingProc);
    // The subclass answers WM_APP + 1 itself with 99; once the old procedure is put back,
    // RecordingProc answers 5 * 2 = 10.
    EXPECT_EQ(SendMessageW(hwnd, WM_APP + 1, 5, 0), 99);
    SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    EXPECT_EQ(SendMessageW(hwnd, WM_APP + 1, 5, 0), 10);
    DestroyWindow(hwnd);
    SetLastError(0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowsTest, WindowTextIsCutToTheBuffer) {
    HWND hwnd = Create();
    EXPECT_TRUE(SetWindowTextW(hwnd, L"Hello World"));
    EXPECT_EQ(GetWindowTextLengthW(hwnd), 11);
    wchar_t small[6];
    // A six-character buffer takes five characters and the terminator, so the eleven of "Hello
    // World" are cut to "Hello".
    EXPECT_EQ(GetWindowTextW(hwnd, small, 6), 5);
    EXPECT_STREQ(small, L"Hello");
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, SetIconAnswersThePreviousIcon) {
    HWND hwnd = Create();
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    ASSERT_NE(icon, nullptr);
    // WM_SETICON answers the icon it replaces: none the first time, then the icon that sending 0
    // removes.
    EXPECT_EQ(SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)), 0);
    EXPECT_EQ(SendMessageW(hwnd, WM_SETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, PostedMessagesAreTakenInOrderAndQuitEndsTheLoop) {
    HWND hwnd = Create();
    EXPECT_TRUE(PostMessageW(hwnd, WM_APP + 2, 1, 0));
    EXPECT_TRUE(PostMessageW(hwnd, WM_APP + 3, 2, 0));
    MSG msg;
    // PM_NOREMOVE only looks at the first message in the range, leaving both in the queue for the
    // loop.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_APP + 2, WM_APP + 3, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 2));
    // WM_QUIT is handed out only once the posted messages are taken, so the loop sees both
    // application messages before GetMessageW answers 0.
    PostQuitMessage(42);
    std::vector<UINT> taken;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        taken.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 42u);
    ASSERT_GE(taken.size(), 2u);
    EXPECT_EQ(taken[taken.size() - 2], static_cast<UINT>(WM_APP + 2));
    EXPECT_EQ(taken.back(), static_cast<UINT>(WM_APP + 3));
    EXPECT_TRUE(SawMessage(WM_APP + 3));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
}

TEST_F(WindowsTest, BadWindowsAndThreadsAreRefused) {
    HWND gone = Create();
    DestroyWindow(gone);
    MSG msg;
    // GetMessageW answers -1 on an invalid window, which is why the loops here test for > 0 rather
    // than for nonzero.
    EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageW(gone, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowsTest, PostingToThreadZeroIsRefused) {
    QV_SKIP_UNDER_WINE("PostThreadMessageW to thread id 0 succeeds");
    EXPECT_FALSE(PostThreadMessageW(0, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST_F(WindowsTest, CloseDestroysByDefault) {
    HWND hwnd = Create();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
}

// A window on a thread of its own: messages sent from here are handled there, when that thread takes
// messages, while this thread waits.
TEST_F(WindowsTest, SendingAcrossThreadsRunsOnTheWindowsThread) {
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<bool> created{false};
    std::atomic<bool> pump{false};
    std::atomic<bool> handledHere{false};
    // The window belongs to the worker's thread; the worker takes no messages until pump is set,
    // so a message sent to it from here must wait.
    std::thread worker([&] {
        HWND h = Create();
        hwnd = h;
        created = true;
        if (!h)
            return;
        while (!pump)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        DestroyWindow(h);
    });
    while (!created)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The worker is joined before FAIL returns from the test, since destroying a joinable
    // std::thread ends the program.
    if (!hwnd) {
        worker.join();
        FAIL() << "the worker thread could not create its window";
    }
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(hwnd, &pid), 0u);
    // A window cannot be destroyed from a thread other than its own, which gives
    // ERROR_ACCESS_DENIED.
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Sets handledHere before pump, after 50 ms, so the worker can answer only once handledHere is
    // true.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        handledHere = true;
        pump = true;
    });
    // Blocks until the worker dispatches the message; RecordingProc runs on that thread and
    // doubles 21 to 42.
    EXPECT_EQ(SendMessageW(hwnd, WM_APP + 1, 21, 0), 42);
    EXPECT_TRUE(handledHere); // the answer came only once the window's thread took messages
    DWORD tid = GetWindowThreadProcessId(hwnd, nullptr);
    // WM_QUIT ends the worker's GetMessageW loop; the worker then destroys its window, so after
    // the join the window is gone.
    EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
    releaser.join();
    worker.join();
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST(UILanguage, ThreadLanguageCanBeSetAndReset) {
    QV_SKIP_UNDER_WINE("SetThreadUILanguage answers the language but leaves the thread's language unchanged");
    LANGID user = GetUserDefaultUILanguage();
    EXPECT_EQ(GetThreadUILanguage(), user);
    // The language is set for this thread only: another thread still reads the user default, and
    // setting 0 puts this thread back on it.
    EXPECT_EQ(SetThreadUILanguage(0x0407), 0x0407);
    EXPECT_EQ(GetThreadUILanguage(), 0x0407);
    std::thread([&] { EXPECT_EQ(GetThreadUILanguage(), user); }).join();
    SetThreadUILanguage(0);
    EXPECT_EQ(GetThreadUILanguage(), user);
}

TEST(CommonControls, InitNeedsTheStructureSize) {
    INITCOMMONCONTROLSEX good{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
    INITCOMMONCONTROLSEX bad{0, ICC_WIN95_CLASSES};
    EXPECT_TRUE(InitCommonControlsEx(&good));
    EXPECT_FALSE(InitCommonControlsEx(&bad));
}

TEST(Icons, SystemIconsLoadAndBadHandlesAreRefused) {
    EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_FALSE(DestroyIcon(reinterpret_cast<HICON>(static_cast<UINT_PTR>(0x7777770))));
}

} // namespace
