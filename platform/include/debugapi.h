// Debugger output.
#pragma once

#include "winnt.h"
#include "winerror.h"

extern "C" {
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
// Nonzero while a debugger is attached to the calling process.
BOOL WINAPI IsDebuggerPresent();
}
