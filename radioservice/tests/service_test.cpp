// Tarnwell under the machine's service control manager: command line, installation and removal, status
// reports of start, stop and shutdown, ignored controls, the process-wide COM security, the worker's wait
// for the event service, the feature test and the subscription, and what is left after a stop.
#include "RFKill.h"
#include "TarnwellLog.h"
#include "WirelessService.h"
#include "tarnwell_machine.h"

#include <qvmodule.h>
#include <sim/captures.h>
#include <sim/com.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/services.h>
#include <sim/threads.h>
#include <sim/windows_version.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe");

namespace {

using namespace TarnwellTest;
using Tarnwell::CWirelessService;

// The service's own folder differs from the test program's, so that what the service finds by its own path
// shows which process acted.
const std::wstring kServiceFolder = L"C:\\Program Files\\Morvane\\Radio";
const std::wstring kImage = kServiceFolder + L"\\Tarnwell.exe";
const std::wstring kModule = kServiceFolder + L"\\TarnwellModule.dll";
constexpr const wchar_t* kKey = L"HKLM\\SYSTEM\\CurrentControlSet\\services\\Qv Tarnwell";

int RunMain(std::vector<std::wstring> args) {
    args.insert(args.begin(), L"Tarnwell.exe");
    std::vector<wchar_t*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    return Tarnwell::TarnwellMain(static_cast<int>(argv.size()), argv.data());
}

class Service : public TarnwellMachine {
protected:
    void SetUp() override {
        TarnwellMachine::SetUp();
        sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
        sim::BindProgram(kImage, [this] {
            auto code = sim::WmainEntry(&Tarnwell::TarnwellMain)();
            m_ended = true;
            return code;
        });
        sim::ScriptService(L"Brenlow");
        SetCurrentDoc(Doc{});
        m_serviceHelper = sim::PlaceDeviceResetHelper(kServiceFolder);
        // The log's own handles (its file among them) stay for the whole process.
        GetLog()->Write(Qv::Shared::Information, "ServiceTest", L"start");
        GetLog()->FlushQueuedWrites();
        m_handlesBefore = sim::OpenHandleCount();
    }
    void TearDown() override {
        if (m_started)
            WaitUntil([this] { return m_ended.load(); });
        TarnwellMachine::TearDown();
    }
    // Starts the installed service and waits until it reports running.
    // (The service is installed from the test program's folder and moved to its own.)
    void StartTarnwell() {
        sim::SetRegistryString(kKey, L"ImagePath", L"\"" + kImage + L"\"");
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(scm, Tarnwell::kServiceName, SERVICE_START);
        ASSERT_NE(service, nullptr);
        m_started = true;
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(scm);
        WaitUntil([] { return sim::ServiceStatus(Tarnwell::kServiceName)->currentState == SERVICE_RUNNING; });
    }
    static std::vector<DWORD> States() {
        std::vector<DWORD> states;
        for (const auto& r : sim::ServiceStatusHistory(Tarnwell::kServiceName))
            states.push_back(r.currentState);
        return states;
    }
    // Nothing the service started is left.
    void ExpectNothingLeft() {
        WaitUntil([this] { return m_ended.load(); });
        // A work item counts as pending until its function has returned, which can come just after the
        // service's own end; the wait is bounded, so one that never ends still fails.
        WaitUntil([] { return sim::PendingWorkItemCount() == 0; });
        WaitUntil([] { return sim::ServiceThreadsAlive(Tarnwell::kServiceName) == 0; });
        EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
        EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
        EXPECT_EQ(sim::LiveFrameworkObjects(), 0);
        EXPECT_EQ(sim::LiveComObjectCount(), 0);
        EXPECT_EQ(sim::OpenHandleCount(), m_handlesBefore);
    }

    std::atomic<bool> m_ended{false};
    bool m_started = false;
    std::wstring m_serviceHelper;
    std::size_t m_handlesBefore = 0;
};

struct ArgumentCase {
    const char* name;
    std::vector<std::wstring> args;
    bool installed;      // the service is in the database afterwards (installed before)
    bool runsDispatcher; // prints the options and the dispatcher's failure
};

void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class Arguments : public Service, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, SwitchesAreReadFromTheFirstArgument) {
    const ArgumentCase& c = GetParam();
    RunMain({L"-install"});
    EXPECT_EQ(RunMain(c.args), 0);
    EXPECT_EQ(sim::ServiceStatus(Tarnwell::kServiceName).has_value(), c.installed);
    EXPECT_EQ(sim::ConsoleOutput(), c.runsDispatcher
                                        ? std::wstring(L"Options:\n -install  to install the service.\n"
                                                       L" -remove   to remove the service.\n"
                                                       L"Service failed to run.  Error: 0x00000427\n")
                                        : std::wstring());
}

