// Shell: command-line parsing and starting programs.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "shellexecute.h"

extern "C" {
// Splits a command line by the Windows quoting rules; the array is one LocalAlloc block (LocalFree).
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
}
