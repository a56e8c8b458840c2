// Windows paths on the machine: drive C: is the folder drive_c of the machine folder. Names compare
// without regard to case: each component is resolved against the entries that exist; components that do
// not exist keep the spelling given. Both "\" and "/" separate components; the "\\?\" prefix is accepted.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qvp {

struct HostPath {
    std::filesystem::path path; // the host path; empty when `error` is set
    DWORD error =
        ERROR_SUCCESS; // ERROR_PATH_NOT_FOUND (other drive, missing folder above), ERROR_INVALID_NAME ...
    bool parentExists = false; // the folder that holds the last component exists
    std::wstring windowsPath;  // the normalised Windows path ("C:\dir\name", no trailing separator)
};

// Maps a Windows path (absolute, or relative to the program's folder) onto the host. An error is set for
// paths that cannot name a file of the machine; a missing folder above the last component is reported
// as ERROR_PATH_NOT_FOUND with the path still filled in.
HostPath HostPathFor(const std::wstring& windowsPath);

// The Windows path of a host path inside the machine's drive C:, or empty.
std::wstring WindowsPathFor(const std::filesystem::path& hostPath);

// The host folder of drive C: of the current machine (its standard folders created on first use).
std::filesystem::path MachineDriveRoot();

// True for device paths ("\\.\pipe\x", "\\.\COM3"), which name no file.
bool IsDevicePath(std::wstring_view windowsPath);

namespace files {
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
wchar_t FoldCase(wchar_t c);
bool EqualNoCase(std::wstring_view a, std::wstring_view b);
// Windows wildcard match ("*" any run, "?" one character) without regard to case.
bool WildcardMatch(std::wstring_view pattern, std::wstring_view name);
// FILETIME value (100 ns since 1601) of a host time.
std::uint64_t FileTimeOf(const struct timespec& ts);
} // namespace files

} // namespace qvp
