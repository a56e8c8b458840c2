// Whether a process runs a 32-bit image on 64-bit Windows.
#pragma once

#include "winnt.h"

extern "C" {
BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);
}