INSTANTIATE_TEST_SUITE_P(Tarnwell, Arguments,
                         ::testing::Values(ArgumentCase{"SlashInstallUpperCase", {L"/INSTALL"}, true, false},
                                           ArgumentCase{"DashRemoveMixedCase", {L"-Remove"}, false, false},
                                           ArgumentCase{"Help", {L"-help"}, true, false},
                                           ArgumentCase{"LoneDash", {L"-"}, true, false},
                                           ArgumentCase{"InstallWithoutDash", {L"install"}, true, true},
                                           ArgumentCase{"NoArguments", {}, true, true}),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Service, InstallWritesTheServiceWithItsImagePathQuoted) {
    RunMain({L"-install"});
    RunMain({L"-install"}); // a second install changes nothing
    EXPECT_EQ(sim::GetRegistryString(kKey, L"ImagePath"), L"\"" + kTarnwellFolder + L"\\Tarnwell.exe\"");
    EXPECT_EQ(sim::GetRegistryString(kKey, L"DisplayName"), L"Qv Tarnwell");
    EXPECT_EQ(sim::GetRegistryDword(kKey, L"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(sim::GetRegistryDword(kKey, L"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(sim::GetRegistryDword(kKey, L"ErrorControl"), static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(sim::GetRegistryString(kKey, L"ObjectName"), L"LocalSystem");
    auto depends = sim::GetRegistryValue(kKey, L"DependOnService");
    ASSERT_TRUE(depends);
    EXPECT_EQ(depends->data.size(), 7 * sizeof(WCHAR));
    EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
}

TEST_F(Service, StopReportsStopPendingThenStopped) {
    RunMain({L"-install"});
    StartTarnwell(); // the event service does not run: the worker polls
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, Tarnwell::kServiceName, SERVICE_STOP);
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    WaitUntil([this] { return m_ended.load(); });
    auto history = sim::ServiceStatusHistory(Tarnwell::kServiceName);
    ASSERT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                            SERVICE_STOPPED}));
    // Pending states take the process's checkpoint counter and advance it; the others report 0.
    EXPECT_EQ(history[1].checkPoint, 0u);
    EXPECT_EQ(history[2].checkPoint, history[0].checkPoint + 1);
    EXPECT_EQ(history[3].checkPoint, 0u);
    EXPECT_EQ(history[1].controlsAccepted,
              static_cast<std::uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    ExpectNothingLeft();
}

TEST_F(Service, RemoveStopsARunningServiceThenDeletesIt) {
    RunMain({L"-install"});
    StartTarnwell();
    RunMain({L"-remove"});
    EXPECT_FALSE(sim::ServiceStatus(Tarnwell::kServiceName).has_value());
    ExpectNothingLeft();
}

TEST_F(Service, RemoveOfAStoppedOrAbsentService) {
    RunMain({L"-install"});
    RunMain({L"-remove"});
    EXPECT_FALSE(sim::ServiceStatus(Tarnwell::kServiceName).has_value());
    RunMain({L"-remove"});
    EXPECT_FALSE(sim::ServiceStatus(Tarnwell::kServiceName).has_value());
    EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
}

TEST_F(Service, RemoveWaitsForAStopThatDoesNotEndABoundedTime) {
    // The service stays stop-pending for a quarter of an hour.
    sim::ScriptService(Tarnwell::kServiceName, {.stopCheckPoints = 900, .waitHintMs = 1000});
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, Tarnwell::kServiceName, SERVICE_START);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    sim::SetClockRate(200);
    RunMain({L"-remove"});
    // The removal ended while the stop still pends.
    auto status = sim::ServiceStatus(Tarnwell::kServiceName);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->currentState, static_cast<std::uint32_t>(SERVICE_STOP_PENDING));
    EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
}

