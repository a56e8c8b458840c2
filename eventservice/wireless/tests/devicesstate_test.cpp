// The wireless state keeper on small device trees: discovery per technology, the Native Wi-Fi watcher and
// its feed, the BIOS feed, and the keeper going while a radio notice is held in flight.
#include "WirelessDevicesState.h"

#include "BrenlowStringSets.h"

#include "BiosWmiEvents.h"
#include "CommonGIT.h"

#include <devguid.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/modules.h>
#include <sim/process.h>
#include <sim/services.h>
#include <sim/registry.h>
#include <sim/wifi.h>
#include <sim/wmi.h>

#include "qv_test.h"
#include "qv_test_service.h"
#include "wireless_test_support.h"

#include <dbt.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Brenlow::CWirelessDevicesState;

namespace {

using namespace std::chrono_literals;

const GUID kNdisLan = {0xAD498944, 0x762F, 0x11D0, {0x8D, 0xCB, 0x00, 0xC0, 0x4F, 0xC3, 0x35, 0x8C}};
const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kBthPort = {0x0850302A, 0xB344, 0x4FDA, {0x9B, 0xE9, 0x90, 0x57, 0x6B, 0x8D, 0x46, 0xF0}};
const GUID kAdapter = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
const GUID kDongle = {0x99990000, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
const std::wstring kWlanId = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
const std::wstring kWlanHardwareId = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086";

std::wstring Device(const std::wstring& tech, const std::wstring& bus, const std::wstring& vendor,
                    const std::wstring& device, const std::wstring& extra = L"") {
    return L"<Device><TechnologyType>" + tech + L"</TechnologyType><BusType>" + bus +
           L"</BusType><VendorID>" + vendor + L"</VendorID><DeviceID>" + device +
           L"</DeviceID><SubVendorID>8086</SubVendorID><SubSystemID>1111</SubSystemID><PowerSource>1</"
           L"PowerSource>"
           L"<CurrentState>on</CurrentState>" +
           extra + L"</Device>";
}

const std::wstring kWlanFeatures = L"<WLANFeatures><LANWANSwitching>FALSE</LANWANSwitching></WLANFeatures>";

std::wstring Document(const std::wstring& devices) {
    return L"<GetWirelessDeviceInfoOutput><Output><Data><Devices>" + devices +
           L"</Devices></Data></Output></GetWirelessDeviceInfoOutput>";
}

// The owner's callback: counts the calls and their names.
struct Owner : CEventerIntf {
    std::mutex lock;
    std::vector<std::wstring> names;
    HRESULT Invoke(DWORD, const wchar_t* name) override {
        std::lock_guard guard(lock);
        names.push_back(name ? name : L"");
        return S_OK;
    }
    size_t Calls() {
        std::lock_guard guard(lock);
        return names.size();
    }
};

class Keeper : public wireless_test::WirelessSimTest {
protected:
    void SetUp() override {
        sim::SetCurrentAccount(sim::Account::LocalSystem); // the service's account
        // The policy key (non-volatile), as a machine with policies set has it (one test deletes it again).
        ASSERT_TRUE(sim::CreateRegistryKey(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex"));
        WirelessSimTest::SetUp();
    }
    void TearDown() override {
        EXPECT_EQ(BiosWmiKitchen::RefCount(), 0);
        EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 0u);
        EXPECT_EQ(sim::OpenWlanHandleCount(), 0u);
        EXPECT_EQ(sim::OpenDeviceInfoSetCount(), 0u);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        WirelessSimTest::TearDown();
    }
    void Answer(const std::wstring& devices) { m_bios.Answer(Document(devices)); }
    static void PlugWlan(std::vector<sim::WifiPhy> phys = {sim::WifiPhy{1, 1}}) {
        ASSERT_NE(0u, sim::PlugDevice(sim::Device(kWlanId)
                                          .HardwareIds({kWlanHardwareId, L"PCI\\VEN_8086&DEV_4229"})
                                          .Description(L"Wireless WiFi Link")
                                          .Class(L"Net", GUID_DEVCLASS_NET)
                                          .Interface(kNdisLan)));
        ASSERT_TRUE(sim::AddWifiAdapter({kWlanId, kAdapter, L"Wireless WiFi Link", std::move(phys)}));
    }

    wireless_test::CannedBios m_bios;
};

TEST_F(Keeper, BluetoothOnUsbIsFoundEnabledWithItsDriverKey) {
    Answer(Device(L"Bluetooth", L"USB", L"8087", L"07DA"));
    const std::wstring id = L"USB\\VID_8087&PID_07DA\\5&1";
    ASSERT_NE(0u,
              sim::PlugDevice(sim::Device(id)
                                  .HardwareIds({L"usb\\vid_8087&pid_07da&rev_0001"}) // prefix without case
                                  .FriendlyName(L"Bluetooth Radio")
                                  .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
                                  .Driver(L"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}\\0001")
                                  .Interface(kUsbDevice)));
    CWirelessDevicesState keeper;
    EXPECT_EQ(S_OK, keeper.Reader().Connect(0));
    keeper.InitializeDevInfos();
    Brenlow::TechnologyBlock bt = keeper.Block(2);
    EXPECT_TRUE(bt.bSWInstalled);
    EXPECT_FALSE(bt.bHWDisabled);
    EXPECT_EQ(std::wstring(L"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}\\0001"), std::wstring(bt.DeviceObjKey));
    EXPECT_EQ(std::wstring(L"Bluetooth Radio"), std::wstring(bt.DevName));
    EXPECT_EQ(2, bt.BusTypeCode);
    EXPECT_TRUE(keeper.AnyDevice(0, 2));
    EXPECT_FALSE(keeper.AnyDevice(0, 1));
    EXPECT_FALSE(keeper.AnyDevice(1, 0));

    ASSERT_TRUE(sim::SetDeviceEnabled(id, false));
    CWirelessDevicesState disabled;
    disabled.Reader().Connect(0);
    disabled.InitializeDevInfos();
    EXPECT_TRUE(disabled.Block(2).bHWDisabled);
    EXPECT_TRUE(disabled.Block(2).DeviceObjKey.IsEmpty());
    ASSERT_TRUE(sim::SetDeviceEnabled(id, true));
    CWirelessDevicesState enabled;
    enabled.Reader().Connect(0);
    enabled.InitializeDevInfos();
    EXPECT_FALSE(enabled.Block(2).bHWDisabled);
    for (CWirelessDevicesState* k : {&keeper, &disabled, &enabled})
        k->Destroy();
}

TEST_F(Keeper, BluetoothOnPciUsesTheBluetoothPortInterface) {
    Answer(Device(L"Bluetooth", L"PCI", L"8086", L"0AA7"));
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"PCI\\VEN_8086&DEV_0AA7&SUBSYS_11118086\\3&1")
                                      .HardwareIds({L"PCI\\VEN_8086&DEV_0AA7&SUBSYS_11118086&REV_01"})
                                      .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
                                      .Interface(kBthPort))); // no driver key
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    EXPECT_TRUE(keeper.Block(2).bSWInstalled);
    EXPECT_TRUE(keeper.Block(2).bHWDisabled); // an empty driver key counts as disabled
    EXPECT_TRUE(keeper.AnyDevice(0, 1));
    keeper.Destroy();
}

TEST_F(Keeper, LongerPnpIdThanTheHardwareIdIsNoMatch) {
    Answer(Device(L"WWAN", L"USB", L"1199", L"6801",
                  L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures>"
                  L"<DeviceManager><Device><PNPID>USB\\VID_1199&amp;PID_6801&amp;MI_02</PNPID></Device></"
                  L"DeviceManager>"));
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"USB\\VID_1199&PID_6801\\1")
                                      .HardwareIds({L"USB\\VID_1199&PID_6801"})
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Interface(kUsbDevice)));
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    EXPECT_FALSE(keeper.Block(3).bSWInstalled);
    EXPECT_TRUE(keeper.Block(3).bHWDisabled);
    keeper.Destroy();
}

