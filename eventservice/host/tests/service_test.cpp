// Brenlow under the service control manager: the states it reports from start to stop, its COM security and
// class objects, the start steps that the policy values switch, the wireless document sent at the start,
// and its failures at start.
#include "ServiceFixture.h"
#include "BrenlowStringSets.h"
#include "VoskEventContainer.h"

#include "client_sink.h"
#include "wireless_test_support.h"

#include <sim/bios.h>
#include <sim/com.h>
#include <sim/faults.h>
#include <sim/devices.h>
#include <sim/modules.h>
#include <sim/scenario.h>
#include <sim/wmi.h>

#include <future>
#include <thread>

namespace {

TEST_F(Service, ReportsItsStatesFromStartToStopAndLeavesNoClassObject) {
    Register();
    // The network devices are those of the last run: the container starts with the registry cache.
    GetNetDevCtUnchanged();
    ASSERT_TRUE(StartBrenlow());
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && States().size() >= 3 && Started(); }));
    // Once the sources have started, the container no longer answers from the cache.
    EXPECT_TRUE(WaitFor([] { return CVoskEventContainer::GetUseCachedDataAtStartup() == 0; }));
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

// ---- A client program of the machine ------------------------------------------------------------------

constexpr const wchar_t* kEventClientImage = L"C:\\Program Files\\Qv\\EventClient.exe";

// What the client program saw; shared with the test.
struct EventClientRun {
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    HRESULT activation = E_FAIL;
    HRESULT supported = E_FAIL;
    LONG isSupported = 0;
    HRESULT notified = E_FAIL;
    HRESULT registered = E_FAIL;
    HRESULT unregistered = E_FAIL;
    TestSink* sink = nullptr;
};
EventClientRun* g_eventClient = nullptr;

// Gets the container from COM (which starts Brenlow), connects its sink, asks about "Folio.Changed",
// notifies every client and registers for "Folio.Changed"; unregisters and disconnects when told to stop.
std::uint32_t EventClientProgram() {
    EventClientRun& run = *g_eventClient;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CComPtr<IVoskEventContainer> container;
    run.activation = CoCreateInstance(CLSID_VoskEventContainer, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IVoskEventContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(run.activation)) {
        run.sink = new TestSink;
        run.sink->Connect(container);
        run.supported = container->IsEventSupported(CComBSTR(kFolioEventName), &run.isSupported);
        run.notified = container->Notify(CComVariant(L"EventClient"), CComVariant(L"hello"));
        run.registered = container->Register(CComBSTR(kFolioEventName), CComBSTR(L"EventClient"));
    }
    SetEvent(run.ready);
    WaitForSingleObject(run.stop, INFINITE);
    if (run.sink) {
        run.unregistered = container->Unregister(CComBSTR(kFolioEventName), CComBSTR(L"EventClient"));
        run.sink->Disconnect();
    }
    container.Release();
    CoUninitialize();
    return 0;
}

