// The machine's registry, event log, debugger output and console as tests observe and steer them:
// persistence in the machine folder, other processes, restart, faults, counters and captures.
#include <windows.h>
#include <wincon.h>

#include <sim/captures.h>
#include <sim/process.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

namespace {

// Fixture for the registry tests, built on SimTest. Its helpers are static so that lambdas run in
// forked children can call them without capturing the fixture.
class MachineRegistry : public SimTest {
protected:
    // Runs `body` in a child process on the same machine (another program of the notebook).
    static void InOtherProcess(const std::function<void()>& body) {
        // The child gets a copy of this process. What it writes to the registry, event log or
        // debugger output reaches the parent only through the machine's shared stores, which is
        // what the tests below check.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child, failures are reported only through the exit status. `body` calls _exit
        // with a non-zero code, and _exit(0) skips static destructors and the test framework's own
        // exit path.
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        // Waiting here keeps the parent's later checks after everything the child wrote. A
        // non-zero status means one of the child's own checks failed.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // Creates or opens `path` under `root`, sets `name` to a four-byte REG_DWORD and returns the
    // first non-zero Win32 code. `options` passes REG_OPTION_VOLATILE through to RegCreateKeyExW.
    static LONG SetDword(HKEY root, LPCWSTR path, LPCWSTR name, DWORD value, DWORD options = 0) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        // A failed create leaves `key` unopened, so there is nothing to close.
        if (rc)
            return rc;
        rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
        // The key is closed whether or not the set succeeded, so tests that count open keys see no
        // leftover handle.
        RegCloseKey(key);
        return rc;
    }
};

// Spelled with the full root name here, while other paths use HKLM; the sim helpers are given both
// forms below.
const wchar_t* const kPolicy = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Morvane\\Sarvex";

} // namespace

TEST_F(MachineRegistry, NewMachineHasTheStandardKeysOnly) {
    for (const wchar_t* path :
         {L"HKLM\\SOFTWARE\\Classes", L"HKLM\\SYSTEM", L"HKU\\.DEFAULT", L"HKCU\\Software"})
        EXPECT_TRUE(sim::RegistryKeyExists(path)) << std::wstring(path).size();
    // A new machine has no Policies key, and an unknown root abbreviation resolves to no key at
    // all.
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Policies"));
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKXX\\SOFTWARE"));
}

TEST_F(MachineRegistry, SimHelpersAndWin32SeeTheSameValues) {
    ASSERT_TRUE(sim::SetRegistryString(kPolicy, L"LoggingType", L"event|debug"));
    ASSERT_TRUE(sim::SetRegistryDword(kPolicy, L"TellwisePmc", 1));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Policies\\Morvane\\Sarvex", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    WCHAR text[64];
    DWORD type = 0, size = sizeof text;
    // The name is asked for in lower case while it was set as "LoggingType", so a lookup must
    // ignore case.
    ASSERT_EQ(RegQueryValueExW(key, L"loggingtype", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(text), L"event|debug");
    // The size counts the terminating NUL: "event|debug" is 11 characters, plus 1 makes 12 WCHARs.
    EXPECT_EQ(size, 12 * sizeof(WCHAR));
    RegCloseKey(key);

    ASSERT_EQ(
        SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", L"AlwaysRefreshBiosData", 0),
        ERROR_SUCCESS);
    EXPECT_EQ(sim::GetRegistryDword(kPolicy, L"AlwaysRefreshBiosData"), 0u);
    // Reading a REG_DWORD as a string yields nothing rather than a conversion.
    EXPECT_EQ(sim::GetRegistryString(kPolicy, L"TellwisePmc"), std::nullopt);
    // Names come back in the order they were first set, with the case they were set in, whichever
    // API wrote them.
    EXPECT_EQ(sim::RegistryValueNames(kPolicy),
              (std::vector<std::wstring>{L"LoggingType", L"TellwisePmc", L"AlwaysRefreshBiosData"}));
}

TEST_F(MachineRegistry, ClassesRootIsTheMachineClassesKeyAndCurrentUserTheUsersHive) {
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, L"AppID\\{0018752E-7735-4B30-9DA9-4A01F024F270}", L"x", 1),
              ERROR_SUCCESS);
    // A key created through HKEY_CLASSES_ROOT appears under HKLM\SOFTWARE\Classes, so both roots
    // reach one key.
    EXPECT_TRUE(sim::RegistryKeyExists(
        L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\AppID\\{0018752E-7735-4B30-9DA9-4A01F024F270}"));

    ASSERT_EQ(
        SetDword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Ondrel\\ScreenControl", L"LastScreenOrientation", 5),
        ERROR_SUCCESS);
    // In session 1, HKEY_CURRENT_USER resolves to the interactive user's hive under HKEY_USERS.
    EXPECT_EQ(sim::GetRegistryDword(std::wstring(L"HKU\\") + sim::kInteractiveUserSid +
                                        L"\\Software\\Morvane\\Ondrel\\ScreenControl",
                                    L"LastScreenOrientation"),
              5u);

    sim::SetCurrentSessionId(0); // a service: its HKEY_CURRENT_USER is LocalSystem's hive
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"Software\\Service", L"v", 2), ERROR_SUCCESS);
    // The read below goes through the full HKEY_USERS path, so it does not depend on the session.
    // Session 1 is set back before it for the rest of the test.
    sim::SetCurrentSessionId(1);
    EXPECT_EQ(sim::GetRegistryDword(L"HKEY_USERS\\S-1-5-18\\Software\\Service", L"v"), 2u);
}

TEST_F(MachineRegistry, KeysPersistInTheMachineFolderAndVolatileKeysUntilRestart) {
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", L"v", 1), ERROR_SUCCESS);
    // The volatile key is a child of a persistent one, which is allowed.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept\\Gone", L"v", 2, REG_OPTION_VOLATILE),
              ERROR_SUCCESS);
    EXPECT_TRUE(sim::IsRegistryKeyVolatile(L"HKLM\\SOFTWARE\\Kept\\Gone"));

    sim::UseMachine(m_machine.Dir()); // the next program on this machine reads the folder afresh
    // After reloading the folder in the same run, both the persistent and the volatile values are
    // still there.
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Kept", L"v"), 1u);
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Kept\\Gone", L"v"), 2u);

    sim::Restart();
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Kept", L"v"), 1u);
    // Only a restart drops volatile keys; the persistent parent survives it.
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Kept\\Gone"));
    EXPECT_TRUE(std::filesystem::exists(m_machine.Dir() / "registry" / "hive.db"));
}