TEST_F(Service, ShutdownStopsAtOnceAndOtherControlsAreIgnored) {
    RunMain({L"-install"});
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    StartTarnwell();
    WaitUntil([] { return sim::FrameworkEventRegistrations() == 1; });
    sim::SendServiceControl(Tarnwell::kServiceName, SERVICE_CONTROL_INTERROGATE);
    sim::SendServiceControl(Tarnwell::kServiceName, SERVICE_CONTROL_PAUSE);
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
    sim::SendServiceControl(Tarnwell::kServiceName, SERVICE_CONTROL_SHUTDOWN);
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
    // The program still unregisters and releases the event client before it ends.
    ExpectNothingLeft();
}

TEST_F(Service, SubscribedServiceSwitchesOnEventsAndUnregistersOnStop) {
    RunMain({L"-install"});
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    SetWindowsRadio(1);
    StartTarnwell();
    WaitUntil([] { return sim::FrameworkEventRegistrations(L"Wireless.GlobalChanged.2.0") == 1; });
    EXPECT_EQ(Actions(), std::vector<std::string>{"bios 10 on"}); // the start-up alignment
    Doc off{.wlanButton = L"off", .bluetoothButton = L"off"};
    SetCurrentDoc(off);
    // Another sender is not acted on; the wireless event's own sender is, without regard to case.
    sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"Other.Sender",
                             _variant_t(DocText(off).c_str()));
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(Actions().size(), 1u);
    sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"wireless.globalchanged.2.0",
                             _variant_t(DocText(off).c_str()));
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(Actions().back(), "bios 10 off");
    // The helper of the service's own folder switched Bluetooth: the callback ran in the service's process.
    auto started = sim::StartedPrograms();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].path, m_serviceHelper);
    RunMain({L"-remove"});
    ExpectNothingLeft();
}

TEST_F(Service, WorkerWaitsForTheEventServiceThenSubscribes) {
    RunMain({L"-install"});
    sim::SetClockRate(2);
    StartTarnwell();
    WaitUntil([] { return sim::CallCount("QueryServiceStatusEx") >= 3; });
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    WaitUntil([] { return sim::FrameworkEventRegistrations() == 1; });
    EXPECT_EQ(sim::CallCount("QueryServiceStatusEx"), 4u);
    EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
    RunMain({L"-remove"});
    ExpectNothingLeft();
}

TEST_F(Service, StopWhilePollingEndsTheWorkerWithoutSubscription) {
    RunMain({L"-install"});
    StartTarnwell();
    WaitUntil([] { return sim::CallCount("QueryServiceStatusEx") >= 1; });
    RunMain({L"-remove"});
    ExpectNothingLeft();
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
}

TEST_F(Service, OnWindows81TheWorkerOnlyLogs) {
    sim::SetWindowsVersion(6, 3, 0, 9600);
    RunMain({L"-install"});
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    StartTarnwell();
    WaitUntil([] { return sim::PendingWorkItemCount() == 0; });
    EXPECT_EQ(sim::CallCount("QueryServiceStatusEx"), 0u);
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
    EXPECT_EQ(sim::ServiceStatus(Tarnwell::kServiceName)->currentState,
              static_cast<std::uint32_t>(SERVICE_RUNNING));
    RunMain({L"-remove"});
    ExpectNothingLeft();
}

// A stop or shutdown while the worker is held in its read of the current document from the framework, the
// read that comes before its start-up alignment (which would switch the WLAN radio on, enable the Bluetooth
// device Tarnwell disabled before and write the BIOS).
struct HeldReadCase {
    const char* name;
    DWORD control;
    bool releasedDuringTheStop; // else the read hangs until the program has ended
};

void PrintTo(const HeldReadCase& c, std::ostream* os) {
    *os << c.name;
}

class StopWhileTheWorkerReads : public Service, public ::testing::WithParamInterface<HeldReadCase> {};

