// Objects that ReadFile, WriteFile and FlushFileBuffers work on (files here; pipes, devices and ports
// of other areas), and the openers of device paths ("\\.\...") for CreateFileW.
#pragma once

#include "core/handles.h"

#include <functional>
#include <optional>
#include <string>

namespace qvp {

class IoObject : public KernelObject {
public:
    // Each answers a Win32 error code (ERROR_SUCCESS on success; ERROR_IO_PENDING for overlapped I/O
    // that has started).
    virtual DWORD Read(void* buffer, DWORD toRead, DWORD* read, LPOVERLAPPED overlapped) = 0;
    virtual DWORD Write(const void* buffer, DWORD toWrite, DWORD* written, LPOVERLAPPED overlapped) = 0;
    virtual DWORD Flush() { return ERROR_SUCCESS; }
};

struct DeviceOpenRequest {
    std::wstring path; // as given, e.g. \\.\pipe\name
    DWORD desiredAccess;
    DWORD shareMode;
    DWORD creationDisposition;
    DWORD flagsAndAttributes;
};

// An opener answers nothing when the path is not its own, else a handle or a Win32 error code.
struct DeviceOpenResult {
    HANDLE handle = nullptr;
    DWORD error = ERROR_SUCCESS;
};
using DeviceOpener = std::function<std::optional<DeviceOpenResult>(const DeviceOpenRequest&)>;

// An object that DeviceIoControl works on. Answers a Win32 error code; *returned is the bytes written to out.
class IoControlObject : public KernelObject {
public:
    virtual DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned) = 0;
};

// CreateFileW asks the openers, in registration order, for every path that starts with "\\.\" or "\\?\".
// A "\\.\" path no opener claims fails with ERROR_FILE_NOT_FOUND; a "\\?\" one is then a file path.
void RegisterDeviceOpener(DeviceOpener opener);

} // namespace qvp
