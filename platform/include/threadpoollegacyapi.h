// The legacy thread pool: QueueUserWorkItem. Every work item runs on a thread of a small pool, which
// grows when all its threads are busy (a long-running item does not hold up the others).
//
// Timer queues: a timer's due time and period run on the machine clock (period 0: it fires once); its
// callback runs on a pool thread, which is in the process's multithreaded apartment when one is open, with
// TimerOrWaitFired TRUE. DeleteTimerQueueEx cancels every timer of the queue: with a NULL completion event
// it returns at once (FALSE with ERROR_IO_PENDING while a callback still runs, which then finishes; so it may
// be called from inside a callback); with INVALID_HANDLE_VALUE it waits until the running callbacks have
// returned (a callback of the queue does not wait for itself); with an event it signals that event then.
// DeleteTimerQueue is DeleteTimerQueueEx with NULL. A NULL queue handle names the process's default queue.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "processthreadsapi.h"

#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEINIOTHREAD 0x00000001
#define WT_EXECUTEINWAITTHREAD 0x00000004
#define WT_EXECUTEONLYONCE 0x00000008
#define WT_EXECUTELONGFUNCTION 0x00000010
#define WT_EXECUTEINTIMERTHREAD 0x00000020
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080
#define WT_TRANSFER_IMPERSONATION 0x00000100

typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID lpParameter, BOOLEAN TimerOrWaitFired);

extern "C" {
BOOL WINAPI QueueUserWorkItem(LPTHREAD_START_ROUTINE Function, PVOID Context, ULONG Flags);
HANDLE WINAPI CreateTimerQueue(VOID);
BOOL WINAPI CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue, WAITORTIMERCALLBACK Callback,
                                  PVOID Parameter, DWORD DueTime, DWORD Period, ULONG Flags);
BOOL WINAPI DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent);
BOOL WINAPI DeleteTimerQueue(HANDLE TimerQueue);
}
