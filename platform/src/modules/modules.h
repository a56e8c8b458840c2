// Modules of the process: the Windows identity of each loaded host object, the modules that the
// layer itself provides ("built-in" modules such as user32.dll), and the module files on the disk.
#pragma once

#include <qvmodule.h>
#include <windows.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace qvp {

struct BuiltinExport {
    const char* name;
    FARPROC proc;
};
template <class F> BuiltinExport Export(const char* name, F* function) {
    return {name, reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function))};
}

// Declares (or extends) a module that the layer provides, e.g.
//   qvp::RegisterBuiltinModule(L"user32.dll", {qvp::Export("QueryDisplayConfig", &QueryDisplayConfig)});
// LoadLibraryW/GetModuleHandleW of its name answer its handle (it counts as loaded from the start), its
// file name is C:\Windows\system32\<name>, GetProcAddress answers the registered exports. The layer's
// own shared object is "kernel32.dll".
void RegisterBuiltinModule(const wchar_t* fileName, std::initializer_list<BuiltinExport> exports);

// The bytes of a module file (an image marker followed by the version resource, if any).
std::string ModuleFileBytes(const std::optional<VersionResource>& version);

// The version block of a module file's bytes, as GetFileVersionInfoW answers it; nothing when the
// file holds no version resource.
std::optional<std::string> VersionBlockOf(const std::string& fileBytes);

} // namespace qvp
