// Ending stale Brenlow processes during removal: only processes of this program, never the own one.
#include "BrenlowModule.h"

#include <psapi.h>
#include <sim/process.h>
#include <sim/programs.h>
#include <sim/running_processes.h>

#include "qv_test.h"

#include <string>
#include <vector>

namespace {

constexpr DWORD kStale = 4242;

// The command lines with which TASKKILL ran.
std::vector<std::wstring> TaskKills() {
    // Gathers the command lines of every started program whose path matches the full taskkill
    // path, ignoring case, so a run by any other path or program is not counted.
    std::vector<std::wstring> lines;
    for (const sim::StartedProgram& p : sim::StartedPrograms()) {
        if (_wcsicmp(p.path.c_str(), L"C:\\Windows\\system32\\taskkill.exe") == 0)
            lines.push_back(p.commandLine);
    }
    return lines;
}

class KillBrenlow : public SimTest {
protected:
    // Runs as an elevated administrator and leaves the simulated clock at its default rate.
    void SetUp() override {
        // The clock runs at real speed: taskkill ends at once, and a raised rate would let a busy host pass
        // the bounded wait for it before it has ended.
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    }
};

TEST_F(KillBrenlow, EndsAStaleBrenlowAtItsPathByItsFullTaskkillPath) {
    sim::AddRunningProcess(L"Brenlow.exe", kStale, 0, kBrenlowModulePath);
    EXPECT_EQ(_AtlModule.KillBrenlow(GetCurrentProcessId()), S_OK);
    const auto kills = TaskKills();
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0], L"\"C:\\Windows\\system32\\taskkill.exe\" /F /PID 4242");
    // EnumProcesses fills cb with the bytes written, so cb / sizeof(DWORD) is the number of ids:
    // 12 bytes give 3 ids. The stale id must be absent once taskkill has ended it.
    DWORD ids[64];
    DWORD cb = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof(ids), &cb));
    for (DWORD i = 0; i < cb / sizeof(DWORD); ++i)
        EXPECT_NE(ids[i], kStale);
}

TEST_F(KillBrenlow, NeverEndsItsOwnProcess) {
    // This process runs Brenlow's program too.
    WCHAR image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    ASSERT_TRUE(QueryFullProcessImageNameW(self, 0, image, &size));
    CloseHandle(self);
    // The test process runs from the module path itself, so only the exclusion of the passed own
    // id keeps it alive; S_FALSE means nothing was ended.
    ASSERT_STREQ(image, kBrenlowModulePath);
    EXPECT_EQ(_AtlModule.KillBrenlow(GetCurrentProcessId()), S_FALSE);
    EXPECT_TRUE(TaskKills().empty());
}

TEST_F(KillBrenlow, LeavesOtherProgramsWithBrenlowInTheirNames) {
    // One process has another file name, the other has the right name at another path; since
    // neither matches the module path, taskkill never runs.
    sim::AddRunningProcess(L"brenlowtools.exe", kStale, 1, L"C:\\Program Files\\Qv\\brenlowtools.exe");
    sim::AddRunningProcess(L"Brenlow.exe", kStale + 1, 1, L"C:\\Users\\ann\\Downloads\\Brenlow.exe");
    EXPECT_EQ(_AtlModule.KillBrenlow(GetCurrentProcessId()), S_FALSE);
    EXPECT_TRUE(TaskKills().empty());
}

TEST_F(KillBrenlow, SkipsAProcessWhoseImageCannotBeRead) {
    // An empty image path matches nothing, so the process is passed over rather than ended.
    sim::AddRunningProcess(L"Brenlow.exe", kStale, 0, L"");
    EXPECT_EQ(_AtlModule.KillBrenlow(GetCurrentProcessId()), S_FALSE);
    EXPECT_TRUE(TaskKills().empty());
}

TEST_F(KillBrenlow, AFailingTaskkillEndsTheWalkWithItsFailure) {
    sim::AddRunningProcess(L"Brenlow.exe", kStale, 0, kBrenlowModulePath);
    sim::AddRunningProcess(L"Brenlow.exe", kStale + 1, 0, kBrenlowModulePath);
    // Every CreateProcessW call fails, yet only one is made: the first failure ends the walk with
    // E_FAIL and the second stale process is never tried.
    sim::FailAllCalls("CreateProcessW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(_AtlModule.KillBrenlow(GetCurrentProcessId()), E_FAIL);
    EXPECT_EQ(sim::CallCount("CreateProcessW"), 1u);
}

TEST_F(KillBrenlow, AFailedListingIsAnswered) {
    // Only the first listing call fails, and its Win32 error comes back as an HRESULT.
    sim::FailCall("EnumProcesses", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(_AtlModule.KillBrenlow(GetCurrentProcessId()), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

} // namespace
