// Tarnwell run alone on a machine folder: the program's wmain hands its arguments to the module's entry.
#include <shellapi.h>
#include <windows.h>

extern "C" int TarnwellEntry(int argc, wchar_t** argv);

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int result = TarnwellEntry(argv ? argc : 0, argv);
    if (argv)
        LocalFree(argv);
    return result;
}