// With two WLAN radios the presence question names no PNP id and is refused: no discovery runs, and only
// the bus type code (from the first radio) is known.
TEST_F(Keeper, TwoWlanRadiosAreNotDiscovered) {
    Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures) +
           Device(L"WLAN", L"USB", L"8086", L"4232", kWlanFeatures));
    PlugWlan();
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    EXPECT_TRUE(keeper.Block(1).PNPID.IsEmpty());
    EXPECT_FALSE(keeper.Block(1).bSWInstalled);
    EXPECT_EQ(1, keeper.Block(1).BusTypeCode);
    keeper.Destroy();
}

struct NoWifiCase {
    const char* name;
    void (*setup)();
};

void PrintTo(const NoWifiCase& c, std::ostream* os) {
    *os << c.name;
}

class KeeperWithoutNativeWiFi : public Keeper, public ::testing::WithParamInterface<NoWifiCase> {};

TEST_P(KeeperWithoutNativeWiFi, InitializeAnswersNoInterface) {
    Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures));
    GetParam().setup();
    CWirelessDevicesState keeper;
    EXPECT_EQ(E_NOINTERFACE, keeper.Initialize(1));
    EXPECT_EQ(nullptr, keeper.NativeWiFiState());
    EXPECT_EQ(E_NOINTERFACE, keeper.Initialize(1)); // the BIOS part is not done again
    keeper.Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Machines, KeeperWithoutNativeWiFi,
    ::testing::Values(NoWifiCase{"NoModule", [] { sim::SetModuleAbsent(L"wlanapi.dll"); }},
                      NoWifiCase{"HiddenExport",
                                 [] { sim::SetWlanExportHidden("WlanRegisterNotification"); }},
                      NoWifiCase{"ServiceStopped", [] { sim::SetWlanServiceRunning(false); }}),
    [](const ::testing::TestParamInfo<NoWifiCase>& info) { return info.param.name; });

class NativeWiFiFeed : public Keeper {
protected:
    void Start(std::vector<sim::WifiPhy> phys = {sim::WifiPhy{1, 1}}) {
        Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures));
        PlugWlan(std::move(phys));
        m_keeper = std::make_unique<CWirelessDevicesState>();
        ASSERT_EQ(S_OK, m_keeper->Initialize(1));
        m_keeper->InitializeDevInfos();
        ASSERT_TRUE(m_keeper->Block(1).bSWInstalled);
        CStringW name(kWirelessEventName);
        m_keeper->StartWirelessEvents(1, &m_owner, nullptr, &name);
        ASSERT_NE(nullptr, m_keeper->NativeWiFiState());
        ASSERT_TRUE(m_keeper->NativeWiFiState()->AreNotificationsRegistered());
    }
    void Stop() {
        if (!m_keeper)
            return;
        m_keeper->EndWirelessEvents();
        m_keeper->Destroy();
        m_keeper.reset();
    }
    void TearDown() override {
        Stop();
        Keeper::TearDown();
    }

    Owner m_owner;
    std::unique_ptr<CWirelessDevicesState> m_keeper;
};

TEST_F(NativeWiFiFeed, OnlyARealSoftwareChangeOfTheEmbeddedAdapterCallsTheOwner) {
    Start();
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 1, 2)); // hardware only
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(0u, m_owner.Calls());
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 2)); // software off
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    ASSERT_EQ(1u, m_owner.Calls());
    EXPECT_EQ(std::wstring(kWirelessEventName), m_owner.names[0]);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1)); // unchanged software state
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(1u, m_owner.Calls());

    // Another interface (a dongle) is not the embedded adapter.
    ASSERT_NE(0u,
              sim::PlugDevice(sim::Device(L"USB\\VID_0BDA&PID_8179\\1").Class(L"Net", GUID_DEVCLASS_NET)));
    ASSERT_TRUE(
        sim::AddWifiAdapter({L"USB\\VID_0BDA&PID_8179\\1", kDongle, L"Dongle", {sim::WifiPhy{1, 1}}}));
    ASSERT_TRUE(sim::SetWifiRadioState(kDongle, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(1u, m_owner.Calls());
    EXPECT_TRUE(m_keeper->ChangeMap().empty());
}

TEST_F(NativeWiFiFeed, TwoPhysOneOnCountsAsEnabled) {
    Start({sim::WifiPhy{1, 1}, sim::WifiPhy{2, 1}});
    EXPECT_FALSE(m_keeper->NativeWiFiState()->IsRadioDisabled());
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1)); // both off now
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(1u, m_owner.Calls());
    EXPECT_TRUE(m_keeper->NativeWiFiState()->IsRadioDisabled());
}

TEST_F(NativeWiFiFeed, AHeldNoticeDoesNotReachAKeeperBeingDestroyed) {
    Start();
    sim::HoldWlanNotifications(true);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForHeldWlanNotification(5s));
    // The switch-off is held at its unregistration, which waits for the notice in flight; the notice goes on
    // only once the switch-off has come that far.
    sim::HoldCall("WlanRegisterNotification", 1);
    std::atomic<bool> gone{false};
    std::thread stopper([&] {
        Stop();
        gone = true;
    });
    EXPECT_TRUE(sim::WaitForHeldCall("WlanRegisterNotification", 5s));
    EXPECT_FALSE(gone.load());
    sim::ReleaseHeldCall("WlanRegisterNotification");
    sim::HoldWlanNotifications(false);
    stopper.join();
    EXPECT_EQ(0u, m_owner.Calls()); // the gate was closed before the wait
}

// A radio notice already past the gate calls the owner, whose work reads the keeper's data; meanwhile the
// watcher is let go of (the keeper ends, or makes a new watcher). Its switch-off waits for that notice, so it
// must not hold the keeper's data guard while it waits.
class HeldOwner : public CEventerIntf {
public:
    explicit HeldOwner(CWirelessDevicesState*& keeper) : m_keeper(keeper) {}
    HRESULT Invoke(DWORD, const wchar_t*) override {
        std::unique_lock lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 20s, [this] { return m_released; });
        lock.unlock();
        m_keeper->Block(1); // the owner builds its document from the keeper's data
        lock.lock();
        m_returned = true;
        m_changed.notify_all();
        return S_OK;
    }
    bool WaitEntered() {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 10s, [this] { return m_entered; });
    }
    // Lets the owner go on; answers whether it returned within the time (real time).
    bool ReleaseAndWait() {
        std::unique_lock lock(m_lock);
        m_released = true;
        m_changed.notify_all();
        return m_changed.wait_for(lock, 10s, [this] { return m_returned; });
    }

private:
    CWirelessDevicesState*& m_keeper;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false, m_released = false, m_returned = false;
};

class WatcherLetGo : public Keeper, public ::testing::WithParamInterface<bool> {};

TEST_P(WatcherLetGo, WhileANoticeReadsTheKeeperWaitsOutsideTheDataGuard) {
    const bool replace = GetParam();
    Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures));
    PlugWlan();
    auto keeper = std::make_unique<CWirelessDevicesState>();
    CWirelessDevicesState* raw = keeper.get();
    HeldOwner owner(raw);
    ASSERT_EQ(S_OK, keeper->Initialize(1));
    keeper->InitializeDevInfos();
    CStringW name(kWirelessEventName);
    keeper->StartWirelessEvents(1, &owner, nullptr, &name);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1));
    ASSERT_TRUE(owner.WaitEntered());
    // The switch-off is held as it begins to wait for the notice.
    sim::HoldCall("WlanRegisterNotification", 1);
    std::thread letGo([&] {
        if (replace)
            keeper->ResetNativeWiFiStatePtr(1);
        else
            keeper->DestroyNativeWiFiStatePtr();
    });
    ASSERT_TRUE(sim::WaitForHeldCall("WlanRegisterNotification", 10s));
    if (!owner.ReleaseAndWait()) {
        // The owner waits for the guard that the waiting switch-off holds: nothing can end any more.
        ADD_FAILURE() << "the watcher was switched off under the keeper's data guard";
        std::fflush(stdout);
        std::_Exit(1);
    }
    sim::ReleaseHeldCall("WlanRegisterNotification");
    letGo.join();
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    keeper->EndWirelessEvents();
    keeper->Destroy();
    keeper.reset();
}

