// Threads of the C run-time library. _beginthreadex answers a thread handle (0 on failure, with errno and
// the last error set); the handle is closed with CloseHandle.
#pragma once

#include "winnt.h"

extern "C" {
uintptr_t __cdecl _beginthreadex(void* security, unsigned stack_size,
                                 unsigned(__stdcall* start_address)(void*), void* arglist, unsigned initflag,
                                 unsigned* thrdaddr);
[[noreturn]] void __cdecl _endthreadex(unsigned retval);
}
