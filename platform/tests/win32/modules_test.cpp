// Modules and the Windows version: module file names and handles, loading, exports, version checks.
#include <windows.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <string>

namespace {

// Its address serves as a point inside the program's own image, which GetModuleHandleExW must map
// back to the executable's handle; the call at 45 also checks the function itself runs.
int FunctionOfThisProgram() {
    return 7;
}

TEST(Modules, ProgramFileName) {
    WCHAR path[MAX_PATH];
    // A null module asks for the running executable's path; the return is the character count
    // without the terminator, which 23 checks against the measured string length. A drive-letter
    // path such as C:\x has at least four characters, so the checks on index 1 and 2 need length
    // above 3.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    ASSERT_GT(length, 3u);
    EXPECT_EQ(path[1], L':');
    EXPECT_EQ(path[2], L'\\');
    EXPECT_EQ(length, std::wstring(path).size());
}

TEST(Modules, ProgramFileNameTruncated) {
    QV_SKIP_UNDER_WINE("its GetModuleFileNameW leaves a truncated name without terminator");
    WCHAR path[MAX_PATH];
    // The full read comes first so the name is known to be longer than four characters, which
    // forces the short read below to truncate.
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 4u);
    // Five slots hold four characters plus terminator: the call returns the buffer size 5, sets
    // ERROR_INSUFFICIENT_BUFFER, and must leave the first four characters terminated in place.
    WCHAR small[5];
    // Cleared first so the error checked afterwards can only come from the short read.
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(small), std::wstring(path).substr(0, 4));
}

TEST(Modules, HandleOfAnAddressIsItsModule) {
    HMODULE program = GetModuleHandleW(nullptr);
    ASSERT_NE(program, nullptr);
    HMODULE fromAddress = nullptr;
    // FROM_ADDRESS makes the string argument an address inside a module; UNCHANGED_REFCOUNT takes
    // no reference, so nothing has to be freed afterwards.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&FunctionOfThisProgram), &fromAddress));
    EXPECT_EQ(fromAddress, program);
    EXPECT_EQ(FunctionOfThisProgram(), 7);

    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    // Lookup by name ignores case and appends .dll to a name without extension, so both spellings
    // must give the same handle.
    EXPECT_EQ(GetModuleHandleW(L"KERNEL32"), kernel32);
    HMODULE ofCreateFile = nullptr;
    // The same address lookup for a function imported from the system: its address is expected
    // inside kernel32's image.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(&CreateFileW), &ofCreateFile));
    EXPECT_EQ(ofCreateFile, kernel32);
    WCHAR path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(kernel32, path, MAX_PATH), 0u);
    std::wstring name = path;
    // Lower-cased so the folder match does not depend on how the system spells System32.
    for (auto& c : name)
        c = static_cast<wchar_t>(towlower(c));
    EXPECT_NE(name.find(L"\\system32\\kernel32.dll"), std::wstring::npos);
}

TEST(Modules, LoadingAndExports) {
    // Cleared so ERROR_MOD_NOT_FOUND can only come from this failed load.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(L"no_such_module_qv.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // kernel32 is already loaded in every Win32 process, so this only raises its reference count;
    // FreeLibrary at 73 drops it again without unloading.
    HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_NE(GetProcAddress(kernel32, "GetVersionExW"), nullptr);
    // A missing export gives null and sets ERROR_PROC_NOT_FOUND; the error is read right after
    // this call, before anything else can change it.
    EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunctionQv"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(kernel32));
}

TEST(WindowsVersion, VersionExAnswersBySize) {
    OSVERSIONINFOW wrong{};
    // 12 matches neither structure size, and the size field is how the function tells layouts
    // apart, so it refuses the call.
    wrong.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&wrong));

    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // The extended structure goes through the plain pointer type; its larger size tells the
    // function it may fill the extra fields.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_GE(ex.dwMajorVersion, 6u);
    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExW(&plain));
    EXPECT_EQ(plain.dwMajorVersion, ex.dwMajorVersion);
    EXPECT_EQ(plain.dwMinorVersion, ex.dwMinorVersion);
}

TEST(WindowsVersion, VerifyComparesMajorThenMinorThenServicePack) {
    OSVERSIONINFOEXW current{};
    current.dwOSVersionInfoSize = sizeof current;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&current)));
    const DWORD mask = VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR;
    ULONGLONG atLeast = 0;
    // Each call packs one comparison into the 64-bit condition mask; all three ask that the
    // running system be greater than or equal to the wanted value.
    atLeast = VerSetConditionMask(atLeast, VER_MAJORVERSION, VER_GREATER_EQUAL);
    atLeast = VerSetConditionMask(atLeast, VER_MINORVERSION, VER_GREATER_EQUAL);
    atLeast = VerSetConditionMask(atLeast, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);

    // Wanted version and whether the running system meets it. The comparison is ordered: a higher
    // major settles it whatever the minor and service pack, so major-1 with minor+5 and service
    // pack+5 is met, while same major with minor+1, major+1, or equal major and minor with service
    // pack+1 are not.
    struct Case {
        DWORD major, minor;
        WORD sp;
        bool met;
    } cases[] = {
        {current.dwMajorVersion, current.dwMinorVersion, current.wServicePackMajor, true},
        {current.dwMajorVersion - 1, current.dwMinorVersion + 5,
         static_cast<WORD>(current.wServicePackMajor + 5), true},
        {current.dwMajorVersion, current.dwMinorVersion + 1, 0, false},
        {current.dwMajorVersion + 1, 0, 0, false},
        {current.dwMajorVersion, current.dwMinorVersion, static_cast<WORD>(current.wServicePackMajor + 1),
         false},
    };
    for (const auto& c : cases) {
        OSVERSIONINFOEXW wanted{};
        wanted.dwOSVersionInfoSize = sizeof wanted;
        wanted.dwMajorVersion = c.major;
        wanted.dwMinorVersion = c.minor;
        wanted.wServicePackMajor = c.sp;
        SetLastError(0);
        EXPECT_EQ(VerifyVersionInfoW(&wanted, mask, atLeast) != FALSE, c.met) << c.major << "." << c.minor;
        // When the requirement is not met, VerifyVersionInfoW returns FALSE and sets
        // ERROR_OLD_WIN_VERSION.
        if (!c.met) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
        }
    }
}

} // namespace