TEST_F(Service, AClientProgramOfTheMachineRegistersWithTheServiceAndABiosEventReachesItsProcess) {
    Register();
    EventClientRun run;
    run.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_eventClient = &run;
    sim::BindProgram(kEventClientImage, &EventClientProgram);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION client{};
    std::wstring line = std::wstring(L"\"") + kEventClientImage + L"\"";
    {
        RealSpeed speed; // the client's activation starts the service
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &client));
        EXPECT_EQ(WaitForSingleObject(run.ready, 60000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(run.activation, S_OK);
    EXPECT_EQ(run.supported, S_OK);
    EXPECT_EQ(run.isSupported, 1);
    EXPECT_EQ(run.notified, S_OK);
    // S_FALSE: the BIOS-check source of the service already holds the subscription of BIOS events.
    EXPECT_EQ(run.registered, S_FALSE);
    const std::uint32_t service = sim::ServiceProcessId(kBrenlowServiceName);
    EXPECT_NE(service, 0u);
    if (run.sink) {
        ASSERT_EQ(run.sink->CallCount(), 1u);
        SinkCall call = run.sink->Calls()[0];
        EXPECT_EQ(call.dispid, kDispIdCallback);
        EXPECT_EQ(call.sender, L"EventClient");
        EXPECT_EQ(call.text, L"hello");
        // The callback came from the service's process through the proxy into the client's.
        std::vector<sim::ProxyCall> calls = sim::CallsInto(client.dwProcessId);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().method, "IDispatch::Invoke");
        EXPECT_EQ(calls.back().callerProcessId, service);
        std::vector<std::string> methods;
        for (const sim::ProxyCall& c : sim::CallsInto(service))
            methods.push_back(c.method);
        EXPECT_NE(std::find(methods.begin(), methods.end(), "IVoskEventContainer::Notify"), methods.end());

        // The folio event of the BIOS reaches the registered client as Callback2 with its byte.
        EXPECT_EQ(sim::RaiseBiosEvent(14, 1), 1u);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(std::chrono::seconds(60)));
        ASSERT_TRUE(run.sink->WaitForCalls(2));
        call = run.sink->Calls()[1];
        EXPECT_EQ(call.dispid, kDispIdCallback2);
        EXPECT_EQ(call.sender, kFolioEventName);
        EXPECT_EQ(call.bytes, (std::vector<BYTE>{1, 0, 0, 0}));
        calls = sim::CallsInto(client.dwProcessId);
        EXPECT_EQ(calls.back().dispid, kDispIdCallback2);
        EXPECT_EQ(calls.back().callerProcessId, service);
    }

    SetEvent(run.stop);
    EXPECT_EQ(WaitForSingleObject(client.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(run.unregistered, S_OK);
    CloseHandle(client.hProcess);
    CloseHandle(client.hThread);
    if (run.sink)
        run.sink->Release();
    StopAndWait();
    CloseHandle(run.ready);
    CloseHandle(run.stop);
    g_eventClient = nullptr;
}

// ---- The wireless document sent at the start ------------------------------------------------------------

// A client of the service's container in the test's own process.
class ServiceClient : public Service {
protected:
    // Starts the service with a WLAN radio and holds it before its start steps: the service's report that it
    // runs (start pending, running before the class objects resume, running before the start steps) is held.
    void StartHeldBeforeTheStartSteps() {
        wireless_test::SetRadios({wireless_test::MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci,
                                                           0x8086, 0x4229, 0x8086, 0x1111, 0)});
        // BIOS calls go through the ACPI driver: the service's own BIOS-call class would ask for the state
        // that the held report is setting.
        sim::SetAcpiDevice(sim::AcpiDevice::Working);
        Register();
        sim::HoldCall("SetServiceStatus", 3);
        ASSERT_TRUE(StartBrenlow());
        ASSERT_TRUE(sim::WaitForHeldCall("SetServiceStatus", std::chrono::seconds(60)));
    }
    // The container, from COM (the test's thread joins the multithreaded apartment; Finish leaves it).
    void GetContainer() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_VoskEventContainer, nullptr, CLSCTX_LOCAL_SERVER,
                                   IID_IVoskEventContainer, reinterpret_cast<void**>(&m_container)),
                  S_OK);
    }
    // Registers and starts the service, waits until it ran its start steps and gets the container.
    void StartAndGetContainer() {
        Register();
        ASSERT_TRUE(StartBrenlow());
        ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && States().size() >= 3 && Started(); }));
        GetContainer();
    }
    // Disconnects the sink, lets go of the container and stops the service.
    void Finish(TestSink* sink) {
        sink->Disconnect();
        m_container.Release();
        sink->Release();
        StopAndWait();
        CoUninitialize();
    }

    CComPtr<IVoskEventContainer> m_container;
};

// A client registers for the wireless event while the service, its class objects resumed, has not yet run
// its start steps (the service's report that it runs is held); the start step then finds the wireless
// source and sends the current document, besides the registration's own send.
TEST_F(ServiceClient, AWirelessClientRegisteredBeforeTheStartStepsGetsTheDocumentSentAtTheStart) {
    StartHeldBeforeTheStartSteps();
    EXPECT_EQ(States(), (std::vector<std::uint32_t>{SERVICE_START_PENDING, SERVICE_RUNNING}));
    EXPECT_FALSE(Started());

    GetContainer();
    IVoskEventContainer* container = m_container;
    TestSink* sink = new TestSink;
    sink->Connect(container);
    EXPECT_EQ(container->Register(CComBSTR(kWirelessEventName), CComBSTR(L"client")), S_OK);
    {
        ModuleLockHolder hold;
        EXPECT_NE(_AtlModule._RadioEventDM, nullptr);
    }
    sim::ReleaseHeldCall("SetServiceStatus");
    ASSERT_TRUE(WaitFor(Started));
    ASSERT_TRUE(sink->WaitForCalls(2)) << "the registration's send and the start's";
    for (const SinkCall& call : sink->Calls()) {
        EXPECT_EQ(call.dispid, kDispIdCallback);
        EXPECT_EQ(call.sender, kWirelessEventName);
        EXPECT_NE(call.text.find(L"<WirelessGlobalDeviceInfoOutput2"), std::wstring::npos);
    }

    EXPECT_EQ(container->Unregister(CComBSTR(kWirelessEventName), CComBSTR(L"client")), S_OK);
    Finish(sink);
}

