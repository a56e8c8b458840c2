// The Windows version of the machine. Default: Windows 7 Service Pack 1 (6.1, build 7601). Kept in the
// machine folder, so programs started on the machine agree. As on Windows, a program without a
// compatibility manifest (every program of this system) is told 6.2 build 9200 on Windows 8.1 and later.
// A version file that does not hold the four numbers is reported (standard error and debugger output) and
// left as it is; the machine then runs as the default.
#pragma once

#include <cstdint>

namespace sim {

void SetWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint32_t servicePackMajor,
                       std::uint32_t build);

struct WindowsVersion {
    std::uint32_t major, minor, servicePackMajor, build;
};
// The machine's real version (before the compatibility answer above).
WindowsVersion MachineWindowsVersion();

// The version file is read again at the next question, as by a program that starts on the machine (the
// process reads it once); no other area of the machine starts afresh.
void ReloadWindowsVersion();

} // namespace sim
