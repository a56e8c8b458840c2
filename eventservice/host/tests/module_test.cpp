// The module's event objects: the container's back end (Register, Unregister, GetData, SetData), the
// creation, start, stop and deletion of the sources, the answers after the stop clean-up, and BIOS events
// reaching a connected client through the container. Each test starts from the process state a new process
// of Brenlow has.
#include "BrenlowModule.h"
#include "module_process.h"

#include "container_test_support.h"
#include "wireless_test_support.h"

#include <BrenlowRegistryKeys.h>
#include <BrenlowStringSets.h>
#include <CommonGIT.h>
#include <excpt.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/registry.h>
#include <sim/scenario.h>
#include <sim/wifi.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <dbt.h>
#include <ndisguid.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr const wchar_t* kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";

enum Slot { None = -1, Radio, Pmc, BiosCheck, Folio, Visible };

bool Present(Slot slot) {
    ModuleLockHolder hold;
    switch (slot) {
    case Radio:
        return _AtlModule._RadioEventDM != nullptr;
    case Pmc:
        return _AtlModule._PmcEvent != nullptr;
    case BiosCheck:
        return _AtlModule._BiosCheckEvent != nullptr;
    case Folio:
        return _AtlModule._FolioEvent && _AtlModule._FolioEvent->IsStarted();
    case Visible:
        return _AtlModule._VisibleScreenSpaceEvent && _AtlModule._VisibleScreenSpaceEvent->IsStarted();
    case None:
        break;
    }
    return false;
}

size_t SlotsFilled() {
    size_t n = 0;
    for (Slot s : {Radio, Pmc, BiosCheck, Folio, Visible}) {
        ModuleLockHolder hold;
        n += (s == Radio && _AtlModule._RadioEventDM) || (s == Pmc && _AtlModule._PmcEvent) ||
             (s == BiosCheck && _AtlModule._BiosCheckEvent) || (s == Folio && _AtlModule._FolioEvent) ||
             (s == Visible && _AtlModule._VisibleScreenSpaceEvent);
    }
    return n;
}

class Module : public brenlow_test::ModuleTest {
protected:
    void TearDown() override {
        _AtlModule.StopEvents(_AtlModule._PmcEvent);
        _AtlModule.StopEvents(_AtlModule._RadioEventDM);
        _AtlModule.StopEvents(_AtlModule._FolioEvent);
        _AtlModule.StopEvents(_AtlModule._VisibleScreenSpaceEvent);
        {
            ModuleLockHolder hold;
            _AtlModule._BiosCheckEvent.reset();
        }
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        ModuleTest::TearDown();
    }
};

struct TableCase {
    const char* name;
    const wchar_t* eventName;
    bool keep;     // "LoadAndKeepEvents"
    bool present;  // registered before the unregistration
    HRESULT reg;   // Register's answer
    HRESULT unreg; // Unregister's answer
    Slot slot;     // the object that runs while registered
};

void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

class Table : public Module, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Table, CreatesStartsStopsAndDeletesByName) {
    const TableCase& c = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"LoadAndKeepEvents", c.keep ? 1 : 0);
    if (c.present) {
        EXPECT_EQ(_AtlModule.Register(c.eventName), c.reg);
        EXPECT_EQ(SlotsFilled(), c.slot == None ? 0u : 1u);
        if (c.slot != None) {
            EXPECT_TRUE(Present(c.slot));
            EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
        }
        // Started again on every registration; the valve stays one.
        EXPECT_EQ(_AtlModule.Register(c.eventName), c.reg == S_OK ? S_FALSE : c.reg);
    }
    EXPECT_EQ(_AtlModule.Unregister(c.eventName), c.unreg);
    EXPECT_EQ(SlotsFilled(), 0u);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
}

const HRESULT kNotSupported = static_cast<HRESULT>(0x80004021);

INSTANTIATE_TEST_SUITE_P(
    Names, Table,
    ::testing::Values(TableCase{"Folio", L"Folio.Changed", false, true, S_OK, S_OK, Folio},
                      TableCase{"FolioLowerCaseKept", L"folio.changed", true, true, S_OK, S_OK, Folio},
                      TableCase{"VisibleUpperCase", L"VISIBLESCREENSPACE.CHANGED", false, true, S_OK, S_OK,
                                Visible},
                      TableCase{"FolioNotThere", L"Folio.Changed", false, false, S_OK, S_FALSE, None},
                      TableCase{"BiosCheck", L"Bios.Boo.Boo.Event", false, true, S_FALSE, S_FALSE, None},
                      TableCase{"Unknown", L"Folio", false, true, kNotSupported, kNotSupported, None},
                      TableCase{"Empty", L"", false, true, E_INVALIDARG, E_INVALIDARG, None}),
    [](const auto& info) { return std::string(info.param.name); });

