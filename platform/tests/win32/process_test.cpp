// The process: environment, command line, heap memory, session and shell folders.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads a variable into a MAX_PATH buffer and answers an empty string both when the variable is
// missing (return 0) and when the value does not fit. In that case GetEnvironmentVariableW returns
// the size it needs including the terminator, which is at least MAX_PATH. Only a return below
// MAX_PATH is a character count without terminator.
std::wstring Env(const wchar_t* name) {
    WCHAR buffer[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH);
    return length && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

// Lower-cases each wide character with towlower, so that names and paths whose case Windows may
// spell differently can be compared.
std::wstring Lower(std::wstring text) {
    for (auto& c : text)
        c = static_cast<wchar_t>(towlower(c));
    return text;
}

// Variable names match without regard to case. windir names the same folder as SystemRoot but may
// spell it in another case, which is why those two are compared lowered.
TEST(Environment, NamesWithoutRegardToCaseAndSizeAnswers) {
    std::wstring root = Env(L"SystemRoot");
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(Env(L"SYSTEMROOT"), root);
    EXPECT_EQ(Lower(Env(L"windir")), Lower(root));
    EXPECT_FALSE(Env(L"ProgramFiles").empty());
    EXPECT_FALSE(Env(L"APPDATA").empty());

    WCHAR tiny[2];
    // A two-character buffer cannot hold the value, so the call returns the size it needs
    // including the terminator: for a root of C:\Windows (10 characters) that is 11.
    EXPECT_EQ(GetEnvironmentVariableW(L"SystemRoot", tiny, 2), root.size() + 1);
    // The error is cleared first so that the check below sees the code set by this call and not
    // one left over.
    SetLastError(0);
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_NO_SUCH_VARIABLE", tiny, 2), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));

    ASSERT_TRUE(SetEnvironmentVariableW(L"QV_TEST_VAR", L"value"));
    EXPECT_EQ(Env(L"qv_test_var"), L"value");
    // A null value removes the variable, after which it reads as not found, just like a name that
    // was never set.
    ASSERT_TRUE(SetEnvironmentVariableW(L"QV_TEST_VAR", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_TEST_VAR", tiny, 2), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

// ExpandEnvironmentStringsW matches names without regard to case. It leaves a %name% it cannot
// resolve, and a lone percent sign, as written, and it returns the character count of the result
// including the terminator.
TEST(Environment, ExpandLeavesUnknownNamesAndAnswersSizeWithTerminator) {
    std::wstring root = Env(L"SystemRoot");
    struct Case {
        const wchar_t* source;
        std::wstring expected;
    } cases[] = {
        {L"%systemroot%\\x", root + L"\\x"},
        {L"%QV_NO_SUCH_VARIABLE%\\x", L"%QV_NO_SUCH_VARIABLE%\\x"},
        {L"100%", L"100%"},
        {L"plain", L"plain"},
    };
    for (const auto& c : cases) {
        WCHAR out[MAX_PATH];
        DWORD size = ExpandEnvironmentStringsW(c.source, out, MAX_PATH);
        // For plain, 5 characters plus the terminator give 6.
        EXPECT_EQ(size, c.expected.size() + 1);
        EXPECT_EQ(std::wstring(out), c.expected);
    }
    // Three characters cannot hold the expansion, so the call returns the size it would need, the
    // same count plus terminator as a full expansion.
    WCHAR small[3];
    EXPECT_EQ(ExpandEnvironmentStringsW(L"%SystemRoot%", small, 3), root.size() + 1);
}

// Backslashes count only before a quote. 2n backslashes and a quote give n backslashes and a quote
// that toggles quoting, so a\\"b c" gives a\b c. 2n+1 backslashes give n backslashes and a literal
// quote. Backslashes before any other character stay as written. An empty quoted pair still yields
// an empty argument.
TEST(CommandLine, SplitsByTheWindowsQuotingRules) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"\"C:\\Program Files\\Qv\\x.exe\" -RegServer", {L"C:\\Program Files\\Qv\\x.exe", L"-RegServer"}},
        {L"prog a  b\tc", {L"prog", L"a", L"b", L"c"}},
        {L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
        {L"prog a\\\\\"b c\"", {L"prog", L"a\\b c"}},
        {L"prog a\\\"b", {L"prog", L"a\"b"}},
        {L"prog a\\\\b", {L"prog", L"a\\\\b"}},
        {L"prog \"\"", {L"prog", L""}},
        {L"C:\\dir\\prog.exe GOOD_ENOUGH", {L"C:\\dir\\prog.exe", L"GOOD_ENOUGH"}},
    };
    for (const auto& c : cases) {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(c.line, &count);
        ASSERT_NE(argv, nullptr);
        // argv is one block allocated by the call, so the strings are copied into the vector
        // before that block is released. LocalFree returns null on success.
        std::vector<std::wstring> args(argv, argv + count);
        EXPECT_EQ(args, c.args) << testing::PrintToString(std::wstring(c.line));
        EXPECT_EQ(LocalFree(argv), nullptr);
    }
    int count = 0;
    // The process's own command line must split into at least the program name.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_NE(argv, nullptr);
    EXPECT_GE(count, 1);
    LocalFree(argv);
}

// LPTR combines LMEM_FIXED and LMEM_ZEROINIT, so the block comes back as a direct pointer filled
// with zeros, and GPTR does the same for GlobalAlloc. The free functions return null on success,
// and the test expects LocalFree of null to return null too.
TEST(Heap, ZeroedBlocksAndFreeAnswers) {
    auto* local = static_cast<BYTE*>(LocalAlloc(LPTR, 520));
    ASSERT_NE(local, nullptr);
    for (int i = 0; i < 520; ++i)
        ASSERT_EQ(local[i], 0);
    EXPECT_EQ(LocalFree(local), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);

    auto* heap = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(heap, nullptr);
    // Only the last byte is checked here; the whole block was checked for the LocalAlloc case.
    EXPECT_EQ(heap[63], 0);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, heap));
    HGLOBAL global = GlobalAlloc(GPTR, 16);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(GlobalFree(global), nullptr);
}

