// Named pipes: the one-call exchange of a message with a pipe server.
#pragma once

#include "winnt.h"
#include "winerror.h"

#define NMPWAIT_WAIT_FOREVER 0xffffffff
#define NMPWAIT_NOWAIT 0x00000001
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000

extern "C" {

// Connects to the message-mode pipe, writes the request, reads one reply message and closes the pipe.
BOOL WINAPI CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut);

} // extern "C"