class WirelessByName : public Module, public ::testing::WithParamInterface<bool> {};

// One keeper and one BIOS subscription however often clients register; the last unregistration stops and
// deletes the source unless "LoadAndKeepEvents" keeps it.
TEST_P(WirelessByName, RegistrationsStartOneKeeperAndTheLastUnregistrationStopsIt) {
    const bool keep = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"LoadAndKeepEvents", keep ? 1 : 0);
    EXPECT_TRUE(SUCCEEDED(_AtlModule.Register(L"Wireless.GlobalChanged.2.0")));
    EXPECT_TRUE(Present(Radio));
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    EXPECT_EQ(_AtlModule.Register(L"wireless.globalchanged.2.0"), S_OK);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    EXPECT_EQ(_AtlModule.Unregister(L"Wireless.GlobalChanged.2.0"), keep ? S_FALSE : S_OK);
    EXPECT_EQ(Present(Radio), keep);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), keep ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Keep, WirelessByName, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("Kept") : std::string("Stopped");
});

// The notebook's WLAN radio, as the BIOS reports it.
void WlanInTheBios() {
    wireless_test::SetRadios({wireless_test::MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086,
                                                       0x4229, 0x8086, 0x1111, 0)});
}

TEST_F(Module, AWirelessDataRequestStartsTheSourceAndAnswersTheEventDocument) {
    WlanInTheBios();
    CComVariant data;
    ASSERT_EQ(_AtlModule.GetData(L"Wireless.GlobalChanged.2.0", L"", &data), S_OK);
    ASSERT_EQ(data.vt, VT_BSTR);
    EXPECT_NE(std::wstring(data.bstrVal).find(L"<WirelessGlobalDeviceInfoOutput2"), std::wstring::npos);
    EXPECT_EQ(std::wstring(data.bstrVal).find(L"GetWirelessDeviceInfoOutput"), std::wstring::npos);
    // What was read is the container's latest data of the event.
    VARIANT latest = CVoskEventContainer::GetLatestDataFromMap(CComBSTR(L"Wireless.GlobalChanged.2.0"));
    ASSERT_EQ(latest.vt, VT_BSTR);
    EXPECT_STREQ(latest.bstrVal, data.bstrVal);
    VariantClear(&latest);
    EXPECT_TRUE(Present(Radio));
    EXPECT_EQ(_AtlModule.ForceWirelessEvents(), S_OK);
}

TEST_F(Module, DataRequestsAndTheForcedEventAnswerWithoutCreatingAnything) {
    CComVariant data(L"stale");
    EXPECT_EQ(_AtlModule.GetData(L"Folio.Changed", L"", &data), E_FAIL);
    EXPECT_EQ(data.vt, VT_EMPTY);
    EXPECT_EQ(_AtlModule.GetData(L"", L"", &data), E_INVALIDARG);
    EXPECT_EQ(_AtlModule.GetData(L"PMC.Data", L"Other", &data), E_FAIL);
    EXPECT_EQ(_AtlModule.GetData(L"PMC.Data", L"EventRate", &data), S_OK);
    EXPECT_EQ(data.vt, VT_UI4);
    EXPECT_EQ(data.ulVal, 0u) << "no rate set";
    CComVariant rate(L"10");
    EXPECT_EQ(_AtlModule.SetData(L"Wireless.GlobalChanged.2.0", L"Anything", rate), S_FALSE);
    EXPECT_EQ(_AtlModule.SetData(L"PMC.Data", L"Other", rate), E_FAIL);
    EXPECT_EQ(_AtlModule.SetData(L"Folio.Changed", L"EventRate", rate), E_FAIL);
    EXPECT_EQ(_AtlModule.SetData(L"PMC.Data", L"", rate), E_INVALIDARG);
    EXPECT_EQ(_AtlModule.ForceWirelessEvents(), E_FAIL);
    EXPECT_EQ(SlotsFilled(), 0u);
}

