// Windows, window classes, per-thread message queues and message delivery.
//
// Every window belongs to the thread that created it. A message sent to a window of another thread is
// queued for that thread and handled when the thread next takes messages (GetMessageW, PeekMessageW, or
// while it waits in a SendMessageW of its own); the sender waits for the result. One lock guards the
// whole desktop; window procedures always run without it.
#include "windows/desktop.h"

#include <sim/clock.h>
#include <sim/desktop.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <optional>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>

namespace qvp {

LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK LinkProc(HWND, UINT, WPARAM, LPARAM);

namespace {

// One registered class. `system` marks the classes this file registers itself; those can be
// replaced by RegisterClassExW but never unregistered. `wndExtra` is the number of zeroed
// per-window bytes each new window of the class gets.
struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    int wndExtra = 0;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr, iconSmall = nullptr;
    bool system = false;
};

struct ThreadQueue;

// One cross-thread send. The sender keeps a shared reference and waits on its own queue's `wake`
// until `done` is set. `done` is set either by the handling thread, which also stores `result`, or
// by ReleaseQueue when the target thread ends, which leaves `result` at 0.
struct SentMessage {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
    std::shared_ptr<ThreadQueue> sender;
};

// Per-thread message state. `posted` is FIFO. `sent` holds sends from other threads, which are
// served before any posted message. WM_QUIT is kept as a flag rather than a queued message.
// `alive` turns false once the thread has ended, so later posts and sends are refused.
struct ThreadQueue {
    DWORD threadId = 0;
    bool alive = true;
    std::condition_variable wake;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quitPosted = false;
    int quitCode = 0;
    HWND focus = nullptr;
};

// One window. `parent` is set only for WS_CHILD windows. `destroying` is set on the first destroy
// and makes any later destroy of the same window a no-op. The size of `extra` is fixed at creation
// from the class's wndExtra.
struct Window {
    HWND handle = nullptr;
    std::wstring className;
    WNDPROC proc = nullptr;
    DWORD style = 0, exStyle = 0;
    HWND parent = nullptr;
    bool messageOnly = false;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    std::wstring text;
    LONG_PTR userData = 0;
    std::vector<BYTE> extra;
    DWORD threadId = 0;
    std::vector<HWND> children;
    bool visible = false;
    bool iconic = false;
    bool destroying = false;
    int x = 0, y = 0, cx = 0, cy = 0;
    HICON iconBig = nullptr, iconSmall = nullptr;
    bool dialogOpen = false;
    std::vector<LinkItem> links;
};

// All desktop state, guarded by `lock`. Handles count up from `nextHandle` by two, and class atoms
// count up from `nextAtom`. `messageNames` is the reverse of `registeredMessages`; it is used to
// tell whether a hash value is already taken.
struct Desktop {
    std::mutex lock;
    std::map<std::wstring, WindowClass> classes; // by upper-case name
    ATOM nextAtom = 0xC100;
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::vector<HWND> topLevel;
    UINT_PTR nextHandle = 0x10010;
    std::map<DWORD, std::shared_ptr<ThreadQueue>> queues;
    std::map<std::wstring, UINT> registeredMessages; // by upper-case text
    std::map<UINT, std::wstring> messageNames;
};

Desktop& TheDesktop() {
    static Desktop* desktop = new Desktop; // used from static initialisation and thread exits
    return *desktop;
}

std::wstring Upper(std::wstring_view text) {
    std::wstring result(text);
    for (auto& c : result)
        c = static_cast<wchar_t>(std::towupper(c));
    return result;
}

// Interrupt time comes in 100 ns units, so dividing by 10,000 gives milliseconds: 25,000,000 units
// become a tick of 2500.
DWORD MachineTick() {
    return static_cast<DWORD>(sim::InterruptTime100ns() / 10'000);
}

std::shared_ptr<Window> FindWindowLocked(HWND hwnd) {
    auto& d = TheDesktop();
    auto it = d.windows.find(hwnd);
    if (it == d.windows.end())
        return nullptr;
    return it->second;
}

// The window behind a handle; a handle that names no window sets ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> FindWindowOrFailLocked(HWND hwnd) {
    auto w = FindWindowLocked(hwnd);
    if (!w)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Takes a window out of the desktop: out of its parent's children, the top-level list and the table.
void UnlinkWindowLocked(const Window& w) {
    auto& d = TheDesktop();
    if (w.parent)
        if (auto p = FindWindowLocked(w.parent))
            std::erase(p->children, w.handle);
    std::erase(d.topLevel, w.handle);
    d.windows.erase(w.handle);
}

// Removes the thread's queue and its windows when the thread ends; messages sent to it are answered 0.
void ReleaseQueue(DWORD threadId);

// The thread-local destructor runs at thread exit. `threadId` is set only once the thread owns a
// queue, so a thread that never touched the desktop releases nothing.
struct QueueOwner {
    DWORD threadId = 0;
    ~QueueOwner() {
        if (threadId)
            ReleaseQueue(threadId);
    }
};
thread_local QueueOwner t_queueOwner;

std::shared_ptr<ThreadQueue> QueueOfThreadLocked(DWORD threadId) {
    auto& d = TheDesktop();
    auto it = d.queues.find(threadId);
    return it == d.queues.end() ? nullptr : it->second;
}

// Creates the caller's queue on first use and arms the thread-exit release. Any call that needs to
// receive or wait therefore gives the thread a queue as a side effect.
std::shared_ptr<ThreadQueue> OwnQueueLocked() {
    DWORD tid = CurrentThreadId();
    auto& d = TheDesktop();
    auto& q = d.queues[tid];
    if (!q) {
        q = std::make_shared<ThreadQueue>();
        q->threadId = tid;
        t_queueOwner.threadId = tid;
    }
    return q;
}

// Takes the lock itself, because it runs from the thread-exit destructor rather than from a locked
// caller.
void ReleaseQueue(DWORD threadId) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto q = QueueOfThreadLocked(threadId);
    if (!q)
        return;
    // Clearing `alive` first makes any later post or send to this thread fail instead of queuing
    // into a dead queue. Waiting senders are woken with `done` set and `result` still 0.
    q->alive = false;
    for (auto& sm : q->sent) {
        sm->done = true;
        if (sm->sender)
            sm->sender->wake.notify_all();
    }
    q->sent.clear();
    d.queues.erase(threadId);
    // The thread's windows go with it, without messages.
    for (auto it = d.windows.begin(); it != d.windows.end();) {
        if (it->second->threadId == threadId) {
            std::erase(d.topLevel, it->first);
            it = d.windows.erase(it);
        } else {
            ++it;
        }
    }
    // Windows of other threads may list removed windows as children, so every remaining child list
    // is pruned of handles no longer in the table.
    for (auto& [h, w] : d.windows)
        std::erase_if(w->children, [&](HWND c) { return !d.windows.count(c); });
}

// The procedure is looked up under the lock but called without it. The desktop mutex is not
// recursive, so a procedure that calls back into these APIs would otherwise deadlock. A window
// that is gone or has no procedure yields 0.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        auto& d = TheDesktop();
        std::lock_guard guard(d.lock);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return 0;
        proc = w->proc;
    }
    return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

