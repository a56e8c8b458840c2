// Commands to the audio driver's service through its named pipe "\\.\pipe\stacsv", one request and one
// reply per command.
#pragma once

#include <windows.h>

namespace Hotkey::LumoController {

class CAudioCmd {
public:
    // Function 1 of the driver: the microphone.
    static constexpr int kMicrophone = 1;
    // How long a request waits for a free instance of the pipe, and then for the service's reply.
    static constexpr DWORD kReplyTimeoutMs = 5000;

    // "GETFUNCTION 1": the value in *pdwOut (-1 until a value was read).
    HRESULT GetFunction(DWORD* pdwOut);
    // "SETFUNCTION 1 <value>".
    HRESULT SetFunction(DWORD dwParam);
};

} // namespace Hotkey::LumoController