// A client that registers from inside each callback it gets is answered at once, also inside the start's send
// of the wireless document.
TEST_F(ServiceClient, AClientThatRegistersFromInsideTheStartsWirelessCallbackIsAnsweredAtOnce) {
    StartHeldBeforeTheStartSteps();
    GetContainer();
    IVoskEventContainer* container = m_container;
    TestSink* sink = new TestSink;
    std::mutex lock;
    std::vector<std::pair<HRESULT, ULONGLONG>> nested; // result and machine milliseconds of each Register
    sink->SetBehaviour([&](size_t index) {
        const ULONGLONG before = GetTickCount64();
        HRESULT hr = container->Register(CComBSTR(kFolioEventName),
                                         CComBSTR((L"nested" + std::to_wstring(index)).c_str()));
        std::lock_guard guard(lock);
        nested.emplace_back(hr, GetTickCount64() - before);
        return S_OK;
    });
    sink->Connect(container);
    EXPECT_EQ(container->Register(CComBSTR(kWirelessEventName), CComBSTR(L"client")), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(1)) << "the registration's own send";
    // Slow enough that the bound below holds in a sanitizer build; a wait for the send takes 20 s.
    sim::SetClockRate(20);
    sim::ReleaseHeldCall("SetServiceStatus");
    ASSERT_TRUE(WaitFor(Started));
    ASSERT_TRUE(sink->WaitForCalls(2)) << "the start's send";
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(lock);
        return nested.size() >= 2;
    }));
    {
        std::lock_guard guard(lock);
        for (const auto& [hr, ms] : nested) {
            EXPECT_TRUE(SUCCEEDED(hr)) << hr;
            EXPECT_LT(ms, 5000u) << "the Register waited for the send it was called from";
        }
    }

    Finish(sink);
}

// A client that unregisters from inside its callback is answered at once, and the next BIOS event reaches the
// clients at once too.
TEST_F(ServiceClient, AClientThatUnregistersFromInsideItsFolioCallbackStallsNothing) {
    ASSERT_NO_FATAL_FAILURE(StartAndGetContainer());
    IVoskEventContainer* container = m_container;
    TestSink* sink = new TestSink;
    std::atomic<ULONGLONG> unregisterMs{~0ull};
    std::atomic<HRESULT> unregistered{E_FAIL};
    sink->SetBehaviour([&](size_t index) {
        if (index == 1) {
            const ULONGLONG before = GetTickCount64();
            unregistered = container->Unregister(CComBSTR(kFolioEventName), CComBSTR(L"folio"));
            unregisterMs = GetTickCount64() - before;
        }
        return S_OK;
    });
    sink->Connect(container);
    ASSERT_TRUE(SUCCEEDED(container->Register(CComBSTR(kFolioEventName), CComBSTR(L"folio"))));
    ASSERT_TRUE(SUCCEEDED(container->Register(CComBSTR(kVisibleScreenSpaceEventName), CComBSTR(L"screen"))));
    // Slow enough that the bounds below hold in a sanitizer build; a stall lasts the pass's 20 s.
    sim::SetClockRate(20);

    EXPECT_EQ(sim::RaiseBiosEvent(14, 1), 1u);
    EXPECT_EQ(sim::RaiseBiosEvent(17, 2), 1u);
    ASSERT_TRUE(sink->WaitForCalls(2));
    EXPECT_TRUE(sim::WaitForWmiDeliveries(std::chrono::seconds(60)));
    const std::vector<SinkCall> calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sender, kFolioEventName);
    EXPECT_EQ(calls[1].sender, kVisibleScreenSpaceEventName);
    EXPECT_EQ(unregistered.load(), S_OK);
    EXPECT_LT(unregisterMs.load(), 5000u) << "the Unregister waited for the callback it was called from";
    EXPECT_LT(calls[1].tick - calls[0].tick, 5000u) << "BIOS event 17 came late";
    {
        ModuleLockHolder hold;
        EXPECT_EQ(_AtlModule._FolioEvent, nullptr) << "the folio source stopped with its last client";
    }

    Finish(sink);
}

