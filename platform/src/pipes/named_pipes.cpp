// Named pipes of the machine: the table of pipe servers and CallNamedPipeA.
#include "pipes/pipe_servers.h"

#include <namedpipeapi.h>
#include <sim/faults.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct PipeTable {
    std::mutex lock;
    std::map<std::string, qvp::PipeServer> servers; // by lower-case name
};

PipeTable& Table() {
    static PipeTable* table = new PipeTable;
    return *table;
}

constexpr char kLocalPipePrefix[] = "\\\\.\\pipe\\";

} // namespace

namespace qvp {

void ServePipe(const std::string& name, PipeServer server) {
    PipeTable& t = Table();
    std::lock_guard guard(t.lock);
    t.servers[Lower(name)] = std::move(server);
}

void StopServingPipe(const std::string& name) {
    PipeTable& t = Table();
    std::lock_guard guard(t.lock);
    t.servers.erase(Lower(name));
}

} // namespace qvp

extern "C" {

BOOL WINAPI CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut) {
    (void)nTimeOut; // servers of this machine answer at once
    if (auto code = sim::detail::Fault("CallNamedPipeA")) {
        if (lpBytesRead)
            *lpBytesRead = 0;
        SetLastError(*code);
        return FALSE;
    }
    if (!lpNamedPipeName || !lpBytesRead || (nInBufferSize && !lpInBuffer) ||
        (nOutBufferSize && !lpOutBuffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpBytesRead = 0;
    std::string name = Lower(lpNamedPipeName);
    if (name.rfind(kLocalPipePrefix, 0) != 0 || name.size() == std::strlen(kLocalPipePrefix)) {
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    qvp::PipeServer server;
    {
        PipeTable& t = Table();
        std::lock_guard guard(t.lock);
        auto found = t.servers.find(name);
        if (found == t.servers.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        server = found->second;
    }
    std::string request =
        nInBufferSize ? std::string(static_cast<const char*>(lpInBuffer), nInBufferSize) : std::string();
    std::optional<std::string> reply = server(request);
    if (!reply) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    DWORD copied = static_cast<DWORD>(std::min<size_t>(reply->size(), nOutBufferSize));
    if (copied)
        std::memcpy(lpOutBuffer, reply->data(), copied);
    *lpBytesRead = copied;
    if (copied < reply->size()) {
        SetLastError(ERROR_MORE_DATA); // the rest of the message is lost with the pipe
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
