// Access to the machine's registry by account, as Windows' default registry security gives it: every
// account reads HKEY_LOCAL_MACHINE, only an elevated administrator and LocalSystem write it; a user's own
// hive is the user's; another user's hive is closed to a user who is not elevated. A refusal answers
// ERROR_ACCESS_DENIED and leaves the registry as it was.
#include <windows.h>

#include <sim/process.h>
#include <sim/programs.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The hive of HKEY_USERS that the "OtherUser" case and the standard-user test treat as another
// user's. Only an elevated administrator or LocalSystem has any right on it in the table below.
constexpr wchar_t kOtherUserSid[] = L"S-1-5-21-1085031214-1563985344-725345543-1002";

// One key named twice. root and subKey are passed to the Win32 calls under test, and simPath is
// passed to the sim:: helpers that prepare the key and snapshot it.
struct Hive {
    const char* name;
    HKEY root;
    std::wstring subKey;  // below root: the key the operations work on
    std::wstring simPath; // the same key as the machine's own view names it
};

// How much an account may do on a hive. None refuses every operation, Read allows only the
// operations whose writes is false, and Full allows all of them (see the rule computed in the
// test).
enum class Right { None, Read, Full };

struct AccessCase {
    sim::Account account;
    const char* accountName;
    std::vector<Right> rights; // by hive, in the order of Hives()
};

