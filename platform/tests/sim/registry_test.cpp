// The machine's registry, event log, debugger output and console as tests observe and steer them:
// persistence in the machine folder, other processes, restart, faults, counters and captures.
#include <windows.h>
#include <wincon.h>

#include <sim/captures.h>
#include <sim/process.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

class MachineRegistry : public SimTest {
protected:
    // Runs `body` in a child process on the same machine (another program of the notebook).
    static void InOtherProcess(const std::function<void()>& body) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    static LONG SetDword(HKEY root, LPCWSTR path, LPCWSTR name, DWORD value, DWORD options = 0) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (rc)
            return rc;
        rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), sizeof value);
        RegCloseKey(key);
        return rc;
    }
};

const wchar_t* const kPolicy = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Morvane\\Sarvex";

} // namespace

TEST_F(MachineRegistry, NewMachineHasTheStandardKeysOnly) {
    for (const wchar_t* path :
         {L"HKLM\\SOFTWARE\\Classes", L"HKLM\\SYSTEM", L"HKU\\.DEFAULT", L"HKCU\\Software"})
        EXPECT_TRUE(sim::RegistryKeyExists(path)) << std::wstring(path).size();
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
    ASSERT_EQ(RegQueryValueExW(key, L"loggingtype", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(text), L"event|debug");
    EXPECT_EQ(size, 12 * sizeof(WCHAR));
    RegCloseKey(key);

    ASSERT_EQ(
        SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", L"AlwaysRefreshBiosData", 0),
        ERROR_SUCCESS);
    EXPECT_EQ(sim::GetRegistryDword(kPolicy, L"AlwaysRefreshBiosData"), 0u);
    EXPECT_EQ(sim::GetRegistryString(kPolicy, L"TellwisePmc"), std::nullopt);
    EXPECT_EQ(sim::RegistryValueNames(kPolicy),
              (std::vector<std::wstring>{L"LoggingType", L"TellwisePmc", L"AlwaysRefreshBiosData"}));
}

TEST_F(MachineRegistry, ClassesRootIsTheMachineClassesKeyAndCurrentUserTheUsersHive) {
    ASSERT_EQ(SetDword(HKEY_CLASSES_ROOT, L"AppID\\{0018752E-7735-4B30-9DA9-4A01F024F270}", L"x", 1),
              ERROR_SUCCESS);
    EXPECT_TRUE(sim::RegistryKeyExists(
        L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\AppID\\{0018752E-7735-4B30-9DA9-4A01F024F270}"));

    ASSERT_EQ(
        SetDword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Ondrel\\ScreenControl", L"LastScreenOrientation", 5),
        ERROR_SUCCESS);
    EXPECT_EQ(sim::GetRegistryDword(std::wstring(L"HKU\\") + sim::kInteractiveUserSid +
                                        L"\\Software\\Morvane\\Ondrel\\ScreenControl",
                                    L"LastScreenOrientation"),
              5u);

    sim::SetCurrentSessionId(0); // a service: its HKEY_CURRENT_USER is LocalSystem's hive
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"Software\\Service", L"v", 2), ERROR_SUCCESS);
    sim::SetCurrentSessionId(1);
    EXPECT_EQ(sim::GetRegistryDword(L"HKEY_USERS\\S-1-5-18\\Software\\Service", L"v"), 2u);
}

TEST_F(MachineRegistry, KeysPersistInTheMachineFolderAndVolatileKeysUntilRestart) {
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept", L"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Kept\\Gone", L"v", 2, REG_OPTION_VOLATILE),
              ERROR_SUCCESS);
    EXPECT_TRUE(sim::IsRegistryKeyVolatile(L"HKLM\\SOFTWARE\\Kept\\Gone"));

    sim::UseMachine(m_machine.Dir()); // the next program on this machine reads the folder afresh
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Kept", L"v"), 1u);
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Kept\\Gone", L"v"), 2u);

    sim::Restart();
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Kept", L"v"), 1u);
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\Kept\\Gone"));
    EXPECT_TRUE(std::filesystem::exists(m_machine.Dir() / "registry" / "hive.txt"));
}

TEST_F(MachineRegistry, NamesAndDataOfAnyTextSurviveTheFiles) {
    const std::wstring odd = L"a b=c%d\\e\nf\t\x00e9\x4e2d\x1f600";
    const std::wstring oddKey = L"k y=%\x00e9";
    ASSERT_TRUE(sim::SetRegistryString(L"HKLM\\SOFTWARE\\" + oddKey, odd, odd));
    ASSERT_TRUE(sim::SetRegistryString(L"HKLM\\SOFTWARE\\" + oddKey, L"", L""));
    ASSERT_TRUE(sim::SetRegistryValue(L"HKLM\\SOFTWARE\\" + oddKey, L"empty", REG_BINARY, nullptr, 0));
    sim::UseMachine(m_machine.Dir());
    const std::wstring path = L"HKLM\\SOFTWARE\\" + oddKey;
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
    EXPECT_EQ(sim::GetRegistryDword(kPolicy, L"Before"), 1u); // loaded into this process
    InOtherProcess([] {
        if (sim::GetRegistryDword(kPolicy, L"Before") != 1u)
            ::_exit(1);
        if (SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", L"FromChild", 7) !=
            ERROR_SUCCESS)
            ::_exit(2);
    });
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"FromChild", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    RegCloseKey(key);
}

