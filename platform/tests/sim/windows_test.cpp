// Module resources, dialogs and their backend, message boxes, the shell and broadcasts on the machine.
#include <windows.h>
#include <commctrl.h>
#include <qvresource.h>

#include <qv_test.h>
#include <sim/desktop.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Id of the only dialog resource registered below. DialogFailures uses 999 for an id that does not
// exist.
constexpr UINT kDialog = 200;
// kEdit is the first tab stop and so gets focus by default. kOther ends the dialog with its own
// id, and kLink is the control whose clicks the procedure counts.
constexpr int kEdit = 1000, kLink = 1001, kOther = 1002;

// Resources of this test program: strings in a few languages, a dialog, an icon, accelerators, data.
const HMODULE g_module = [] {
    // Registration runs while namespace statics are initialized, before any test. It returns the
    // handle the resources are bound to, which must equal the program module, so lookups with a
    // null module find them.
    qvp::ModuleResources r;
    // String ids fall into blocks of sixteen (100 in 96–111, 200 in 192–207, 300 in 288–303). The
    // fallback cases below pick a whole block by language before looking for the id inside it.
    r.strings = {
        {0x0409, 100, L"Hello"},   {0x0407, 100, L"Hallo"},       {0x0007, 100, L"Hallo neutral"},
        {0x0807, 100, L"Grüezi"},  {0x0000, 100, L"Neutral"},     {0x0409, 101, L"Only English"},
        {0x040C, 100, L"Bonjour"}, {0x0409, 200, L"Other block"}, {0x0416, 300, L"Só português"},
    };
    qvp::DialogResource d;
    d.name = qvp::ResourceName(static_cast<WORD>(kDialog));
    d.language = 0x0409;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    d.exStyle = 0;
    d.x = d.y = 0;
    d.cx = 200;
    d.cy = 100;
    d.caption = L"Test dialog";
    d.fontName = L"MS Shell Dlg";
    d.fontPoints = 8;
    // Order matters: the first WS_TABSTOP control gets the initial focus, and OK is the default
    // push button Enter presses. In the link markup, the first item carries an href and the second
    // only an id.
    d.controls = {
        {kEdit, L"Edit", L"text", ES_READONLY | WS_TABSTOP, 5, 5, 100, 20},
        {IDOK, L"Button", L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 5, 30, 50, 14},
        {kOther, L"Button", L"Other", BS_PUSHBUTTON | WS_TABSTOP, 60, 30, 50, 14},
        {IDCANCEL, L"Button", L"Cancel", BS_PUSHBUTTON | WS_TABSTOP, 115, 30, 50, 14},
        {kLink, WC_LINK, L"See <a href=\"https://a.example\">A</a> and <a id=\"b\">B</a>", WS_TABSTOP, 5, 50,
         100, 14},
    };
    r.dialogs.push_back(d);
    // Icon 7 holds three images whose first two values are 32, 16 and 48. LoadImageW below asks
    // for a 16 by 16 image.
    r.icons.push_back({qvp::ResourceName(static_cast<WORD>(7)), {{32, 32, 32}, {16, 16, 32}, {48, 48, 32}}});
    // The same Alt+VK_OEM_2 to command 104 entry is built again by hand in the last test.
    r.accelerators.push_back({qvp::ResourceName(static_cast<WORD>(9)), {{FVIRTKEY | FALT, VK_OEM_2, 104}}});
    // Raw data of type 300, name 107 and one language, four bytes long. FindResourceW takes name
    // before type, while FindResourceExW takes type first.
    r.data.push_back({qvp::ResourceName(static_cast<WORD>(300)),
                      qvp::ResourceName(static_cast<WORD>(107)),
                      0x0409,
                      {1, 2, 3, 4}});
    return qvp::RegisterModuleResources(r);
}();

std::wstring Load(LANGID language, UINT id, int size = 64) {
    // The thread UI language steers which block LoadStringW picks. It is reset to 0 afterwards so
    // one case cannot affect the next.
    SetThreadUILanguage(language);
    std::vector<wchar_t> buffer(static_cast<size_t>(size));
    int n = LoadStringW(nullptr, id, buffer.data(), size);
    SetThreadUILanguage(0);
    // n counts characters without the terminator. With size 3, "Hello" is cut to two characters
    // plus the terminator, giving "He".
    return std::wstring(buffer.data(), static_cast<size_t>(n));
}

class DesktopTest : public SimTest {};

