// The components beside the system, as tests drive and observe them: the keyboard-hook library, the
// framework's notification component and the audio driver's service behind its named pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// ---- Keyboard-hook library (Grapnel) ----
// InstallHook fails (answers FALSE) through the fault table: sim::FailCall("InstallHook", n, 0).

// The window that the hook delivers key presses to, or null while no hook is installed.
void* KeyboardHookWindow();

// A key press on the machine's keyboard: while a hook is installed, posts the registered message
// "UWM_ZORVA_KEYPRESS_MSG-1064E23B-950F-4ABB-99B4-7B8DBB5D476D" (wParam scan code, lParam virtual-key
// code) to its window. Answers whether the message was posted.
bool PressKey(std::uint32_t scanCode, std::uint32_t virtualKey);

// ---- Notification component (qvVoskNotification) ----
enum class NotificationComponentMode {
    Installed, // the default
    Absent,    // the class is not registered: creation answers REGDB_E_CLASSNOTREG
    Failing    // created, but Show and ShowLevel answer the failure code and show nothing
};
void SetNotificationComponent(NotificationComponentMode mode, std::uint32_t failure = 0x80004005);

// One display that the component showed.
struct NotificationShown {
    enum Kind { Notice, Level } kind;
    std::int32_t slot;     // the caller's slot variable after the call (the component's display id)
    std::wstring icon;     // Notice
    std::wstring title;    // Notice
    std::wstring message;  // Notice
    std::wstring program;  // Notice: program started with `argument`, when not empty
    std::wstring argument; // Notice
    std::int32_t level;    // Level: 0 to 100
    std::wstring iconLow;  // Level
    std::wstring iconHigh; // Level
};
std::vector<NotificationShown> NotificationsShown();

// A notice with a program starts it through CreateProcessW (so it shows in sim::StartedPrograms()): the
// application name is the program's path, the command line is the quoted path followed by a blank and the
// argument (the argument is the whole tail). The program must be known to the machine (sim::RegisterProgram).

// ---- Audio driver service and its pipe "\\.\pipe\stacsv" ----
enum class AudioServiceMode {
    Normal,    // answers "GETFUNCTION id" with "GETFUNCTION 0 value", "SETFUNCTION id value" with
               // "SETFUNCTION 0"; an unknown function or command gets the result code E_INVALIDARG
    Absent,    // no pipe: CallNamedPipeA fails with ERROR_FILE_NOT_FOUND
    Silent,    // answers every request with an empty message
    Malformed, // answers every request with 128 bytes of text without numbers or terminator
    Hung,      // takes every request and answers none until the mode changes (then it closes the pipe
               // without a reply) or the machine is reset
    Busy       // every instance of the pipe is taken by other clients until the mode changes: opening it
               // fails with ERROR_PIPE_BUSY, and a wait for a free instance ends when the mode changes
};

class AudioServiceControl {
public:
    void SetMode(AudioServiceMode mode);
    AudioServiceMode Mode() const;
    // The value of a driver function (function 1: the microphone); a new machine knows function 1 = 0.
    void SetFunction(int function, int value);
    void RemoveFunction(int function);
    std::optional<int> Function(int function) const;
    // Every request the service received, as text up to its terminating zero.
    std::vector<std::string> Requests() const;
    // For each request, how far its client let the service act as the client (0 anonymous,
    // 1 identification, 2 impersonation, 3 delegation).
    std::vector<int> RequestImpersonationLevels() const;
    // The result code of the replies to requests for a known function, in place of 0 (a GETFUNCTION reply
    // then carries no value); nothing: 0 again.
    void SetResultCode(std::optional<long> code);
};
AudioServiceControl& AudioService();

} // namespace sim

namespace sim {

// ---- The maker's device-reset helper "qvResetDevice.exe" ----
// Places the helper in a folder of the machine (a program of the machine, sim/programs.h). Started with
// "enable <id>" or "disable <id>" after its name (the id may be quoted), it enables or disables at once
// (sim::SetDeviceEnabled) every present device of the tree whose instance id or one of whose hardware ids
// equals the id (without regard to case, as Windows compares device ids) and exits with 0; when no device
// matches, for an empty id or another verb it exits with 1. It ends after `runTimeMs` of machine time; with
// kRunsForever it is held until sim::EndProgram of its path. Answers the helper's full path. Absent: not
// placed, or sim::RemoveProgram.
std::wstring PlaceDeviceResetHelper(const std::wstring& folder, std::uint64_t runTimeMs = 0);

} // namespace sim