TEST_F(Module, AfterTheStopCleanUpEveryOperationAnswersEPointerAndCreatesNothing) {
    ASSERT_EQ(_AtlModule.Register(L"Folio.Changed"), S_OK);
    ASSERT_EQ(_AtlModule.StartEvents(_AtlModule._BiosCheckEvent), S_FALSE); // subscribed already
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    _AtlModule.Cleanup();
    EXPECT_EQ(SlotsFilled(), 0u);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u); // deleted objects shut their valves
    EXPECT_FALSE(BiosWmiKitchen::Exists());
    CComVariant data;
    EXPECT_EQ(_AtlModule.Register(L"Folio.Changed"), E_POINTER);
    EXPECT_EQ(_AtlModule.Unregister(L"Folio.Changed"), E_POINTER);
    EXPECT_EQ(_AtlModule.GetData(L"PMC.Data", L"", &data), E_POINTER);
    EXPECT_EQ(_AtlModule.SetData(L"PMC.Data", L"EventRate", data), E_POINTER);
    EXPECT_EQ(_AtlModule.ForceWirelessEvents(), E_POINTER);
    EXPECT_EQ(_AtlModule.StartEvents(_AtlModule._VisibleScreenSpaceEvent), E_POINTER);
    EXPECT_EQ(SlotsFilled(), 0u);
    CBrenlowModule* module = nullptr;
    EXPECT_EQ(CBrenlowModule::GetServiceObject(&module), E_POINTER);
    EXPECT_EQ(CBrenlowModule::GetServiceObject(nullptr), E_INVALIDARG);
}

TEST_F(Module, RegistrationsRacingTheStopCleanUpLeaveNothingRunning) {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> clients;
    for (const wchar_t* name : {L"Folio.Changed", L"VisibleScreenSpace.Changed"}) {
        clients.emplace_back([&, name] {
            while (!stop.load()) {
                HRESULT hr = _AtlModule.Register(name);
                EXPECT_TRUE(hr == S_OK || hr == S_FALSE || hr == E_POINTER) << std::hex << hr;
                hr = _AtlModule.Unregister(name);
                EXPECT_TRUE(hr == S_OK || hr == S_FALSE || hr == E_POINTER) << std::hex << hr;
                ++rounds;
            }
        });
    }
    // The clients register and unregister both before the clean-up and after it.
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() >= 20; }));
    _AtlModule.Cleanup();
    const int before = rounds.load();
    EXPECT_TRUE(WaitUntil([&] { return rounds.load() >= before + 20; }));
    stop = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(SlotsFilled(), 0u);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    EXPECT_FALSE(BiosWmiKitchen::Exists());
}

// A source whose operations fail or raise as a test asks.
class Faulty final : public Event {
public:
    enum class Mode { Succeed, Fail, ComError, Other };
    static inline std::atomic<Mode> start{Mode::Succeed}, stop{Mode::Succeed};
    static inline std::atomic<bool> destructorRaises{false};
    static inline std::atomic<int> live{0};

    explicit Faulty(SERVICE_STATUS_HANDLE h) : Event(L"Faulty", h) { ++live; }
    ~Faulty() override {
        --live;
        if (destructorRaises.load())
            RaiseException(EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, nullptr);
    }
    HRESULT InvokeOnEvent(DWORD, const wchar_t*) override { return S_OK; }
    HRESULT Start() override { return Act(start.load()); }
    HRESULT Stop() override { return Act(stop.load()); }

private:
    static HRESULT Act(Mode mode) {
        switch (mode) {
        case Mode::Fail:
            return E_FAIL;
        case Mode::ComError:
            _com_issue_error(E_ACCESSDENIED);
            break;
        case Mode::Other:
            throw std::runtime_error("source");
        case Mode::Succeed:
            break;
        }
        return S_OK;
    }
};

