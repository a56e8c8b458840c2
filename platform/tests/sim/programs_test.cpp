// Programs of the machine: what CreateProcessW starts, how long it runs and how it ends.
#include <windows.h>
#include <processlaunch.h>

#include <sim/devices.h>
#include <sim/neighbours.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <tlhelp32.h>

#include "qv_test.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

class Programs : public SimTest {
protected:
    // Takes the command line by value because CreateProcessW needs a writable buffer; pi is
    // cleared first so a failed start leaves no handles from an earlier call in it.
    static BOOL TryStart(std::wstring commandLine, PROCESS_INFORMATION& pi, DWORD flags = 0) {
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        pi = PROCESS_INFORMATION{};
        return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                              &si, &pi);
    }
    // Puts the last error into the failure message when the start fails.
    static PROCESS_INFORMATION Start(std::wstring commandLine, DWORD flags = 0) {
        PROCESS_INFORMATION pi;
        EXPECT_TRUE(TryStart(std::move(commandLine), pi, flags)) << GetLastError();
        return pi;
    }
    // Closes both handles a start returned; used once a test no longer waits on the process.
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
    // Names are matched without regard to case and with or without .exe, the unquoted path with a
    // space reaches the registered tool, and the System32 folder is recorded as system32.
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
        // The command line is recorded exactly as passed, and the creation flags as given.
        EXPECT_EQ(own->commandLine, c.line);
        EXPECT_EQ(own->creationFlags, static_cast<std::uint32_t>(CREATE_NO_WINDOW));
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        Close(pi);
    }
}

TEST_F(Programs, UnknownProgramIsNotFound) {
    // Neither registered nor a system program, so the start fails and nothing is recorded.
    std::wstring line = L"nothere.exe";
    PROCESS_INFORMATION pi;
    EXPECT_FALSE(TryStart(line, pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(sim::StartedPrograms().empty());
}

TEST_F(Programs, ProcessRunsForItsTimeOnTheMachineClockAndEndsWithItsCode) {
    // Registered to end with code 7 after 5000 ms of machine clock.
    sim::RegisterProgram(L"C:\\Windows\\system32\\cmd.exe", {7, 5000});
    auto pi = Start(L"cmd.exe /C x");
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    sim::AdvanceClock(4000);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    // The thread handle is signalled together with the process.
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    // GetProcessId on the process handle gives the id returned at start.
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
    Close(pi);
}

TEST_F(Programs, TerminateEndsARunningProcess) {
    // kRunsForever keeps the process running until something ends it.
    sim::RegisterProgram(L"C:\\Windows\\system32\\cmd.exe", {0, sim::kRunsForever});
    auto pi = Start(L"cmd.exe");
    EXPECT_TRUE(TerminateProcess(pi.hProcess, 9));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 9u);
    // Ending a process that has already ended fails with access denied, and exit code 9 stays.
    EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Close(pi);
}

} // namespace

TEST_F(Programs, StartedProgramsAreListedWhileTheyRun) {
    // Runs for 1000 ms, so moving the clock on by 2000 ms ends it.
    sim::RegisterProgram(L"C:\\Program Files\\Qv\\Brief.exe", {0, 1000});
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    wchar_t commandLine[] = L"\"C:\\Program Files\\Qv\\Brief.exe\"";
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // True while the snapshot holds an entry named Brief.exe, the image's file name without its
    // folder.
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
    // A started program runs in the session that sim::CurrentSessionId reports.
    EXPECT_EQ(session, sim::CurrentSessionId());
    sim::AdvanceClock(2000);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    // Once ended, the process drops out of the snapshot.
    EXPECT_FALSE(listed());
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}