TEST_F(MachineRegistry, ConcurrentWritersOfThreadsAndProcessesLoseNothing) {
    auto writeMany = [](const wchar_t* prefix) {
        for (DWORD i = 0; i < 40; ++i) {
            std::wstring name = prefix + std::to_wstring(i);
            if (SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Shared", name.c_str(), i) != ERROR_SUCCESS)
                return false;
        }
        return true;
    };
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
    EXPECT_EQ(sim::RegistryValueNames(L"HKLM\\SOFTWARE\\Shared").size(), 120u);
}

// Each change of the machine's registry rewrites its files and stamps the lock file for the other processes;
// a value written again as it stands changes nothing, so nothing is rewritten (a program that stores the
// same cache entries at every refresh would otherwise pay a rewrite of the whole registry each time).
TEST_F(MachineRegistry, AValueWrittenAgainAsItStandsRewritesNothing) {
    const auto lockFile = m_machine.Dir() / "registry" / "hive.lock";
    auto stamp = [&] {
        std::ifstream in(lockFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", L"v", 1), ERROR_SUCCESS);
    const std::string first = stamp();
    ASSERT_FALSE(first.empty());

    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", L"v", 1), ERROR_SUCCESS);
    EXPECT_EQ(stamp(), first);
    ASSERT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", L"V", 1), ERROR_SUCCESS); // names: any case
    EXPECT_EQ(stamp(), first);

    // The same bytes as another type, and other bytes, are changes.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Again", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const DWORD one = 1;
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
    EXPECT_EQ(value->data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(MachineRegistry, OpenKeysAreCounted) {
    const std::size_t before = sim::OpenRegistryKeyCount();
    HKEY a = nullptr, b = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &a), ERROR_SUCCESS);
    // A refused create opens nothing.
    sim::SetCurrentAccount(sim::Account::User);
    ASSERT_EQ(RegCreateKeyExW(a, L"New", 0, nullptr, 0, KEY_READ, nullptr, &b, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(b, nullptr);
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &b, nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(sim::OpenRegistryKeyCount(), before + 2);
    RegCloseKey(a);
    RegCloseKey(b);
    RegCloseKey(HKEY_LOCAL_MACHINE); // predefined keys are not counted and stay usable
    EXPECT_EQ(sim::OpenRegistryKeyCount(), before);
}

TEST_F(MachineRegistry, InjectedFailuresAreTheFunctionsResult) {
    ASSERT_TRUE(sim::SetRegistryDword(kPolicy, L"v", 1));
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Morvane\\Sarvex", 0, KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    DWORD value = 0, size = 4, type = 0;
    WCHAR name[16];
    DWORD nameSize = 16;
    struct Case {
        const char* function;
        std::function<LONG()> call;
    };
    const Case cases[] = {
        {"RegOpenKeyExW",
         [&] {
             HKEY k = nullptr;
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
        sim::FailCall(c.function, 1, ERROR_REGISTRY_IO_FAILED);
        EXPECT_EQ(c.call(), ERROR_REGISTRY_IO_FAILED);
        EXPECT_EQ(c.call(), ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

TEST_F(MachineRegistry, EventLogKeepsEntriesOfEveryProcess) {
    HANDLE source = RegisterEventSourceW(nullptr, L"Brenlow");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(sim::OpenEventSourceCount(), 1u);
    LPCWSTR strings[] = {L"2015/03/02 09:05:03.007|00001A2B|Error      |A::B|x y", L""};
    BYTE data[] = {0xde, 0xad};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 3, 5, nullptr, 2, 2, strings, data));
    InOtherProcess([] {
        HANDLE other = RegisterEventSourceW(nullptr, L"Tarnwell");
        LPCWSTR line[] = {L"from the service"};
        if (!other || !ReportEventW(other, EVENTLOG_INFORMATION_TYPE, 0, 3, nullptr, 1, 0, line, nullptr))
            ::_exit(1);
        DeregisterEventSource(other);
    });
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
    EXPECT_NE(entries[1].processId, entries[0].processId);

    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_EQ(sim::OpenEventSourceCount(), 0u);
    SetLastError(0);
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
}

TEST_F(MachineRegistry, EventSourceRegistrationCanBeMadeToFail) {
    sim::FailCall("RegisterEventSourceW", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegisterEventSourceW(nullptr, L"Brenlow"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE source = RegisterEventSourceW(nullptr, L"Brenlow");
    sim::FailCall("ReportEventW", 1, ERROR_DISK_FULL);
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 5, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(sim::EventLogEntries().empty());
    DeregisterEventSource(source);
}

TEST_F(MachineRegistry, DebuggerOutputIsCapturedAcrossProcesses) {
    OutputDebugStringW(L"A::B : wide \x00e9\r\n");
    OutputDebugStringA("C::D : narrow \xc3\xa9 \xff\r\n");
    InOtherProcess([] { OutputDebugStringW(L"child\r\n"); });
    EXPECT_EQ(sim::DebuggerOutput(),
              (std::vector<std::wstring>{L"A::B : wide \x00e9\r\n", L"C::D : narrow \x00e9 \x00ff\r\n",
                                         L"child\r\n"}));
    EXPECT_FALSE(IsDebuggerPresent());
}

TEST_F(MachineRegistry, ConsoleOutputGoesToTheCaptureAsWritten) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetConsoleOutputCP(65001));
    const std::wstring text = L"Options:\n -install  to install the service.\r\n";
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
    EXPECT_EQ(sim::ConsoleOutput(), text);

    EXPECT_FALSE(
        WriteConsoleW(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x1234)), L"x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(FreeConsole());
    EXPECT_FALSE(WriteConsoleW(out, L"x", 1, &written, nullptr));
    EXPECT_TRUE(AllocConsole());
    EXPECT_FALSE(AllocConsole());
    EXPECT_EQ(sim::ConsoleOutput(), text);
}

// ---- a registry file that cannot be read whole ---------------------------------------------------------

namespace {

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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
         auto at = c.find("%{20}");
         c.replace(at, 5, "%{2g}");
         return LineOf(c, at);
     }},
    {"KeyWithAnEmptyName",
     [](std::string& c) {
         c += "K =HKEY_LOCAL_MACHINE =SOFTWARE =\n";
         return LineOf(c, c.size() - 1);
     }},
    {"ValueBeforeAnyKey",
     [](std::string& c) {
         c = "V =x 4 =01000000\n" + c;
         return std::size_t{1};
     }},
    {"KeyDeeperThanTheRegistryHolds",
     [](std::string& c) {
         std::string line = "K =HKEY_LOCAL_MACHINE";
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
};

void PrintTo(const Damage& damage, std::ostream* os) {
    *os << damage.name;
}

class DamagedRegistry : public MachineRegistry, public ::testing::WithParamInterface<Damage> {};

const wchar_t* const kSpaced = L"HKLM\\SOFTWARE\\Morvane\\With Space";

} // namespace

TEST_P(DamagedRegistry, IsReportedAndNeverRewritten) {
    ASSERT_TRUE(sim::SetRegistryDword(kSpaced, L"Kept", 7));
    const auto hiveFile = m_machine.Dir() / "registry" / "hive.txt";
    const std::string whole = ReadAll(hiveFile);
    std::string damaged = whole;
    const std::size_t line = GetParam().apply(damaged);
    WriteAll(hiveFile, damaged);
    sim::Restart(); // the next start reads the files again

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\With Space", 0, KEY_READ, &key),
              ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, L"Software\\New", L"V", 1), ERROR_BADDB);
    EXPECT_FALSE(sim::SetRegistryDword(kSpaced, L"Other", 1));
    EXPECT_FALSE(sim::GetRegistryDword(kSpaced, L"Kept"));
    InOtherProcess([] {
        if (sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Child", L"V", 1))
            ::_exit(1);
    });
    EXPECT_EQ(ReadAll(hiveFile), damaged);

    const std::wstring where = L"hive.txt\" is damaged at line " + std::to_wstring(line) + L" (";
    auto output = sim::DebuggerOutput();
    EXPECT_TRUE(std::any_of(output.begin(), output.end(),
                            [&](const std::wstring& text) { return text.find(where) != std::wstring::npos; }))
        << "no report naming " << std::string(where.begin(), where.end());

    WriteAll(hiveFile, whole); // mended by hand: read again at the next access
    EXPECT_EQ(sim::GetRegistryDword(kSpaced, L"Kept"), 7u);
    EXPECT_TRUE(sim::SetRegistryDword(kSpaced, L"Other", 1));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRegistry, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST_F(MachineRegistry, KeepsWindowsLimitsOfDepthAndNames) {
    std::wstring path = L"SOFTWARE";
    for (int level = 2; level <= 512; ++level)
        path += L"\\k";
    HKEY deepest = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &deepest, nullptr),
              ERROR_SUCCESS);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(deepest, L"one-more", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (path + L"\\one-more").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(sim::CreateRegistryKey(L"HKLM\\" + path + L"\\one-more"));
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(deepest, L"Deep", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one),
              ERROR_SUCCESS);
    RegCloseKey(deepest);

    const std::wstring longest(255, L'n');
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + longest).c_str(), L"V", 1), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + longest + L"n").c_str(), L"V", 1),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Names", std::wstring(16383, L'v').c_str(), 1),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Names", std::wstring(16384, L'v').c_str(), 1),
              ERROR_INVALID_PARAMETER);

    sim::Restart(); // the deepest key and the longest names come back from the file
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\" + path, L"Deep"), 1u);
    EXPECT_EQ(sim::RegistryValueNames(L"HKLM\\SOFTWARE\\Names"),
              std::vector<std::wstring>{std::wstring(16383, L'v')});
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\k"), ERROR_SUCCESS);
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\k"));
}