struct FaultCase {
    const char* name;
    Faulty::Mode mode;
    HRESULT hr;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public Module, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AFailedStartKeepsTheObjectAndAFailedStopStillDeletesIt) {
    std::shared_ptr<Faulty> slot;
    Faulty::start = GetParam().mode;
    EXPECT_EQ(_AtlModule.StartEvents(slot), GetParam().hr);
    EXPECT_NE(slot, nullptr);
    EXPECT_EQ(Faulty::live.load(), 1);
    Faulty::stop = GetParam().mode;
    EXPECT_EQ(_AtlModule.StopEvents(slot), GetParam().hr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(Faulty::live.load(), 0);
    EXPECT_EQ(_AtlModule.StopEvents(slot), S_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Modes, Faults,
                         ::testing::Values(FaultCase{"Succeeds", Faulty::Mode::Succeed, S_OK},
                                           FaultCase{"Fails", Faulty::Mode::Fail, E_FAIL},
                                           FaultCase{"RaisesComError", Faulty::Mode::ComError,
                                                     E_ACCESSDENIED},
                                           FaultCase{"RaisesOther", Faulty::Mode::Other, E_UNEXPECTED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Module, DeletingAnObjectWhoseDestructorRaisesAnswersTheException) {
    Faulty::start = Faulty::Mode::Succeed;
    Faulty::stop = Faulty::Mode::Succeed;
    EXPECT_EQ(Event::DeleteEventPtr(nullptr), S_FALSE);
    Faulty::destructorRaises = true;
    EXPECT_EQ(Event::DeleteEventPtr(new Faulty(nullptr)), static_cast<HRESULT>(EXCEPTION_INT_DIVIDE_BY_ZERO));
    // Through the module: the stop answers, the exception of the deletion is dropped.
    std::shared_ptr<Faulty> slot;
    ASSERT_EQ(_AtlModule.StartEvents(slot), S_OK);
    EXPECT_EQ(_AtlModule.StopEvents(slot), S_OK);
    EXPECT_EQ(Faulty::live.load(), 0);
    Faulty::destructorRaises = false;
}

// ---- Through the container to a connected client

// A container with one connected client (its sink in this process).
class ContainerClients : public Module {
protected:
    void SetUp() override {
        Module::SetUp();
        ASSERT_EQ(CComObject<CVoskEventContainer>::CreateInstance(&m_object), S_OK);
        m_object->AddRef();
        m_container = m_object;
        m_sink = new TestSink;
        m_sink->Connect(m_container);
    }
    void TearDown() override {
        CVoskEventContainer::CleanupStatic();
        CVoskEventContainer::WaitForForcedEvents(60000);
        Module::TearDown();
        m_sink->Disconnect();
        m_sink->Release();
        m_container.Release();
        m_object->Release();
        for (int i = 0; i < 2000 && sim::RunningThreadCount() > 0; ++i)
            std::this_thread::sleep_for(5ms);
    }
    HRESULT Register(const wchar_t* name) {
        CComBSTR n(name), id(L"client");
        return m_container->Register(n, id);
    }
    // With the notebook's WLAN radio in the BIOS, registers for the wireless event and presses the wireless
    // button once: the client has the current data (sent 100 ms after the registration) and the press's.
    void RegisterForTheWirelessEventAndPress() {
        WlanInTheBios();
        ASSERT_EQ(Register(L"Wireless.GlobalChanged.2.0"), S_OK);
        sim::AdvanceClock(100);
        ASSERT_TRUE(m_sink->WaitForCalls(1));
        sim::PressWirelessButton();
        ASSERT_TRUE(sim::WaitForWmiDeliveries(30s));
        ASSERT_TRUE(m_sink->WaitForCalls(2));
    }

    CComObject<CVoskEventContainer>* m_object = nullptr;
    CComPtr<IVoskEventContainer> m_container;
    TestSink* m_sink = nullptr;
};

class Clients : public ContainerClients, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ContainerClients::SetUp();
        sim::SetRegistryDword(kPolicyKey, L"BlockResendOfIdenticalData", GetParam() ? 1 : 0);
    }
};

TEST_P(Clients, EveryFolioEventReachesTheClientAsItsByteArray) {
    ASSERT_EQ(Register(L"Folio.Changed"), S_OK);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    for (DWORD data : {0x1234u, 0x1234u, 0x0501u}) {
        sim::RaiseBiosEvent(14, data);
        ASSERT_TRUE(sim::WaitForWmiDeliveries(30s));
    }
    ASSERT_TRUE(m_sink->WaitForCalls(3));
    auto calls = m_sink->Calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::vector<std::vector<BYTE>> expected = {{0x34, 0, 0, 0}, {0x34, 0, 0, 0}, {0x01, 0, 0, 0}};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].dispid, kDispIdCallback2);
        EXPECT_EQ(calls[i].sender, L"Folio.Changed");
        EXPECT_EQ(calls[i].bytes, expected[i]);
    }
}

TEST_P(Clients, AVisibleScreenSpaceEventReachesTheClient) {
    ASSERT_EQ(Register(L"visiblescreenspace.changed"), S_OK);
    sim::RaiseBiosEvent(17, 1);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(30s));
    ASSERT_TRUE(m_sink->WaitForCalls(1));
    auto calls = m_sink->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].dispid, kDispIdCallback2);
    EXPECT_EQ(calls[0].sender, L"VisibleScreenSpace.Changed");
    EXPECT_EQ(calls[0].bytes, (std::vector<BYTE>{1, 0, 0, 0}));
}

