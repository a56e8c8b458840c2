// Native Wi-Fi notifications: radio-state changes sent to MSM clients on the WLAN service's threads, one
// registration per client, unregistering and closing that wait for the notification in flight, and the
// exports of wlanapi.dll as a program loads them.
#include <windows.h>
#include <devguid.h>
#include <ndisguid.h>
#include <objbase.h>
#include <setupapi.h>
#include <wlanapi.h>

#include <sim/devices.h>
#include <sim/programs.h>
#include <sim/wifi.h>

#include "device_interfaces.h"
#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Device instance path of the simulated adapter. SetUp plugs it, and tests pass it back to disable
// the device.
const std::wstring kDevice = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1";
// Interface GUID of the adapter. Every radio change and WlanSetInterface call addresses the
// adapter by it, and notices are checked to carry it in InterfaceGuid.
const GUID kInterface = {0x1b2c3d4e, 0x1111, 0x4a4a, {0x8b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// What a callback saw.
struct Seen {
    std::mutex lock;
    std::vector<WLAN_NOTIFICATION_DATA> data;
    std::vector<WLAN_PHY_RADIO_STATE> states;
    std::vector<DWORD> threads;
    std::atomic<int> calls{0};
    // Read only by UnregisterInside, which needs the client handle to unregister from inside its
    // own notice.
    HANDLE client = nullptr; // for the callback that unregisters itself
};

// Records one notice. The header is stored by value, and only its source, code and GUID are read
// later. The radio-state payload is copied out at once, so nothing depends on pData outliving the
// call.
VOID WINAPI Record(PWLAN_NOTIFICATION_DATA data, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard guard(seen->lock);
    seen->data.push_back(*data);
    // The payload is kept only when its size matches WLAN_PHY_RADIO_STATE. When every notice is a
    // radio change, states[i] lines up with data[i]; any other payload would leave states shorter
    // than data.
    if (data->dwDataSize == sizeof(WLAN_PHY_RADIO_STATE))
        seen->states.push_back(*static_cast<WLAN_PHY_RADIO_STATE*>(data->pData));
    // Lets tests check that the callback ran on a thread other than the caller's.
    seen->threads.push_back(GetCurrentThreadId());
    // Bumped last and under the lock, so a reader that holds the lock and sees calls == n also
    // sees n entries in each vector.
    ++seen->calls;
}

// Unregisters the client while its own notice is being delivered. The death test below expects the
// process to end when this happens.
VOID WINAPI UnregisterInside(PWLAN_NOTIFICATION_DATA, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    WlanRegisterNotification(seen->client, WLAN_NOTIFICATION_SOURCE_NONE, FALSE, nullptr, nullptr, nullptr,
                             nullptr);
}

class WlanNotifications : public SimTest {
protected:
    // Each test starts with a Net-class device and a Wi-Fi adapter with two PHYs, so PHY indices 0
    // and 1 both exist. It also has one open client handle, negotiated at version 2.
    void SetUp() override {
        ASSERT_NE(sim::PlugDevice(sim::Device(kDevice).Class(L"Net", GUID_DEVCLASS_NET)), 0u);
        ASSERT_TRUE(sim::AddWifiAdapter(
            {kDevice, kInterface, L"Wireless", {sim::WifiPhy{1, 1}, sim::WifiPhy{1, 1}}}));
        DWORD version = 0;
        ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &m_client), static_cast<DWORD>(ERROR_SUCCESS));
    }
    // Held notices are released first, because closing waits for a notice in flight and would
    // otherwise block on a held one. Closing must leave no registration behind, and any pending
    // deliveries must finish within 5 s.
    void TearDown() override {
        sim::HoldWlanNotifications(false);
        // Null when the Close variant of the waits test has already closed the handle.
        if (m_client) {
            EXPECT_EQ(WlanCloseHandle(m_client, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
        }
        EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 0u);
        EXPECT_TRUE(sim::WaitForWlanNotifications(5s));
    }
    // Registers the fixture's client with duplicates not ignored. previous, when given, receives
    // the source of the registration that this one replaces.
    DWORD Register(DWORD source, WLAN_NOTIFICATION_CALLBACK callback, void* context,
                   DWORD* previous = nullptr) {
        return WlanRegisterNotification(m_client, source, FALSE, callback, context, nullptr, previous);
    }

    HANDLE m_client = nullptr;
};

TEST_F(WlanNotifications, RadioStateChangesReachMsmClientsOnAServiceThread) {
    Seen seen;
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, &Record, &seen), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 1u);
    // The last two arguments are the software and hardware states, with 1 meaning on and 2 meaning
    // off, as the expectations below check. Here PHY 1 goes software off.
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 1, 2, 1)); // software off
    // Setting the same state again changes nothing, so two calls are expected, not three.
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 1, 2, 1)); // unchanged: no notice
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 0, 1, 2)); // hardware off
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    // Reading under the lock orders these reads after the callback's writes.
    std::lock_guard guard(seen.lock);
    ASSERT_EQ(seen.calls.load(), 2);
    EXPECT_EQ(seen.data[0].NotificationSource, static_cast<DWORD>(WLAN_NOTIFICATION_SOURCE_MSM));
    EXPECT_EQ(seen.data[0].NotificationCode, static_cast<DWORD>(wlan_notification_msm_radio_state_change));
    EXPECT_TRUE(seen.data[0].InterfaceGuid == kInterface);
    EXPECT_EQ(seen.states[0].dwPhyIndex, 1u);
    EXPECT_EQ(seen.states[0].dot11SoftwareRadioState, dot11_radio_state_off);
    EXPECT_EQ(seen.states[1].dwPhyIndex, 0u);
    EXPECT_EQ(seen.states[1].dot11HardwareRadioState, dot11_radio_state_off);
    // The notice arrives on a service thread, never on the thread that caused it.
    EXPECT_NE(seen.threads[0], GetCurrentThreadId());
    // NONE with a null callback ends the registration, so TearDown finds zero registrations.
    EXPECT_EQ(Register(WLAN_NOTIFICATION_SOURCE_NONE, nullptr, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(WlanNotifications, SoftwareSetOfAClientIsNotified) {
    Seen seen;
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, &Record, &seen), static_cast<DWORD>(ERROR_SUCCESS));
    // PHY 0, software off, hardware on: a change the client makes through the API itself, which
    // still reaches its own registration.
    WLAN_PHY_RADIO_STATE off{0, dot11_radio_state_off, dot11_radio_state_on};
    ASSERT_EQ(
        WlanSetInterface(m_client, &kInterface, wlan_intf_opcode_radio_state, sizeof(off), &off, nullptr),
        static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    // No explicit unregister here: closing the handle in TearDown ends the registration.
    EXPECT_EQ(seen.calls.load(), 1);
}

TEST_F(WlanNotifications, ARegistrationReplacesTheLastAndNoneEndsIt) {
    Seen first, second;
    // A value that is not a real source, so the check below proves previous was written.
    DWORD previous = 99;
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, &Record, &first, &previous),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(previous, static_cast<DWORD>(WLAN_NOTIFICATION_SOURCE_NONE));
    // A second MSM registration of the same client replaces the first, so the count stays at 1 and
    // only second hears the change.
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, &Record, &second, &previous),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(previous, static_cast<DWORD>(WLAN_NOTIFICATION_SOURCE_MSM));
    EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 1u);
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(first.calls.load(), 0);
    EXPECT_EQ(second.calls.load(), 1);

    // Switching the source to ACM replaces the MSM registration, so the MSM radio notice below no
    // longer reaches the client.
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_ACM, &Record, &first), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 0, 1, 1)); // not an MSM client any more
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(first.calls.load(), 0);
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_NONE, nullptr, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(sim::WlanNotificationRegistrationCount(), 0u);
    // An MSM source without a callback is refused. The count was already 0, so nothing is left
    // registered for TearDown.
    EXPECT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, nullptr, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(WlanNotifications, NoNoticeForADisabledDevice) {
    Seen seen;
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, &Record, &seen), static_cast<DWORD>(ERROR_SUCCESS));
    // With the device disabled, a radio change produces no notice at all.
    ASSERT_TRUE(sim::SetDeviceEnabled(kDevice, false));
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    EXPECT_EQ(seen.calls.load(), 0);
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_NONE, nullptr, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
}

