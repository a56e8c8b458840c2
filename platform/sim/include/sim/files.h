// The machine's file system as tests see it: Windows paths (drive C: only) are kept in the folder
// drive_c of the machine folder; names compare without regard to case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sim {

// The host path of a Windows path (existing components resolved without regard to case). Empty when
// the path is not on drive C:.
std::filesystem::path HostPathOf(const std::wstring& windowsPath);

// Writes a file with the given bytes, creating missing folders.
bool WriteFile(const std::wstring& windowsPath, const std::string& bytes);
// The bytes of a file, or nothing when it does not exist.
std::optional<std::string> ReadFile(const std::wstring& windowsPath);
bool FileExists(const std::wstring& windowsPath);
bool DirectoryExists(const std::wstring& windowsPath);
// Sets a file's last-write time (UTC, 100 ns units since 1601-01-01).
bool SetLastWriteTime(const std::wstring& windowsPath, std::uint64_t fileTime);

} // namespace sim
