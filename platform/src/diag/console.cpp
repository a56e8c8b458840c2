// The console: a cheap stand-in whose output goes to the host's standard streams and into a capture.
#include "diag/console.h"
#include "diag/record_text.h"
#include "process/context.h"

#include <sim/captures.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <wincon.h>

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvp::diag {
namespace {

HANDLE const kStdInput = reinterpret_cast<HANDLE>(UINT_PTR{0x50});
HANDLE const kStdOutput = reinterpret_cast<HANDLE>(UINT_PTR{0x54});
HANDLE const kStdError = reinterpret_cast<HANDLE>(UINT_PTR{0x58});

struct Console {
    std::mutex lock;
    std::wstring captured;
    bool attached = true; // a console program starts with its console
    UINT outputCodePage = 437;
    std::vector<sim::DroppedConsoleWrite> dropped;
};

Console& TheConsole() {
    static Console* console = [] {
        auto* c = new Console; // used from static destructors of other modules
        sim::detail::OnMachineReset([c] {
            std::lock_guard guard(c->lock);
            c->captured.clear();
            c->attached = true;
            c->outputCodePage = 437;
            c->dropped.clear();
        });
        return c;
    }();
    return *console;
}

void WriteHost(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the console ignores a host stream that is gone
        done += static_cast<std::size_t>(n);
    }
}

// The console state of a process that started without one (a service): it has none until it allocates one.
struct ProcessConsole {
    std::mutex lock;
    bool allocated = false;
    bool droppedNoted = false; // a write without a console was recorded
};

// The process's own console state when it started without a console; null for a process that shares the
// machine's console.
std::shared_ptr<ProcessConsole> OwnConsole() {
    auto process = CurrentProcess();
    if (!process || process->Start().console)
        return nullptr;
    return process->Local<ProcessConsole>();
}

bool HasConsole() {
    if (auto own = OwnConsole()) {
        std::lock_guard guard(own->lock);
        return own->allocated;
    }
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    return c.attached;
}

// Sets whether the process has a console; answers whether it had one.
bool SetHasConsole(bool attached) {
    if (auto own = OwnConsole()) {
        std::lock_guard guard(own->lock);
        return std::exchange(own->allocated, attached);
    }
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    return std::exchange(c.attached, attached);
}

// Records the first write of a process that has no console of its own.
void NoteDroppedWrite() {
    auto own = OwnConsole();
    if (!own)
        return;
    {
        std::lock_guard guard(own->lock);
        if (std::exchange(own->droppedNoted, true))
            return;
    }
    auto process = CurrentProcess();
    const std::wstring& image = process->Start().imagePath;
    sim::DroppedConsoleWrite write{process->Id(), image.substr(image.find_last_of(L"\\/") + 1)};
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    c.dropped.push_back(std::move(write));
}

} // namespace

void WriteConsoleText(ConsoleStream stream, std::wstring_view text) {
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    c.captured.append(text);
    WriteHost(stream == ConsoleStream::Error ? STDERR_FILENO : STDOUT_FILENO, ToUtf8(text));
}

} // namespace qvp::diag

using namespace qvp::diag;

namespace sim {
std::wstring ConsoleOutput() {
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    return c.captured;
}

std::vector<DroppedConsoleWrite> DroppedConsoleWrites() {
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    return c.dropped;
}
} // namespace sim

extern "C" {

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
    // A process without a console and without handles of its own (a service) has no standard handles.
    const bool console = HasConsole() || !OwnConsole();
    switch (nStdHandle) {
    case STD_INPUT_HANDLE:
        return console ? kStdInput : nullptr;
    case STD_OUTPUT_HANDLE:
        return console ? kStdOutput : nullptr;
    case STD_ERROR_HANDLE:
        return console ? kStdError : nullptr;
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const VOID* lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID) {
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = 0;
    if (auto code = sim::detail::Fault("WriteConsoleW")) {
        SetLastError(*code);
        return FALSE;
    }
    if (!HasConsole()) {
        NoteDroppedWrite();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (hConsoleOutput != kStdOutput && hConsoleOutput != kStdError) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpBuffer && nNumberOfCharsToWrite) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    WriteConsoleText(hConsoleOutput == kStdError ? ConsoleStream::Error : ConsoleStream::Output,
                     std::wstring_view(static_cast<const wchar_t*>(lpBuffer), nNumberOfCharsToWrite));
    if (lpNumberOfCharsWritten)
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    return TRUE;
}

BOOL WINAPI AllocConsole() {
    if (SetHasConsole(true)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI AttachConsole(DWORD) {
    return AllocConsole();
}

BOOL WINAPI FreeConsole() {
    SetHasConsole(false); // freeing without a console succeeds as well
    return TRUE;
}

BOOL WINAPI SetConsoleOutputCP(UINT wCodePageID) {
    if (wCodePageID == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    c.outputCodePage = wCodePageID; // the host always receives UTF-8
    return TRUE;
}

UINT WINAPI GetConsoleOutputCP() {
    auto& c = TheConsole();
    std::lock_guard guard(c.lock);
    return c.outputCodePage;
}

} // extern "C"