INSTANTIATE_TEST_SUITE_P(Ways, WatcherLetGo, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Replaced" : "Destroyed"); });

// Two first uses of the watcher at once, on a machine whose Native Wi-Fi service was not running when the
// keeper started: a document's radio state asks for a watcher while the feeds start. One watcher is made,
// under the keeper's guard; the one the feeds' start uses is the one kept, and it is not let go of under it.
TEST_F(Keeper, TwoFirstUsesOfTheWatcherAtOnceMakeOneWatcher) {
    Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures));
    PlugWlan();
    sim::SetWlanServiceRunning(false);
    auto keeper = std::make_unique<CWirelessDevicesState>();
    ASSERT_EQ(E_NOINTERFACE, keeper->Initialize(1));
    keeper->InitializeDevInfos();
    ASSERT_TRUE(keeper->Block(1).bSWInstalled);
    ASSERT_EQ(nullptr, keeper->NativeWiFiState());
    sim::SetWlanServiceRunning(true);

    sim::HoldCall("WlanOpenHandle", 1);
    std::thread first([&] { EXPECT_EQ(S_OK, keeper->SetNativeWiFiStatePtr(1)); });
    ASSERT_TRUE(sim::WaitForHeldCall("WlanOpenHandle", 10s));
    Owner owner;
    sim::HoldCall("WlanEnumInterfaces", 1);
    std::thread second([&] {
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CStringW name(kWirelessEventName);
        keeper->StartWirelessEvents(1, &owner, nullptr, &name);
        CoUninitialize();
    });
    // A second watcher would be in use by now (looking for its adapter); the start waits for the first.
    const bool secondInUse = sim::WaitForHeldCall("WlanEnumInterfaces", 500ms);
    sim::ReleaseHeldCall("WlanOpenHandle");
    first.join();
    if (!secondInUse) {
        EXPECT_TRUE(sim::WaitForHeldCall("WlanEnumInterfaces", 10s));
    }
    sim::ReleaseHeldCall("WlanEnumInterfaces");
    second.join();

    EXPECT_EQ(1u, sim::OpenWlanHandleCount());
    EXPECT_EQ(1u, sim::WlanNotificationRegistrationCount());
    ASSERT_NE(nullptr, keeper->NativeWiFiState());
    EXPECT_TRUE(keeper->NativeWiFiState()->AreNotificationsRegistered());
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(1u, owner.Calls());
    keeper->EndWirelessEvents();
    keeper->Destroy();
    keeper.reset();
}

// A radio notice: the embedded adapter's is re-read and calls the owner when its software state changed; one
// for another WLAN interface (a USB dongle) is ignored before any re-read.
struct NoticeCase {
    const char* name;
    bool dongle;
    std::uint32_t software, hardware; // the PHY's new states (1 on, 2 off)
    bool reread;
    size_t calls;
};

void PrintTo(const NoticeCase& c, std::ostream* os) {
    *os << c.name;
}

class RadioNotice : public NativeWiFiFeed, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(RadioNotice, IsReadOnlyForTheEmbeddedAdapter) {
    const NoticeCase& c = GetParam();
    Start();
    if (c.dongle) {
        ASSERT_NE(
            0u, sim::PlugDevice(sim::Device(L"USB\\VID_0BDA&PID_8179\\1").Class(L"Net", GUID_DEVCLASS_NET)));
        ASSERT_TRUE(
            sim::AddWifiAdapter({L"USB\\VID_0BDA&PID_8179\\1", kDongle, L"Dongle", {sim::WifiPhy{1, 1}}}));
    }
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    const unsigned queries = sim::CallCount("WlanQueryInterface");
    ASSERT_TRUE(sim::SetWifiRadioState(c.dongle ? kDongle : kAdapter, 0, c.software, c.hardware));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(sim::CallCount("WlanQueryInterface") > queries, c.reread);
    EXPECT_EQ(m_owner.Calls(), c.calls);
    EXPECT_EQ(m_keeper->NativeWiFiState()->IsRadioDisabled(), !c.dongle && c.software == 2);
}

