// The audio driver's pipe: one request and one reply per call.
#include "AudioCmd.h"

#include "LumoLog.h"

#include <ScopeExit.h>
#include <namedpipeapi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Hotkey::LumoController {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\stacsv";
constexpr DWORD kReplySize = 128;
constexpr size_t kEchoSize = 128;
constexpr size_t kParamSize = 16;

// A reply of the service, terminated one byte past its end.
struct Reply {
    char text[kReplySize + 1] = {};
    DWORD bytesRead = 0;
    BOOL ok = FALSE;
};

// The pipe is opened so that the server can only identify the user, never act as the user (a program
// holding the pipe's name in the service's place gains nothing).
HANDLE OpenPipe() {
    return CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

// One request and its reply on the pipe. A pipe whose every instance serves another client is waited for,
// and so is the reply, each for a bounded time: a service that does not answer does not hold up the
// program's only thread.
Reply Exchange(const char* request) {
    Reply reply;
    HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
        if (WaitNamedPipeW(kPipeName, CAudioCmd::kReplyTimeoutMs)) {
            pipe = OpenPipe();
        } else {
            const DWORD error = GetLastError();
            LCLOG(Information, "Hotkey::LumoController::CAudioCmd::Exchange",
                  L"No free instance of the pipe within %u ms (%u)",
                  static_cast<unsigned>(CAudioCmd::kReplyTimeoutMs), static_cast<unsigned>(error));
        }
    }
    if (pipe == INVALID_HANDLE_VALUE)
        return reply;
    CScopeExit closePipe([pipe] { CloseHandle(pipe); });
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr))
        return reply;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return reply;
    CScopeExit closeEvent([&overlapped] { CloseHandle(overlapped.hEvent); });
    reply.ok =
        TransactNamedPipe(pipe, const_cast<char*>(request), static_cast<DWORD>(std::strlen(request) + 1),
                          reply.text, kReplySize, &reply.bytesRead, &overlapped);
    if (!reply.ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, CAudioCmd::kReplyTimeoutMs) != WAIT_OBJECT_0) {
            LCLOG(Information, "Hotkey::LumoController::CAudioCmd::Exchange",
                  L"No reply within %u ms; the request is cancelled",
                  static_cast<unsigned>(CAudioCmd::kReplyTimeoutMs));
            CancelIoEx(pipe, &overlapped);
        }
        reply.ok = GetOverlappedResult(pipe, &overlapped, &reply.bytesRead, TRUE);
    }
    if (reply.bytesRead > kReplySize)
        reply.bytesRead = kReplySize;
    reply.text[reply.bytesRead] = '\0';
    return reply;
}

// Reads the next blank-separated word into a buffer of `size` characters as the secure scan of "%s" does:
// a word that does not fit stops the scan with an empty buffer.
bool ScanWord(const char*& p, char* out, size_t size) {
    out[0] = '\0';
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* start = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    size_t length = static_cast<size_t>(p - start);
    if (length == 0 || length >= size)
        return false;
    std::memcpy(out, start, length);
    out[length] = '\0';
    return true;
}

bool ScanInt(const char*& p, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(p, &end, 10);
    if (end == p)
        return false;
    value = static_cast<int>(parsed);
    p = end;
    return true;
}

// The fields of "%s %d %s" (or "%s %d" when `param` is null) that were read.
int ScanReply(const char* text, char* echo, int& code, char* param) {
    const char* p = text;
    if (!ScanWord(p, echo, kEchoSize))
        return 0;
    if (!ScanInt(p, code))
        return 1;
    if (!param || !ScanWord(p, param, kParamSize))
        return 2;
    return 3;
}

// A result code of the service as this program's answer: 0 is success; every other code is a failure.
HRESULT AsFailure(int code) {
    HRESULT hr = static_cast<HRESULT>(code);
    return FAILED(hr) ? hr : E_FAIL;
}

} // namespace

HRESULT CAudioCmd::GetFunction(DWORD* pdwOut) {
    HRESULT hr = E_FAIL;
    CFunctionTrace trace("Hotkey::LumoController::CAudioCmd::GetFunction", &hr);
    if (!pdwOut)
        return hr = E_POINTER;
    *pdwOut = static_cast<DWORD>(-1);
    char request[64];
    sprintf_s(request, "GETFUNCTION %d", kMicrophone);
    Reply reply = Exchange(request);
    LCLOG(Information, "Hotkey::LumoController::CAudioCmd::GetFunction",
          L"CallNamedPipeA ret: %d, nBytesRead: %d", reply.ok, static_cast<int>(reply.bytesRead));
    if (!reply.ok || reply.bytesRead == 0)
        return hr;
    char echo[kEchoSize] = {};
    char param[kParamSize] = {};
    int code = 0;
    int fields = ScanReply(reply.text, echo, code, param);
    LCLOG(Information, "Hotkey::LumoController::CAudioCmd::GetFunction",
          L"After sscanf_s, szEcho:; '%S', hRes: 0x%08X, szRecdParam: '%S'", echo,
          static_cast<unsigned>(code), param);
    if (fields < 2)
        return hr;
    if (code != 0)
        return hr = AsFailure(code);
    if (fields < 3)
        return hr = E_NOTIMPL;
    *pdwOut = static_cast<DWORD>(std::strtol(param, nullptr, 10));
    return hr = S_OK;
}

HRESULT CAudioCmd::SetFunction(DWORD dwParam) {
    HRESULT hr = S_OK;
    CFunctionTrace trace("Hotkey::LumoController::CAudioCmd::SetFunction", &hr);
    char request[64];
    sprintf_s(request, "SETFUNCTION %d %d", kMicrophone, static_cast<int>(dwParam));
    Reply reply = Exchange(request);
    LCLOG(Information, "Hotkey::LumoController::CAudioCmd::SetFunction",
          L"CallNamedPipeA ret: %d, nBytesRead: %d", reply.ok, static_cast<int>(reply.bytesRead));
    if (reply.bytesRead == 0)
        return hr = E_NOTIMPL;
    char echo[kEchoSize] = {};
    int code = 0;
    if (ScanReply(reply.text, echo, code, nullptr) < 2)
        return hr = E_FAIL; // a reply without a result code is no success
    return hr = (code == 0 ? S_OK : AsFailure(code));
}

} // namespace Hotkey::LumoController
