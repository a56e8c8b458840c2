// Modules of the machine: module files with version resources, host shared objects behind Windows
// module names, and modules that are absent.
#pragma once

#include <qvmodule.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sim {

// Places a module file at a Windows path, with a version resource or without one.
bool PlaceModuleFile(const std::wstring& windowsPath, const std::optional<qvp::VersionResource>& version);

// LoadLibraryW of this Windows file name (full path, or file name alone) loads the host shared object.
// Each process of the machine that loads it gets an instance of its own (its own statics), as on Windows;
// a second load in one process answers the same handle. Kept in the machine folder, so programs started
// on the machine see it too; registering the same mapping again changes nothing.
void RegisterModule(const std::wstring& windowsPath, const std::filesystem::path& hostSharedObject);

// Marks a module (by file name, e.g. L"Mscoree.dll") loaded in the processes of the machine:
// GetModuleHandleW finds it. Reset for each new machine.
void SetModuleLoaded(const std::wstring& fileName, bool loaded = true);
// Makes a module (by file name, e.g. L"wlanapi.dll") absent: loading it fails with ERROR_MOD_NOT_FOUND.
// Reset for each new machine.
void SetModuleAbsent(const std::wstring& fileName, bool absent = true);

} // namespace sim
