// Radio switching: WLAN sets over every PHY and the poll of the radio state, the Windows radio state and
// its failures, the device-reset helper's command line and wait, and the BIOS document.
#include "RFKill.h"
#include "TarnwellLog.h"
#include "tarnwell_machine.h"

#include <objbase.h>
#include <qvmodule.h>
#include <sim/captures.h>
#include <sim/faults.h>
#include <wlanapi.h>

#include <chrono>
#include <ostream>
#include <thread>

// The identity's folder is the same as kTarnwellFolder, where SetUp places the device-reset helper
// and where the helper tests expect it to be started from.
QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe");

namespace {

using namespace TarnwellTest;
using Tarnwell::CRFKill;

// Each test starts from TarnwellMachine's SetUp: one WLAN adapter with a single PHY that is on,
// the Bluetooth device, the helper in place and actions allowed.
class Switching : public TarnwellMachine {
protected:
    // Removes the adapter SetUp added before adding one with the given PHYs, so the interface GUID
    // is never registered twice; the ASSERT ends only this helper, and the calling test then goes
    // on.
    static void UseAdapter(std::vector<sim::WifiPhy> phys) {
        sim::RemoveWifiAdapter(kWlanInterface);
        ASSERT_TRUE(
            sim::AddWifiAdapter({kWlanDevice, kWlanInterface, L"Wireless WiFi Link", std::move(phys)}));
    }
};

// With the WLAN device disabled there is no adapter to set: the switch answers S_OK and records no
// set at all.
TEST_F(Switching, WlanWithoutAdapterIsASuccessWithoutChange) {
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlanDevice, false));
    EXPECT_EQ(CRFKill::WlanOnOff(0), S_OK);
    EXPECT_TRUE(sim::WifiSets().empty());
}

// Both PHYs are on and PHY 0 refuses its sets; each PHY is still tried, and the answer comes from
// the last one, which succeeded, so the call is S_OK.
TEST_F(Switching, EveryPhyIsSetAndTheLastResultCounts) {
    UseAdapter({{1, 1}, {1, 1}});
    ASSERT_TRUE(sim::SetWifiPhyRefusesSets(kWlanInterface, 0, ERROR_ACCESS_DENIED));
    EXPECT_EQ(CRFKill::WlanOnOff(0), S_OK);
    EXPECT_EQ(Actions(), (std::vector<std::string>{"wlan 0 off", "wlan 1 off"}));
    // The first PHY never reaches the target: the poll runs out.
    EXPECT_EQ(sim::CallCount("WlanQueryInterface"), 1u + Tarnwell::kRadioStatePolls);

    // Now the last PHY is the one that refuses: its failure becomes the answer E_FAIL, and no
    // polling follows, so the count grows by one query only.
    ASSERT_TRUE(sim::SetWifiPhyRefusesSets(kWlanInterface, 0, 0));
    ASSERT_TRUE(sim::SetWifiPhyRefusesSets(kWlanInterface, 1, ERROR_ACCESS_DENIED));
    unsigned before = sim::CallCount("WlanQueryInterface");
    EXPECT_EQ(CRFKill::WlanOnOff(1), E_FAIL);
    EXPECT_EQ(sim::CallCount("WlanQueryInterface"), before + 1);
}

// A set that settles after 3 gives 1 + 4 queries in all. A set that never settles gives 1 +
// kRadioStatePolls queries and is still answered S_OK: a poll that runs out is not a failure.
TEST_F(Switching, RadioStateIsPolledUntilItSettlesOrTheCountRunsOut) {
    ASSERT_TRUE(sim::SetWifiSetSettling(kWlanInterface, 3));
    EXPECT_EQ(CRFKill::WlanOnOff(0), S_OK);
    EXPECT_EQ(sim::CallCount("WlanQueryInterface"), 1u + 4u);
    ASSERT_TRUE(sim::SetWifiSetSettling(kWlanInterface, sim::kNeverSettles));
    unsigned before = sim::CallCount("WlanQueryInterface");
    EXPECT_EQ(CRFKill::WlanOnOff(1), S_OK);
    EXPECT_EQ(sim::CallCount("WlanQueryInterface"), before + 1 + Tarnwell::kRadioStatePolls);
}

