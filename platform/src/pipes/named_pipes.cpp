// Named pipes of the machine: the table of pipe servers, CallNamedPipeA, and the client handles that
// CreateFileW opens on "\\.\pipe\<name>" with SetNamedPipeHandleState, TransactNamedPipe and their
// overlapped results.
#include "pipes/pipe_servers.h"

#include "files/io_object.h"

#include <namedpipeapi.h>
#include <sim/faults.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

struct PipeTable {
    std::mutex lock;
    std::map<std::string, qvp::PipeServer> servers; // by lower-case name
    std::set<std::string> busy;                     // served pipes whose every instance is taken
};

PipeTable& Table() {
    static PipeTable* table = new PipeTable;
    return *table;
}

constexpr char kLocalPipePrefix[] = "\\\\.\\pipe\\";

// The server of a lower-case pipe name, or the Win32 error of looking for it (ERROR_PIPE_BUSY while every
// instance of the pipe is taken).
DWORD FindServer(const std::string& name, qvp::PipeServer& server) {
    if (name.rfind(kLocalPipePrefix, 0) != 0 || name.size() == std::strlen(kLocalPipePrefix))
        return ERROR_BAD_PATHNAME;
    PipeTable& t = Table();
    std::lock_guard guard(t.lock);
    auto found = t.servers.find(name);
    if (found == t.servers.end())
        return ERROR_FILE_NOT_FOUND;
    if (t.busy.count(name))
        return ERROR_PIPE_BUSY;
    server = found->second;
    return ERROR_SUCCESS;
}

// How long a wait for an instance with NMPWAIT_USE_DEFAULT_WAIT lasts: the servers' default time-out.
constexpr DWORD kDefaultPipeWaitMs = 50;

// Waits, on the machine clock, until the lower-case pipe has a free instance: ERROR_SUCCESS, the error of
// looking for it (ERROR_FILE_NOT_FOUND once nobody serves it), or ERROR_SEM_TIMEOUT when `timeoutMs` passes.
DWORD WaitForInstance(const std::string& name, DWORD timeoutMs) {
    if (timeoutMs == NMPWAIT_USE_DEFAULT_WAIT)
        timeoutMs = kDefaultPipeWaitMs;
    const bool forever = timeoutMs == NMPWAIT_WAIT_FOREVER;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        qvp::PipeServer server;
        const DWORD error = FindServer(name, server);
        if (error != ERROR_PIPE_BUSY)
            return error;
        const ULONGLONG now = GetTickCount64();
        if (!forever && now >= deadline)
            return ERROR_SEM_TIMEOUT;
        Sleep(static_cast<DWORD>(forever ? 10 : std::min<ULONGLONG>(10, deadline - now)));
    }
}

