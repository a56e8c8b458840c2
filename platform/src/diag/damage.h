// Reports of machine files that cannot be read whole (a cut registry file, a garbled version file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvp::diag {

// Tells of a damaged file of the machine: once per text and process, on the host's standard error and in
// the machine's debugger output, so that the damage is seen before anything else goes wrong.
void ReportDamage(std::wstring_view text);

// A machine file read whole: `present` false when there is none; `content` empty when it is there but
// cannot be read (a folder in its place, a read error).
struct MachineFileRead {
    bool present = false;
    std::optional<std::string> content;
};
MachineFileRead ReadMachineFile(const std::filesystem::path& file);

} // namespace qvp::diag
