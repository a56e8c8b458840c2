// DeviceIoControl over the objects of the handle table that take control codes.
#include <windows.h>
#include <winioctl.h>

#include "files/io_object.h"

#include <sim/faults.h>

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                       LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    // When the fault hook answers a code for "DeviceIoControl", the call fails with that code
    // before the handle is looked up.
    if (auto code = sim::detail::Fault("DeviceIoControl")) {
        SetLastError(*code);
        return FALSE;
    }
    auto device = qvp::LookupHandleAs<qvp::IoControlObject>(hDevice);
    if (!device) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A nonzero size with a null buffer is refused, and so is a call that gives neither a
    // byte-count pointer nor an OVERLAPPED.
    if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer) ||
        (!lpBytesReturned && !lpOverlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD returned = 0;
    DWORD error =
        device->Control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &returned);
    if (lpBytesReturned)
        *lpBytesReturned = returned;
    // The last error is set on success too, so a caller reads ERROR_SUCCESS after TRUE.
    SetLastError(error);
    return error == ERROR_SUCCESS ? TRUE : FALSE;
}
