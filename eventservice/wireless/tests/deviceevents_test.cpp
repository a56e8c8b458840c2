// Device events of the wireless event source as a service hands them over: each event starts clean (no
// flag of an earlier event raises a later one), a COM port that asks to be removed is named once, in the
// document of its own event, and a watched port is let go of when it asks to be removed or goes without
// asking.
#include "WirelessEvent.h"

#include "BrenlowStringSets.h"
#include "host_services.h"

#include <atlbase.h>
#include <devguid.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/services.h>
#include <sim/wifi.h>
#include <sim/wmi.h>

#include <fake_container_entries.h>
#include "qv_test.h"
#include "qv_test_service.h"
#include "wireless_test_support.h"

#include <dbt.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kPolicyKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";
const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr const wchar_t* kUsbWwanId = L"USB\\VID_1199&PID_6801\\1";
constexpr const wchar_t* kModemId = L"USB\\VID_1199&PID_6801&MI_03\\7&1";
constexpr const wchar_t* kServiceImage = L"C:\\Program Files\\Qv\\SourceHost.exe";

// The BIOS's document of one radio, with its ids and the features element of its technology.
std::wstring OneRadioDocument(const std::wstring& tech, const std::wstring& bus, const std::wstring& vendor,
                              const std::wstring& device, const std::wstring& subVendor,
                              const std::wstring& subSystem, const std::wstring& features) {
    return L"<GetWirelessDeviceInfoOutput><Output><Data><Devices><Device><TechnologyType>" + tech +
           L"</TechnologyType><BusType>" + bus + L"</BusType><VendorID>" + vendor + L"</VendorID><DeviceID>" +
           device + L"</DeviceID><SubVendorID>" + subVendor + L"</SubVendorID><SubSystemID>" + subSystem +
           L"</SubSystemID><PowerSource>1</PowerSource><CurrentState>on</CurrentState>"
           L"<LastRequestedState><WMI>on</WMI><F10>on</F10><HardwareButton>on</HardwareButton>"
           L"</LastRequestedState>" +
           features + L"</Device></Devices></Data></Output></GetWirelessDeviceInfoOutput>";
}

// The BIOS's one radio: a WWAN module on USB.
const std::wstring kUsbWwanDocument =
    OneRadioDocument(L"WWAN", L"USB", L"1199", L"6801", L"0", L"0",
                     L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures>");

void PlugUsbWwan() {
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(kUsbWwanId)
                                      .HardwareIds({L"USB\\VID_1199&PID_6801&REV_0001"})
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0009")
                                      .Interface(kUsbDevice)));
}

// The container: keeps the document of every raise.
class RecordingContainer final : public brenlow_test::FakeContainerEntries {
public:
    HRESULT NotifyAllClients(VARIANT*, VARIANT* data, bool) override {
        std::lock_guard guard(m_lock);
        m_documents.push_back(data && data->vt == VT_BSTR && data->bstrVal ? data->bstrVal : L"");
        return S_OK;
    }
    std::vector<std::wstring> Documents() {
        std::lock_guard guard(m_lock);
        return m_documents;
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_documents;
};

std::wstring PortOf(const std::wstring& document) {
    return wireless_test::SelectText(document, L"//Output/Data/ComPortRequestingRemoval");
}

class DeviceEventBase : public wireless_test::WirelessSimTest {
protected:
    void SetUp() override {
        sim::SetCurrentAccount(sim::Account::LocalSystem);
        ASSERT_TRUE(sim::CreateRegistryKey(kPolicyKey));
        WirelessSimTest::SetUp();
        m_bios.Answer(kUsbWwanDocument);
        m_host.emplace(Brenlow::HostServices{.containerEntries = &m_container});
    }
    void TearDown() override {
        m_source.reset();
        m_host.reset();
        EXPECT_TRUE(WirelessEvent::WaitForSourceThreads(10000));
        WirelessSimTest::TearDown();
    }
    size_t Raises() { return m_container.Documents().size(); }

