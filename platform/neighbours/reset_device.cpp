// Stand-in of the maker's device-reset helper: enables or disables a device of the tree by its id.
#include <sim/devices.h>
#include <sim/neighbours.h>
#include <sim/programs.h>

#include "text/casing.h"

#include <shellapi.h>
#include <windows.h>

#include <string>

namespace {

// The command line is "<program> enable|disable <device id>", split as Windows splits it.
std::uint32_t ResetDevice(const std::wstring& commandLine) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    if (!argv)
        return 1;
    const std::wstring verb = argc > 1 ? argv[1] : L"";
    const std::wstring id = argc > 2 ? argv[2] : L"";
    LocalFree(argv);
    bool enable = qvp::CompareNoCase(verb, L"enable") == 0;
    if ((!enable && qvp::CompareNoCase(verb, L"disable") != 0) || id.empty())
        return 1;
    return sim::SetDeviceEnabled(id, enable) ? 0 : 1;
}

} // namespace

namespace sim {

std::wstring PlaceDeviceResetHelper(const std::wstring& folder, std::uint64_t runTimeMs) {
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\')
        path += L'\\';
    path += L"qvResetDevice.exe";
    ProgramBehaviour behaviour(0, runTimeMs);
    behaviour.action = ResetDevice;
    RegisterProgram(path, behaviour);
    return path;
}

} // namespace sim