INSTANTIATE_TEST_SUITE_P(Notices, RadioNotice,
                         ::testing::Values(NoticeCase{"EmbeddedSoftwareOff", false, 2, 1, true, 1},
                                           NoticeCase{"EmbeddedHardwareOnly", false, 1, 2, true, 0},
                                           NoticeCase{"DongleSoftwareOff", true, 2, 1, false, 0},
                                           NoticeCase{"DongleBothOff", true, 2, 2, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A BIOS wireless event calls the owner only when the reader's change map holds a radio after the re-read: a
// BIOS that reports none calls nobody; a failed re-read calls nobody and answers its failure.
struct BiosEventCase {
    const char* name;
    bool radio;       // the BIOS reports one
    HRESULT readFail; // the re-read's failure, or S_OK
    size_t calls;
};

void PrintTo(const BiosEventCase& c, std::ostream* os) {
    *os << c.name;
}

class BiosEventCalls : public Keeper, public ::testing::WithParamInterface<BiosEventCase> {};

TEST_P(BiosEventCalls, TheOwnerOnlyForARadioOfTheReader) {
    const BiosEventCase& c = GetParam();
    Answer(c.radio ? Device(L"Bluetooth", L"USB", L"8087", L"07DA") : L"");
    CWirelessDevicesState keeper;
    ASSERT_EQ(S_OK, keeper.Reader().Connect(1));
    Owner owner;
    CStringW name(kWirelessEventName);
    keeper.StartWirelessEvents(1, &owner, nullptr, &name);
    m_bios.Fail(c.readFail);
    EXPECT_EQ(keeper.InvokeOnBIOSEvent(5, kWirelessEventName), c.readFail);
    EXPECT_EQ(owner.Calls(), c.calls);
    EXPECT_EQ(keeper.Reader().ChangeMapEmpty(), !c.radio || FAILED(c.readFail));
    keeper.EndWirelessEvents();
    keeper.Destroy();
}

INSTANTIATE_TEST_SUITE_P(Readings, BiosEventCalls,
                         ::testing::Values(BiosEventCase{"OneRadio", true, S_OK, 1},
                                           BiosEventCase{"NoRadio", false, S_OK, 0},
                                           BiosEventCase{"FailedRead", true, E_ACCESSDENIED, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NativeWiFiFeed, BiosEventCallsTheOwnerAndAFailedReadCallsNobody) {
    Start();
    sim::RaiseBiosEvent(5, 0);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    ASSERT_EQ(1u, m_owner.Calls());
    m_bios.Fail(E_ACCESSDENIED);
    sim::RaiseBiosEvent(5, 0);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_EQ(1u, m_owner.Calls());
    EXPECT_EQ(E_ACCESSDENIED, m_keeper->InvokeOnBIOSEvent(5, L"Other.Name"));
}

} // namespace

namespace {

constexpr const wchar_t* kCacheKey =
    L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex\\{51073F98-A595-47f3-8C31-A7C8595388E4}\\GPS\\0";

const std::wstring kGpsDevice =
    L"<Device><TechnologyType>GPS</TechnologyType><BusType>USB</BusType><VendorID>1234</VendorID>"
    L"<DeviceID>00AB</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID><PowerSource>2</"
    L"PowerSource>"
    L"<CurrentState>on</CurrentState><LastRequestedState><WMI>on</WMI><F10>off</F10><HardwareButton>on"
    L"</HardwareButton></LastRequestedState></Device>";

class RadioCache : public Keeper {
protected:
    // A keeper that finds the GPS radio of the answered document and writes the cache as it ends.
    static void WriteTheCache() {
        CWirelessDevicesState writer;
        writer.Reader().Connect(0);
        writer.InitializeDevInfos();
        writer.Destroy();
    } // the destructor writes the cache
};

TEST_F(RadioCache, WritesTheGpsRecordWithItsDeviceElement) {
    Answer(kGpsDevice);
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"USB\\VID_1234&PID_00AB\\1")
                                      .Enumerator(L"USB")
                                      .HardwareIds({L"USB\\VID_1234&PID_00AB"})
                                      .FriendlyName(L"GPS ]]> Receiver")
                                      .Class(L"Ports", GUID_DEVCLASS_PORTS)
                                      .Driver(L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0003")));
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    ASSERT_EQ(S_OK, keeper.SaveRadioData());
    EXPECT_EQ(L"1234", sim::GetRegistryString(kCacheKey, L"VendorID"));
    EXPECT_EQ(L"00ab", sim::GetRegistryString(kCacheKey, L"DeviceID"));
    EXPECT_EQ(L"2", sim::GetRegistryString(kCacheKey, L"PowerSource"));
    EXPECT_EQ(L"off", sim::GetRegistryString(kCacheKey, L"F10State"));
    EXPECT_EQ(L"", sim::GetRegistryString(kCacheKey, L"DeviceXML"));
    const std::wstring xml = sim::GetRegistryString(kCacheKey, L"DeviceXML.2.0").value_or(L"");
    EXPECT_NE(std::wstring::npos, xml.find(L"<VendorID>1234</VendorID><DeviceID>00ab</DeviceID>"));
    EXPECT_NE(std::wstring::npos,
              xml.find(L"<FriendlyName><![CDATA[GPS ]]]]><![CDATA[> Receiver]]></FriendlyName>"));
    keeper.Destroy();
}

// A machine as installed has no policy key: the reader's volatile sets, made first, must not keep the cache
// from being created beside them.
TEST_F(RadioCache, IsWrittenOnAMachineWithoutThePolicyKey) {
    ASSERT_TRUE(sim::DeleteRegistryKey(L"HKLM\\SOFTWARE\\Policies\\Morvane"));
    Answer(kGpsDevice);
    WriteTheCache();
    EXPECT_EQ(L"1234", sim::GetRegistryString(kCacheKey, L"VendorID"));
    EXPECT_FALSE(sim::IsRegistryKeyVolatile(kCacheKey));
}

TEST_F(RadioCache, NoGpsRecordWritesNothing) {
    Answer(Device(L"Bluetooth", L"USB", L"8087", L"07DA"));
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    EXPECT_EQ(S_FALSE, keeper.SaveRadioData());
    EXPECT_FALSE(sim::GetRegistryString(kCacheKey, L"VendorID").has_value());
    keeper.Destroy();
}

TEST_F(RadioCache, LoadSharesTheWwanStatesOfTheSamePowerSource) {
    Answer(kGpsDevice);
    WriteTheCache();
    ASSERT_TRUE(sim::RegistryKeyExists(kCacheKey));
    sim::SetRegistryString(kCacheKey, L"DevName", L"GPS Receiver");
    sim::SetRegistryString(kCacheKey, L"PNPID", L"USB\\VID_1234&PID_00AB");
    Answer(L"<Device><TechnologyType>WWAN</TechnologyType><BusType>USB</BusType><VendorID>1199</VendorID>"
           L"<DeviceID>6801</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID>"
           L"<PowerSource>2</PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>off</WMI>"
           L"<F10>on</F10><HardwareButton>off</HardwareButton></LastRequestedState>"
           L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures></Device>");
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    Brenlow::GpsCacheRecord record;
    EXPECT_EQ(S_FALSE, keeper.LoadRadioData(4, &record));
    EXPECT_EQ(std::wstring(L"off"), std::wstring(record.WMIState));
    EXPECT_EQ(std::wstring(L"on"), std::wstring(record.F10State));
    EXPECT_EQ(std::wstring(L"off"), std::wstring(record.ButtonState));
    EXPECT_EQ(std::wstring(L"GPS"), std::wstring(record.TechnologyType));
    EXPECT_TRUE(keeper.Block(4).bSWInstalled);

    sim::DeleteRegistryValue(kCacheKey, L"PortName");
    Brenlow::GpsCacheRecord partial;
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), keeper.LoadRadioData(4, &partial));
    keeper.Destroy();
}

// The GPS radio shares the button, WMI and F10 states of the first radio, in the order WWAN, WLAN, Bluetooth,
// whose BIOS power source is its own; the search stops there. Without such a radio the cache's states stand.
struct SharedPowerCase {
    const char* name;
    const wchar_t* wwanPower; // null: no such radio
    const wchar_t* wlanPower;
    const wchar_t* bluetoothPower;
    HRESULT hr;
    const wchar_t* states; // button, WMI and F10
};

void PrintTo(const SharedPowerCase& c, std::ostream* os) {
    *os << c.name;
}

// A radio on its power source with its three requested states.
std::wstring PoweredRadio(const std::wstring& tech, const std::wstring& device, const wchar_t* power,
                          const wchar_t* button, const wchar_t* wmi, const wchar_t* f10,
                          const std::wstring& features) {
    return L"<Device><TechnologyType>" + tech +
           L"</TechnologyType><BusType>USB</BusType><VendorID>1199</VendorID>"
           L"<DeviceID>" +
           device +
           L"</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID>"
           L"<PowerSource>" +
           power + L"</PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>" + wmi +
           L"</WMI><F10>" + f10 + L"</F10><HardwareButton>" + button +
           L"</HardwareButton></LastRequestedState>" + features + L"</Device>";
}

class SharedPowerSource : public RadioCache, public ::testing::WithParamInterface<SharedPowerCase> {};

TEST_P(SharedPowerSource, GivesTheFirstSharingRadiosStates) {
    const SharedPowerCase& c = GetParam();
    Answer(kGpsDevice); // power source 2; button on, WMI on, F10 off
    WriteTheCache();
    sim::SetRegistryString(kCacheKey, L"DevName", L"GPS Receiver");
    sim::SetRegistryString(kCacheKey, L"PNPID", L"USB\\VID_1234&PID_00AB");
    std::wstring radios;
    if (c.wwanPower)
        radios += PoweredRadio(L"WWAN", L"6801", c.wwanPower, L"off", L"off", L"on",
                               L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures>");
    if (c.wlanPower)
        radios += PoweredRadio(L"WLAN", L"6802", c.wlanPower, L"on", L"off", L"off", kWlanFeatures);
    if (c.bluetoothPower)
        radios += PoweredRadio(L"Bluetooth", L"6803", c.bluetoothPower, L"off", L"on", L"on", L"");
    Answer(radios);
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    Brenlow::GpsCacheRecord record;
    EXPECT_EQ(keeper.LoadRadioData(4, &record), c.hr);
    EXPECT_EQ(std::wstring(record.ButtonState) + L" " + std::wstring(record.WMIState) + L" " +
                  std::wstring(record.F10State),
              c.states);
    keeper.Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Radios, SharedPowerSource,
    ::testing::Values(SharedPowerCase{"AllThreeShareWwanFirst", L"2", L"2", L"2", S_FALSE, L"off off on"},
                      SharedPowerCase{"WlanAndBluetoothShareWlanFirst", L"3", L"2", L"2", S_FALSE,
                                      L"on off off"},
                      SharedPowerCase{"OnlyBluetoothShares", L"3", L"4", L"2", S_FALSE, L"off on on"},
                      SharedPowerCase{"NoneShares", L"3", nullptr, nullptr, S_OK, L"on on off"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

const GUID kComPort = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
const GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

class DeviceNotices : public Keeper {
protected:
    // The BIOS's WWAN radio on USB and its installed network device.
    static constexpr const wchar_t* kUsbWwanId = L"USB\\VID_1199&PID_6801\\1";
    void AnswerUsbWwan() {
        Answer(Device(L"WWAN", L"USB", L"1199", L"6801",
                      L"<WWANFeatures><SIMCardAccess>on</SIMCardAccess></WWANFeatures>"));
    }
    static void PlugUsbWwan() {
        ASSERT_NE(0u, sim::PlugDevice(sim::Device(kUsbWwanId)
                                          .HardwareIds({L"USB\\VID_1199&PID_6801&REV_0001"})
                                          .Class(L"Net", GUID_DEVCLASS_NET)
                                          .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0009")
                                          .Interface(kUsbDevice)));
    }
    void Deliver(CWirelessDevicesState& keeper, DWORD type, const GUID& cls, const std::wstring& id) {
        std::vector<BYTE> block = wireless_test::InterfaceBlock(cls, sim::DeviceInterfacePath(id, cls));
        keeper.OnDeviceChange(type, reinterpret_cast<DEV_BROADCAST_HDR*>(block.data()));
    }
    // The port of the GPS radio that kGpsDevice describes.
    static constexpr const wchar_t* kGpsPortId = L"USB\\VID_1234&PID_00AB\\1";
    static void PlugGpsPort() {
        ASSERT_NE(0u, sim::PlugDevice(sim::Device(kGpsPortId)
                                          .HardwareIds({L"USB\\VID_1234&PID_00AB"})
                                          .Class(L"Ports", GUID_DEVCLASS_PORTS)
                                          .Driver(L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0003")
                                          .Interface(kComPort)));
    }
};

TEST_F(DeviceNotices, UsbWwanArrivalRecordsOneUsbChange) {
    AnswerUsbWwan();
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    EXPECT_FALSE(keeper.Block(3).bSWInstalled);
    const std::wstring id = kUsbWwanId;
    PlugUsbWwan();
    Deliver(keeper, DBT_DEVICEARRIVAL, kUsbDevice, id);
    auto changes = keeper.ChangeMap();
    ASSERT_EQ(1u, changes.size());
    const auto& [pnpId, change] = *changes.begin()->second.begin();
    EXPECT_EQ(L"USB\\VID_1199&PID_6801&REV_0001", pnpId);
    EXPECT_EQ(3, change.TechTypeCode);
    EXPECT_TRUE(change.USBDeviceNotice);
    EXPECT_FALSE(change.NetworkDeviceNotice || change.ComPortDeviceNotice || change.NativeWiFiNotice);
    EXPECT_FALSE(keeper.Block(3).bHWDisabled);
    keeper.Destroy();
}

// The change map belongs to the device road: a BIOS event between the examination of a device event and
// the read of the map raises its own event and leaves the device's change in place.
TEST_F(DeviceNotices, ABiosEventBetweenExaminationAndReadKeepsTheDeviceChange) {
    AnswerUsbWwan();
    CWirelessDevicesState keeper;
    ASSERT_TRUE(SUCCEEDED(keeper.Initialize(1)));
    keeper.InitializeDevInfos();
    Owner owner;
    CStringW name(kWirelessEventName);
    keeper.StartWirelessEvents(1, &owner, nullptr, &name);
    const std::wstring id = kUsbWwanId;
    PlugUsbWwan();
    Deliver(keeper, DBT_DEVICEARRIVAL, kUsbDevice, id);
    EXPECT_EQ(sim::RaiseBiosEvent(5, 0), 1u);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_EQ(1u, owner.Calls());
    auto changes = keeper.ChangeMap();
    ASSERT_EQ(1u, changes.size());
    ASSERT_EQ(1u, changes.begin()->second.size());
    EXPECT_TRUE(changes.begin()->second.begin()->second.USBDeviceNotice);
    keeper.EndWirelessEvents();
    keeper.Destroy();
}

TEST_F(DeviceNotices, GpsPortRemovalRecordsAChangeAndArrivalOfAnEnabledPortNone) {
    Answer(kGpsDevice);
    const std::wstring id = kGpsPortId;
    PlugGpsPort();
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    ASSERT_FALSE(keeper.Block(4).bHWDisabled);
    Deliver(keeper, DBT_DEVICEARRIVAL, kComPort, id);
    EXPECT_TRUE(keeper.ChangeMap().empty());
    Deliver(keeper, DBT_DEVICEREMOVECOMPLETE, kComPort, id);
    auto changes = keeper.ChangeMap();
    ASSERT_EQ(1u, changes.size());
    EXPECT_TRUE(changes.begin()->second.begin()->second.ComPortDeviceNotice);
    EXPECT_TRUE(keeper.Block(4).bHWDisabled);
    keeper.Destroy();
}

// No enumerator lists the GPS radio's port: once an enumerator is walked without finding it, the radio
// counts as disabled.
TEST_F(DeviceNotices, GpsRadioWithoutItsPortIsDisabled) {
    Answer(kGpsDevice);
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    EXPECT_FALSE(keeper.Block(4).bSWInstalled);
    EXPECT_TRUE(keeper.Block(4).bHWDisabled);
    keeper.Destroy();
}

TEST_F(DeviceNotices, OtherDevicesAndBadBlocksDoNothing) {
    Answer(Device(L"Bluetooth", L"USB", L"8087", L"07DA"));
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    // A device that no radio is (a HID device) leaves the change map empty.
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"HID\\VID_046D&PID_C52B\\1")
                                      .HardwareIds({L"HID\\VID_046D&PID_C52B"})
                                      .Interface(kHid)));
    Deliver(keeper, DBT_DEVICEARRIVAL, kHid, L"HID\\VID_046D&PID_C52B\\1");
    EXPECT_TRUE(keeper.ChangeMap().empty());
    DEV_BROADCAST_HDR small{4, DBT_DEVTYP_DEVICEINTERFACE, 0};
    keeper.OnDeviceChange(DBT_DEVICEARRIVAL, &small);
    keeper.OnDeviceChange(DBT_DEVICEARRIVAL, nullptr);
    keeper.OnDeviceChange(DBT_DEVICEQUERYREMOVE, &small); // not trapped by default
    EXPECT_TRUE(keeper.ChangeMap().empty());
    CStringW port;
    EXPECT_EQ(S_OK, keeper.GetComPortChanged(&port));
    EXPECT_TRUE(port.IsEmpty());
    EXPECT_EQ(E_POINTER, keeper.GetComPortChanged(nullptr));
    EXPECT_EQ(E_HANDLE, keeper.RegisterNotification(nullptr, &kUsbDevice));
    const CStringW bad(L"LPT1"), traversal(L"COM1\\..\\x");
    EXPECT_EQ(E_INVALIDARG, keeper.RegisterNotification(reinterpret_cast<HANDLE>(1), &bad));
    EXPECT_EQ(E_INVALIDARG, keeper.RegisterNotification(reinterpret_cast<HANDLE>(1), &traversal));
    keeper.Destroy();
}

// The network handler asks for the network adapters' device set three times at most: a set that comes on the
// third request is walked (the WLAN radio's notice is filed), none by then ends the handler with no change.
struct AdapterSetCase {
    const char* name;
    unsigned failures; // requests of the set that fail first
    bool notice;
};

void PrintTo(const AdapterSetCase& c, std::ostream* os) {
    *os << c.name;
}

class AdapterSetRequests : public DeviceNotices, public ::testing::WithParamInterface<AdapterSetCase> {};

TEST_P(AdapterSetRequests, AreBoundedByThree) {
    const AdapterSetCase& c = GetParam();
    Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures));
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(kWlanId)
                                      .HardwareIds({kWlanHardwareId})
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Interface(kNdisLan)));
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    for (unsigned i = 1; i <= c.failures; ++i)
        sim::FailCall("SetupDiGetClassDevsW", i, ERROR_NOT_ENOUGH_MEMORY);
    Deliver(keeper, DBT_DEVICEREMOVECOMPLETE, kNdisLan, kWlanId);
    bool network = false;
    for (const auto& [key, records] : keeper.ChangeMap())
        for (const auto& [id, change] : records)
            network = network || change.NetworkDeviceNotice;
    EXPECT_EQ(network, c.notice);
    keeper.Destroy();
}

INSTANTIATE_TEST_SUITE_P(Requests, AdapterSetRequests,
                         ::testing::Values(AdapterSetCase{"FirstAnswers", 0, true},
                                           AdapterSetCase{"ThirdAnswers", 2, true},
                                           AdapterSetCase{"NoneOfThreeAnswers", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The GPS radio's port is looked for under each enumerator with the COM-port class, and with the serial
// enumerator's class only while no driver key is known: once the port was found, the second class of an
// enumerator is not asked for.
struct GpsSearchCase {
    const char* name;
    const wchar_t* enumerator; // where the port is; null: nowhere
    unsigned sets;             // device sets asked for
};

void PrintTo(const GpsSearchCase& c, std::ostream* os) {
    *os << c.name;
}

class GpsPortSearch : public DeviceNotices, public ::testing::WithParamInterface<GpsSearchCase> {};

TEST_P(GpsPortSearch, SkipsTheSerialClassOnceTheDriverKeyIsKnown) {
    const GpsSearchCase& c = GetParam();
    Answer(kGpsDevice);
    if (c.enumerator) {
        ASSERT_NE(0u, sim::PlugDevice(sim::Device(std::wstring(c.enumerator) + L"\\VID_1234&PID_00AB\\1")
                                          .Enumerator(c.enumerator)
                                          .HardwareIds({L"USB\\VID_1234&PID_00AB"})
                                          .Class(L"Ports", GUID_DEVCLASS_PORTS)
                                          .Driver(L"{4d36e978-e325-11ce-bfc1-08002be10318}\\0003")));
    }
    CWirelessDevicesState keeper;
    ASSERT_EQ(S_OK, keeper.Reader().Connect(0));
    const unsigned before = sim::CallCount("SetupDiGetClassDevsW");
    keeper.GetGPSDevInfo();
    EXPECT_EQ(sim::CallCount("SetupDiGetClassDevsW") - before, c.sets);
    EXPECT_EQ(keeper.Block(4).DeviceObjKey.IsEmpty(), c.enumerator == nullptr);
    keeper.Destroy();
}

INSTANTIATE_TEST_SUITE_P(Enumerators, GpsPortSearch,
                         ::testing::Values(GpsSearchCase{"UnderQv", L"QV", 3},
                                           GpsSearchCase{"UnderUsb", L"USB", 4},
                                           GpsSearchCase{"UnderUsbcdcacm", L"usbcdcacm", 5},
                                           GpsSearchCase{"Nowhere", nullptr, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceNotices, FindDeviceAndTheGuidOfADevicePath) {
    CWirelessDevicesState keeper;
    DWORD slot = 9;
    CStringW stored;
    const CStringW id(L"USB\\VID_1");
    EXPECT_EQ(S_OK, keeper.FindDevice(&id, &slot, &stored));
    EXPECT_EQ(0u, slot);
    const CStringW empty;
    EXPECT_EQ(E_INVALIDARG, keeper.FindDevice(&empty, &slot, &stored));
    CStringW guid;
    const wchar_t* path = L"\\\\?\\PCI#VEN_8086#3&1#{AD498944-762F-11D0-8DCB-00C04FC3358C}\\{1A2B3C4D-1111-"
                          L"2222-3333-444455556666}";
    EXPECT_EQ(S_OK, CWirelessDevicesState::GetGuidFromDevicePath(L"{ad498944-762f-11d0-8dcb-00c04fc3358c}",
                                                                 path, &guid));
    EXPECT_EQ(std::wstring(L"{1A2B3C4D-1111-2222-3333-444455556666}"), std::wstring(guid));
    EXPECT_EQ(static_cast<HRESULT>(0x80070490), CWirelessDevicesState::GetGuidFromDevicePath(
                                                    L"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", path, &guid));
    EXPECT_EQ(E_POINTER, CWirelessDevicesState::GetGuidFromDevicePath(nullptr, path, &guid));
}

// Which handler a device-interface notice reaches, by its class: each handler files its own notice flag.
// A machine with a WLAN adapter on PCI, a Bluetooth radio on USB and a GPS port; the notice is a removal,
// which changes only the GPS port's state.
struct ClassCase {
    const char* name;
    GUID cls;
    DWORD eventType;
    bool network, comPort, usb;
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.name;
}

const GUID kSerenum = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

class ClassToHandler : public DeviceNotices, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassToHandler, FilesTheHandlersNotice) {
    const ClassCase& c = GetParam();
    Answer(Device(L"WLAN", L"PCI", L"8086", L"4229", kWlanFeatures) +
           Device(L"Bluetooth", L"USB", L"8087", L"07DA") + kGpsDevice);
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(kWlanId)
                                      .HardwareIds({kWlanHardwareId})
                                      .Class(L"Net", GUID_DEVCLASS_NET)
                                      .Interface(kNdisLan)));
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"USB\\VID_8087&PID_07DA\\5&1")
                                      .HardwareIds({L"USB\\VID_8087&PID_07DA&REV_0001"})
                                      .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
                                      .Driver(L"{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}\\0001")
                                      .Interface(kUsbDevice)));
    PlugGpsPort();
    CWirelessDevicesState keeper;
    keeper.Reader().Connect(0);
    keeper.InitializeDevInfos();
    ASSERT_TRUE(keeper.ChangeMap().empty());
    wchar_t text[40] = {};
    ASSERT_NE(0, StringFromGUID2(c.cls, text, 40));
    std::vector<BYTE> block =
        wireless_test::InterfaceBlock(c.cls, std::wstring(L"\\\\?\\ROOT#DEVICE#0000#") + text);
    keeper.OnDeviceChange(c.eventType, reinterpret_cast<DEV_BROADCAST_HDR*>(block.data()));
    bool network = false, comPort = false, usb = false;
    for (const auto& [key, records] : keeper.ChangeMap())
        for (const auto& [id, change] : records) {
            network = network || change.NetworkDeviceNotice;
            comPort = comPort || change.ComPortDeviceNotice;
            usb = usb || change.USBDeviceNotice;
        }
    EXPECT_EQ(c.network, network);
    EXPECT_EQ(c.comPort, comPort);
    EXPECT_EQ(c.usb, usb);
    keeper.Destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ClassToHandler,
    ::testing::Values(ClassCase{"NdisLan", kNdisLan, DBT_DEVICEREMOVECOMPLETE, true, false, false},
                      ClassCase{"NetClass", GUID_DEVCLASS_NET, DBT_DEVICEREMOVECOMPLETE, true, false, false},
                      ClassCase{"ComPortRemoval", kComPort, DBT_DEVICEREMOVECOMPLETE, false, true, false},
                      ClassCase{"SerenumRemoval", kSerenum, DBT_DEVICEREMOVECOMPLETE, false, true, false},
                      // An unchanged port leaves the map empty: the USB handler runs after it.
                      ClassCase{"ComPortArrivalUnchanged", kComPort, DBT_DEVICEARRIVAL, false, false, true},
                      ClassCase{"UsbDevice", kUsbDevice, DBT_DEVICEARRIVAL, false, false, true},
                      ClassCase{"OtherClass", kHid, DBT_DEVICEARRIVAL, false, false, true},
                      ClassCase{"OtherEventType", kNdisLan, DBT_DEVICEQUERYREMOVEFAILED, false, false,
                                false}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST_F(NativeWiFiFeed, TheNetworkHandlerSwitchesTheFeed) {
    Start();
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlanId, false));
    std::vector<BYTE> block =
        wireless_test::InterfaceBlock(kNdisLan, sim::DeviceInterfacePath(kWlanId, kNdisLan));
    m_keeper->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<DEV_BROADCAST_HDR*>(block.data()));
    EXPECT_TRUE(m_keeper->Block(1).bHWDisabled);
    auto changes = m_keeper->ChangeMap();
    ASSERT_EQ(1u, changes.size());
    EXPECT_TRUE(changes.begin()->second.begin()->second.NetworkDeviceNotice);
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlanId, true));
    m_keeper->OnDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<DEV_BROADCAST_HDR*>(block.data()));
    EXPECT_FALSE(m_keeper->Block(1).bHWDisabled);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(1u, m_owner.Calls()); // the feed runs again
}