    wireless_test::CannedBios m_bios;
    RecordingContainer m_container;
    std::optional<brenlow_test::HostServicesForTest> m_host;
    std::shared_ptr<WirelessPlusDMEvent> m_source;
};

// ---- Events the keeper does not examine ------------------------------------------------------------------

struct QuietCase {
    const char* name;
    DWORD type;
    bool handleBlock; // a DEV_BROADCAST_HANDLE block, else none
};

void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

class AfterAUsbArrival : public DeviceEventBase, public ::testing::WithParamInterface<QuietCase> {};

// A USB WWAN module's arrival fills the change map and raises; a later event that names no radio of the
// keeper raises nothing, whatever the map held.
TEST_P(AfterAUsbArrival, AnEventThatNamesNoRadioRaisesNothing) {
    const QuietCase& c = GetParam();
    sim::SetRegistryDword(kPolicyKey, L"FireOn_DBT_DEVNODES_CHANGED", 0);
    sim::SetRegistryDword(kPolicyKey, L"TrapComPortHandleEvents", 0);
    m_source = std::make_shared<WirelessPlusDMEvent>(nullptr);
    ASSERT_TRUE(SUCCEEDED(m_source->Start()));
    PlugUsbWwan();
    std::vector<BYTE> arrival =
        wireless_test::InterfaceBlock(kUsbDevice, sim::DeviceInterfacePath(kUsbWwanId, kUsbDevice));
    EXPECT_EQ(S_OK, m_source->OnEventNotify(DBT_DEVICEARRIVAL,
                                            reinterpret_cast<DEV_BROADCAST_HDR*>(arrival.data())));
    ASSERT_EQ(1u, Raises());

    DEV_BROADCAST_HANDLE handle{};
    handle.dbch_size = sizeof(handle);
    handle.dbch_devicetype = DBT_DEVTYP_HANDLE;
    handle.dbch_handle = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(S_OK, m_source->OnEventNotify(
                        c.type, c.handleBlock ? reinterpret_cast<DEV_BROADCAST_HDR*>(&handle) : nullptr));
    EXPECT_EQ(1u, Raises());
    EXPECT_TRUE(m_source->Keeper()->ChangeMap().empty());
}

INSTANTIATE_TEST_SUITE_P(Events, AfterAUsbArrival,
                         ::testing::Values(QuietCase{"NodesChangedWithoutBlock", DBT_DEVNODES_CHANGED, false},
                                           QuietCase{"RemovalWithoutBlock", DBT_DEVICEREMOVECOMPLETE, false},
                                           QuietCase{"QueryRemoveWithThePortPolicyOff", DBT_DEVICEQUERYREMOVE,
                                                     true},
                                           QuietCase{"OtherType", 0x8006, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Which radio a USB device is
// ---------------------------------------------------------------------------

// A USB device whose hardware id begins with the PNP ids of two radios is the first of them in the order
// WLAN, Bluetooth, WWAN, GPS: the order in which the handler takes the radios it found.
TEST_F(DeviceEventBase, AUsbDeviceOfTwoRadiosIsTheFirstInTheHandlersOrder) {
    const std::wstring wwan =
        kUsbWwanDocument.substr(kUsbWwanDocument.find(L"<Device>"),
                                kUsbWwanDocument.find(L"</Devices>") - kUsbWwanDocument.find(L"<Device>"));
    std::wstring bluetooth = wwan.substr(0, wwan.find(L"<WWANFeatures>")) + L"</Device>";
    bluetooth.replace(bluetooth.find(L"WWAN"), 4, L"Bluetooth");
    m_bios.Answer(L"<GetWirelessDeviceInfoOutput><Output><Data><Devices>" + wwan + bluetooth +
                  L"</Devices></Data></Output></GetWirelessDeviceInfoOutput>");
    Brenlow::CWirelessDevicesState keeper;
    ASSERT_TRUE(SUCCEEDED(keeper.Reader().Connect(0)));
    keeper.InitializeDevInfos();
    PlugUsbWwan();
    std::vector<BYTE> arrival =
        wireless_test::InterfaceBlock(kUsbDevice, sim::DeviceInterfacePath(kUsbWwanId, kUsbDevice));
    keeper.OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DEV_BROADCAST_HDR*>(arrival.data()));
    const Brenlow::WirelessChangeMap changes = keeper.ChangeMap();
    ASSERT_EQ(1u, changes.size());
    ASSERT_EQ(1u, changes.begin()->second.size());
    EXPECT_EQ(2, changes.begin()->second.begin()->second.TechTypeCode);
    keeper.Destroy();
}

// ---- The WLAN adapter away and back ----------------------------------------------------------------------

const GUID kNdisLan = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
const GUID kAdapter = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
const std::wstring kWlanId = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";

// The BIOS's one radio: a WLAN adapter on PCI.
const std::wstring kWlanDocument =
    OneRadioDocument(L"WLAN", L"PCI", L"8086", L"4229", L"8086", L"1111",
                     L"<WLANFeatures><LANWANSwitching>FALSE</LANWANSwitching></WLANFeatures>");

void PlugWlanDevice() {
    wireless_test::PlugPciWlan(kWlanId, kNdisLan);
}

std::wstring RadioStateOf(const std::wstring& document) {
    return wireless_test::SelectText(document, L"//Devices/Device/LastRequestedState/RadioState");
}

struct AwayCase {
    const char* name;
    bool unplug; // unplugged and plugged in again, else disabled and enabled
    // The adapter's interface is remembered from the start (its events are raised at once), else the source
    // has the keeper examine its events until a change makes it remembered.
    bool remembered;
};

void PrintTo(const AwayCase& c, std::ostream* os) {
    *os << c.name;
}

class WlanAway : public DeviceEventBase, public ::testing::WithParamInterface<AwayCase> {
protected:
    void SetUp() override {
        DeviceEventBase::SetUp();
        m_bios.Answer(kWlanDocument);
        PlugWlanDevice();
        ASSERT_TRUE(sim::AddWifiAdapter({kWlanId, kAdapter, L"Wireless WiFi Link", {sim::WifiPhy{1, 1}}}));
    }
    // The device goes or comes back, and the source gets the event of its network interface.
    void Change(bool back) {
        if (GetParam().unplug) {
            if (back)
                PlugWlanDevice();
            else
                ASSERT_TRUE(sim::UnplugDevice(kWlanId));
        } else {
            ASSERT_TRUE(sim::SetDeviceEnabled(kWlanId, back));
        }
        EXPECT_EQ(S_OK, m_source->OnEventNotify(back ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                                reinterpret_cast<DEV_BROADCAST_HDR*>(m_block.data())));
    }

    std::vector<BYTE> m_block =
        wireless_test::InterfaceBlock(kNdisLan, sim::DeviceInterfacePath(kWlanId, kNdisLan));
};

// The Windows radio is switched off while the WLAN adapter is away (no notice tells it): the event raised
// when the adapter is back says the radio is off, and switching it on again raises the event.
TEST_P(WlanAway, ARadioSwitchedMeanwhileIsToldWhenTheAdapterReturns) {
    if (GetParam().remembered) {
        const auto* block = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(m_block.data());
        ASSERT_EQ(S_OK,
                  Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE, block->dbcc_name));
    }
    m_source = std::make_shared<WirelessPlusDMEvent>(nullptr);
    ASSERT_TRUE(SUCCEEDED(m_source->Start()));
    ASSERT_EQ(1u, sim::WlanNotificationRegistrationCount());

    Change(false);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1)); // software off
    ASSERT_TRUE(sim::WaitForWlanNotifications(std::chrono::seconds(5)));
    const size_t before = Raises();
    Change(true);
    std::vector<std::wstring> documents = m_container.Documents();
    ASSERT_GT(documents.size(), before);
    EXPECT_EQ(L"off", RadioStateOf(documents.back()));

