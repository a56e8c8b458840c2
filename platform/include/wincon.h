// The console.
#pragma once

#include "winnt.h"
#include "winerror.h"

// Each selector is a small negative number cast to DWORD, so -10 becomes 0xFFFFFFF6.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
// Equals 0xFFFFFFFF and is passed to AttachConsole where a process id would go.
#define ATTACH_PARENT_PROCESS ((DWORD)-1)

extern "C" {
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
// nNumberOfCharsToWrite counts WCHARs, not bytes.
BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved);
BOOL WINAPI AllocConsole();
BOOL WINAPI AttachConsole(DWORD dwProcessId);
BOOL WINAPI FreeConsole();
BOOL WINAPI SetConsoleOutputCP(UINT wCodePageID);
UINT WINAPI GetConsoleOutputCP();
}
