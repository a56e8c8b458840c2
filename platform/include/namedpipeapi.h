// Named pipes: the one-call exchange of a message with a pipe server.
#pragma once

#include "minwinbase.h"
#include "winnt.h"
#include "winerror.h"

#define NMPWAIT_WAIT_FOREVER 0xffffffff
#define NMPWAIT_NOWAIT 0x00000001
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000

// Read modes of a pipe handle.
#define PIPE_READMODE_BYTE 0x00000000
#define PIPE_READMODE_MESSAGE 0x00000002

extern "C" {

// Connects to the message-mode pipe, writes the request, reads one reply message and closes the pipe. While
// every instance of the pipe is busy it waits for one as WaitNamedPipeW does with nTimeOut (NMPWAIT_NOWAIT:
// it fails with ERROR_PIPE_BUSY at once).
BOOL WINAPI CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut);

// Waits until the pipe has an instance free for a client (nTimeOut in ms, NMPWAIT_WAIT_FOREVER, or
// NMPWAIT_USE_DEFAULT_WAIT for the server's default of 50 ms). FALSE with ERROR_SEM_TIMEOUT when none
// became free in time, ERROR_FILE_NOT_FOUND when nobody serves the pipe. The caller then opens the pipe
// again, which may still fail with ERROR_PIPE_BUSY when another client took the instance first.
BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);

// The client end of a pipe is opened with CreateFileW ("\\\\.\\pipe\\<name>", OPEN_EXISTING); its read mode
// is set here (lpMode: PIPE_READMODE_BYTE or PIPE_READMODE_MESSAGE; the other two arguments must be null).
BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout);

// Writes one request message and reads one reply message on a pipe handle in message-read mode
// (ERROR_BAD_PIPE otherwise). On a handle opened with FILE_FLAG_OVERLAPPED and with lpOverlapped, answers
// FALSE with ERROR_IO_PENDING while the server has not replied; GetOverlappedResult gives the result and
// CancelIoEx ends the wait. A reply longer than nOutBufferSize fills it and answers ERROR_MORE_DATA.
BOOL WINAPI TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                              DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped);

} // extern "C"
