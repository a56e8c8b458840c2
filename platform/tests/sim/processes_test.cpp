// The machine's running processes as Tool Help snapshots and ProcessIdToSessionId see them.
#include <qv_test.h>

#include <windows.h>
#include <sim/running_processes.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace {

struct Listed {
    std::wstring exe;
    DWORD pid;
};

// Collects name and id of each entry; if the snapshot failed, the EXPECT records it,
// Process32FirstW fails on the invalid handle and the list comes back empty.
std::vector<Listed> Snapshot() {
    std::vector<Listed> result;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(INVALID_HANDLE_VALUE, snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
        result.push_back({entry.szExeFile, entry.th32ProcessID});
    CloseHandle(snapshot);
    return result;
}

bool Lists(const std::vector<Listed>& list, const wchar_t* exe, DWORD pid) {
    for (const auto& l : list)
        if (l.exe == exe && l.pid == pid)
            return true;
    return false;
}

class Processes : public SimTest {};

TEST_F(Processes, AddedProcessesAreListedWithTheirSessionUntilRemoved) {
    auto before = Snapshot();
    EXPECT_TRUE(Lists(before, L"[System Process]", 0));
    EXPECT_TRUE(Lists(before, L"System", 4));

    sim::AddRunningProcess(L"Cindral.exe", 4242, 1);
    sim::AddRunningProcess(L"services.exe", 600, 0);
    auto listed = Snapshot();
    EXPECT_TRUE(Lists(listed, L"Cindral.exe", 4242));
    EXPECT_TRUE(Lists(listed, L"services.exe", 600));
    // Exactly the two added entries are new.
    EXPECT_EQ(before.size() + 2, listed.size());
    DWORD session = 99;
    EXPECT_TRUE(ProcessIdToSessionId(600, &session));
    EXPECT_EQ(0u, session);

    // Adding under an id already listed replaces that entry rather than adding a second one.
    sim::AddRunningProcess(L"CINDRAL.EXE", 4242, 1); // same id: replaced
    sim::RemoveRunningProcess(600);
    listed = Snapshot();
    EXPECT_TRUE(Lists(listed, L"CINDRAL.EXE", 4242));
    EXPECT_FALSE(Lists(listed, L"Cindral.exe", 4242));
    EXPECT_FALSE(Lists(listed, L"services.exe", 600));
    // Once removed, the id has no session either.
    EXPECT_FALSE(ProcessIdToSessionId(600, &session));
}

TEST_F(Processes, SnapshotKeepsWhatRanWhenItWasTaken) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // Added after the snapshot was taken, so walking that snapshot must not meet it.
    sim::AddRunningProcess(L"Late.exe", 777, 1);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
        EXPECT_NE(777u, entry.th32ProcessID);
    CloseHandle(snapshot);
}

TEST_F(Processes, FailedSnapshotAnswersInvalidHandle) {
    sim::FailCall("CreateToolhelp32Snapshot", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // Walking the invalid handle a failed snapshot returns fails with its own error, which
    // replaces the memory error.
    EXPECT_FALSE(Process32FirstW(INVALID_HANDLE_VALUE, &entry));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

} // namespace