// Built once and returned by reference, so each index lines up with AccessCase::rights. Hkcu and
// OwnHiveInHku share one simPath: the same key is reached through HKEY_CURRENT_USER and through
// HKEY_USERS by SID. Hkcr's key is prepared under HKLM\SOFTWARE\Classes.
const std::vector<Hive>& Hives() {
    static const std::vector<Hive> hives = {
        {"Hklm", HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvAccess", L"HKLM\\SOFTWARE\\QvAccess"},
        {"Hkcr", HKEY_CLASSES_ROOT, L"QvAccess", L"HKLM\\SOFTWARE\\Classes\\QvAccess"},
        {"Hkcu", HKEY_CURRENT_USER, L"Software\\QvAccess",
         std::wstring(L"HKU\\") + sim::kInteractiveUserSid + L"\\Software\\QvAccess"},
        {"OwnHiveInHku", HKEY_USERS, std::wstring(sim::kInteractiveUserSid) + L"\\Software\\QvAccess",
         std::wstring(L"HKU\\") + sim::kInteractiveUserSid + L"\\Software\\QvAccess"},
        {"OwnClassesHive", HKEY_USERS, std::wstring(sim::kInteractiveUserSid) + L"_Classes\\QvAccess",
         std::wstring(L"HKU\\") + sim::kInteractiveUserSid + L"_Classes\\QvAccess"},
        {"DefaultUser", HKEY_USERS, L".DEFAULT\\Software\\QvAccess", L"HKU\\.DEFAULT\\Software\\QvAccess"},
        {"LocalSystemHive", HKEY_USERS, L"S-1-5-18\\Software\\QvAccess",
         L"HKU\\S-1-5-18\\Software\\QvAccess"},
        {"OtherUser", HKEY_USERS, std::wstring(kOtherUserSid) + L"\\Software\\QvAccess",
         std::wstring(L"HKU\\") + kOtherUserSid + L"\\Software\\QvAccess"},
    };
    return hives;
}

// The operations, each answering its Win32 code. They work on the hive's key, which holds the value
// "Value" and the subkey "Leaf".
struct Operation {
    const char* name;
    // Decides whether Read suffices. A writing operation needs Full, even when it changes nothing.
    bool writes;
    bool changes; // when allowed: the registry is changed
    // Gets the hive's root and subKey and answers the Win32 code of its last call.
    LONG (*run)(HKEY root, const std::wstring& subKey);
};

// Opens (with `create`: creates or opens) the key below root with `access`, runs `then` on it and closes
// it; a failed open is the answer.
LONG OnKey(HKEY root, const std::wstring& subKey, REGSAM access, LONG (*then)(HKEY key) = nullptr,
           bool create = false) {
    HKEY key = nullptr;
    LONG rc = create ? RegCreateKeyExW(root, subKey.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr)
                     : RegOpenKeyExW(root, subKey.c_str(), 0, access, &key);
    // Any nonzero code is an error and is answered as it is. No handle was opened, so there is
    // nothing to close.
    if (rc)
        return rc;
    if (then)
        rc = then(key);
    // Runs even when `then` failed, so the open-key count checked by the test returns to zero.
    RegCloseKey(key);
    return rc;
}

// Sixteen operations: four read, five open or create with write access and change nothing, and
// seven change the key. Built once, like Hives().
const std::vector<Operation>& Operations() {
    using S = const std::wstring&;
    static const std::vector<Operation> operations = {
        {"OpenForReading", false, false, [](HKEY root, S subKey) { return OnKey(root, subKey, KEY_READ); }},
        {"QueryValue", false, false,
         [](HKEY root, S subKey) {
             return OnKey(root, subKey, KEY_QUERY_VALUE, [](HKEY key) {
                 DWORD value = 0, size = sizeof value;
                 // size starts at 4 bytes, the size of a DWORD. The prepared value is a DWORD of
                 // 1, so it fits.
                 return RegQueryValueExW(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                         &size);
             });
         }},
        {"EnumerateSubkeys", false, false,
         [](HKEY root, S subKey) {
             return OnKey(root, subKey, KEY_ENUMERATE_SUB_KEYS, [](HKEY key) {
                 WCHAR name[256];
                 DWORD length = 256;
                 // Asks only for index 0. Setup leaves "Leaf" as the only subkey, so this succeeds
                 // whenever the open was allowed.
                 return RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
             });
         }},
        {"GetValueBySubkey", false, false,
         [](HKEY root, S subKey) {
             DWORD value = 0, size = sizeof value;
             // Opens the subkey itself from root, so the open and the read are checked in one
             // call. RRF_RT_REG_DWORD accepts only a DWORD value.
             return RegGetValueW(root, subKey.c_str(), L"Value", RRF_RT_REG_DWORD, nullptr, &value, &size);
         }},
        {"OpenForWriting", true, false, [](HKEY root, S subKey) { return OnKey(root, subKey, KEY_WRITE); }},
        {"OpenWithAllAccess", true, false,
         [](HKEY root, S subKey) { return OnKey(root, subKey, KEY_ALL_ACCESS); }},
        {"OpenWithGenericWrite", true, false,
         [](HKEY root, S subKey) { return OnKey(root, subKey, GENERIC_WRITE); }},
        {"OpenWithDelete", true, false, [](HKEY root, S subKey) { return OnKey(root, subKey, DELETE); }},
        {"CreateExistingForWriting", true, false,
         [](HKEY root, S subKey) { return OnKey(root, subKey, KEY_WRITE, nullptr, true); }},
        {"CreateSubkeyToRead", true, true,
         [](HKEY root, S subKey) { return OnKey(root, subKey + L"\\New\\Deeper", KEY_READ, nullptr, true); }},
        {"SetValue", true, true,
         [](HKEY root, S subKey) {
             return OnKey(root, subKey, KEY_SET_VALUE, [](HKEY key) {
                 // 2 differs from the prepared 1, so an allowed set changes the snapshot.
                 DWORD value = 2;
                 return RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                       sizeof value);
             });
         }},
        {"DeleteValue", true, true,
         [](HKEY root, S subKey) {
             return OnKey(root, subKey, KEY_SET_VALUE,
                          [](HKEY key) { return RegDeleteValueW(key, L"Value"); });
         }},
        {"DeleteKey", true, true,
         [](HKEY root, S subKey) { return RegDeleteKeyW(root, (subKey + L"\\Leaf").c_str()); }},
        {"DeleteKeyEx", true, true,
         [](HKEY root, S subKey) {
             // KEY_WOW64_64KEY selects the 64-bit view of the registry.
             return RegDeleteKeyExW(root, (subKey + L"\\Leaf").c_str(), KEY_WOW64_64KEY, 0);
         }},
        {"DeleteTree", true, true, [](HKEY root, S subKey) { return RegDeleteTreeW(root, subKey.c_str()); }},
        {"EmptyTheKey", true, true,
         [](HKEY root, S subKey) {
             // The handle is opened with KEY_READ, which a Read account is granted. changes is
             // true, so for that account the answer must come from RegDeleteTreeW as
             // ERROR_ACCESS_DENIED.
             return OnKey(root, subKey, KEY_READ, [](HKEY key) { return RegDeleteTreeW(key, nullptr); });
         }},
    };
    return operations;
}

// Lets googletest print the parameter in failure messages as the account's name.
void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.accountName;
}

