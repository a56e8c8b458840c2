// Display configuration: display devices (adapters and their monitors), display settings (DEVMODEW),
// mode changes and the desktop topology query of Windows 7 and later.
#pragma once

#include "winnt.h"
#include "winerror.h"

#ifndef QV_POINTL_DEFINED
#define QV_POINTL_DEFINED
// Used by dmPosition and by the source-mode position. The guard macro lets another header define
// it first without a redefinition error.
typedef struct _POINTL {
    LONG x;
    LONG y;
} POINTL, *PPOINTL;
#endif

#ifndef QV_LUID_DEFINED
#define QV_LUID_DEFINED
// A 64-bit adapter id split into two halves, so two adapters match only when both LowPart and
// HighPart are equal.
typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;
#endif

// Counts WCHARs, so dmDeviceName holds 32 characters, including the terminating null.
#define CCHDEVICENAME 32
#define CCHFORMNAME 32

// DEVMODEW::dmFields
#define DM_ORIENTATION 0x00000001L
// ChangeDisplaySettingsExW applies only the members whose bit is set in dmFields. To change the
// resolution, for example, set DM_PELSWIDTH | DM_PELSHEIGHT, which is 0x00180000.
#define DM_POSITION 0x00000020L
#define DM_DISPLAYORIENTATION 0x00000080L
#define DM_BITSPERPEL 0x00040000L
#define DM_PELSWIDTH 0x00080000L
#define DM_PELSHEIGHT 0x00100000L
#define DM_DISPLAYFLAGS 0x00200000L
#define DM_DISPLAYFREQUENCY 0x00400000L
#define DM_DISPLAYFIXEDOUTPUT 0x20000000L

// Values for dmDisplayOrientation, counted in quarter turns from 0, so DMDO_270 is three turns.
// Moving between a 0/180 and a 90/270 orientation also needs dmPelsWidth and dmPelsHeight swapped
// in the same request.
#define DMDO_DEFAULT 0
#define DMDO_90 1
#define DMDO_180 2
#define DMDO_270 3

#define DM_SPECVERSION 0x0401

// dmSize must be set to sizeof(DEVMODEW) before the struct is passed in. dmDriverExtra counts the
// driver bytes that follow the struct.
typedef struct _devicemodeW {
    WCHAR dmDeviceName[CCHDEVICENAME];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    // The printer and display members share storage: the 8-byte dmPosition overlays dmOrientation
    // through dmPaperWidth, so writing one group overwrites the other.
    union {
        struct {
            short dmOrientation;
            short dmPaperSize;
            short dmPaperLength;
            short dmPaperWidth;
            short dmScale;
            short dmCopies;
            short dmDefaultSource;
            short dmPrintQuality;
        };
        struct {
            POINTL dmPosition;
            DWORD dmDisplayOrientation;
            DWORD dmDisplayFixedOutput;
        };
    };
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    WCHAR dmFormName[CCHFORMNAME];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    // dmDisplayFlags and dmNup are the same DWORD, so only one of them is meaningful at a time.
    union {
        DWORD dmDisplayFlags;
        DWORD dmNup;
    };
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
    DWORD dmPanningWidth;
    DWORD dmPanningHeight;
} DEVMODEW, *PDEVMODEW, *LPDEVMODEW;

// DISPLAY_DEVICEW::StateFlags of an adapter
#define DISPLAY_DEVICE_ATTACHED_TO_DESKTOP 0x00000001
#define DISPLAY_DEVICE_MULTI_DRIVER 0x00000002
#define DISPLAY_DEVICE_PRIMARY_DEVICE 0x00000004
#define DISPLAY_DEVICE_MIRRORING_DRIVER 0x00000008
#define DISPLAY_DEVICE_VGA_COMPATIBLE 0x00000010
#define DISPLAY_DEVICE_REMOVABLE 0x00000020
#define DISPLAY_DEVICE_MODESPRUNED 0x08000000
#define DISPLAY_DEVICE_REMOTE 0x04000000
#define DISPLAY_DEVICE_DISCONNECT 0x02000000
// ... and of a monitor
#define DISPLAY_DEVICE_ACTIVE 0x00000001
// These reuse bits 0x1 and 0x2 of the adapter flags, so StateFlags must be read according to
// whether an adapter or a monitor was enumerated.
#define DISPLAY_DEVICE_ATTACHED 0x00000002