TEST_F(MachineRegistry, NamesAndDataOfAnyTextSurviveTheFiles) {
    // The value name holds spaces, '=', '%', a backslash, a newline, a tab and non-ASCII
    // characters. All of them must survive the store and come back unchanged.
    const std::wstring odd = L"a b=c%d\\e\nf\t\x00e9\x4e2d\x1f600";
    // A key name cannot hold a backslash, since that separates path components, so the key name
    // uses the other odd characters only.
    const std::wstring oddKey = L"k y=%\x00e9";
    ASSERT_TRUE(sim::SetRegistryString(L"HKLM\\SOFTWARE\\" + oddKey, odd, odd));
    // The empty name is the key's default value; here its data is empty as well.
    ASSERT_TRUE(sim::SetRegistryString(L"HKLM\\SOFTWARE\\" + oddKey, L"", L""));
    // A zero-length REG_BINARY with no data pointer must be stored as an existing value with no
    // bytes, not as a missing one.
    ASSERT_TRUE(sim::SetRegistryValue(L"HKLM\\SOFTWARE\\" + oddKey, L"empty", REG_BINARY, nullptr, 0));
    sim::UseMachine(m_machine.Dir());
    const std::wstring path = L"HKLM\\SOFTWARE\\" + oddKey;
    // Subkeys are listed in case-insensitive alphabetical order: "Classes", then the odd key
    // starting with 'k', then "Microsoft", which a new machine already holds.
    EXPECT_EQ(sim::RegistrySubkeys(L"HKLM\\SOFTWARE"),
              (std::vector<std::wstring>{L"Classes", oddKey, L"Microsoft"}));
    EXPECT_EQ(sim::GetRegistryString(path, odd), odd);
    EXPECT_EQ(sim::GetRegistryString(path, L""), L"");
    auto empty = sim::GetRegistryValue(path, L"empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, static_cast<std::uint32_t>(REG_BINARY));
    EXPECT_TRUE(empty->data.empty());
}

TEST_F(MachineRegistry, AnotherProcessSeesChangesAndIsSeen) {
    ASSERT_TRUE(sim::SetRegistryDword(kPolicy, L"Before", 1));
    // Reading first loads the key into this process, so the check after the child runs shows that
    // a value already loaded is refreshed, not served stale.
    EXPECT_EQ(sim::GetRegistryDword(kPolicy, L"Before"), 1u); // loaded into this process
    InOtherProcess([] {
        // Each exit code names the step that failed: 1 means the parent's value was not visible, 2
        // means the write failed.
        if (sim::GetRegistryDword(kPolicy, L"Before") != 1u)
            ::_exit(1);
        if (SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", L"FromChild", 7) !=
            ERROR_SUCCESS)
            ::_exit(2);
    });
    HKEY key = nullptr;
    // A plain Win32 open, without any reload, must see the value the child wrote.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"FromChild", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(key);
}

TEST_F(MachineRegistry, ConcurrentWritersOfThreadsAndProcessesLoseNothing) {
    // Each writer sets 40 distinct names under one key, with its own prefix, and reports whether
    // every call succeeded.
    auto writeMany = [](const wchar_t* prefix) {
        for (DWORD i = 0; i < 40; ++i) {
            std::wstring name = prefix + std::to_wstring(i);
            if (SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", name.c_str(), i) != ERROR_SUCCESS)
                return false;
        }
        return true;
    };
    // Forking before the threads exist means the child copies only the main thread. The child then
    // writes its own 40 names while both threads write theirs.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(writeMany(L"child") ? 0 : 1);
    bool first = false, second = false;
    std::thread a([&] { first = writeMany(L"a"); });
    std::thread b([&] { second = writeMany(L"b"); });
    a.join();
    b.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(first && second);
    // 3 writers × 40 names = 120 values; any lost update shows as fewer names.
    EXPECT_EQ(sim::RegistryValueNames(L"HKLM\\SOFTWARE\\Shared").size(), 120u);
}

// Each change of the machine's registry is a transaction of its store, which grows the store's journal;
// a value written again as it stands changes nothing, so nothing is written (a program that stores the
// same cache entries at every refresh would otherwise pay a write each time).
TEST_F(MachineRegistry, AValueWrittenAgainAsItStandsRewritesNothing) {
    // With the store in write-ahead logging, each committed transaction appends to this file, so
    // its size works as a change counter.
    const auto journal = m_machine.Dir() / "registry" / "hive.db-wal";
    auto stamp = [&] {
        std::error_code ec;
        // The size is kept as text so that a missing file gives a value of its own instead of
        // throwing.
        return std::to_string(std::filesystem::file_size(journal, ec));
    };
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", L"v", 1), ERROR_SUCCESS);
    const std::string first = stamp();
    // The first write must have grown the journal, or the equal-size checks below would prove
    // nothing.
    ASSERT_NE(first, "0");

    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", L"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(stamp(), first);
    // "V" names the same value as "v", so this is also a rewrite of identical data.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", L"V", 1), ERROR_SUCCESS); // names: any case
    EXPECT_EQ(stamp(), first);

    // The same bytes as another type, and other bytes, are changes.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const DWORD one = 1;
    // The bytes are the same as the stored DWORD, but the type changes to REG_BINARY, so the
    // journal must grow.
    ASSERT_EQ(RegSetValueExW(key, L"v", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    const std::string second = stamp();
    EXPECT_NE(second, first);
    const DWORD two = 2;
    ASSERT_EQ(RegSetValueExW(key, L"v", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&two), sizeof two),
              ERROR_SUCCESS);
    EXPECT_NE(stamp(), second);
    RegCloseKey(key);

    sim::UseMachine(m_machine.Dir()); // read from the files afresh
    auto value = sim::GetRegistryValue(L"HKLM\\SOFTWARE\\Again", L"v");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<std::uint32_t>(REG_BINARY));
    // The four bytes of `two`, stored as REG_BINARY, are what reading the files afresh gives back.
    EXPECT_EQ(value->data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(MachineRegistry, OpenKeysAreCounted) {
    // The count is taken relative to its starting value, so keys held open elsewhere by the
    // fixture do not affect it.
    const std::size_t before = sim::OpenRegistryKeyCount();
    HKEY a = nullptr, b = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &a), ERROR_SUCCESS);
    // A refused create opens nothing.
    sim::SetCurrentAccount(sim::Account::User);
    // Under the User account, creating a subkey of HKLM\SOFTWARE is refused. `b` stays null and
    // the count is unchanged.
    ASSERT_EQ(RegCreateKeyExW(a, L"New", 0, nullptr, 0, KEY_READ, nullptr, &b, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(b, nullptr);
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &b, nullptr),
        ERROR_SUCCESS);
    // `a` and the successfully created `b` add exactly 2.
    EXPECT_EQ(sim::OpenRegistryKeyCount(), before + 2);
    RegCloseKey(a);
    RegCloseKey(b);
    // Closing a predefined key is accepted, but it neither lowers the count nor makes
    // HKEY_LOCAL_MACHINE unusable.
    RegCloseKey(HKEY_LOCAL_MACHINE); // predefined keys are not counted and stay usable
    EXPECT_EQ(sim::OpenRegistryKeyCount(), before);
}

TEST_F(MachineRegistry, InjectedFailuresAreTheFunctionsResult) {
    ASSERT_TRUE(sim::SetRegistryDword(kPolicy, L"v", 1));
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", 0, KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    // `size` starts at 4, the DWORD size, and the query and get calls below overwrite it.
    DWORD value = 0, size = 4, type = 0;
    WCHAR name[16];
    // The enumerate calls overwrite `nameSize` with the length they wrote, so each of them resets
    // it to the buffer's 16 characters first.
    DWORD nameSize = 16;
    // Each case pairs the function name that FailCall matches with one call of that function on
    // the open key.
    struct Case {
        const char* function;
        std::function<LONG()> call;
    };
    const Case cases[] = {
        {"RegOpenKeyExW",
         [&] {
             HKEY k = nullptr;
             // A null subkey opens a second handle to the same key. It is closed on success so the
             // open-key count does not drift across cases.
             LONG rc = RegOpenKeyExW(key, nullptr, 0, KEY_READ, &k);
             if (rc == ERROR_SUCCESS)
                 RegCloseKey(k);
             return rc;
         }},
        {"RegCreateKeyExW",
         [&] {
             HKEY k = nullptr;
             LONG rc = RegCreateKeyExW(key, L"c", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr);
             if (rc == ERROR_SUCCESS)
                 RegCloseKey(k);
             return rc;
         }},
        {"RegQueryValueExW", [&] { return RegQueryValueExW(key, L"v", nullptr, &type, nullptr, &size); }},
        {"RegSetValueExW",
         [&] { return RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4); }},
        {"RegGetValueW",
         [&] { return RegGetValueW(key, nullptr, L"v", RRF_RT_ANY, nullptr, nullptr, &size); }},
        {"RegEnumKeyExW",
         [&] {
             nameSize = 16;
             LONG rc = RegEnumKeyExW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
             // An empty key would answer ERROR_NO_MORE_ITEMS, so that case is treated as success.
             // Only the injected code counts as a failure.
             return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
         }},
        {"RegEnumValueW",
         [&] {
             nameSize = 16;
             return RegEnumValueW(key, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
         }},
        {"RegDeleteValueW", [&] { return RegDeleteValueW(key, L"v"); }},
        {"RegDeleteKeyW", [&] { return RegDeleteKeyW(key, L"c"); }},
        {"RegDeleteTreeW", [&] { return RegDeleteTreeW(key, L"c"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // What the deleting calls remove is there for the failed and for the successful call.
        ASSERT_TRUE(sim::CreateRegistryKey(std::wstring(kPolicy) + L"\\c"));
        ASSERT_TRUE(sim::SetRegistryDword(kPolicy, L"v", 1));
        // As the two checks show, this makes exactly the next call of that function fail with the
        // given code. The call after it goes through normally.
        sim::FailCall(c.function, 1, ERROR_REGISTRY_IO_FAILED);
        EXPECT_EQ(c.call(), ERROR_REGISTRY_IO_FAILED);
        EXPECT_EQ(c.call(), ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

TEST_F(MachineRegistry, EventLogKeepsEntriesOfEveryProcess) {
    // The null server name is the local machine; the source name is free text that the entry
    // records.
    HANDLE source = RegisterEventSourceW(nullptr, L"Brenlow");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(sim::OpenEventSourceCount(), 1u);
    // Two strings are sent, the second one empty, to show that an empty string is kept as an entry
    // of its own.
    LPCWSTR strings[] = {L"2015/03/02 09:05:03.007|00001A2B|Error      |A::B|x y", L""};
    BYTE data[] = {0xde, 0xad};
    // Arguments in order: category 3, event id 5, no user SID, 2 strings, 2 bytes of raw data.
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 5, nullptr, 2, 2, strings, data));
    InOtherProcess([] {
        HANDLE other = RegisterEventSourceW(nullptr, L"Tarnwell");
        LPCWSTR line[] = {L"from the service"};
        if (!other || !ReportEventW(other, EVENTLOG_INFORMATION_TYPE, 0, 3, nullptr, 1, 0, line, nullptr))
            ::_exit(1);
        DeregisterEventSource(other);
    });
    // Entries from both processes are kept in the order they were reported.
    auto entries = sim::EventLogEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, L"Brenlow");
    EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[0].category, 3);
    EXPECT_EQ(entries[0].eventId, 5u);
    EXPECT_EQ(entries[0].strings, (std::vector<std::wstring>{strings[0], L""}));
    EXPECT_EQ(entries[0].data, (std::vector<std::uint8_t>{0xde, 0xad}));
    EXPECT_EQ(entries[1].source, L"Tarnwell");
    EXPECT_EQ(entries[1].strings, std::vector<std::wstring>{L"from the service"});
    // Each entry records the process that wrote it, so the parent's and the child's must differ.
    EXPECT_NE(entries[1].processId, entries[0].processId);

    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_EQ(sim::OpenEventSourceCount(), 0u);
    SetLastError(0);
    // A handle that has been deregistered is rejected with ERROR_INVALID_HANDLE and adds no entry;
    // a null handle is rejected as well.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
}

TEST_F(MachineRegistry, EventSourceRegistrationCanBeMadeToFail) {
    sim::FailCall("RegisterEventSourceW", 1, ERROR_ACCESS_DENIED);
    // The injected failure returns a null handle and sets the last error to the injected code.
    EXPECT_EQ(RegisterEventSourceW(nullptr, L"Brenlow"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Only one failure was asked for, so this registration succeeds.
    HANDLE source = RegisterEventSourceW(nullptr, L"Brenlow");
    sim::FailCall("ReportEventW", 1, ERROR_DISK_FULL);
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
    // A report that failed leaves nothing in the log.
    EXPECT_TRUE(sim::EventLogEntries().empty());
    DeregisterEventSource(source);
}

TEST_F(MachineRegistry, DebuggerOutputIsCapturedAcrossProcesses) {
    OutputDebugStringW(L"A::B : wide \x00e9\r\n");
    // The narrow text is read as UTF-8 where its bytes form a sequence. The lone 0xff byte, which
    // does not, comes out as the character of the same number, as the expected list shows.
    OutputDebugStringA("C::D : narrow \xc3\xa9 \xff\r\n");
    InOtherProcess([] { OutputDebugStringW(L"child\r\n"); });
    EXPECT_EQ(sim::DebuggerOutput(),
              (std::vector<std::wstring>{L"A::B : wide \x00e9\r\n", L"C::D : narrow \x00e9 \x00ff\r\n",
                                         L"child\r\n"}));
    // Capturing the output does not make a debugger appear present.
    EXPECT_FALSE(IsDebuggerPresent());
}

TEST_F(MachineRegistry, ConsoleOutputGoesToTheCaptureAsWritten) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    // 65001 is the UTF-8 code page; setting it must succeed even though the capture keeps wide
    // text.
    EXPECT_TRUE(SetConsoleOutputCP(65001));
    const std::wstring text = L"Options:\n -install  to install the service.\r\n";
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr));
    // `written` counts characters, not bytes.
    EXPECT_EQ(written, text.size());
    // The text is captured exactly as written, with the mixed "\n" and "\r\n" endings left alone.
    EXPECT_EQ(sim::ConsoleOutput(), text);

    // A handle value that GetStdHandle did not return is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(
        WriteConsoleW(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234)), L"x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FreeConsole());
    // Once the console is freed, the old output handle no longer writes.
    EXPECT_FALSE(WriteConsoleW(out, L"x", 1, &written, nullptr));
    EXPECT_TRUE(AllocConsole());
    // A second AllocConsole fails, because the process already has a console.
    EXPECT_FALSE(AllocConsole());
    // None of the failed writes added anything to the capture.
    EXPECT_EQ(sim::ConsoleOutput(), text);
}

// ---- a registry file that cannot be read whole ---------------------------------------------------------

namespace {

// Reads the file's bytes unchanged; a missing file gives "".
std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file with `content`, byte for byte.
void WriteAll(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

// 1 for the line that holds `at`.
std::size_t LineOf(const std::string& content, std::size_t at) {
    return static_cast<std::size_t>(
               std::count(content.begin(), content.begin() + static_cast<long>(at), '\n')) +
           1;
}

// One way of damaging the text registry file, named so that gtest can label each instance.
struct Damage {
    const char* name;
    // Damages the file's content; answers the line the report names.
    std::size_t (*apply)(std::string& content);
};

const Damage kDamages[] = {
    {"CutMidLine",
     [](std::string& c) {
         c.resize(c.size() - 3);
         return LineOf(c, c.size());
     }},
    {"CrLfLineEnds",
     [](std::string& c) {
         std::string out;
         for (char ch : c)
             out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         c = out;
         return std::size_t{1};
     }},
    {"OneBadEscape",
     [](std::string& c) {
         // Only the "With%{20}Space" key line holds this escape, and that line is 4. A non-hex
         // digit makes the escape invalid.
         auto at = c.find("%{20}");
         c.replace(at, 5, "%{2g}");
         return LineOf(c, at);
     }},
    {"KeyWithAnEmptyName",
     [](std::string& c) {
         // The appended key path ends in an empty component.
         c += "K =HKEY_LOCAL_MACHINE =SOFTWARE =\n";
         // Offset size - 1 is the appended line's own newline, so the count of earlier newlines is
         // 5 and the reported line is 6.
         return LineOf(c, c.size() - 1);
     }},
    {"ValueBeforeAnyKey",
     [](std::string& c) {
         // A value record placed first has no key to belong to.
         c = "V =x 4 =01000000\n" + c;
         return std::size_t{1};
     }},
    {"KeyDeeperThanTheRegistryHolds",
     [](std::string& c) {
         std::string line = "K =HKEY_LOCAL_MACHINE";
         // 20000 components after the root is far beyond the 512 levels that the last test shows
         // the registry accepts.
         for (int i = 0; i < 20000; ++i)
             line += " =k";
         c += line + "\n";
         return LineOf(c, c.size() - 1);
     }},
    {"UnknownRecord",
     [](std::string& c) {
         c += "\n";
         return LineOf(c, c.size() - 1);
     }},
    {"KeyNameStartingWithNul", // its name would read as empty: a walk of the tree would open it for ever
     [](std::string& c) {
         c += "K =HKEY_LOCAL_MACHINE =SOFTWARE =%{0}x\n";
         return LineOf(c, c.size() - 1);
     }},
};

// The registry of a machine folder that an older build wrote, as text.
const char* const kOlderHive = "K =HKEY_LOCAL_MACHINE\n"
                               "K =HKEY_LOCAL_MACHINE =SOFTWARE\n"
                               "K =HKEY_LOCAL_MACHINE =SOFTWARE =Morvane\n"
                               "K =HKEY_LOCAL_MACHINE =SOFTWARE =Morvane =With%{20}Space\n"
                               "V =Kept 4 =07000000\n";

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Damage& damage, std::ostream* os) {
    *os << damage.name;
}

// Runs the damaged-file test once for each entry of kDamages, on the MachineRegistry fixture.
class DamagedRegistry : public MachineRegistry, public ::testing::WithParamInterface<Damage> {};

// The key of the text hive whose name holds the %{20} escape, written here with a plain space, as
// the reads below expect.
const wchar_t* const kSpaced = L"HKLM\\SOFTWARE\\Morvane\\With Space";

} // namespace

TEST_P(DamagedRegistry, IsReportedAndNeverRewritten) {
    const auto older = m_machine.Dir() / "older";
    // The test builds its own machine folder holding only a text hive, so the fixture's folder
    // stays untouched.
    const auto hiveFile = older / "registry" / "hive.txt";
    std::filesystem::create_directories(hiveFile.parent_path());
    const std::string whole = kOlderHive;
    std::string damaged = whole;
    const std::size_t line = GetParam().apply(damaged);
    WriteAll(hiveFile, damaged);
    sim::UseMachine(older);

    HKEY key = nullptr;
    // With the file damaged, every call that touches the registry answers ERROR_BADDB. That
    // includes HKEY_CURRENT_USER, whose hive is not in the damaged text at all.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\With Space", 0, KEY_READ, &key),
              ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"Software\\New", L"V", 1), ERROR_BADDB);
    EXPECT_FALSE(sim::SetRegistryDword(kSpaced, L"Other", 1));
    // The value that the undamaged part of the file holds is not served either: the file is used
    // whole or not at all.
    EXPECT_FALSE(sim::GetRegistryDword(kSpaced, L"Kept"));
    EXPECT_TRUE(sim::RegistrySubkeys(L"HKLM\\SOFTWARE").empty());
    // A second program on the same folder is refused as well; its exit code 1 marks a write that
    // went through.
    InOtherProcess([] {
        if (sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Child", L"V", 1))
            ::_exit(1);
    });
    // Nothing was written back: the damaged bytes are still the file's content.
    EXPECT_EQ(ReadAll(hiveFile), damaged);

    // The report names the file, a closing quote, "is damaged at line" and the line number that
    // `apply` returned, followed by " (" and a reason.
    const std::wstring where = L"hive.txt\" is damaged at line " + std::to_wstring(line) + L" (";
    auto output = sim::DebuggerOutput();
    // Exactly one debugger line may carry that text, although the registry was reached many times
    // above.
    EXPECT_EQ(std::count_if(output.begin(), output.end(),
                            [&](const std::wstring& text) { return text.find(where) != std::wstring::npos; }),
              1)
        << "not one report naming " << std::string(where.begin(), where.end());

    WriteAll(hiveFile, whole); // mended by hand: read again at the next access
    // Without UseMachine or a reload, the next access picks up the mended file.
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Kept"), 7u);
    EXPECT_TRUE(sim::SetRegistryDword(kSpaced, L"Other", 1));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRegistry, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

// A file of the machine's registry that is a folder, or a store that is not a database: every program
// reports it once, naming the file, and the registry answers ERROR_BADDB with nothing written.
TEST_F(MachineRegistry, AStoreOrFileThatCannotBeReadIsReportedAsDamaged) {
    struct Case {
        const char* file;
        bool folder;
        const wchar_t* report;
    };
    // Each case places the named registry file either as a directory or as a 4096-byte run of 'x'.
    // The expected report differs between the text files ("is damaged") and the database ("cannot
    // be used").
    const Case cases[] = {
        {"hive.txt", true, L"hive.txt\" is damaged (it is not a file)"},
        {"volatile.txt", true, L"volatile.txt\" is damaged (it is not a file)"},
        {"hive.db", true, L"hive.db\" cannot be used (it is not a file)"},
        {"hive.db", false, L"hive.db\" cannot be used (file is not a database)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.folder ? " as a folder" : " as garbage"));
        // A fresh folder per case means each report and each file path belongs to that case alone.
        const auto dir = m_machine.Dir() / ("case" + std::to_string(n++));
        const auto file = dir / "registry" / c.file;
        // For a directory case the registry file's own path is created as a directory. Otherwise
        // only its parent is created, and the garbage is written next.
        std::filesystem::create_directories(c.folder ? file : file.parent_path());
        if (!c.folder)
            WriteAll(file, std::string(4096, 'x'));
        sim::UseMachine(dir);

        // Even the standard keys are missing, since nothing was read.
        EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE"));
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"V", 1), ERROR_BADDB);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_BADDB);
        // The directory is left in place and the garbage file keeps its bytes; the checks below
        // confirm nothing was overwritten.
        EXPECT_EQ(std::filesystem::is_directory(file), c.folder);
        if (!c.folder) {
            EXPECT_EQ(ReadAll(file), std::string(4096, 'x'));
        }
        auto output = sim::DebuggerOutput();
        // The report must name both the reason and the full path of the file, and it must do so
        // exactly once.
        EXPECT_EQ(std::count_if(output.begin(), output.end(),
                                [&](const std::wstring& text) {
                                    return text.find(c.report) != std::wstring::npos &&
                                           text.find(file.wstring()) != std::wstring::npos;
                                }),
                  1);

        std::filesystem::remove_all(file); // mended by hand
        // With the obstacle removed, the next call sets up a new store in the same folder, without
        // a reload.
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"V", 1), ERROR_SUCCESS);
    }
}