TEST_F(NativeWiFiFeed, ANoticeHeldWhileTheWlanDeviceIsDisabledDoesNotReachTheOwner) {
    Start();
    sim::HoldWlanNotifications(true);
    ASSERT_TRUE(sim::SetWifiRadioState(kAdapter, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForHeldWlanNotification(5s));
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlanId, false));
    std::vector<BYTE> block =
        wireless_test::InterfaceBlock(kNdisLan, sim::DeviceInterfacePath(kWlanId, kNdisLan));
    m_keeper->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE,
                             reinterpret_cast<DEV_BROADCAST_HDR*>(block.data())); // no wait
    sim::HoldWlanNotifications(false);
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(0u, m_owner.Calls());
}

} // namespace

namespace {

// A service that keeps a keeper and hands it its device events, as the event source does.
constexpr const wchar_t* kServiceImage = L"C:\\Program Files\\Qv\\KeeperHost.exe";
const std::wstring kModemId = L"USB\\VID_1199&PID_6801&MI_03\\7&1";
CWirelessDevicesState* g_hosted = nullptr;
SERVICE_STATUS_HANDLE g_hostStatus = nullptr;
std::atomic<HRESULT> g_watchResult{E_FAIL};
// The handler only lets go of a port, as Brenlow's control handler does before it queues the event.
std::atomic<bool> g_handlerOnlyLetsGo{false};

void HostReport(DWORD state) {
    SERVICE_STATUS status{
        SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u, 0, 0, 0, 0};
    SetServiceStatus(g_hostStatus, &status);
}

// The device-interface notices the service received: event type and class.
std::mutex g_receivedLock;
std::vector<std::pair<DWORD, GUID>> g_received;

std::vector<std::pair<DWORD, GUID>> Received() {
    std::lock_guard guard(g_receivedLock);
    return g_received;
}

DWORD WINAPI HostHandler(DWORD control, DWORD type, LPVOID data, LPVOID) {
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
        auto* header = static_cast<DEV_BROADCAST_HDR*>(data);
        if (header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            std::lock_guard guard(g_receivedLock);
            g_received.emplace_back(
                type, reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(header)->dbcc_classguid);
        }
        if (g_handlerOnlyLetsGo)
            g_hosted->LetGoOfComPort(type, header);
        else
            g_hosted->OnDeviceChange(type, header);
    } else if (control == SERVICE_CONTROL_STOP) {
        g_hosted->Destroy();
        HostReport(SERVICE_STOPPED);
    }
    return NO_ERROR;
}

