// The start of a Windows program: the command-line tail and the call of wWinMain.
#include <qvwinmain.h>
#include <sim/desktop.h>

#include "resources/resources.h"

#include <cstdlib>
#include <cstring>

// Provided by the files area of the layer; until it is present the host's arguments stand in.
extern "C" LPWSTR WINAPI GetCommandLineW() __attribute__((weak));

namespace qvp {

std::wstring CommandLineTail(const wchar_t* commandLine) {
    if (!commandLine)
        return {};
    const wchar_t* p = commandLine;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"')
            ++p;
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
    HINSTANCE instance = ModuleOfAddress(reinterpret_cast<const void*>(entry));
    return entry(instance, nullptr, tail.data(), showCommand);
}

int RunWinMainOfProcess(WinMainEntry entry, int argc, char** argv) {
    const char* dialogs = std::getenv("SIM_DIALOGS");
    if (!dialogs || std::strcmp(dialogs, "scripted") != 0)
        sim::SetDialogBackend(sim::DialogBackend::Console);
    if (GetCommandLineW)
        return RunWinMain(entry, GetCommandLineW(), SW_SHOWDEFAULT);
    // The command line from the host's arguments (UTF-8), each argument with blanks in quotes.
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        std::wstring arg;
        std::mbstate_t state{};
        const char* src = argv[i];
        size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
        if (n != static_cast<size_t>(-1)) {
            arg.resize(n);
            src = argv[i];
            std::mbsrtowcs(arg.data(), &src, n, &state);
        }
        if (i)
            line += L' ';
        line += (arg.find(L' ') != std::wstring::npos || arg.empty()) ? L"\"" + arg + L"\"" : arg;
    }
    return RunWinMain(entry, line.c_str(), SW_SHOWDEFAULT);
}

} // namespace qvp
