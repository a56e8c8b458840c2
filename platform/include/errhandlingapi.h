// The calling thread's last-error value; raising structured exceptions.
#pragma once

#include "winnt.h"
#include "excpt.h"

extern "C" {
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// Raises a structured exception with the code (bit 28 is reserved and cleared), the flags
// (EXCEPTION_NONCONTINUABLE) and up to EXCEPTION_MAXIMUM_PARAMETERS arguments. A guard (excpt.h) takes it;
// when none does, the process ends.
void WINAPI RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                           const ULONG_PTR* lpArguments);
}
