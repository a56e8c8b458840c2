// Tool Help process snapshots.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

namespace {

// Works on its own copy and folds each wide character with towlower, so executable names compare
// without regard to case.
std::wstring Lower(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// Collects every entry in the snapshot; starting again with Process32FirstW on each call is what
// lets a second walk of the same snapshot list the same processes.
std::vector<PROCESSENTRY32W> Walk(HANDLE snapshot) {
    std::vector<PROCESSENTRY32W> entries;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
        entries.push_back(entry);
    // Process32NextW ends the walk with ERROR_NO_MORE_FILES; any other last error means the walk
    // stopped early.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    return entries;
}

TEST(Toolhelp, SnapshotListsThisProcessByExeName) {
    wchar_t path[MAX_PATH] = {};
    ASSERT_NE(0u, GetModuleFileNameW(nullptr, path, MAX_PATH));
    std::wstring exe(path);
    // Keeps the text after the last backslash; with no backslash, find_last_of gives npos and npos
    // + 1 wraps to 0, so the whole path is kept.
    exe = exe.substr(exe.find_last_of(L'\\') + 1);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, snapshot);
    auto entries = Walk(snapshot);
    int found = 0;
    for (const auto& e : entries) {
        if (e.th32ProcessID == GetCurrentProcessId()) {
            ++found;
            EXPECT_EQ(Lower(exe), Lower(e.szExeFile));
        }
    }
    EXPECT_EQ(1, found);
    EXPECT_GE(entries.size(), 2u);

    // A second walk starts again at the first process.
    EXPECT_EQ(entries.size(), Walk(snapshot).size());
    EXPECT_TRUE(CloseHandle(snapshot));
}

TEST(Toolhelp, EntryWithoutItsSizeIsRefused) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, snapshot);
    PROCESSENTRY32W entry{};
    entry.dwSize = 0;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    CloseHandle(snapshot);
}

} // namespace