TEST_P(Clients, PowerMonitoringDataReachesTheClientAtOnceAndEachPeriod) {
    sim::BiosPowerMonitoring pmc;
    pmc.firstGeneration = pmc.secondGeneration = true;
    pmc.rawData2 = std::vector<BYTE>(128, 0x22);
    sim::SetBiosPowerMonitoring(pmc);
    ASSERT_EQ(Register(L"PMC.Data"), S_OK);
    EXPECT_EQ(m_container->SetData(CComBSTR(L"PMC.Data"), CComBSTR(L"EventRate"), CComVariant(5)), S_OK);
    ASSERT_TRUE(m_sink->WaitForCalls(1)) << "at once";
    // The source's period begins once its raise has returned: the clock runs fast rather than jumping, which
    // could come before the period's wait and leave it to run in real time.
    sim::SetClockRate(100);
    ASSERT_TRUE(m_sink->WaitForCalls(2)) << "one period later";
    auto calls = m_sink->Calls();
    EXPECT_GE(calls[1].tick - calls[0].tick, 5000u);
    for (const SinkCall& call : calls) {
        EXPECT_EQ(call.dispid, kDispIdCallback2);
        EXPECT_EQ(call.sender, L"PMC.Data");
        EXPECT_EQ(call.bytes, std::vector<BYTE>(128, 0x22)) << "never held back as identical";
    }
    EXPECT_EQ(m_container->SetData(CComBSTR(L"PMC.Data"), CComBSTR(L"EventRate"), CComVariant(0)), S_OK);
    CComVariant rate;
    EXPECT_EQ(m_container->GetData(CComBSTR(L"PMC.Data"), CComBSTR(L"EventRate"), &rate), S_OK);
    EXPECT_EQ(rate.ulVal, 5u);
}

TEST_P(Clients, AWirelessButtonPressReachesTheClientAsTheWirelessEvent) {
    ASSERT_NO_FATAL_FAILURE(RegisterForTheWirelessEventAndPress());
    auto calls = m_sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const SinkCall& call : calls) {
        EXPECT_EQ(call.dispid, kDispIdCallback);
        EXPECT_EQ(call.sender, L"Wireless.GlobalChanged.2.0");
        EXPECT_NE(call.text.find(L"<WirelessGlobalDeviceInfoOutput2"), std::wstring::npos);
    }
    const wchar_t* state = L"//Devices/Device[TechnologyType='WLAN']/LastRequestedState/HardwareButton";
    EXPECT_NE(wireless_test::SelectText(calls[0].text, state),
              wireless_test::SelectText(calls[1].text, state));
    EXPECT_EQ(wireless_test::SelectText(calls[1].text, L"//Devices/Device/CurrentState"), L"off");
}

// The latest data is as fresh as its source: once the last client is gone and the source stopped, a press
// that no source saw is answered from the BIOS, not from the data of the press before it.
TEST_P(Clients, AWirelessDataRequestAfterTheSourceStoppedAsksTheBiosAgain) {
    ASSERT_NO_FATAL_FAILURE(RegisterForTheWirelessEventAndPress());
    const wchar_t* button = L"//Devices/Device[TechnologyType='WLAN']/LastRequestedState/HardwareButton";
    ASSERT_EQ(wireless_test::SelectText(m_sink->Calls()[1].text, button), L"off");

    ASSERT_EQ(m_container->Unregister(CComBSTR(L"Wireless.GlobalChanged.2.0"), CComBSTR(L"client")), S_OK);
    EXPECT_FALSE(Present(Radio));
    EXPECT_FALSE(sim::GetRegistryValue(std::wstring(L"HKLM\\") + Brenlow::kLatestDataCacheKeyPath,
                                       L"Wireless.GlobalChanged.2.0"))
        << "the cached value of the stopped source is gone";
    sim::PressWirelessButton(); // no source sees it
    ASSERT_TRUE(sim::WaitForWmiDeliveries(30s));

    CComVariant data;
    ASSERT_EQ(m_container->GetData(CComBSTR(L"Wireless.GlobalChanged.2.0"), CComBSTR(L"Default.Data"), &data),
              S_OK);
    ASSERT_EQ(data.vt, VT_BSTR);
    EXPECT_EQ(wireless_test::SelectText(data.bstrVal, button), L"on");
}

