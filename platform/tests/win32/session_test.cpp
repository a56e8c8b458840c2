// Session notifications: a window registers for its session's changes and unregisters.
#include <windows.h>
#include <wtsapi32.h>

#include <gtest/gtest.h>

#include "referee.h"

namespace {

// RegisterClassExW returns an atom and zero on failure; the window below is created by this class
// name, so without the class every later step has nothing to act on.
TEST(SessionNotification, AWindowRegistersAndUnregisters) {
    QV_SKIP_UNDER_WINE("WTSUnRegisterSessionNotification is a stub that answers FALSE");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QvSessionContract";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND window = CreateWindowExW(0, L"QvSessionContract", L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                                  CW_USEDEFAULT, 0, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    // Registration and unregistration use the same window, and both run before DestroyWindow while
    // that window handle is still valid.
    EXPECT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION));
    EXPECT_TRUE(WTSUnRegisterSessionNotification(window));
    EXPECT_TRUE(DestroyWindow(window));
    // A class can be unregistered only after no window of it remains, so this comes after
    // DestroyWindow.
    EXPECT_TRUE(UnregisterClassW(L"QvSessionContract", wc.hInstance));
}

} // namespace
