// The wireless event source on canned BIOS documents: the event document (current states from live state,
// radio states, the COM port asking to be removed), forced events on the machine clock, starts and stops,
// and the device events of the service.
#include "WirelessEvent.h"

#include "BiosWmiEvents.h"
#include "BrenlowStringSets.h"
#include "CommonGIT.h"
#include "host_services.h"

#include <devguid.h>
#include <sim/bios.h>
#include <sim/clock.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/threads.h>
#include <sim/modules.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/wifi.h>
#include <sim/wmi.h>

#include <fake_container_entries.h>
#include "qv_test.h"
#include "wireless_test_support.h"

#include <dbt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";
const GUID kNdisLan = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kAdapter = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
const std::wstring kWlanId = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
const std::wstring kWlanHardwareId = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086";

std::wstring Device(const std::wstring& tech, const std::wstring& state,
                    const std::wstring& device = L"4229") {
    return L"<Device><TechnologyType>" + tech +
           L"</TechnologyType><BusType>PCI</BusType><VendorID>8086</"
           L"VendorID><DeviceID>" +
           device +
           L"</DeviceID><SubVendorID>8086</SubVendorID><SubSystemID>1111</SubSystemID><PowerSource>1</"
           L"PowerSource><CurrentState>" +
           state +
           L"</CurrentState><LastRequestedState><WMI>on</WMI><F10>on</F10><HardwareButton>on</"
           L"HardwareButton></"
           L"LastRequestedState>" +
           // The BIOS records a WLAN radio only with its features.
           (tech == L"WLAN" ? L"<WLANFeatures><LANWANSwitching>FALSE</LANWANSwitching></WLANFeatures>"
                            : L"") +
           L"</Device>";
}

std::wstring Document(const std::wstring& devices, bool gpsIncluded = false) {
    return L"<GetWirelessDeviceInfoOutput xmlns=\"urn:qv-wireless\"><Output><Data>" +
           std::wstring(gpsIncluded ? L"<Capabilities><GlobalFeatures><GPSIncluded>TRUE</GPSIncluded></"
                                      L"GlobalFeatures></Capabilities>"
                                    : L"") +
           L"<Devices>" + devices + L"</Devices></Data></Output></GetWirelessDeviceInfoOutput>";
}

const std::wstring kGpsDevice =
    L"<Device><TechnologyType>GPS</TechnologyType><BusType>USB</BusType><VendorID>1234</VendorID>"
    L"<DeviceID>00AB</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID><PowerSource>2</"
    L"PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>on</WMI><F10>off</F10>"
    L"<HardwareButton>on</HardwareButton></LastRequestedState></Device>";

// Waits (in real time, bounded) until done answers true.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class Source : public wireless_test::WirelessSimTest {
protected:
    void SetUp() override {
        sim::SetCurrentAccount(sim::Account::LocalSystem);
        ASSERT_TRUE(sim::CreateRegistryKey(kPolicyKey));
        WirelessSimTest::SetUp();
        Answer(Device(L"WLAN", L"on"));
    }
    void TearDown() override {
        sim::SetClockRate(1);
        m_source.reset();
        // No thread of a source outlives the test (nor, in the service, the service).
        EXPECT_TRUE(WirelessEvent::WaitForSourceThreads(10000));
        EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 0u);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        WirelessSimTest::TearDown();
    }
    void Answer(const std::wstring& devices, bool gpsIncluded = false) {
        m_bios.Answer(Document(devices, gpsIncluded));
    }
    int Reads() { return m_bios.Reads(); }
    // The WLAN adapter with Native Wi-Fi, its software radio on or off.
    static void PlugWlan(bool radioOn) {
        ASSERT_NE(0u, sim::PlugDevice(sim::Device(kWlanId)
                                          .HardwareIds({kWlanHardwareId})
                                          .Description(L"Wireless WiFi Link")
                                          .Class(L"Net", GUID_DEVCLASS_NET)
                                          .Interface(kNdisLan)));
        ASSERT_TRUE(sim::AddWifiAdapter(
            {kWlanId, kAdapter, L"Wireless WiFi Link", {sim::WifiPhy{radioOn ? 1u : 2u, 1u}}}));
    }
    void Start() {
        m_source = std::make_unique<WirelessPlusDMEvent>(nullptr);
        ASSERT_TRUE(SUCCEEDED(m_source->Start()));
    }
    // The event document built from a text.
    HRESULT Build(const std::wstring& text, std::wstring* out) {
        CComVariant data(text.c_str());
        HRESULT hr = m_source->GetLatestData(&data, true);
        if (SUCCEEDED(hr) && data.vt == VT_BSTR)
            *out = data.bstrVal;
        return hr;
    }

    wireless_test::CannedBios m_bios;
    std::unique_ptr<WirelessPlusDMEvent> m_source;
};

// ---- The event document ----------------------------------------------------------------------------------

enum class Watcher { Absent, RadioOn, RadioOff };

struct DocCase {
    const char* name;
    const wchar_t* tech;
    const wchar_t* biosState;
    Watcher watcher;
    const wchar_t* current;    // CurrentState that leaves
    const wchar_t* radioState; // RadioState ("<none>": no element)
};

