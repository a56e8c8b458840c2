// The machine's drive, per-account folders and environment, faults of file functions, the command line
// and the session of the current process.
#include <sim/files.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include <qv_test.h>

#include <cstdlib>
#include <string>

namespace {

class FilesSim : public SimTest {
protected:
    // Unlike FileAccess, this fixture returns to the standard user afterwards.
    void TearDown() override { sim::SetCurrentAccount(sim::Account::User); }
};

std::wstring Folder(int csidl) {
    WCHAR path[MAX_PATH];
    // CSIDL_FLAG_CREATE creates the folder if it is missing. Without the flag, a missing folder is
    // an error, as shown at 677.
    EXPECT_EQ(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    return path;
}

std::wstring Env(const wchar_t* name) {
    WCHAR value[MAX_PATH];
    // Returns the length without the terminator on success, 0 when the variable is missing, and
    // the needed size (at least MAX_PATH) when the buffer is too small. Both of the last two give
    // an empty string; for example, a value of 300 characters makes the call return 301.
    DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
    return std::wstring(value, length < MAX_PATH ? length : 0);
}

TEST_F(FilesSim, DriveCLivesInTheMachineFolderAndOtherDrivesDoNot) {
    ASSERT_TRUE(sim::WriteFile(L"C:\\Data\\Note.txt", "n"));
    // Drive letter, slashes and case are ignored in the lookup: the lower-case path with forward
    // slashes resolves to the file as it was written.
    EXPECT_EQ(sim::HostPathOf(L"c:/data/note.TXT"), m_machine.Dir() / "drive_c" / "Data" / "Note.txt");
    // Only C: is mapped, so D: has no path at all.
    HANDLE file = CreateFileW(L"D:\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // '|' is not allowed in a file name, which is a different error from a missing path.
    EXPECT_EQ(GetFileAttributesW(L"C:\\Data\\bad|name.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    // A pipe that no one serves is reported as a missing file.
    EXPECT_EQ(CreateFileW(L"\\\\.\\pipe\\nobody", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilesSim, FoldersAndEnvironmentFollowTheAccount) {
    struct Case {
        sim::Account account;
        const wchar_t* appData;
        const wchar_t* userName;
        const wchar_t* temp;
    } cases[] = {
        {sim::Account::User, L"C:\\Users\\ann\\AppData\\Roaming", L"ann",
         L"C:\\Users\\ann\\AppData\\Local\\Temp"},
        {sim::Account::LocalSystem, L"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming",
         L"SYSTEM", L"C:\\Windows\\TEMP"},
    };
    for (const auto& c : cases) {
        sim::SetCurrentAccount(c.account);
        EXPECT_EQ(Folder(CSIDL_APPDATA), c.appData);
        EXPECT_EQ(Env(L"APPDATA"), c.appData);
        EXPECT_EQ(Env(L"USERNAME"), c.userName);
        EXPECT_EQ(Env(L"TEMP"), c.temp);
        WCHAR temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // GetTempPathW gives TEMP with a trailing backslash.
        EXPECT_EQ(std::wstring(temp), std::wstring(c.temp) + L"\\");
        EXPECT_TRUE(sim::DirectoryExists(c.appData));
    }
    // The second argument names the user, and the profile folders and environment follow it.
    sim::SetCurrentAccount(sim::Account::Administrator, L"bob");
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA), L"C:\\Users\\bob\\AppData\\Local");
    EXPECT_EQ(Env(L"USERPROFILE"), L"C:\\Users\\bob");
}

// The machine is 64-bit Windows: a 32-bit build's process runs under WOW64 and gets the folders and the
// processor Windows gives a 32-bit process; a 64-bit build's gets the 64-bit ones.
TEST_F(FilesSim, ProgramFoldersAreThoseOfTheProcessBitness) {
    const bool wow64 = sizeof(void*) == 4;
    // Starts at the opposite of the expected answer, so the check passes only if IsWow64Process
    // writes the value.
    BOOL isWow64 = !wow64;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &isWow64));
    EXPECT_EQ(isWow64 != FALSE, wow64);
    const wchar_t* const x86 = L"C:\\Program Files (x86)";
    const wchar_t* const native = L"C:\\Program Files";
    // Each variable's value under a 32-bit and under a 64-bit build. PROCESSOR_ARCHITEW6432 is
    // missing in a 64-bit process, and Env then answers an empty string.
    struct Case {
        const wchar_t* name;
        std::wstring of32Bit, of64Bit;
    } cases[] = {
        {L"ProgramFiles", x86, native},
        {L"ProgramFiles(x86)", x86, x86},
        {L"ProgramW6432", native, native},
        {L"CommonProgramFiles", L"C:\\Program Files (x86)\\Common Files", L"C:\\Program Files\\Common Files"},
        {L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files",
         L"C:\\Program Files (x86)\\Common Files"},
        {L"CommonProgramW6432", L"C:\\Program Files\\Common Files", L"C:\\Program Files\\Common Files"},
        {L"PROCESSOR_ARCHITECTURE", L"x86", L"AMD64"},
        {L"PROCESSOR_ARCHITEW6432", L"AMD64", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Env(c.name), wow64 ? c.of32Bit : c.of64Bit) << testing::PrintToString(std::wstring(c.name));
    WCHAR expanded[MAX_PATH];
    // ExpandEnvironmentStringsW answers 0 on failure, otherwise the needed size.
    ASSERT_NE(ExpandEnvironmentStringsW(L"%ProgramFiles%\\Qv", expanded, MAX_PATH), 0u);
    EXPECT_EQ(std::wstring(expanded), std::wstring(wow64 ? x86 : native) + L"\\Qv");
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILES), wow64 ? x86 : native);
    // The x86 folder is the same for both builds.
    EXPECT_EQ(Folder(CSIDL_PROGRAM_FILESX86), x86);
}

TEST_F(FilesSim, AMissingFolderIsReportedUnlessCreationIsAsked) {
    // RemoveDirectoryW removes only an empty folder, so ProgramData starts empty on a fresh
    // machine.
    ASSERT_TRUE(RemoveDirectoryW(L"C:\\ProgramData"));
    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), E_FAIL);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK);
    EXPECT_TRUE(sim::DirectoryExists(L"C:\\ProgramData"));
    // A file named like the folder blocks creation with ERROR_FILE_EXISTS.
    ASSERT_TRUE(sim::WriteFile(L"C:\\blocker", "x"));
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"C:\\blocker", nullptr), ERROR_FILE_EXISTS);
}

