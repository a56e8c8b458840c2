// The machine's processes from a program's side: their ids, their image paths, whether they run a
// 32-bit image, modules loaded, and ending them with taskkill (also through cmd.exe /C).
#include <qv_test.h>

#include <windows.h>
#include <psapi.h>
#include <sim/modules.h>
#include <sim/programs.h>
#include <sim/running_processes.h>
#include <sim/threads.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Image path that SetUp binds to Stale, so each process started from this path runs Stale in place
// of an image.
constexpr const wchar_t* kStale = L"C:\\Program Files (x86)\\Qv\\Stale.exe";

// EnumProcesses reports in needed only the bytes it wrote, never more than the buffer, so this
// list holds at most 64 ids and is cut to those actually filled; the two-slot call in the first
// test checks that cap.
std::vector<DWORD> Ids() {
    std::vector<DWORD> ids(64);
    DWORD needed = 0;
    EXPECT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed));
    ids.resize(needed / sizeof(DWORD));
    return ids;
}

// Returns the full image path, or an empty string with error set from whichever step failed:
// opening the process or reading its image name.
std::wstring Image(DWORD pid, DWORD& error) {
    error = 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        error = GetLastError();
        return {};
    }
    wchar_t path[780] = {};
    DWORD size = 780;
    std::wstring result;
    // On success size holds the characters written without the terminator, so assign takes exactly
    // the path.
    if (QueryFullProcessImageNameW(process, 0, path, &size))
        result.assign(path, size);
    else
        error = GetLastError();
    CloseHandle(process);
    return result;
}

HANDLE g_hold = nullptr;
// Body of each process started from kStale: it blocks until g_hold is signalled, then ends with
// exit code 0.
std::uint32_t Stale() {
    WaitForSingleObject(g_hold, INFINITE);
    return 0;
}

// The text is copied because CreateProcessW needs a writable command line.
PROCESS_INFORMATION Start(const wchar_t* text) {
    std::wstring line = text;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    return info;
}

// Waits up to 5 s, then reads the exit code and closes both handles; the code is read even when
// the wait timed out.
DWORD Finish(PROCESS_INFORMATION info) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 5000));
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

class ProcessQuery : public SimTest {
protected:
    void SetUp() override {
        // Manual-reset, so one SetEvent frees every waiting Stale body and any later one passes
        // straight through.
        g_hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sim::BindProgram(kStale, &Stale);
    }
    void TearDown() override {
        // Releases any Stale body still waiting, then polls up to 500 × 10 ms = 5 s for running
        // threads to finish before the event is closed under them.
        SetEvent(g_hold);
        for (int i = 0; i < 500 && sim::RunningThreadCount() > 0; ++i)
            Sleep(10);
        CloseHandle(g_hold);
    }
};

TEST_F(ProcessQuery, ProcessesAreListedWithTheirFullImagePaths) {
    // 4242 gets an image path; 4250 is listed without one, which makes its image unreadable below.
    sim::AddRunningProcess(L"Cindral.exe", 4242, 1, L"C:\\Program Files\\Qv\\Cindral.exe");
    sim::AddRunningProcess(L"Locked.exe", 4250, 1);
    PROCESS_INFORMATION stale = Start(L"\"C:\\Program Files (x86)\\Qv\\Stale.exe\"");
    auto ids = Ids();
    // Ids 0 and 4 belong to the machine itself and are listed beside the added, own and started
    // processes.
    for (DWORD id : {0u, 4u, 4242u, 4250u, static_cast<DWORD>(GetCurrentProcessId()), stale.dwProcessId})
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), id)) << id;
    DWORD needed = 0;
    DWORD two[2] = {};
    // With two slots needed comes back as 8 bytes, the size filled, not the number of processes
    // running.
    EXPECT_TRUE(EnumProcesses(two, sizeof two, &needed));
    EXPECT_EQ(sizeof two, needed);

    struct Case {
        const char* name;
        DWORD pid;
        std::wstring image;
        DWORD error;
    };
    const Case cases[] = {
        {"listed", 4242, L"C:\\Program Files\\Qv\\Cindral.exe", 0},
        {"started on the machine", stale.dwProcessId, kStale, 0},
        {"image cannot be read", 4250, L"", ERROR_ACCESS_DENIED},
        {"no such process", 999999, L"", ERROR_INVALID_PARAMETER},
        {"idle process", 0, L"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD error = 0;
        EXPECT_EQ(c.image, Image(c.pid, error));
        EXPECT_EQ(c.error, error);
    }
    // The path of 4242 is longer than 8 characters, so the query fails instead of cutting it
    // short.
    wchar_t small[8] = {};
    DWORD size = 8;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 4242);
    EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, small, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    CloseHandle(process);
    // A handle opened with SYNCHRONIZE only lacks query rights, so the same call now fails with
    // access denied.
    process = OpenProcess(SYNCHRONIZE, FALSE, 4242);
    size = 8;
    EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, small, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(process);
    SetEvent(g_hold);
    EXPECT_EQ(0u, Finish(stale));
}

