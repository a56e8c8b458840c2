// LumoController's start-up, hidden window and message loop.
#include "LumoController.h"

#include "HotkeyHandler.h"
#include "LumoLog.h"
#include "Resource.h"

#include <Grapnel.h>
#include <objbase.h>
#include <qvwinmain.h>
#include <wtsapi32.h>

#include <atomic>

using Hotkey::LumoController::CFunctionTrace;
using Hotkey::LumoController::CHotkeyHandler;

// RegisterWindowMessageW gives the same id to every process that registers this string, and 0 when
// it fails; WndProc checks for 0 so that a failed registration does not match WM_NULL.
const UINT g_uKeyPressMessage =
    RegisterWindowMessageW(L"UWM_ZORVA_KEYPRESS_MSG-1064E23B-950F-4ABB-99B4-7B8DBB5D476D");
BOOL g_bHookInstalled = FALSE;
HINSTANCE g_hInstance = nullptr;
HWND g_hWnd = nullptr;
WCHAR g_szTitle[kMaxLoadString] = {};
WCHAR g_szWindowClass[kMaxLoadString] = {};
// Owned by wWinMain, which creates it after the window and deletes it after the loop; WndProc
// checks it for null because messages arrive before it exists and after a failed construction.
CHotkeyHandler* g_pHotkeyHandler = nullptr;

// One slot per on-screen display, all reset to 0 in wWinMain before the window exists.
LONG g_lBezelSlot = 0;
LONG g_lSmartAdapterSlot = 0;
LONG g_lVolumeSlot = 0;
LONG g_lAmbientLightSlot = 0;
LONG g_lBrightnessSlot = 0;

const wchar_t* const g_szLastScreenOrientation = L"LastScreenOrientation";

namespace {

// The window, published once the handler is made and the message loop is about to run, and taken back
// when the loop has ended; the release and acquire order makes everything written before it visible to a
// thread that reads it.
std::atomic<HWND> g_hRunningWindow = nullptr;

} // namespace

// Null before the message loop starts, after it ends, and when the handler failed to construct.
HWND GetRunningWindow() {
    return g_hRunningWindow.load(std::memory_order_acquire);
}

// wWinMain ignores the result, so a failed registration shows up as CreateWindowExW failing in
// InitInstance.
ATOM RegisterMainWindowClass(HINSTANCE hInstance) {
    CFunctionTrace trace("RegisterMainWindowClass");
    WNDCLASSEXW wcex{};
    wcex.cbSize = sizeof(WNDCLASSEXW);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = WndProc;
    wcex.hInstance = hInstance;
    wcex.hIcon = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_LUMOCONTROLLER));
    wcex.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wcex.lpszMenuName = MAKEINTRESOURCEW(IDC_LUMOCONTROLLER);
    wcex.lpszClassName = g_szWindowClass;
    wcex.hIconSm = LoadIconW(hInstance, MAKEINTRESOURCEW(IDI_LUMOCONTROLLER));
    return RegisterClassExW(&wcex);
}