void PrintTo(const DocCase& c, std::ostream* os) {
    *os << c.name;
}

class DocumentTable : public Source, public ::testing::WithParamInterface<DocCase> {};

TEST_P(DocumentTable, CurrentStateFollowsLiveStateAndWlanGetsItsRadioState) {
    const DocCase& c = GetParam();
    if (c.watcher == Watcher::Absent)
        sim::SetModuleAbsent(L"wlanapi.dll");
    else
        PlugWlan(c.watcher == Watcher::RadioOn);
    Start();
    if (std::wstring(c.tech) == L"WLAN") {
        // The BIOS's WLAN radio makes the keeper's watcher read the adapter's state and register at start.
        EXPECT_EQ(sim::WlanNotificationRegistrationCount(), c.watcher == Watcher::Absent ? 0u : 1u);
        EXPECT_EQ(m_source->GetRadioState(1), c.watcher == Watcher::RadioOn);
    }
    std::wstring doc;
    ASSERT_TRUE(SUCCEEDED(Build(Document(Device(c.tech, c.biosState)), &doc)));
    EXPECT_NE(doc.find(L"<WirelessGlobalDeviceInfoOutput2"), std::wstring::npos);
    EXPECT_EQ(doc.find(L"GetWirelessDeviceInfoOutput"), std::wstring::npos);
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device/CurrentState"), c.current);
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device/LastRequestedState/RadioState"),
              c.radioState);
}

