// The MFC stand-in: application start-up, dialogs with data exchange and message maps.
#include <afxwin.h>
#include <qvresource.h>
#include <qvwinmain.h>

#include <qv_test.h>
#include <sim/desktop.h>

#include <thread>

namespace {

// kDialog is the resource id under which the template below is registered and which CTestDlg's
// constructor asks for; the three control ids must match the template's entries and the message
// map further down.
constexpr UINT kDialog = 300;
constexpr int kName = 1000, kApply = 1001, kLink = 1002;

// The lambda runs during static initialization, so the dialog template is registered with the
// module resources before any test's DoModal looks it up by kDialog.
const HMODULE g_module = [] {
    qvp::ModuleResources r;
    qvp::DialogResource d;
    d.name = qvp::ResourceName(static_cast<WORD>(kDialog));
    d.language = 0x0409;
    d.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    d.exStyle = 0;
    d.x = d.y = 0;
    d.cx = 100;
    d.cy = 60;
    d.caption = L"MFC dialog";
    d.fontPoints = 8;
    // OK is the default push button, so pressing Enter ends the dialog with IDOK. The edit is the
    // control DDX_Text fills and reads. Apply's clicks reach OnApply and the link's NM_CLICK
    // reaches OnLinkClick through the message map.
    d.controls = {
        {IDOK, L"Button", L"OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 0, 10, 10},
        {kName, L"Edit", L"", WS_TABSTOP, 0, 0, 10, 10},
        {kApply, L"Button", L"Apply", WS_TABSTOP, 0, 0, 10, 10},
        {kLink, L"SysLink", L"<a href=\"https://x.example\">x</a>", WS_TABSTOP, 0, 0, 10, 10},
    };
    r.dialogs.push_back(d);
    return qvp::RegisterModuleResources(r);
}();

class CTestDlg : public CDialog {
public:
    CTestDlg() : CDialog(kDialog) {}
    std::wstring m_name;
    int m_applied = 0;
    std::wstring m_clicked;
    BOOL m_initCalled = FALSE;

    // A string member of the kind DDX_Text takes.
    struct Text {
        std::wstring value;
        // Taking a wide string lets a test write dlg.m_text = L"..." and lets the exchange store
        // the control's text back into the member.
        Text& operator=(const wchar_t* s) {
            value = s;
            return *this;
        }
        // The explicit conversion gives the exchange the text to put into the edit when the dialog
        // opens, which DialogExchangesDataAndRoutesItsMessageMap checks.
        explicit operator LPCWSTR() const { return value.c_str(); }
    } m_text;

protected:
    // The expectations show when this runs. It fills the edit from m_text as the dialog starts and
    // saves the edit back when OK ends it; Escape ends the dialog without saving.
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Text(pDX, kName, m_text);
    }
    BOOL OnInitDialog() override {
        m_initCalled = TRUE;
        return CDialog::OnInitDialog();
    }
    void OnApply() { ++m_applied; }
    // The link's NM_CLICK carries an NMLINK that begins with the NMHDR, so the header pointer is
    // cast to reach item.szUrl.
    void OnLinkClick(NMHDR* pNMHDR, LRESULT* pResult) {
        m_clicked = reinterpret_cast<NMLINK*>(pNMHDR)->item.szUrl;
        *pResult = 0;
    }

    DECLARE_MESSAGE_MAP()
};

// Only Apply's BN_CLICKED and the link's NM_CLICK are mapped here; every other message goes on to
// CDialog's map.
BEGIN_MESSAGE_MAP(CTestDlg, CDialog)
ON_BN_CLICKED(kApply, &CTestDlg::OnApply)
ON_NOTIFY(NM_CLICK, kLink, &CTestDlg::OnLinkClick)
END_MESSAGE_MAP()

class MfcTest : public SimTest {};

TEST_F(MfcTest, DialogExchangesDataAndRoutesItsMessageMap) {
    CTestDlg dlg;
    dlg.m_text = L"initial";
    INT_PTR result = 0;
    // DoModal runs its modal loop on its own thread while this thread drives the dialog through
    // the sim helpers; join() must come before any member is read.
    std::thread run([&] { result = dlg.DoModal(); });
    HWND hwnd = sim::WaitForDialog();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(sim::DialogItemText(hwnd, kName), L"initial");
    EXPECT_EQ(sim::DialogFocusId(hwnd), IDOK);
    sim::ClickDialogControl(hwnd, kApply);
    sim::ClickDialogControl(hwnd, kLink);
    // The user changes the text: a message to the control, from here.
    SetWindowTextW(GetDlgItem(hwnd, kName), L"changed");
    sim::PressEnter(hwnd);
    run.join();
    EXPECT_TRUE(dlg.m_initCalled);
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dlg.m_applied, 1);
    EXPECT_EQ(dlg.m_clicked, L"https://x.example");
    EXPECT_EQ(dlg.m_text.value, L"changed"); // OnOK saved the controls
    // Once DoModal has returned, the dialog's window is gone and the object no longer holds a
    // handle.
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST_F(MfcTest, CancelKeepsTheMembers) {
    CTestDlg dlg;
    dlg.m_text = L"kept";
    INT_PTR result = 0;
    std::thread run([&] { result = dlg.DoModal(); });
    HWND hwnd = sim::WaitForDialog();
    ASSERT_NE(hwnd, nullptr);
    SetWindowTextW(GetDlgItem(hwnd, kName), L"changed");
    // Escape ends the dialog with IDCANCEL and skips the saving exchange, so m_text stays "kept"
    // even though the edit held "changed".
    sim::PressEscape(hwnd);
    run.join();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(dlg.m_text.value, L"kept");
}

class CTestApp : public CWinApp {
public:
    std::wstring m_seenCommandLine;
    HINSTANCE m_seenInstance = nullptr;
    BOOL m_runLoop = FALSE;
    // Returning FALSE ends the start-up without a message loop. Returning TRUE runs the loop until
    // the WM_QUIT posted here, which carries 7.
    BOOL InitInstance() override {
        m_seenCommandLine = m_lpCmdLine;
        m_seenInstance = AfxGetInstanceHandle();
        if (m_runLoop)
            PostQuitMessage(7);
        return m_runLoop;
    }
    // Adding 100 makes the exit code prove that ExitInstance ran. Without the loop the case
    // expects 0 + 100 = 100; after PostQuitMessage(7) it expects 7 + 100 = 107.
    int ExitInstance() override { return CWinApp::ExitInstance() + 100; }
};

// This is a WinMain-shaped entry for qvp::RunWinMain to call. It hands over to AfxWinMain, which
// drives the application object built on the calling thread.
extern "C" int WINAPI TestWinMain(HINSTANCE hInstance, HINSTANCE hPrev, LPWSTR lpCmdLine, int nCmdShow) {
    return AfxWinMain(hInstance, hPrev, lpCmdLine, nCmdShow);
}

TEST_F(MfcTest, TheApplicationObjectRunsFromTheProgramsMain) {
    struct Case {
        const wchar_t* commandLine;
        const wchar_t* tail;
        BOOL runLoop;
        int exitCode;
    };
    // Each case pairs a full command line with the tail InitInstance must see. A quoted path
    // containing spaces is skipped whole, giving "one two". An unquoted path ends at the first
    // space, the following blanks are dropped and the trailing space is kept, giving "word ".
    const Case cases[] = {
        {L"\"C:\\Program Files\\Qv\\app.exe\" one two", L"one two", FALSE, 100},
        {L"C:\\app.exe   word ", L"word ", FALSE, 100},
        {L"app.exe", L"", TRUE, 107},
    };
    for (const Case& c : cases) {
        // Each case builds its CTestApp on a new thread and joins that thread before the next
        // case, so only one application object exists at a time and AfxGetApp returns it.
        std::thread([&] {
            CTestApp app;
            app.m_runLoop = c.runLoop;
            EXPECT_EQ(AfxGetApp(), &app);
            EXPECT_EQ(qvp::RunWinMain(&TestWinMain, c.commandLine), c.exitCode);
            EXPECT_EQ(app.m_seenCommandLine, c.tail);
            EXPECT_EQ(app.m_seenInstance, GetModuleHandleW(nullptr));
        }).join();
    }
}

TEST(CommandLineTail, FollowsTheStartUpRule) {
    struct Case {
        const wchar_t* line;
        const wchar_t* tail;
    };
    // A quoted program name runs to its closing quote, and the tail may begin right after it. An
    // unquoted name ends at a space or tab, and blanks after the name are dropped while trailing
    // ones stay. An unterminated quote takes the whole line, leaving an empty tail.
    const Case cases[] = {
        {L"prog", L""},
        {L"prog a b", L"a b"},
        {L"\"C:\\a b\\prog.exe\"  x", L"x"},
        {L"\"C:\\a b\\prog.exe\"x", L"x"},
        {L"\"unterminated", L""},
        {L"prog\t\tTAB ", L"TAB "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qvp::CommandLineTail(c.line), c.tail);
}

} // namespace
