// The MFC stand-in: application object, windows attached to objects, message maps, dialogs.
#include <afxwin.h>
#include <qvwinmain.h>

#include "resources/resources.h"

#include <atomic>
#include <mutex>

namespace {

// t_app holds the first CWinApp built on this thread and g_app the first built in the process;
// AfxGetApp prefers the thread's one.
thread_local CWinApp* t_app = nullptr;
std::atomic<CWinApp*> g_app{nullptr};

// Permanent links from a window handle to its object, set by Attach and removed by Detach.
struct WindowMap {
    std::mutex lock;
    std::map<HWND, CWnd*> windows;
};

WindowMap& Windows() {
    static WindowMap* map = new WindowMap;
    return *map;
}

} // namespace

// --- CCmdTarget ----------------------------------------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The root map has only the end entry and no base map, so the walk in OnCmdMsg stops here.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

BOOL CCmdTarget::OnCmdMsg(UINT nMessage, UINT nCode, UINT nID, NMHDR* pNotify, LRESULT* pResult) {
    // The walk goes from the most derived map through pfnGetBaseMap. An entry matches on message
    // and code with nID inside its range, so an entry for 100 to 105 takes 103. The first match
    // decides, and a match with an unknown signature answers FALSE without looking further.
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig_end; ++e) {
            if (e->nMessage != nMessage || e->nCode != nCode || nID < e->nID || nID > e->nLastID)
                continue;
            switch (e->nSig) {
            case AfxSig_vv:
                (this->*e->pfn)();
                *pResult = 0;
                return TRUE;
            // The handler is called on this as a CWnd, so such entries belong only in maps of CWnd
            // classes.
            case AfxSig_hv: {
                auto pfn = AfxPmsgCast<HCURSOR (CWnd::*)()>(e->pfn);
                *pResult = reinterpret_cast<LRESULT>((static_cast<CWnd*>(this)->*pfn)());
                return TRUE;
            }
            case AfxSig_vNMHDRpl: {
                // The result is preset to 0, so the handler may leave it alone.
                auto pfn = AfxPmsgCast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn);
                *pResult = 0;
                (this->*pfn)(pNotify, pResult);
                return TRUE;
            }
            default:
                return FALSE;
            }
        }
        if (!map->pfnGetBaseMap)
            break;
    }
    return FALSE;
}

// --- CWnd ----------------------------------------------------------------------------------------------

CWnd::~CWnd() {
    // Unlinks the object so that FromHandlePermanent cannot hand out a destroyed one.
    if (m_hWnd)
        Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    auto& w = Windows();
    std::lock_guard guard(w.lock);
    auto it = w.windows.find(hWnd);
    return it == w.windows.end() ? nullptr : it->second;
}

void CWnd::Attach(HWND hWnd) {
    m_hWnd = hWnd;
    auto& w = Windows();
    std::lock_guard guard(w.lock);
    w.windows[hWnd] = this;
}

void CWnd::Detach() {
    {
        auto& w = Windows();
        std::lock_guard guard(w.lock);
        // Erases only this object's own link, so a newer object attached to the same HWND stays.
        // The wrappers from GetDlgItem are destroyed here, and pointers to them become invalid.
        if (auto it = w.windows.find(m_hWnd); it != w.windows.end() && it->second == this)
            w.windows.erase(it);
    }
    m_hWnd = nullptr;
    m_controls.clear();
}

CWnd* CWnd::GetDlgItem(int nID) const {
    HWND control = ::GetDlgItem(m_hWnd, nID);
    if (!control)
        return nullptr;
    // Each control HWND gets one wrapper, kept in m_controls and returned again on later calls;
    // wrappers never enter the window map.
    auto& slot = m_controls[control];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = control;
    }
    return slot.get();
}