// ---- the store beside other programs: a busy store is not a damaged one, a damaged one is found --------

namespace {

// A connection of the test's own to a registry database, as a person in the sqlite3 shell has one.
class Shell {
public:
    // Opened read-write without SQLITE_OPEN_CREATE, so a missing database file makes the EXPECT
    // fail instead of creating a file.
    explicit Shell(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    }
    // Closing drops any transaction that is still open, which releases the lock it holds.
    ~Shell() { sqlite3_close_v2(m_db); }
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // True only if every statement in `sql` ran; errors are not kept.
    bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // The first column of the first row ("" when there is none or the statement fails).
    std::string Text(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string text;
        // A NULL first column gives "", the same as no row.
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // sqlite3_finalize accepts a null statement, so it is also safe after a failed prepare.
        sqlite3_finalize(stmt);
        return text;
    }

private:
    sqlite3* m_db = nullptr;
};

// The registry's busy bound shortened for a test.
class ShortBusyBound {
public:
    // SetRegistryBusyBound hands back the bound it replaced. That earlier bound is stored so that
    // the destructor can put it back after the test.
    explicit ShortBusyBound(std::chrono::milliseconds bound) : m_before(sim::SetRegistryBusyBound(bound)) {}
    ~ShortBusyBound() { sim::SetRegistryBusyBound(m_before); }
    ShortBusyBound(const ShortBusyBound&) = delete;
    ShortBusyBound& operator=(const ShortBusyBound&) = delete;

private:
    std::chrono::milliseconds m_before;
};

// How many lines of the machine's debugger output name the store as damaged or unusable.
long DamageReports() {
    // Counts only lines that carry both "hive.db" and "ERROR_BADDB", so reports about the text
    // files are not counted.
    auto output = sim::DebuggerOutput();
    return std::count_if(output.begin(), output.end(), [](const std::wstring& text) {
        return text.find(L"hive.db") != std::wstring::npos && text.find(L"ERROR_BADDB") != std::wstring::npos;
    });
}

} // namespace