INSTANTIATE_TEST_SUITE_P(
    States, DocumentTable,
    ::testing::Values(DocCase{"WlanOnNoWatcher", L"WLAN", L"on", Watcher::Absent, L"off", L"off"},
                      DocCase{"WlanOnRadioOn", L"WLAN", L"on", Watcher::RadioOn, L"on", L"on"},
                      DocCase{"WlanUpperOnRadioOn", L"WLAN", L"ON", Watcher::RadioOn, L"on", L"on"},
                      DocCase{"WlanTrueRadioOn", L"WLAN", L"true", Watcher::RadioOn, L"off", L"on"},
                      DocCase{"WlanOffRadioOn", L"WLAN", L"off", Watcher::RadioOn, L"off", L"on"},
                      DocCase{"WlanOnRadioOff", L"WLAN", L"on", Watcher::RadioOff, L"off", L"off"},
                      DocCase{"WlanUpperOnRadioOff", L"WLAN", L"ON", Watcher::RadioOff, L"off", L"off"},
                      DocCase{"WlanTrueRadioOff", L"WLAN", L"true", Watcher::RadioOff, L"off", L"off"},
                      DocCase{"WlanOffRadioOff", L"WLAN", L"off", Watcher::RadioOff, L"off", L"off"},
                      DocCase{"BluetoothOnRadioOff", L"Bluetooth", L"on", Watcher::RadioOff, L"on",
                              L"<none>"},
                      DocCase{"BluetoothOnNoWatcher", L"Bluetooth", L"on", Watcher::Absent, L"on", L"<none>"},
                      DocCase{"WwanUpperOn", L"WWAN", L"ON", Watcher::RadioOn, L"on", L"<none>"},
                      DocCase{"WwanTrue", L"WWAN", L"true", Watcher::Absent, L"off", L"<none>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Source, TwoWlanDevicesEachGetTheirOwnRadioState) {
    PlugWlan(true);
    Start();
    std::wstring doc;
    ASSERT_TRUE(SUCCEEDED(Build(Document(Device(L"WLAN", L"on") + Device(L"WLAN", L"on", L"4230")), &doc)));
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device[2]/LastRequestedState/RadioState"), L"on");
    size_t count = 0;
    for (size_t at = doc.find(L"RadioState>on<"); at != std::wstring::npos;
         at = doc.find(L"RadioState>on<", at + 1))
        ++count;
    EXPECT_EQ(count, 2u);
}

TEST_F(Source, DataThatIsNotTextOrNotXmlAndAStoppedSourceAreRefused) {
    Start();
    CComVariant number(5);
    EXPECT_EQ(m_source->GetLatestData(&number, true), E_INVALIDARG);
    std::wstring doc;
    EXPECT_TRUE(FAILED(Build(L"this is not xml", &doc)));
    EXPECT_EQ(m_source->Stop(), S_OK);
    CComVariant empty;
    EXPECT_EQ(m_source->GetLatestData(&empty, false), E_POINTER);
    EXPECT_EQ(m_source->InvokeOnEvent(0, L"Wireless.GlobalChanged.2.0"), E_POINTER);
}

TEST_F(Source, OnlyTheSourcesOwnNameInAnyCaseRaises) {
    Start();
    const int before = Reads();
    EXPECT_EQ(m_source->InvokeOnEvent(0, nullptr), E_POINTER);
    EXPECT_EQ(m_source->InvokeOnEvent(0, L""), E_INVALIDARG);
    EXPECT_EQ(m_source->InvokeOnEvent(0, L"Folio.Changed"), E_FAIL);
    EXPECT_EQ(Reads(), before);
    // Nobody registered with a container: the event counts as raised.
    EXPECT_TRUE(SUCCEEDED(m_source->InvokeOnEvent(0, L"WIRELESS.GLOBALCHANGED.2.0")));
    EXPECT_TRUE(SUCCEEDED(m_source->InvokeOnEvent(0, L"Wireless.GlobalChanged.2.0"))) << "identical again";
    EXPECT_EQ(Reads(), before + 2);
}

class PortPolicy : public Source, public ::testing::WithParamInterface<bool> {};

TEST_P(PortPolicy, APortRequestingRemovalIsAddedOnlyWithThePolicyOn) {
    const bool on = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"TrapComPortHandleEvents", on ? 1 : 0);
    Start();
    {
        std::wstring doc;
        ASSERT_TRUE(SUCCEEDED(Build(Document(Device(L"WWAN", L"on")), &doc)));
        Qv::Shared::CMadXml xml;
        BSTR text = SysAllocString(doc.c_str());
        ASSERT_EQ(xml.MADLoadXmlFromString(text), S_OK);
        SysFreeString(text);
        CComBSTR ns;
        xml.MADGetNamespace(&ns);
        EXPECT_EQ(m_source->AddComPortChangedNode(xml.GetDocument(), ns, L"COM7"), on ? S_OK : S_FALSE);
        BSTR out = nullptr;
        ASSERT_EQ(xml.MADGetXml(&out), S_OK);
        EXPECT_EQ(wireless_test::SelectText(out, L"//Output/Data/ComPortRequestingRemoval"),
                  on ? L"COM7" : L"<none>");
        SysFreeString(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Policy, PortPolicy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// A BIOS that says it has a GPS radio while the document lacks its Device: the radio comes from the cache,
// off, its texts kept inside their sections; without a cache the document leaves without it.
TEST_F(Source, AMissingGpsDeviceComesFromTheRadioCache) {
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"USB\\VID_1234&PID_00AB\\1")
                                      .Enumerator(L"USB")
                                      .HardwareIds({L"USB\\VID_1234&PID_00AB"})
                                      .FriendlyName(L"GPS ]]> Receiver")
                                      .Class(L"Ports", GUID_DEVCLASS_PORTS)
                                      .Driver(L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0003")));
    Answer(Device(L"WLAN", L"on") + kGpsDevice, true);
    Start();
    CComVariant withGps;
    ASSERT_TRUE(SUCCEEDED(m_source->GetLatestData(&withGps, false)));
    Answer(Device(L"WLAN", L"on"), true);
    CComVariant cached;
    ASSERT_TRUE(SUCCEEDED(m_source->GetLatestData(&cached, false)));
    const std::wstring doc = cached.bstrVal;
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device[2]/TechnologyType"), L"GPS");
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device[2]/VendorID"), L"1234");
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device[2]/CurrentState"), L"off");
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device[2]/DeviceManager/Device/State"), L"off");
    EXPECT_EQ(wireless_test::SelectText(doc, L"//Devices/Device[2]/DeviceManager/Device/FriendlyName"),
              L"GPS ]]> Receiver");
    // A GPS Device of the BIOS's own is not doubled.
    EXPECT_EQ(wireless_test::SelectText(withGps.bstrVal, L"//Devices/Device[3]/TechnologyType"), L"<none>");
}

TEST_F(Source, WithoutARadioCacheTheDocumentLeavesWithoutTheGpsDevice) {
    Answer(Device(L"WLAN", L"on"), true);
    Start();
    CComVariant data;
    ASSERT_TRUE(SUCCEEDED(m_source->GetLatestData(&data, false)));
    EXPECT_EQ(wireless_test::SelectText(data.bstrVal, L"//Devices/Device[2]/TechnologyType"), L"<none>");
    EXPECT_EQ(wireless_test::SelectText(data.bstrVal, L"//Devices/Device[1]/TechnologyType"), L"WLAN");
}

// A Device that cannot be read (no technology, or one outside the four) is left as it stands wherever it
// stands; the others are rewritten and the document is built.
struct BadDeviceCase {
    const char* name;
    bool last;
    const wchar_t* bad;
};

void PrintTo(const BadDeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class BadDevice : public Source, public ::testing::WithParamInterface<BadDeviceCase> {};

TEST_P(BadDevice, IsLeftAndTheOthersAreRewritten) {
    const BadDeviceCase& c = GetParam();
    Start();
    const std::wstring good = Device(L"Bluetooth", L"ON");
    std::wstring doc;
    ASSERT_TRUE(SUCCEEDED(Build(Document(c.last ? good + c.bad : c.bad + good), &doc)));
    const wchar_t* goodAt =
        c.last ? L"//Devices/Device[1]/CurrentState" : L"//Devices/Device[2]/CurrentState";
    const wchar_t* badAt = c.last ? L"//Devices/Device[2]/CurrentState" : L"//Devices/Device[1]/CurrentState";
    EXPECT_EQ(wireless_test::SelectText(doc, goodAt), L"on");
    EXPECT_EQ(wireless_test::SelectText(doc, badAt), L"ON");
}

const wchar_t* const kNoTechnology = L"<Device><CurrentState>ON</CurrentState></Device>";
const wchar_t* const kUnknownTechnology =
    L"<Device><TechnologyType>WiMAX</TechnologyType><CurrentState>ON</CurrentState></Device>";

INSTANTIATE_TEST_SUITE_P(Places, BadDevice,
                         ::testing::Values(BadDeviceCase{"NoTechnologyFirst", false, kNoTechnology},
                                           BadDeviceCase{"NoTechnologyLast", true, kNoTechnology},
                                           BadDeviceCase{"UnknownTechnologyFirst", false, kUnknownTechnology},
                                           BadDeviceCase{"UnknownTechnologyLast", true, kUnknownTechnology}),
                         [](const auto& info) { return std::string(info.param.name); });

// The document's answer is that of keeping the GPS radio cache current: S_OK once the GPS radio was written,
// S_FALSE when there is none to write.
TEST_F(Source, TheDocumentAnswersTheSaveOfTheRadioCache) {
    Answer(kGpsDevice);
    Start();
    std::wstring doc;
    EXPECT_EQ(Build(Document(kGpsDevice), &doc), S_OK);
    Answer(Device(L"Bluetooth", L"on"));
    ASSERT_EQ(m_source->Stop(), S_OK);
    Start();
    EXPECT_EQ(Build(Document(Device(L"Bluetooth", L"on")), &doc), S_FALSE);
}

TEST_F(Source, TheServicesSourceIsAWirelessEventByName) {
    Start();
    EXPECT_EQ(m_source->GetClassName(), L"WirelessEvent");
}

// ---- Forced events on the machine clock -----------------------------------------------------------------

struct ForceCase {
    const char* name;
    DWORD wait;      // machine ms until the event
    bool forceEvent; // ForceEvent, else OnResume(wait)
};

void PrintTo(const ForceCase& c, std::ostream* os) {
    *os << c.name;
}

class Forcing : public Source, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(Forcing, OneEventComesAfterTheWait) {
    const ForceCase& c = GetParam();
    Start();
    sim::SetClockRate(0.0001); // the machine clock stands still but for the steps below
    const int before = Reads();
    // The clock moves only once the forcing thread waits for its deadline.
    const std::size_t waits = sim::TimedWaitCount();
    ASSERT_EQ(c.forceEvent ? m_source->ForceEvent() : m_source->OnResume(c.wait), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sim::TimedWaitCount() > waits; }));
    sim::AdvanceClock(c.wait - 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Reads(), before);
    sim::AdvanceClock(1);
    ASSERT_TRUE(WaitFor([&] { return m_source->ForcingThreadCount() == 0; }));
    EXPECT_EQ(Reads(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, Forcing,
                         ::testing::Values(ForceCase{"ForceEvent", 100, true},
                                           ForceCase{"Resume", 40000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class EndWhileForcing : public Source, public ::testing::WithParamInterface<bool> {};

TEST_P(EndWhileForcing, AStopOrDeletionEndsTheSleepingThreadWithoutACall) {
    const bool del = GetParam();
    Start();
    sim::SetClockRate(0.0001); // the machine clock stands still but for the steps below
    const int before = Reads();
    ASSERT_EQ(m_source->OnResume(40000), S_OK);
    ASSERT_EQ(m_source->ForceEvent(), S_OK);
    if (del) {
        m_source.reset();
    } else {
        EXPECT_EQ(m_source->Stop(), S_OK);
        EXPECT_EQ(m_source->ForcingThreadCount(), 0u);
    }
    sim::AdvanceClock(50000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Reads(), before);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWhileForcing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Delete" : "Stop"; });

// A source held by shared references, as the service holds it: a forced event that is running when the
// last outside reference goes (after the stop's bounded wait for it has passed) keeps the source until it
// returns, and the forcing thread deletes it then; the process-wide wait for the sources' threads sees that
// thread end, so that nothing of the source still runs when the process (or the service) ends.
TEST_F(Source, AForcedEventRunningWhenTheLastReferenceGoesKeepsItsSourceUntilItReturns) {
    auto source = std::shared_ptr<WirelessPlusDMEvent>(new WirelessPlusDMEvent(nullptr));
    ASSERT_TRUE(SUCCEEDED(source->Start()));
    const std::weak_ptr<WirelessPlusDMEvent> watch = source;
    sim::SetClockRate(0.0001); // the machine clock stands still but for the steps below
    m_bios.HoldNextRead();
    const std::size_t waits = sim::TimedWaitCount();
    ASSERT_EQ(source->ForceEvent(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sim::TimedWaitCount() > waits; })) << "the forcing thread waits";
    sim::AdvanceClock(100);
    ASSERT_TRUE(m_bios.WaitForHeldRead(10s));
    std::atomic<bool> gone{false};
    std::thread owner([&] {
        EXPECT_EQ(source->Stop(), S_OK);
        source.reset();
        gone = true;
    });
    // A wait of the owner's for the forcing thread (the stop's, or a destructor's) passes as soon as it is
    // under way.
    EXPECT_TRUE(WaitFor([&] {
        if (!gone && sim::TimedWaitCount() > waits)
            sim::AdvanceClock(31000);
        return gone.load();
    }));
    EXPECT_FALSE(watch.expired()) << "the running forced event holds its source";
    EXPECT_FALSE(WirelessEvent::WaitForSourceThreads(0));
    m_bios.ReleaseRead();
    EXPECT_TRUE(WirelessEvent::WaitForSourceThreads(10000))
        << "the forcing thread deleted the source and ended";
    EXPECT_TRUE(watch.expired());
    owner.join();
}

// ---- A stop while a radio notice is delivered ------------------------------------------------------------

struct NoticeStopCase {
    const char* name;
    bool heldInRead; // held in the notice's BIOS read, else before its callback runs
    bool letGo;      // the stopping thread lets go of the source after the stop, as the module does
};

void PrintTo(const NoticeStopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopDuringNotice : public Source, public ::testing::WithParamInterface<NoticeStopCase> {};

// A source stops (its last client went, or the service stops) while a radio notice of its keeper is
// delivered: the stop returns at once, the notice comes back without calling anything gone, and the
// notice's registration goes once the notice returned, never from inside it.
TEST_P(StopDuringNotice, TheStopReturnsAndTheRegistrationGoesOnceTheNoticeReturned) {
    const NoticeStopCase& c = GetParam();
    PlugWlan(true);
    auto source = std::shared_ptr<WirelessPlusDMEvent>(new WirelessPlusDMEvent(nullptr));
    ASSERT_TRUE(SUCCEEDED(source->Start()));
    ASSERT_EQ(sim::WlanNotificationRegistrationCount(), 1u);
    const std::weak_ptr<WirelessPlusDMEvent> watch = source;
    if (c.heldInRead)
        m_bios.HoldNextRead();
    else
        sim::HoldWlanNotifications(true);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1));
    ASSERT_TRUE(c.heldInRead ? m_bios.WaitForHeldRead(10s) : sim::WaitForHeldWlanNotification(10s));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(source->Stop(), S_OK);
        if (c.letGo)
            source.reset();
        stopped = true;
    });
    EXPECT_TRUE(WaitFor([&] { return stopped.load(); })) << "the stop does not wait for the notice";
    EXPECT_FALSE(watch.expired()) << "what the notice may reach stays";
    if (c.heldInRead)
        m_bios.ReleaseRead();
    else
        sim::HoldWlanNotifications(false);
    stopper.join();
    EXPECT_TRUE(sim::WaitForWlanNotifications(10s)) << "the notice returns";
    EXPECT_TRUE(WirelessEvent::WaitForSourceThreads(10000));
    EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 0u);
    EXPECT_EQ(sim::OpenWlanHandleCount(), 0u);
    EXPECT_EQ(watch.expired(), c.letGo);
}

INSTANTIATE_TEST_SUITE_P(Notices, StopDuringNotice,
                         ::testing::Values(NoticeStopCase{"HeldInItsBiosRead", true, false},
                                           NoticeStopCase{"HeldInItsBiosReadSourceLetGo", true, true},
                                           NoticeStopCase{"HeldBeforeItsCallback", false, false},
                                           NoticeStopCase{"HeldBeforeItsCallbackSourceLetGo", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Source, ASecondStartKeepsTheOneKeeperAndItsSubscription) {
    Start();
    auto keeper = m_source->Keeper();
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    EXPECT_EQ(m_source->Start(), S_OK);
    EXPECT_EQ(m_source->Keeper(), keeper);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    keeper.reset();
    EXPECT_EQ(m_source->Stop(), S_OK);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    Start();
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
}

// ---- Threads that meet in the source ----------------------------------------------------------------------

// A source that counts the document builds passing where the Device elements are looked for.
class CountingSource : public WirelessPlusDMEvent {
public:
    CountingSource() : WirelessPlusDMEvent(nullptr) {}
    BSTR GetDeviceNodeXPath() override {
        m_builds.fetch_add(1, std::memory_order_relaxed);
        return WirelessPlusDMEvent::GetDeviceNodeXPath();
    }
    int Builds() const { return m_builds.load(std::memory_order_relaxed); }

private:
    std::atomic<int> m_builds{0};
};

enum class Reading { BiosEvent, ForcedEventAfterResume };

struct ReadingCase {
    const char* name;
    Reading reading;
};

void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadingMeetsBuild : public Source, public ::testing::WithParamInterface<ReadingCase> {};

// A client's data request builds the document while another thread's reading of the BIOS renews what the
// build reads of the reader (whether the BIOS has a GPS radio): a BIOS wireless event's, or that of the event
// a resume forces. The test reads it as such a build does; it watches the other thread on a counter alone, so
// that nothing orders that thread's reading before the read here.
TEST_P(ReadingMeetsBuild, TheGpsFlagIsRenewedWhileABuildReadsIt) {
    Answer(kGpsDevice, true);
    auto source = std::make_unique<CountingSource>();
    ASSERT_TRUE(SUCCEEDED(source->Start()));
    const auto keeper = source->Keeper();
    sim::SetClockRate(0.0001); // the machine clock stands still but for the steps below
    if (GetParam().reading == Reading::BiosEvent) {
        EXPECT_EQ(sim::RaiseBiosEvent(5, 0), 1u);
    } else {
        // The clock reaches the forcing thread's deadline only once that thread waits for it.
        const std::size_t waits = sim::TimedWaitCount();
        ASSERT_EQ(source->OnResume(40000), S_OK);
        ASSERT_TRUE(WaitFor([&] { return sim::TimedWaitCount() > waits; }));
        sim::AdvanceClock(40000);
    }
    EXPECT_TRUE(WaitFor([&] { return source->Builds() > 0; })) << "the other thread read the BIOS";
    const bool included = keeper->Reader().m_bGPSIncluded;
    EXPECT_TRUE(included);
    EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_TRUE(WaitFor([&] { return source->ForcingThreadCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Readings, ReadingMeetsBuild,
                         ::testing::Values(ReadingCase{"BiosEvent", Reading::BiosEvent},
                                           ReadingCase{"ForcedEventAfterResume",
                                                       Reading::ForcedEventAfterResume}),
                         [](const auto& info) { return std::string(info.param.name); });

// The module starts the source again on every registration and data request, also while a BIOS event is
// delivered: the start leaves alone the callback through which the delivery reaches the source.
TEST_F(Source, AStartWhileABiosEventIsDeliveredLeavesItsCallbackAlone) {
    Start();
    const int before = Reads();
    m_bios.ParkNextRead();
    EXPECT_EQ(sim::RaiseBiosEvent(5, 0), 1u);
    ASSERT_TRUE(WaitFor([&] { return m_bios.ReadParked(); }));
    EXPECT_EQ(m_source->Start(), S_OK);
    m_bios.UnparkRead();
    EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_EQ(Reads(), before + 2) << "the keeper's reading, then the source's own for its document";
}

// ---- Device events ----------------------------------------------------------------------------------------

std::vector<BYTE> InterfaceBlock(const std::wstring& name) {
    return wireless_test::InterfaceBlock(kNdisLan, name);
}

DEV_BROADCAST_HDR* Header(std::vector<BYTE>& block) {
    return block.empty() ? nullptr : reinterpret_cast<DEV_BROADCAST_HDR*>(block.data());
}

const std::wstring kRemembered = L"\\\\?\\usb#vid_1199&pid_68a3#5&3#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
const std::wstring kOtherNode = L"\\\\?\\pci#ven_1#2#{x}";

struct DeviceCase {
    const char* name;
    DWORD type;
    std::wstring dbcc; // empty: no block
    bool devNodesPolicy;
    bool raised;
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceEvents : public Source, public ::testing::WithParamInterface<DeviceCase> {};

std::wstring Upper(std::wstring text) {
    for (wchar_t& ch : text)
        ch = static_cast<wchar_t>(towupper(ch));
    return text;
}

const std::wstring kVoreShortUpper = L"\\\\?\\" + Upper(WIRELESSDEVICEDATA_VORE_1_PSEUDO_PNPID) + L"#7&1#{x}";

// The names below are remembered: a remembered device raises at once, unless the event is a node change
// (with the policy off, or not the Vore 1 network interface's: the short form is looked for as it is
// written) or of another type; those end, or go to the keeper, which finds no radio of its own in them.
TEST_P(DeviceEvents, RememberedNamesRaiseAtOnce) {
    const DeviceCase& c = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"FireOn_DBT_DEVNODES_CHANGED", c.devNodesPolicy ? 1 : 0);
    for (const std::wstring& name :
         {kRemembered, std::wstring(WIRELESSDEVICEDATA_VORE_1_DBCC), kVoreShortUpper, kOtherNode})
        ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE, name), S_OK);
    Start();
    const int before = Reads();
    std::vector<BYTE> block = c.dbcc.empty() ? std::vector<BYTE>{} : InterfaceBlock(c.dbcc);
    EXPECT_EQ(m_source->OnEventNotify(c.type, Header(block)), S_OK);
    EXPECT_EQ(Reads() > before, c.raised);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeviceEvents,
    ::testing::Values(
        DeviceCase{"ArrivalRemembered", DBT_DEVICEARRIVAL, kRemembered, false, true},
        DeviceCase{"RemovalRememberedUpper", DBT_DEVICEREMOVECOMPLETE, Upper(kRemembered), false, true},
        DeviceCase{"ArrivalOther", DBT_DEVICEARRIVAL, L"\\\\?\\usb#vid_0000&pid_0001#1#{x}", false, false},
        DeviceCase{"RemovalWithoutBlock", DBT_DEVICEREMOVECOMPLETE, L"", false, false},
        DeviceCase{"NodesChangedPolicyOff", DBT_DEVNODES_CHANGED, WIRELESSDEVICEDATA_VORE_1_DBCC, false,
                   false},
        DeviceCase{"NodesChangedVoreFull", DBT_DEVNODES_CHANGED, WIRELESSDEVICEDATA_VORE_1_DBCC, true, true},
        DeviceCase{"NodesChangedVoreFullUpper", DBT_DEVNODES_CHANGED, Upper(WIRELESSDEVICEDATA_VORE_1_DBCC),
                   true, true},
        DeviceCase{"NodesChangedVoreShortUpper", DBT_DEVNODES_CHANGED, kVoreShortUpper, true, false},
        DeviceCase{"NodesChangedOther", DBT_DEVNODES_CHANGED, kOtherNode, true, false},
        DeviceCase{"OtherTypeRemembered", 0x8006, kRemembered, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A node change of an interface that is not remembered, on a machine where the keeper would find a change
// (the BIOS's USB WWAN module is plugged): only with the policy on and for the Vore 1 network interface does
// it reach the keeper (and raise); with the policy off, or for another interface, it ends before the keeper.
struct NodesCase {
    const char* name;
    bool devNodesPolicy;
    std::wstring dbcc;
    bool examined; // the keeper looked at the device sets
};

void PrintTo(const NodesCase& c, std::ostream* os) {
    *os << c.name;
}

class NodesChanged : public Source, public ::testing::WithParamInterface<NodesCase> {};

TEST_P(NodesChanged, ReachesTheKeeperOnlyWithThePolicyForTheVoreInterface) {
    const NodesCase& c = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"FireOn_DBT_DEVNODES_CHANGED", c.devNodesPolicy ? 1 : 0);
    Answer(L"<Device><TechnologyType>WWAN</TechnologyType><BusType>USB</BusType><VendorID>1199</VendorID>"
           L"<DeviceID>6801</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID>"
           L"<PowerSource>2</PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>on</WMI>"
           L"<F10>on</F10><HardwareButton>on</HardwareButton></LastRequestedState>"
           L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures></Device>");
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"USB\\VID_1199&PID_6801\\1")
                                      .HardwareIds({L"USB\\VID_1199&PID_6801&REV_0001"})
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0009")
                                      .Interface(kUsbDevice)));
    Start();
    const int reads = Reads();
    const unsigned sets = sim::CallCount("SetupDiGetClassDevsW");
    std::vector<BYTE> block = wireless_test::InterfaceBlock(kUsbDevice, c.dbcc);
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVNODES_CHANGED, Header(block)), S_OK);
    EXPECT_EQ(sim::CallCount("SetupDiGetClassDevsW") > sets, c.examined);
    EXPECT_EQ(Reads() > reads, c.examined) << "the keeper's change raises the event";
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, NodesChanged,
    ::testing::Values(NodesCase{"PolicyOffVore", false, WIRELESSDEVICEDATA_VORE_1_DBCC, false},
                      NodesCase{"PolicyOffOther", false, L"\\\\?\\usb#vid_1199&pid_6801#1#{x}", false},
                      NodesCase{"PolicyOnVore", true, WIRELESSDEVICEDATA_VORE_1_DBCC, true},
                      NodesCase{"PolicyOnOther", true, L"\\\\?\\usb#vid_1199&pid_6801#1#{x}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The interface names the registry cache remembers.
std::set<std::wstring> RememberedNames() {
    CRegKey key;
    std::set<std::wstring> remembered;
    EXPECT_EQ(Brenlow::OpenCachedRegistryKey(&key, REG_OPTION_VOLATILE, L"DeviceDbcc"), S_OK);
    EXPECT_EQ(Brenlow::CopyRegToSetI(key, remembered), S_OK);
    return remembered;
}

// The last walk keeps instance paths lower-cased; the system reports interface names in upper case.
TEST_F(Source, AnInterfaceOfAWalkedDeviceIsFoundWithoutRegardToCaseAndRemembered) {
    Start();
    ASSERT_EQ(
        Brenlow::AddCachedRegistryEntry(L"DevInstPath", REG_OPTION_VOLATILE, L"usb\\vid_1199&pid_68a3\\5&3"),
        S_OK);
    const std::wstring name = L"\\\\?\\USB#VID_1199&PID_68A3#5&3#{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
    std::vector<BYTE> block = InterfaceBlock(name);
    const int before = Reads();
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)), S_OK);
    EXPECT_EQ(Reads(), before + 1);
    EXPECT_EQ(RememberedNames().count(
                  L"\\\\?\\USB\\VID_1199&PID_68A3\\5&3\\{A5DCBF10-6530-11D2-901F-00C04FB951ED}"),
              1u);
}

TEST_F(Source, ADeviceEventBeforeStartOrAfterStopDoesNothing) {
    std::vector<BYTE> block = InterfaceBlock(kRemembered);
    ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE, kRemembered), S_OK);
    m_source = std::make_unique<WirelessPlusDMEvent>(nullptr);
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)), S_OK);
    EXPECT_EQ(Reads(), 0);
    ASSERT_TRUE(SUCCEEDED(m_source->Start()));
    EXPECT_EQ(m_source->Stop(), S_OK);
    const int before = Reads();
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)), S_OK);
    EXPECT_EQ(Reads(), before);
}

