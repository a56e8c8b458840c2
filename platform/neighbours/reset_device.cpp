// Stand-in of the maker's device-reset helper: enables or disables a device of the tree by its id.
#include <sim/devices.h>
#include <sim/neighbours.h>
#include <sim/programs.h>

#include "text/casing.h"

#include <string>

namespace {

// The next blank-separated token of a command line from `at`, without its quotes when it is quoted.
std::wstring NextToken(const std::wstring& line, std::size_t& at) {
    at = line.find_first_not_of(L" \t", at);
    if (at == std::wstring::npos) {
        at = line.size();
        return {};
    }
    if (line[at] == L'"') {
        std::size_t end = line.find(L'"', at + 1);
        std::wstring token =
            line.substr(at + 1, end == std::wstring::npos ? std::wstring::npos : end - at - 1);
        at = end == std::wstring::npos ? line.size() : end + 1;
        return token;
    }
    std::size_t end = line.find_first_of(L" \t", at);
    std::wstring token = line.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    at = end == std::wstring::npos ? line.size() : end;
    return token;
}

std::uint32_t ResetDevice(const std::wstring& commandLine) {
    std::size_t at = 0;
    NextToken(commandLine, at); // the program
    std::wstring verb = NextToken(commandLine, at);
    std::wstring id = NextToken(commandLine, at);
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