// Handles the messages that other threads sent to the calling thread's windows. Called with the lock
// held; releases it around each window procedure.
void HandleSentLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<ThreadQueue>& q) {
    // Each message is popped before the lock is released, so a nested wait inside the procedure
    // cannot pick it up a second time. New sends that arrive while a procedure runs are handled by
    // the same loop.
    while (!q->sent.empty()) {
        auto sm = q->sent.front();
        q->sent.pop_front();
        lock.unlock();
        LRESULT result = CallProc(sm->hwnd, sm->msg, sm->wParam, sm->lParam);
        lock.lock();
        sm->result = result;
        sm->done = true;
        if (sm->sender)
            sm->sender->wake.notify_all();
    }
}

// Walks the parent chain from `child` upward. A window counts as its own child, and a chain that
// reaches a handle no longer in the table ends with false.
bool IsChildOfLocked(HWND parent, HWND child) {
    auto& d = TheDesktop();
    while (child) {
        if (child == parent)
            return true;
        auto it = d.windows.find(child);
        if (it == d.windows.end())
            return false;
        child = it->second->parent;
    }
    return false;
}

// A min and max that are both 0 mean every message. A filter of -1 selects thread messages, whose
// hwnd is null. Any other filter accepts that window and its descendants, so a thread message
// never matches a window filter.
bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
    if (min || max)
        if (m.message < min || m.message > max)
            return false;
    if (!filter)
        return true;
    if (filter == reinterpret_cast<HWND>(-1))
        return m.hwnd == nullptr;
    return IsChildOfLocked(filter, m.hwnd);
}

// Takes the next message for the calling thread; waits for one when `wait` is set.
bool TakeMessage(MSG* out, HWND filter, UINT min, UINT max, bool remove, bool wait) {
    auto& d = TheDesktop();
    std::unique_lock lock(d.lock);
    auto q = OwnQueueLocked();
    for (;;) {
        HandleSentLocked(lock, q);
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
            if (Matches(*it, filter, min, max)) {
                *out = *it;
                if (remove)
                    q->posted.erase(it);
                return true;
            }
        }
        // WM_QUIT is only reported when the message range is unfiltered or includes it. It is
        // built fresh with the current tick and no window.
        if (q->quitPosted && (!(min || max) || (WM_QUIT >= min && WM_QUIT <= max))) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, MachineTick(), {0, 0}};
            if (remove)
                q->quitPosted = false;
            return true;
        }
        if (!wait)
            return false;
        q->wake.wait(lock);
    }
}

