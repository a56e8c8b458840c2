// The machine's message-mode named pipe servers. A server is a function that answers one request
// message with one reply message; the neighbours (the audio driver's service) serve their pipes here and
// CallNamedPipeA reaches them.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvp {

// Answers the reply to a request, or nothing when the server closes the pipe without a reply.
using PipeServer = std::function<std::optional<std::string>(const std::string& request)>;

// `name` is the pipe's full name, such as "\\\\.\\pipe\\stacsv"; names compare without regard to case.
void ServePipe(const std::string& name, PipeServer server);
void StopServingPipe(const std::string& name);

} // namespace qvp
