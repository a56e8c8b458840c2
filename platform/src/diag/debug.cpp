// Debugger output: every process's OutputDebugString texts, appended to one file in the machine folder.
// No debugger is ever attached.
#include "diag/damage.h"
#include "diag/record_text.h"

#include <sim/captures.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace qvp::diag {
namespace {

std::filesystem::path DebugOutputFile() {
    return sim::MachineDir() / "debug" / "output.txt";
}

void Capture(std::wstring_view text) {
    // Output that cannot be kept is lost, as it is without a listening debugger.
    AppendRecord(DebugOutputFile(), "D " + std::to_string(sim::CurrentProcessId()) + ' ' + EscapeToken(text));
}

} // namespace

// The set of reported texts is never deleted, so it stays valid during static destruction; the
// lock covers only the lookup, so a repeated text returns early and the printing and capture run
// outside it.
void ReportDamage(std::wstring_view text) {
    static std::mutex lock;
    static auto* reported = new std::set<std::wstring>;
    {
        std::lock_guard guard(lock);
        if (!reported->emplace(text).second)
            return;
    }
    // The same text goes to standard error as UTF-8, flushed at once, and to debugger output with
    // a trailing newline.
    std::string line = ToUtf8(text) + '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    Capture(std::wstring(text) + L"\n");
}

// A status error counts as absent; a directory or other non-regular entry is present with no
// content; a stream that went bad while reading, or a thrown stream failure, also leaves content
// empty, while an empty file gives an empty string.
MachineFileRead ReadMachineFile(const std::filesystem::path& file) {
    MachineFileRead read;
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    read.present = std::filesystem::exists(status);
    if (!read.present || !std::filesystem::is_regular_file(status))
        return read;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return read;
    try {
        std::string content(std::istreambuf_iterator<char>(in), {});
        if (in.bad())
            return read;
        read.content = std::move(content);
    } catch (const std::ios_base::failure&) {
        // the host could not read it
    }
    return read;
}

} // namespace qvp::diag

using namespace qvp::diag;

namespace sim {
std::vector<std::wstring> DebuggerOutput() {
    std::vector<std::wstring> texts;
    // Lines that are not three fields starting with D, or whose text fails to unescape, are
    // skipped.
    for (auto& line : ReadRecords(DebugOutputFile())) {
        auto parts = SplitRecord(line);
        if (parts.size() != 3 || parts[0] != "D")
            continue;
        if (auto text = UnescapeToken(parts[2]))
            texts.push_back(std::move(*text));
    }
    return texts;
}
} // namespace sim

extern "C" {

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
    Capture(lpOutputString ? std::wstring_view(lpOutputString) : std::wstring_view());
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    Capture(FromNarrow(lpOutputString ? std::string_view(lpOutputString) : std::string_view()));
}

BOOL WINAPI IsDebuggerPresent() {
    return FALSE;
}

} // extern "C"