// The bool parameter chooses the ending: true closes the handle, false registers NONE.
class WlanNotificationWaits : public WlanNotifications, public ::testing::WithParamInterface<bool> {};

// Unregistering (false) or closing the handle (true) waits for the notification in flight.
TEST_P(WlanNotificationWaits, ForTheNotificationInFlight) {
    Seen seen;
    ASSERT_EQ(Register(WLAN_NOTIFICATION_SOURCE_MSM, &Record, &seen), static_cast<DWORD>(ERROR_SUCCESS));
    // Notices are held before the callback runs. WaitForHeldWlanNotification returns once one is
    // held, so a notice is in flight when the ender starts.
    sim::HoldWlanNotifications(true);
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForHeldWlanNotification(5s));
    std::atomic<bool> returned{false};
    std::thread ender([&] {
        if (GetParam())
            WlanCloseHandle(m_client, nullptr);
        else
            Register(WLAN_NOTIFICATION_SOURCE_NONE, nullptr, nullptr);
        returned = true;
    });
    // If the ender is still blocked after 50 ms, the ending is taken to wait for the held notice.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    sim::HoldWlanNotifications(false);
    ender.join();
    // The held notice is delivered after release, not dropped by the ending.
    EXPECT_EQ(seen.calls.load(), 1);
    // The handle is already closed, so TearDown must not close it again.
    if (GetParam())
        m_client = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Ends, WlanNotificationWaits, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Close" : "Unregister";
                         });

