// Wattlen as a process of its own on the machine, started the way the notification component starts it.
#include "qv_test.h"

#include <windows.h>

#include <sim/process.h>
#include <sim/programs.h>

#include <cstdlib>
#include <string>

namespace {

constexpr wchar_t kWattlenPath[] = L"C:\\Program Files (x86)\\Qv\\Ondrel\\Wattlen.exe";

class WattlenProcess : public SimTest {
protected:
    void SetUp() override {
        ::setenv("SIM_DIALOGS", "scripted", 1); // a notice stays open until a test closes it
        sim::RegisterProgram(kWattlenPath, {0, 0, QV_WATTLEN_PROGRAM});
    }

    // Starts Wattlen with its status word, as "<path>" <word>.
    PROCESS_INFORMATION Start(const std::wstring& word) {
        std::wstring line = std::wstring(L"\"") + kWattlenPath + L"\" " + word;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        return pi;
    }
    static void Close(PROCESS_INFORMATION& pi) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    static DWORD WaitAndExitCode(HANDLE process, DWORD ms) {
        if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0)
            return STILL_ACTIVE;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }
    // Waits until a notice holds the session's single-instance mutex.
    static bool NoticeOpen() {
        for (int i = 0; i < 2000; ++i) {
            HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"WattlenMutexNameTolvane");
            if (mutex != nullptr) {
                CloseHandle(mutex);
                return true;
            }
            Sleep(5);
        }
        return false;
    }
};

} // namespace

TEST_F(WattlenProcess, AnUnknownWordEndsAtOnce) {
    PROCESS_INFORMATION pi = Start(L"UNKNOWN");
    EXPECT_EQ(WaitAndExitCode(pi.hProcess, 10'000), 0u);
    Close(pi);
}

TEST_F(WattlenProcess, OneNoticePerSessionAcrossProcesses) {
    PROCESS_INFORMATION first = Start(L"GOOD_ENOUGH");
    ASSERT_TRUE(NoticeOpen());
    EXPECT_EQ(WaitAndExitCode(first.hProcess, 0), static_cast<DWORD>(STILL_ACTIVE)); // its notice is shown

    // A second start in the same session shows nothing and ends.
    PROCESS_INFORMATION second = Start(L"GOOD_ENOUGH");
    EXPECT_EQ(WaitAndExitCode(second.hProcess, 10'000), 0u);
    EXPECT_EQ(WaitAndExitCode(first.hProcess, 0), static_cast<DWORD>(STILL_ACTIVE));

    // Another session has its own notice.
    sim::SetCurrentSessionId(2);
    PROCESS_INFORMATION other = Start(L"FAILED");
    EXPECT_EQ(WaitAndExitCode(other.hProcess, 300), static_cast<DWORD>(STILL_ACTIVE));
    sim::SetCurrentSessionId(1);

    for (PROCESS_INFORMATION* pi : {&first, &other}) {
        EXPECT_TRUE(TerminateProcess(pi->hProcess, 1));
        EXPECT_EQ(WaitAndExitCode(pi->hProcess, 10'000), 1u);
    }
    for (PROCESS_INFORMATION* pi : {&first, &second, &other})
        Close(*pi);
}