TEST_F(FilesSim, EnvironmentStartsAfreshOnANewMachine) {
    // Both changes are made to the current machine's process environment.
    SetEnvironmentVariableW(L"QV_LEFT_OVER", L"1");
    SetEnvironmentVariableW(L"TEMP", L"C:\\Elsewhere");
    // Constructing a new machine resets the environment: the extra variable is gone and TEMP has
    // its default value again.
    sim::TestMachine next;
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_LEFT_OVER", nullptr, 0), 0u);
    EXPECT_EQ(Env(L"TEMP"), L"C:\\Users\\ann\\AppData\\Local\\Temp");
}

TEST_F(FilesSim, RegGetValueExpandsWithTheProcessEnvironmentNotTheHosts) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"QV_PROCESS_ONLY", L"process"));
    // A variable set only on the host, to show it is not used for expansion.
    ASSERT_EQ(::setenv("QV_HOST_ONLY", "host", 1), 0);
    ASSERT_TRUE(sim::SetRegistryString(L"HKLM\\SOFTWARE\\QvExpand", L"Both",
                                       L"%QV_PROCESS_ONLY%|%QV_HOST_ONLY%|%USERNAME%", REG_EXPAND_SZ));
    WCHAR text[128];
    DWORD size = sizeof text;
    // RegGetValueW expands a REG_EXPAND_SZ value when REG_SZ is requested. The process variable
    // and USERNAME are replaced, and the host-only name stays literal.
    const LONG rc =
        RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvExpand", L"Both", RRF_RT_REG_SZ, nullptr, text, &size);
    ::unsetenv("QV_HOST_ONLY");
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(text), L"process|%QV_HOST_ONLY%|ann");
    // The size is in bytes and counts the terminator: the expected 26 characters give 27 × 2 = 54
    // bytes.
    EXPECT_EQ(size, (std::wstring(text).size() + 1) * sizeof(WCHAR));
}

TEST_F(FilesSim, InjectedFaultsAreAnswered) {
    struct Case {
        const char* function;
        // Answers true when the call succeeded. For SHCreateDirectoryExW that means a return of 0.
        bool (*call)();
    } cases[] = {
        {"CreateFileW",
         [] {
             return CreateFileW(L"C:\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) !=
                    INVALID_HANDLE_VALUE;
         }},
        {"CreateDirectoryW", [] { return CreateDirectoryW(L"C:\\newdir", nullptr) != FALSE; }},
        {"MoveFileW", [] { return MoveFileW(L"C:\\Windows", L"C:\\Windows2") != FALSE; }},
        {"DeleteFileW", [] { return DeleteFileW(L"C:\\none") != FALSE; }},
        {"SHCreateDirectoryExW", [] { return SHCreateDirectoryExW(nullptr, L"C:\\a\\b", nullptr) == 0; }},
        {"GetTempFileNameW",
         [] {
             WCHAR name[MAX_PATH];
             return GetTempFileNameW(L"C:\\Windows\\Temp", L"x", 0, name) != 0;
         }},
    };
    for (const auto& c : cases) {
        // Makes the next call of that function fail with ERROR_DISK_FULL. Some calls would fail
        // anyway, such as deleting C:\none, but with a different error, so the error check is what
        // shows the injected fault was used.
        sim::FailCall(c.function, 1, ERROR_DISK_FULL);
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.function;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL)) << c.function;
    }
    sim::FailCall("_wfopen", 1, 13);
    EXPECT_EQ(_wfopen(L"C:\\log.txt", L"a+,ccs=UTF-8"), nullptr);
    WCHAR path[MAX_PATH];
    // The HRESULT is passed as its 32-bit pattern and comes back unchanged as the function's
    // result.
    sim::FailCall("SHGetFolderPathW", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path), E_ACCESSDENIED);
}

TEST_F(FilesSim, CommandLineSessionAndHeapOfTheProcess) {
    // The quotes keep the path with its space as one argument, so the split gives 2.
    sim::SetCommandLine(L"\"C:\\Program Files\\Qv\\Wattlen.exe\" GOOD_ENOUGH");
    EXPECT_STREQ(GetCommandLineW(), L"\"C:\\Program Files\\Qv\\Wattlen.exe\" GOOD_ENOUGH");
    int count = 0;
    // CommandLineToArgvW's array is one heap block, so the count rises by one and falls back after
    // LocalFree.
    std::size_t before = sim::OutstandingHeapBlocks();
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(argv[1], L"GOOD_ENOUGH");
    EXPECT_EQ(sim::OutstandingHeapBlocks(), before + 1);
    LocalFree(argv);
    EXPECT_EQ(sim::OutstandingHeapBlocks(), before);

    sim::SetCurrentSessionId(0);
    // Starts at 99, so the check shows that ProcessIdToSessionId wrote the value.
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(sim::CurrentProcessId(), &session));
    EXPECT_EQ(session, 0u);
    sim::SetCurrentSessionId(1);
}

} // namespace