// Copies a reply into the caller's buffer: ERROR_MORE_DATA when it does not fit (the rest is lost).
DWORD CopyReply(const std::optional<std::string>& reply, void* out, DWORD outSize, DWORD* copied) {
    *copied = 0;
    if (!reply)
        return ERROR_BROKEN_PIPE;
    *copied = static_cast<DWORD>(std::min<size_t>(reply->size(), outSize));
    if (*copied)
        std::memcpy(out, reply->data(), *copied);
    return *copied < reply->size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// How long an overlapped transaction waits, in real time, for a server that answers at once.
constexpr std::chrono::milliseconds kImmediateReply{200};

// One overlapped transaction: the server answers on a thread of its own; the caller's buffers and
// OVERLAPPED are written only while the operation has not ended (cancelled included).
struct Transaction {
    std::mutex lock;
    std::condition_variable endedChanged;
    bool ended = false;
    DWORD error = ERROR_IO_INCOMPLETE;
    DWORD bytes = 0;
};

class PipeClient final : public qvp::IoObject {
public:
    PipeClient(std::string name, qvp::PipeServer server, bool overlapped, DWORD impersonationLevel)
        : m_name(std::move(name)), m_server(std::move(server)), m_overlapped(overlapped),
          m_impersonationLevel(impersonationLevel) {}

    // Byte-stream reads and writes are not how the machine's pipes are used.
    DWORD Read(void*, DWORD, DWORD* read, LPOVERLAPPED) override {
        if (read)
            *read = 0;
        return ERROR_INVALID_FUNCTION;
    }
    DWORD Write(const void*, DWORD, DWORD* written, LPOVERLAPPED) override {
        if (written)
            *written = 0;
        return ERROR_INVALID_FUNCTION;
    }

    void SetMessageMode(bool message) {
        std::lock_guard guard(m_lock);
        m_messageMode = message;
    }

    DWORD Transact(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* read, LPOVERLAPPED ov) {
        {
            std::lock_guard guard(m_lock);
            if (!m_messageMode)
                return ERROR_BAD_PIPE;
        }
        qvp::PipeRequest request{inSize ? std::string(static_cast<const char*>(in), inSize) : std::string(),
                                 m_impersonationLevel};
        if (!m_overlapped || !ov)
            return CopyReply(m_server(request), out, outSize, read);

        auto transaction = std::make_shared<Transaction>();
        {
            std::lock_guard guard(m_lock);
            m_transactions[ov] = transaction;
        }
        ov->Internal = STATUS_PENDING;
        ov->InternalHigh = 0;
        if (ov->hEvent)
            ResetEvent(ov->hEvent);
        std::thread([server = m_server, request = std::move(request), transaction, out, outSize, ov] {
            std::optional<std::string> reply = server(request);
            std::lock_guard guard(transaction->lock);
            if (transaction->ended)
                return; // cancelled: the caller's buffers are no longer ours
            transaction->error = CopyReply(reply, out, outSize, &transaction->bytes);
            transaction->ended = true;
            ov->Internal = transaction->error;
            ov->InternalHigh = transaction->bytes;
            if (ov->hEvent)
                SetEvent(ov->hEvent);
            transaction->endedChanged.notify_all();
        }).detach();
        // A server that answers at once completes the call at once, as a pipe with its reply ready does;
        // only one that takes longer leaves the operation pending.
        std::unique_lock guard(transaction->lock);
        if (!transaction->endedChanged.wait_for(guard, kImmediateReply, [&] { return transaction->ended; }))
            return ERROR_IO_PENDING;
        *read = transaction->bytes;
        const DWORD error = transaction->error;
        guard.unlock();
        Find(ov, true);
        return error;
    }

    std::shared_ptr<Transaction> Find(LPOVERLAPPED ov, bool remove) {
        std::lock_guard guard(m_lock);
        auto found = m_transactions.find(ov);
        if (found == m_transactions.end())
            return nullptr;
        auto transaction = found->second;
        if (remove)
            m_transactions.erase(found);
        return transaction;
    }

    std::vector<std::pair<LPOVERLAPPED, std::shared_ptr<Transaction>>> All() {
        std::lock_guard guard(m_lock);
        return {m_transactions.begin(), m_transactions.end()};
    }

private:
    std::string m_name;
    qvp::PipeServer m_server;
    const bool m_overlapped;
    const DWORD m_impersonationLevel;
    std::mutex m_lock;
    bool m_messageMode = false; // a client end starts in byte-read mode
    std::map<LPOVERLAPPED, std::shared_ptr<Transaction>> m_transactions;
};

// A wide path as a lower-case pipe name with back-slashes; nothing for a path outside ASCII.
std::optional<std::string> PipeName(std::wstring_view path) {
    std::string name;
    for (wchar_t c : path) {
        if (c > 0x7F)
            return std::nullopt;
        name.push_back(static_cast<char>(c == L'/' ? '\\' : c));
    }
    return Lower(name);
}

// CreateFileW on "\\.\pipe\<name>": the client end of a served pipe.
std::optional<qvp::DeviceOpenResult> OpenPipe(const qvp::DeviceOpenRequest& request) {
    std::optional<std::string> name = PipeName(request.path);
    if (!name || name->rfind(kLocalPipePrefix, 0) != 0)
        return std::nullopt;
    qvp::DeviceOpenResult result;
    if (request.creationDisposition != OPEN_EXISTING) {
        result.error = ERROR_INVALID_PARAMETER;
        return result;
    }
    qvp::PipeServer server;
    result.error = FindServer(*name, server);
    if (result.error != ERROR_SUCCESS)
        return result;
    const DWORD flags = request.flagsAndAttributes;
    const DWORD level = (flags & SECURITY_SQOS_PRESENT) ? (flags >> 16) & 3 : 2;
    result.handle = qvp::InsertHandle(
        std::make_shared<PipeClient>(*name, std::move(server), (flags & FILE_FLAG_OVERLAPPED) != 0, level));
    return result;
}

const bool g_pipeOpenerRegistered = [] {
    qvp::RegisterDeviceOpener(OpenPipe);
    return true;
}();

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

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
    t.busy.erase(Lower(name));
}

void SetPipeBusy(const std::string& name, bool busy) {
    PipeTable& t = Table();
    std::lock_guard guard(t.lock);
    if (busy)
        t.busy.insert(Lower(name));
    else
        t.busy.erase(Lower(name));
}

} // namespace qvp