TEST_F(DesktopTest, ResourcesBelongToTheProgramModule) {
    EXPECT_EQ(g_module, GetModuleHandleW(nullptr));
    wchar_t buffer[16];
    // The count excludes the terminating null.
    EXPECT_EQ(LoadStringW(g_module, 100, buffer, 16), 5);
}

TEST_F(DesktopTest, StringsFollowTheThreadLanguageWithTheFallBackRule) {
    struct Case {
        LANGID language;
        UINT id;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {0x0407, 100, L"Hallo"},         // exact
        {0x0C07, 100, L"Hallo neutral"}, // German (Austria): the neutral German block
        {0x0409, 100, L"Hello"},         // exact
        {0x0809, 100, L"Hello"},         // English (UK): the English block of the lowest id
        {0x0C0C, 100, L"Bonjour"},       // French (Canada): same primary language
        {0x0411, 100, L"Hello"},         // Japanese: English (United States)
        {0x0407, 101, L""},              // the German block of ids 96-111 has no string 101
        {0x0407, 200, L"Other block"},   // ids 192-207 exist only in English
        {0x0409, 300, L"Só português"},  // only block: taken whatever the language
    };
    for (const Case& c : cases)
        EXPECT_EQ(Load(c.language, c.id), c.expected) << std::hex << c.language << " " << std::dec << c.id;
}