// With 70 PHYs, only WLAN_MAX_PHY_INDEX (64) sets are made, so the last PHY set is index 63 and
// PHYs 64 to 69 are left alone.
TEST_F(Switching, AtMost64PhysAreSet) {
    UseAdapter(std::vector<sim::WifiPhy>(70, sim::WifiPhy{1, 1}));
    EXPECT_EQ(CRFKill::WlanOnOff(0), S_OK);
    auto sets = sim::WifiSets();
    ASSERT_EQ(sets.size(), static_cast<std::size_t>(WLAN_MAX_PHY_INDEX));
    EXPECT_EQ(sets.back().phyIndex, 63u);
}

// One way for Native Wi-Fi to fail; name labels the test instance, through PrintTo and the name
// generator.
struct WlanFailure {
    const char* name;
    const char* function; // failing call, or null for the stopped service
};

void PrintTo(const WlanFailure& c, std::ostream* os) {
    *os << c.name;
}

class WlanFailures : public Switching, public ::testing::WithParamInterface<WlanFailure> {};

// The failure is armed again before each of the two calls, so the state read and the switch each
// meet one. The first gives the unknown state, and the second gives E_FAIL with no set made.
TEST_P(WlanFailures, SwitchFailsAndTheRadioStateIsNotKnown) {
    const WlanFailure& c = GetParam();
    SetWindowsRadio(2);
    auto fail = [&] {
        if (c.function)
            sim::FailCall(c.function, 1, ERROR_GEN_FAILURE);
        else
            sim::SetWlanServiceRunning(false);
    };
    fail();
    EXPECT_EQ(CRFKill::WlanState(), Tarnwell::kWlanStateUnknown);
    fail();
    EXPECT_EQ(CRFKill::WlanOnOff(1), E_FAIL);
    EXPECT_TRUE(sim::WifiSets().empty());
}

// Three instances fail one Native Wi-Fi call each, and the last stops the WLAN service; each
// instance is named after its name field.
INSTANTIATE_TEST_SUITE_P(Tarnwell, WlanFailures,
                         ::testing::Values(WlanFailure{"OpenHandle", "WlanOpenHandle"},
                                           WlanFailure{"EnumInterfaces", "WlanEnumInterfaces"},
                                           WlanFailure{"QueryInterface", "WlanQueryInterface"},
                                           WlanFailure{"ServiceStopped", nullptr}),
                         [](const ::testing::TestParamInfo<WlanFailure>& info) {
                             return std::string(info.param.name);
                         });

// Windows software state 2 (off) reads as 0 and state 1 (on) as 1; disabling the WLAN device
// afterwards still reads 1.
TEST_F(Switching, WindowsRadioStateIsTheFirstPhysSoftwareState) {
    SetWindowsRadio(2);
    EXPECT_EQ(CRFKill::WlanState(), 0u);
    SetWindowsRadio(1);
    EXPECT_EQ(CRFKill::WlanState(), 1u);
    ASSERT_TRUE(sim::SetDeviceEnabled(kWlanDevice, false));
    EXPECT_EQ(CRFKill::WlanState(), 1u);
}

// A call to BTOnOff, its expected answer, and the expected helper arguments.
struct HelperCase {
    const char* name;
    DWORD enable;
    std::wstring id;
    HRESULT result;
    const wchar_t* arguments; // after the quoted program path; null: nothing started
};

void PrintTo(const HelperCase& c, std::ostream* os) {
    *os << c.name;
}

class HelperLines : public Switching, public ::testing::WithParamInterface<HelperCase> {};

// "qvResetDevice.exe " and "disable " take 26 of the 259 characters a line may have.
const std::wstring kId259 = L"USB\\" + std::wstring(229, L'A');
// kId259 is 4 + 229 = 233 characters, which with the 26 makes 259; kId260 adds one more character,
// and the switch refuses it with E_FAIL before starting anything.
const std::wstring kId260 = kId259 + L"A";

