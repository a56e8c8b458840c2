// The user's session and the machine's power state as programs see them: power broadcasts to every
// top-level window, and session changes to the windows registered with WTSRegisterSessionNotification.
// Each call delivers its messages one window after another on the windows' own threads (see
// sim::BroadcastMessage) and answers how many windows handled the last message it sent.
#pragma once

#include <winnt.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace sim {

// --- Power ----------------------------------------------------------------------------------------
// WM_POWERBROADCAST with `event` (a PBT_* code) to every top-level window.
std::size_t SendPowerBroadcast(WPARAM event, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Suspend and Resume send each power event to the services that accept power events (sim/services.h) and
// then to the windows.
// The machine goes to sleep: PBT_APMSUSPEND.
std::size_t Suspend();
// The machine wakes: PBT_APMRESUMEAUTOMATIC; when the user woke it (a key, the lid, the power button)
// PBT_APMRESUMESUSPEND follows.
enum class Wake { Automatic, ByUser };
std::size_t Resume(Wake wake = Wake::ByUser);

// The power status that GetSystemPowerStatus reports: the AC line (0 offline, 1 online, 255 unknown) and
// the battery flags (1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown). A new machine
// runs on AC power with a high battery. GetSystemPowerStatus fails through the fault table.
void SetSystemPowerStatus(std::uint8_t acLineStatus, std::uint8_t batteryFlag);

// --- Session --------------------------------------------------------------------------------------
// WM_WTSSESSION_CHANGE with `code` (a WTS_* code) and the session id in lParam, to every window that
// registered for all sessions and, when `sessionId` is this process's session, to every window that
// registered for its own session.
std::size_t SendSessionChange(WPARAM code, std::uint32_t sessionId,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The user of this process's session logs on, locks, unlocks the session. At logon, after the session
// change, the shell starts the programs registered under HKLM and then HKCU "<root>\\" kRunAtLogonKey (each
// value a command line, environment strings expanded) as processes of this session and account.
inline constexpr const wchar_t* kRunAtLogonKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
std::size_t LogOn();
std::size_t LockSession();
std::size_t UnlockSession();
// The user logs off: WTS_SESSION_LOGOFF to the registered windows, WM_QUERYENDSESSION and WM_ENDSESSION
// (lParam ENDSESSION_LOGOFF) to every top-level window, then the session's programs end: each top-level
// window still there is closed (WM_CLOSE). Answers the count of windows closed.
std::size_t LogOff();

// Windows registered for session notifications now.
std::vector<HWND> SessionNotificationWindows();

} // namespace sim