// With this flag, DeviceID receives the device interface name instead of the hardware id.
#define EDD_GET_DEVICE_INTERFACE_NAME 0x00000001

// cb must be set to sizeof(DISPLAY_DEVICEW) before each call, or the enumeration fails.
typedef struct _DISPLAY_DEVICEW {
    DWORD cb;
    WCHAR DeviceName[32];
    WCHAR DeviceString[128];
    DWORD StateFlags;
    WCHAR DeviceID[128];
    WCHAR DeviceKey[128];
} DISPLAY_DEVICEW, *PDISPLAY_DEVICEW, *LPDISPLAY_DEVICEW;

// As iModeNum these select the active mode (0xFFFFFFFF) or the mode stored in the registry
// (0xFFFFFFFE), instead of a mode index counted from 0.
#define ENUM_CURRENT_SETTINGS ((DWORD)-1)
#define ENUM_REGISTRY_SETTINGS ((DWORD)-2)

#define EDS_RAWMODE 0x00000002
#define EDS_ROTATEDMODE 0x00000004

// ChangeDisplaySettingsExW flags and answers
#define CDS_UPDATEREGISTRY 0x00000001
#define CDS_TEST 0x00000002
#define CDS_FULLSCREEN 0x00000004
#define CDS_GLOBAL 0x00000008
#define CDS_SET_PRIMARY 0x00000010
// With CDS_NORESET a change is stored but not applied. A following call with a null device and a
// null mode then applies all stored changes together.
#define CDS_NORESET 0x10000000
#define CDS_RESET 0x40000000

// Only zero means success, and DISP_CHANGE_RESTART means the mode takes effect after a restart.
// Every other answer is negative.
#define DISP_CHANGE_SUCCESSFUL 0
#define DISP_CHANGE_RESTART 1
#define DISP_CHANGE_FAILED -1
#define DISP_CHANGE_BADMODE -2
#define DISP_CHANGE_NOTUPDATED -3
#define DISP_CHANGE_BADFLAGS -4
#define DISP_CHANGE_BADPARAM -5
#define DISP_CHANGE_BADDUALVIEW -6

// Display configuration (Windows 7 and later)
#define QDC_ALL_PATHS 0x00000001
#define QDC_ONLY_ACTIVE_PATHS 0x00000002
// Exactly one of these three flags is passed per query. currentTopologyId must be non-null with
// QDC_DATABASE_CURRENT and null with the other two.
#define QDC_DATABASE_CURRENT 0x00000004