// A program of the machine that registers for radio notices in its own process, in the apartment given, and
// records where its callback ran and whether COM may be used there.
struct Registrant {
    DWORD model = COINIT_MULTITHREADED;
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = ERROR_GEN_FAILURE;
    std::atomic<int> calls{0};
    std::atomic<DWORD> process{0};
    std::atomic<HRESULT> com{E_FAIL};
    ~Registrant() {
        CloseHandle(registered);
        CloseHandle(done);
    }
};
// RegistrantProgram takes no arguments, so the test points this at its Registrant before starting
// the process.
Registrant* g_registrant = nullptr;

// CoCreateInstance of the global interface table succeeds only on a thread in a COM apartment,
// including the implicit MTA. Outside any apartment it gives CO_E_NOTINITIALIZED, which the test
// reads back.
VOID WINAPI RecordProcessAndApartment(PWLAN_NOTIFICATION_DATA, PVOID context) {
    auto* registrant = static_cast<Registrant*>(context);
    registrant->process = GetCurrentProcessId();
    IUnknown* table = nullptr;
    registrant->com = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IUnknown, reinterpret_cast<void**>(&table));
    if (table)
        table->Release();
    ++registrant->calls;
}

// The body of Registrant.exe. It enters COM with the chosen model, opens a client and registers
// for MSM only if the open succeeded. It then reports and stays alive until the test sets done, so
// its registration outlives the radio change.
std::uint32_t RegistrantProgram() {
    Registrant& run = *g_registrant;
    CoInitializeEx(nullptr, run.model);
    HANDLE client = nullptr;
    DWORD version = 0;
    run.result = WlanOpenHandle(2, nullptr, &version, &client);
    if (run.result == ERROR_SUCCESS)
        run.result = WlanRegisterNotification(client, WLAN_NOTIFICATION_SOURCE_MSM, FALSE,
                                              &RecordProcessAndApartment, &run, nullptr, nullptr);
    // Set whatever the result, so a failed open or registration shows up in result instead of a
    // timeout.
    SetEvent(run.registered);
    WaitForSingleObject(run.done, INFINITE);
    if (client)
        WlanCloseHandle(client, nullptr);
    CoUninitialize();
    return 0;
}

class WlanNotificationProcess : public WlanNotifications, public ::testing::WithParamInterface<bool> {};

