// Programs of the machine: what CreateProcessW starts, how long it runs and how it ends.
#include <windows.h>
#include <processlaunch.h>

#include <sim/process.h>
#include <sim/programs.h>
#include <tlhelp32.h>

#include "qv_test.h"

#include <algorithm>
#include <string>

namespace {

class Programs : public SimTest {
protected:
    static PROCESS_INFORMATION Start(std::wstring commandLine, DWORD flags = 0) {
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                   nullptr, &si, &pi))
            << GetLastError();
        return pi;
    }
    static void Close(const PROCESS_INFORMATION& pi) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
};

TEST_F(Programs, ProgramsAreFoundByPathOrSystemNameAndRecorded) {
    struct Case {
        std::wstring line;
        std::wstring path;
    };
    sim::RegisterProgram(L"C:\\Program Files\\Maker\\tool.exe");
    for (const auto& c :
         {Case{L"CMD.EXE /C \"TASKKILL\" /F /PID 12", L"C:\\Windows\\system32\\cmd.exe"},
          Case{L"\"C:\\Windows\\System32\\cmd.exe\" /C x", L"C:\\Windows\\system32\\cmd.exe"},
          Case{L"taskkill /F", L"C:\\Windows\\system32\\taskkill.exe"},
          Case{L"C:\\Program Files\\Maker\\tool.exe -a", L"C:\\Program Files\\Maker\\tool.exe"}}) {
        auto pi = Start(c.line, CREATE_NO_WINDOW);
        // The program's own start (cmd.exe goes on to start the program its command names).
        auto started = sim::StartedPrograms();
        auto own = std::find_if(started.begin(), started.end(),
                                [&](const sim::StartedProgram& p) { return p.processId == pi.dwProcessId; });
        ASSERT_NE(own, started.end());
        EXPECT_EQ(own->path, c.path);
        EXPECT_EQ(own->commandLine, c.line);
        EXPECT_EQ(own->creationFlags, static_cast<std::uint32_t>(CREATE_NO_WINDOW));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        Close(pi);
    }
}

TEST_F(Programs, UnknownProgramIsNotFound) {
    std::wstring line = L"nothere.exe";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    EXPECT_FALSE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(sim::StartedPrograms().empty());
}

TEST_F(Programs, ProcessRunsForItsTimeOnTheMachineClockAndEndsWithItsCode) {
    sim::RegisterProgram(L"C:\\Windows\\system32\\cmd.exe", {7, 5000});
    auto pi = Start(L"cmd.exe /C x");
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    sim::AdvanceClock(4000);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    Close(pi);
}

TEST_F(Programs, TerminateEndsARunningProcess) {
    sim::RegisterProgram(L"C:\\Windows\\system32\\cmd.exe", {0, sim::kRunsForever});
    auto pi = Start(L"cmd.exe");
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Close(pi);
}

} // namespace

TEST_F(Programs, StartedProgramsAreListedWhileTheyRun) {
    sim::RegisterProgram(L"C:\\Program Files\\Qv\\Brief.exe", {0, 1000});
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    wchar_t commandLine[] = L"\"C:\\Program Files\\Qv\\Brief.exe\"";
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    auto listed = [] {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        bool found = false;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            found = found || std::wstring(entry.szExeFile) == L"Brief.exe";
        CloseHandle(snapshot);
        return found;
    };
    EXPECT_TRUE(listed());
    DWORD session = 99;
    EXPECT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
    EXPECT_EQ(session, sim::CurrentSessionId());
    sim::AdvanceClock(2000);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(listed());
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}