// The test expects an id that no process has to make ProcessIdToSessionId fail with
// ERROR_INVALID_PARAMETER rather than with a not-found code.
TEST(Session, UnknownProcessIsAnInvalidParameter) {
    DWORD session = 0;
    SetLastError(0);
    EXPECT_FALSE(ProcessIdToSessionId(0xFFFFFFF0u, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ShellFolders, KnownFoldersExist) {
    struct Case {
        int csidl;
        const wchar_t* ending; // lower case
    } cases[] = {
        {CSIDL_APPDATA, L"\\appdata\\roaming"},
        {CSIDL_LOCAL_APPDATA, L"\\appdata\\local"},
        {CSIDL_COMMON_APPDATA, L"\\programdata"},
        // A 32-bit process on 64-bit Windows gets the 32-bit program folder.
        {CSIDL_PROGRAM_FILES, sizeof(void*) == 4 ? L"\\program files (x86)" : L"\\program files"},
        {CSIDL_PROGRAM_FILESX86, L"\\program files (x86)"},
        {CSIDL_SYSTEM, L"\\system32"},
        {CSIDL_WINDOWS, L"\\windows"},
        {CSIDL_APPDATA | CSIDL_FLAG_CREATE, L"\\appdata\\roaming"},
    };
    for (const auto& c : cases) {
        WCHAR path[MAX_PATH];
        // SHGetFolderPathW writes into a MAX_PATH buffer. The csidl is streamed so that a failure
        // names the folder that failed.
        ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, path), S_OK) << c.csidl;
        std::wstring lower = Lower(path);
        EXPECT_EQ(lower.substr(lower.size() - std::wstring(c.ending).size()), c.ending);
        // Each folder must also exist as a directory, including the entry that adds
        // CSIDL_FLAG_CREATE.
        DWORD attributes = GetFileAttributesW(path);
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
    WCHAR path[MAX_PATH];
    // The test expects an id that Windows does not know to be rejected with E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

} // namespace
