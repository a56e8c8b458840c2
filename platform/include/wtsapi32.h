// Terminal-services session notifications: a window asks for WM_WTSSESSION_CHANGE (logon, logoff, lock,
// unlock ...) of its own session or of every session. The message and its WTS_* codes are in winuser.h.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "winuser.h"

#define NOTIFY_FOR_THIS_SESSION 0
#define NOTIFY_FOR_ALL_SESSIONS 1

// lParam of WM_QUERYENDSESSION and WM_ENDSESSION when the user logs off.
#ifndef ENDSESSION_LOGOFF
#define ENDSESSION_LOGOFF 0x80000000
#endif

extern "C" {
BOOL WINAPI WTSRegisterSessionNotification(HWND hWnd, DWORD dwFlags);
BOOL WINAPI WTSUnRegisterSessionNotification(HWND hWnd);
}
