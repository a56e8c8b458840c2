// System time, tick counts, the interrupt-time clock and the performance counter, all on the machine's
// clock. The performance counter counts 100 ns units (frequency 10,000,000).
#pragma once

#include "winnt.h"
#include "winerror.h"

extern "C" {
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime);
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
}
