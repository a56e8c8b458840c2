// Tool Help snapshots: the processes running on the machine.
#pragma once

#include "winnt.h"

#define TH32CS_SNAPHEAPLIST 0x00000001
#define TH32CS_SNAPPROCESS 0x00000002
#define TH32CS_SNAPTHREAD 0x00000004
#define TH32CS_SNAPMODULE 0x00000008
#define TH32CS_SNAPMODULE32 0x00000010
// ORs the four kinds above, 0x1 | 0x2 | 0x4 | 0x8, into 0xF; TH32CS_SNAPMODULE32 and
// TH32CS_INHERIT stay out.
#define TH32CS_SNAPALL (TH32CS_SNAPHEAPLIST | TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD | TH32CS_SNAPMODULE)
#define TH32CS_INHERIT 0x80000000

// dwSize must hold sizeof(PROCESSENTRY32W) before the structure is passed to Process32FirstW.
typedef struct tagPROCESSENTRY32W {
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    // The executable's file name, terminated within MAX_PATH WCHARs.
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef PROCESSENTRY32W PROCESSENTRY32;
typedef PPROCESSENTRY32W PPROCESSENTRY32;
typedef LPPROCESSENTRY32W LPPROCESSENTRY32;

#ifdef __cplusplus
extern "C" {
#endif

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// Process32FirstW fills the first entry; Process32NextW then fills the next one per call until it
// answers FALSE.
BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);

#ifdef __cplusplus
}
#endif

#define Process32First Process32FirstW
#define Process32Next Process32NextW
