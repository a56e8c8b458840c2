// Removing the Brenlow service: the answers of its stop, and the wait for its key when a handle is held.
#include "BrenlowModule.h"

#include <psapi.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/running_processes.h>
#include <sim/services.h>

#include "qv_test.h"

#include <algorithm>
#include <functional>
#include <string>

namespace {

const std::wstring kServiceKey = L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Brenlow";

struct StopCase {
    const char* name;
    std::function<void()> setUp; // makes the stop answer as the case says
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

// A Brenlow process left from an earlier run.
constexpr DWORD kStaleBrenlow = 4242;

bool Running(DWORD processId) {
    DWORD ids[256];
    DWORD cb = 0;
    EXPECT_TRUE(EnumProcesses(ids, sizeof(ids), &cb));
    return std::find(ids, ids + cb / sizeof(DWORD), processId) != ids + cb / sizeof(DWORD);
}

SC_HANDLE OpenBrenlow(SC_HANDLE* scm) {
    *scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    return OpenServiceW(*scm, kBrenlowServiceName, SERVICE_ALL_ACCESS);
}

void StartScripted() {
    SC_HANDLE scm = nullptr;
    SC_HANDLE service = OpenBrenlow(&scm);
    StartServiceW(service, 0, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
}

class Uninstall : public SimTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void SetUp() override {
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
        // Uninstall's waits and a scripted stop's steps are machine time: how much real time passes
        // between calls (a busy host) changes nothing, so the clock runs only as fast as keeps them short.
        sim::SetClockRate(100);
    }
};

TEST_P(Uninstall, RemovesTheServiceWhateverItsStopAnswers) {
    GetParam().setUp();
    ASSERT_TRUE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_TRUE(_AtlModule.Uninstall());
    EXPECT_FALSE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_FALSE(_AtlModule.IsInstalled());
    EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
    EXPECT_FALSE(Running(kStaleBrenlow));
}

INSTANTIATE_TEST_SUITE_P(
    StopAnswers, Uninstall,
    ::testing::Values(StopCase{"Stopped",
                               [] {
                                   sim::ScriptService(kBrenlowServiceName);
                                   StartScripted();
                               }},
                      StopCase{"NotActive", [] { sim::ScriptService(kBrenlowServiceName); }},
                      StopCase{"NeverStarted",
                               [] {
                                   sim::ScriptService(kBrenlowServiceName);
                                   sim::FailCall("ControlService", 1, ERROR_SERVICE_NEVER_STARTED);
                               }},
                      StopCase{"StopPending",
                               [] {
                                   sim::ServiceScript script;
                                   script.stopCheckPoints = 3;
                                   script.waitHintMs = 1000; // stopped within the wait for the key
                                   sim::ScriptService(kBrenlowServiceName, script);
                                   StartScripted();
                               }},
                      StopCase{"OtherFailureEndsTheProcess",
                               [] {
                                   sim::ScriptService(kBrenlowServiceName);
                                   sim::AddRunningProcess(L"Brenlow.exe", kStaleBrenlow, 0,
                                                          kBrenlowModulePath);
                                   sim::FailCall("ControlService", 1, ERROR_ACCESS_DENIED);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

class UninstallWait : public Uninstall {};

TEST_F(UninstallWait, AHandleHeldElsewhereKeepsTheKeyAndFailsAfterFifteenRounds) {
    sim::ScriptService(kBrenlowServiceName);
    SC_HANDLE scm = nullptr;
    SC_HANDLE held = OpenBrenlow(&scm);
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(_AtlModule.Uninstall());
    EXPECT_EQ(sim::GetRegistryDword(kServiceKey, L"Start"), 4u);
    EXPECT_TRUE(sim::GetRegistryDword(kServiceKey, L"DeleteFlag").has_value());
    // A registration while the deletion is pending fails clearly.
    HRESULT hr = S_OK;
    EXPECT_FALSE(_AtlModule.ParseCommandLine(L"Brenlow.exe /RegServer", &hr));
    EXPECT_TRUE(FAILED(hr));
    // Once the last handle goes, the service is gone and can be registered again.
    CloseServiceHandle(held);
    CloseServiceHandle(scm);
    EXPECT_FALSE(sim::RegistryKeyExists(kServiceKey));
    EXPECT_TRUE(_AtlModule.Uninstall());
    EXPECT_FALSE(_AtlModule.ParseCommandLine(L"Brenlow.exe /RegServer", &hr));
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(_AtlModule.IsInstalled());
}

TEST_F(UninstallWait, NothingInstalledIsRemovedAtOnce) {
    EXPECT_TRUE(_AtlModule.Uninstall());
    EXPECT_EQ(sim::CallCount("ControlService"), 0u);
}

} // namespace
