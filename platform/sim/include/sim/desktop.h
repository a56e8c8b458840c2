// The user's desktop on the simulated machine: windows, dialogs, message boxes, programs and documents
// started through the shell, and the user-interface language. There is no display: windows are objects
// that receive messages; dialogs are shown to a backend that a test scripts (the default) or that prints
// them on the console for a person and waits for Enter.
#pragma once

#include <winnt.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// --- User-interface language ------------------------------------------------------------------------
// The user's and the system's user-interface language (default: English (United States), 0x0409).
void SetUserUILanguage(LANGID language);
void SetSystemUILanguage(LANGID language);

// --- Window messages -------------------------------------------------------------------------------
// Sends a message to every top-level window of this process (hidden ones too), one after another, each
// handled on its own thread when that thread next takes messages; answers how many windows handled it.
// A window whose thread does not take the message within `timeout` (real time) is skipped.
std::size_t BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Top-level windows of this process, and their class names.
std::vector<HWND> TopLevelWindows();
std::wstring WindowClassName(HWND window);

// --- Dialogs ---------------------------------------------------------------------------------------
enum class DialogBackend {
    Scripted, // dialogs wait for a test to act on them (the default)
    Console,  // dialogs are printed on stdout and Enter on stdin presses the default button
};
void SetDialogBackend(DialogBackend backend);

struct DialogControlInfo {
    int id;
    std::wstring className;
    std::wstring text; // the window text (a link control's markup included)
    DWORD style;
    bool visible;
};

// Waits (real time) for the next dialog shown since the machine was created that has not been taken by
// an earlier call; answers it, or null on timeout.
HWND WaitForDialog(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Count of dialogs shown since the machine was created.
std::size_t DialogsShown();
bool IsDialogOpen(HWND dialog);
// Waits (real time) until the dialog is closed; false on timeout.
bool WaitForDialogClosed(HWND dialog, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::wstring DialogCaption(HWND dialog);
std::vector<DialogControlInfo> DialogControls(HWND dialog);
// The text of a control (empty when there is no such control).
std::wstring DialogItemText(HWND dialog, int controlId);
// The control id of the focused control of the dialog's thread (0 when the focus is elsewhere or none).
int DialogFocusId(HWND dialog);
// The big and small icons set on the dialog (WM_SETICON).
HICON DialogIcon(HWND dialog, bool big);
// The URL of a link item of a link control (empty when none).
std::wstring DialogLinkUrl(HWND dialog, int controlId, int item = 0);

// User actions; each is delivered through the dialog thread's message queue.
void ClickDialogControl(HWND dialog, int controlId); // a button or a link control (its item 0)
void PressEnter(HWND dialog);
void PressEscape(HWND dialog);
void CloseDialogBox(HWND dialog); // the close box of the caption

// --- Message boxes ---------------------------------------------------------------------------------
struct MessageBoxRecord {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT type;
    int answer;
};
// Message boxes shown since the machine was created.
std::vector<MessageBoxRecord> MessageBoxes();
// The button (IDOK, IDYES ...) that answers the next message box; without one, a message box answers
// its default button.
void AnswerNextMessageBox(int button);

// --- Shell -----------------------------------------------------------------------------------------
struct ShellLaunch {
    std::wstring verb;
    std::wstring file;
    std::wstring parameters;
    std::wstring directory;
    int showCommand;
    bool succeeded;
};
// What ShellExecuteW was asked to start since the machine was created.
std::vector<ShellLaunch> ShellLaunches();

} // namespace sim