TEST_F(ProcessQuery, TaskkillEndsTheProcessItNames) {
    sim::AddRunningProcess(L"Cindral.exe", 4242, 1, L"C:\\Program Files\\Qv\\Cindral.exe");
    PROCESS_INFORMATION stale = Start(L"\"C:\\Program Files (x86)\\Qv\\Stale.exe\"");
    sim::RegisterProgram(L"C:\\Program Files\\Qv\\Forever.exe", {0, sim::kRunsForever});
    PROCESS_INFORMATION forever = Start(L"\"C:\\Program Files\\Qv\\Forever.exe\"");

    // taskkill itself exits 0, while the process it ends gets exit code 1 in place of Stale's own
    // 0.
    EXPECT_EQ(0u, Finish(Start((L"taskkill.exe /F /PID " + std::to_wstring(stale.dwProcessId)).c_str())));
    EXPECT_EQ(1u, Finish(stale));
    // cmd.exe named by full path runs the quoted TASKKILL; afterwards the listed 4242 is gone from
    // EnumProcesses.
    EXPECT_EQ(0u, Finish(Start(L"\"C:\\Windows\\system32\\cmd.exe\" /C \"TASKKILL\" /F /PID 4242")));
    auto ids = Ids();
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), 4242u));
    EXPECT_EQ(0u, Finish(Start((L"TASKKILL /F /PID " + std::to_wstring(forever.dwProcessId)).c_str())));
    EXPECT_EQ(1u, Finish(forever));
    // 4242 is already gone, so a second taskkill exits 128, as it does through cmd.exe for an id
    // never used.
    EXPECT_EQ(128u, Finish(Start(L"taskkill /F /PID 4242")));
    EXPECT_EQ(128u, Finish(Start(L"cmd.exe /C \"TASKKILL\" /F /PID 777777")));
    EXPECT_EQ(9009u, Finish(Start(L"cmd.exe /C nosuchprogram")));
    EXPECT_EQ(3u, Finish(Start(L"cmd.exe /C exit 3")));
}

TEST_F(ProcessQuery, IsWow64ProcessFoundByNameInKernel32) {
    using IsWow64 = BOOL(WINAPI*)(HANDLE, PBOOL);
    // Looked up by name in kernel32 and cast through a plain function pointer type to its real
    // signature.
    auto isWow64 = reinterpret_cast<IsWow64>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32"), "IsWow64Process")));
    ASSERT_NE(nullptr, isWow64);
    // The machine is 64-bit Windows: a 32-bit build's processes run under WOW64, whatever their image.
    const BOOL host32 = sizeof(void*) == 4 ? TRUE : FALSE;
    // wow starts as the opposite of the expected answer, so the check proves the call wrote it: a
    // 64-bit build starts with TRUE and must read FALSE.
    BOOL wow = !host32;
    EXPECT_TRUE(isWow64(GetCurrentProcess(), &wow));
    EXPECT_EQ(wow, host32);
    // Marked 32-bit before the start, so the started process reports WOW64 even in a 64-bit build.
    sim::SetImage32Bit(kStale);
    PROCESS_INFORMATION stale = Start(L"\"C:\\Program Files (x86)\\Qv\\Stale.exe\"");
    EXPECT_TRUE(isWow64(stale.hProcess, &wow));
    EXPECT_TRUE(wow);
    SetEvent(g_hold);
    Finish(stale);
    // A process listed beside the machine's own runs elsewhere: its image's mark alone gives its bitness.
    const wchar_t* const cindral = L"C:\\Program Files\\Qv\\Cindral.exe";
    sim::AddRunningProcess(L"Cindral.exe", 4242, 1, cindral);
    HANDLE listed = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 4242);
    ASSERT_NE(nullptr, listed);
    EXPECT_TRUE(isWow64(listed, &wow));
    EXPECT_FALSE(wow);
    // Marking the image after the handle was opened still changes the answer on that same handle,
    // so bitness is read at each call.
    sim::SetImage32Bit(cindral);
    EXPECT_TRUE(isWow64(listed, &wow));
    EXPECT_TRUE(wow);
    CloseHandle(listed);
}

TEST_F(ProcessQuery, ModulesMarkedLoadedAreFoundUntilANewMachine) {
    EXPECT_EQ(nullptr, GetModuleHandleW(L"Mscoree.dll"));
    // Lookup ignores case and accepts the name without its extension, as the MSCOREE call shows.
    sim::SetModuleLoaded(L"mscoree.dll");
    EXPECT_NE(nullptr, GetModuleHandleW(L"Mscoree.dll"));
    EXPECT_NE(nullptr, GetModuleHandleW(L"MSCOREE"));
    sim::SetModuleLoaded(L"Mscoree.dll", false);
    EXPECT_EQ(nullptr, GetModuleHandleW(L"Mscoree.dll"));
    sim::SetModuleLoaded(L"Mscoree.dll");
    // A new TestMachine starts with no module marked, so the mark set just before is gone.
    sim::TestMachine fresh;
    EXPECT_EQ(nullptr, GetModuleHandleW(L"Mscoree.dll"));
}

} // namespace