// What the service does once it runs (on its own thread); by default it watches "COM7".
std::function<void()> g_hostStart;

void WINAPI HostMain(DWORD, LPWSTR* argv) {
    g_hostStatus = RegisterServiceCtrlHandlerExW(argv[0], &HostHandler, nullptr);
    HostReport(SERVICE_RUNNING);
    if (g_hostStart) {
        g_hostStart();
    } else {
        const CStringW port(L"COM7");
        g_watchResult = g_hosted->RegisterNotification(g_hostStatus, &port);
    }
}

// A keeper served by a running service with the port of a modem ("COM7"); the service stops at the end.
class HostedKeeper : public Keeper {
protected:
    void TearDown() override {
        if (m_service.Installed()) {
            EXPECT_TRUE(m_service.Stop());
            EXPECT_EQ(0u, sim::DeviceNotificationCount());
        }
        m_keeper.reset();
        g_hosted = nullptr;
        g_hostStart = nullptr;
        g_handlerOnlyLetsGo = false;
        {
            std::lock_guard guard(g_receivedLock);
            g_received.clear();
        }
        Keeper::TearDown();
    }
    // Plugs the modem and starts the service, which runs `start` (else watches "COM7") once it runs.
    void StartHost(std::function<void()> start) {
        ASSERT_NE(0u, sim::PlugDevice(
                          sim::Device(kModemId).Class(L"Ports", GUID_DEVCLASS_PORTS).Interface(kComPort)));
        ASSERT_TRUE(sim::AssignComPort(kModemId, L"COM7"));
        m_keeper = std::make_unique<CWirelessDevicesState>();
        g_hosted = m_keeper.get();
        g_hostStart = std::move(start);
        g_watchResult = E_PENDING; // until the service's watch has answered
        ASSERT_TRUE(m_service.Start());
    }

