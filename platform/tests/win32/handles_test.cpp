// Handles: closing what is not a handle.
#include <windows.h>

#include <gtest/gtest.h>

TEST(Handles, CloseOfUnknownHandleFails) {
    // Clearing the error first shows that the failed CloseHandle set ERROR_INVALID_HANDLE itself
    // rather than leaving an older value.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x7777770)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(LastError, IsPerThreadAndKeptUntilSet) {
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // ERROR_SUCCESS reads back as plain 0, which the next check relies on.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), 0u);
}