// The helper must be started once, from the Tarnwell folder, with its path quoted and the verb and
// quoted ID after it; refused arguments start nothing.
TEST_P(HelperLines, HelperIsStartedByItsFullPathWithTheIdQuoted) {
    const HelperCase& c = GetParam();
    EXPECT_EQ(CRFKill::BTOnOff(c.enable, c.id.c_str()), c.result);
    auto started = sim::StartedPrograms();
    if (!c.arguments) {
        EXPECT_TRUE(started.empty());
        return;
    }
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].path, kTarnwellFolder + L"\\qvResetDevice.exe");
    EXPECT_EQ(started[0].commandLine, L"\"" + kTarnwellFolder + L"\\qvResetDevice.exe\" " + c.arguments);
}

// An empty ID still starts the helper, with only "disable " after the path. An ID holding a quote,
// a blank or a comma is refused with E_INVALIDARG before anything starts.
INSTANTIATE_TEST_SUITE_P(
    Tarnwell, HelperLines,
    ::testing::Values(HelperCase{"EmptyIdLeavesTheVerbAlone", 0, L"", S_OK, L"disable "},
                      HelperCase{"Enable", 1, kBluetoothDevice, S_OK,
                                 L"enable \"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4\""},
                      HelperCase{"Disable", 0, kBluetoothDevice, S_OK,
                                 L"disable \"USB\\VID_8087&PID_07DA\\5&2E4D6F0&0&4\""},
                      HelperCase{"IdWithQuote", 0, L"USB\\VID\" & calc", E_INVALIDARG, nullptr},
                      HelperCase{"IdWithBlank", 0, L"USB\\VID_8087 PID", E_INVALIDARG, nullptr},
                      HelperCase{"IdWithComma", 0, L"USB\\VID_8087,PID", E_INVALIDARG, nullptr},
                      HelperCase{"LineOf260Characters", 0, kId260, E_FAIL, nullptr}),
    [](const ::testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

// Exactly at the 259-character limit the line is built and the helper runs, with the ID quoted in
// full.
TEST_F(Switching, LineOf259CharactersIsStarted) {
    EXPECT_EQ(CRFKill::BTOnOff(0, kId259.c_str()), S_OK);
    auto started = sim::StartedPrograms();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].commandLine, L"\"" + m_helper + L"\" disable \"" + kId259 + L"\"");
}

// When the helper program is not there, the switch answers E_FAIL.
TEST_F(Switching, AbsentHelperFails) {
    sim::RemoveProgram(m_helper);
    EXPECT_EQ(CRFKill::BTOnOff(1, kBluetoothDevice.c_str()), E_FAIL);
}

// A helper that never ends runs into the bound, here at clock rate 2000, and the answer is
// ERROR_TIMEOUT. The device is still found disabled by then.
TEST_F(Switching, HelperStillRunningAfterTheBoundCountsAsFailed) {
    sim::PlaceDeviceResetHelper(kTarnwellFolder, sim::kRunsForever);
    sim::SetClockRate(2000);
    EXPECT_EQ(CRFKill::BTOnOff(0, kBluetoothDevice.c_str()), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_FALSE(sim::DeviceEnabled(kBluetoothDevice));
    // The helper left running is ended before another one is placed at the same path.
    sim::EndProgram(m_helper);
    // A helper that takes its time within the bound is waited for.
    sim::PlaceDeviceResetHelper(kTarnwellFolder, Tarnwell::kResetDeviceTimeoutMs - 1000);
    EXPECT_EQ(CRFKill::BTOnOff(1, kBluetoothDevice.c_str()), S_OK);
    EXPECT_TRUE(sim::DeviceEnabled(kBluetoothDevice));
}

// Once the service stops, no switch or BIOS write is made and nothing is remembered.
TEST_F(Switching, NothingIsSwitchedOnceTheServiceStops) {
    // After StopActions every switch, WLAN, Bluetooth and BIOS, answers kStoppedResult and acts on
    // nothing.
    SetWindowsRadio(1);
    CRFKill::StopActions();
    EXPECT_EQ(CRFKill::SetBiosState(10, 1), Tarnwell::kStoppedResult);
    EXPECT_EQ(CRFKill::WlanOnOff(0), Tarnwell::kStoppedResult);
    EXPECT_EQ(CRFKill::BTOnOff(0, kBluetoothDevice.c_str()), Tarnwell::kStoppedResult);
    EXPECT_TRUE(Actions().empty());
    EXPECT_TRUE(sim::DeviceEnabled(kBluetoothDevice));
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), L"");
    // No switch is under way, so even a zero wait reports that all actions are done.
    EXPECT_TRUE(CRFKill::WaitForActions(0));
}