// Returns false when the thread never had a queue or has ended; callers turn that into their own
// error code.
bool PostToQueueLocked(const std::shared_ptr<ThreadQueue>& q, HWND hwnd, UINT msg, WPARAM wParam,
                       LPARAM lParam) {
    if (!q || !q->alive)
        return false;
    q->posted.push_back(MSG{hwnd, msg, wParam, lParam, MachineTick(), {0, 0}});
    q->wake.notify_all();
    return true;
}

// The window behind a handle, looked up under the desktop lock.
std::shared_ptr<Window> FindWindowShared(HWND hwnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    return FindWindowLocked(hwnd);
}

// Sends a message to a window. A window of the calling thread gets it at once; for another thread's
// window the message is queued for that thread and the call waits for its result (until `deadline`),
// handling messages sent to this thread meanwhile.
bool SendToWindow(const std::shared_ptr<Window>& w, UINT msg, WPARAM wParam, LPARAM lParam,
                  std::optional<std::chrono::steady_clock::time_point> deadline, LRESULT* result) {
    // A same-thread send is a direct call: there is no queueing, no deadline and no lock held.
    if (w->threadId == CurrentThreadId()) {
        *result = CallProc(w->handle, msg, wParam, lParam);
        return true;
    }
    auto& d = TheDesktop();
    std::unique_lock lock(d.lock);
    auto target = QueueOfThreadLocked(w->threadId);
    if (!target || !target->alive)
        return false;
    // The sender needs its own queue so the target can wake it. While waiting it also serves sends
    // addressed to this thread, which keeps two threads that send to each other from blocking
    // forever.
    auto own = OwnQueueLocked();
    auto sm = std::make_shared<SentMessage>();
    sm->hwnd = w->handle;
    sm->msg = msg;
    sm->wParam = wParam;
    sm->lParam = lParam;
    sm->sender = own;
    target->sent.push_back(sm);
    target->wake.notify_all();
    while (!sm->done) {
        HandleSentLocked(lock, own);
        if (sm->done)
            break;
        if (deadline) {
            // On timeout the message is withdrawn if it has not been taken yet. If the target
            // already took it, the handler still completes it later through the shared
            // SentMessage, and only this call reports failure.
            if (own->wake.wait_until(lock, *deadline) == std::cv_status::timeout && !sm->done) {
                std::erase(target->sent, sm);
                return false;
            }
        } else {
            own->wake.wait(lock);
        }
    }
    *result = sm->result;
    return true;
}

void RegisterSystemClass(const wchar_t* name, WNDPROC proc, int extra) {
    auto& d = TheDesktop();
    WindowClass c;
    c.name = name;
    c.atom = d.nextAtom++;
    c.proc = proc;
    c.wndExtra = extra;
    c.system = true;
    d.classes[Upper(name)] = c;
}

// Built-in classes are registered lazily on the first class lookup, using "BUTTON" as the marker.
// Edit and RichEdit20W share the Static procedure.
void EnsureSystemClassesLocked() {
    auto& d = TheDesktop();
    if (d.classes.count(L"BUTTON"))
        return;
    RegisterSystemClass(L"Button", ButtonProc, 0);
    RegisterSystemClass(L"Static", StaticProc, 0);
    RegisterSystemClass(L"Edit", StaticProc, 0);
    RegisterSystemClass(L"RichEdit20W", StaticProc, 0);
    RegisterSystemClass(WC_LINK, LinkProc, 0);
    RegisterSystemClass(L"#32770", DefDlgProcW, DLGWINDOWEXTRA);
    // The dialog class gets the fixed atom 32770, so looking it up by that integer atom finds it.
    d.classes[L"#32770"].atom = 32770;
}

const WindowClass* FindClassLocked(LPCWSTR name) {
    EnsureSystemClassesLocked();
    auto& d = TheDesktop();
    // An integer atom is matched by a linear search over all classes. A name is matched
    // case-insensitively through the upper-cased key.
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        for (auto& [key, c] : d.classes)
            if (c.atom == atom)
                return &c;
        return nullptr;
    }
    auto it = d.classes.find(Upper(name));
    return it == d.classes.end() ? nullptr : &it->second;
}

