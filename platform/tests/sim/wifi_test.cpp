// Native Wi-Fi of the machine: the WLAN service, adapters tied to devices of the tree, radio states of
// their PHYs, sets that settle late or never, refusals, faults, and handles and buffers counted.
#include <windows.h>
#include <devguid.h>
#include <wlanapi.h>

#include <sim/devices.h>
#include <sim/wifi.h>

#include "qv_test.h"

#include <string>
#include <vector>

namespace {

// Device instance path of the adapter under test. SetUp plugs it, and tests disable, enable or
// unplug the device by this same string.
const std::wstring kDevice = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
// Interface GUID under which the adapter is registered. Every query and set names it, and
// Interfaces() is expected to return exactly this one GUID.
const GUID kInterface = {0x1b2c3d4e, 0x1111, 0x4a4a, {0x8b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// Each test starts with one enabled network device that carries one Wi-Fi adapter with two PHYs.
// TearDown then requires every WLAN handle and every returned buffer to be given back.
class Wifi : public SimTest {
protected:
    void SetUp() override {
        // The device is plugged before the adapter that names it is added. The first test shows
        // the adapter is listed only while that device is present and enabled. A zero from
        // PlugDevice counts as failure.
        ASSERT_NE(sim::PlugDevice(sim::Device(kDevice).Class(L"Net", GUID_DEVCLASS_NET)), 0u);
        // The first value of each WifiPhy is the software state that Software() later reads, as
        // DOT11_RADIO_STATE numbers (1 on, 2 off). So the first query answers {1, 2}: PHY 0 on,
        // PHY 1 off.
        ASSERT_TRUE(sim::AddWifiAdapter(
            {kDevice, kInterface, L"Wireless WiFi Link", {sim::WifiPhy{1, 1}, sim::WifiPhy{2, 1}}}));
    }
    void TearDown() override {
        // Only tests that called Open hold a handle. Closing it here is what brings the
        // open-handle count below back to zero.
        if (m_handle) {
            EXPECT_EQ(WlanCloseHandle(m_handle, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
        }
        // Both counters must be zero after each test. A handle left open, or a list or query
        // buffer not passed to WlanFreeMemory, fails the test here rather than where it happened.
        EXPECT_EQ(sim::OpenWlanHandleCount(), 0u);
        EXPECT_EQ(sim::OutstandingWlanBuffers(), 0u);
    }

    HANDLE Open() {
        DWORD version = 0;
        // Asks for client version 2 and expects 2 back. CallsCanBeMadeToFail shows that version 3
        // is refused with ERROR_INVALID_PARAMETER.
        EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &m_handle), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(version, 2u);
        return m_handle;
    }
    std::vector<GUID> Interfaces() {
        PWLAN_INTERFACE_INFO_LIST list = nullptr;
        EXPECT_EQ(WlanEnumInterfaces(m_handle, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
        std::vector<GUID> guids;
        // On a failed enumeration the list stays null, so there is nothing to free and the result
        // is empty.
        if (!list)
            return guids;
        for (DWORD i = 0; i < list->dwNumberOfItems; ++i)
            guids.push_back(list->InterfaceInfo[i].InterfaceGuid);
        // Freeing the list is what keeps OutstandingWlanBuffers at zero for TearDown.
        WlanFreeMemory(list);
        return guids;
    }
    // The software state of each PHY as a query answers it; empty when the query fails.
    std::vector<DWORD> Software() {
        DWORD size = 0;
        PVOID data = nullptr;
        std::vector<DWORD> states;
        // A failed query hands back no buffer, so returning early frees nothing. An empty result
        // is how tests see a refused or failing query.
        if (WlanQueryInterface(m_handle, &kInterface, wlan_intf_opcode_radio_state, nullptr, &size, &data,
                               nullptr) != ERROR_SUCCESS)
            return states;
        // The size is that of the whole WLAN_RADIO_STATE, whose PHY array has a fixed length, not
        // just the records in use.
        EXPECT_EQ(size, sizeof(WLAN_RADIO_STATE));
        auto* radio = static_cast<PWLAN_RADIO_STATE>(data);
        for (DWORD i = 0; i < radio->dwNumberOfPhys; ++i) {
            // Records must come in PHY index order, so position i of the result is PHY i.
            EXPECT_EQ(radio->PhyRadioState[i].dwPhyIndex, i);
            states.push_back(radio->PhyRadioState[i].dot11SoftwareRadioState);
        }
        WlanFreeMemory(data);
        return states;
    }
    DWORD Set(DWORD phy, DOT11_RADIO_STATE state, DWORD size = sizeof(WLAN_PHY_RADIO_STATE)) {
        // One record for one PHY. Only the software state is asked for; the hardware field is left
        // unknown. A size smaller than the record (8 in one test) is refused.
        WLAN_PHY_RADIO_STATE record{phy, state, dot11_radio_state_unknown};
        return WlanSetInterface(m_handle, &kInterface, wlan_intf_opcode_radio_state, size, &record, nullptr);
    }

    HANDLE m_handle = nullptr;
};

TEST_F(Wifi, AdapterIsListedWhileItsDeviceIsPresentAndEnabled) {
    Open();
    EXPECT_EQ(Interfaces(), std::vector<GUID>{kInterface});
    // While the device is disabled the adapter is neither listed nor queryable. Software() comes
    // back empty because WlanQueryInterface fails.
    ASSERT_TRUE(sim::SetDeviceEnabled(kDevice, false));
    EXPECT_TRUE(Interfaces().empty());
    EXPECT_TRUE(Software().empty());
    ASSERT_TRUE(sim::SetDeviceEnabled(kDevice, true));
    EXPECT_EQ(Interfaces(), std::vector<GUID>{kInterface});
    // Unplugging, not just disabling, also removes the adapter from the list.
    ASSERT_TRUE(sim::UnplugDevice(kDevice));
    EXPECT_TRUE(Interfaces().empty());
}

TEST_F(Wifi, QueryAnswersEachPhyAndASetChangesTheSoftwareStateOfOnePhy) {
    Open();
    EXPECT_EQ(Software(), (std::vector<DWORD>{1, 2}));
    // Turning PHY 1 on changes only that PHY: {1, 2} becomes {1, 1}, and the simulator's own
    // record agrees.
    EXPECT_EQ(Set(1, dot11_radio_state_on), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Software(), (std::vector<DWORD>{1, 1}));
    EXPECT_EQ(sim::WifiRadioState(kInterface), (std::vector<sim::WifiPhy>{{1, 1}, {1, 1}}));

    // Index 2 is past the two PHYs, and 8 bytes is shorter than one record. Both are refused
    // before being recorded, so the log still holds only the one successful set, with result 0.
    EXPECT_EQ(Set(2, dot11_radio_state_off), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Set(0, dot11_radio_state_off, 8), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    auto sets = sim::WifiSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].phyIndex, 1u);
    EXPECT_EQ(sets[0].software, 1u);
    EXPECT_EQ(sets[0].result, 0u);
}

TEST_F(Wifi, ASetSettlesAfterTheGivenQueriesOrNever) {
    Open();
    // With settling 2, a successful set is hidden from the next two queries. The PHY 0 "off" shows
    // as 1, 1, and only the third query sees 2.
    ASSERT_TRUE(sim::SetWifiSetSettling(kInterface, 2));
    ASSERT_EQ(Set(0, dot11_radio_state_off), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Software()[0], 1u);
    EXPECT_EQ(Software()[0], 1u);
    EXPECT_EQ(Software()[0], 2u);

    // kNeverSettles makes the next set report success while the state never changes: PHY 0 stays
    // off (2) across 300 queries.
    ASSERT_TRUE(sim::SetWifiSetSettling(kInterface, sim::kNeverSettles));
    ASSERT_EQ(Set(0, dot11_radio_state_on), static_cast<DWORD>(ERROR_SUCCESS));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(Software()[0], 2u);
}

TEST_F(Wifi, APhyCanRefuseSets) {
    Open();
    // Only PHY 0 refuses, with the error given here. PHY 1 still takes its set, and the refused
    // set is logged with its error as result.
    ASSERT_TRUE(sim::SetWifiPhyRefusesSets(kInterface, 0, ERROR_ACCESS_DENIED));
    EXPECT_EQ(Set(0, dot11_radio_state_off), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Set(1, dot11_radio_state_on), static_cast<DWORD>(ERROR_SUCCESS));
    // PHY 0 keeps its starting on state and PHY 1 turns on, giving {1, 1}.
    EXPECT_EQ(Software(), (std::vector<DWORD>{1, 1}));
    auto sets = sim::WifiSets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].result, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
}

TEST_F(Wifi, StoppedServiceAnswersServiceNotActive) {
    Open();
    // Stopping the service refuses new opens and calls on the existing handle alike. That handle
    // stays valid: after a restart it enumerates again, and TearDown closes it with success.
    sim::SetWlanServiceRunning(false);
    HANDLE second = nullptr;
    DWORD version = 0;
    EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &second), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    EXPECT_EQ(WlanEnumInterfaces(m_handle, nullptr, &list), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    sim::SetWlanServiceRunning(true);
    EXPECT_EQ(Interfaces().size(), 1u);
}

TEST_F(Wifi, CallsCanBeMadeToFailAndBadHandlesAreRefused) {
    HANDLE handle = nullptr;
    DWORD version = 0;
    // Any client version other than 2 is refused, and no handle is counted.
    EXPECT_EQ(WlanOpenHandle(3, nullptr, &version, &handle), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // FailCall's count picks which upcoming call to that function fails, here the very next one.
    // The failed open leaves no handle, and the following Open() succeeds.
    sim::FailCall("WlanOpenHandle", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(WlanOpenHandle(2, nullptr, &version, &handle), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Open();
    sim::FailCall("WlanEnumInterfaces", 1, ERROR_NOT_ENOUGH_MEMORY);
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    EXPECT_EQ(WlanEnumInterfaces(m_handle, nullptr, &list), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // The failed query leaves no buffer to free, so Software() returns empty and the buffer count
    // stays at zero.
    sim::FailCall("WlanQueryInterface", 1, ERROR_GEN_FAILURE);
    EXPECT_TRUE(Software().empty());
    sim::FailCall("WlanSetInterface", 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(Set(0, dot11_radio_state_off), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // A handle value never issued is refused by both enumeration and close.
    EXPECT_EQ(WlanEnumInterfaces(reinterpret_cast<HANDLE>(0x77), nullptr, &list),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WlanCloseHandle(reinterpret_cast<HANDLE>(0x77), nullptr),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Wifi, FunctionsAreReachedThroughTheLoadedLibrary) {
    HMODULE module = LoadLibraryW(L"wlanapi.dll");
    ASSERT_NE(module, nullptr);
    // GetProcAddress yields a generic function pointer. Going through void (*)() turns it into
    // WlanOpenHandle's type with plain function-pointer casts.
    auto open = reinterpret_cast<decltype(&WlanOpenHandle)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "WlanOpenHandle")));
    ASSERT_NE(open, nullptr);
    DWORD version = 0;
    // The handle opened through the loaded module lands in m_handle, and TearDown closes it with
    // the directly linked WlanCloseHandle. Both paths share one table of open handles.
    EXPECT_EQ(open(2, nullptr, &version, &m_handle), static_cast<DWORD>(ERROR_SUCCESS));
    FreeLibrary(module);
}

} // namespace