CWnd* CWnd::SetFocus() {
    // The previous focus window is returned only when an object is attached to it.
    HWND previous = ::SetFocus(m_hWnd);
    return previous ? FromHandlePermanent(previous) : nullptr;
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    // Answers TRUE whatever DoDataExchange did.
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

LRESULT CWnd::Default() {
    // Only sets a flag; AfxDlgProc then answers FALSE, so the dialog manager handles the message
    // itself.
    m_bDefaultRequested = true;
    return 0;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    *pResult = 0;
    if (message == WM_COMMAND) {
        // wParam carries the notification code in its high word and the control id in its low
        // word.
        UINT code = HIWORD(wParam), id = LOWORD(wParam);
        if (OnCmdMsg(WM_COMMAND, code, id, nullptr, pResult))
            return TRUE;
        // Commands that the window does not take go on to the application object.
        CWinApp* app = AfxGetApp();
        return app && app->OnCmdMsg(WM_COMMAND, code, id, nullptr, pResult);
    }
    if (message == WM_NOTIFY) {
        auto* notify = reinterpret_cast<NMHDR*>(lParam);
        // A null NMHDR is not handled; the map is searched with the NMHDR's code and sender id.
        return notify &&
               OnCmdMsg(WM_NOTIFY, notify->code, static_cast<UINT>(notify->idFrom), notify, pResult);
    }
    // Other messages match only entries with code 0 and id 0.
    return OnCmdMsg(message, 0, 0, nullptr, pResult);
}

HWND CDataExchange::PrepareCtrl(int nIDC) {
    return ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
}

// --- CDialog -------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

INT_PTR CALLBACK AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        // lParam is the CDialog that DoModal passed to DialogBoxParamW. Attaching it first lets
        // OnInitDialog reach the window and its controls.
        auto* dialog = reinterpret_cast<CDialog*>(lParam);
        dialog->Attach(hWnd);
        return dialog->OnInitDialog();
    }
    CWnd* wnd = CWnd::FromHandlePermanent(hWnd);
    if (!wnd)
        return FALSE;
    // WM_NCDESTROY is the last message a window gets, so the object is unlinked here.
    if (message == WM_NCDESTROY) {
        wnd->Detach();
        return FALSE;
    }
    // Cleared for each message, so only a Default call made for this message counts.
    wnd->m_bDefaultRequested = false;
    LRESULT result = 0;
    BOOL handled = wnd->OnWndMsg(message, wParam, lParam, &result);
    if (!handled || wnd->m_bDefaultRequested)
        return FALSE;
    // WM_QUERYDRAGICON takes its handle straight from the dialog procedure's return value. Other
    // handled messages leave their result in DWLP_MSGRESULT.
    if (message == WM_QUERYDRAGICON)
        return result;
    SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CDialog::DoModal() {
    HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    // m_nIDHelp names the template, and this object travels as the WM_INITDIALOG parameter.
    INT_PTR result = ::DialogBoxParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDHelp), parent,
                                       AfxDlgProc, reinterpret_cast<LPARAM>(this));
    if (m_hWnd)
        Detach();
    return result;
}

BOOL CDialog::OnInitDialog() {
    // FALSE fills the controls from the members; OnOK reads them back with TRUE.
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

// --- CWinApp -------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName) {
    // The compare-exchange sets the global application only while none is set.
    if (!t_app)
        t_app = this;
    CWinApp* none = nullptr;
    g_app.compare_exchange_strong(none, this);
}

CWinApp::~CWinApp() {
    if (t_app == this)
        t_app = nullptr;
    CWinApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

int CWinApp::Run() {
    MSG msg;
    BOOL got;
    // GetMessageW answers 0 for WM_QUIT and −1 on an error, which is skipped. The wParam of
    // WM_QUIT becomes the exit code.
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1)
            continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    m_nExitCode = static_cast<int>(msg.wParam);
    return ExitInstance();
}

CWinApp* AfxGetApp() {
    return t_app ? t_app : g_app.load();
}

HINSTANCE AfxGetInstanceHandle() {
    CWinApp* app = AfxGetApp();
    // Falls back to the main module when there is no application object or AfxWinMain has not yet
    // stored the instance.
    return app && app->m_hInstance ? app->m_hInstance : qvp::MainModule();
}

HINSTANCE AfxGetResourceHandle() {
    return AfxGetInstanceHandle();
}

CWnd* AfxGetMainWnd() {
    CWinApp* app = AfxGetApp();
    return app ? app->m_pMainWnd : nullptr;
}

void AfxEnableControlContainer() {}

BOOL AfxInitRichEdit() {
    return TRUE;
}

BOOL AfxInitRichEdit2() {
    return TRUE;
}

int AfxMessageBox(LPCWSTR lpszText, UINT nType, UINT) {
    CWinApp* app = AfxGetApp();
    CWnd* main = AfxGetMainWnd();
    // The box is owned by the main window, if any, and captioned with the application name; the
    // third argument is ignored.
    return ::MessageBoxW(main ? main->m_hWnd : nullptr, lpszText, app ? app->m_pszAppName : nullptr, nType);
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
    // An application object must already exist, or the result is −1. A failed InitInstance goes
    // straight to ExitInstance; otherwise Run calls ExitInstance when the message loop ends.
    CWinApp* app = AfxGetApp();
    if (!app)
        return -1;
    app->m_hInstance = hInstance;
    app->m_lpCmdLine = lpCmdLine;
    app->m_nCmdShow = nCmdShow;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
