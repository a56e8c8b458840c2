// Stand-in of the keyboard-hook library Grapnel: one window receives the machine's key presses.
#include <Grapnel.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/neighbours.h>
#include <windows.h>

#include <mutex>

namespace {

// Both sides register this name with RegisterWindowMessageW to get the same message number.
constexpr wchar_t kKeyPressMessage[] = L"UWM_ZORVA_KEYPRESS_MSG-1064E23B-950F-4ABB-99B4-7B8DBB5D476D";

struct HookState {
    std::mutex lock;
    // The single window that receives key presses; nullptr when no hook is installed.
    HWND window = nullptr;
};

HookState& State() {
    static HookState* state = new HookState;
    return *state;
}

const bool g_registered = [] {
    // A machine reset forgets the hooked window without calling UnInstallHook.
    sim::detail::OnMachineReset([] {
        std::lock_guard guard(State().lock);
        State().window = nullptr;
    });
    return true;
}();

} // namespace

extern "C" {

BOOL InstallHook(HWND hWnd) {
    if (sim::detail::Fault("InstallHook"))
        return FALSE;
    if (!hWnd)
        return FALSE;
    std::lock_guard guard(State().lock);
    State().window = hWnd; // one window: a later installation takes over
    return TRUE;
}

BOOL UnInstallHook(HWND hWnd) {
    std::lock_guard guard(State().lock);
    // Only the currently installed window can remove the hook; any other window gets FALSE and the
    // hook stays.
    if (!hWnd || State().window != hWnd)
        return FALSE;
    State().window = nullptr;
    return TRUE;
}

} // extern "C"

namespace sim {

void* KeyboardHookWindow() {
    std::lock_guard guard(State().lock);
    return State().window;
}

// The message is posted rather than sent, so this returns before the window handles it. wParam
// carries the scan code and lParam the virtual key; the result is false when no window is hooked
// or the message cannot be registered or posted.
bool PressKey(std::uint32_t scanCode, std::uint32_t virtualKey) {
    HWND window = static_cast<HWND>(KeyboardHookWindow());
    if (!window)
        return false;
    UINT message = RegisterWindowMessageW(kKeyPressMessage);
    if (message == 0)
        return false;
    return PostMessageW(window, message, static_cast<WPARAM>(scanCode), static_cast<LPARAM>(virtualKey)) !=
           FALSE;
}

} // namespace sim
