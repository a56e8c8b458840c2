// Pivotra (Pivotra64 for 64-bit callers): finds the internal, primary and secondary displays, tells the
// desktop mode and a display's orientation, and rotates the internal panel.
#pragma once

#include <windows.h>

#define DESKTOP_CFG_SINGLE 1
#define DESKTOP_CFG_DUPLICATE 2
#define DESKTOP_CFG_EXTEND 3

#if defined(PIVOTRA_BUILD)
#define PIVOTRA_API __attribute__((visibility("default")))
#else
#define PIVOTRA_API
#endif

extern "C" {
PIVOTRA_API DWORD qvqGetDesktopDisplayMode();
PIVOTRA_API LONG qvqGetDisplayOrientation(DWORD dwDisplayIndex, DWORD* pdwCurrentOrientation);
PIVOTRA_API LONG qvqGetInternalDisplayDev(DWORD* pDspFound);
PIVOTRA_API LONG qvqGetPrimaryDisplayDev(DWORD* pDspFound);
PIVOTRA_API LONG qvqGetSecondaryDisplayDev(DWORD* pDspFound);
PIVOTRA_API LONG qvqRotateDisplay(DWORD dwTopology, DWORD dwOrientation);
PIVOTRA_API LONG qvqSetDisplayOrientation(DWORD dwDisplayIndex, DWORD dwOrientation);
}