// Registered message ids are machine-wide: each text (without regard to case) maps to a stable value
// in 0xC000-0xFFFF, a hash of the text; a hash that another text of this process already holds moves
// on to the next free value.
UINT RegisteredMessageLocked(const std::wstring& text) {
    auto& d = TheDesktop();
    std::wstring key = Upper(text);
    if (auto it = d.registeredMessages.find(key); it != d.registeredMessages.end())
        return it->second;
    // A multiply-xor hash over the upper-cased characters. `hash % 0x4000` lies in 0..0x3FFF, so
    // the id lands in 0xC000..0xFFFF. When the id is taken, the search steps upward and wraps from
    // 0xFFFF back to 0xC000.
    std::uint32_t hash = 2166136261u;
    for (wchar_t c : key) {
        hash ^= static_cast<std::uint32_t>(c);
        hash *= 16777619u;
    }
    UINT id = 0xC000 + hash % 0x4000;
    while (d.messageNames.count(id))
        id = id == 0xFFFF ? 0xC000 : id + 1;
    d.registeredMessages[key] = id;
    d.messageNames[id] = key;
    return id;
}

// Order: clear the thread's focus if it lies in this subtree, send WM_DESTROY to this window,
// destroy the children, send WM_NCDESTROY, drop the window's pending posted messages, then unlink
// it. `w` keeps the Window alive while the lock is released.
void DestroyLocked(std::unique_lock<std::mutex>& lock, HWND hwnd) {
    auto w = FindWindowLocked(hwnd);
    if (!w || w->destroying)
        return;
    w->destroying = true;
    w->visible = false;
    if (auto q = QueueOfThreadLocked(w->threadId); q && q->focus && IsChildOfLocked(hwnd, q->focus))
        q->focus = nullptr;
    lock.unlock();
    CallProc(hwnd, WM_DESTROY, 0, 0);
    lock.lock();
    // The child list is copied because each child's unlink erases itself from `w->children` during
    // the loop.
    auto children = w->children;
    for (HWND child : children)
        DestroyLocked(lock, child);
    lock.unlock();
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    lock.lock();
    if (auto q = QueueOfThreadLocked(w->threadId))
        std::erase_if(q->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    UnlinkWindowLocked(*w);
}

} // namespace

// The deadline is taken when this call starts. It only limits a cross-thread wait; a window of the
// calling thread is called directly. Returns false for an unknown window, an ended thread or a
// timeout.
bool SendMessageWithin(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::chrono::nanoseconds timeout,
                       LRESULT* result) {
    auto w = FindWindowShared(hwnd);
    return w && SendToWindow(w, msg, wParam, lParam, std::chrono::steady_clock::now() + timeout, result);
}

// Registered once, on first call. It equals what RegisterWindowMessageW returns for the same text
// in any letter case.
UINT LinkClickMessage() {
    static UINT id = RegisterWindowMessageW(L"QvSimulatedDesktop.LinkClick");
    return id;
}

// Copies the window's fields under the lock. For an unknown handle the snapshot is returned as
// default-constructed, with `exists` not set.
WindowSnapshot Snapshot(HWND hwnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    WindowSnapshot s;
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return s;
    s.exists = true;
    s.className = w->className;
    s.text = w->text;
    s.style = w->style;
    s.id = w->id;
    s.visible = w->visible;
    s.parent = w->parent;
    s.threadId = w->threadId;
    s.iconBig = w->iconBig;
    s.iconSmall = w->iconSmall;
    s.children = w->children;
    s.links = w->links;
    s.dialogOpen = w->dialogOpen;
    return s;
}

HWND FocusOfThread(DWORD threadId) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto q = QueueOfThreadLocked(threadId);
    return q ? q->focus : nullptr;
}

// Message-only windows sit in `topLevel` because their parent is cleared at creation. They are
// left out here unless asked for.
std::vector<HWND> TopLevelWindowList(bool includeMessageOnly) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    std::vector<HWND> result;
    for (HWND h : d.topLevel)
        if (auto w = FindWindowLocked(h); w && (includeMessageOnly || !w->messageOnly))
            result.push_back(h);
    return result;
}

void SetDialogOpen(HWND hwnd, bool open) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    if (auto w = FindWindowLocked(hwnd))
        w->dialogOpen = open;
}

// Runs `action` on the link items of a window under the desktop lock.
void WithLinks(HWND hwnd, const std::function<void(std::vector<LinkItem>&)>& action) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    if (auto w = FindWindowLocked(hwnd))
        action(w->links);
}

} // namespace qvp

using namespace qvp;

// A null or empty text is rejected with 0. Otherwise the same text, ignoring case, always yields
// the same id.
extern "C" UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString) {
    if (!lpString || !*lpString) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    return RegisteredMessageLocked(lpString);
}