INSTANTIATE_TEST_SUITE_P(BlockResend, Clients, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// ---- A client that calls the container from inside its callback

// The roads by which a supported event reaches the clients while its source runs.
enum class Road {
    WirelessRegistration, // the current data, sent after the registration
    WirelessBiosEvent,
    WirelessForced,
    WirelessRadioNotice, // Native Wi-Fi: the WLAN adapter's software radio switched
    WirelessDeviceEvent, // a remembered wireless device arrives (the control-event worker's call)
    PmcThread,
    PmcBiosEvent,
    Folio,
    VisibleScreenSpace
};
// What the client does from inside the callback of the road's event.
enum class InCallback { UnregisterLast, RegisterAnother, GetData };

struct RoadInfo {
    const wchar_t* eventName;
    Slot slot;
    size_t callsBefore; // calls the client has before the road's event (the wireless event's current data)
    const wchar_t* otherName; // registered from inside the callback
    Slot otherSlot;
    HRESULT registerOther; // S_FALSE where the BIOS event subscription is made already
    HRESULT getData;       // the module's answer to a data request from the source
};

RoadInfo Info(Road road) {
    switch (road) {
    case Road::WirelessRegistration:
        return {L"Wireless.GlobalChanged.2.0", Radio, 0, L"PMC.Data", Pmc, S_OK, S_OK};
    case Road::WirelessBiosEvent:
    case Road::WirelessForced:
    case Road::WirelessRadioNotice:
    case Road::WirelessDeviceEvent:
        return {L"Wireless.GlobalChanged.2.0", Radio, 1, L"PMC.Data", Pmc, S_OK, S_OK};
    case Road::PmcThread:
        return {L"PMC.Data", Pmc, 0, L"Folio.Changed", Folio, S_OK, S_OK};
    case Road::PmcBiosEvent:
        return {L"PMC.Data", Pmc, 0, L"Folio.Changed", Folio, S_FALSE, S_OK};
    case Road::Folio:
        return {L"Folio.Changed", Folio, 0, L"VisibleScreenSpace.Changed", Visible, S_FALSE, E_FAIL};
    case Road::VisibleScreenSpace:
        return {L"VisibleScreenSpace.Changed", Visible, 0, L"Folio.Changed", Folio, S_FALSE, E_FAIL};
    }
    return {};
}

struct CallbackCase {
    std::string name;
    Road road;
    InCallback action;
};

void PrintTo(const CallbackCase& c, std::ostream* os) {
    *os << c.name;
}

// A power-monitoring BIOS with second-generation data; with biosEvents it raises its own events (0x20000),
// else the source raises from a thread of its own.
void PowerMonitoringInTheBios(bool biosEvents) {
    sim::BiosPowerMonitoring pmc;
    pmc.firstGeneration = pmc.secondGeneration = true;
    pmc.capabilities2 = std::vector<BYTE>(128, 0);
    pmc.capabilities2[7] = biosEvents ? 0x04 : 0;
    pmc.rawData2 = std::vector<BYTE>(128, 0x22);
    sim::SetBiosPowerMonitoring(pmc);
}

// The notebook's WLAN adapter (the BIOS's WLAN radio) with Native Wi-Fi, its software radio on.
void PlugWlanAdapter() {
    ASSERT_NO_FATAL_FAILURE(wireless_test::PlugPciWlan(sim::kNotebookWlanDevice, GUID_NDIS_LAN_CLASS));
    ASSERT_TRUE(sim::AddWifiAdapter(
        {sim::kNotebookWlanDevice, sim::kNotebookWifiAdapter, L"Wireless WiFi Link", {sim::WifiPhy{1, 1}}}));
}

// A wireless device that the last device walk remembered.
const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const std::wstring kRememberedDevice =
    L"\\\\?\\usb#vid_1199&pid_68a3#5&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

class CallbackCalls : public ContainerClients, public ::testing::WithParamInterface<CallbackCase> {
protected:
    void Prepare(Road road) {
        if (road == Road::WirelessRadioNotice) {
            ASSERT_NO_FATAL_FAILURE(PlugWlanAdapter());
        }
        if (road == Road::WirelessDeviceEvent) {
            ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE, kRememberedDevice),
                      S_OK);
        }
    }

    // Sends the road's event to the client (again, with `again`: its source is stopped by then).
    void Raise(Road road, bool again) {
        switch (road) {
        case Road::WirelessRegistration:
            if (again)
                sim::PressWirelessButton();
            break;
        case Road::WirelessRadioNotice:
            ASSERT_TRUE(sim::SetWifiRadioState(sim::kNotebookWifiAdapter, 0, again ? 1 : 2, 1));
            ASSERT_TRUE(sim::WaitForWlanNotifications(30s));
            break;
        case Road::WirelessDeviceEvent: {
            // As the control-event worker hands it on; with the source gone nothing is called.
            std::vector<BYTE> block = wireless_test::InterfaceBlock(kUsbDevice, kRememberedDevice);
            _AtlModule.OnDeviceEventNotify(DBT_DEVICEARRIVAL, block.data());
            break;
        }
        case Road::WirelessBiosEvent:
            sim::PressWirelessButton();
            break;
        case Road::WirelessForced:
            // Once the source is gone nothing is there to force: a press is what it would have seen.
            if (again)
                sim::PressWirelessButton();
            else
                ASSERT_EQ(_AtlModule.ForceWirelessEvents(), S_OK);
            break;
        case Road::PmcThread:
            // The source's thread raises at once and then once a period: several periods go by.
            if (again)
                sim::AdvanceClock(10 * kPmcPeriodMs);
            else
                ASSERT_EQ(m_container->SetData(CComBSTR(L"PMC.Data"), CComBSTR(L"EventRate"),
                                               CComVariant(kPmcPeriodMs / 1000)),
                          S_OK);
            break;
        case Road::PmcBiosEvent:
            sim::RaiseBiosEvent(sim::kBiosPowerMonitoringEventId, 0);
            break;
        case Road::Folio:
            sim::RaiseBiosEvent(14, 0x0501);
            break;
        case Road::VisibleScreenSpace:
            sim::RaiseBiosEvent(17, 2);
            break;
        }
    }

    HRESULT Act(const CallbackCase& c) {
        const RoadInfo road = Info(c.road);
        switch (c.action) {
        case InCallback::UnregisterLast:
            return m_container->Unregister(CComBSTR(road.eventName), CComBSTR(L"client"));
        case InCallback::RegisterAnother:
            return m_container->Register(CComBSTR(road.otherName), CComBSTR(L"client"));
        case InCallback::GetData: {
            CComVariant data;
            return m_container->GetData(CComBSTR(road.eventName), CComBSTR(L""), &data);
        }
        }
        return E_UNEXPECTED;
    }

    // The source's period on the road of its own thread: long enough that no second raise comes while the
    // test looks at the first.
    static constexpr DWORD kPmcPeriodMs = 60000;
};