// A notice comes on a thread of the process that registered: in its implicit multithreaded apartment when the
// process has one (true), else outside every apartment (false).
TEST_P(WlanNotificationProcess, ComesInTheRegisteringProcessAndItsImplicitMta) {
    // true enters the MTA, so the process has one. false enters only an STA, so the callback's
    // thread belongs to no apartment.
    Registrant run;
    run.model = GetParam() ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED;
    g_registrant = &run;
    // Binding the path makes CreateProcessW below run RegistrantProgram as that program.
    sim::BindProgram(L"C:\\Program Files\\Qv\\Registrant.exe", &RegistrantProgram);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // A writable array, because CreateProcessW may modify the command-line buffer.
    wchar_t line[] = L"\"C:\\Program Files\\Qv\\Registrant.exe\"";
    ASSERT_TRUE(CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    ASSERT_EQ(WaitForSingleObject(run.registered, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(run.result, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(sim::SetWifiRadioState(kInterface, 0, 2, 1));
    ASSERT_TRUE(sim::WaitForWlanNotifications(5s));
    // The program is released only after the notice was delivered.
    SetEvent(run.done);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    EXPECT_EQ(run.calls.load(), 1);
    EXPECT_EQ(run.process.load(), info.dwProcessId);
    // The callback ran in the child process, not in the test's.
    EXPECT_NE(run.process.load(), GetCurrentProcessId());
    EXPECT_EQ(run.com.load(), GetParam() ? S_OK : CO_E_NOTINITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(Apartments, WlanNotificationProcess, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ProcessWithMta" : "ProcessWithStaOnly";
                         });

TEST_F(WlanNotifications, UnregisteringInsideTheOwnNotificationEndsTheProcess) {
    // The threadsafe style re-runs the test binary up to the death statement instead of forking a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Seen seen;
            seen.client = m_client;
            Register(WLAN_NOTIFICATION_SOURCE_MSM, &UnregisterInside, &seen);
            sim::SetWifiRadioState(kInterface, 0, 2, 1);
            sim::WaitForWlanNotifications(5s);
        },
        "never returns");
}

TEST_F(WlanNotifications, ExportsAsLoadedAtRunTimeAndOneHidden) {
    HMODULE module = LoadLibraryW(L"wlanapi.dll");
    ASSERT_NE(module, nullptr);
    // Each export a program loads by name must resolve.
    for (const char* name : {"WlanOpenHandle", "WlanRegisterNotification", "WlanEnumInterfaces",
                             "WlanQueryInterface", "WlanFreeMemory", "WlanCloseHandle"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    sim::SetWlanExportHidden("WlanRegisterNotification");
    // Cleared first, so the check below proves GetProcAddress set ERROR_PROC_NOT_FOUND itself.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "WlanRegisterNotification"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Hiding one export leaves the others resolvable.
    EXPECT_NE(GetProcAddress(module, "WlanOpenHandle"), nullptr);
    // Unhidden again, so the export resolves once more.
    sim::SetWlanExportHidden("WlanRegisterNotification", false);
    EXPECT_NE(GetProcAddress(module, "WlanRegisterNotification"), nullptr);
    FreeLibrary(module);
}

// The adapter's network interface carries the adapter's GUID as its reference string, also when its device
// is plugged again.
TEST_F(WlanNotifications, TheNetworkInterfaceNamesTheAdapter) {
    const std::wstring id = L"PCI\\VEN_8086&DEV_4232\\1";
    // The adapter's GUID. The expected reference string below is this GUID in braced upper-case
    // form.
    const GUID guid = {0x2b2c3d4e, 0x1111, 0x4a4a, {0x8b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
    // A second device with an NDIS LAN interface and a single PHY, independent of SetUp's adapter.
    const sim::Device device =
        sim::Device(id).Class(L"Net", GUID_DEVCLASS_NET).Interface(GUID_NDIS_LAN_CLASS);
    ASSERT_NE(sim::PlugDevice(device), 0u);
    ASSERT_TRUE(sim::AddWifiAdapter({id, guid, L"Second", {sim::WifiPhy{1, 1}}}));
    const std::wstring expected =
        sim::DeviceInterfacePath(id, GUID_NDIS_LAN_CLASS) + L"\\{2B2C3D4E-1111-4A4A-8B01-020304050607}";
    EXPECT_EQ(InterfacePaths(GUID_NDIS_LAN_CLASS, id.c_str()), std::vector<std::wstring>{expected});
    ASSERT_TRUE(sim::UnplugDevice(id));
    // Unplugging removes the interface.
    EXPECT_EQ(InterfacePaths(GUID_NDIS_LAN_CLASS, id.c_str()), std::vector<std::wstring>{});
    ASSERT_NE(sim::PlugDevice(device), 0u);
    // Plugging the same device again brings back the same path, GUID included, without another
    // AddWifiAdapter call.
    EXPECT_EQ(InterfacePaths(GUID_NDIS_LAN_CLASS, id.c_str()), std::vector<std::wstring>{expected});
}

} // namespace