extern "C" ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    // The injected fault is checked before any argument validation, so it fires even for bad
    // input.
    if (auto code = sim::detail::Fault("RegisterClassExW")) {
        SetLastError(*code);
        return 0;
    }
    if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) ||
        !*wc->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    EnsureSystemClassesLocked();
    std::wstring key = Upper(wc->lpszClassName);
    // Only a name held by a non-system class is refused. A user class may take a built-in class's
    // name and replace that entry. Each registration gets a new atom.
    if (auto it = d.classes.find(key); it != d.classes.end() && !it->second.system) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass c;
    c.name = wc->lpszClassName;
    c.atom = d.nextAtom++;
    c.style = wc->style;
    c.proc = wc->lpfnWndProc;
    c.wndExtra = std::max(0, wc->cbWndExtra);
    c.instance = wc->hInstance;
    c.icon = wc->hIcon;
    c.iconSmall = wc->hIconSm;
    d.classes[key] = c;
    return c.atom;
}

// Converted to the extended form with no small icon. Only the fields RegisterClassExW keeps take
// effect.
extern "C" ATOM WINAPI RegisterClassW(const WNDCLASSW* wc) {
    if (!wc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW ex{sizeof(WNDCLASSEXW), wc->style,        wc->lpfnWndProc,   wc->cbClsExtra,
                   wc->cbWndExtra,      wc->hInstance,    wc->hIcon,         wc->hCursor,
                   wc->hbrBackground,   wc->lpszMenuName, wc->lpszClassName, nullptr};
    return RegisterClassExW(&ex);
}

// The instance argument is ignored. Built-in classes cannot be removed, and a class that still has
// any window, with names compared ignoring case, stays registered.
extern "C" BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    const WindowClass* c = lpClassName ? FindClassLocked(lpClassName) : nullptr;
    if (!c || c->system) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    for (auto& [h, w] : d.windows)
        if (Upper(w->className) == Upper(c->name)) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    d.classes.erase(Upper(c->name));
    return TRUE;
}

extern "C" HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                                       DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                                       HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    if (auto code = sim::detail::Fault("CreateWindowExW")) {
        SetLastError(*code);
        return nullptr;
    }
    auto& d = TheDesktop();
    HWND hwnd;
    std::wstring className;
    {
        std::lock_guard guard(d.lock);
        const WindowClass* c = lpClassName ? FindClassLocked(lpClassName) : nullptr;
        if (!c) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // HWND_MESSAGE makes a message-only window with no parent, so it is placed in the
        // top-level list. Combined with WS_CHILD it fails with ERROR_TLW_WITH_WSCHILD.
        bool messageOnly = hWndParent == HWND_MESSAGE;
        if (messageOnly)
            hWndParent = nullptr;
        if (hWndParent && !FindWindowLocked(hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if ((dwStyle & WS_CHILD) && !hWndParent) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        auto w = std::make_shared<Window>();
        // Handles advance by two from the starting value: 0x10010, 0x10012, and so on.
        hwnd = reinterpret_cast<HWND>(d.nextHandle);
        d.nextHandle += 2;
        w->handle = hwnd;
        w->className = c->name;
        // A copy of the class name is kept because `c` points into the class table and must not be
        // used once the lock is released. The copy backs `cs.lpszClass`.
        className = c->name;
        w->proc = c->proc;
        // WS_VISIBLE is held back until WM_CREATE succeeds, so a window is never visible during
        // creation.
        w->style = dwStyle & ~WS_VISIBLE;
        w->exStyle = dwExStyle;
        w->messageOnly = messageOnly;
        w->instance = hInstance;
        w->threadId = CurrentThreadId();
        w->extra.assign(static_cast<size_t>(std::max(c->wndExtra, 0)), 0);
        w->iconBig = nullptr;
        w->x = X == CW_USEDEFAULT ? 0 : X;
        w->y = Y == CW_USEDEFAULT ? 0 : Y;
        // CW_USEDEFAULT gives a position of 0,0 and a size of 800x600. The menu handle is read as
        // the control id only for child windows.
        w->cx = nWidth == CW_USEDEFAULT ? 800 : nWidth;
        w->cy = nHeight == CW_USEDEFAULT ? 600 : nHeight;
        if (dwStyle & WS_CHILD) {
            w->parent = hWndParent;
            w->id = reinterpret_cast<LONG_PTR>(hMenu);
            FindWindowLocked(hWndParent)->children.push_back(hwnd);
        } else {
            w->parent = nullptr;
            d.topLevel.push_back(hwnd);
        }
        // The window is in the table before WM_NCCREATE, so its procedure can already look it up.
        // OwnQueueLocked gives the creating thread a queue, so other threads can send or post to
        // it and its windows go away when it exits.
        d.windows[hwnd] = w;
        OwnQueueLocked();
    }
    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     nHeight,
                     nWidth,
                     Y,
                     X,
                     static_cast<LONG>(dwStyle),
                     lpWindowName,
                     className.c_str(),
                     dwExStyle};
    // A zero reply to WM_NCCREATE gets only WM_NCDESTROY, with no WM_DESTROY, before the window is
    // unlinked.
    if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        std::unique_lock lock(d.lock);
        if (auto w = FindWindowLocked(hwnd)) {
            lock.unlock();
            CallProc(hwnd, WM_NCDESTROY, 0, 0);
            lock.lock();
            UnlinkWindowLocked(*w);
        }
        return nullptr;
    }
    // A reply of -1 to WM_CREATE goes through DestroyWindow, which sends both WM_DESTROY and
    // WM_NCDESTROY.
    if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (dwStyle & WS_VISIBLE) {
        std::lock_guard guard(d.lock);
        if (auto w = FindWindowLocked(hwnd)) {
            w->visible = true;
            w->style |= WS_VISIBLE;
        }
    }
    // The procedure may have destroyed the window while it was being created, so the handle is
    // checked again.
    return IsWindow(hwnd) ? hwnd : nullptr;
}

