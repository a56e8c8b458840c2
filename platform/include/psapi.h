// Process status: the ids of the machine's processes.
#pragma once

#include "winnt.h"

extern "C" {
// Fills `lpidProcess` with as many process ids as fit in `cb` bytes; *lpcbNeeded is the bytes written.
BOOL WINAPI EnumProcesses(DWORD* lpidProcess, DWORD cb, LPDWORD lpcbNeeded);
}
