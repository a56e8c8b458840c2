// Session notifications (wtsapi32) and the machine's power broadcasts and session changes.
#include <wtsapi32.h>

#include <sim/desktop.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/session.h>

#include "process/identity.h"
#include "services/services.h"
#include "windows/desktop.h"

#include <algorithm>
#include <mutex>

namespace {

// One entry per window. A repeated WTSRegisterSessionNotification for the same window replaces its
// flags instead of adding an entry.
struct Registration {
    HWND window;
    DWORD flags;
};

struct SessionState {
    std::mutex lock;
    std::vector<Registration> registrations;
};

// Created once and never freed. A machine reset empties the registrations but keeps the object.
SessionState& State() {
    static SessionState* state = [] {
        auto* s = new SessionState;
        sim::detail::OnMachineReset([s] {
            std::lock_guard guard(s->lock);
            s->registrations.clear();
        });
        return s;
    }();
    return *state;
}

// The registrations that a change of `sessionId` reaches; drops those of windows that are gone.
std::vector<HWND> RecipientsOf(std::uint32_t sessionId) {
    auto& s = State();
    std::lock_guard guard(s.lock);
    // Registrations of destroyed windows are pruned under the lock, so they are neither sent to
    // nor kept.
    std::erase_if(s.registrations, [](const Registration& r) { return !IsWindow(r.window); });
    std::vector<HWND> recipients;
    // A NOTIFY_FOR_ALL_SESSIONS window gets every change. A NOTIFY_FOR_THIS_SESSION window gets
    // only changes whose id equals the current session's. For example, with current session 1, a
    // change for session 2 reaches only the all-sessions windows.
    for (const auto& r : s.registrations)
        if (r.flags == NOTIFY_FOR_ALL_SESSIONS || sessionId == sim::CurrentSessionId())
            recipients.push_back(r.window);
    return recipients;
}

// Counts the windows for which SendMessageWithin returns true within `timeout`. The replies
// themselves are discarded.
std::size_t SendToEach(const std::vector<HWND>& windows, UINT message, WPARAM wParam, LPARAM lParam,
                       std::chrono::milliseconds timeout) {
    std::size_t handled = 0;
    for (HWND window : windows) {
        LRESULT ignored;
        if (qvp::SendMessageWithin(window, message, wParam, lParam, timeout, &ignored))
            ++handled;
    }
    return handled;
}

} // namespace

// Checks run in a fixed order: injected fault, then flags, then the window. An unknown flag value
// therefore fails with ERROR_INVALID_PARAMETER even for a valid window.
extern "C" BOOL WINAPI WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags) {
    if (auto code = sim::detail::Fault("WTSRegisterSessionNotification")) {
        SetLastError(*code);
        return FALSE;
    }
    if (dwFlags != NOTIFY_FOR_THIS_SESSION && dwFlags != NOTIFY_FOR_ALL_SESSIONS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    auto& s = State();
    std::lock_guard guard(s.lock);
    auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                           [hWnd](const Registration& r) { return r.window == hWnd; });
    if (it != s.registrations.end())
        it->flags = dwFlags;
    else
        s.registrations.push_back({hWnd, dwFlags});
    return TRUE;
}

// Succeeds for any handle, including one never registered, and consults no fault.
extern "C" BOOL WINAPI WTSUnRegisterSessionNotification(HWND hWnd) {
    auto& s = State();
    std::lock_guard guard(s.lock);
    std::erase_if(s.registrations, [hWnd](const Registration& r) { return r.window == hWnd; });
    return TRUE;
}

namespace sim {

std::size_t SendPowerBroadcast(WPARAM event, std::chrono::milliseconds timeout) {
    return BroadcastMessage(WM_POWERBROADCAST, event, 0, timeout);
}

namespace {
// A power event reaches the services, then the windows.
std::size_t SendPowerEvent(WPARAM event) {
    qvp::services::SendPowerEventToServices(static_cast<DWORD>(event));
    return SendPowerBroadcast(event);
}
} // namespace

std::size_t Suspend() {
    return SendPowerEvent(PBT_APMSUSPEND);
}

// An automatic-resume event is always sent first. A user wake then also sends
// PBT_APMRESUMESUSPEND, and the returned count is that of the second send only.
std::size_t Resume(Wake wake) {
    std::size_t handled = SendPowerEvent(PBT_APMRESUMEAUTOMATIC);
    if (wake == Wake::ByUser)
        handled = SendPowerEvent(PBT_APMRESUMESUSPEND);
    return handled;
}

std::size_t SendSessionChange(WPARAM code, std::uint32_t sessionId, std::chrono::milliseconds timeout) {
    // Recipients are gathered under the lock, and the messages are sent after that lock has been
    // released.
    return SendToEach(RecipientsOf(sessionId), WM_WTSSESSION_CHANGE, code, static_cast<LPARAM>(sessionId),
                      timeout);
}

std::size_t LogOn() {
    // The returned count covers only the logon notification; the program starts below do not
    // change it.
    std::size_t handled = SendSessionChange(WTS_SESSION_LOGON, CurrentSessionId());
    // The shell starts the programs registered to run at logon, for every user and then for this one, in
    // the order of their value names; a line that does not start leaves the others alone.
    for (const wchar_t* root : {L"HKLM\\", L"HKCU\\"}) {
        const std::wstring key = std::wstring(root) + kRunAtLogonKey;
        for (const auto& name : RegistryValueNames(key)) {
            auto line = GetRegistryString(key, name);
            // Values that are empty or give no string are skipped.
            if (!line || line->empty())
                continue;
            std::wstring expanded = qvp::ExpandAsNativeProcess(*line); // the shell is a 64-bit process
            STARTUPINFOW startup{};
            startup.cb = sizeof(startup);
            PROCESS_INFORMATION info{};
            // A failed start is not reported, and the loop moves on to the next value. After a
            // successful start both handles are closed at once, and the process is not waited for.
            if (CreateProcessW(nullptr, expanded.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info)) {
                CloseHandle(info.hThread);
                CloseHandle(info.hProcess);
            }
        }
    }
    return handled;
}

std::size_t LockSession() {
    return SendSessionChange(WTS_SESSION_LOCK, CurrentSessionId());
}

std::size_t UnlockSession() {
    return SendSessionChange(WTS_SESSION_UNLOCK, CurrentSessionId());
}

std::size_t LogOff() {
    // The same 10-second limit applies to each window at every step.
    const auto timeout = std::chrono::seconds(10);
    // The counts of these three sends are dropped; LogOff returns only the number of windows that
    // accepted WM_CLOSE within the limit.
    SendSessionChange(WTS_SESSION_LOGOFF, CurrentSessionId(), timeout);
    BroadcastMessage(WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF), timeout);
    BroadcastMessage(WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF), timeout);
    std::size_t closed = 0;
    for (HWND window : qvp::TopLevelWindowList(false)) {
        LRESULT ignored;
        if (qvp::SendMessageWithin(window, WM_CLOSE, 0, 0, timeout, &ignored))
            ++closed;
    }
    return closed;
}

// Returns a copy of the registered windows without pruning, so windows destroyed since registering
// are still listed.
std::vector<HWND> SessionNotificationWindows() {
    auto& s = State();
    std::lock_guard guard(s.lock);
    std::vector<HWND> windows;
    for (const auto& r : s.registrations)
        windows.push_back(r.window);
    return windows;
}

} // namespace sim