// A switch under way when the service stops is waited for, a bounded time: a WLAN switch held in Native
// Wi-Fi is still under way after the bound, then ends; a helper still running is waited for no longer.
TEST_F(Switching, AStopWaitsForASwitchUnderWayABoundedTime) {
    // WlanSetInterface is held once, so the switch thread stops inside Native Wi-Fi until it is
    // released; the real-time wait of 20 s bounds the test.
    SetWindowsRadio(1);
    sim::HoldCall("WlanSetInterface", 1);
    HRESULT wlan = E_FAIL;
    std::thread switching([&wlan] { wlan = CRFKill::WlanOnOff(0); });
    ASSERT_TRUE(sim::WaitForHeldCall("WlanSetInterface", std::chrono::seconds(20)));
    CRFKill::StopActions();
    // A held switch keeps the stop waiting: a one-second wait reports it as still under way.
    EXPECT_FALSE(CRFKill::WaitForActions(1000));
    sim::ReleaseHeldCall("WlanSetInterface");
    switching.join();
    // Once released, the held switch completes and answers S_OK although the stop came first.
    EXPECT_EQ(wlan, S_OK);
    EXPECT_TRUE(CRFKill::WaitForActions(0));

    // Actions are allowed again so that the Bluetooth switch below can run after the earlier stop.
    CRFKill::AllowActions();
    sim::PlaceDeviceResetHelper(kTarnwellFolder, sim::kRunsForever);
    HRESULT helper = S_OK;
    std::thread bluetooth([&helper] { helper = CRFKill::BTOnOff(0, kBluetoothDevice.c_str()); });
    WaitUntil([] { return sim::StartedPrograms().size() == 1; });
    CRFKill::StopActions();
    // A stop does not wait for a helper that never ends: the wait returns within half the helper
    // bound, and the switch answers ERROR_TIMEOUT without remembering the device.
    EXPECT_TRUE(CRFKill::WaitForActions(Tarnwell::kResetDeviceTimeoutMs / 2));
    bluetooth.join();
    EXPECT_EQ(helper, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), L"");
    sim::EndProgram(m_helper);
}

// Each BIOS write is one framework set of Wireless.SetDeviceState holding an XML string. State 1
// reads as "on" and 0 as "off", in the order of the calls.
TEST_F(Switching, BiosDocumentCarriesThePowerSourceAndTheState) {
    EXPECT_EQ(CRFKill::SetBiosState(10, 1), S_OK);
    EXPECT_EQ(CRFKill::SetBiosState(12, 0), S_OK);
    auto sets = sim::FrameworkSets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].key, L"Wireless.SetDeviceState");
    ASSERT_EQ(sets[0].value.vt, VT_BSTR);
    EXPECT_EQ(
        std::wstring(sets[0].value.bstrVal),
        L"<?xml version=\"1.0\" encoding=\"utf-8\"?><SetWirelessStateInput xmlns=\"schemas-qv-com.vosk\">"
        L"<Input><Data>  <PowerSource>10</PowerSource>  <RequestedState>on</RequestedState>  </Data>"
        L"</Input></SetWirelessStateInput>");
    EXPECT_EQ(Actions(), (std::vector<std::string>{"bios 10 on", "bios 12 off"}));
}

