// Starting a program and reading its end.
#include <windows.h>
// Until windows.h includes it on this layer.
#if __has_include(<processlaunch.h>)
#include <processlaunch.h>
#endif

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Processes, CommandInterpreterRunsAndEnds) {
    // CreateProcessW may write into the command-line buffer, so the line is kept in a writable
    // std::wstring and passed through data() rather than as a literal.
    std::wstring line = L"cmd.exe /C exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
    // Waits at most ten seconds, so a hang fails the expectation instead of stalling the run. The
    // exit code is read only after the wait, since a running process reports STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    // Both handles returned in PROCESS_INFORMATION belong to the caller.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST(Processes, MissingProgramIsNotFound) {
    std::wstring line = L"C:\\Windows\\system32\\nosuchprogram.exe";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Processes, ExitCodeNeedsAProcessHandle) {
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeProcess(nullptr, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