extern "C" BOOL WINAPI DestroyWindow(HWND hWnd) {
    auto& d = TheDesktop();
    std::unique_lock lock(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return FALSE;
    // Only the thread that created a window may destroy it. Other threads get ERROR_ACCESS_DENIED.
    if (w->threadId != CurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DestroyLocked(lock, hWnd);
    return TRUE;
}

extern "C" BOOL WINAPI IsWindow(HWND hWnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    return FindWindowLocked(hWnd) != nullptr;
}

// A window counts as visible only if it and every ancestor are visible. A parent handle that no
// longer names a window counts as not visible.
extern "C" BOOL WINAPI IsWindowVisible(HWND hWnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    for (auto w = FindWindowLocked(hWnd); w; w = FindWindowLocked(w->parent)) {
        if (!w->visible)
            return FALSE;
        if (!w->parent)
            return TRUE;
    }
    return FALSE;
}

extern "C" BOOL WINAPI IsIconic(HWND hWnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowLocked(hWnd);
    return w && w->iconic;
}

// Any command other than SW_HIDE shows the window. Only the three minimise commands set `iconic`;
// every other command clears it. The WS_VISIBLE bit is kept in step with `visible`. The return
// value is the previous visibility.
extern "C" BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return FALSE;
    BOOL was = w->visible;
    w->visible = nCmdShow != SW_HIDE;
    w->iconic = nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE;
    if (w->visible)
        w->style |= WS_VISIBLE;
    else
        w->style &= ~WS_VISIBLE;
    return was;
}

// Nothing is painted; this only checks the handle.
extern "C" BOOL WINAPI UpdateWindow(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

extern "C" LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Broadcast sends to each visible-kind top-level window, meaning every one that is not
    // message-only, one after another. Each send gets a deadline one year away, results are
    // ignored, and the call returns 0.
    if (hWnd == HWND_BROADCAST) {
        for (HWND h : TopLevelWindowList(false)) {
            LRESULT ignored;
            SendMessageWithin(h, Msg, wParam, lParam, std::chrono::hours(24 * 365), &ignored);
        }
        return 0;
    }
    auto w = FindWindowShared(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LRESULT result = 0;
    // This waits with no deadline. A send to a thread that has ended leaves `result` at 0.
    SendToWindow(w, Msg, wParam, lParam, std::nullopt, &result);
    return result;
}

extern "C" BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (auto code = sim::detail::Fault("PostMessageW")) {
        SetLastError(*code);
        return FALSE;
    }
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    // Broadcast posts to the thread of every top-level window that is not message-only and reports
    // TRUE even if some posts fail.
    if (hWnd == HWND_BROADCAST) {
        for (HWND h : d.topLevel)
            if (auto w = FindWindowLocked(h); w && !w->messageOnly)
                PostToQueueLocked(QueueOfThreadLocked(w->threadId), h, Msg, wParam, lParam);
        return TRUE;
    }
    // A null window posts a thread message to the caller's own queue, creating that queue if
    // needed.
    if (!hWnd)
        return PostToQueueLocked(OwnQueueLocked(), nullptr, Msg, wParam, lParam);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return FALSE;
    if (!PostToQueueLocked(QueueOfThreadLocked(w->threadId), hWnd, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (auto code = sim::detail::Fault("PostThreadMessageW")) {
        SetLastError(*code);
        return FALSE;
    }
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    // Fails for a thread that has no queue, meaning it has never created a window, taken messages
    // or otherwise used the desktop, or for a thread that has ended.
    if (!PostToQueueLocked(QueueOfThreadLocked(idThread), nullptr, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

// Returns -1 for bad arguments and FALSE only for WM_QUIT. A filter of -1, which selects thread
// messages, is accepted without a window check.
extern "C" BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd && hWnd != reinterpret_cast<HWND>(-1) && !IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    TakeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message != WM_QUIT;
}

extern "C" BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                                    UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Never waits. Only the PM_REMOVE bit is honoured, and the window filter is not validated.
    return TakeMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false);
}

// No character messages are generated; the result only tells whether the message was a key
// message.
extern "C" BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    if (!lpMsg)
        return FALSE;
    switch (lpMsg->message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
        return TRUE;
    default:
        return FALSE;
    }
}

extern "C" LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    // Thread messages, which have no window, are not dispatched and yield 0.
    if (!lpMsg || !lpMsg->hwnd)
        return 0;
    if (!IsWindow(lpMsg->hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return CallProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Sets a flag rather than queuing a message, so WM_QUIT is delivered after the posted messages
// that are already queued. A second call before the quit is taken overwrites the exit code, and
// only one WM_QUIT results.
extern "C" void WINAPI PostQuitMessage(int nExitCode) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto q = OwnQueueLocked();
    q->quitPosted = true;
    q->quitCode = nExitCode;
    q->wake.notify_all();
}

extern "C" LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                                          LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

// Each case locks on its own, so callers must not hold the desktop lock.
extern "C" LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto& d = TheDesktop();
    switch (Msg) {
    // The initial window text is stored here. A class procedure that does not pass WM_NCCREATE on
    // keeps an empty text. A resource-id name is skipped.
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) {
            std::lock_guard guard(d.lock);
            if (auto w = FindWindowLocked(hWnd))
                w->text = cs->lpszName;
        }
        return TRUE;
    }
    case WM_SETTEXT: {
        std::lock_guard guard(d.lock);
        auto w = FindWindowLocked(hWnd);
        if (!w)
            return FALSE;
        w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard guard(d.lock);
        auto w = FindWindowLocked(hWnd);
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (!w || !buffer || wParam == 0)
            return 0;
        // Reserves one character for the terminator. For example, a buffer of 4 with the text
        // "Hello" copies "Hel", writes a terminator, and returns 3.
        size_t count = std::min(w->text.size(), static_cast<size_t>(wParam - 1));
        std::copy_n(w->text.c_str(), count, buffer);
        buffer[count] = L'\0';
        return static_cast<LRESULT>(count);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard guard(d.lock);
        auto w = FindWindowLocked(hWnd);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_SETICON: {
        std::lock_guard guard(d.lock);
        auto w = FindWindowLocked(hWnd);
        if (!w)
            return 0;
        // ICON_BIG selects the big slot; any other wParam selects the small one. The previous icon
        // is returned.
        HICON& slot = wParam == ICON_BIG ? w->iconBig : w->iconSmall;
        HICON previous = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON: {
        std::lock_guard guard(d.lock);
        auto w = FindWindowLocked(hWnd);
        if (!w)
            return 0;
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->iconBig : w->iconSmall);
    }
    // This goes through DestroyWindow, so it destroys only when handled on the window's own
    // thread.
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of a system command carry other data and are masked off before the
        // compare.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    default:
        return 0;
    }
}

extern "C" LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return 0;
    switch (nIndex) {
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_ID:
        return w->id;
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(w->parent);
    // Styles are returned through LONG, so high bits sign-extend: 0x80000000 comes back negative.
    // GWLP_HINSTANCE and GWLP_HWNDPARENT are read-only here.
    case GWL_STYLE:
        return static_cast<LONG>(w->style);
    case GWL_EXSTYLE:
        return static_cast<LONG>(w->exStyle);
    default:
        // Byte offsets into the class's extra bytes. With 8 extra bytes and an 8-byte LONG_PTR,
        // offset 0 works and offset 1 fails, because 1 + 8 > 8.
        if (nIndex >= 0 && static_cast<size_t>(nIndex) + sizeof(LONG_PTR) <= w->extra.size()) {
            LONG_PTR value;
            std::memcpy(&value, w->extra.data() + nIndex, sizeof value);
            return value;
        }
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
}

extern "C" LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return 0;
    LONG_PTR previous = 0;
    // Only these indices are writable. Any other negative index fails with ERROR_INVALID_INDEX.
    switch (nIndex) {
    case GWLP_USERDATA:
        previous = w->userData;
        w->userData = dwNewLong;
        return previous;
    case GWLP_WNDPROC:
        previous = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
        return previous;
    case GWLP_ID:
        previous = w->id;
        w->id = dwNewLong;
        return previous;
    case GWL_STYLE:
        previous = static_cast<LONG>(w->style);
        w->style = static_cast<DWORD>(dwNewLong);
        return previous;
    case GWL_EXSTYLE:
        previous = static_cast<LONG>(w->exStyle);
        w->exStyle = static_cast<DWORD>(dwNewLong);
        return previous;
    default:
        if (nIndex >= 0 && static_cast<size_t>(nIndex) + sizeof(LONG_PTR) <= w->extra.size()) {
            std::memcpy(&previous, w->extra.data() + nIndex, sizeof previous);
            std::memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
            return previous;
        }
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
}

extern "C" BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The text goes through WM_SETTEXT, so the procedure sees and may refuse it. A zero reply
    // makes this return FALSE.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

extern "C" int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    // The buffer is cleared before validation, so it holds an empty string even when the call
    // fails.
    if (lpString && nMaxCount > 0)
        lpString[0] = L'\0';
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (!lpString || nMaxCount <= 0)
        return 0;
    // The text is read through WM_GETTEXT. For another thread's window, that thread fills the
    // buffer while this call waits.
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

extern "C" int WINAPI GetWindowTextLengthW(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

// Only child windows have a parent here. Top-level and message-only windows return null.
extern "C" HWND WINAPI GetParent(HWND hWnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return nullptr;
    return w->parent;
}

extern "C" HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hDlg);
    if (!w)
        return nullptr;
    // Only direct children are searched, in creation order, and the first matching id wins.
    for (HWND child : w->children)
        if (auto c = FindWindowLocked(child); c && c->id == nIDDlgItem)
            return child;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

extern "C" int WINAPI GetDlgCtrlID(HWND hWnd) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return 0;
    // Top-level windows report 0 regardless of any stored id.
    return w->parent ? static_cast<int>(w->id) : 0;
}

