/*
 * Shows one notice dialog chosen by the word that follows the program name, and ends without a
 * window when that word is unknown or another copy of the program already runs in the session. A
 * `CWattlenInstanceMutex` is built right after the application object and records in the app
 * whether the session-wide mutex already existed. `InitInstance` reads that record first, then
 * matches the command-line tail against the status words. It loads the matching texts into a heap
 * dialog and runs it modally. `RunWattlenProgram` repeats the same order of construction for one
 * start on the calling thread.
 */
#include "Wattlen.h"

#include "Resource.h"
#include "WattlenDlg.h"

#include <qvwinmain.h>

#include <commctrl.h>

#include <memory>
#include <vector>

BEGIN_MESSAGE_MAP(CWattlenApp, CWinAppEx)
ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

namespace {

// Status words and the message each one shows; the whole command-line tail must be the word.
struct StatusWord {
    const wchar_t* word;
    UINT messageId;
};
// Matched case-insensitively against the whole tail, so "good_enough" matches but "GOOD_ENOUGH "
// with a trailing space does not.
constexpr StatusWord kStatusWords[] = {
    {L"GOOD_ENOUGH", IDS_GOOD_ENOUGH},
    {L"TOO_SMALL", IDS_TOO_SMALL},
    {L"FAILED", IDS_FAILED},
};

// The message texts are read through a buffer of this many characters; a longer text is cut.
constexpr int kMessageBufferChars = 8194;

// LoadStringW copies at most one character less than the buffer and ends it with a null, so the
// text is cut at 8193 characters: a 9000-character message comes back as its first 8193.
CString LoadText(UINT id) {
    // Zero-filled so that an id with no string yields an empty CString instead of stray
    // characters.
    std::vector<wchar_t> buffer(kMessageBufferChars, L'\0');
    ::LoadStringW(AfxGetResourceHandle(), id, buffer.data(), kMessageBufferChars);
    return CString(buffer.data());
}

} // namespace

CWattlenApp::CWattlenApp() : CWinAppEx(TRUE) {}

CWattlenInstanceMutex::CWattlenInstanceMutex(CWattlenApp& app) {
    // The name has no namespace prefix, so it lives in the session's namespace: a second start in
    // the same session opens the existing mutex, while another session creates its own.
    m_hMutex = ::CreateMutexW(nullptr, FALSE, kWattlenMutexName);
    // Read at once, because CreateMutexW still returns a handle when the mutex exists and reports
    // that only through the last error.
    app.m_dwInstanceMutexError = ::GetLastError();
}

// The handle is kept for the object's whole lifetime, so the mutex stays held while the notice is
// shown.
CWattlenInstanceMutex::~CWattlenInstanceMutex() {
    if (m_hMutex)
        ::CloseHandle(m_hMutex);
}

BOOL CWattlenApp::InitInstance() {
    // A second copy ends here, before any control or window is set up, and shows nothing.
    if (m_dwInstanceMutexError == ERROR_ALREADY_EXISTS)
        return FALSE;

    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CWinAppEx::InitInstance();
    AfxEnableControlContainer();
    AfxInitRichEdit();

    // 0 stands for "no word matched".
    UINT messageId = 0;
    // A null tail becomes an empty string, which matches no word, so the program ends.
    CString commandLine(m_lpCmdLine ? m_lpCmdLine : L"");
    for (const StatusWord& status : kStatusWords)
        if (commandLine.CompareNoCase(status.word) == 0) {
            messageId = status.messageId;
            break;
        }
    // An unknown, empty or padded word ends the program without showing a dialog.
    if (messageId == 0)
        return FALSE;

    auto dlg = std::make_unique<CWattlenDlg>();
    // The strings are set before DoModal so that DoDataExchange, run from OnInitDialog, copies
    // them into the controls.
    dlg->m_strStatusMessage = LoadText(messageId);
    dlg->m_strOfferText = LoadText(IDS_OFFER);
    dlg->m_strThankYou = LoadText(IDS_THANK_YOU);

    // m_pMainWnd points at the dialog only while it runs and is cleared before the unique_ptr
    // frees it. Returning FALSE skips the message loop, and MFC goes straight on to ExitInstance.
    m_pMainWnd = dlg.get();
    dlg->DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}

int CWattlenApp::ExitInstance() {
    return CWinApp::ExitInstance();
}

extern "C" int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
    return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nCmdShow);
}

int RunWattlenProgram(const wchar_t* commandLine) {
    CWattlenApp app;
    CWattlenInstanceMutex mutex(app);
    return qvp::RunWinMain(&wWinMain, commandLine, SW_SHOWNORMAL);
}