// Programs that start together on a new machine folder (without a store, or with the empty file of a new
// machine) all set the store up or wait for the one that does: every first call answers, nothing is
// reported damaged.
TEST_F(MachineRegistry, ProgramsStartingTogetherOnANewMachineAllAnswer) {
    // 8 programs per round, 50 rounds, for each of the 2 starting states: 100 folders, named new0
    // to new99.
    constexpr int kPrograms = 8;
    constexpr int kRounds = 50;
    int round = 0;
    for (bool emptyFile : {false, true}) {
        for (int r = 0; r < kRounds; ++r) {
            SCOPED_TRACE((emptyFile ? "an empty store, round " : "no store, round ") + std::to_string(r));
            const auto dir = m_machine.Dir() / ("new" + std::to_string(round++));
            std::filesystem::create_directories(dir / "registry");
            if (emptyFile)
                WriteAll(dir / "registry" / "hive.db", "");
            int start[2];
            // The pipe is a start gate. Every child blocks in read until the parent closes the
            // write end, and then all of them get end-of-file together.
            ASSERT_EQ(::pipe(start), 0);
            std::vector<pid_t> children;
            for (int i = 0; i < kPrograms; ++i) {
                pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    ::close(start[1]);
                    char go = 0;
                    // Only an interrupted read is retried. Either 0 (end-of-file) or a real error
                    // lets the child go on.
                    while (::read(start[0], &go, 1) < 0 && errno == EINTR) {
                    }
                    sim::UseMachine(dir); // a program that starts on the machine (its first registry write)
                    const std::wstring name = L"P" + std::to_wstring(i);
                    // Each child writes a different value name, so the final count shows whether
                    // any write was lost.
                    LONG rc = SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Started", name.c_str(), 1);
                    ::_exit(rc == ERROR_SUCCESS ? 0 : rc == ERROR_BADDB ? 9 : 1);
                }
                children.push_back(pid);
            }
            ::close(start[0]);
            ::close(start[1]); // every program starts now
            // Every child is reaped before the folder is read back, so all eight writes are
            // already done.
            for (pid_t child : children) {
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), 0) << "9: ERROR_BADDB";
            }
            sim::UseMachine(dir);
            // All 8 names, P0 to P7, must be in the store.
            EXPECT_EQ(sim::RegistryValueNames(L"HKLM\\SOFTWARE\\Started").size(), std::size_t{kPrograms});
            EXPECT_EQ(DamageReports(), 0);
            // After a failing round the remaining rounds are skipped, so one race does not flood
            // the output.
            if (HasFailure())
                break;
        }
    }
    // Points back at the fixture's folder, leaving the last round's folder unused.
    sim::UseMachine(m_machine.Dir());
}