// The client's call from inside the callback of an event that came by the road is answered at once, not when
// the container's pass gives up on that very callback. The last unregistration stops the source: its stop
// lets go of what the delivery in flight holds instead of waiting for it under the module lock. Afterwards
// the source is stopped and nothing of it raises any more.
TEST_P(CallbackCalls, AreAnsweredAtOnce) {
    const CallbackCase& c = GetParam();
    const RoadInfo road = Info(c.road);
    WlanInTheBios();
    PowerMonitoringInTheBios(c.road == Road::PmcBiosEvent);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.road));
    // Data requests go to the source (the module's road), not to the data stored for the event.
    if (c.action == InCallback::GetData) {
        ASSERT_EQ(CVoskEventContainer::ForceRetrievalOfDataFromSource(1), S_OK);
    }
    // Fast enough that a wait for the pass's bound costs little real time, slow enough that a prompt answer
    // stays far below it on a busy machine.
    sim::SetClockRate(10);
    const size_t raised = road.callsBefore + 1; // the call of the road's event
    std::atomic<ULONGLONG> took{0};
    std::atomic<HRESULT> answer{E_PENDING};
    m_sink->SetBehaviour([&](size_t index) {
        if (index == raised) {
            const ULONGLONG start = GetTickCount64();
            const HRESULT hr = Act(c);
            took = GetTickCount64() - start;
            answer = hr;
        }
        return S_OK;
    });
    ASSERT_EQ(Register(road.eventName), S_OK);
    ASSERT_TRUE(m_sink->WaitForCalls(road.callsBefore));
    ASSERT_NO_FATAL_FAILURE(Raise(c.road, false));
    ASSERT_TRUE(m_sink->WaitForCalls(raised));
    ASSERT_TRUE(WaitUntilDone([&] { return answer.load() != E_PENDING; }));
    // The pass gives up on its callback at its bound: an answer that waited for the delivery comes then.
    EXPECT_LT(took.load(), Brenlow::kCallbackPassTimeoutMs / 2);
    const HRESULT expected[] = {S_OK, road.registerOther, road.getData};
    EXPECT_EQ(answer.load(), expected[static_cast<int>(c.action)]);
    if (c.action == InCallback::RegisterAnother) {
        EXPECT_TRUE(Present(road.otherSlot));
        EXPECT_EQ(m_container->Unregister(CComBSTR(road.otherName), CComBSTR(L"client")), S_OK);
        EXPECT_FALSE(Present(road.otherSlot));
    }
    if (c.action != InCallback::UnregisterLast) {
        EXPECT_TRUE(Present(road.slot));
        EXPECT_EQ(m_container->Unregister(CComBSTR(road.eventName), CComBSTR(L"client")), S_OK);
    }
    EXPECT_FALSE(Present(road.slot)) << "the last unregistration stopped the source";
    EXPECT_FALSE(PMCEvent::IsStarted());

    // The delivery in flight ends, every thread of the stopped sources ends, and nothing raises any more.
    ASSERT_TRUE(sim::WaitForWmiDeliveries(30s));
    ASSERT_TRUE(WirelessEvent::WaitForSourceThreads(30000));
    ASSERT_TRUE(PMCEvent::WaitForEventThreads(30000));
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    const size_t calls = m_sink->CallCount();
    if (c.action == InCallback::UnregisterLast) {
        EXPECT_EQ(calls, raised);
    }
    ASSERT_NO_FATAL_FAILURE(Raise(c.road, true));
    ASSERT_TRUE(sim::WaitForWmiDeliveries(30s));
    EXPECT_EQ(m_sink->CallCount(), calls);
}

