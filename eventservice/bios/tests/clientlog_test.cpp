// The log lines of the client of Brenlow's BIOS-call class, as a service whose policy asks for every level
// sees them in the debugger: whether the service is installed is told by one exit line on every way the
// look-up ends. Every test of this program sets that policy before anything logs, since the log is made once
// per process from the policy it finds.
#include "BrenlowClient.h"

#include <qvmodule.h>
#include <sim/faults.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/services.h>

#include "brenlow_log_lines.h"
#include "brenlow_process.h"
#include "qv_test.h"

#include <functional>
#include <string>

// The program is Brenlow as far as its log is concerned: its product name chooses the policy key.
QV_MODULE_IDENTITY(L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe",
                   {.strings = {{L"ProductName", L"Sarvex"}}});

namespace {

int Verdicts(const wchar_t* verdict) {
    return brenlow_test::DebuggerLineCount(L"Qv::Shared::CBrenlowClient::IsInstalled",
                                           std::wstring(L"WMI Service brenlow is ") + verdict);
}

// Each way the look-up can end writes the one exit line with its verdict.
struct ExitCase {
    const char* name;
    std::function<void()> arrange;
    bool installed;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class IsInstalledExit : public brenlow_test::BrenlowTest, public ::testing::WithParamInterface<ExitCase> {
protected:
    void SetUp() override {
        sim::SetCurrentAccount(sim::Account::LocalSystem);
        ASSERT_TRUE(brenlow_test::LogEveryLevelToTheDebugger());
        BrenlowTest::SetUp();
    }
};

TEST_P(IsInstalledExit, WritesItsVerdictOnce) {
    const ExitCase& c = GetParam();
    sim::ScriptService(L"brenlow");
    sim::DeleteRegistryValue(L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\brenlow",
                             L"ImagePath");
    Qv::Shared::CBrenlowClient client;
    const int installed = Verdicts(L"Installed"), notInstalled = Verdicts(L"NOT Installed");
    c.arrange();
    EXPECT_EQ(client.IsInstalled(L"brenlow"), c.installed);
    EXPECT_EQ(Verdicts(L"Installed") - installed, c.installed ? 1 : 0);
    EXPECT_EQ(Verdicts(L"NOT Installed") - notInstalled, c.installed ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IsInstalledExit,
    ::testing::Values(
        ExitCase{"Installed", [] {}, true},
        ExitCase{"NoServiceManager", [] { sim::FailCall("OpenSCManagerW", 1, ERROR_ACCESS_DENIED); }, false},
        ExitCase{"ServiceCannotBeOpened",
                 [] { sim::FailCall("OpenServiceW", 1, ERROR_SERVICE_DOES_NOT_EXIST); }, false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

} // namespace
