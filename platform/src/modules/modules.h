// Modules of the process: the Windows identity of each loaded host object, the modules that the
// layer itself provides ("built-in" modules such as user32.dll), and the module files on the disk.
#pragma once

#include <qvmodule.h>
#include <windows.h>

#include <optional>
#include <string>

namespace qvp {

// The bytes of a module file (an image marker followed by the version resource, if any).
std::string ModuleFileBytes(const std::optional<VersionResource>& version);

// The version block of a module file's bytes, as GetFileVersionInfoW answers it; nothing when the
// file holds no version resource.
std::optional<std::string> VersionBlockOf(const std::string& fileBytes);

// A module's file read for its resources (as Windows maps a file as data): the calling process's instance of
// the module at that Windows path when it has one, else an instance that another process of the machine
// loaded (every instance carries the same resources as its file); null when no process has it.
HMODULE ModuleForResources(const std::wstring& windowsPath);

} // namespace qvp