TEST_P(StopWhileTheWorkerReads, NothingActsAfterStoppedAndTheProgramEnds) {
    const HeldReadCase& c = GetParam();
    RunMain({L"-install"});
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    SetWindowsRadio(2);
    SetCurrentDoc(Doc{.bluetoothState = L"off"});
    RememberDisabledBluetooth(kBluetoothDevice);
    // The worker's first read is the feature, its second the document.
    sim::HoldCall("VoskCommand.Get", 2);
    StartTarnwell();
    ASSERT_TRUE(sim::WaitForHeldCall("VoskCommand.Get", std::chrono::seconds(20)));
    if (c.releasedDuringTheStop) {
        // The stop waits for the worker; at the machine's own pace the test has its time to let it go.
        sim::SetClockRate(1);
        std::thread stop([&c] { sim::SendServiceControl(Tarnwell::kServiceName, c.control); });
        WaitUntil([] { return States().back() == SERVICE_STOP_PENDING; });
        sim::ReleaseHeldCall("VoskCommand.Get");
        stop.join();
        ExpectNothingLeft();
    } else {
        sim::SetClockRate(100);
        sim::SendServiceControl(Tarnwell::kServiceName, c.control);
        // The program ends at SERVICE_STOPPED although its worker is still held.
        WaitUntil([this] { return m_ended.load(); });
        EXPECT_EQ(States().back(), static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_EQ(sim::PendingWorkItemCount(), 1u);
        sim::ReleaseHeldCall("VoskCommand.Get");
        ExpectNothingLeft();
    }
    EXPECT_EQ(States().back(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(Actions().empty());
    EXPECT_EQ(Tarnwell::CRFKill::DisabledBluetoothDevice(), kBluetoothDevice);
}

INSTANTIATE_TEST_SUITE_P(
    Tarnwell, StopWhileTheWorkerReads,
    ::testing::Values(HeldReadCase{"Stop", SERVICE_CONTROL_STOP, true},
                      HeldReadCase{"StopWhileTheReadHangs", SERVICE_CONTROL_STOP, false},
                      HeldReadCase{"ShutdownWhileTheReadHangs", SERVICE_CONTROL_SHUTDOWN, false}),
    [](const ::testing::TestParamInfo<HeldReadCase>& info) { return std::string(info.param.name); });

// A press whose switching is under way when the stop comes: what has begun ends before SERVICE_STOPPED, and
// nothing begins after it (the BIOS write that would follow the Bluetooth switch is not made).
TEST_F(Service, APressUnderWayEndsBeforeStoppedAndNothingFollowsIt) {
    RunMain({L"-install"});
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    SetWindowsRadio(1);
    StartTarnwell();
    WaitUntil([] { return sim::FrameworkEventRegistrations(L"Wireless.GlobalChanged.2.0") == 1; });
    sim::SetClockRate(1);
    Doc off{.wlanButton = L"off", .bluetoothButton = L"off"};
    SetCurrentDoc(off);
    sim::HoldCall("CreateProcessW", 1);
    sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"Wireless.GlobalChanged.2.0",
                             _variant_t(DocText(off).c_str()));
    ASSERT_TRUE(sim::WaitForHeldCall("CreateProcessW", std::chrono::seconds(20)));
    std::thread stop([] { sim::SendServiceControl(Tarnwell::kServiceName, SERVICE_CONTROL_STOP); });
    WaitUntil([] { return States().back() == SERVICE_STOP_PENDING; });
    sim::ReleaseHeldCall("CreateProcessW");
    stop.join();
    EXPECT_EQ(States().back(), static_cast<DWORD>(SERVICE_STOPPED));
    const std::uint64_t stoppedAt = sim::ServiceStatusHistory(Tarnwell::kServiceName).back().machineTimeMs;
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(Actions(), (std::vector<std::string>{"bios 10 on", "wlan 0 off", Helper("disable")}));
    auto started = sim::StartedPrograms();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_LE(started[0].stamp.timeMs, stoppedAt);
    ExpectNothingLeft();
}

struct FeatureCase {
    const char* name;
    _variant_t value;
    bool failGet;
    bool subscribes;
};

void PrintTo(const FeatureCase& c, std::ostream* os) {
    *os << c.name;
}

_variant_t BoolValue(VARIANT_BOOL b) {
    _variant_t v;
    v.vt = VT_BOOL;
    v.boolVal = b;
    return v;
}

class Feature : public TarnwellMachine, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(Feature, OnlyVariantTrueInTheLow16BitsSubscribes) {
    const FeatureCase& c = GetParam();
    SetCurrentDoc(Doc{});
    sim::SetFrameworkValue(L"Feature.IsWirelessRFKillLEDBySW.Supported", c.value);
    if (c.failGet)
        sim::FailCall("VoskCommand.Get", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    CWirelessService service;
    HRESULT hr = CWirelessService::RegisterWirelessEventByVosk(&service);
    EXPECT_EQ(sim::FrameworkEventRegistrations(L"Wireless.GlobalChanged.2.0"), c.subscribes ? 1u : 0u);
    EXPECT_EQ(hr == S_OK, c.subscribes);
    EXPECT_EQ(sim::FrameworkSets().empty(), !c.subscribes); // the start-up alignment ran
    service.ReleaseEventClient();
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
    EXPECT_EQ(sim::LiveFrameworkObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tarnwell, Feature,
                         ::testing::Values(FeatureCase{"BoolTrue", BoolValue(VARIANT_TRUE), false, true},
                                           FeatureCase{"BoolFalse", BoolValue(VARIANT_FALSE), false, false},
                                           FeatureCase{"IntMinusOne", _variant_t(-1L), false, true},
                                           FeatureCase{"IntOne", _variant_t(1L), false, false},
                                           FeatureCase{"FailingGet", BoolValue(VARIANT_TRUE), true, false}),
                         [](const ::testing::TestParamInfo<FeatureCase>& info) {
                             return std::string(info.param.name);
                         });

bool Logged(const std::wstring& line) {
    for (const auto& output : sim::DebuggerOutput())
        if (output == line + L"\r\n")
            return true;
    return false;
}

TEST_F(TarnwellMachine, StopUnregistersWithAnyEventClientAndLogsWhatFailed) {
    SetCurrentDoc(Doc{});
    sim::FailCall("VoskEventClient.Register", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    CWirelessService service;
    EXPECT_EQ(CWirelessService::RegisterWirelessEventByVosk(&service), E_ACCESSDENIED);
    ASSERT_NE(service.m_pEventClient, nullptr);
    service.OnStop();
    GetLog()->FlushQueuedWrites();
    EXPECT_TRUE(Logged(L"CWirelessService::OnStop : m_pEventClient Not NULL"));
    EXPECT_TRUE(Logged(L"CWirelessService::OnStop : Begin CoInit..."));
    EXPECT_TRUE(Logged(L"CWirelessService::OnStop : Unregister Wireless.GlobalChanged.2.0 event"));
    // Nothing was registered: the event client's refusal is logged.
    EXPECT_TRUE(Logged(
        L"CWirelessService::OnStop : Unregister Wireless.GlobalChanged.2.0 failed.  Error: 0x80070057"));
    service.ReleaseEventClient();
    EXPECT_EQ(sim::LiveFrameworkObjects(), 0);
}

TEST_F(TarnwellMachine, NoCommandObjectOrEventClientMeansNoSubscription) {
    CWirelessService service;
    sim::SetFrameworkInstalled(false);
    EXPECT_TRUE(FAILED(CWirelessService::RegisterWirelessEventByVosk(&service)));
    sim::SetFrameworkInstalled(true);
    SetCurrentDoc(Doc{});
    sim::FailCall("VoskEventClient.Create", 1, static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG));
    EXPECT_EQ(CWirelessService::RegisterWirelessEventByVosk(&service), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
    service.ReleaseEventClient();
}

// Runs Tarnwell's program without arguments as a plain process of the machine (not started as a service),
// from an instance of its module of its own, so that its once-per-process COM security is set afresh;
// answers the process id.
DWORD RunTarnwellAlone() {
    sim::BindProgram(kImage, sim::ModuleWmainEntry(kModule, QV_TARNWELL_MODULE, "TarnwellEntry"));
    std::wstring line = L"\"" + kImage + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

TEST_F(TarnwellMachine, ComSecurityIsSetOnceWithThreeEntries) {
    auto settings = sim::ComSecuritySettings(RunTarnwellAlone());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->authnLevel, static_cast<std::uint32_t>(RPC_C_AUTHN_LEVEL_CONNECT));
    EXPECT_EQ(settings->impLevel, static_cast<std::uint32_t>(RPC_C_IMP_LEVEL_IMPERSONATE));
    EXPECT_EQ(settings->dacl, (std::vector<sim::AccessEntry>{{ACCESS_ALLOWED_ACE_TYPE, 1, L"S-1-5-18"},
                                                             {ACCESS_ALLOWED_ACE_TYPE, 1, L"S-1-5-32-544"},
                                                             {ACCESS_ALLOWED_ACE_TYPE, 1, L"S-1-5-32-545"}}));
    // Once set in a process, a later call does nothing.
    EXPECT_EQ(Tarnwell::InitializeComSecurity(), S_OK);
    const unsigned calls = sim::CallCount("CoInitializeSecurity");
    EXPECT_EQ(Tarnwell::InitializeComSecurity(), S_OK);
    EXPECT_EQ(sim::CallCount("CoInitializeSecurity"), calls);
}

TEST_F(TarnwellMachine, ComSecurityLeavesOutASidThatCannotBeMade) {
    sim::FailCallInProgram("CreateWellKnownSid", L"Tarnwell.exe", 2, ERROR_INVALID_PARAMETER);
    const DWORD process = RunTarnwellAlone();
    EXPECT_NE(sim::ConsoleOutput().find(
                  L"CreateWellKnownSid with WinBuiltinAdministratorsSid failed.  Error: 0x00000057\n"),
              std::wstring::npos);
    EXPECT_EQ(sim::ComSecuritySettings(process)->dacl,
              (std::vector<sim::AccessEntry>{{ACCESS_ALLOWED_ACE_TYPE, 1, L"S-1-5-18"},
                                             {ACCESS_ALLOWED_ACE_TYPE, 1, L"S-1-5-32-545"}}));
}

// The event service counts as running in SERVICE_RUNNING alone.
TEST_F(TarnwellMachine, TheEventServiceRunsOnlyInServiceRunning) {
    sim::ScriptService(L"Brenlow");
    const std::vector<std::pair<DWORD, bool>> rows = {
        {SERVICE_STOPPED, false}, {SERVICE_START_PENDING, false},    {SERVICE_STOP_PENDING, false},
        {SERVICE_RUNNING, true},  {SERVICE_CONTINUE_PENDING, false}, {SERVICE_PAUSE_PENDING, false},
        {SERVICE_PAUSED, false}};
    for (const auto& [state, running] : rows) {
        sim::SetServiceState(L"Brenlow", state);
        EXPECT_EQ(CWirelessService::IsVoskServiceRunning(), running) << "state " << state;
    }
    EXPECT_EQ(sim::OpenServiceHandleCount(), 0u);
}

// A stop that comes while the worker asks the framework (the feature, then the current document of its
// start-up alignment) ends the worker before it subscribes: the event client is never asked to register.
struct StopBeforeSubscribingCase {
    const char* name;
    unsigned heldGet; // the framework read the stop comes in
    unsigned gets;    // framework reads made in all
};

void PrintTo(const StopBeforeSubscribingCase& c, std::ostream* os) {
    *os << c.name;
}

class StopBeforeSubscribing : public Service,
                              public ::testing::WithParamInterface<StopBeforeSubscribingCase> {};

TEST_P(StopBeforeSubscribing, NoRegistrationIsMade) {
    const StopBeforeSubscribingCase& c = GetParam();
    RunMain({L"-install"});
    sim::SetServiceState(L"Brenlow", SERVICE_RUNNING);
    sim::HoldCall("VoskCommand.Get", c.heldGet);
    StartTarnwell();
    ASSERT_TRUE(sim::WaitForHeldCall("VoskCommand.Get", std::chrono::seconds(20)));
    // The stop waits for the worker; at the machine's own pace the test has its time to let it go.
    sim::SetClockRate(1);
    std::thread stop([] { sim::SendServiceControl(Tarnwell::kServiceName, SERVICE_CONTROL_STOP); });
    WaitUntil([] { return States().back() == SERVICE_STOP_PENDING; });
    sim::ReleaseHeldCall("VoskCommand.Get");
    stop.join();
    ExpectNothingLeft();
    EXPECT_EQ(sim::CallCount("VoskCommand.Get"), c.gets);
    EXPECT_EQ(sim::CallCount("VoskEventClient.Register"), 0u);
    EXPECT_EQ(States().back(), static_cast<DWORD>(SERVICE_STOPPED));
}

INSTANTIATE_TEST_SUITE_P(Tarnwell, StopBeforeSubscribing,
                         ::testing::Values(StopBeforeSubscribingCase{"InTheFeatureRead", 1, 1},
                                           StopBeforeSubscribingCase{"InTheDocumentRead", 2, 2}),
                         [](const ::testing::TestParamInfo<StopBeforeSubscribingCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
