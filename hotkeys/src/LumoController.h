// LumoController: the hotkey controller program with its hidden window and message loop.
#pragma once

#include <windows.h>

namespace Hotkey::LumoController {
class CHotkeyHandler;
}

constexpr int kMaxLoadString = 100;

// The registered key-press message of the keyboard-hook library (wParam scan code, lParam virtual key).
extern const UINT g_uKeyPressMessage;
extern BOOL g_bHookInstalled;
extern HINSTANCE g_hInstance;
extern HWND g_hWnd;
extern WCHAR g_szTitle[kMaxLoadString];
extern WCHAR g_szWindowClass[kMaxLoadString];
extern Hotkey::LumoController::CHotkeyHandler* g_pHotkeyHandler;

// The notification component's slot variables, one per kind of display.
extern LONG g_lBezelSlot;
extern LONG g_lSmartAdapterSlot;
extern LONG g_lVolumeSlot;
extern LONG g_lAmbientLightSlot;
extern LONG g_lBrightnessSlot;

// The registry value that keeps the orientation of the last lock.
extern const wchar_t* const g_szLastScreenOrientation;

// The program's window while its message loop runs (null before the handler is made and once the loop has
// ended): the hand-over to a host that runs wWinMain on a thread of its own. Safe to call from any thread.
HWND GetRunningWindow();

ATOM RegisterMainWindowClass(HINSTANCE hInstance);
BOOL InitInstance(HINSTANCE hInstance);
LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