// Another program holds the store's write lock (a long write, a person in the sqlite3 shell, a stopped
// program): a program that starts then reads the last committed state at once; a write waits the busy bound
// and answers ERROR_REGISTRY_IO_FAILED; nothing is reported damaged, and once the lock goes all works.
TEST_F(MachineRegistry, AWriteLockHeldElsewhereDelaysNoReadAndFailsAWriteOnlyAfterTheBusyBound) {
    // The row must exist before the other connection opens, so that its UPDATE has something to
    // change.
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", L"V", 1), ERROR_SUCCESS);
    Shell other(m_machine.Dir() / "registry" / "hive.db");
    // BEGIN IMMEDIATE takes the write lock at once, and the uncommitted UPDATE turns V into 2.
    // Readers are expected to keep seeing the committed 1.
    ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE; UPDATE vals SET data = x'02000000' WHERE fold = 'V';"));

    sim::ReloadRegistry(); // a program that starts now
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Held", L"V"), 1u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // This limit catches a read that waited for the lock, since the message gives the default busy
    // bound as 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "the busy bound is 60 s";

    const auto bound = std::chrono::milliseconds(200);
    // With the bound at 200 ms, the write's wait is measured without the test taking a minute.
    ShortBusyBound shortBound(bound);
    const auto writing = std::chrono::steady_clock::now();
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", L"W", 1), ERROR_REGISTRY_IO_FAILED);
    // The refusal comes only after at least the bound has passed, which shows the write waited
    // rather than failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - writing, bound);
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Held", L"V"), 1u);
    // The failed write left nothing behind, and the held value still reads as committed.
    EXPECT_FALSE(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Held", L"W"));
    EXPECT_EQ(DamageReports(), 0);

    ASSERT_TRUE(other.Exec("COMMIT"));
    // A row edited by hand is not in the store's change log: a program that starts after it sees it.
    sim::ReloadRegistry();
    // Reload first, since the row was changed outside the registry code.
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Held", L"V"), 2u); // the other program's write
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Held", L"W", 1), ERROR_SUCCESS);
    EXPECT_EQ(DamageReports(), 0);
}

// Setting up a new store needs its lock too: held elsewhere past the busy bound, the call answers
// ERROR_REGISTRY_IO_FAILED with nothing reported, and the next call after it goes sets the store up.
TEST_F(MachineRegistry, SettingUpANewStoreWaitsForItsLockWithinTheBusyBound) {
    const auto dir = m_machine.Dir() / "new";
    // An empty file with no other content in the folder is a new machine, so the first call has to
    // set the store up under its lock.
    const auto file = dir / "registry" / "hive.db";
    std::filesystem::create_directories(file.parent_path());
    WriteAll(file, "");
    // The connection is held in a unique_ptr so that it can be closed in the middle of the test,
    // releasing the lock.
    auto other = std::make_unique<Shell>(file);
    // A bare BEGIN IMMEDIATE holds the write lock even with no statement after it.
    ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE"));
    ShortBusyBound shortBound(std::chrono::milliseconds(200));
    sim::UseMachine(dir); // its framework registration is not written either

    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"V", 1), ERROR_REGISTRY_IO_FAILED);
    HKEY key = nullptr;
    // Reads fail too here, since there is no set-up store yet to read.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(DamageReports(), 0);

    // Closing the connection ends its transaction, and with it the lock.
    other.reset();
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"V", 1), ERROR_SUCCESS);
    // The standard keys exist once the set-up has gone through.
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Classes"));
    EXPECT_EQ(DamageReports(), 0);
    sim::UseMachine(m_machine.Dir());
}