BOOL InitInstance(HINSTANCE hInstance) {
    CFunctionTrace trace("InitInstance");
    g_hInstance = hInstance;
    g_hWnd = CreateWindowExW(0, g_szWindowClass, g_szTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                             CW_USEDEFAULT, 0, nullptr, nullptr, hInstance, nullptr);
    if (!g_hWnd)
        return FALSE;
    // The window is never shown.
    WTSRegisterSessionNotification(g_hWnd, NOTIFY_FOR_THIS_SESSION);
    // A failed hook does not stop the program: WndProc then ignores key-press messages because
    // this flag stays FALSE.
    g_bHookInstalled = InstallHook(g_hWnd);
    if (!g_bHookInstalled)
        LCLOG(Error, "InitInstance",
              L"Failed to install keyboard hook. Hotkey support will not display any popups.");
    return TRUE;
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // wParam carries the scan code and lParam the virtual-key code, as HandleKeyPress takes them.
    if (message == g_uKeyPressMessage && message != 0) {
        if (g_bHookInstalled && g_pHotkeyHandler)
            g_pHotkeyHandler->HandleKeyPress(static_cast<DWORD>(wParam), static_cast<DWORD>(lParam));
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDM_EXIT) {
            DestroyWindow(hWnd);
            return 0;
        }
        return DefWindowProcW(hWnd, message, wParam, lParam);
    case WM_DESTROY:
        // g_hWnd is the only window of this class, so it is the same as hWnd here.
        if (g_bHookInstalled)
            UnInstallHook(g_hWnd);
        WTSUnRegisterSessionNotification(hWnd);
        PostQuitMessage(0);
        return 0;
    case WM_POWERBROADCAST:
        // On resume the scan code is programmed again, then the thread sleeps one second, blocking
        // this window's messages, before the rotation angles are refreshed.
        if (wParam == PBT_APMRESUMEAUTOMATIC || wParam == PBT_APMRESUMESUSPEND) {
            LCLOG(Information, "WndProc", L"WM_POWERBROADCAST wParam: %d", static_cast<int>(wParam));
            if (g_pHotkeyHandler) {
                g_pHotkeyHandler->SetHotkeySingleScanCode();
                Sleep(1000);
                g_pHotkeyHandler->UpdateRotationAnglesOnLogon();
            }
        }
        return 0;
    case WM_ENDSESSION:
        // The session ends: Windows ends the process right after this message, so nothing after the
        // message loop runs. The log's queued lines are written now.
        if (wParam)
            if (Qv::Shared::CqvLog* log = GetLog())
                log->FlushQueuedWrites();
        return 0;
    case WM_WTSSESSION_CHANGE:
        // Logon and unlock refresh the rotation angles; other session changes are ignored.
        if ((wParam == WTS_SESSION_LOGON || wParam == WTS_SESSION_UNLOCK) && g_pHotkeyHandler)
            g_pHotkeyHandler->UpdateRotationAnglesOnLogon();
        return 0;
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

extern "C" int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    CFunctionTrace trace("wWinMain");
    g_bHookInstalled = FALSE;
    g_hWnd = nullptr;
    // The slots start at 0 on every run.
    g_lBezelSlot = g_lSmartAdapterSlot = g_lVolumeSlot = g_lAmbientLightSlot = g_lBrightnessSlot = 0;

    CoInitialize(nullptr);
    LoadStringW(hInstance, IDS_APP_TITLE, g_szTitle, kMaxLoadString);
    LoadStringW(hInstance, IDC_LUMOCONTROLLER, g_szWindowClass, kMaxLoadString);
    RegisterMainWindowClass(hInstance);

    if (!InitInstance(hInstance)) {
        CoUninitialize();
        return 0;
    }

    // Created only after the window and hook exist; until this pointer is set, WndProc drops key
    // presses and resume events.
    g_pHotkeyHandler = new CHotkeyHandler(hInstance);
    if (FAILED(g_pHotkeyHandler->GetConstructionResult())) {
        delete g_pHotkeyHandler;
        g_pHotkeyHandler = nullptr;
        // The program ends here: its window goes with it (the hook is removed, the session
        // notifications are cancelled).
        DestroyWindow(g_hWnd);
        CoUninitialize();
        return 0;
    }

    HACCEL hAccelTable = LoadAcceleratorsW(hInstance, MAKEINTRESOURCEW(IDC_LUMOCONTROLLER));
    // Published only after the handler constructed successfully, so a non-null window implies a
    // live handler.
    g_hRunningWindow.store(g_hWnd, std::memory_order_release);
    MSG msg{};
    // GetMessageW returns -1 on error, so testing for a positive result ends the loop on both
    // WM_QUIT and an error.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorW(msg.hwnd, hAccelTable, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // Taken back before the handler is deleted, so a reader never sees the window while the
    // handler is gone.
    g_hRunningWindow.store(nullptr, std::memory_order_release);

    delete g_pHotkeyHandler;
    g_pHotkeyHandler = nullptr;
    CoUninitialize();
    // After WM_QUIT this is the code given to PostQuitMessage, which WM_DESTROY sets to 0.
    return static_cast<int>(msg.wParam);
}
