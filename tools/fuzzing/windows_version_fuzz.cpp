// The machine's Windows version file (windows_version.txt of the machine folder), read as a program of the
// machine starts and asks for the version.
#include "fuzz_support.h"

#include <windows.h>

#include <sim/windows_version.h>

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::TestMachine& machine = qvfuzz::Machine();
    {
        std::ofstream file(machine.Dir() / "windows_version.txt", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    sim::ReloadWindowsVersion(); // read afresh, as by a program that starts on the machine
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = 6;
    wanted.dwMinorVersion = 1;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION, mask);
    return 0;
}