namespace {

// A machine whose registry holds some keys and values, its store closed (every program of it ended).
std::filesystem::path UsedMachine(const std::filesystem::path& dir) {
    // Writes 40 keys with 5 values each, 200 values in all; value v of key k holds k × v, so
    // Key1's Value1 holds 1.
    sim::UseMachine(dir);
    for (int k = 0; k < 40; ++k) {
        const std::wstring path = L"HKLM\\SOFTWARE\\Used\\Key" + std::to_wstring(k);
        for (int v = 0; v < 5; ++v)
            EXPECT_TRUE(
                sim::SetRegistryDword(path, L"Value" + std::to_wstring(v), static_cast<DWORD>(k * v)));
    }
    // The folder then holds debugger output too, so it is more than an empty registry.
    OutputDebugStringW(L"the machine has run\n");
    sim::UseMachine(dir.parent_path()); // the last connection goes: the journal is in the file
    return dir / "registry" / "hive.db";
}

// Whether SQLite's integrity check of the file passes.
bool IntegrityHolds(const std::filesystem::path& file) {
    // Opens the file read-write, which fails the EXPECT in Shell if the file is missing.
    Shell shell(file);
    return shell.Text("PRAGMA integrity_check") == "ok";
}

} // namespace

// A store that SQLite finds damaged, or an empty one in a machine folder that has been used, is reported once
// by a program that opens it, naming the file; every call answers ERROR_BADDB and the file stays as it is.
TEST_F(MachineRegistry, ADamagedStoreIsFoundWhenOpenedReportedOnceAndRefused) {
    struct Case {
        const char* name;
        void (*damage)(const std::filesystem::path& file);
    };
    const Case cases[] = {
        {"an index page garbled",
         [](const std::filesystem::path& file) {
             long page = 0;
             long size = 0;
             {
                 Shell shell(file);
                 // The index's root page number is found first, so that the damage lands on a page
                 // the store is known to use.
                 page =
                     std::stol(shell.Text("SELECT rootpage FROM sqlite_schema WHERE name = 'keys_parent'"));
                 size = std::stol(shell.Text("PRAGMA page_size"));
             }
             std::string content = ReadAll(file);
             // Only the second half of that page is overwritten. With page 3 and a page size of
             // 4096, bytes 10240 to 12287 get the low byte of offset × 37.
             for (long at = (page - 1) * size + size / 2; at < page * size; ++at)
                 content[static_cast<std::size_t>(at)] = static_cast<char>(at * 37);
             WriteAll(file, content);
         }},
        {"cut to nothing", [](const std::filesystem::path& file) { WriteAll(file, ""); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = UsedMachine(m_machine.Dir() / ("case" + std::to_string(n++)));
        c.damage(file);
        const std::string damaged = ReadAll(file);
        // An empty file passes the check as a new database, so only the garbled case can be
        // checked through SQLite.
        if (!damaged.empty()) {
            ASSERT_FALSE(IntegrityHolds(file));
        }
        // file.parent_path().parent_path() is the machine folder, two levels above
        // registry/hive.db.
        sim::UseMachine(file.parent_path().parent_path());

        EXPECT_FALSE(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Used\\Key1", L"Value1"));
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Used", 0, KEY_READ, &key), ERROR_BADDB);
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Used\\Key1", L"New", 1), ERROR_BADDB);
        // A second program opening the same damaged store is refused too.
        InOtherProcess([] {
            if (sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Child", L"V", 1))
                ::_exit(1);
        });
        EXPECT_EQ(ReadAll(file), damaged);
        // Across both processes, the damage is reported exactly once.
        EXPECT_EQ(DamageReports(), 1);
    }
    sim::UseMachine(m_machine.Dir());
}

// Bytes of a store damaged one at a time at places a seeded draw picks: wherever SQLite's integrity check
// fails, the registry refuses the store; wherever it holds, the registry reads it.
TEST_F(MachineRegistry, AStoreWithADamagedByteIsRefusedWheneverSQLiteFindsIt) {
    const auto file = UsedMachine(m_machine.Dir() / "used");
    const std::string whole = ReadAll(file);
    // A fixed seed makes the same 60 offsets and masks come up on every run, so a failure can be
    // repeated.
    std::mt19937 draw(42);
    int refused = 0;
    for (int i = 0; i < 60; ++i) {
        std::string content = whole;
        const std::size_t at = draw() % content.size();
        // The mask runs from 1 to 255, so the chosen byte always changes.
        content[at] = static_cast<char>(content[at] ^ static_cast<char>(1 + draw() % 255));
        SCOPED_TRACE("byte " + std::to_string(at));
        const auto dir = m_machine.Dir() / ("damaged" + std::to_string(i));
        std::filesystem::create_directories(dir / "registry");
        WriteAll(dir / "registry" / "hive.db", content);
        // An extra file marks the folder as used, so an empty or damaged store is not taken for a
        // new machine.
        WriteAll(dir / "ran", "the machine has run");
        const bool holds = IntegrityHolds(dir / "registry" / "hive.db");
        sim::UseMachine(dir);
        HKEY key = nullptr;
        // rc is checked only where SQLite finds the damage; where the check passes, any answer is
        // accepted and the key is just closed.
        const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key);
        if (rc == ERROR_SUCCESS)
            RegCloseKey(key);
        if (!holds) {
            ++refused;
            EXPECT_EQ(rc, ERROR_BADDB);
            EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"V", 1), ERROR_BADDB);
            EXPECT_EQ(DamageReports(), 1);
        }
    }
    // With seed 42 the draw must hit at least 10 damages that SQLite can see.
    EXPECT_GE(refused, 10) << "too few damages that SQLite finds for the test to say much";
    sim::UseMachine(m_machine.Dir());
}

// An empty store in a machine folder that holds nothing else is a new machine.
TEST_F(MachineRegistry, AnEmptyStoreInANewMachineFolderIsANewMachine) {
    const auto dir = m_machine.Dir() / "new";
    std::filesystem::create_directories(dir / "registry");
    // The folder holds only this empty file, with nothing else beside it.
    WriteAll(dir / "registry" / "hive.db", "");
    sim::UseMachine(dir);
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Classes"));
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", L"V", 1), ERROR_SUCCESS);
    EXPECT_EQ(DamageReports(), 0);
    sim::UseMachine(m_machine.Dir());
}

TEST_F(MachineRegistry, ReloadReadsTheFolderAgain) {
    const auto dir = m_machine.Dir() / "registry";
    ASSERT_TRUE(sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Before", L"V", 1));
    // Another registry replaces the folder's contents: the store is deleted and the text hive is
    // written in its place.
    std::filesystem::remove_all(dir); // another registry in the folder
    std::filesystem::create_directories(dir);
    WriteAll(dir / "hive.txt", kOlderHive);
    sim::ReloadRegistry();
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Kept"), 7u);
    // The previous store's key is gone, so nothing cached in the process survived the reload.
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Before"));
    ASSERT_TRUE(sim::SetRegistryDword(kSpaced, L"Added", 1));
    sim::ReloadRegistry();
    // A second reload reads the store that the text was carried into, and the added value is
    // there.
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Added"), 1u) << "the store it was carried into";
}

TEST_F(MachineRegistry, TheTextOfAnOlderBuildIsReadOnceAndCarriedOver) {
    const auto older = m_machine.Dir() / "older";
    const auto dir = older / "registry";
    std::filesystem::create_directories(dir);
    WriteAll(dir / "hive.txt", kOlderHive);
    // Volatile keys have their own text file.
    WriteAll(dir / "volatile.txt", "K =HKEY_LOCAL_MACHINE =SOFTWARE =Morvane =Run\nV =Pid 4 =2a000000\n");
    sim::UseMachine(older);
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Kept"), 7u);
    // The first write triggers the carry-over: both text files are taken into the store and then
    // deleted.
    ASSERT_TRUE(sim::SetRegistryDword(kSpaced, L"Added", 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "hive.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "volatile.txt"));
    sim::UseMachine(older); // the next program reads the store
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Kept"), 7u);
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Added"), 1u);
    // The key from volatile.txt is still volatile in the store, and its value survives a reload.
    EXPECT_TRUE(sim::IsRegistryKeyVolatile(L"HKLM\\SOFTWARE\\Morvane\\Run"));
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Morvane\\Run", L"Pid"), 42u);
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Classes")); // the standard keys

    sim::Restart();
    // Like any volatile key, the carried-over one is dropped at restart.
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Morvane\\Run"));
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Kept"), 7u);
}

// A key's last-write time is the machine's time of its last change, kept in the store.
TEST_F(MachineRegistry, KeysKeepTheirLastWriteTime) {
    // Packs the key's FILETIME into 100-ns ticks. It stays 0 if the key cannot be opened, which
    // makes the comparisons below fail.
    auto lastWrite = [](LPCWSTR path) {
        HKEY key = nullptr;
        FILETIME time{};
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, &time);
            RegCloseKey(key);
        }
        return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // The machine's clock is read before the write, so the write time cannot be earlier.
    const ULONGLONG before = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Timed", L"v", 1), ERROR_SUCCESS);
    const ULONGLONG written = lastWrite(L"SOFTWARE\\Timed");
    EXPECT_GE(written, before);
    EXPECT_GE(lastWrite(L"SOFTWARE"), before); // a subkey created is a change of its parent
    sim::UseMachine(m_machine.Dir());
    // The time is read back from the store after reloading, not recomputed.
    EXPECT_EQ(lastWrite(L"SOFTWARE\\Timed"), written);
}

TEST_F(MachineRegistry, KeepsWindowsLimitsOfDepthAndNames) {
    std::wstring path = L"SOFTWARE";
    // SOFTWARE plus the 511 added "k" components make 512 levels under HKLM, the deepest this
    // registry accepts.
    for (int level = 2; level <= 512; ++level)
        path += L"\\k";
    HKEY deepest = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &deepest, nullptr),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    // A 513th level is refused with ERROR_INVALID_PARAMETER, whether it is asked for relative to
    // the deepest key, as a full path or through the sim helper.
    EXPECT_EQ(RegCreateKeyExW(deepest, L"one-more", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (path + L"\\one-more").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(sim::CreateRegistryKey(L"HKLM\\" + path + L"\\one-more"));
    const DWORD one = 1;
    // A value can still be set at the deepest level.
    EXPECT_EQ(RegSetValueExW(deepest, L"Deep", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(deepest);

    const std::wstring longest(255, L'n');
    // A key name of 255 characters is accepted; 256 characters are refused.
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + longest).c_str(), L"V", 1), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + longest + L"n").c_str(), L"V", 1),
              ERROR_INVALID_PARAMETER);
    // A value name of 16383 characters is accepted; 16384 characters are refused.
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Names", std::wstring(16383, L'v').c_str(), 1),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Names", std::wstring(16384, L'v').c_str(), 1),
              ERROR_INVALID_PARAMETER);

    sim::Restart(); // the deepest key and the longest names come back from the file
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\" + path, L"Deep"), 1u);
    EXPECT_EQ(sim::RegistryValueNames(L"HKLM\\SOFTWARE\\Names"),
              std::vector<std::wstring>{std::wstring(16383, L'v')});
    // Deleting the tree removes all 511 nested levels at once.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\k"), ERROR_SUCCESS);
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\k"));
}