// A failing Set and a failing CoInitializeEx hand their HRESULTs back; without the framework the
// call fails too, and none of the three failures records a set.
TEST_F(Switching, BiosWriteFailuresAreAnswered) {
    sim::FailCall("VoskCommand.Set", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_EQ(CRFKill::SetBiosState(10, 1), E_ACCESSDENIED);
    sim::FailCall("CoInitializeEx", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_EQ(CRFKill::SetBiosState(10, 1), E_OUTOFMEMORY);
    sim::SetFrameworkInstalled(false);
    EXPECT_TRUE(FAILED(CRFKill::SetBiosState(10, 1)));
    EXPECT_TRUE(sim::FrameworkSets().empty());
}

// The worker's own CoInitializeEx returns S_OK, and after the BIOS write a second one still
// returns S_FALSE, so the count stays at the worker's own and two CoUninitialize calls balance it.
TEST_F(Switching, BiosIsWrittenFromAMultithreadedThreadAndItsApartmentStays) {
    std::thread worker([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CRFKill::SetBiosState(10, 0), S_OK);
        // The thread's own initialisation is untouched: one more call is still balanced by two.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(Actions(), std::vector<std::string>{"bios 10 off"});
}

// The lines of SetBiosState in the debugger output, in order.
std::vector<std::wstring> BiosWriteLines() {
    // Queued log writes are flushed first so that every SetBiosState line has reached the debugger
    // output. Each kept line drops the prefix and its trailing CR LF, that is prefix.size() + 2
    // characters.
    GetLog()->FlushQueuedWrites();
    const std::wstring prefix = L"CRFKill::SetBiosState : ";
    std::vector<std::wstring> lines;
    for (const auto& output : sim::DebuggerOutput())
        if (output.starts_with(prefix) && output.ends_with(L"\r\n"))
            lines.push_back(output.substr(prefix.size(), output.size() - prefix.size() - 2));
    return lines;
}

// A fresh thread's write shows its CoUninitialize lines after the Set. A thread already in the
// multithreaded apartment shows no such lines; before marks where its lines start.
TEST_F(Switching, BiosWriteUninitialisesOnlyTheComItInitialised) {
    std::thread([] { EXPECT_EQ(CRFKill::SetBiosState(10, 1), S_OK); }).join();
    EXPECT_EQ(BiosWriteLines(),
              (std::vector<std::wstring>{L"Power Source = 10, newstate = 1", L"CoInitializeEx passed",
                                         L"client.Set returns [hr:0x00000000]", L"Call CoUninitialize",
                                         L"Return from Call CoUninitialize"}));
    const std::size_t before = BiosWriteLines().size();
    // A thread already in the multithreaded apartment keeps it: nothing is uninitialised.
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CRFKill::SetBiosState(10, 0), S_OK);
        CoUninitialize();
    }).join();
    const auto lines = BiosWriteLines();
    EXPECT_EQ(std::vector<std::wstring>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              (std::vector<std::wstring>{L"Power Source = 10, newstate = 0", L"CoInitializeEx passed",
                                         L"client.Set returns [hr:0x00000000]"}));
}

// A document of type integer (5) is a failure, E_FAIL. A failure to create the command object
// passes its HRESULT through, and text is still null after both. A text document is handed back as
// a string the caller frees.
TEST_F(Switching, DocumentThatIsNotTextIsAFailure) {
    BSTR text = nullptr;
    sim::SetFrameworkValue(L"Wireless.GlobalChanged.2.0", _variant_t(5L));
    EXPECT_EQ(CRFKill::ReadXmlFromVosk(&text), E_FAIL);
    sim::FailCall("VoskCommand.Create", 1, static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG));
    EXPECT_EQ(CRFKill::ReadXmlFromVosk(&text), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(text, nullptr);
    SetCurrentDoc(Doc{});
    EXPECT_EQ(CRFKill::ReadXmlFromVosk(&text), S_OK);
    EXPECT_EQ(std::wstring(text), DocText(Doc{}));
    SysFreeString(text);
}

} // namespace