TEST_F(DesktopTest, StringsCutToTheBufferOrAnswerAReadOnlyPointer) {
    EXPECT_EQ(Load(0x0409, 100, 3), L"He");
    LPCWSTR text = nullptr;
    // A size of 0 makes the buffer argument receive a read-only pointer into the resource. That
    // text is not null-terminated, hence the explicit length of 5.
    EXPECT_EQ(LoadStringW(nullptr, 100, reinterpret_cast<LPWSTR>(&text), 0), 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text, 5), L"Hello");
    wchar_t buffer[8] = L"x";
    SetLastError(0);
    // A missing id returns 0, still writes an empty string over the old contents, and sets
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(LoadStringW(nullptr, 4000, buffer, 8), 0);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // The forced failure also returns 0, and the last error tells it apart from a missing string.
    sim::FailCall("LoadStringW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LoadStringW(nullptr, 100, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(DesktopTest, RawResourcesIconsAndAccelerators) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(107), MAKEINTRESOURCEW(300));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(nullptr, found), 4u);
    auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    // The fourth of the four registered bytes reads 4.
    EXPECT_EQ(bytes[3], 4);
    EXPECT_NE(FindResourceExW(nullptr, MAKEINTRESOURCEW(300), MAKEINTRESOURCEW(107), 0x0409), nullptr);
    struct Miss {
        LPCWSTR type;
        LPCWSTR name;
        WORD language;
        DWORD error;
    };
    // Each miss is wrong in exactly one of type, name or language, and each gets its own error
    // code.
    const Miss misses[] = {
        {MAKEINTRESOURCEW(301), MAKEINTRESOURCEW(107), 0x0409, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {MAKEINTRESOURCEW(300), MAKEINTRESOURCEW(108), 0x0409, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(300), MAKEINTRESOURCEW(107), 0x0407, ERROR_RESOURCE_LANG_NOT_FOUND}};
    for (const Miss& m : misses) {
        EXPECT_EQ(FindResourceExW(nullptr, m.type, m.name, m.language), nullptr);
        EXPECT_EQ(GetLastError(), m.error);
    }

    HICON shared = LoadIconW(g_module, MAKEINTRESOURCEW(7));
    ASSERT_NE(shared, nullptr);
    // LoadIconW answers the same shared handle each time.
    EXPECT_EQ(LoadIconW(g_module, MAKEINTRESOURCEW(7)), shared);
    // LoadImageW without LR_SHARED yields a separate handle. It can be destroyed once; a second
    // DestroyIcon on it fails.
    HANDLE small = LoadImageW(g_module, MAKEINTRESOURCEW(7), IMAGE_ICON, 16, 16, 0);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(small, shared);
    EXPECT_TRUE(DestroyIcon(static_cast<HICON>(small)));
    EXPECT_FALSE(DestroyIcon(static_cast<HICON>(small)));
    EXPECT_EQ(LoadIconW(g_module, MAKEINTRESOURCEW(8)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

    HACCEL table = LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(9));
    ASSERT_NE(table, nullptr);
    // Loading the same accelerator table twice gives back the same handle.
    EXPECT_EQ(LoadAcceleratorsW(nullptr, MAKEINTRESOURCEW(9)), table);
}

// A dialog run on a thread of its own, with a dialog procedure that records what it saw.
struct DialogRun {
    // The procedure gets no per-run context, so it records into statics. The notice count is
    // atomic because the dialog thread bumps it while the test thread polls it.
    static inline std::atomic<int> s_notices{0};
    static inline std::wstring s_clickedUrl;
    // Read as the WM_INITDIALOG answer. TRUE lets the dialog focus its first tab stop; FALSE means
    // the procedure has set focus itself, here on kOther.
    static inline bool s_initAnswer = true;

    static INT_PTR CALLBACK Proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam) {
        switch (msg) {
        case WM_INITDIALOG:
            if (!s_initAnswer)
                SetFocus(GetDlgItem(dlg, kOther));
            return s_initAnswer;
        case WM_COMMAND:
            // These three ids end the dialog with the id as its result. Other commands, such as
            // ones from the edit, are left unhandled.
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == kOther) {
                EndDialog(dlg, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_NOTIFY: {
            auto* notice = reinterpret_cast<NMLINK*>(lParam);
            if (notice->hdr.code == NM_CLICK && notice->hdr.idFrom == static_cast<UINT_PTR>(kLink)) {
                s_clickedUrl = notice->item.szUrl;
                ++s_notices;
                // DWLP_MSGRESULT carries the notification's answer. Returning TRUE marks the click
                // handled, so the dialog stays open.
                SetWindowLongPtrW(dlg, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
        }
    }

    DialogRun() {
        // What the procedure records starts empty for each run.
        s_notices = 0;
        s_clickedUrl.clear();
        // DialogBoxParamW is modal and only returns when the dialog ends, so it runs on its own
        // thread. WaitForDialog blocks until the simulator reports the window.
        thread = std::thread(
            [this] { result = DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, Proc, 0); });
        dialog = sim::WaitForDialog();
    }
    // If a test stopped before ending the dialog, pressing Escape ends it. Otherwise the join
    // would wait forever.
    ~DialogRun() {
        if (dialog && sim::IsDialogOpen(dialog))
            sim::PressEscape(dialog);
        if (thread.joinable())
            thread.join();
    }
    // Joining first makes the result final before it is read.
    INT_PTR Finish() {
        if (thread.joinable())
            thread.join();
        return result;
    }
    std::atomic<INT_PTR> result{0};
    std::thread thread;
    HWND dialog = nullptr;
};

TEST_F(DesktopTest, DialogsOpenWithTheFirstTabStopFocusedAndEndByKeysAndButtons) {
    struct Case {
        const char* name;
        void (*act)(HWND);
        INT_PTR result;
    };
    const Case cases[] = {
        {"Enter", sim::PressEnter, IDOK},
        {"Esc", sim::PressEscape, IDCANCEL},
        {"close box", sim::CloseDialogBox, IDCANCEL},
        {"click Other", [](HWND d) { sim::ClickDialogControl(d, kOther); }, kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogRun run;
        ASSERT_NE(run.dialog, nullptr);
        EXPECT_EQ(sim::DialogCaption(run.dialog), L"Test dialog");
        EXPECT_EQ(sim::DialogItemText(run.dialog, kEdit), L"text");
        // Focus lands on the read-only edit because it is the first tab stop and the procedure
        // answered TRUE.
        EXPECT_EQ(sim::DialogFocusId(run.dialog), kEdit);
        c.act(run.dialog);
        EXPECT_EQ(run.Finish(), c.result);
        // Once the modal call has returned, the dialog window no longer exists.
        EXPECT_FALSE(IsWindow(run.dialog));
    }
}

TEST_F(DesktopTest, EnterPressesTheFocusedPushButton) {
    // The flag is read on the dialog thread during WM_INITDIALOG. The test restores it once the
    // constructor has returned, so later runs focus normally.
    DialogRun::s_initAnswer = false; // the procedure sets the focus itself
    DialogRun run;
    DialogRun::s_initAnswer = true;
    ASSERT_NE(run.dialog, nullptr);
    EXPECT_EQ(sim::DialogFocusId(run.dialog), kOther);
    // Enter goes to the focused push button rather than the default OK, so the result is kOther.
    sim::PressEnter(run.dialog);
    EXPECT_EQ(run.Finish(), kOther);
}

TEST_F(DesktopTest, LinkItemsComeFromTheMarkupAndClicksReachTheParent) {
    DialogRun run;
    ASSERT_NE(run.dialog, nullptr);
    EXPECT_EQ(sim::DialogLinkUrl(run.dialog, kLink, 0), L"https://a.example");
    // The second item has only an id in the markup, so it starts with an empty URL.
    EXPECT_EQ(sim::DialogLinkUrl(run.dialog, kLink, 1), L"");
    HWND link = GetDlgItem(run.dialog, kLink);
    LITEM item{};
    item.mask = LIF_ITEMINDEX | LIF_URL;
    item.iLink = 1;
    wcscpy(item.szUrl, L"https://b.example");
    EXPECT_TRUE(SendMessageW(link, LM_SETITEM, 0, reinterpret_cast<LPARAM>(&item)));
    // There are only two items (0 and 1), so index 2 is refused.
    item.iLink = 2;
    EXPECT_FALSE(SendMessageW(link, LM_SETITEM, 0, reinterpret_cast<LPARAM>(&item)));
    LITEM read{};
    read.mask = LIF_ITEMINDEX | LIF_URL | LIF_ITEMID;
    read.iLink = 1;
    EXPECT_TRUE(SendMessageW(link, LM_GETITEM, 0, reinterpret_cast<LPARAM>(&read)));
    EXPECT_STREQ(read.szUrl, L"https://b.example");
    EXPECT_STREQ(read.szID, L"b");

    // The click reaches item 0 and is delivered on the dialog thread. The test polls up to 500
    // times 10 ms for the notice.
    sim::ClickDialogControl(run.dialog, kLink);
    for (int i = 0; i < 500 && DialogRun::s_notices == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(DialogRun::s_notices, 1);
    EXPECT_EQ(DialogRun::s_clickedUrl, L"https://a.example");
    // The procedure handled the click without ending the dialog, so it is still open until Enter
    // gives IDOK.
    EXPECT_TRUE(sim::IsDialogOpen(run.dialog));
    sim::PressEnter(run.dialog);
    EXPECT_EQ(run.Finish(), IDOK);
}

TEST_F(DesktopTest, DialogFailures) {
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(999), nullptr, DialogRun::Proc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // The third CreateWindowExW call is the second control's, after the dialog window and the
    // edit.
    sim::FailCall("CreateWindowExW", 3, ERROR_NOT_ENOUGH_MEMORY); // the dialog's second control
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kDialog), nullptr, DialogRun::Proc, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // A dialog whose creation failed partway is neither counted as shown nor leaves any top-level
    // window behind.
    EXPECT_EQ(sim::DialogsShown(), 0u);
    EXPECT_TRUE(sim::TopLevelWindows().empty());
}

TEST_F(DesktopTest, MessageBoxesAreRecordedAndAnswered) {
    // An unanswered box returns its default button: MB_DEFBUTTON2 on Yes/No gives IDNO.
    EXPECT_EQ(MessageBoxW(nullptr, L"Text", L"Caption", MB_YESNO | MB_DEFBUTTON2), IDNO);
    sim::AnswerNextMessageBox(IDCANCEL);
    // The planted answer covers one box only; the next box falls back to its default, IDOK. A null
    // caption is recorded as "Error".
    EXPECT_EQ(MessageBoxW(nullptr, L"Again", nullptr, MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, L"Ok", L"C", MB_OK), IDOK);
    auto boxes = sim::MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, L"Text");
    EXPECT_EQ(boxes[0].caption, L"Caption");
    EXPECT_EQ(boxes[1].caption, L"Error");
    EXPECT_EQ(boxes[1].answer, IDCANCEL);
}

TEST_F(DesktopTest, ShellStartsUrlsKnownItemsAndFilesOnTheDisk) {
    HANDLE file = CreateFileW(L"C:\\Qv\\viewer.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    // The first attempt fails when the folder does not exist, so the folder is made and the file
    // created again.
    if (file == INVALID_HANDLE_VALUE) {
        CreateDirectoryW(L"C:\\Qv", nullptr);
        file = CreateFileW(L"C:\\Qv\\viewer.exe", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    struct Case {
        const wchar_t* file;
        bool starts;
    };
    const Case cases[] = {{L"https://www.example.com", true},
                          {L"powercfg.cpl", true},
                          {L"C:\\Qv\\viewer.exe", true},
                          {L"C:\\Qv\\missing.exe", false},
                          {L"", false}};
    for (const Case& c : cases) {
        SetLastError(0);
        auto result =
            reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", c.file, L"-x", nullptr, SW_SHOW));
        if (c.starts) {
            // Following the ShellExecute convention, values above 32 mean success.
            EXPECT_GT(result, 32) << c.file;
        } else {
            // Both a missing file and an empty name give SE_ERR_FNF together with
            // ERROR_FILE_NOT_FOUND.
            EXPECT_EQ(result, SE_ERR_FNF);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        }
    }
    auto launches = sim::ShellLaunches();
    // Every attempt is recorded, failed ones included, in call order.
    ASSERT_EQ(launches.size(), 5u);
    EXPECT_EQ(launches[0].verb, L"open");
    EXPECT_EQ(launches[0].parameters, L"-x");
    EXPECT_TRUE(launches[2].succeeded);
    EXPECT_FALSE(launches[3].succeeded);
}

LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The counter comes from the lpCreateParams passed to CreateWindowExW. It is kept in a static
    // that every window of the class shares.
    static std::atomic<int>* counter = nullptr;
    if (msg == WM_CREATE)
        counter = static_cast<std::atomic<int>*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    if (msg == WM_POWERBROADCAST && counter) {
        ++*counter;
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(DesktopTest, BroadcastsReachHiddenWindowsOnTheirThreads) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = L"QvBroadcastTest";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    std::atomic<int> seen{0};
    std::atomic<DWORD> threadId{0};
    std::thread window([&] {
        // The window is never shown, since WS_VISIBLE is not set, and it lives on this thread. Its
        // thread id is published only after creation.
        HWND hwnd = CreateWindowExW(0, L"QvBroadcastTest", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                    nullptr, nullptr, &seen);
        threadId = GetWindowThreadProcessId(hwnd, nullptr);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        DestroyWindow(hwnd);
    });
    // Waiting for the id keeps the broadcast from running before the window exists.
    while (!threadId)
        std::this_thread::sleep_for(1ms);
    // The broadcast returns how many windows it reached. seen is already 1 right after, so
    // delivery has finished by the time it returns.
    EXPECT_EQ(sim::BroadcastMessage(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1u);
    EXPECT_EQ(seen, 1);
    // WM_QUIT ends the message loop, and DestroyWindow then runs on the window's own thread.
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    window.join();
    // Unregistering succeeds only because the window is gone by now.
    EXPECT_TRUE(UnregisterClassW(L"QvBroadcastTest", nullptr));
}

// The machine has no keyboard of its own: Alt is taken from the context bit (29) of the key message, so
// the messages below translate as they would with Alt held down.
TEST_F(DesktopTest, AcceleratorsTakeAltFromTheKeyMessage) {
    // Both entries map to command 104: one by virtual key, one by the '?' character, each with
    // Alt.
    ACCEL entries[] = {{FVIRTKEY | FALT, VK_OEM_2, 104}, {FALT, L'?', 104}};
    HACCEL table = CreateAcceleratorTableW(entries, 2);
    ASSERT_NE(table, nullptr);
    // Static so the captureless lambda, which converts to WNDPROC, can reach it.
    static std::vector<WPARAM> commands;
    commands.clear();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_COMMAND)
            commands.push_back(w);
        return DefWindowProcW(h, m, w, l);
    };
    wc.lpszClassName = L"QvAcceleratorTest";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(0, L"QvAcceleratorTest", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    struct Case {
        UINT message;
        WPARAM key;
        LPARAM lParam;
        int translated;
    };
    // Each keystroke appears once with bit 29 set and once without. Only the Alt forms translate,
    // and 'A' with Alt matches no entry.
    const Case cases[] = {
        {WM_SYSKEYDOWN, VK_OEM_2, 1 << 29, 1}, {WM_KEYDOWN, VK_OEM_2, 0, 0},
        {WM_SYSCHAR, L'?', 1 << 29, 1},        {WM_CHAR, L'?', 0, 0},
        {WM_SYSKEYDOWN, 'A', 1 << 29, 0},
    };
    for (const Case& c : cases) {
        commands.clear();
        MSG msg{hwnd, c.message, c.key, c.lParam, 0, {0, 0}};
        // Translation sends WM_COMMAND before returning, so commands is already filled for the
        // check below.
        EXPECT_EQ(TranslateAcceleratorW(hwnd, table, &msg), c.translated) << c.message << " " << c.key;
        bool command = false;
        for (WPARAM w : commands)
            if (LOWORD(w) == 104 && HIWORD(w) == 1)
                command = true;
        EXPECT_EQ(command, c.translated == 1);
    }
    EXPECT_TRUE(DestroyAcceleratorTable(table));
    DestroyWindow(hwnd);
    EXPECT_TRUE(UnregisterClassW(L"QvAcceleratorTest", nullptr));
}

} // namespace