// Each topology is a single bit.
typedef enum {
    DISPLAYCONFIG_TOPOLOGY_INTERNAL = 0x00000001,
    DISPLAYCONFIG_TOPOLOGY_CLONE = 0x00000002,
    DISPLAYCONFIG_TOPOLOGY_EXTEND = 0x00000004,
    DISPLAYCONFIG_TOPOLOGY_EXTERNAL = 0x00000008,
    DISPLAYCONFIG_TOPOLOGY_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_TOPOLOGY_ID;

// INTERNAL is 0x80000000 cast to int, which is negative, and FORCE_UINT32 casts to -1, the same
// value as OTHER.
typedef enum {
    DISPLAYCONFIG_OUTPUT_TECHNOLOGY_OTHER = -1,
    DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HD15 = 0,
    DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI = 5,
    DISPLAYCONFIG_OUTPUT_TECHNOLOGY_DISPLAYPORT_EXTERNAL = 10,
    DISPLAYCONFIG_OUTPUT_TECHNOLOGY_INTERNAL = (int)0x80000000,
    DISPLAYCONFIG_OUTPUT_TECHNOLOGY_FORCE_UINT32 = (int)0xFFFFFFFF
} DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY;

// Counts from 1, unlike the DMDO_ values, which count from 0: ROTATE90 is 2 where DMDO_90 is 1, so
// converting subtracts 1.
typedef enum {
    DISPLAYCONFIG_ROTATION_IDENTITY = 1,
    DISPLAYCONFIG_ROTATION_ROTATE90 = 2,
    DISPLAYCONFIG_ROTATION_ROTATE180 = 3,
    DISPLAYCONFIG_ROTATION_ROTATE270 = 4,
    DISPLAYCONFIG_ROTATION_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_ROTATION;

typedef enum {
    DISPLAYCONFIG_SCALING_IDENTITY = 1,
    DISPLAYCONFIG_SCALING_CENTERED = 2,
    DISPLAYCONFIG_SCALING_STRETCHED = 3,
    DISPLAYCONFIG_SCALING_ASPECTRATIOCENTEREDMAX = 4,
    DISPLAYCONFIG_SCALING_CUSTOM = 5,
    DISPLAYCONFIG_SCALING_PREFERRED = 128,
    DISPLAYCONFIG_SCALING_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_SCALING;

typedef enum {
    DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED = 0,
    DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE = 1,
    DISPLAYCONFIG_SCANLINE_ORDERING_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_SCANLINE_ORDERING;

// For the first four values, bits per pixel is the value times 8 (32BPP = 4 gives 32). NONGDI has
// no such bit count.
typedef enum {
    DISPLAYCONFIG_PIXELFORMAT_8BPP = 1,
    DISPLAYCONFIG_PIXELFORMAT_16BPP = 2,
    DISPLAYCONFIG_PIXELFORMAT_24BPP = 3,
    DISPLAYCONFIG_PIXELFORMAT_32BPP = 4,
    DISPLAYCONFIG_PIXELFORMAT_NONGDI = 5,
    DISPLAYCONFIG_PIXELFORMAT_FORCE_UINT32 = 0xffffffff
} DISPLAYCONFIG_PIXELFORMAT;

// Tells which member of the DISPLAYCONFIG_MODE_INFO union holds data: sourceMode for SOURCE,
// targetMode for TARGET.
typedef enum {
    DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1,
    DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2,
    DISPLAYCONFIG_MODE_INFO_TYPE_FORCE_UINT32 = 0xFFFFFFFF
} DISPLAYCONFIG_MODE_INFO_TYPE;

// The frequency in Hz is Numerator / Denominator, for example 60000 / 1001, about 59.94.
typedef struct DISPLAYCONFIG_RATIONAL {
    UINT32 Numerator;
    UINT32 Denominator;
} DISPLAYCONFIG_RATIONAL;

typedef struct DISPLAYCONFIG_2DREGION {
    UINT32 cx;
    UINT32 cy;
} DISPLAYCONFIG_2DREGION;

// activeSize is the visible area and totalSize includes blanking. For progressive scan, refresh =
// pixelRate / (totalSize.cx * totalSize.cy): 148500000 / (2200 * 1125) = 60.
typedef struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO {
    UINT64 pixelRate;
    DISPLAYCONFIG_RATIONAL hSyncFreq;
    DISPLAYCONFIG_RATIONAL vSyncFreq;
    DISPLAYCONFIG_2DREGION activeSize;
    DISPLAYCONFIG_2DREGION totalSize;
    UINT32 videoStandard;
    DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering;
} DISPLAYCONFIG_VIDEO_SIGNAL_INFO;

// The desktop area of one source. position is its top-left corner in desktop coordinates, so a
// second screen to the right of a 1920-wide primary has x = 1920.
typedef struct DISPLAYCONFIG_SOURCE_MODE {
    UINT32 width;
    UINT32 height;
    DISPLAYCONFIG_PIXELFORMAT pixelFormat;
    POINTL position;
} DISPLAYCONFIG_SOURCE_MODE;

typedef struct DISPLAYCONFIG_TARGET_MODE {
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
} DISPLAYCONFIG_TARGET_MODE;

// id and adapterId together name the source or target this entry describes, and a path reaches it
// through its modeInfoIdx.
typedef struct DISPLAYCONFIG_MODE_INFO {
    DISPLAYCONFIG_MODE_INFO_TYPE infoType;
    UINT32 id;
    LUID adapterId;
    union {
        DISPLAYCONFIG_TARGET_MODE targetMode;
        DISPLAYCONFIG_SOURCE_MODE sourceMode;
    };
} DISPLAYCONFIG_MODE_INFO;

// A path whose modeInfoIdx holds this value has no entry in the mode array, so check for it before
// indexing.
#define DISPLAYCONFIG_PATH_MODE_IDX_INVALID 0xffffffff
#define DISPLAYCONFIG_SOURCE_IN_USE 0x00000001
#define DISPLAYCONFIG_TARGET_IN_USE 0x00000001
#define DISPLAYCONFIG_PATH_ACTIVE 0x00000001

typedef struct DISPLAYCONFIG_PATH_SOURCE_INFO {
    LUID adapterId;
    UINT32 id;
    UINT32 modeInfoIdx;
    UINT32 statusFlags;
} DISPLAYCONFIG_PATH_SOURCE_INFO;

// adapterId and id identify the same target as a TARGET entry in the mode array.
typedef struct DISPLAYCONFIG_PATH_TARGET_INFO {
    LUID adapterId;
    UINT32 id;
    UINT32 modeInfoIdx;
    DISPLAYCONFIG_VIDEO_OUTPUT_TECHNOLOGY outputTechnology;
    DISPLAYCONFIG_ROTATION rotation;
    DISPLAYCONFIG_SCALING scaling;
    DISPLAYCONFIG_RATIONAL refreshRate;
    DISPLAYCONFIG_SCANLINE_ORDERING scanLineOrdering;
    BOOL targetAvailable;
    UINT32 statusFlags;
} DISPLAYCONFIG_PATH_TARGET_INFO;

// flags has DISPLAYCONFIG_PATH_ACTIVE set for paths that currently drive a display.
typedef struct DISPLAYCONFIG_PATH_INFO {
    DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
    DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
    UINT32 flags;
} DISPLAYCONFIG_PATH_INFO;

// The two display-configuration functions exist from Windows 7 on: programs for older versions find them
// with GetProcAddress in user32.dll.
typedef LONG(WINAPI* PFN_GetDisplayConfigBufferSizes)(UINT32 flags, UINT32* numPathArrayElements,
                                                      UINT32* numModeInfoArrayElements);
// Both types match the prototypes below exactly, so a GetProcAddress result cast to them is called
// the same way as the direct functions.
typedef LONG(WINAPI* PFN_QueryDisplayConfig)(UINT32 flags, UINT32* numPathArrayElements,
                                             DISPLAYCONFIG_PATH_INFO* pathArray,
                                             UINT32* numModeInfoArrayElements,
                                             DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                                             DISPLAYCONFIG_TOPOLOGY_ID* currentTopologyId);

extern "C" {
// Adapters are listed with a null lpDevice and iDevNum 0, 1, 2 and so on until FALSE is returned.
// Monitors are listed by passing an adapter's DeviceName as lpDevice.
BOOL WINAPI EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEW lpDisplayDevice,
                                DWORD dwFlags);
BOOL WINAPI EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode);
BOOL WINAPI EnumDisplaySettingsExW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode,
                                   DWORD dwFlags);
LONG WINAPI ChangeDisplaySettingsExW(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND hwnd, DWORD dwflags,
                                     LPVOID lParam);
// Called first to size both arrays for QueryDisplayConfig. If the configuration changes in
// between, the query answers ERROR_INSUFFICIENT_BUFFER and both calls are repeated.
LONG WINAPI GetDisplayConfigBufferSizes(UINT32 flags, UINT32* numPathArrayElements,
                                        UINT32* numModeInfoArrayElements);
// On success the two counts are lowered to the number of elements actually filled.
LONG WINAPI QueryDisplayConfig(UINT32 flags, UINT32* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                               UINT32* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                               DISPLAYCONFIG_TOPOLOGY_ID* currentTopologyId);
}

// The unsuffixed names resolve only to the wide versions.
typedef DEVMODEW DEVMODE;
typedef DISPLAY_DEVICEW DISPLAY_DEVICE;
#define EnumDisplayDevices EnumDisplayDevicesW
#define EnumDisplaySettings EnumDisplaySettingsW
#define EnumDisplaySettingsEx EnumDisplaySettingsExW
#define ChangeDisplaySettingsEx ChangeDisplaySettingsExW
