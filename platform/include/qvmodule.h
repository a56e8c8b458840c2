// The identity of a module (program or shared object) on the simulated machine: its Windows file name
// and its version resource. Each module places exactly one QV_MODULE_IDENTITY in one of its source files:
//
//   QV_MODULE_IDENTITY(L"C:\\Program Files\\Qv\\Ondrel\\Pivotra64.dll",
//                      {.fileVersion = {1, 2, 3, 4},
//                       .productVersion = {1, 2, 3, 4},
//                       .fileType = VFT_DLL,
//                       .strings = {{L"ProductName", L"Ondrel"}, {L"FileVersion", L"1.2.3.4"}}});
//
// GetModuleFileNameW then answers that name for the module, and the module's file is placed at that path
// on the machine's disk with the version resource inside (GetFileVersionInfoW, VerQueryValueW).
// Without the version argument the file has no version resource.
#pragma once

#include "winnt.h"
#include "winver.h"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qvp {

struct VersionResource {
    std::array<WORD, 4> fileVersion{};    // major, minor, build, revision
    std::array<WORD, 4> productVersion{}; // major, minor, build, revision
    DWORD fileType = VFT_DLL;
    WORD language = 0x0409; // the string table is "<language><codePage>" in hex, e.g. "040904B0"
    WORD codePage = 0x04B0;
    std::vector<std::pair<std::wstring, std::wstring>> strings; // name, value
};

// Registers the module that holds the object (found by its address) under a Windows file name.
class ModuleIdentity {
public:
    explicit ModuleIdentity(const wchar_t* windowsPath);
    ModuleIdentity(const wchar_t* windowsPath, VersionResource version);
    ~ModuleIdentity();
    ModuleIdentity(const ModuleIdentity&) = delete;
    ModuleIdentity& operator=(const ModuleIdentity&) = delete;

private:
    void* m_base = nullptr;
};

// Modules that the layer itself provides.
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

} // namespace qvp

#define QV_MODULE_IDENTITY(path, ...)                                                                        \
    static ::qvp::ModuleIdentity qv_module_identity_object_(                                                 \
        path __VA_OPT__(, ::qvp::VersionResource __VA_ARGS__))
