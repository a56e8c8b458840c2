// Common controls.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "winuser.h"

// dwSize must hold sizeof(INITCOMMONCONTROLSEX). dwICC is an OR of the ICC_ flags below.
typedef struct tagINITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;

#define ICC_LISTVIEW_CLASSES 0x00000001
#define ICC_TREEVIEW_CLASSES 0x00000002
#define ICC_BAR_CLASSES 0x00000004
#define ICC_TAB_CLASSES 0x00000008
#define ICC_UPDOWN_CLASS 0x00000010
#define ICC_PROGRESS_CLASS 0x00000020
#define ICC_HOTKEY_CLASS 0x00000040
#define ICC_ANIMATE_CLASS 0x00000080
// The OR of the eight bits 0x01 to 0x80, which is 0xFF.
#define ICC_WIN95_CLASSES 0x000000FF
#define ICC_STANDARD_CLASSES 0x00004000
#define ICC_LINK_CLASS 0x00008000

// Notification codes shared by the common controls.
#define NM_FIRST (0U - 0U)
// NM_FIRST is an unsigned zero, so NM_CLICK wraps to 0xFFFFFFFE and NM_RETURN to 0xFFFFFFFC.
#define NM_CLICK (NM_FIRST - 2)
#define NM_RETURN (NM_FIRST - 4)

// The link control.
#define WC_LINK L"SysLink"
#define MAX_LINKID_TEXT 48
// sizeof("://") counts the terminator, so the value is 2048 + 32 + 4 = 2084.
#define L_MAX_URL_LENGTH (2048 + 32 + sizeof("://"))
#define LIF_ITEMINDEX 0x00000001
#define LIF_STATE 0x00000002
#define LIF_ITEMID 0x00000004
#define LIF_URL 0x00000008
#define LIS_FOCUSED 0x00000001
#define LIS_ENABLED 0x00000002
#define LIS_VISITED 0x00000004
// The link messages are offsets from WM_USER, so they are only meaningful when sent to a link
// control.
#define LM_HITTEST (WM_USER + 0x300)
#define LM_GETIDEALHEIGHT (WM_USER + 0x301)
#define LM_SETITEM (WM_USER + 0x302)
#define LM_GETITEM (WM_USER + 0x303)

typedef struct tagLITEM {
    UINT mask;
    int iLink;
    UINT state;
    UINT stateMask;
    WCHAR szID[MAX_LINKID_TEXT];
    WCHAR szUrl[L_MAX_URL_LENGTH];
} LITEM, *PLITEM;

// hdr comes first, so a notification's NMHDR pointer can be cast to NMLINK when the code is a link
// notification.
typedef struct tagNMLINK {
    NMHDR hdr;
    LITEM item;
} NMLINK, *PNMLINK;

extern "C" {
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);
void WINAPI InitCommonControls();
}