// The control handler never waits for the module lock: while another thread holds it (here the test, as a
// long registration or stop would), the notebook's modem, whose COM port the wireless source watches, is
// asked to go; the port is let go of at once and the removal goes through. The device event itself is handled
// once the lock is free, and the wireless event names the port.
TEST_F(ServiceClient, AWatchedPortIsLetGoOfWhileTheModuleLockIsHeld) {
    sim::BuildDefaultNotebook();
    ASSERT_TRUE(sim::AssignComPort(sim::kNotebookWwanDevice, L"COM7"));
    sim::SetRegistryDword(kPolicyKey, L"TrapComPortHandleEvents", 1);
    // The modem's port, as an earlier run's device-manager walk remembered it.
    ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"ComPort", REG_OPTION_VOLATILE, L"COM7"), S_OK);
    ASSERT_NO_FATAL_FAILURE(StartAndGetContainer());
    IVoskEventContainer* container = m_container;
    TestSink* sink = new TestSink;
    sink->Connect(container);
    ASSERT_EQ(container->Register(CComBSTR(kWirelessEventName), CComBSTR(L"client")), S_OK);
    ASSERT_TRUE(sink->WaitForCalls(1)) << "the registration's send";
    HANDLE port = CreateFileW(L"COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(port, INVALID_HANDLE_VALUE) << "the source watches the port";
    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);

    std::promise<void> held, release;
    std::thread holder([&] {
        ModuleLockHolder hold;
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto removal =
        std::async(std::launch::async, [] { return sim::RequestDeviceRemoval(sim::kNotebookWwanDevice); });
    const bool answered = removal.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(answered) << "the control handler waited for the module lock";
    EXPECT_TRUE(removal.get()) << "the removal went through";
    ASSERT_TRUE(sink->WaitForCalls(2)) << "the device event, handled once the lock was free";
    EXPECT_NE(sink->Calls()[1].text.find(L"<ComPortRequestingRemoval>"), std::wstring::npos);

    EXPECT_EQ(container->Unregister(CComBSTR(kWirelessEventName), CComBSTR(L"client")), S_OK);
    Finish(sink);
}

// The running state is reported neither after the stop clean-up began nor over its report.
TEST_F(Service, AStopWhileTheRunningStateIsReportedIsNotFollowedByRunning) {
    Register();
    // Reports: start pending, then running before the class objects resume (held).
    sim::HoldCall("SetServiceStatus", 2);
    ASSERT_TRUE(StartBrenlow());
    ASSERT_TRUE(sim::WaitForHeldCall("SetServiceStatus", std::chrono::seconds(60)));
    std::thread stop([] { sim::SendServiceControl(kBrenlowServiceName, SERVICE_CONTROL_STOP); });
    ASSERT_TRUE(WaitFor([] { return _AtlModule.m_bStopping.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim::ReleaseHeldCall("SetServiceStatus");
    stop.join();
    ASSERT_TRUE(WaitFor([] { return InState(SERVICE_STOPPED); }));
    EXPECT_TRUE(WaitFor([] { return sim::ServiceThreadsAlive(kBrenlowServiceName) == 0; }));
    const std::vector<std::uint32_t> states = States();
    auto stopping = std::find(states.begin(), states.end(), static_cast<std::uint32_t>(SERVICE_STOP_PENDING));
    ASSERT_NE(stopping, states.end());
    EXPECT_EQ(std::find(stopping, states.end(), static_cast<std::uint32_t>(SERVICE_RUNNING)), states.end())
        << "running after the stop clean-up's report";
    EXPECT_EQ(states.back(), static_cast<std::uint32_t>(SERVICE_STOPPED));
    EXPECT_FALSE(Started()) << "no start step ran after the clean-up";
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
    // Loaded in this machine's processes only: a later machine starts without it.
    sim::SetModuleLoaded(L"mscoree.dll");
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
    EXPECT_EQ(ForcedWirelessRefresh::get_ForceBiosWirelessEventState(), on ? 1 : 0);
    EXPECT_EQ(ForcedWirelessRefresh::HasForceBiosWirelessThread(), on);
    StopAndWait();
    // The refresh thread ended before the service reported that it stopped; the sources are gone.
    EXPECT_FALSE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    {
        ModuleLockHolder hold;
        EXPECT_EQ(_AtlModule._PmcEvent, nullptr);
        EXPECT_EQ(_AtlModule._BiosCheckEvent, nullptr);
        EXPECT_EQ(_AtlModule._RadioEventDM, nullptr);
    }
    EXPECT_FALSE(PMCEvent::IsStarted());
    EXPECT_EQ(ForcedWirelessRefresh::get_ForceBiosWirelessEventState(), 0);
}

INSTANTIATE_TEST_SUITE_P(Policies, StartSteps,
                         ::testing::Values(PolicyCase{"Off", false}, PolicyCase{"On", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
