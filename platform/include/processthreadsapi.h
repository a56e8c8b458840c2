// Threads and the current process.
//
// Thread ids are small numbers, unique per thread of the process and stable for a thread's life.
// TerminateThread cannot kill a host thread: it marks the thread ended with the given exit code, signals
// its handle and abandons the mutexes it owns; the host thread itself runs on until its function returns
// (whatever it does then no longer changes the exit code).
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "synchapi.h"
#include "processlaunch.h"

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259
#endif
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_ALL_ACCESS 0x1FFFFF

extern "C" {
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
DWORD WINAPI ResumeThread(HANDLE hThread);
[[noreturn]] void WINAPI ExitThread(DWORD dwExitCode);
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetThreadId(HANDLE Thread);
DWORD WINAPI GetCurrentThreadId();
HANDLE WINAPI GetCurrentThread();
DWORD WINAPI GetCurrentProcessId();
HANDLE WINAPI GetCurrentProcess();
// A handle of a process of the machine by its id (ERROR_INVALID_PARAMETER for an unknown id).
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
// The full Windows path of a process's image; *lpdwSize: the buffer in characters, then the length.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, PDWORD lpdwSize);
}
#define QueryFullProcessImageName QueryFullProcessImageNameW
#define PROCESS_NAME_NATIVE 0x00000001