TEST_F(Programs, CommandLineLongerThanWindowsHoldsIsRefused) {
    const std::wstring head = L"cmd.exe /C ";
    PROCESS_INFORMATION pi;
    // For example 11 characters of head plus 32756 x's give 32767 characters, one more than a
    // start accepts.
    std::wstring line = head + std::wstring(32767 - head.size(), L'x'); // 32,768 with the terminator
    EXPECT_FALSE(TryStart(line, pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(sim::StartedPrograms().empty());
    // One character shorter, the same line starts and becomes the only program recorded.
    line.pop_back();
    Close(Start(line));
    EXPECT_EQ(sim::StartedPrograms().size(), 1u);
}

namespace {

// One way the host file behind a program can be broken, with the error CreateProcessW must report
// for it.
struct BrokenHostProgram {
    const char* name;
    const char* content; // null: no file
    // Applied to the written file; unused when content is null.
    std::filesystem::perms perms;
    DWORD error;
};

// Lets the test framework print a case by its name.
void PrintTo(const BrokenHostProgram& c, std::ostream* os) {
    *os << c.name;
}

class ProgramThatCannotStart : public Programs, public ::testing::WithParamInterface<BrokenHostProgram> {};

} // namespace

TEST_P(ProgramThatCannotStart, FailsAndLeavesNoProcess) {
    const auto& c = GetParam();
    auto host = m_machine.Dir() / "host-program";
    if (c.content) {
        // The temporary stream is closed at the end of its statement, so the content is written
        // before the permissions are set.
        std::ofstream(host) << c.content;
        std::filesystem::permissions(host, c.perms);
    }
    // Broken.exe is backed by the host file, which is missing or cannot run.
    sim::RegisterProgram(L"C:\\Program Files\\Qv\\Broken.exe", {0, 0, host.string()});
    std::wstring line = L"\"C:\\Program Files\\Qv\\Broken.exe\" -a";
    PROCESS_INFORMATION pi;
    EXPECT_FALSE(TryStart(line, pi));
    EXPECT_EQ(GetLastError(), c.error);
    // A failed start records no program and leaves no process in the snapshot.
    EXPECT_TRUE(sim::StartedPrograms().empty());
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        EXPECT_NE(std::wstring(entry.szExeFile), L"Broken.exe");
    CloseHandle(snapshot);
}

// A missing file, a readable file without execute permission, and an executable file that is not a
// program, each with its expected error.
INSTANTIATE_TEST_SUITE_P(
    Hosts, ProgramThatCannotStart,
    ::testing::Values(
        BrokenHostProgram{"Missing", nullptr, std::filesystem::perms::none, ERROR_FILE_NOT_FOUND},
        BrokenHostProgram{"NotExecutable", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_read,
                          ERROR_ACCESS_DENIED},
        BrokenHostProgram{"NotAProgram", "\x7f\x45\x4c\x46 garbage",
                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                          ERROR_BAD_EXE_FORMAT}),
    [](const ::testing::TestParamInfo<BrokenHostProgram>& info) { return std::string(info.param.name); });

namespace {

// The device-reset helper of the maker, placed in a program folder. It switches every present device that the
// PNP id names (its instance id or one of its hardware ids, without regard to case).
struct ResetCase {
    const char* name;
    std::wstring arguments;
    DWORD exitCode;
    std::vector<bool> enabledAfter; // the Bluetooth radio, a second one of its kind, another device
};
void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

// Fixture for the helper cases; each case plugs the same devices and starts the helper once.
class DeviceResetHelper : public Programs, public ::testing::WithParamInterface<ResetCase> {};

const std::wstring kBluetooth = L"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4";
const std::wstring kSecondBluetooth = L"USB\\VID_8087&PID_07DA\\6&1111&0&1";
// Its hardware id begins with the radios' shared id but is longer, so only an exact id may match
// it.
const std::wstring kOtherDevice = L"USB\\VID_8087&PID_07DA5\\7&1";
// Carries the radios' hardware ids but is plugged as not present, so no case may switch it.
const std::wstring kAbsentBluetooth = L"USB\\VID_8087&PID_07DA\\8&2222";
const std::wstring kFolder = L"C:\\Program Files\\Morvane\\Tarnwell";

TEST_P(DeviceResetHelper, EnablesOrDisablesTheDevicesThePnpIdNames) {
    const ResetCase& c = GetParam();
    // Both radios share these hardware ids, so naming one of them switches both, while an instance
    // id switches one.
    const std::vector<std::wstring> radioIds = {L"USB\\VID_8087&PID_07DA&REV_0001",
                                                L"USB\\VID_8087&PID_07DA"};
    ASSERT_NE(sim::PlugDevice(sim::Device(kBluetooth).HardwareIds(radioIds)), 0u);
    ASSERT_NE(sim::PlugDevice(sim::Device(kSecondBluetooth).HardwareIds(radioIds)), 0u);
    ASSERT_NE(sim::PlugDevice(sim::Device(kOtherDevice).HardwareIds({L"USB\\VID_8087&PID_07DA5"})), 0u);
    ASSERT_NE(sim::PlugDevice(sim::Device(kAbsentBluetooth).HardwareIds(radioIds).NotPresent()), 0u);
    std::wstring helper = sim::PlaceDeviceResetHelper(kFolder);
    EXPECT_EQ(helper, kFolder + L"\\qvResetDevice.exe");
    // Without a run time the helper ends at once, so a zero wait already finds the process
    // signalled.
    auto pi = Start(L"\"" + helper + L"\" " + c.arguments);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ((std::vector<bool>{sim::DeviceEnabled(kBluetooth), sim::DeviceEnabled(kSecondBluetooth),
                                 sim::DeviceEnabled(kOtherDevice)}),
              c.enabledAfter);
    Close(pi);
}

// Exit code 0 when at least one present device was switched, even one already in that state; 1
// when the argument is only the start of an id, names only an absent or unknown device, is
// missing, or the verb is neither enable nor disable.
INSTANTIATE_TEST_SUITE_P(
    Programs, DeviceResetHelper,
    ::testing::Values(
        ResetCase{"DisableByInstanceId", L"disable " + kBluetooth, 0, {false, true, true}},
        ResetCase{"DisableQuoted", L"disable \"" + kBluetooth + L"\"", 0, {false, true, true}},
        ResetCase{"InstanceIdInOtherCase",
                  L"disable usb\\vid_8087&pid_07da\\5&2e4d6f0&0&4",
                  0,
                  {false, true, true}},
        ResetCase{"DisableByHardwareId", L"disable \"USB\\VID_8087&PID_07DA\"", 0, {false, false, true}},
        ResetCase{"HardwareIdInOtherCase", L"disable usb\\Vid_8087&Pid_07da", 0, {false, false, true}},
        ResetCase{"FirstHardwareId", L"disable USB\\VID_8087&PID_07DA&REV_0001", 0, {false, false, true}},
        ResetCase{"EnableAnEnabledDevice", L"enable " + kBluetooth, 0, {true, true, true}},
        ResetCase{"StartOfAHardwareIdOnly", L"disable USB\\VID_8087", 1, {true, true, true}},
        ResetCase{"AbsentDeviceOnly", L"disable " + kAbsentBluetooth, 1, {true, true, true}},
        ResetCase{"UnknownDevice", L"disable \"PCI\\VEN_0000\\0\"", 1, {true, true, true}},
        ResetCase{"NoId", L"disable", 1, {true, true, true}},
        ResetCase{"OtherVerb", L"reset " + kBluetooth, 1, {true, true, true}}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

TEST_F(Programs, DeviceResetHelperTakesMachineTimeOrIsHeldUntilEnded) {
    ASSERT_NE(sim::PlugDevice(sim::Device(kBluetooth)), 0u);
    // With a run time of 5000 ms the device is switched at start, but the process ends only when
    // the machine clock reaches that time.
    std::wstring helper = sim::PlaceDeviceResetHelper(kFolder, 5000);
    auto pi = Start(L"\"" + helper + L"\" disable " + kBluetooth);
    EXPECT_FALSE(sim::DeviceEnabled(kBluetooth));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    sim::AdvanceClock(5000);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    Close(pi);

    // Placing again in the same folder gives the same path and replaces the run time, so helper
    // still names it.
    sim::PlaceDeviceResetHelper(kFolder, sim::kRunsForever);
    pi = Start(L"\"" + helper + L"\" enable " + kBluetooth);
    EXPECT_TRUE(sim::DeviceEnabled(kBluetooth));
    sim::AdvanceClock(3'600'000);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // EndProgram answers how many running processes of that path it ended: 1 now, 0 once none
    // remains.
    EXPECT_EQ(sim::EndProgram(helper), 1u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0);
    // Starts at 1 so the check proves the ended helper's exit code of 0 was written.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(sim::EndProgram(helper), 0u);
    Close(pi);

    // Once removed, the helper is not found even when named as the application.
    sim::RemoveProgram(helper);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    std::wstring line = L"\"" + helper + L"\" enable " + kBluetooth;
    EXPECT_FALSE(
        CreateProcessW(helper.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

} // namespace
