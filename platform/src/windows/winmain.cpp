// The start of a Windows program: the command-line tail and the call of wWinMain.
#include <qvwinmain.h>
#include <sim/desktop.h>
#include <sim/modules.h>
#include <sim/programs.h>

#include "resources/resources.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qvp {

// Drops the program name and the blanks after it: a quoted name runs to its closing quote, an
// unquoted one to the first space or tab. For example, `"C:\a b\x.exe"  -v` gives `-v`, and
// `x.exe` alone gives an empty tail. A null command line also gives an empty tail.
std::wstring CommandLineTail(const wchar_t* commandLine) {
    if (!commandLine)
        return {};
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"')
            ++p;
        // An unclosed quote leaves p on the terminator, so the whole line counts as the name and
        // the tail is empty.
        if (*p == L'"')
            ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t')
            ++p;
    }
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

int RunWinMain(WinMainEntry entry, const wchar_t* commandLine, int showCommand) {
    std::wstring tail = CommandLineTail(commandLine);
    // hInstance is the module that holds entry's code. hPrevInstance is passed as null.
    HINSTANCE instance = ModuleOfAddress(reinterpret_cast<const void*>(entry));
    // tail outlives the call, so the writable buffer from data() stays valid while entry runs.
    return entry(instance, nullptr, tail.data(), showCommand);
}

int RunWinMainOfProcess(WinMainEntry entry, int argc, char** argv) {
    const char* dialogs = std::getenv("SIM_DIALOGS");
    // Dialogs go to the console unless SIM_DIALOGS is exactly "scripted". argc and argv are
    // ignored because the tail comes from GetCommandLineW.
    if (!dialogs || std::strcmp(dialogs, "scripted") != 0)
        sim::SetDialogBackend(sim::DialogBackend::Console);
    (void)argc;
    (void)argv;
    return RunWinMain(entry, GetCommandLineW(), SW_SHOWDEFAULT);
}

} // namespace qvp

namespace sim {

ProgramEntry WinMainEntry(int(WINAPI* entry)(HINSTANCE, HINSTANCE, LPWSTR, int)) {
    return [entry] {
        return static_cast<std::uint32_t>(qvp::RunWinMain(entry, GetCommandLineW(), SW_SHOWDEFAULT));
    };
}

ProgramEntry WmainEntry(int (*entry)(int, wchar_t**)) {
    return [entry] {
        int argc = 0;
        // If CommandLineToArgvW fails, entry still runs, with argc 0 and a null argv.
        LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        if (!argv)
            return static_cast<std::uint32_t>(entry(0, nullptr));
        // Copying and appending a null makes args[argc] null, as a C main expects. argv is freed
        // only after entry returns.
        std::vector<wchar_t*> args(argv, argv + argc);
        args.push_back(nullptr);
        int code = entry(argc, args.data());
        LocalFree(argv);
        return static_cast<std::uint32_t>(code);
    };
}

ProgramEntry ModuleWmainEntry(const std::wstring& windowsName, const std::filesystem::path& hostSharedObject,
                              const char* exportName) {
    return [=] {
        RegisterModule(windowsName, hostSharedObject);
        // The module is registered under windowsName before LoadLibraryW asks for that name.
        HMODULE module = LoadLibraryW(windowsName.c_str());
        auto entry = module ? reinterpret_cast<int (*)(int, wchar_t**)>(
                                  reinterpret_cast<void*>(GetProcAddress(module, exportName)))
                            : nullptr;
        // A module that does not load, or that lacks exportName, gives ERROR_MOD_NOT_FOUND as the
        // exit code.
        return entry ? WmainEntry(entry)() : static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND);
    };
}

} // namespace sim
