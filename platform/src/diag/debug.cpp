// Debugger output: every process's OutputDebugString texts, appended to one file in the machine folder.
// No debugger is ever attached.
#include "diag/record_text.h"

#include <sim/captures.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <unistd.h>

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
} // namespace qvp::diag

using namespace qvp::diag;

namespace sim {
std::vector<std::wstring> DebuggerOutput() {
    std::vector<std::wstring> texts;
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
