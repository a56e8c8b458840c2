// Device control: DeviceIoControl and the control-code layout.
#pragma once

#include "winnt.h"

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(DeviceType, Function, Method, Access)                                                       \
    ((static_cast<DWORD>(DeviceType) << 16) | (static_cast<DWORD>(Access) << 14) |                           \
     (static_cast<DWORD>(Function) << 2) | static_cast<DWORD>(Method))

#include "fileapi.h"

extern "C" {
// Sends a control code to a device opened with CreateFileW. Answers FALSE with the last error set on failure;
// *lpBytesReturned is the number of bytes the device wrote to the output buffer.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
}
