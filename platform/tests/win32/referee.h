// Marks a contract test that cannot pass under Wine because Wine deviates from Windows there:
//     QV_SKIP_UNDER_WINE("Wine answers ERROR_X where Windows answers ERROR_Y");
// The test is skipped under Wine only; on Windows and on the simulated platform it runs unchanged.
#pragma once

#include <windows.h>
#include <securitybaseapi.h>

#include <gtest/gtest.h>

// Wine's ntdll exports wine_get_version; Windows' does not. Only a program built for Windows can be
// running under Wine, so the question is asked only there.
inline bool QvRunningUnderWine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

#define QV_SKIP_UNDER_WINE(reason)                                                                           \
    do {                                                                                                     \
        if (QvRunningUnderWine())                                                                            \
            GTEST_SKIP() << "Wine deviates from Windows: " << (reason);                                      \
    } while (0)

// Whether the token of this process is elevated (an elevated administrator, LocalSystem): the contract tests
// of the machine-wide areas expect what such a process may do, or what any other may. Fails the test (and
// answers false) when the token cannot be asked.
inline bool QvProcessIsElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        ADD_FAILURE() << "OpenProcessToken failed: " << GetLastError();
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD length = 0;
    const BOOL asked = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length);
    CloseHandle(token);
    EXPECT_TRUE(asked) << "GetTokenInformation failed";
    return asked && elevation.TokenIsElevated != 0;
}
