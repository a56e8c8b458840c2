// The structure of overlapped (asynchronous) I/O.
#pragma once

#include "winnt.h"

// Internal holds the operation's state while it runs (STATUS_PENDING), InternalHigh the bytes transferred;
// hEvent, when set, is reset when the operation starts and set when it ends.
struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef struct _OVERLAPPED OVERLAPPED;
typedef struct _OVERLAPPED* LPOVERLAPPED;

#define STATUS_PENDING ((DWORD)0x00000103L)
