// The window manager of the simulated desktop: windows, classes, per-thread message queues, focus, and
// the dialog backend. Internal to the layer.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "kernel/waitable.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvp {

// Sends a message and waits at most `timeout` (real time) for a window of another thread to handle
// it; false when it was not handled in time (or the window is gone).
bool SendMessageWithin(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::chrono::nanoseconds timeout,
                       LRESULT* result);

// A link item of a link control.
struct LinkItem {
    std::wstring id;
    std::wstring url;
    std::wstring text;
    UINT state = LIS_ENABLED;
};

// The private message that makes a link control report a click on one of its items (wParam).
UINT LinkClickMessage();

// Dialog bookkeeping for the backend.
void DialogShown(HWND dialog);
void DialogClosed(HWND dialog);

// Access to window data for the sim API (under the window manager's lock).
struct WindowSnapshot {
    bool exists = false;
    std::wstring className;
    std::wstring text;
    DWORD style = 0;
    LONG_PTR id = 0;
    bool visible = false;
    HWND parent = nullptr;
    DWORD threadId = 0;
    HICON iconBig = nullptr, iconSmall = nullptr;
    std::vector<HWND> children;
    std::vector<LinkItem> links;
    bool dialogOpen = false;
};
WindowSnapshot Snapshot(HWND hwnd);
HWND FocusOfThread(DWORD threadId);
std::vector<HWND> TopLevelWindowList(bool includeMessageOnly);

} // namespace qvp

namespace qvp {
void SetDialogOpen(HWND hwnd, bool open);
// Runs `action` on the link items of a window under the window manager's lock.
void WithLinks(HWND hwnd, const std::function<void(std::vector<LinkItem>&)>& action);
} // namespace qvp
