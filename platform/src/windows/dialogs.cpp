// Controls (button, static text, edit, link), dialogs from templates, the dialog manager's keyboard
// handling, message boxes, and the backend that shows dialogs to a test script or to a person.
#include "resources/resources.h"
#include "windows/desktop.h"

#include <sim/desktop.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <condition_variable>
#include <cwctype>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

namespace qvp {
namespace {

// Per-dialog record, kept from creation until DialogClosed or WM_NCDESTROY erases it. Only
// DialogBoxParamW's loop reads `ended` and `result`, and only EndDialog sets them.
struct DialogState {
    bool modal = false;
    bool ended = false;
    INT_PTR result = 0;
};

// `changed` is notified when a dialog is shown and when an entry leaves `dialogs`, which wakes
// WaitForDialog and WaitForDialogClosed.
struct DialogBook {
    std::mutex lock;
    std::condition_variable changed;
    std::map<HWND, DialogState> dialogs;
    std::vector<HWND> shown; // every dialog shown on this machine, in order
    std::size_t taken = 0;   // how many of them WaitForDialog has answered
    std::vector<sim::MessageBoxRecord> messageBoxes;
    std::deque<int> messageBoxAnswers;
    sim::DialogBackend backend = sim::DialogBackend::Scripted;
};

// Created on first use and never freed. A machine reset clears the shown list, the answered count,
// the message box records and the queued answers, but it keeps the open dialogs and the chosen
// backend.
DialogBook& Book() {
    static DialogBook* book = [] {
        auto* b = new DialogBook;
        sim::detail::OnMachineReset([b] {
            std::lock_guard guard(b->lock);
            b->shown.clear();
            b->taken = 0;
            b->messageBoxes.clear();
            b->messageBoxAnswers.clear();
        });
        return b;
    }();
    return *book;
}

// Lengths must match first; then each pair of characters is compared after towlower.
bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

// Parses the markup of a link control: text with anchors <a>, <a href="..." id="...">, closed by </a>.
std::vector<LinkItem> ParseLinks(const std::wstring& markup) {
    std::vector<LinkItem> items;
    size_t pos = 0;
    while (pos < markup.size()) {
        size_t open = pos;
        // An anchor starts at `<a` followed by `>` or whitespace, so tags such as `<abbr>` are
        // skipped.
        while (open < markup.size() &&
               !(markup[open] == L'<' && open + 1 < markup.size() &&
                 std::towlower(markup[open + 1]) == L'a' && open + 2 < markup.size() &&
                 (markup[open + 2] == L'>' || std::iswspace(markup[open + 2]))))
            ++open;
        if (open >= markup.size())
            break;
        size_t tagEnd = markup.find(L'>', open);
        if (tagEnd == std::wstring::npos)
            break;
        LinkItem item;
        // The attributes are the text after `<a` up to the `>`. For `<a>` this is empty, so id and
        // url stay empty.
        std::wstring attributes = markup.substr(open + 2, tagEnd - open - 2);
        auto attribute = [&](std::wstring_view name) {
            // A value in quotes runs to the matching quote. An unquoted value ends at a space or
            // tab.
            for (size_t i = 0; i + name.size() < attributes.size(); ++i)
                if (EqualNoCase(std::wstring_view(attributes).substr(i, name.size()), name) &&
                    attributes[i + name.size()] == L'=') {
                    size_t start = i + name.size() + 1;
                    wchar_t quote = attributes[start];
                    if (quote == L'"' || quote == L'\'') {
                        size_t end = attributes.find(quote, start + 1);
                        return attributes.substr(start + 1, end == std::wstring::npos ? std::wstring::npos
                                                                                      : end - start - 1);
                    }
                    size_t end = attributes.find_first_of(L" \t", start);
                    return attributes.substr(start,
                                             end == std::wstring::npos ? std::wstring::npos : end - start);
                }
            return std::wstring();
        };
        item.url = attribute(L"href");
        item.id = attribute(L"id");
        size_t close = tagEnd + 1;
        // Only `</a>` and `</A>` close an anchor. When neither is found, `close` reaches the end
        // and `pos` goes past it, which ends the outer loop.
        while (close < markup.size() &&
               !(markup.compare(close, 4, L"</a>") == 0 || markup.compare(close, 4, L"</A>") == 0))
            ++close;
        item.text = markup.substr(tagEnd + 1, close - tagEnd - 1);
        items.push_back(item);
        pos = close + 4;
    }
    return items;
}

HWND FirstTabStop(HWND dialog) {
    // Children are taken in the order the snapshot lists them. Disabled controls are passed over
    // even when they have WS_TABSTOP.
    for (HWND child : Snapshot(dialog).children) {
        auto s = Snapshot(child);
        if ((s.style & WS_TABSTOP) && !(s.style & WS_DISABLED))
            return child;
    }
    return nullptr;
}

bool IsPushButton(const WindowSnapshot& s) {
    if (!EqualNoCase(s.className, L"Button"))
        return false;
    // Only plain and default push buttons count. Check boxes, radio buttons and group boxes share
    // the class but have other BS_ types.
    DWORD type = s.style & BS_TYPEMASK;
    return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
}

// Used by the Console backend. Link controls print each item as `[text] (url)`, and the push
// button that has the focus gets a trailing ` <`.
void PrintDialog(HWND dialog) {
    std::wstring out = L"\n=== " + Snapshot(dialog).text + L" ===\n";
    HWND focus = FocusOfThread(Snapshot(dialog).threadId);
    for (HWND child : Snapshot(dialog).children) {
        auto s = Snapshot(child);
        if (!s.visible)
            continue;
        std::wstring text = s.text;
        if (EqualNoCase(s.className, WC_LINK)) {
            text.clear();
            for (auto& item : s.links)
                text += L"[" + item.text + L"] " + (item.url.empty() ? L"" : L"(" + item.url + L")");
        } else if (IsPushButton(s)) {
            text = L"[ " + text + L" ]" + (child == focus ? L" <" : L"");
        }
        out += text + L"\n";
    }
    out += L"(press Enter)\n";
    std::string utf8;
    // The wide text is encoded to UTF-8 by hand. For example, é (U+00E9) takes the two-byte
    // branch: 0xC0|3 = C3, then 0x80|0x29 = A9.
    for (wchar_t c : out) {
        auto cp = static_cast<std::uint32_t>(c);
        if (cp < 0x80) {
            utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
            utf8 += static_cast<char>(0xC0 | (cp >> 6));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (cp >> 12));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (cp >> 18));
            utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    std::cout << utf8 << std::flush;
}

bool ReadEnterFromConsole() {
    std::string line;
    // Blocks until a line or end of input arrives. It is false at end of input, and the callers
    // ignore the value.
    return static_cast<bool>(std::getline(std::cin, line));
}

HWND CreateFromTemplate(HINSTANCE instance, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param,
                        bool modal) {
    const DialogResource* t = FindDialogResource(instance, name);
    if (!t) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // Dialog units become pixels with the base units of the 8-point dialog font.
    auto px = [](short du) { return du * 3 / 2; };
    auto py = [](short du) { return du * 13 / 8; };
    // The standard dialog class atom is used, and WS_VISIBLE is stripped, so the dialog stays
    // hidden while its controls are created and WM_INITDIALOG runs.
    HWND dialog = CreateWindowExW(t->exStyle, MAKEINTRESOURCEW(32770), t->caption.c_str(),
                                  (t->style & ~WS_VISIBLE) | (parent ? 0 : 0), px(t->x), py(t->y), px(t->cx),
                                  py(t->cy), parent, nullptr, instance, nullptr);
    if (!dialog)
        return nullptr;
    {
        // The entry is registered before the dialog procedure is installed, so EndDialog called
        // from WM_INITDIALOG finds it.
        auto& book = Book();
        std::lock_guard guard(book.lock);
        book.dialogs[dialog].modal = modal;
    }
    SetWindowLongPtrW(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
    for (auto& c : t->controls) {
        HWND control =
            CreateWindowExW(0, c.className.c_str(), c.text.c_str(), c.style | WS_CHILD | WS_VISIBLE, px(c.x),
                            py(c.y), px(c.cx), py(c.cy), dialog,
                            reinterpret_cast<HMENU>(static_cast<LONG_PTR>(c.id)), instance, nullptr);
        // When one control fails, the whole dialog is destroyed. The control's error code is saved
        // and restored so DestroyWindow cannot overwrite it.
        if (!control) {
            DWORD error = GetLastError();
            DestroyWindow(dialog);
            SetLastError(error);
            return nullptr;
        }
    }
    HWND first = FirstTabStop(dialog);
    // A nonzero answer to WM_INITDIALOG asks for the focus to go to the first tab stop. IsWindow
    // is checked again because the procedure may have destroyed that control.
    if (SendMessageW(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first &&
        IsWindow(first))
        SetFocus(first);
    // Modal dialogs are shown later by DialogBoxParamW. A modeless one is shown here only when its
    // template asked for WS_VISIBLE.
    if (IsWindow(dialog) && !modal && (t->style & WS_VISIBLE))
        ShowWindow(dialog, SW_SHOWNORMAL);
    // Null when the dialog procedure destroyed the dialog during WM_INITDIALOG.
    return IsWindow(dialog) ? dialog : nullptr;
}

// Returns a copy, so the caller reads it without holding the lock. The result is empty once the
// entry has been erased.
std::optional<DialogState> StateOf(HWND dialog) {
    auto& book = Book();
    std::lock_guard guard(book.lock);
    auto it = book.dialogs.find(dialog);
    if (it == book.dialogs.end())
        return std::nullopt;
    return it->second;
}

} // namespace

// Each shown dialog is appended once, in order, for WaitForDialog. With the Console backend the
// dialog is printed outside the lock, and a detached thread waits for a console line and then
// presses Enter on the dialog.
void DialogShown(HWND dialog) {
    SetDialogOpen(dialog, true);
    sim::DialogBackend backend;
    {
        auto& book = Book();
        std::lock_guard guard(book.lock);
        book.shown.push_back(dialog);
        backend = book.backend;
        book.changed.notify_all();
    }
    if (backend == sim::DialogBackend::Console) {
        PrintDialog(dialog);
        std::thread([dialog] {
            ReadEnterFromConsole();
            sim::PressEnter(dialog);
        }).detach();
    }
}

// Clears the open flag and erases the entry. Waiters in WaitForDialogClosed then see it as closed.
void DialogClosed(HWND dialog) {
    SetDialogOpen(dialog, false);
    auto& book = Book();
    std::lock_guard guard(book.lock);
    book.dialogs.erase(dialog);
    book.changed.notify_all();
}

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // A disabled button ignores the click. Push buttons take the focus, and the parent gets
    // WM_COMMAND with the control id and BN_CLICKED.
    if (msg == BM_CLICK) {
        auto s = Snapshot(hwnd);
        if (s.style & WS_DISABLED)
            return 0;
        if (IsPushButton(s))
            SetFocus(hwnd);
        if (s.parent)
            SendMessageW(s.parent, WM_COMMAND, MAKEWPARAM(s.id, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The link control: its text is markup; each anchor is an item with an id, a URL and a state. A click
// (or Enter while it has the focus) is reported to the parent as WM_NOTIFY with NM_CLICK and NMLINK.
LRESULT CALLBACK LinkProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_NCCREATE:
    case WM_SETTEXT: {
        // The default handling stores the text first; the items are then parsed from that stored
        // text. Replacing every item drops any states, ids or URLs set earlier through LM_SETITEM.
        LRESULT result = DefWindowProcW(hwnd, msg, wParam, lParam);
        auto items = ParseLinks(Snapshot(hwnd).text);
        WithLinks(hwnd, [&](std::vector<LinkItem>& links) { links = items; });
        return result;
    }
    case LM_SETITEM:
    case LM_GETITEM: {
        auto* item = reinterpret_cast<LITEM*>(lParam);
        if (!item)
            return FALSE;
        BOOL ok = FALSE;
        WithLinks(hwnd, [&](std::vector<LinkItem>& links) {
            // The item is found by iLink when LIF_ITEMINDEX is set, otherwise by szID, where the
            // last item with that id wins. A negative or out-of-range index leaves `index` at the
            // end, and the answer is FALSE.
            size_t index = links.size();
            if (item->mask & LIF_ITEMINDEX) {
                if (item->iLink >= 0)
                    index = static_cast<size_t>(item->iLink);
            } else if (item->mask & LIF_ITEMID) {
                for (size_t i = 0; i < links.size(); ++i)
                    if (links[i].id == item->szID)
                        index = i;
            }
            if (index >= links.size())
                return;
            auto& link = links[index];
            if (msg == LM_SETITEM) {
                if (item->mask & LIF_URL)
                    link.url.assign(item->szUrl, wcsnlen(item->szUrl, L_MAX_URL_LENGTH - 1));
                // The id is renamed only when the item was chosen by index. Without LIF_ITEMINDEX
                // the id in szID is what selected the item.
                if ((item->mask & LIF_ITEMID) && (item->mask & LIF_ITEMINDEX))
                    link.id.assign(item->szID, wcsnlen(item->szID, MAX_LINKID_TEXT - 1));
                if (item->mask & LIF_STATE)
                    link.state = (link.state & ~item->stateMask) | (item->state & item->stateMask);
            } else {
                // Strings are cut to the buffer size minus one, so wcsncpy always copies a
                // terminator.
                if (item->mask & LIF_URL)
                    wcsncpy(item->szUrl, link.url.substr(0, L_MAX_URL_LENGTH - 1).c_str(), L_MAX_URL_LENGTH);
                if (item->mask & LIF_ITEMID)
                    wcsncpy(item->szID, link.id.substr(0, MAX_LINKID_TEXT - 1).c_str(), MAX_LINKID_TEXT);
                if (item->mask & LIF_STATE)
                    item->state = link.state & item->stateMask;
            }
            ok = TRUE;
        });
        return ok;
    }
    default:
        // wParam is the item index. The item is marked focused, and the notice is filled under the
        // lock but sent only after WithLinks returns.
        if (msg == LinkClickMessage()) {
            NMLINK notice{};
            bool found = false;
            WithLinks(hwnd, [&](std::vector<LinkItem>& links) {
                if (wParam >= links.size())
                    return;
                auto& link = links[wParam];
                link.state |= LIS_FOCUSED;
                notice.item.mask = LIF_ITEMINDEX | LIF_STATE | LIF_ITEMID | LIF_URL;
                notice.item.iLink = static_cast<int>(wParam);
                notice.item.state = link.state;
                wcsncpy(notice.item.szID, link.id.substr(0, MAX_LINKID_TEXT - 1).c_str(), MAX_LINKID_TEXT);
                wcsncpy(notice.item.szUrl, link.url.substr(0, L_MAX_URL_LENGTH - 1).c_str(),
                        L_MAX_URL_LENGTH);
                found = true;
            });
            auto s = Snapshot(hwnd);
            // An unknown index or a control without a parent sends nothing.
            if (!found || !s.parent)
                return 0;
            SetFocus(hwnd);
            notice.hdr.hwndFrom = hwnd;
            notice.hdr.idFrom = static_cast<UINT_PTR>(s.id);
            notice.hdr.code = NM_CLICK;
            SendMessageW(s.parent, WM_NOTIFY, static_cast<WPARAM>(s.id), reinterpret_cast<LPARAM>(&notice));
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace qvp

using namespace qvp;

// The dialog manager's window procedure: the dialog procedure first; what it leaves (answers FALSE)
// gets the default handling. A dialog procedure that handles a message answers TRUE and leaves the
// message's result in DWLP_MSGRESULT, except for the messages whose result it answers directly.
extern "C" LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto proc = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    if (proc) {
        // Cleared first, so a procedure that answers TRUE without storing a result makes the
        // message return 0.
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
        INT_PTR handled = proc(hDlg, Msg, wParam, lParam);
        switch (Msg) {
        // These two messages return the procedure's own answer, not DWLP_MSGRESULT.
        case WM_INITDIALOG:
        case WM_QUERYDRAGICON:
            return handled;
        default:
            if (handled)
                return IsWindow(hDlg) ? GetWindowLongPtrW(hDlg, DWLP_MSGRESULT) : 0;
        }
    }
    switch (Msg) {
    case WM_INITDIALOG:
        return FALSE;
    case WM_CLOSE:
        // Closing is turned into a posted IDCANCEL click. lParam is the cancel button, or null
        // when the dialog has none.
        PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, IDCANCEL)));
        return 0;
    // Destroying a dialog by any path removes its record and wakes waiters, including a modal
    // loop's next StateOf check.
    case WM_NCDESTROY: {
        auto& book = Book();
        std::lock_guard guard(book.lock);
        book.dialogs.erase(hDlg);
        book.changed.notify_all();
        return 0;
    }
    case DM_GETDEFID:
        // The first child button with BS_DEFPUSHBUTTON is the default; its id goes in the low
        // word. 0 means there is no default.
        for (HWND child : Snapshot(hDlg).children) {
            auto s = Snapshot(child);
            if (EqualNoCase(s.className, L"Button") && (s.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                return MAKELRESULT(s.id, DC_HASDEFID);
        }
        return 0;
    default:
        return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}

// Enter presses the focused push button, else the default button (IDOK when there is none); Esc is
// IDCANCEL. Every other message for the dialog is dispatched.
extern "C" BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
    if (!lpMsg || !hDlg || !lpMsg->hwnd)
        return FALSE;
    HWND w = lpMsg->hwnd;
    // Walks up the parents so that messages for the dialog's controls count as the dialog's. A
    // message for any other window is left to the caller.
    while (w && w != hDlg)
        w = Snapshot(w).parent;
    if (w != hDlg)
        return FALSE;
    if (lpMsg->message == WM_KEYDOWN && (lpMsg->wParam == VK_RETURN || lpMsg->wParam == VK_ESCAPE)) {
        int id = IDCANCEL;
        if (lpMsg->wParam == VK_RETURN) {
            auto focus = Snapshot(GetFocus());
            if (focus.exists && focus.parent == hDlg && IsPushButton(focus)) {
                id = static_cast<int>(focus.id);
            } else {
                LRESULT def = SendMessageW(hDlg, DM_GETDEFID, 0, 0);
                // For example, a dialog with no default button turns Enter into IDOK.
                id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
            }
        }
        // Sent, not posted, so the dialog procedure has handled the command before this returns.
        // The key itself is consumed.
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hDlg, id)));
        return TRUE;
    }
    // Every other message for the dialog is dispatched here and answered TRUE, so the caller
    // dispatches only messages for other windows.
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

extern "C" HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                          DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (auto code = sim::detail::Fault("CreateDialogParamW")) {
        SetLastError(*code);
        return nullptr;
    }
    return CreateFromTemplate(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam, false);
}

extern "C" INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                                          DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    if (auto code = sim::detail::Fault("DialogBoxParamW")) {
        SetLastError(*code);
        // A fault gives -1; a parent that is no longer a window gives 0.
        return -1;
    }
    if (hWndParent && !IsWindow(hWndParent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    HWND dialog = CreateFromTemplate(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam, true);
    if (!dialog)
        return -1;
    auto state = StateOf(dialog);
    // The dialog may already have ended in WM_INITDIALOG through EndDialog, and then it is never
    // shown or pumped.
    if (state && !state->ended) {
        ShowWindow(dialog, SW_SHOWNORMAL);
        DialogShown(dialog);
        MSG msg;
        for (;;) {
            state = StateOf(dialog);
            // State is checked before each wait. EndDialog posts WM_NULL so that GetMessageW
            // returns and this check runs.
            if (!state || state->ended || !IsWindow(dialog))
                break;
            if (!GetMessageW(&msg, nullptr, 0, 0)) {
                // GetMessageW took WM_QUIT off the queue, so it is posted again for the caller's
                // loop.
                PostQuitMessage(static_cast<int>(msg.wParam)); // the outer loop gets it too
                break;
            }
            if (!IsDialogMessageW(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }
    // The result was copied before DialogClosed erases the entry. It is 0 if the record vanished
    // through WM_NCDESTROY.
    INT_PTR result = state ? state->result : 0;
    DialogClosed(dialog);
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    return result;
}

extern "C" BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    {
        auto& book = Book();
        std::lock_guard guard(book.lock);
        auto it = book.dialogs.find(hDlg);
        // Works only on dialogs created from a template that have not yet been closed or
        // destroyed.
        if (it == book.dialogs.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        it->second.ended = true;
        it->second.result = nResult;
    }
    ShowWindow(hDlg, SW_HIDE);
    PostMessageW(hDlg, WM_NULL, 0, 0); // wakes the dialog's loop
    return TRUE;
}

extern "C" int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    if (auto code = sim::detail::Fault("MessageBoxW")) {
        SetLastError(*code);
        return 0;
    }
    // Rows follow the MB_TYPEMASK value; zeros mark missing buttons.
    static const int kButtons[][3] = {
        {IDOK, 0, 0},     {IDOK, IDCANCEL, 0},    {IDABORT, IDRETRY, IDIGNORE},      {IDYES, IDNO, IDCANCEL},
        {IDYES, IDNO, 0}, {IDRETRY, IDCANCEL, 0}, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    UINT type = uType & MB_TYPEMASK;
    if (type > 6) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // For example, MB_YESNO (4) with MB_DEFBUTTON2 gives index 1, so IDNO. An index past the row's
    // buttons falls back to the first button.
    int defaultIndex = static_cast<int>((uType & MB_DEFMASK) >> 8);
    int answer = kButtons[type][defaultIndex < 3 && kButtons[type][defaultIndex] ? defaultIndex : 0];
    sim::DialogBackend backend;
    {
        auto& book = Book();
        std::lock_guard guard(book.lock);
        // A queued answer from AnswerNextMessageBox overrides the default button. Every box is
        // recorded with the answer it returned.
        if (!book.messageBoxAnswers.empty()) {
            answer = book.messageBoxAnswers.front();
            book.messageBoxAnswers.pop_front();
        }
        backend = book.backend;
        book.messageBoxes.push_back(
            {hWnd, lpText ? lpText : L"", lpCaption ? lpCaption : L"Error", uType, answer});
    }
    // With the Console backend the caller blocks until a line is read, but the answer is still the
    // default or queued one.
    if (backend == sim::DialogBackend::Console) {
        std::wcout << L"\n=== " << (lpCaption ? lpCaption : L"Error") << L" ===\n"
                   << (lpText ? lpText : L"") << L"\n(press Enter)\n"
                   << std::flush;
        ReadEnterFromConsole();
    }
    return answer;
}

extern "C" BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce) {
    // Only the structure size is checked; the requested classes are not.
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

extern "C" void WINAPI InitCommonControls() {}

namespace sim {

void SetDialogBackend(DialogBackend backend) {
    auto& book = Book();
    std::lock_guard guard(book.lock);
    book.backend = backend;
}

HWND WaitForDialog(std::chrono::milliseconds timeout) {
    auto& book = Book();
    std::unique_lock lock(book.lock);
    // Each shown dialog is handed out once, in show order. Null means none arrived within the
    // timeout.
    if (!book.changed.wait_for(lock, timeout, [&] { return book.taken < book.shown.size(); }))
        return nullptr;
    return book.shown[book.taken++];
}

std::size_t DialogsShown() {
    auto& book = Book();
    std::lock_guard guard(book.lock);
    return book.shown.size();
}

bool IsDialogOpen(HWND dialog) {
    return qvp::Snapshot(dialog).dialogOpen;
}

bool WaitForDialogClosed(HWND dialog, std::chrono::milliseconds timeout) {
    auto& book = Book();
    std::unique_lock lock(book.lock);
    // True at once for a handle that has no record, such as one never created from a template or
    // already closed.
    return book.changed.wait_for(lock, timeout, [&] { return !book.dialogs.count(dialog); });
}

std::wstring DialogCaption(HWND dialog) {
    return qvp::Snapshot(dialog).text;
}

std::vector<DialogControlInfo> DialogControls(HWND dialog) {
    std::vector<DialogControlInfo> result;
    for (HWND child : qvp::Snapshot(dialog).children) {
        auto s = qvp::Snapshot(child);
        result.push_back({static_cast<int>(s.id), s.className, s.text, s.style, s.visible});
    }
    return result;
}

std::wstring DialogItemText(HWND dialog, int controlId) {
    for (auto& c : DialogControls(dialog))
        if (c.id == controlId)
            return c.text;
    return {};
}

int DialogFocusId(HWND dialog) {
    auto s = qvp::Snapshot(dialog);
    auto focus = qvp::Snapshot(qvp::FocusOfThread(s.threadId));
    // 0 unless the focused window is a direct child of the dialog.
    return focus.exists && focus.parent == dialog ? static_cast<int>(focus.id) : 0;
}

HICON DialogIcon(HWND dialog, bool big) {
    auto s = qvp::Snapshot(dialog);
    return big ? s.iconBig : s.iconSmall;
}

std::wstring DialogLinkUrl(HWND dialog, int controlId, int item) {
    for (HWND child : qvp::Snapshot(dialog).children) {
        auto s = qvp::Snapshot(child);
        // Empty when no child with that id has an item at that index.
        if (s.id == controlId && item >= 0 && static_cast<size_t>(item) < s.links.size())
            return s.links[static_cast<size_t>(item)].url;
    }
    return {};
}

// Acts on the first child with the id. Link controls get a click on item 0, and every other
// control gets BM_CLICK. Both are posted, so they run when the dialog's thread pumps messages.
void ClickDialogControl(HWND dialog, int controlId) {
    for (HWND child : qvp::Snapshot(dialog).children) {
        auto s = qvp::Snapshot(child);
        if (s.id != controlId)
            continue;
        if (qvp::EqualNoCase(s.className, WC_LINK))
            PostMessageW(child, qvp::LinkClickMessage(), 0, 0);
        else
            PostMessageW(child, BM_CLICK, 0, 0);
        return;
    }
}

namespace {
void PressKey(HWND dialog, WPARAM key, LPARAM scan) {
    auto s = qvp::Snapshot(dialog);
    HWND target = qvp::FocusOfThread(s.threadId);
    HWND w = target;
    // The key goes to the focused window only if it lies inside the dialog, else to the dialog
    // itself. Either way IsDialogMessageW treats it as the dialog's.
    while (w && w != dialog)
        w = qvp::Snapshot(w).parent;
    PostMessageW(w == dialog ? target : dialog, WM_KEYDOWN, key, scan);
}
} // namespace

void PressEnter(HWND dialog) {
    // The constant is passed unchanged as the key message's lParam.
    PressKey(dialog, VK_RETURN, 0x001C0001);
}

void PressEscape(HWND dialog) {
    PressKey(dialog, VK_ESCAPE, 0x00010001);
}

void CloseDialogBox(HWND dialog) {
    // Posted, so it takes the dialog's normal close path on its own thread.
    PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
}

std::vector<MessageBoxRecord> MessageBoxes() {
    auto& book = Book();
    std::lock_guard guard(book.lock);
    // Returns a copy of every box recorded since the last machine reset.
    return book.messageBoxes;
}

void AnswerNextMessageBox(int button) {
    auto& book = Book();
    std::lock_guard guard(book.lock);
    // Answers are used first in, first out, one for each later MessageBoxW call.
    book.messageBoxAnswers.push_back(button);
}

} // namespace sim
