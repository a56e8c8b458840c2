// Brenlow under the service control manager: the states it reports from start to stop, its COM security and
// class objects, the start steps that the policy values switch, and its failures at start.
#include "ServiceFixture.h"

#include <qvmodule.h>
#include <sim/com.h>
#include <sim/wmi.h>

namespace {

TEST_F(Service, ReportsItsStatesFromStartToStopAndLeavesNoClassObject) {
    Register();
    ASSERT_TRUE(StartBrenlow());
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && States().size() >= 3 && Started(); }));
    // Running: the class objects of the creatable classes are registered (none yet), the service's own
    // process made its COM security with three entries, once.
    const std::uint32_t pid = sim::ServiceProcessId(kBrenlowServiceName);
    ASSERT_NE(pid, 0u);
    auto security = sim::ComSecuritySettings(pid);
    ASSERT_TRUE(security.has_value());
    EXPECT_TRUE(security->hasDescriptor);
    EXPECT_EQ(security->authnLevel, static_cast<std::uint32_t>(RPC_C_AUTHN_LEVEL_CONNECT));
    EXPECT_EQ(security->impLevel, static_cast<std::uint32_t>(RPC_C_IMP_LEVEL_IMPERSONATE));
    EXPECT_EQ(security->dacl, (std::vector<sim::AccessEntry>{{0, COM_RIGHTS_EXECUTE, L"S-1-5-18"},
                                                             {0, COM_RIGHTS_EXECUTE, L"S-1-5-32-544"},
                                                             {0, COM_RIGHTS_EXECUTE, L"S-1-5-32-545"}}));
    EXPECT_EQ(sim::CallCount("CoInitializeSecurity"), 1u);
    {
        // The BIOS-check source holds the BIOS event subscription from the start.
        ModuleLockHolder hold;
        ASSERT_NE(_AtlModule._BiosCheckEvent, nullptr);
        EXPECT_TRUE(_AtlModule._BiosCheckEvent->IsStarted());
    }
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);

    StopAndWait();
    EXPECT_EQ(States(), (std::vector<std::uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING,
                                                    SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    auto status = sim::ServiceStatus(kBrenlowServiceName);
    EXPECT_EQ(status->win32ExitCode, 0u);
    EXPECT_EQ(sim::RegisteredClassObjectCount(), 0u);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    EXPECT_EQ(sim::ServiceProcessId(kBrenlowServiceName), 0u);
}

TEST_F(Service, WithoutTheAppIdTheProgramEndsBeforeItsDispatcherStarts) {
    Register();
    sim::DeleteRegistryKey(kAppIdKey);
    DWORD error = 0;
    EXPECT_FALSE(StartBrenlow(&error));
    EXPECT_NE(error, 0u);
    EXPECT_TRUE(States().empty());
    EXPECT_TRUE(InState(SERVICE_STOPPED));
}

TEST_F(Service, WithoutLocalServiceItStillRunsAsAService) {
    Register();
    sim::DeleteRegistryValue(kAppIdKey, L"LocalService");
    ASSERT_TRUE(StartBrenlow());
    EXPECT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING); }));
    StopAndWait();
}

TEST_F(Service, AStopRightAfterRunningEndsTheService) {
    Register();
    ASSERT_TRUE(StartBrenlow());
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING); }));
    StopAndWait();
    EXPECT_EQ(States().back(), static_cast<std::uint32_t>(SERVICE_STOPPED));
}

TEST_F(Service, PausesContinuesInterrogationsAndUnknownControlsAreAnsweredAndChangeNothing) {
    Register();
    ASSERT_TRUE(StartBrenlow());
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && States().size() >= 3 && Started(); }));
    EXPECT_EQ(Control(SERVICE_CONTROL_PAUSE), 0u);
    EXPECT_EQ(Control(SERVICE_CONTROL_CONTINUE), 0u);
    EXPECT_EQ(Control(SERVICE_CONTROL_INTERROGATE), 0u);
    EXPECT_EQ(sim::SendServiceControl(kBrenlowServiceName, 200), 0u);
    EXPECT_TRUE(InState(SERVICE_RUNNING));
    StopAndWait();
}

