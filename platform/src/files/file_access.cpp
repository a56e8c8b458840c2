#include "files/file_access.h"

#include "files/paths.h"
#include "security/accounts.h"

#include <sim/process.h>

#include <string_view>

namespace qvp {
namespace {

// Whether `path` is `folder` or lies below it (both normalised Windows paths).
bool IsWithin(std::wstring_view path, std::wstring_view folder) {
    if (path.size() < folder.size() || !files::EqualNoCase(path.substr(0, folder.size()), folder))
        return false;
    return path.size() == folder.size() || path[folder.size()] == L'\\';
}

} // namespace

DWORD CheckFileChange(const std::wstring& windowsPath) {
    if (IsElevated(sim::CurrentAccount()))
        return ERROR_SUCCESS;
    for (const wchar_t* machineFolder : {L"C:\\Windows", L"C:\\Program Files", L"C:\\Program Files (x86)"})
        if (IsWithin(windowsPath, machineFolder))
            return ERROR_ACCESS_DENIED;
    // The shared folder C:\Users\Public: Windows lets every user create there (and a creator change what it
    // made); kept simple here, as for C:\ProgramData below: every account may change it.
    if (IsWithin(windowsPath, L"C:\\Users\\Public"))
        return ERROR_SUCCESS;
    if (IsWithin(windowsPath, L"C:\\Users"))
        return IsWithin(windowsPath, sim::CurrentProfileFolder()) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    // C:\ProgramData and the rest of the drive: Windows lets every user create there and the creator write
    // what it made; kept simple here: every account may create and change them.
    return ERROR_SUCCESS;
}

} // namespace qvp
