// Stand-in of the maker's device-reset helper: enables or disables the devices of the tree that a PNP id
// names.
#include <sim/devices.h>
#include <sim/neighbours.h>
#include <sim/programs.h>

#include "devices/device_nodes.h"
#include "text/casing.h"

#include <setupapi.h>
#include <shellapi.h>
#include <windows.h>

#include <string>

namespace {

// Whether a PNP id names the device: its instance id or one of its hardware ids, compared as Windows
// compares device ids (without regard to case).
bool Names(const qvp::devices::NodeView& node, const std::wstring& id) {
    if (qvp::CompareNoCase(node.instanceId, id) == 0)
        return true;
    for (const std::wstring& hardwareId : qvp::devices::MultiTextProperty(node, SPDRP_HARDWAREID))
        if (qvp::CompareNoCase(hardwareId, id) == 0)
            return true;
    return false;
}

// The command line is "<program> enable|disable <device id>", split as Windows splits it. Every present
// device the id names is switched; exit code 0 when one was, 1 when none matched (or the line is bad).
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
    bool acted = false;
    for (const qvp::devices::NodeView& node : qvp::devices::Nodes())
        if (node.present && Names(node, id))
            acted = sim::SetDeviceEnabled(node.instanceId, enable) || acted;
    return acted ? 0 : 1;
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