extern "C" BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextW(item, lpString) : FALSE;
}

extern "C" UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    if (lpString && cchMax > 0)
        lpString[0] = L'\0';
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? static_cast<UINT>(GetWindowTextW(item, lpString, cchMax)) : 0;
}

extern "C" LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                              LPARAM lParam) {
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

// Focus is per thread, and only a window of the calling thread may take it. Null clears the focus.
// The notifications are sent after the lock is released: WM_KILLFOCUS goes to the old window
// naming the new one, and WM_SETFOCUS goes to the new window naming the old one. Neither is sent
// when the focus does not change.
extern "C" HWND WINAPI SetFocus(HWND hWnd) {
    HWND previous;
    {
        auto& d = TheDesktop();
        std::lock_guard guard(d.lock);
        auto q = OwnQueueLocked();
        if (hWnd) {
            auto w = FindWindowOrFailLocked(hWnd);
            if (!w)
                return nullptr;
            if (w->threadId != q->threadId) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
        }
        previous = q->focus;
        q->focus = hWnd;
    }
    if (previous && previous != hWnd)
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    if (hWnd && previous != hWnd)
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

extern "C" HWND WINAPI GetFocus() {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    // Unlike SetFocus, this does not create a queue for the calling thread.
    auto q = QueueOfThreadLocked(CurrentThreadId());
    return q ? q->focus : nullptr;
}

extern "C" DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowOrFailLocked(hWnd);
    if (!w)
        return 0;
    if (lpdwProcessId)
        *lpdwProcessId = GetCurrentProcessId();
    return w->threadId;
}

extern "C" BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    auto& d = TheDesktop();
    std::lock_guard guard(d.lock);
    auto w = FindWindowLocked(hWnd);
    if (!w || !lpRect) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = RECT{0, 0, w->cx, w->cy};
    return TRUE;
}