    std::unique_ptr<CWirelessDevicesState> m_keeper;
    TestService m_service{L"KeeperHost", kServiceImage, &HostMain};
};

TEST_F(HostedKeeper, AQueryRemoveNamesItsPortOnceAndTheRemovalGoesThrough) {
    sim::SetRegistryString(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"TrapComPortHandleEvents", L"on");
    StartHost(nullptr);
    // The registration counts before the watch answers: wait for its answer.
    for (int i = 0; i < 1000 && g_watchResult.load() == E_PENDING; ++i)
        Sleep(10);
    ASSERT_EQ(S_OK, g_watchResult.load());
    ASSERT_EQ(1u, sim::DeviceNotificationCount());
    // The watch keeps the port open: nobody else may open it.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(L"COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));

    EXPECT_TRUE(sim::RequestDeviceRemoval(kModemId)); // the keeper lets go of the port at once
    CStringW port;
    EXPECT_EQ(S_OK, m_keeper->GetComPortChanged(&port));
    EXPECT_EQ(std::wstring(L"COM7"), std::wstring(port));
    EXPECT_EQ(S_OK, m_keeper->GetComPortChanged(&port));
    EXPECT_TRUE(port.IsEmpty()); // handed out once
}

// The port is let go of while the query-remove is answered, the event examined later (on a worker): the
// removal goes through and the examination that follows still reports the port, once.
TEST_F(HostedKeeper, APortLetGoOfBeforeTheAnswerIsReportedByTheLaterExamination) {
    sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"TrapComPortHandleEvents", 1);
    g_handlerOnlyLetsGo = true;
    StartHost(nullptr);
    for (int i = 0; i < 1000 && g_watchResult.load() == E_PENDING; ++i)
        Sleep(10);
    ASSERT_EQ(S_OK, g_watchResult.load());

    EXPECT_TRUE(sim::RequestDeviceRemoval(kModemId));
    DEV_BROADCAST_HANDLE block{};
    block.dbch_size = sizeof(block);
    block.dbch_devicetype = DBT_DEVTYP_HANDLE;
    m_keeper->OnDeviceChange(DBT_DEVICEQUERYREMOVE, reinterpret_cast<DEV_BROADCAST_HDR*>(&block));
    CStringW port;
    EXPECT_EQ(S_OK, m_keeper->GetComPortChanged(&port));
    EXPECT_EQ(std::wstring(L"COM7"), std::wstring(port));
    EXPECT_EQ(S_OK, m_keeper->GetComPortChanged(&port));
    EXPECT_TRUE(port.IsEmpty());
}

