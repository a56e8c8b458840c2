// Version resources and the Windows version.
#pragma once

#include "winnt.h"
#include "winerror.h"

#ifndef ERROR_OLD_WIN_VERSION
// Defined only when winerror.h lacks it.
#define ERROR_OLD_WIN_VERSION 1150L
#endif

// Version resources.
#define VS_FFI_SIGNATURE 0xFEEF04BDL
// A VS_FIXEDFILEINFO is valid when dwSignature equals VS_FFI_SIGNATURE. VFT_* values are ordinal
// file types for dwFileType.
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_UNKNOWN 0x00000000L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L
#define VFT_DRV 0x00000003L

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

extern "C" {
// Call order: get the size, allocate that many bytes, fill them with GetFileVersionInfoW, then use
// VerQueryValueW to find pointers inside that same block.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);
}
#define GetFileVersionInfoSize GetFileVersionInfoSizeW
#define GetFileVersionInfo GetFileVersionInfoW
#define VerQueryValue VerQueryValueW

// The Windows version.
#define VER_PLATFORM_WIN32_NT 2
// VER_PLATFORM_WIN32_NT matches dwPlatformId, and VER_NT_WORKSTATION matches wProductType.
#define VER_NT_WORKSTATION 0x0000001
#define VER_SUITE_SINGLEUSERTS 0x00000100

// Each field to test is a bit; bits are ORed into dwTypeMask, one per field compared.
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

// Conditions are ordinal values from 1 to 7, not bits. Exactly one is paired with each type bit.
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

// dwOSVersionInfoSize must be set to sizeof before GetVersionExW, which uses it to tell the two
// layouts apart.
typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

// This extends OSVERSIONINFOW with service pack, suite and product fields. Passed to GetVersionExW
// through a cast, it needs dwOSVersionInfoSize set to sizeof(OSVERSIONINFOEXW).
typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;
typedef OSVERSIONINFOW OSVERSIONINFO;
typedef OSVERSIONINFOEXW OSVERSIONINFOEX;

extern "C" {
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
// Call once for each type bit, feeding the returned mask into the next call. The final mask goes
// to VerifyVersionInfoW together with the same ORed bits.
ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
                               DWORDLONG dwlConditionMask);
}
#define GetVersionEx GetVersionExW
#define VerifyVersionInfo VerifyVersionInfoW

// The result is assigned back into mask, so mask must be a writable ULONGLONG starting at 0. For
// example, VER_SET_CONDITION(m, VER_MAJORVERSION, VER_GREATER_EQUAL).
#define VER_SET_CONDITION(mask, type, cond) ((mask) = VerSetConditionMask((mask), (type), (cond)))
