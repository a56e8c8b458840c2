// Named pipes: calling, or waiting for, a pipe that no server offers.
#include <windows.h>
#include <namedpipeapi.h>

#include <gtest/gtest.h>

namespace {

TEST(NamedPipes, CallingAPipeThatNobodyServesFailsWithFileNotFound) {
    char request[] = "HELLO";
    char reply[16] = {};
    DWORD read = 77;
    SetLastError(0);
    EXPECT_FALSE(CallNamedPipeA("\\\\.\\pipe\\qv-no-such-pipe-4711", request, sizeof(request), reply,
                                sizeof(reply), &read, NMPWAIT_NOWAIT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // Nor is there an instance to wait for.
    SetLastError(0);
    EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\qv-no-such-pipe-4711", 10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

} // namespace
