// Marks a contract test that cannot pass under Wine because Wine deviates from Windows there:
//     QV_SKIP_UNDER_WINE("Wine answers ERROR_X where Windows answers ERROR_Y");
// The test is skipped under Wine only; on Windows and on the simulated platform it runs unchanged.
#pragma once

#include <windows.h>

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
