// A small stand-in for the parts of MFC that the system's programs use: the application object, modal
// dialogs from a template with data exchange, and message maps.
#pragma once

#include "windows.h"
#include "commctrl.h"
#include "afxres.h"

#if __has_include("atlstr.h")
#include "atlstr.h"
#endif

#include <bit>
#include <map>
#include <memory>
#include <string>

class CCmdTarget;
class CWnd;
class CWinApp;

// A handler in a message map, stored as a pointer to a member of CCmdTarget and called back through the
// signature recorded with it.
typedef void (CCmdTarget::*AFX_PMSG)();

enum AfxSig : UINT_PTR {
    AfxSig_end = 0,
    AfxSig_vv,       // void ()
    AfxSig_hv,       // HCURSOR ()
    AfxSig_vNMHDRpl, // void (NMHDR*, LRESULT*)
};

// Converts between handler pointers of the message map (same size, called back only as their own type).
template <class To, class From> constexpr To AfxPmsgCast(From from) noexcept {
    return std::bit_cast<To>(from);
}

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    UINT_PTR nSig;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                                                                \
protected:                                                                                                   \
    static const AFX_MSGMAP* GetThisMessageMap();                                                            \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                               \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                                      \
        return GetThisMessageMap();                                                                          \
    }                                                                                                        \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                                        \
        using ThisClass [[maybe_unused]] = theClass;                                                         \
        using TheBaseClass = baseClass;                                                                      \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                                    \
    { 0, 0, 0, 0, AfxSig_end, nullptr }                                                                      \
    }                                                                                                        \
    ;                                                                                                        \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};            \
    return &messageMap;                                                                                      \
    }

#define ON_COMMAND(id, memberFxn)                                                                            \
    {WM_COMMAND, 0, (UINT)(id), (UINT)(id), AfxSig_vv, static_cast<AFX_PMSG>(memberFxn)},
#define ON_BN_CLICKED(id, memberFxn)                                                                         \
    {WM_COMMAND, BN_CLICKED, (UINT)(id), (UINT)(id), AfxSig_vv, static_cast<AFX_PMSG>(memberFxn)},
#define ON_NOTIFY(code, id, memberFxn)                                                                       \
    {                                                                                                        \
        WM_NOTIFY,                                                                                           \
        (UINT)(code),                                                                                        \
        (UINT)(id),                                                                                          \
        (UINT)(id),                                                                                          \
        AfxSig_vNMHDRpl,                                                                                     \
        AfxPmsgCast<AFX_PMSG>(static_cast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(memberFxn))},
#define ON_WM_PAINT()                                                                                        \
    {WM_PAINT, 0, 0, 0, AfxSig_vv, static_cast<AFX_PMSG>(static_cast<void (CWnd::*)()>(&ThisClass::OnPaint))},
#define ON_WM_QUERYDRAGICON()                                                                                \
    {WM_QUERYDRAGICON,                                                                                       \
     0,                                                                                                      \
     0,                                                                                                      \
     0,                                                                                                      \
     AfxSig_hv,                                                                                              \
     AfxPmsgCast<AFX_PMSG>(static_cast<HCURSOR (CWnd::*)()>(&ThisClass::OnQueryDragIcon))},
#define ON_WM_CLOSE()                                                                                        \
    {WM_CLOSE, 0, 0, 0, AfxSig_vv, static_cast<AFX_PMSG>(static_cast<void (CWnd::*)()>(&ThisClass::OnClose))},

// The base of every class that takes commands through a message map.
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    // Calls the handler of the first entry of the map chain that matches; false when none does.
    BOOL OnCmdMsg(UINT nMessage, UINT nCode, UINT nID, NMHDR* pNotify, LRESULT* pResult);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    // The control with the given id in the dialog.
    HWND PrepareCtrl(int nIDC);

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    operator HWND() const { return m_hWnd; }
    HWND GetSafeHwnd() const { return m_hWnd; }
    static CWnd* FromHandlePermanent(HWND hWnd);

    // A control of this window; the object belongs to this window.
    CWnd* GetDlgItem(int nID) const;
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    HICON SetIcon(HICON hIcon, BOOL bBigIcon) {
        return reinterpret_cast<HICON>(
            SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
    }
    void SetWindowText(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    CWnd* SetFocus();
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // Handles one message through the message map; false when the map has no entry for it.
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

    HWND m_hWnd = nullptr;

protected:
    virtual void DoDataExchange(CDataExchange*) {}
    // Lets the current message go on to the window's default processing.
    LRESULT Default();
    void OnPaint() { Default(); }
    HCURSOR OnQueryDragIcon() { return nullptr; }
    void OnClose() { Default(); }

    void Attach(HWND hWnd);
    void Detach();

    bool m_bDefaultRequested = false;

private:
    mutable std::map<HWND, std::unique_ptr<CWnd>> m_controls;
    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr)
        : m_nIDHelp(nIDTemplate), m_pParentWnd(pParentWnd) {}

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    void EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

protected:
    UINT m_nIDHelp;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()
};

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    virtual BOOL InitInstance() { return TRUE; }
    // Answers the program's exit code: the wParam of the WM_QUIT that ended Run, else 0.
    virtual int ExitInstance() { return m_nExitCode; }
    // Takes and dispatches messages until WM_QUIT, then runs ExitInstance.
    virtual int Run();
    void OnHelp() {}

    LPCWSTR m_pszAppName;
    HINSTANCE m_hInstance = nullptr;
    LPWSTR m_lpCmdLine = nullptr;
    int m_nCmdShow = SW_SHOWDEFAULT;
    CWnd* m_pMainWnd = nullptr;

protected:
    int m_nExitCode = 0;

    DECLARE_MESSAGE_MAP()
};

// The application object of the calling program: the one constructed on this thread (a program run
// from a test on a thread of its own), else the program's global one.
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
CWnd* AfxGetMainWnd();
void AfxEnableControlContainer();
BOOL AfxInitRichEdit();
BOOL AfxInitRichEdit2();
int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
// The MFC main function: sets up the application object from wWinMain's arguments, runs InitInstance and,
// when it answers TRUE, Run; otherwise ExitInstance. Answers the exit code.
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Moves text between a control and a string member (any string type that converts to LPCWSTR and
// takes one).
template <class TString> void DDX_Text(CDataExchange* pDX, int nIDC, TString& value) {
    HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        int length = ::GetWindowTextLengthW(control);
        std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
        ::GetWindowTextW(control, buffer.data(), length + 1);
        value = buffer.c_str();
    } else {
        ::SetWindowTextW(control, static_cast<LPCWSTR>(value));
    }
}

struct CRect : RECT {
    CRect() : RECT{0, 0, 0, 0} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    operator LPRECT() { return this; }
};

class CPaintDC {
public:
    explicit CPaintDC(CWnd* pWnd) : m_hWnd(pWnd->m_hWnd) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
    ~CPaintDC() { ::EndPaint(m_hWnd, &m_ps); }
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }

    PAINTSTRUCT m_ps{};

private:
    HWND m_hWnd;
    HDC m_hDC;
};
