// The machine's message-mode named pipe servers. A server is a function that answers one request
// message with one reply message; the neighbours (the audio driver's service) serve their pipes here and
// CallNamedPipeA and the client handles that CreateFileW opens on "\\.\pipe\<name>" reach them.
#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace qvp {

// One request as the server sees it: the message, and how far the client lets the server act as the
// client (a SECURITY_IMPERSONATION_LEVEL: 0 anonymous, 1 identification, 2 impersonation, 3 delegation).
struct PipeRequest {
    std::string message;
    DWORD impersonationLevel = 2;
};

// Answers the reply to a request, or nothing when the server closes the pipe without a reply. A server
// may take its time: the client's overlapped wait can give up on it.
using PipeServer = std::function<std::optional<std::string>(const PipeRequest& request)>;

// `name` is the pipe's full name, such as "\\\\.\\pipe\\stacsv"; names compare without regard to case.
void ServePipe(const std::string& name, PipeServer server);
void StopServingPipe(const std::string& name);
// While busy, every instance of the served pipe is taken by other clients: opening it answers
// ERROR_PIPE_BUSY and a wait for an instance (WaitNamedPipeW, CallNamedPipeA) goes on until it is free.
void SetPipeBusy(const std::string& name, bool busy);

} // namespace qvp