// The service main's COM initialisation (the program's second) answers RPC_E_CHANGED_MODE.
class ChangedMode : public Service {
protected:
    void StartWithChangedMode() {
        Register();
        sim::FailCall("CoInitializeEx", 2, static_cast<std::uint32_t>(RPC_E_CHANGED_MODE));
        // The start may be answered with the failure when the service stops before the answer.
        StartBrenlow();
    }
};

TEST_F(ChangedMode, WithoutTheRuntimeLoadedTheServiceStopsWithTheFailure) {
    StartWithChangedMode();
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_STOPPED); }));
    auto status = sim::ServiceStatus(kBrenlowServiceName);
    EXPECT_EQ(status->win32ExitCode, static_cast<std::uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status->serviceSpecificExitCode, static_cast<std::uint32_t>(RPC_E_CHANGED_MODE));
    EXPECT_EQ(States(), (std::vector<std::uint32_t>{SERVICE_START_PENDING, SERVICE_STOPPED}));
}

// The runtime initialised the thread's COM with other flags: the service main goes on. (Here the injected
// answer leaves the thread without COM, so registering the class objects fails later in the run, before the
// service reports that it runs.)
TEST_F(ChangedMode, WithTheRuntimeLoadedTheServiceMainGoesOn) {
    qvp::RegisterBuiltinModule(L"mscoree.dll", {});
    Register();
    sim::FailCall("CoInitializeEx", 2, static_cast<std::uint32_t>(RPC_E_CHANGED_MODE));
    StartBrenlow();
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_STOPPED) && States().size() >= 2; }));
    const std::vector<std::uint32_t> states = States();
    // It gets as far as the registration of the container's class object, which needs COM.
    EXPECT_EQ(sim::ServiceStatus(kBrenlowServiceName)->win32ExitCode,
              static_cast<std::uint32_t>(CO_E_NOTINITIALIZED));
    EXPECT_NE(sim::ServiceStatus(kBrenlowServiceName)->win32ExitCode,
              static_cast<std::uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
}

struct PolicyCase {
    const char* name;
    bool on;
};

void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

class StartSteps : public Service, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(StartSteps, FollowThePolicyValues) {
    const bool on = GetParam().on;
    sim::SetRegistryDword(kPolicyKey, L"LoadAndKeepEvents", on ? 1 : 0);
    sim::SetRegistryDword(kPolicyKey, L"ForceBiosWirelessEventCNB", on ? 1 : 0);
    Register();
    ASSERT_TRUE(StartBrenlow());
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && States().size() >= 3; }));
    ASSERT_TRUE(WaitFor(Started));
    {
        ModuleLockHolder hold;
        // "LoadAndKeepEvents" starts the power-monitoring source with the service.
        EXPECT_EQ(_AtlModule._PmcEvent != nullptr, on);
        EXPECT_EQ(PMCEvent::IsStarted(), on);
        EXPECT_NE(_AtlModule._BiosCheckEvent, nullptr);
    }
    EXPECT_EQ(SPolicy::get_ForceBiosWirelessEventState(), on ? 1 : 0);
    EXPECT_EQ(SPolicy::HasForceBiosWirelessThread(), on);
    StopAndWait();
    // The refresh thread ended before the service reported that it stopped; the sources are gone.
    EXPECT_FALSE(SPolicy::HasForceBiosWirelessThread());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    EXPECT_EQ(StandInEvent::LiveCount(), 0);
    EXPECT_FALSE(PMCEvent::IsStarted());
    EXPECT_EQ(SPolicy::get_ForceBiosWirelessEventState(), 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, StartSteps,
                         ::testing::Values(PolicyCase{"Off", false}, PolicyCase{"On", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
