// Brenlow's command line: what each switch does and the process's exit code, and every key and value that
// registration leaves (and unregistration removes).
#include "QvSharedFolder.h"
#include "BrenlowModule.h"
#include "module_process.h"

#include <BrenlowRegistryKeys.h>
#include <sim/faults.h>
#include <sim/process.h>
#include <sim/running_processes.h>
#include <sim/registry.h>
#include <sim/services.h>

#include "qv_test.h"

#include <algorithm>
#include <functional>
#include <string>

namespace {

// Registration writes this key and unregistration removes it, so its presence tells whether a
// switch registered the service.
const std::wstring kServiceKey = L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Brenlow";
const std::wstring kAppIdKey = L"HKCR\\AppID\\{0018752E-7735-4B30-9DA9-4A01F024F270}";
// The policy key, under which live the cache keys that registration purges.
const std::wstring kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";

// Runs the program's entry with a command line as the process start would.
int RunBrenlow(const std::wstring& arguments) {
    // The full command line quotes the module path and adds the arguments after one space. With no
    // arguments, nothing follows the closing quote.
    std::wstring commandLine = std::wstring(L"\"") + kBrenlowModulePath + L"\"";
    if (!arguments.empty())
        commandLine += L" " + arguments;
    sim::SetCommandLine(commandLine);
    std::wstring tail = arguments;
    // wWinMain takes a writable pointer, so it gets a copy of the arguments alone, as Windows
    // passes the tail after the program name.
    return wWinMain(nullptr, nullptr, tail.data(), SW_SHOWDEFAULT);
}

struct ExitCase {
    const char* name;
    const wchar_t* commandLine;
    HRESULT hr;
    int exitCode;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitCode : public ::testing::TestWithParam<ExitCase> {};

// ServiceExitCode maps a command line and the run's HRESULT to an exit code. The cases show the
// HRESULT passes through only when the line ends with "/Service" in any case, stands alone or
// after a space, and is at most 520 characters. A dash form, a word that merely ends in it, a
// leading part of it, a switch after it, or a null or empty line all give 0.
TEST_P(ExitCode, PassesAFailureOnOnlyAfterTheWholeServiceSwitch) {
    const ExitCase& c = GetParam();
    EXPECT_EQ(ServiceExitCode(c.commandLine, c.hr), c.exitCode);
}

std::wstring Padded(size_t length, const wchar_t* tail) {
    // Builds exactly length characters, x's followed by the tail; length must be at least the
    // tail's length. For example, Padded(520, L" /Service") is 511 x's followed by the nine tail
    // characters.
    std::wstring text(length - std::wcslen(tail), L'x');
    return text + tail;
}
// Held at namespace scope so that the c_str() pointers in the case table stay valid for every run
// of the suite.
const std::wstring k520 = Padded(520, L" /Service");
const std::wstring k521 = Padded(521, L" /Service");

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCode,
    ::testing::Values(ExitCase{"Success", L"/Service", S_OK, 0}, ExitCase{"NullLine", nullptr, E_FAIL, 0},
                      ExitCase{"EmptyLine", L"", E_FAIL, 0},
                      ExitCase{"ServiceLast", L"/Service", E_FAIL, static_cast<int>(E_FAIL)},
                      ExitCase{"ServiceLastAnyCase", L"-x /SERVICE", E_ACCESSDENIED,
                               static_cast<int>(E_ACCESSDENIED)},
                      ExitCase{"RegServerLast", L"/Service /RegServer", E_FAIL, 0},
                      ExitCase{"LeadingPartOfService", L"/Ser", E_FAIL, 0},
                      ExitCase{"OnlySlash", L"/", E_FAIL, 0},
                      ExitCase{"ServiceInsideAWord", L"x/Service", E_FAIL, 0},
                      ExitCase{"DashService", L"-Service", E_FAIL, 0},
                      ExitCase{"Length520", k520.c_str(), E_FAIL, static_cast<int>(E_FAIL)},
                      ExitCase{"Length521", k521.c_str(), E_FAIL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each test runs the program's entry from the process state a new process of Brenlow has.
class CommandLine : public brenlow_test::ModuleTest {
protected:
    CommandLine() : ModuleTest(false) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        // Registration needs an elevated administrator. The clock runs 1000 times fast so that
        // waits in the service's start pass quickly.
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
        sim::SetClockRate(1000);
    }
};

// Switches are matched in any case, and registration leaves the service present but stopped.
TEST_F(CommandLine, RegServerInLowerCaseRegistersWithoutStartingTheService) {
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    EXPECT_TRUE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_EQ(sim::GetRegistryString(kAppIdKey, L"LocalService"), L"Brenlow");
    auto status = sim::ServiceStatus(L"Brenlow");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, static_cast<std::uint32_t>(SERVICE_STOPPED));
}

// The machine is 64-bit Windows: a 32-bit build of Brenlow always runs under WOW64; a 64-bit build's process
// does when its image is marked 32-bit.
TEST_F(CommandLine, EachStartSetsTheWow64FlagFromItsProcess) {
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    EXPECT_EQ(Qv::Shared::g_bIsWow64Process, brenlow_test::kUnderWow64);
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, image, &size));
    // Marks the running image 32-bit, so the next start finds a WOW64 process whatever the build.
    sim::SetImage32Bit(image);
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    EXPECT_TRUE(Qv::Shared::g_bIsWow64Process);
    // The query failing counts as a 64-bit process.
    sim::FailCall("IsWow64Process", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    EXPECT_FALSE(Qv::Shared::g_bIsWow64Process);
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    EXPECT_TRUE(Qv::Shared::g_bIsWow64Process);
    // Unmarking the image restores the build's own answer.
    sim::SetImage32Bit(image, false);
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    EXPECT_EQ(Qv::Shared::g_bIsWow64Process, brenlow_test::kUnderWow64);
}

// Started on the machine, Brenlow finds the maker's shared folder in the program folder of its bitness:
// "Program Files (x86)" for the 32-bit build, as Windows gives a 32-bit process.
TEST_F(CommandLine, TheSharedFolderIsInTheProgramFolderOfTheProcessBitness) {
    EXPECT_EQ(RunBrenlow(L"/regserver"), 0);
    std::wstring folder;
    // The folder comes back with a trailing backslash.
    ASSERT_EQ(Qv::Shared::qvqGetQvSharedDir(folder), S_OK);
    EXPECT_EQ(folder, brenlow_test::kProgramFiles + L"\\Morvane\\Shared\\");
}

TEST_F(CommandLine, ServiceAfterADashRegistersToo) {
    // "-Service" registers the classes as well as the service, yet ExitCode's DashService case
    // shows that a failure in this form gives exit code 0.
    EXPECT_EQ(RunBrenlow(L"-Service"), 0);
    EXPECT_TRUE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_TRUE(sim::RegistryKeyExists(L"HKCR\\CLSID\\{69D77689-DA2B-4308-8404-2614CBF9896E}"));
}

TEST_F(CommandLine, UnregServerRemovesWhatRegistrationMade) {
    ASSERT_EQ(RunBrenlow(L"/RegServer"), 0);
    // Registering first means the removal is checked against keys that surely existed.
    EXPECT_EQ(RunBrenlow(L"/UnregServer"), 0);
    EXPECT_FALSE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_FALSE(sim::RegistryKeyExists(kAppIdKey));
}

TEST_F(CommandLine, AnUnknownSwitchRunsAsTheServiceWhichFailsOutsideTheManager) {
    ASSERT_EQ(RunBrenlow(L"/RegServer"), 0);
    // Started by hand, the dispatcher refuses to run: the exit code stays 0, the failure is in the status.
    for (const wchar_t* arguments : {L"-Foo", L""}) {
        // Reset on each round, so the second run's status is not left over from the first run.
        _AtlModule.m_status.dwWin32ExitCode = 0;
        EXPECT_EQ(RunBrenlow(arguments), 0);
        EXPECT_EQ(_AtlModule.m_status.dwWin32ExitCode,
                  static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
}

// A true result with S_OK lets the run go on even though every ConnectServer call fails. The count
// shows the connection was tried, not skipped.
TEST_F(CommandLine, WithoutASwitchTheServiceStartsEvenWhenWmiCannotBeReached) {
    sim::FailAllCalls("IWbemLocator::ConnectServer", static_cast<std::uint32_t>(WBEM_E_ACCESS_DENIED));
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(_AtlModule.ParseCommandLine(L"Brenlow.exe", &hr));
    EXPECT_EQ(hr, S_OK);
    EXPECT_GE(sim::CallCount("IWbemLocator::ConnectServer"), 1u);
}

TEST_F(CommandLine, WithoutTheAppIdTheServiceDoesNotStartTheDispatcher) {
    // Nothing is registered here. Without the AppID, Start returns ERROR_FILE_NOT_FOUND before the
    // dispatcher runs, so no dispatcher failure lands in the status exit code.
    EXPECT_EQ(_AtlModule.Start(SW_HIDE), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(_AtlModule.m_status.dwWin32ExitCode, 0u);
}

// Every key and value below the keys that registration writes, as the machine's own view shows them.
std::vector<std::wstring> RegistrationState() {
    std::vector<std::wstring> state;
    // The walk is depth first: a key, then each of its values, then its subkeys. Each value's raw
    // bytes are widened one by one into characters, so two states compare byte for byte whatever
    // the value type.
    std::function<void(const std::wstring&)> walk = [&](const std::wstring& key) {
        if (!sim::RegistryKeyExists(key))
            return;
        state.push_back(key);
        for (const std::wstring& name : sim::RegistryValueNames(key)) {
            auto value = sim::GetRegistryValue(key, name);
            state.push_back(key + L"[" + name + L"]=" +
                            (value ? std::wstring(value->data.begin(), value->data.end()) : L""));
        }
        for (const std::wstring& sub : sim::RegistrySubkeys(key))
            walk(key + L"\\" + sub);
    };
    // HKCR is not walked, so comparing two states says nothing about the classes root.
    for (const wchar_t* root : {L"HKLM\\SOFTWARE", L"HKLM\\SYSTEM\\CurrentControlSet\\services"})
        walk(root);
    return state;
}

// registeredBefore decides whether an elevated registration runs first; exitCode is what the full
// run returns.
struct StandardUserCase {
    const char* name;
    const wchar_t* commandLine;
    bool registeredBefore;
    int exitCode;
};

void PrintTo(const StandardUserCase& c, std::ostream* os) {
    *os << c.name;
}

class StandardUser : public CommandLine, public ::testing::WithParamInterface<StandardUserCase> {};

// A standard user may write neither the classes root nor the machine's software and services keys, nor
// create or delete services: every registration switch is refused with access denied and changes nothing,
// whether Brenlow was registered before or not. The failure becomes the exit code only when the command line
// ends with "/Service".
TEST_P(StandardUser, RegistrationIsRefusedAndChangesNothing) {
    const StandardUserCase& c = GetParam();
    // Registering first, as the elevated administrator that SetUp set, gives the cases that are
    // refused over an existing registration.
    if (c.registeredBefore) {
        ASSERT_EQ(RunBrenlow(L"/RegServer"), 0);
    }
    // A cache that a registration would purge.
    sim::CreateRegistryKey(kPolicyKey + L"\\" + Brenlow::kCachedDataKey + L"\\Old");
    const std::vector<std::wstring> before = RegistrationState();
    const auto serviceBefore = sim::ServiceStatus(L"Brenlow");

    // From here on, every registry write and service change needs rights this account lacks.
    sim::SetCurrentAccount(sim::Account::User);
    HRESULT hr = S_OK;
    // ParseCommandLine reports the refusal as false with E_ACCESSDENIED. The full run then checks
    // how the same failure reaches the exit code.
    EXPECT_FALSE(_AtlModule.ParseCommandLine(c.commandLine, &hr));
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(RunBrenlow(c.commandLine), c.exitCode);

    // States that are equal byte for byte show that nothing under the machine's software and
    // services keys changed.
    EXPECT_EQ(RegistrationState(), before);
    EXPECT_EQ(sim::ServiceStatus(L"Brenlow").has_value(), serviceBefore.has_value());
    EXPECT_EQ(sim::RegistryKeyExists(kServiceKey), c.registeredBefore);
    EXPECT_TRUE(sim::RegistryKeyExists(kPolicyKey + L"\\" + Brenlow::kCachedDataKey + L"\\Old"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardUser,
    ::testing::Values(StandardUserCase{"RegServer", L"-RegServer", false, 0},
                      StandardUserCase{"RegServerOverARegistration", L"-RegServer", true, 0},
                      StandardUserCase{"ServiceAfterADash", L"-Service", true, 0},
                      StandardUserCase{"ServiceLast", L"/RegServer /Service", false,
                                       static_cast<int>(E_ACCESSDENIED)},
                      StandardUserCase{"ServiceLastOverARegistration", L"/RegServer /Service", true,
                                       static_cast<int>(E_ACCESSDENIED)},
                      StandardUserCase{"UnregServer", L"-UnregServer", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An administrator who is not elevated holds no more rights in the registry than a standard user.
TEST_F(CommandLine, AnAdministratorWhoIsNotElevatedCannotRegisterEither) {
    // The same command line succeeds right afterwards as LocalSystem, so the refusal comes from
    // the account alone, not from state the first run left.
    sim::SetCurrentAccount(sim::Account::Administrator);
    EXPECT_EQ(RunBrenlow(L"/RegServer /Service"), static_cast<int>(E_ACCESSDENIED));
    EXPECT_FALSE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_FALSE(sim::RegistryKeyExists(kAppIdKey));
    sim::SetCurrentAccount(sim::Account::LocalSystem);
    EXPECT_EQ(RunBrenlow(L"/RegServer /Service"), 0);
    EXPECT_TRUE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_TRUE(sim::RegistryKeyExists(kAppIdKey));
}

// ---- What registration leaves
// -------------------------------------------------------------------------------

class Registration : public CommandLine {};

TEST_F(Registration, WritesTheServiceTheAppIdTheClassesAndTheTypeLibrary) {
    // A cache key with a subkey, a second cache key and a policy value, so that the run shows
    // which of them it purges and which it keeps.
    sim::CreateRegistryKey(kPolicyKey + L"\\" + Brenlow::kCachedDataKey + L"\\Old");
    sim::CreateRegistryKey(kPolicyKey + L"\\" + Brenlow::kCachedDeviceDataKey);
    sim::SetRegistryDword(kPolicyKey, L"LoadAndKeepEvents", 1);
    ASSERT_EQ(RunBrenlow(L"-RegServer"), 0);

    // The service.
    EXPECT_EQ(sim::GetRegistryDword(kServiceKey, L"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    // Registered as its own process, started on demand, with normal error control.
    EXPECT_EQ(sim::GetRegistryDword(kServiceKey, L"Start"), static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(sim::GetRegistryDword(kServiceKey, L"ErrorControl"), static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(sim::GetRegistryString(kServiceKey, L"ImagePath"),
              std::wstring(L"\"") + kBrenlowModulePath + L"\"");
    EXPECT_EQ(sim::GetRegistryString(kServiceKey, L"DisplayName"), L"Sarvex Service");
    EXPECT_EQ(sim::GetRegistryString(kServiceKey, L"ObjectName"), L"LocalSystem");
    auto depends = sim::GetRegistryValue(kServiceKey, L"DependOnService");
    ASSERT_TRUE(depends.has_value());
    // DependOnService is a multi-string value; the cast reads its first string, which must be
    // RPCSS.
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(depends->data.data())), L"RPCSS");

    // The AppID.
    EXPECT_EQ(sim::GetRegistryString(kAppIdKey, L""), L"brenlow");
    EXPECT_EQ(sim::GetRegistryString(kAppIdKey, L"LocalService"), L"Brenlow");
    EXPECT_EQ(sim::GetRegistryString(L"HKCR\\AppID\\brenlow.EXE", L"AppID"), kBrenlowAppId);

    // The three classes.
    struct Class {
        const wchar_t* clsid;
        const wchar_t* progId;
        const wchar_t* description;
    };
    const std::wstring quotedModule = std::wstring(L"\"") + kBrenlowModulePath + L"\"";
    // Each class gets its CLSID key with a description, versioned and version-independent ProgIDs,
    // a quoted LocalServer32 path, the AppID and the type library. It also gets the two ProgID
    // keys under the classes root that point back to it.
    for (const Class& c :
         {Class{L"{69D77689-DA2B-4308-8404-2614CBF9896E}", L"Brenlow.VoskEventContainer",
                L"VoskEventContainer Class"},
          Class{L"{4BE1F202-E872-4127-8E3F-A24A4A021203}", L"brenlow.qvqWmiEvents", L"qvqWmiEvents Class"},
          Class{L"{F5539356-2F02-40D4-999E-FA61F45FE12E}", L"brenlow.qvqCallBiosEx",
                L"qvqCallBiosEx Class"}}) {
        const std::wstring key = std::wstring(L"HKCR\\CLSID\\") + c.clsid;
        const std::wstring progId1 = std::wstring(c.progId) + L".1";
        EXPECT_EQ(sim::GetRegistryString(key, L""), c.description) << c.clsid;
        EXPECT_EQ(sim::GetRegistryString(key + L"\\ProgID", L""), progId1);
        EXPECT_EQ(sim::GetRegistryString(key + L"\\VersionIndependentProgID", L""), c.progId);
        EXPECT_TRUE(sim::RegistryKeyExists(key + L"\\Programmable"));
        EXPECT_EQ(sim::GetRegistryString(key + L"\\LocalServer32", L""), quotedModule);
        EXPECT_EQ(sim::GetRegistryString(key, L"AppID"), kBrenlowAppId);
        EXPECT_EQ(sim::GetRegistryString(key + L"\\TypeLib", L""), kBrenlowLibId);
        EXPECT_EQ(sim::GetRegistryString(std::wstring(L"HKCR\\") + progId1, L""), c.description);
        EXPECT_EQ(sim::GetRegistryString(std::wstring(L"HKCR\\") + progId1 + L"\\CLSID", L""), c.clsid);
        EXPECT_EQ(sim::GetRegistryString(std::wstring(L"HKCR\\") + c.progId + L"\\CLSID", L""), c.clsid);
        EXPECT_EQ(sim::GetRegistryString(std::wstring(L"HKCR\\") + c.progId + L"\\CurVer", L""), progId1);
    }

    // The type library and its interfaces.
    const std::wstring lib = std::wstring(L"HKCR\\TypeLib\\") + kBrenlowLibId + L"\\1.0";
    EXPECT_EQ(sim::GetRegistryString(lib, L""), L"Brenlow 1.0 Type Library");
    // Unlike LocalServer32, the type library's path is the bare module path without quotes.
    EXPECT_EQ(sim::GetRegistryString(lib + L"\\0\\win32", L""), kBrenlowModulePath);
    EXPECT_EQ(sim::GetRegistryString(lib + L"\\FLAGS", L""), L"0");
    EXPECT_EQ(sim::GetRegistryString(lib + L"\\HELPDIR", L""), L"C:\\Program Files (x86)\\Morvane\\Shared");
    struct Itf {
        const wchar_t* iid;
        const wchar_t* name;
        const wchar_t* proxy;
    };
    // There are four interfaces, and the events interface's proxy-stub class differs from the one
    // shared by the other three.
    for (const Itf& i : {Itf{L"{3BC7CF8D-342E-4D94-A705-A762B8921C44}", L"IVoskEventContainer",
                             L"{00020424-0000-0000-C000-000000000046}"},
                         Itf{L"{98AE6A34-855A-4B1B-ADF2-984C8BF9A317}", L"_IVoskEventContainerEvents",
                             L"{00020420-0000-0000-C000-000000000046}"},
                         Itf{L"{83FD586E-8AE5-40BC-AC5E-CFC7265B2E8F}", L"IqvqWmiEvents",
                             L"{00020424-0000-0000-C000-000000000046}"},
                         Itf{L"{D9CBB285-1825-4E6F-BE8F-327236041862}", L"IqvqCallBiosEx",
                             L"{00020424-0000-0000-C000-000000000046}"}}) {
        const std::wstring key = std::wstring(L"HKCR\\Interface\\") + i.iid;
        EXPECT_EQ(sim::GetRegistryString(key, L""), i.name);
        EXPECT_EQ(sim::GetRegistryString(key + L"\\ProxyStubClsid32", L""), i.proxy);
        EXPECT_EQ(sim::GetRegistryString(key + L"\\TypeLib", L""), kBrenlowLibId);
        EXPECT_EQ(sim::GetRegistryString(key + L"\\TypeLib", L"Version"), L"1.0");
    }

    // The caches are purged; the policy values stay.
    EXPECT_FALSE(sim::RegistryKeyExists(kPolicyKey + L"\\" + Brenlow::kCachedDataKey));
    EXPECT_FALSE(sim::RegistryKeyExists(kPolicyKey + L"\\" + Brenlow::kCachedDeviceDataKey));
    EXPECT_EQ(sim::GetRegistryDword(kPolicyKey, L"LoadAndKeepEvents"), 1u);
}

TEST_F(Registration, UnregisteringLeavesOnlyTheAppIdAndClsidParents) {
    // Every Windows machine has these parents.
    sim::CreateRegistryKey(L"HKCR\\Interface");
    sim::CreateRegistryKey(L"HKCR\\TypeLib");
    // What the classes root and its class ids held before (a machine has other classes).
    const std::vector<std::wstring> rootBefore = sim::RegistrySubkeys(L"HKCR");
    const std::vector<std::wstring> classesBefore = sim::RegistrySubkeys(L"HKCR\\CLSID");
    ASSERT_EQ(RunBrenlow(L"/RegServer"), 0);
    // A cache created after registration, to show that unregistration purges it too.
    sim::CreateRegistryKey(kPolicyKey + L"\\" + Brenlow::kCachedDataKey);
    ASSERT_EQ(RunBrenlow(L"/UnregServer"), 0);
    std::vector<std::wstring> added;
    for (const std::wstring& key : sim::RegistrySubkeys(L"HKCR")) {
        if (std::find(rootBefore.begin(), rootBefore.end(), key) == rootBefore.end())
            added.push_back(key);
    }
    // Of the classes root's new subkeys only AppID remains, and it is empty.
    EXPECT_EQ(added, (std::vector<std::wstring>{L"AppID"}));
    EXPECT_TRUE(sim::RegistrySubkeys(L"HKCR\\AppID").empty());
    EXPECT_EQ(sim::RegistrySubkeys(L"HKCR\\CLSID"), classesBefore);
    EXPECT_TRUE(sim::RegistrySubkeys(L"HKCR\\Interface").empty());
    EXPECT_TRUE(sim::RegistrySubkeys(L"HKCR\\TypeLib").empty());
    EXPECT_FALSE(sim::RegistryKeyExists(kServiceKey));
    // Unregistration also deletes the cached data key, as registration does.
    EXPECT_FALSE(sim::RegistryKeyExists(kPolicyKey + L"\\" + Brenlow::kCachedDataKey));
}

} // namespace