TEST_F(Source, ANameWithoutItsEndInsideTheBlockIsNotRead) {
    Start();
    std::vector<BYTE> block = InterfaceBlock(kRemembered);
    ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE, kRemembered), S_OK);
    // The header claims the block ends before the name's terminator.
    reinterpret_cast<DEV_BROADCAST_HDR*>(block.data())->dbch_size =
        static_cast<DWORD>(block.size() - sizeof(wchar_t));
    const int before = Reads();
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)), S_OK);
    EXPECT_EQ(Reads(), before);
}

TEST_F(Source, TheDeviceNodePathNamesTheServicesDocumentElement) {
    Start();
    EXPECT_STREQ(m_source->GetDeviceNodeXPath(),
                 L"/WirelessGlobalDeviceInfoOutput2/Output/Data/Devices/Device");
}

// A container whose first client callback does not come back until released (unless made not to hold): the
// raise of the event that reaches it waits there; every raise is counted, with its identical-data check.
class HeldContainer final : public brenlow_test::FakeContainerEntries {
public:
    explicit HeldContainer(bool holdFirst = true) : m_holdFirst(holdFirst) {}
    HRESULT NotifyAllClients(VARIANT*, VARIANT*, bool checkIdentical) override {
        std::unique_lock lock(m_lock);
        const bool first = ++m_raises == 1;
        m_checks.push_back(checkIdentical);
        m_changed.notify_all();
        if (first && m_holdFirst)
            m_changed.wait(lock, [this] { return m_released; });
        return S_OK;
    }
    // The identical-data check each raise asked for.
    std::vector<bool> Checks() {
        std::lock_guard guard(m_lock);
        return m_checks;
    }
    // Waits (real time, bounded) until n raises came.
    bool WaitForRaises(int n) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 20s, [&] { return m_raises >= n; });
    }
    void Release() {
        std::lock_guard guard(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    const bool m_holdFirst;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_raises = 0;
    std::vector<bool> m_checks;
    bool m_released = false;
};

// A device event in which the keeper finds a change raises the event, which the container compares with its
// latest data, and the interface name is remembered, in memory and in the registry cache: later events of
// that name raise at once, in this source and in the next one, without the keeper.
TEST_F(Source, AChangedDeviceIsRememberedAndItsEventComparedByTheContainer) {
    Answer(L"<Device><TechnologyType>WWAN</TechnologyType><BusType>USB</BusType><VendorID>1199</VendorID>"
           L"<DeviceID>6801</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID>"
           L"<PowerSource>2</PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>on</WMI>"
           L"<F10>on</F10><HardwareButton>on</HardwareButton></LastRequestedState>"
           L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures></Device>");
    Start();
    HeldContainer container(false);
    brenlow_test::HostServicesForTest host(Brenlow::HostServices{.containerEntries = &container});
    const std::wstring id = L"USB\\VID_1199&PID_6801\\1";
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(id)
                                      .HardwareIds({L"USB\\VID_1199&PID_6801&REV_0001"})
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0009")
                                      .Interface(kUsbDevice)));
    const std::wstring name = sim::DeviceInterfacePath(id, kUsbDevice);
    std::vector<BYTE> block = wireless_test::InterfaceBlock(kUsbDevice, name);
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)), S_OK);
    EXPECT_EQ(container.Checks(), std::vector<bool>{true});
    EXPECT_EQ(RememberedNames().count(name), 1u);
    // From here the keeper finds no device at all.
    sim::FailAllCalls("SetupDiGetClassDevsW", ERROR_GEN_FAILURE);
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)), S_OK);
    EXPECT_EQ(container.Checks().size(), 2u) << "remembered by the source";
    sim::ClearFaults();
    m_source.reset();
    Start();
    sim::FailAllCalls("SetupDiGetClassDevsW", ERROR_GEN_FAILURE);
    EXPECT_EQ(m_source->OnEventNotify(DBT_DEVICEREMOVECOMPLETE, Header(block)), S_OK);
    EXPECT_EQ(container.Checks(), (std::vector<bool>{true, true, true}))
        << "remembered in the registry cache";
    m_source.reset();
}

TEST_F(Source, ABiosEventDuringADeviceEventWaitsForNoContainerCallback) {
    PlugWlan(true);
    ASSERT_EQ(Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE, kRemembered), S_OK);
    Start();
    HeldContainer container;
    brenlow_test::HostServicesForTest host(Brenlow::HostServices{.containerEntries = &container});
    // The device event's raise stays in the container's callback.
    std::vector<BYTE> block = InterfaceBlock(kRemembered);
    std::thread deviceEvent([&] { m_source->OnEventNotify(DBT_DEVICEARRIVAL, Header(block)); });
    EXPECT_TRUE(container.WaitForRaises(1));
    // The BIOS wireless event builds its document and raises it all the same.
    const int before = Reads();
    EXPECT_EQ(sim::RaiseBiosEvent(5, 0), 1u);
    EXPECT_TRUE(container.WaitForRaises(2));
    EXPECT_GT(Reads(), before);
    container.Release();
    deviceEvent.join();
    EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
}

} // namespace