    const size_t returned = documents.size();
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 1, 1)); // software on
    ASSERT_TRUE(sim::WaitForWlanNotifications(std::chrono::seconds(5)));
    documents = m_container.Documents();
    ASSERT_EQ(returned + 1, documents.size());
    EXPECT_EQ(L"on", RadioStateOf(documents.back()));
}

INSTANTIATE_TEST_SUITE_P(Ways, WlanAway,
                         ::testing::Values(AwayCase{"DisabledFirstExamined", false, false},
                                           AwayCase{"DisabledAndRemembered", false, true},
                                           AwayCase{"UnpluggedFirstExamined", true, false},
                                           AwayCase{"UnpluggedAndRemembered", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A service that hands its device events to the source -------------------------------------------------

// The source the service makes with its status handle, with which it registers its device notifications.
std::shared_ptr<WirelessPlusDMEvent> g_hosted;
WirelessPlusDMEvent* g_source = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::atomic<HRESULT> g_watch{E_PENDING};

void Report(DWORD state) {
    SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD type, LPVOID data, LPVOID) {
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
        const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        g_source->OnEventNotify(type, static_cast<DEV_BROADCAST_HDR*>(data));
        if (SUCCEEDED(co))
            CoUninitialize();
    } else if (control == SERVICE_CONTROL_STOP) {
        g_source->Stop();
        Report(SERVICE_STOPPED);
    }
    return NO_ERROR;
}

void WINAPI HostMain(DWORD, LPWSTR* argv) {
    g_status = RegisterServiceCtrlHandlerExW(argv[0], &Handler, nullptr);
    Report(SERVICE_RUNNING);
    const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    g_hosted = std::make_shared<WirelessPlusDMEvent>(g_status);
    g_source = g_hosted.get();
    // The modem's port is watched as a remembered port would be.
    HRESULT hr = g_source->Start();
    if (SUCCEEDED(hr)) {
        const CStringW port(L"COM7");
        hr = g_source->Keeper()->RegisterNotification(g_status, &port);
    }
    g_watch = hr;
    if (SUCCEEDED(co))
        CoUninitialize();
}

class HostedSource : public DeviceEventBase {
protected:
    void SetUp() override {
        DeviceEventBase::SetUp();
        sim::SetRegistryDword(kPolicyKey, L"TrapComPortHandleEvents", 1);
        BeforeStart();
        ASSERT_NE(0u, sim::PlugDevice(
                          sim::Device(kModemId).Class(L"Ports", GUID_DEVCLASS_PORTS).Interface(kComPort)));
        ASSERT_TRUE(sim::AssignComPort(kModemId, L"COM7"));
        g_watch = E_PENDING;
        ASSERT_TRUE(m_service.Start());
        for (int i = 0; i < 1000 && g_watch.load() == E_PENDING; ++i)
            Sleep(10);
        ASSERT_EQ(S_OK, g_watch.load());
        m_source = g_hosted;
    }
    void TearDown() override {
        if (m_service.Installed()) {
            EXPECT_TRUE(m_service.Stop());
        }
        g_hosted.reset();
        g_source = nullptr;
        DeviceEventBase::TearDown();
    }
    // What the machine holds before the service starts its source.
    virtual void BeforeStart() {}
    static void PlugModem() {
        ASSERT_NE(0u, sim::PlugDevice(
                          sim::Device(kModemId).Class(L"Ports", GUID_DEVCLASS_PORTS).Interface(kComPort)));
    }
    static bool PortOpens() {
        HANDLE port = CreateFileW(L"COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(port);
        return true;
    }

    TestService m_service{L"SourceHost", kServiceImage, &HostMain};
};

// After a USB arrival filled the change map, the modem's port asks to be removed: the event that follows
// names it, and no later one (the removal's own events, a forced event) names it again.
TEST_F(HostedSource, AQueryRemoveAfterAnotherEventNamesItsPortOnceInItsOwnDocument) {
    PlugUsbWwan();
    ASSERT_EQ(1u, Raises());
    EXPECT_FALSE(PortOpens()); // watched

    EXPECT_TRUE(sim::RequestDeviceRemoval(kModemId)); // the watch lets go at once
    std::vector<std::wstring> documents = m_container.Documents();
    ASSERT_GE(documents.size(), 2u);
    EXPECT_EQ(L"COM7", PortOf(documents[1]));
    EXPECT_EQ(S_OK, m_source->InvokeOnEvent(0, CComBSTR(L"Wireless.GlobalChanged.2.0")));
    documents = m_container.Documents();
    for (size_t i = 2; i < documents.size(); ++i)
        EXPECT_EQ(L"<none>", PortOf(documents[i])) << "document " << i;
    EXPECT_EQ(L"<none>", PortOf(documents.back()));
}

// While the query-remove's event is being raised (held in its reading of the BIOS), a BIOS wireless event
// builds and raises its own document on another thread: only the device event's own document names the port.
TEST_F(HostedSource, ABiosEventMeanwhileDoesNotNameThePendingPort) {
    m_bios.HoldNextRead();
    std::thread removal([] { EXPECT_TRUE(sim::RequestDeviceRemoval(kModemId)); });
    ASSERT_TRUE(m_bios.WaitForHeldRead(10s)) << "the query-remove's event reads the BIOS";
    EXPECT_EQ(sim::RaiseBiosEvent(5, 0), 1u);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    std::vector<std::wstring> documents = m_container.Documents();
    ASSERT_EQ(1u, documents.size()) << "the BIOS event's";
    EXPECT_EQ(L"<none>", PortOf(documents[0]));
    m_bios.ReleaseRead();
    removal.join();
    documents = m_container.Documents();
    ASSERT_EQ(2u, documents.size());
    EXPECT_EQ(L"COM7", PortOf(documents[1]));
}

// A port that goes without asking (a surprise removal) is let go of at once and named by no document.
TEST_F(HostedSource, ASurpriseRemovalLetsGoOfTheWatchedPort) {
    EXPECT_FALSE(PortOpens());
    ASSERT_TRUE(sim::SetDeviceEnabled(kModemId, false));
    ASSERT_TRUE(sim::SetDeviceEnabled(kModemId, true));
    EXPECT_TRUE(PortOpens());
    for (const std::wstring& document : m_container.Documents())
        EXPECT_EQ(L"<none>", PortOf(document));
}

// The modem is safely removed twice, plugged in again in between: the port let go of for the first removal
// is watched again once the modem is back, whether the source has the keeper examine the modem's arrival or
// raises it at once for a remembered device, so the second removal is named as the first was.
class ModemBack : public HostedSource, public ::testing::WithParamInterface<bool> {
protected:
    void BeforeStart() override {
        if (GetParam()) {
            ASSERT_EQ(S_OK, Brenlow::AddCachedRegistryEntry(L"DeviceDbcc", REG_OPTION_VOLATILE,
                                                            sim::DeviceInterfacePath(kModemId, kComPort)));
        }
    }
};

TEST_P(ModemBack, APortLetGoOfForASafeRemovalIsWatchedAgain) {
    for (int removal = 1; removal <= 2; ++removal) {
        SCOPED_TRACE(removal);
        EXPECT_FALSE(PortOpens()); // watched
        const size_t before = Raises();
        EXPECT_TRUE(sim::RequestDeviceRemoval(kModemId)); // the watch lets go at once
        const std::vector<std::wstring> documents = m_container.Documents();
        size_t named = 0;
        for (size_t i = before; i < documents.size(); ++i)
            named += PortOf(documents[i]) == L"COM7" ? 1 : 0;
        EXPECT_EQ(1u, named);
        PlugModem();
    }
    EXPECT_FALSE(PortOpens());
}

INSTANTIATE_TEST_SUITE_P(Roads, ModemBack, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Remembered" : "Examined");
});

} // namespace
