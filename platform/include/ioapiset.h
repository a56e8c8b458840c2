// The results and the cancellation of overlapped I/O.
#pragma once

#include "minwinbase.h"
#include "winerror.h"

extern "C" {

// The result of an overlapped operation on hFile: with bWait, waits for it to end. Answers FALSE with
// ERROR_IO_INCOMPLETE while it runs (without bWait), ERROR_OPERATION_ABORTED when it was cancelled.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// Cancels the overlapped operation of lpOverlapped on hFile (all of the handle's with null); FALSE with
// ERROR_NOT_FOUND when none runs.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

} // extern "C"