extern "C" {

BOOL WINAPI CallNamedPipeA(LPCSTR lpNamedPipeName, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                           DWORD nOutBufferSize, LPDWORD lpBytesRead, DWORD nTimeOut) {
    if (auto code = sim::detail::Fault("CallNamedPipeA")) {
        if (lpBytesRead)
            *lpBytesRead = 0;
        return Fail(*code);
    }
    if (!lpNamedPipeName || !lpBytesRead || (nInBufferSize && !lpInBuffer) ||
        (nOutBufferSize && !lpOutBuffer))
        return Fail(ERROR_INVALID_PARAMETER);
    *lpBytesRead = 0;
    const std::string name = Lower(lpNamedPipeName);
    qvp::PipeServer server;
    DWORD found = FindServer(name, server);
    if (found == ERROR_PIPE_BUSY && nTimeOut != NMPWAIT_NOWAIT) {
        found = WaitForInstance(name, nTimeOut);
        if (found == ERROR_SUCCESS)
            found = FindServer(name, server);
    }
    if (found != ERROR_SUCCESS)
        return Fail(found);
    qvp::PipeRequest request{
        nInBufferSize ? std::string(static_cast<const char*>(lpInBuffer), nInBufferSize) : std::string(), 2};
    DWORD error = CopyReply(server(request), lpOutBuffer, nOutBufferSize, lpBytesRead);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
    if (auto code = sim::detail::Fault("WaitNamedPipeW"))
        return Fail(*code);
    if (!lpNamedPipeName)
        return Fail(ERROR_INVALID_PARAMETER);
    std::optional<std::string> name = PipeName(lpNamedPipeName);
    if (!name)
        return Fail(ERROR_FILE_NOT_FOUND);
    const DWORD error = WaitForInstance(*name, nTimeOut);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout) {
    if (auto code = sim::detail::Fault("SetNamedPipeHandleState"))
        return Fail(*code);
    auto pipe = qvp::LookupHandleAs<PipeClient>(hNamedPipe);
    if (!pipe)
        return Fail(ERROR_INVALID_HANDLE);
    if (lpMaxCollectionCount || lpCollectDataTimeout ||
        (lpMode && *lpMode != PIPE_READMODE_BYTE && *lpMode != PIPE_READMODE_MESSAGE))
        return Fail(ERROR_INVALID_PARAMETER);
    if (lpMode)
        pipe->SetMessageMode(*lpMode == PIPE_READMODE_MESSAGE);
    return TRUE;
}

BOOL WINAPI TransactNamedPipe(HANDLE hNamedPipe, LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                              DWORD nOutBufferSize, LPDWORD lpBytesRead, LPOVERLAPPED lpOverlapped) {
    if (auto code = sim::detail::Fault("TransactNamedPipe"))
        return Fail(*code);
    auto pipe = qvp::LookupHandleAs<PipeClient>(hNamedPipe);
    if (!pipe)
        return Fail(ERROR_INVALID_HANDLE);
    if ((!lpBytesRead && !lpOverlapped) || (nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD read = 0;
    DWORD error = pipe->Transact(lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &read, lpOverlapped);
    if (lpBytesRead)
        *lpBytesRead = read;
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    if (!lpOverlapped || !lpNumberOfBytesTransferred)
        return Fail(ERROR_INVALID_PARAMETER);
    auto pipe = qvp::LookupHandleAs<PipeClient>(hFile);
    if (!pipe)
        return Fail(ERROR_INVALID_HANDLE);
    auto transaction = pipe->Find(lpOverlapped, false);
    if (!transaction) {
        // Completed at once: the OVERLAPPED holds the result.
        if (lpOverlapped->Internal == STATUS_PENDING)
            return Fail(ERROR_IO_INCOMPLETE);
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
        const DWORD error = static_cast<DWORD>(lpOverlapped->Internal);
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }
    if (bWait && lpOverlapped->hEvent)
        WaitForSingleObject(lpOverlapped->hEvent, INFINITE);
    std::unique_lock guard(transaction->lock);
    if (!transaction->ended) {
        if (!bWait || lpOverlapped->hEvent)
            return Fail(ERROR_IO_INCOMPLETE);
        // Without an event the wait is for the operation itself.
        guard.unlock();
        while (true) {
            Sleep(1);
            std::lock_guard again(transaction->lock);
            if (transaction->ended)
                break;
        }
        guard.lock();
    }
    *lpNumberOfBytesTransferred = transaction->bytes;
    const DWORD error = transaction->error;
    guard.unlock();
    pipe->Find(lpOverlapped, true);
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    auto pipe = qvp::LookupHandleAs<PipeClient>(hFile);
    if (!pipe)
        return Fail(ERROR_INVALID_HANDLE);
    std::vector<std::pair<LPOVERLAPPED, std::shared_ptr<Transaction>>> targets;
    if (lpOverlapped) {
        if (auto transaction = pipe->Find(lpOverlapped, false))
            targets.emplace_back(lpOverlapped, transaction);
    } else {
        targets = pipe->All();
    }
    bool cancelled = false;
    for (auto& [ov, transaction] : targets) {
        std::lock_guard guard(transaction->lock);
        if (transaction->ended)
            continue;
        transaction->ended = true;
        transaction->error = ERROR_OPERATION_ABORTED;
        transaction->bytes = 0;
        ov->Internal = ERROR_OPERATION_ABORTED;
        ov->InternalHigh = 0;
        if (ov->hEvent)
            SetEvent(ov->hEvent);
        cancelled = true;
    }
    return cancelled ? TRUE : Fail(ERROR_NOT_FOUND);
}

} // extern "C"