std::vector<CallbackCase> CallbackCases() {
    const std::pair<const char*, Road> roads[] = {{"WirelessRegistration", Road::WirelessRegistration},
                                                  {"WirelessBiosEvent", Road::WirelessBiosEvent},
                                                  {"WirelessForced", Road::WirelessForced},
                                                  {"WirelessRadioNotice", Road::WirelessRadioNotice},
                                                  {"WirelessDeviceEvent", Road::WirelessDeviceEvent},
                                                  {"PmcThread", Road::PmcThread},
                                                  {"PmcBiosEvent", Road::PmcBiosEvent},
                                                  {"Folio", Road::Folio},
                                                  {"VisibleScreenSpace", Road::VisibleScreenSpace}};
    const std::pair<const char*, InCallback> actions[] = {{"UnregistersLast", InCallback::UnregisterLast},
                                                          {"RegistersAnother", InCallback::RegisterAnother},
                                                          {"GetsData", InCallback::GetData}};
    std::vector<CallbackCase> cases;
    for (const auto& [roadName, road] : roads)
        for (const auto& [actionName, action] : actions)
            cases.push_back({std::string(roadName) + actionName, road, action});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Roads, CallbackCalls, ::testing::ValuesIn(CallbackCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace

struct PmcRow {
    const char* name;
    bool keep;
    HRESULT unreg;
    bool kept;
};
void PrintTo(const PmcRow& c, std::ostream* os) {
    *os << c.name;
}

class PmcRows : public Module, public ::testing::WithParamInterface<PmcRow> {};

TEST_P(PmcRows, RegistrationStartsTheSourceAndLoadAndKeepEventsKeepsIt) {
    const PmcRow& c = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"LoadAndKeepEvents", c.keep ? 1 : 0);
    EXPECT_EQ(_AtlModule.Register(L"pmc.data"), S_OK);
    EXPECT_TRUE(Present(Pmc));
    EXPECT_TRUE(PMCEvent::IsStarted());
    EXPECT_EQ(_AtlModule.Register(L"PMC.Data"), S_FALSE) << "started already";
    EXPECT_EQ(_AtlModule.Unregister(L"PMC.Data"), c.unreg);
    EXPECT_EQ(Present(Pmc), c.kept);
    EXPECT_EQ(PMCEvent::IsStarted(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Policy, PmcRows,
                         ::testing::Values(PmcRow{"Stopped", false, S_OK, false},
                                           PmcRow{"Kept", true, S_FALSE, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RateRow {
    const char* name;
    VARIANT value;
    HRESULT hr;
    DWORD rate;
};
void PrintTo(const RateRow& c, std::ostream* os) {
    *os << c.name;
}

VARIANT Value(VARTYPE vt, LONG number) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
    case VT_I2:
        v.iVal = static_cast<SHORT>(number);
        break;
    case VT_UI2:
        v.uiVal = static_cast<USHORT>(number);
        break;
    case VT_I4:
        v.lVal = number;
        break;
    case VT_UI4:
        v.ulVal = static_cast<ULONG>(number);
        break;
    default:
        break;
    }
    return v;
}

class PmcRates : public Module, public ::testing::WithParamInterface<RateRow> {};

TEST_P(PmcRates, SetDataTakesTheRateByType) {
    const RateRow& c = GetParam();
    VARIANT value = c.value;
    if (value.vt == VT_BSTR)
        value.bstrVal = SysAllocString(L"5");
    EXPECT_EQ(_AtlModule.SetData(L"PMC.Data", L"EventRate", value), c.hr);
    VariantClear(&value);
    CComVariant read;
    EXPECT_EQ(_AtlModule.GetData(L"PMC.Data", L"EventRate", &read), S_OK);
    EXPECT_EQ(read.vt, VT_UI4);
    EXPECT_EQ(read.ulVal, c.rate);
}

INSTANTIATE_TEST_SUITE_P(Types, PmcRates,
                         ::testing::Values(RateRow{"ShortMinusOne", Value(VT_I2, -1), S_OK, 0xFFFFFFFFu},
                                           RateRow{"UnsignedShort", Value(VT_UI2, 0xFFFF), S_OK, 0xFFFFu},
                                           RateRow{"Long", Value(VT_I4, 7), S_OK, 7u},
                                           RateRow{"UnsignedLong", Value(VT_UI4, 9), S_OK, 9u},
                                           RateRow{"Text", Value(VT_BSTR, 0), E_INVALIDARG, 0u}),
                         [](const auto& info) { return std::string(info.param.name); });