// Fixed values for a 1920x1080 screen. Any other index yields 0.
extern "C" int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    default:
        return 0;
    }
}

// There is no display: painting hands out a device context that draws nothing.
extern "C" HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    if (!IsWindow(hWnd) || !lpPaint)
        return nullptr;
    *lpPaint = PAINTSTRUCT{};
    // A fixed non-null handle, so callers that check for failure proceed. The paint area is the
    // whole client rectangle.
    lpPaint->hdc = reinterpret_cast<HDC>(0x1000);
    GetClientRect(hWnd, &lpPaint->rcPaint);
    return lpPaint->hdc;
}

extern "C" BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT*) {
    return TRUE;
}

// Succeeds only when both handles are non-null.
extern "C" BOOL WINAPI DrawIcon(HDC hDC, int, int, HICON hIcon) {
    return hDC && hIcon;
}

namespace sim {

// Each window gets the full timeout measured from the start of its own send, so N unresponsive
// windows can take N times the timeout. The count covers windows whose send completed, including
// threads that ended while the send was pending.
std::size_t BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam, std::chrono::milliseconds timeout) {
    std::size_t handled = 0;
    for (HWND h : qvp::TopLevelWindowList(false)) {
        LRESULT ignored;
        if (qvp::SendMessageWithin(h, message, wParam, lParam, timeout, &ignored))
            ++handled;
    }
    return handled;
}

// Unlike the broadcast helpers, message-only windows are included.
std::vector<HWND> TopLevelWindows() {
    return qvp::TopLevelWindowList(true);
}

// Read from a snapshot, so an unknown handle gives the snapshot's default class name.
std::wstring WindowClassName(HWND window) {
    return qvp::Snapshot(window).className;
}

} // namespace sim