// Once the notifications ended (the source stops), no port is watched any more: a watch made then (a port
// let go of, watched again by a device event still on its way) would outlive the keeper.
TEST_F(HostedKeeper, NoPortIsWatchedOnceTheNotificationsEnded) {
    StartHost(nullptr);
    for (int i = 0; i < 1000 && g_watchResult.load() == E_PENDING; ++i)
        Sleep(10);
    ASSERT_EQ(S_OK, g_watchResult.load());
    m_keeper->Destroy();
    EXPECT_EQ(0u, sim::DeviceNotificationCount());
    const CStringW port(L"COM7");
    EXPECT_EQ(E_ABORT, m_keeper->RegisterNotification(g_hostStatus, &port));
    EXPECT_EQ(0u, sim::DeviceNotificationCount());
    HANDLE opened = CreateFileW(L"COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, opened);
    if (opened != INVALID_HANDLE_VALUE)
        CloseHandle(opened);
}

// Registrations with a live service: a class filter and a port handle filter reach the service, and a
// second registration of the same class or port replaces the first.
TEST_F(HostedKeeper, RegistrationsReachTheServiceAndReplaceTheirEarlierOnes) {
    std::atomic<bool> started{false};
    StartHost([&started] { started = true; });
    for (int i = 0; i < 1000 && !started; ++i)
        Sleep(10);
    ASSERT_TRUE(started.load());

    EXPECT_EQ(S_OK, m_keeper->RegisterNotification(g_hostStatus, &kUsbDevice));
    EXPECT_EQ(S_OK, m_keeper->RegisterNotification(g_hostStatus, &kUsbDevice));
    EXPECT_EQ(1u, sim::DeviceNotificationCount());
    EXPECT_EQ(S_OK, m_keeper->RegisterNotification(g_hostStatus, &kComPort));
    EXPECT_EQ(2u, sim::DeviceNotificationCount());
    const CStringW port(L"COM7");
    EXPECT_EQ(S_OK, m_keeper->RegisterNotification(g_hostStatus, &port));
    EXPECT_EQ(S_OK, m_keeper->RegisterNotification(g_hostStatus, &port)); // the port is let go of first
    EXPECT_EQ(3u, sim::DeviceNotificationCount());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(L"COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)); // still watched

    // One USB device arrives: the class registered twice delivers it once.
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"USB\\VID_8087&PID_07DA\\5&1")
                                      .HardwareIds({L"USB\\VID_8087&PID_07DA"})
                                      .Interface(kUsbDevice)));
    std::vector<std::pair<DWORD, GUID>> received = Received();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVICEARRIVAL), received[0].first);
    EXPECT_TRUE(received[0].second == kUsbDevice);
    // Without a registration for its class a device's notice reaches nobody.
    ASSERT_NE(0u, sim::PlugDevice(sim::Device(L"HID\\VID_046D&PID_C52B\\1").Interface(kHid)));
    EXPECT_EQ(1u, Received().size());

    // Destroy, as the service stops, ends the registrations and closes the watched port.
    m_keeper->Destroy();
    EXPECT_EQ(0u, sim::DeviceNotificationCount());
    HANDLE reopened = CreateFileW(L"COM7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, reopened);
    if (reopened != INVALID_HANDLE_VALUE)
        CloseHandle(reopened);
}

// The keeper's feeds started by a running service (base 1, the service's status handle) over a BIOS with one
// radio: which device classes it registers by the radio's bus, and which remembered COM ports it watches.
class HostedFeeds : public HostedKeeper {
protected:
    // Starts the service, which runs `first`, then reads the BIOS and starts the keeper's feeds once it runs.
    void StartFeeds(const std::function<void()>& first = [] {}) {
        std::atomic<bool> started{false};
        StartHost([this, &started, &first] {
            first();
            const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            EXPECT_TRUE(SUCCEEDED(g_hosted->Reader().Connect(1)));
            const CStringW name(kWirelessEventName);
            g_hosted->StartWirelessEvents(1, &m_owner, g_hostStatus, &name);
            if (SUCCEEDED(co))
                CoUninitialize();
            started = true;
        });
        for (int i = 0; i < 1000 && !started; ++i)
            Sleep(10);
        ASSERT_TRUE(started.load());
    }
    // Whether another program may open the port (nobody watches it).
    static bool PortOpens(const std::wstring& port) {
        HANDLE handle =
            CreateFileW((L"\\\\.\\" + port).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(handle);
        return true;
    }

    Owner m_owner;
};

// A radio on PCI or on SD registers the network adapter classes (the NDIS LAN interface and the Net setup
// class), one on USB the USB device interface.
struct BusCase {
    const char* name;
    const wchar_t* bus;
    std::vector<GUID> classes; // the classes whose devices' notices reach the service
};

void PrintTo(const BusCase& c, std::ostream* os) {
    *os << c.name;
}

class RegisteredClasses : public HostedFeeds, public ::testing::WithParamInterface<BusCase> {};

TEST_P(RegisteredClasses, FollowTheRadiosBus) {
    const BusCase& c = GetParam();
    Answer(Device(L"WLAN", c.bus, L"8086", L"4229", kWlanFeatures));
    StartFeeds();
    EXPECT_EQ(sim::DeviceNotificationCount(), c.classes.size());
    const GUID classes[] = {kNdisLan, GUID_DEVCLASS_NET, kUsbDevice};
    for (size_t i = 0; i < std::size(classes); ++i)
        ASSERT_NE(0u,
                  sim::PlugDevice(sim::Device(L"ROOT\\PROBE\\" + std::to_wstring(i)).Interface(classes[i])));
    std::vector<GUID> reached;
    for (const auto& [type, cls] : Received())
        if (type == DBT_DEVICEARRIVAL)
            reached.push_back(cls);
    EXPECT_EQ(reached, c.classes);
}

INSTANTIATE_TEST_SUITE_P(Buses, RegisteredClasses,
                         ::testing::Values(BusCase{"Pci", L"PCI", {kNdisLan, GUID_DEVCLASS_NET}},
                                           BusCase{"Sd", L"SD", {kNdisLan, GUID_DEVCLASS_NET}},
                                           BusCase{"Usb", L"USB", {kUsbDevice}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A remembered COM port is watched (opened, so no other program has it) only with "TrapComPortHandleEvents"
// on, and only when its name is "COM" and one to three digits.
struct RememberedPortCase {
    const char* name;
    const wchar_t* port;
    bool policy;
    bool watched;
};

void PrintTo(const RememberedPortCase& c, std::ostream* os) {
    *os << c.name;
}

class RememberedPorts : public HostedFeeds, public ::testing::WithParamInterface<RememberedPortCase> {};

TEST_P(RememberedPorts, AreWatchedOnlyWithThePolicyAndAPortName) {
    const RememberedPortCase& c = GetParam();
    sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"TrapComPortHandleEvents",
                          c.policy ? 1 : 0);
    ASSERT_EQ(S_OK, Brenlow::AddCachedRegistryEntry(L"ComPort", REG_OPTION_VOLATILE, c.port));
    Answer(Device(L"Bluetooth", L"USB", L"8087", L"07DA"));
    StartFeeds([&c] { EXPECT_TRUE(sim::AssignComPort(kModemId, c.port)); });
    EXPECT_EQ(PortOpens(c.port), !c.watched);
    EXPECT_EQ(sim::DeviceNotificationCount(), c.watched ? 2u : 1u) << "the USB class, and the port's handle";
}

INSTANTIATE_TEST_SUITE_P(Ports, RememberedPorts,
                         ::testing::Values(RememberedPortCase{"PolicyOn", L"COM7", true, true},
                                           RememberedPortCase{"PolicyOff", L"COM7", false, false},
                                           RememberedPortCase{"ThreeDigits", L"COM123", true, true},
                                           RememberedPortCase{"FourDigits", L"COM1234", true, false},
                                           RememberedPortCase{"LetterAmongTheDigits", L"COM1A", true, false},
                                           RememberedPortCase{"NoDigits", L"COMX", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