// Every key and value below a key, as the machine's own view shows them.
std::map<std::wstring, std::vector<std::wstring>> Snapshot(const std::wstring& path) {
    // Maps each key path to its "name=data" lines in the order RegistryValueNames gives them, so
    // the comparison also notices reordering. A missing key gives an empty map.
    std::map<std::wstring, std::vector<std::wstring>> tree;
    if (!sim::RegistryKeyExists(path))
        return tree;
    std::vector<std::wstring> values;
    for (const auto& name : sim::RegistryValueNames(path)) {
        auto value = sim::GetRegistryValue(path, name);
        values.push_back(name + L"=" + (value ? std::wstring(value->data.begin(), value->data.end()) : L""));
    }
    tree[path] = values;
    for (const auto& sub : sim::RegistrySubkeys(path))
        tree.merge(Snapshot(path + L"\\" + sub));
    return tree;
}

class RegistryAccess : public SimTest, public ::testing::WithParamInterface<AccessCase> {};

// For every hive and every operation (8 × 16 rounds per account), the key is prepared afresh, the
// operation runs once as the account, and its code and effect are checked.
TEST_P(RegistryAccess, EachOperationIsAllowedOrRefusedAsTheAccountsRightsOnTheHive) {
    const AccessCase& c = GetParam();
    // A shorter rights list would be read past its end when the account's right is looked up.
    ASSERT_EQ(c.rights.size(), Hives().size());
    for (std::size_t h = 0; h < Hives().size(); ++h) {
        const Hive& hive = Hives()[h];
        for (const Operation& operation : Operations()) {
            SCOPED_TRACE(std::string(hive.name) + " " + operation.name);
            // Setup runs as the elevated administrator, which the table gives Full on every hive.
            sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
            // Clears what the previous operation left, such as New\Deeper or a deleted Value. Each
            // round then starts from Value=1 and one Leaf.
            sim::DeleteRegistryKey(hive.simPath);
            ASSERT_TRUE(sim::SetRegistryDword(hive.simPath, L"Value", 1));
            ASSERT_TRUE(sim::CreateRegistryKey(hive.simPath + L"\\Leaf"));
            const auto before = Snapshot(hive.simPath);

            sim::SetCurrentAccount(c.account);
            const Right right = c.rights[h];
            // Example: StandardUser on Hklm has Read. QueryValue (writes false) is allowed and
            // answers ERROR_SUCCESS. SetValue (writes true) is refused and must answer
            // ERROR_ACCESS_DENIED with the snapshot unchanged.
            const bool allowed = operation.writes ? right == Right::Full : right != Right::None;
            const LONG rc = operation.run(hive.root, hive.subKey);
            EXPECT_EQ(rc, allowed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
            // A refused operation, and an allowed one that changes nothing such as OpenForWriting,
            // must both leave the snapshot equal.
            if (allowed && operation.changes)
                EXPECT_NE(Snapshot(hive.simPath), before);
            else
                EXPECT_EQ(Snapshot(hive.simPath), before);
            // Every handle an operation opened must be closed again.
            EXPECT_EQ(sim::OpenRegistryKeyCount(), 0u);
        }
    }
}

// Rights by hive, in the order of Hives(): HKLM, HKCR, HKCU, the own hive and the own classes hive under
// HKU, the default user's hive, LocalSystem's hive, another user's hive. The programs of this test run in
// the interactive user's session, so HKEY_CURRENT_USER is the interactive user's hive for every account.
INSTANTIATE_TEST_SUITE_P(Accounts, RegistryAccess,
                         ::testing::Values(AccessCase{sim::Account::User,
                                                      "StandardUser",
                                                      {Right::Read, Right::Read, Right::Full, Right::Full,
                                                       Right::Full, Right::Read, Right::Read, Right::None}},
                                           AccessCase{sim::Account::Administrator,
                                                      "AdministratorNotElevated",
                                                      {Right::Read, Right::Read, Right::Full, Right::Full,
                                                       Right::Full, Right::Read, Right::Read, Right::None}},
                                           AccessCase{sim::Account::ElevatedAdministrator,
                                                      "ElevatedAdministrator",
                                                      {Right::Full, Right::Full, Right::Full, Right::Full,
                                                       Right::Full, Right::Full, Right::Full, Right::Full}},
                                           AccessCase{sim::Account::LocalSystem,
                                                      "LocalSystem",
                                                      {Right::Full, Right::Full, Right::Full, Right::Full,
                                                       Right::Full, Right::Full, Right::Full, Right::Full}}),
                         [](const auto& info) { return std::string(info.param.accountName); });

class RegistryAccessOf : public SimTest {
protected:
    // Each test of this fixture starts as a standard user.
    void SetUp() override { sim::SetCurrentAccount(sim::Account::User); }
};

TEST_F(RegistryAccessOf, AStandardUserAskingTheMostAllowedGetsReadingOnly) {
    ASSERT_TRUE(sim::SetRegistryDword(L"HKLM\\SOFTWARE\\QvAccess", L"Value", 1));
    HKEY key = nullptr;
    // MAXIMUM_ALLOWED grants whatever the account may have, so on HKLM the open succeeds with
    // reading only.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvAccess", 0, MAXIMUM_ALLOWED, &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    value = 2;
    // The handle lacks write access, so the set is refused through it.
    EXPECT_EQ(
        RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
        ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    // Nothing at all in another user's hive.
    ASSERT_TRUE(sim::CreateRegistryKey(std::wstring(L"HKU\\") + kOtherUserSid + L"\\Software"));
    // With no right at all on the hive, even MAXIMUM_ALLOWED is refused.
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, (std::wstring(kOtherUserSid) + L"\\Software").c_str(), 0,
                            MAXIMUM_ALLOWED, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\QvAccess", L"Value"), 1u);
}

TEST_F(RegistryAccessOf, AStandardUserWritesNeitherThroughThePredefinedKeys) {
    DWORD value = 1;
    // Sets a value named QvAccess directly on the predefined key, without opening a subkey.
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, L"QvAccess", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(HKEY_CLASSES_ROOT, L"QvAccess", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, L"QvAccess", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    // The refused sets left no QvAccess value on either root. HKCU, which the user owns, took it.
    EXPECT_FALSE(sim::GetRegistryDword(L"HKLM", L"QvAccess"));
    EXPECT_FALSE(sim::GetRegistryDword(L"HKCR", L"QvAccess"));
    EXPECT_EQ(sim::GetRegistryDword(L"HKCU", L"QvAccess"), 1u);
}

TEST_F(RegistryAccessOf, AKeyThatIsNotThereIsNotFoundBeforeItsAccessIsLookedAt) {
    HKEY key = nullptr;
    // A missing key answers ERROR_FILE_NOT_FOUND even for access the user could never be granted,
    // so existence is looked at first.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvMissing", 0, KEY_ALL_ACCESS, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvMissing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvMissing"), ERROR_FILE_NOT_FOUND);
    // Creating would write to HKLM, so it is refused rather than not found. The check below shows
    // nothing was created.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvMissing", 0, nullptr, 0, KEY_READ, nullptr,
                              &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_FALSE(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\QvMissing"));
}

TEST_F(RegistryAccessOf, AHandleKeepsTheAccessItWasOpenedWith) {
    // Opened while elevated, the handle still writes after the process's account changed.
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvAccess", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The account changes after the open. The handle keeps the KEY_ALL_ACCESS it was granted.
    sim::SetCurrentAccount(sim::Account::User);
    DWORD value = 3;
    EXPECT_EQ(
        RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
        ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\QvAccess", L"Value"), 3u);
}

// A program of the machine writes under the account it was started with: a standard user's program is
// refused, a service (started by the service control manager as LocalSystem) is not.
TEST_F(RegistryAccessOf, AProgramOfTheMachineWritesUnderItsOwnAccount) {
    const std::wstring program = L"C:\\Program Files\\Qv\\RegistryWriter.exe";
    sim::BindProgram(program, [] {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\QvAccess", 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr);
        if (rc == ERROR_SUCCESS)
            RegCloseKey(key);
        // The program's exit code carries the Win32 code of the create.
        return static_cast<std::uint32_t>(rc);
    });
    // Order matters: the User run is refused and leaves no key, so the existence check below is
    // false. Then LocalSystem creates the key and the check is true.
    for (auto [account, expected] : {std::pair{sim::Account::User, ERROR_ACCESS_DENIED},
                                     std::pair{sim::Account::LocalSystem, ERROR_SUCCESS}}) {
        sim::SetCurrentAccount(account);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::wstring line = L"\"" + program + L"\"";
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        // Switched back right after the start. The started program keeps the account it was
        // started with.
        sim::SetCurrentAccount(sim::Account::User);
        // Waits at most ten seconds for the program to end.
        ASSERT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
        DWORD exitCode = 0;
        GetExitCodeProcess(info.hProcess, &exitCode);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        EXPECT_EQ(exitCode, static_cast<DWORD>(expected));
        EXPECT_EQ(sim::RegistryKeyExists(L"HKLM\\SOFTWARE\\QvAccess"), expected == ERROR_SUCCESS);
    }
}

} // namespace
