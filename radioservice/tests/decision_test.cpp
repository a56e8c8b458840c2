// The wireless state decision loop: from the last known status, a new document and the radio state set in
// Windows to the ordered switching the machine sees; the start-up alignment; an event that arrives while a
// pass runs; callbacks on multithreaded-apartment threads.
#include "RFKill.h"
#include "tarnwell_machine.h"

#include <qvmodule.h>
#include <sim/faults.h>
#include <sim/registry.h>
#include <vosk/VoskEventClient.h>

#include <cwchar>
#include <ostream>
#include <thread>

QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe");

namespace {

using namespace TarnwellTest;
using Tarnwell::CRFKill;
using Tarnwell::DeviceStatus;

const Doc kAllOn{};
const Doc kButtonOff{.wlanButton = L"off", .bluetoothButton = L"off"};
const Doc kButtonAndWmiOff{
    .wlanButton = L"off", .bluetoothButton = L"off", .wlanWmi = L"off", .bluetoothWmi = L"off"};

struct DecisionCase {
    const char* name;
    Doc last;
    std::uint32_t lastRadio; // the Windows radio when the last status was read: 1 on, 2 off
    Doc doc;
    std::uint32_t radio;
    std::vector<std::string> actions;
};

void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.name;
}

// The status of a document as it is read while the Windows radio has the given state.
DeviceStatus Read(const Doc& doc, std::uint32_t radio) {
    SetWindowsRadio(radio);
    DeviceStatus status = Tarnwell::TemplateDeviceStatus();
    EXPECT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(doc).c_str()), &status), S_OK);
    return status;
}

class Decision : public TarnwellMachine, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(Decision, ChangeIsSwitchedInTheOrderItNeeds) {
    const DecisionCase& c = GetParam();
    CRFKill::SetLastDeviceStatus(Read(c.last, c.lastRadio));
    SetWindowsRadio(c.radio);
    SetCurrentDoc(c.doc);
    CRFKill::ProcessData(_bstr_t(DocText(c.doc).c_str()));
    EXPECT_EQ(Actions(), c.actions);
}

INSTANTIATE_TEST_SUITE_P(
    Tarnwell, Decision,
    ::testing::Values(
        DecisionCase{"ButtonOff", kAllOn, 1, kButtonOff, 1, {"wlan 0 off", Helper("disable"), "bios 10 off"}},
        DecisionCase{"ButtonOn",
                     kButtonOff,
                     2,
                     kAllOn,
                     2,
                     {"bios 10 on", "sleep 2000", "wlan 0 on", Helper("enable")}},
        DecisionCase{"BluetoothButtonWins",
                     kAllOn,
                     1,
                     Doc{.bluetoothButton = L"off"},
                     1,
                     {"wlan 0 off", Helper("disable"), "bios 10 off"}},
        DecisionCase{"ButtonOffWithSoftwareStatesOff", kAllOn, 1, kButtonAndWmiOff, 1, {"bios 10 off"}},
        DecisionCase{
            "WindowsRadioOnWhileButtonOff", kButtonAndWmiOff, 2, kButtonAndWmiOff, 1, {"wlan 0 off"}},
        DecisionCase{"WindowsRadioOffWhileButtonOn", kAllOn, 1, kAllOn, 2, {"bios 10 off"}},
        DecisionCase{"WindowsRadioOffWithPowerSource12",
                     Doc{.wlanPowerSource = L"12"},
                     1,
                     Doc{.wlanPowerSource = L"12"},
                     2,
                     {"bios 12 off"}},
        DecisionCase{"LanWanSwitchingOn",
                     kAllOn,
                     1,
                     Doc{.lanWanSwitching = L"true"},
                     1,
                     {"wlan 0 off", "bios 10 off"}},
        DecisionCase{
            "LanWanSwitchingOff", Doc{.lanWanSwitching = L"true"}, 2, kAllOn, 2, {"wlan 0 on", "bios 10 on"}},
        // The WLAN radio that software wants off is left alone when the switching flag changes.
        DecisionCase{"LanWanSwitchingOnWithTheWlanRequestOff",
                     Doc{.wlanWmi = L"off"},
                     2,
                     Doc{.wlanWmi = L"off", .lanWanSwitching = L"true"},
                     2,
                     {}},
        DecisionCase{"BluetoothOnlyButtonOff",
                     Doc{.wlan = false},
                     1,
                     Doc{.wlan = false, .bluetoothButton = L"off"},
                     1,
                     {Helper("disable"), "bios 10 off"}},
        DecisionCase{"NothingChanged", kAllOn, 1, kAllOn, 1, {}},
        DecisionCase{"NeitherWlanNorBluetooth", kAllOn, 1, Doc{.wlan = false, .bluetooth = false}, 1, {}}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// A LAN/WAN change that comes in the same document as a change of the radio state set in Windows: the
// LAN/WAN change is handled first, so its BIOS write is made; handled after the Windows change, it would be
// compared with the status that change left and be lost.
INSTANTIATE_TEST_SUITE_P(WithWindowsRadio, Decision,
                         ::testing::Values(DecisionCase{"LanWanOnAndRadioOff",
                                                        kAllOn,
                                                        1,
                                                        Doc{.lanWanSwitching = L"true"},
                                                        2,
                                                        {"wlan 0 off", "bios 10 off"}},
                                           DecisionCase{"LanWanOnAndRadioOn",
                                                        kAllOn,
                                                        2,
                                                        Doc{.lanWanSwitching = L"true"},
                                                        1,
                                                        {"wlan 0 off", "bios 10 off"}},
                                           DecisionCase{"LanWanOffAndRadioOn",
                                                        Doc{.lanWanSwitching = L"true"},
                                                        2,
                                                        kAllOn,
                                                        1,
                                                        {"wlan 0 on", "bios 10 on"}},
                                           DecisionCase{"LanWanOffAndRadioOff",
                                                        Doc{.lanWanSwitching = L"true"},
                                                        1,
                                                        kAllOn,
                                                        2,
                                                        {"wlan 0 on", "bios 10 on"}}),
                         [](const ::testing::TestParamInfo<DecisionCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TarnwellMachine, DocumentWithoutRadiosKeepsTheLastKnownStatus) {
    SetWindowsRadio(1);
    DeviceStatus last = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &last), S_OK);
    CRFKill::SetLastDeviceStatus(last);
    CRFKill::ProcessData(_bstr_t(DocText(Doc{.wlan = false, .bluetooth = false}).c_str()));
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, 1u);
    EXPECT_TRUE(Actions().empty());
}

TEST_F(TarnwellMachine, UnreadableDocumentSwitchesNothing) {
    CRFKill::SetLastDeviceStatus(Tarnwell::TemplateDeviceStatus());
    CRFKill::ProcessData(_bstr_t(L"<not a document"));
    CRFKill::ProcessData(nullptr);
    EXPECT_TRUE(Actions().empty());
    DeviceStatus status = Tarnwell::TemplateDeviceStatus();
    EXPECT_EQ(CRFKill::ReadDeviceStatusFromXml(nullptr, &status), E_INVALIDARG);
}

TEST_F(TarnwellMachine, StatusFieldsAreReadFromTheDocument) {
    SetWindowsRadio(2);
    DeviceStatus status = Tarnwell::TemplateDeviceStatus();
    Doc doc{.bluetoothButton = L"Yes",
            .wlanWmi = L"TRUE",
            .bluetoothWmi = L"no",
            .lanWanSwitching = L"on",
            .wlanPowerSource = L"12 volts",
            .bluetoothPowerSource = L"7",
            .bluetoothState = L"off",
            .pnpId = std::wstring(300, L'B')};
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(doc).c_str()), &status), S_OK);
    EXPECT_EQ(status.m_bWirelessButtonState, 1u);
    EXPECT_EQ(status.m_dwPowerSource, 10u);
    EXPECT_EQ(status.m_bWlanWmiState, 1u);
    EXPECT_EQ(status.m_bWlanMobilityCenterState, 0u);
    EXPECT_EQ(status.m_bWlanLanSwitchingState, 0u);
    EXPECT_EQ(status.m_bWlanPresent, 1u);
    EXPECT_EQ(status.m_bWlanPowerSource, 12u);
    EXPECT_EQ(status.m_bBluetoothWmiState, 0u);
    EXPECT_EQ(status.m_bBluetoothDisabledByDeviceManager, 0u);
    EXPECT_EQ(status.m_bBluetoothPresent, 1u);
    EXPECT_EQ(status.m_bBluetoothPowerSource, 7u);
    EXPECT_EQ(std::wstring(status.m_sBluetoothPnpId), std::wstring(259, L'B'));
}

TEST_F(TarnwellMachine, FieldsADocumentDoesNotHoldKeepTheirValues) {
    SetWindowsRadio(1);
    DeviceStatus status = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &status), S_OK);
    // A later document whose Bluetooth device has no device-manager part.
    std::wstring withoutDeviceManager = DocText(kAllOn);
    const auto from = withoutDeviceManager.find(L"<DeviceManager>");
    const auto to = withoutDeviceManager.find(L"</DeviceManager>") + std::wcslen(L"</DeviceManager>");
    withoutDeviceManager.erase(from, to - from);
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(withoutDeviceManager.c_str()), &status), S_OK);
    EXPECT_EQ(std::wstring(status.m_sBluetoothPnpId), kBluetoothDevice);
}

struct InitCase {
    const char* name;
    Doc doc;
    std::uint32_t radio;
    std::vector<std::string> actions;
    DWORD buttonAfter;
};

void PrintTo(const InitCase& c, std::ostream* os) {
    *os << c.name;
}

class InitialAlignment : public TarnwellMachine, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitialAlignment, RadiosAndBiosFollowTheButton) {
    const InitCase& c = GetParam();
    CRFKill::SetLastDeviceStatus(Tarnwell::TemplateDeviceStatus());
    SetWindowsRadio(c.radio);
    SetCurrentDoc(c.doc);
    EXPECT_EQ(CRFKill::InitWirelessState(), S_OK);
    EXPECT_EQ(Actions(), c.actions);
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, c.buttonAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Tarnwell, InitialAlignment,
    ::testing::Values(
        InitCase{"ButtonOffRadiosOn", kButtonOff, 1, {"wlan 0 off", Helper("disable"), "bios 10 off"}, 0},
        InitCase{"ButtonOnRadioOff", kAllOn, 2, {"wlan 0 on", "bios 10 on"}, 1},
        InitCase{"LanWanSwitchingOn", Doc{.lanWanSwitching = L"true"}, 1, {"wlan 0 off", "bios 10 off"}, 1},
        InitCase{"Aligned", kAllOn, 1, {"bios 10 on"}, 1},
        // Disabled in the device manager by the user: the choice stands.
        InitCase{"ButtonOnBluetoothDeviceDisabled", Doc{.bluetoothState = L"off"}, 1, {"bios 10 on"}, 1},
        InitCase{"ButtonOnBluetoothWantedOff",
                 Doc{.bluetoothWmi = L"off", .bluetoothState = L"off"},
                 1,
                 {"bios 10 on"},
                 1},
        InitCase{"NeitherWlanNorBluetooth", Doc{.wlan = false, .bluetooth = false}, 1, {}, 0}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

// The start-up alignment with the button on, for each shape of the document's Bluetooth device and what
// Tarnwell remembers of a switch-off of its own: only a device the document shows present and disabled, and
// that Tarnwell disabled itself, is enabled again.
struct BluetoothAtStartCase {
    const char* name;
    Doc doc;
    std::wstring remembered; // the device Tarnwell disabled before its restart (empty: none)
    std::vector<std::string> actions;
    std::wstring rememberedAfter;
};

void PrintTo(const BluetoothAtStartCase& c, std::ostream* os) {
    *os << c.name;
}

class BluetoothAtStart : public TarnwellMachine,
                         public ::testing::WithParamInterface<BluetoothAtStartCase> {};

TEST_P(BluetoothAtStart, OnlyADeviceTarnwellDisabledIsEnabled) {
    const BluetoothAtStartCase& c = GetParam();
    CRFKill::SetLastDeviceStatus(Tarnwell::TemplateDeviceStatus());
    SetWindowsRadio(1);
    SetCurrentDoc(c.doc);
    if (!c.remembered.empty())
        RememberDisabledBluetooth(c.remembered);
    EXPECT_EQ(CRFKill::InitWirelessState(), S_OK);
    EXPECT_EQ(Actions(), c.actions);
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), c.rememberedAfter);
}

const std::wstring kOtherBluetoothDevice = L"USB\\VID_0A12&PID_0001\\7&1B2C3D&0&2";

INSTANTIATE_TEST_SUITE_P(
    Tarnwell, BluetoothAtStart,
    ::testing::Values(BluetoothAtStartCase{"DisabledByTarnwell",
                                           Doc{.bluetoothState = L"off"},
                                           kBluetoothDevice,
                                           {Helper("enable"), "bios 10 on"},
                                           L""},
                      // Device ids compare without regard to case.
                      BluetoothAtStartCase{"DisabledByTarnwellOtherCase",
                                           Doc{.bluetoothState = L"off"},
                                           L"usb\\vid_8087&pid_07da\\5&2e4d6f0&0&4",
                                           {Helper("enable"), "bios 10 on"},
                                           L""},
                      BluetoothAtStartCase{
                          "DisabledByTheUser", Doc{.bluetoothState = L"off"}, L"", {"bios 10 on"}, L""},
                      BluetoothAtStartCase{"AnotherDeviceDisabledByTarnwell",
                                           Doc{.bluetoothState = L"off"},
                                           kOtherBluetoothDevice,
                                           {"bios 10 on"},
                                           kOtherBluetoothDevice},
                      // The document does not show the device present and disabled.
                      BluetoothAtStartCase{"NoDeviceManagerPart",
                                           Doc{.deviceManager = false},
                                           kBluetoothDevice,
                                           {"bios 10 on"},
                                           kBluetoothDevice},
                      BluetoothAtStartCase{"DeviceNotFound",
                                           Doc{.bluetoothState = L"off", .found = false},
                                           kBluetoothDevice,
                                           {"bios 10 on"},
                                           kBluetoothDevice},
                      BluetoothAtStartCase{"DeviceNotFoundWithoutId",
                                           Doc{.bluetoothState = L"off", .pnpId = L"", .found = false},
                                           kBluetoothDevice,
                                           {"bios 10 on"},
                                           kBluetoothDevice},
                      BluetoothAtStartCase{"DeviceWithoutId",
                                           Doc{.bluetoothState = L"off", .pnpId = L""},
                                           kBluetoothDevice,
                                           {"bios 10 on"},
                                           kBluetoothDevice},
                      // Software wants the radio off: it stays off, and Tarnwell still knows it disabled it.
                      BluetoothAtStartCase{"WantedOffBySoftware",
                                           Doc{.bluetoothWmi = L"off", .bluetoothState = L"off"},
                                           kBluetoothDevice,
                                           {"bios 10 on"},
                                           kBluetoothDevice},
                      // Enabled since (by the user): what Tarnwell remembered no longer holds.
                      BluetoothAtStartCase{"EnabledSince", Doc{}, kBluetoothDevice, {"bios 10 on"}, L""}),
    [](const ::testing::TestParamInfo<BluetoothAtStartCase>& info) { return std::string(info.param.name); });

// With the button off, only a device the document names and shows enabled is disabled.
TEST_F(TarnwellMachine, StartWithTheButtonOffDisablesOnlyADeviceShownEnabled) {
    for (const Doc& doc : {Doc{.wlan = false, .bluetoothButton = L"off", .pnpId = L""},
                           Doc{.wlan = false, .bluetoothButton = L"off", .found = false},
                           Doc{.wlan = false, .bluetoothButton = L"off", .deviceManager = false},
                           Doc{.wlan = false, .bluetoothButton = L"off", .bluetoothState = L"off"}}) {
        CRFKill::SetLastDeviceStatus(Tarnwell::TemplateDeviceStatus());
        SetCurrentDoc(doc);
        EXPECT_EQ(CRFKill::InitWirelessState(), S_OK);
    }
    EXPECT_EQ(Actions(), std::vector<std::string>(4, "bios 10 off"));
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), L"");
}

// A press that turns the radios off remembers the Bluetooth device Tarnwell disabled; a press that turns them
// on again forgets it; a switch-off whose helper did not start remembers nothing.
TEST_F(TarnwellMachine, PressesRememberAndForgetTheDeviceTarnwellDisabled) {
    SetWindowsRadio(1);
    CRFKill::SetLastDeviceStatus(Read(kAllOn, 1));
    sim::FailCall("CreateProcessW", 1, ERROR_ACCESS_DENIED);
    SetCurrentDoc(kButtonOff);
    CRFKill::ProcessData(_bstr_t(DocText(kButtonOff).c_str()));
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), L"");
    SetCurrentDoc(kButtonOff);
    CRFKill::ProcessData(_bstr_t(DocText(kButtonOff).c_str()));
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), kBluetoothDevice);
    EXPECT_EQ(sim::GetRegistryString(kTarnwellParametersKey, L"BluetoothDisabledByService"),
              kBluetoothDevice);
    SetCurrentDoc(kAllOn);
    CRFKill::ProcessData(_bstr_t(DocText(kAllOn).c_str()));
    EXPECT_EQ(Actions().back(), Helper("enable"));
    EXPECT_EQ(CRFKill::DisabledBluetoothDevice(), L"");
}

// A switch or a read that fails once.
struct FailureCase {
    const char* name;
    Doc last;
    std::uint32_t lastRadio;
    Doc doc;
    std::uint32_t radio;
    const char* function; // fails on its first call during the pass
    std::uint32_t code;
    std::vector<std::string> actions;
    DWORD buttonAfter; // of the last known status
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedStep : public TarnwellMachine, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedStep, IsAnsweredAndTheChangeIsLeftForTheNextPass) {
    const FailureCase& c = GetParam();
    CRFKill::SetLastDeviceStatus(Read(c.last, c.lastRadio));
    SetWindowsRadio(c.radio);
    SetCurrentDoc(c.doc);
    sim::FailCall(c.function, 1, c.code);
    CRFKill::ProcessData(_bstr_t(DocText(c.doc).c_str()));
    EXPECT_EQ(Actions(), c.actions);
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, c.buttonAfter);
}

const Doc kWlanRequestOff{.wlanWmi = L"off"};

INSTANTIATE_TEST_SUITE_P(
    Tarnwell, FailedStep,
    ::testing::Values(
        // Turning on: the BIOS refuses the write; the radios are not switched and the press stays unhandled.
        FailureCase{"BiosWriteWhenTurningOn",
                    kButtonOff,
                    2,
                    kAllOn,
                    2,
                    "VoskCommand.Set",
                    static_cast<std::uint32_t>(0x80001012),
                    {},
                    0},
        // Turning off: the helper cannot start; the BIOS is not written.
        FailureCase{"HelperWhenTurningOff",
                    kAllOn,
                    1,
                    kButtonOff,
                    1,
                    "CreateProcessW",
                    ERROR_ACCESS_DENIED,
                    {"wlan 0 off"},
                    1},
        // The Windows radio state cannot be read: it is not known, and nothing is decided from it.
        FailureCase{"RadioReadWhileTheButtonIsOn",
                    kWlanRequestOff,
                    2,
                    kWlanRequestOff,
                    2,
                    "WlanQueryInterface",
                    ERROR_INVALID_STATE,
                    {},
                    1},
        FailureCase{"RadioReadWhileTheButtonIsOff",
                    kButtonAndWmiOff,
                    2,
                    kButtonAndWmiOff,
                    2,
                    "WlanQueryInterface",
                    ERROR_INVALID_STATE,
                    {},
                    0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(TarnwellMachine, AnUnreadableWindowsRadioKeepsItsLastKnownState) {
    SetWindowsRadio(2);
    DeviceStatus last = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &last), S_OK);
    CRFKill::SetLastDeviceStatus(last);
    // The button goes off while the radio state cannot be read: the press is handled, and the radio state
    // last known stays what it was.
    sim::FailCall("WlanQueryInterface", 1, ERROR_INVALID_STATE);
    SetCurrentDoc(kButtonOff);
    CRFKill::ProcessData(_bstr_t(DocText(kButtonOff).c_str()));
    EXPECT_EQ(Actions(), (std::vector<std::string>{"wlan 0 off", Helper("disable"), "bios 10 off"}));
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, 0u);
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWlanMobilityCenterState, 0u);
}

TEST_F(TarnwellMachine, InitialAlignmentWritesNoBiosAfterAFailedSwitch) {
    CRFKill::SetLastDeviceStatus(Tarnwell::TemplateDeviceStatus());
    SetWindowsRadio(1);
    SetCurrentDoc(kButtonOff);
    sim::FailCall("WlanSetInterface", 1, ERROR_ACCESS_DENIED);
    // The Bluetooth radio is still switched off; the failed WLAN switch is answered and the BIOS is not
    // written.
    EXPECT_TRUE(FAILED(CRFKill::InitWirelessState()));
    EXPECT_EQ(Actions(), (std::vector<std::string>{Helper("disable")}));
    // The alignment is left for the next event, which finds the radio still on.
    SetCurrentDoc(kButtonOff);
    CRFKill::ProcessData(_bstr_t(DocText(kButtonOff).c_str()));
    EXPECT_EQ(Actions(), (std::vector<std::string>{Helper("disable"), "wlan 0 off"}));
}

// A switch of the alignment fails, or the radio state set in Windows cannot be read: the alignment fails and
// the BIOS is not written.
struct InitFailureCase {
    const char* name;
    Doc doc;
    std::uint32_t radio;
    const char* function; // fails on its first call
    std::uint32_t code;
    std::vector<std::string> actions;
    bool disabledByService = false; // Tarnwell disabled the Bluetooth device before it started
};

void PrintTo(const InitFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedAlignment : public TarnwellMachine, public ::testing::WithParamInterface<InitFailureCase> {};

TEST_P(FailedAlignment, WritesNoBios) {
    const InitFailureCase& c = GetParam();
    CRFKill::SetLastDeviceStatus(Tarnwell::TemplateDeviceStatus());
    SetWindowsRadio(c.radio);
    SetCurrentDoc(c.doc);
    if (c.disabledByService)
        RememberDisabledBluetooth(kBluetoothDevice);
    sim::FailCall(c.function, 1, c.code);
    EXPECT_TRUE(FAILED(CRFKill::InitWirelessState()));
    EXPECT_EQ(Actions(), c.actions);
}

INSTANTIATE_TEST_SUITE_P(
    Tarnwell, FailedAlignment,
    ::testing::Values(
        // The last switch, the Bluetooth radio's, fails after the WLAN radio was switched off.
        InitFailureCase{"BluetoothDeviceCannotBeDisabled",
                        kButtonOff,
                        1,
                        "CreateProcessW",
                        ERROR_ACCESS_DENIED,
                        {"wlan 0 off"}},
        InitFailureCase{"BluetoothDeviceCannotBeEnabled",
                        Doc{.bluetoothState = L"off"},
                        1,
                        "CreateProcessW",
                        ERROR_ACCESS_DENIED,
                        {},
                        true},
        InitFailureCase{"UnreadableWindowsRadio", kAllOn, 2, "WlanQueryInterface", ERROR_INVALID_STATE, {}}),
    [](const ::testing::TestParamInfo<InitFailureCase>& info) { return std::string(info.param.name); });

TEST_F(TarnwellMachine, InitialAlignmentWithoutDocumentFails) {
    sim::SetFrameworkValue(L"Wireless.GlobalChanged.2.0", _variant_t(L""));
    EXPECT_EQ(CRFKill::InitWirelessState(), E_FAIL);
    sim::FailCall("VoskCommand.Get", 1, static_cast<std::uint32_t>(RPC_E_DISCONNECTED));
    EXPECT_EQ(CRFKill::InitWirelessState(), RPC_E_DISCONNECTED);
    EXPECT_TRUE(Actions().empty());
}

// The machine's actions less the pauses between them. The machine clock runs at real time here, so a pause
// also holds the real time the loop took between two actions, which depends on the host's speed.
std::vector<std::string> ActionsWithoutPauses() {
    std::vector<std::string> actions = Actions();
    std::erase_if(actions, [](const std::string& action) { return action.starts_with("sleep "); });
    return actions;
}

// The event client's callback of these tests hands the document to the loop.
LONG WINAPI Deliver(BSTR, VARIANT* data) {
    if (data && data->vt == VT_BSTR)
        CRFKill::ProcessData(data->bstrVal);
    return 0;
}

class Events : public TarnwellMachine {
protected:
    void SetUp() override {
        TarnwellMachine::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(m_client.CreateInstance(CLSID_VoskEventClient, nullptr, CLSCTX_ALL), S_OK);
        m_client->Register(L"Wireless.GlobalChanged.2.0", nullptr, Deliver);
    }
    void TearDown() override {
        m_client->Unregister(L"Wireless.GlobalChanged.2.0");
        m_client = nullptr;
        TarnwellMachine::TearDown();
        CoUninitialize();
    }
    static void Raise(const Doc& doc) {
        sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"Wireless.GlobalChanged.2.0",
                                 _variant_t(DocText(doc).c_str()));
    }

    IVoskEventClientPtr m_client;
};

TEST_F(Events, EventWhileTheHelperIsHeldIsDroppedThenHandledByTheReRead) {
    SetWindowsRadio(1);
    DeviceStatus last = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &last), S_OK);
    CRFKill::SetLastDeviceStatus(last);
    sim::PlaceDeviceResetHelper(kTarnwellFolder, sim::kRunsForever);
    // The clock stands still while the helper runs, so that the actions show no time passing there however
    // long a busy host takes over the steps below.
    const double rate = sim::ClockRate();
    sim::SetClockRate(1e-9);

    SetCurrentDoc(kButtonOff);
    Raise(kButtonOff);
    WaitUntil([] { return !sim::StartedPrograms().empty(); });
    // The button goes on again while the helper still runs: that event finds the loop busy.
    SetCurrentDoc(kAllOn);
    Raise(kAllOn);
    WaitUntil([] { return sim::FrameworkCallbacksInFlight() == 1; });
    sim::PlaceDeviceResetHelper(kTarnwellFolder);
    EXPECT_EQ(sim::EndProgram(m_helper), 1u);
    sim::SetClockRate(rate);
    sim::WaitFrameworkCallbacks();

    EXPECT_EQ(Actions(),
              (std::vector<std::string>{"wlan 0 off", Helper("disable"), "bios 10 off", "sleep 1000",
                                        "bios 10 on", "sleep 2000", "wlan 0 on", Helper("enable")}));
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, 1u);
}

TEST_F(Events, EventDroppedDuringTheLastReReadIsReadAgain) {
    SetWindowsRadio(1);
    DeviceStatus last = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &last), S_OK);
    CRFKill::SetLastDeviceStatus(last);
    // The passes' own re-reads still find the button off; during the first the button goes on and that
    // event finds the loop busy and returns: the loop reads the document once more before it lets go. The
    // event is handed over as the event client's callback hands it, on this thread, so no real time passes
    // on the machine clock (between the loop's writes) while it is handled.
    int reads = 0;
    sim::SetFrameworkValueSource(L"Wireless.GlobalChanged.2.0", [&] {
        if (++reads == 1) {
            _variant_t event(DocText(kAllOn).c_str());
            Deliver(nullptr, &event);
        }
        return _variant_t(DocText(reads <= 2 ? kButtonOff : kAllOn).c_str());
    });
    CRFKill::ProcessData(_bstr_t(DocText(kButtonOff).c_str()));
    EXPECT_EQ(ActionsWithoutPauses(),
              (std::vector<std::string>{"wlan 0 off", Helper("disable"), "bios 10 off", "bios 10 on",
                                        "wlan 0 on", Helper("enable")}));
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, 1u);
}

TEST_F(Events, EventThatArrivesAsAPassStartsIsReadAfterIt) {
    SetWindowsRadio(1);
    DeviceStatus last = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &last), S_OK);
    CRFKill::SetLastDeviceStatus(last);
    // An event whose document shows no change takes the loop; it is held as its pass starts (at its read of
    // the radio state set in Windows).
    SetCurrentDoc(kAllOn);
    sim::HoldCall("WlanOpenHandle", 1);
    std::thread first([] { CRFKill::ProcessData(_bstr_t(DocText(kAllOn).c_str())); });
    ASSERT_TRUE(sim::WaitForHeldCall("WlanOpenHandle", std::chrono::seconds(20)));
    // Meanwhile the button goes off: that event finds the loop taken and leaves its document to it.
    SetCurrentDoc(kButtonOff);
    Raise(kButtonOff);
    sim::WaitFrameworkCallbacks();
    EXPECT_TRUE(Actions().empty());
    sim::ReleaseHeldCall("WlanOpenHandle");
    first.join();
    EXPECT_EQ(Actions(), (std::vector<std::string>{"wlan 0 off", Helper("disable"), "bios 10 off"}));
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, 0u);
}

TEST_F(Events, CallbacksOnMultithreadedThreadsStillWriteTheBios) {
    sim::SetFrameworkCallbacksMultithreaded(true);
    SetWindowsRadio(1);
    DeviceStatus last = Tarnwell::TemplateDeviceStatus();
    ASSERT_EQ(CRFKill::ReadDeviceStatusFromXml(_bstr_t(DocText(kAllOn).c_str()), &last), S_OK);
    CRFKill::SetLastDeviceStatus(last);
    SetCurrentDoc(kButtonOff);
    Raise(kButtonOff);
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(Actions(), (std::vector<std::string>{"wlan 0 off", Helper("disable"), "bios 10 off"}));
}

// Every event dropped while the loop runs is answered by one read of the current document, however many
// there were: the events that find the loop busy during its re-read cost one more read, as a single one
// does, not one each. (No event client here: the machine's own events after the BIOS writes would find
// the loop busy too.)
struct DroppedCase {
    const char* name;
    int dropped;
};

void PrintTo(const DroppedCase& c, std::ostream* os) {
    *os << c.name;
}

class DroppedEvents : public TarnwellMachine, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedEvents, OneReReadAnswersThemAll) {
    const DroppedCase& c = GetParam();
    CRFKill::SetLastDeviceStatus(Read(kAllOn, 1));
    int reads = 0;
    sim::SetFrameworkValueSource(L"Wireless.GlobalChanged.2.0", [&] {
        if (++reads == 1) {
            for (int i = 0; i < c.dropped; ++i) {
                _variant_t event(DocText(i % 2 ? kButtonOff : kAllOn).c_str());
                Deliver(nullptr, &event);
            }
        }
        return _variant_t(DocText(reads == 1 ? kButtonOff : kAllOn).c_str());
    });
    CRFKill::ProcessData(_bstr_t(DocText(kButtonOff).c_str()));
    EXPECT_EQ(ActionsWithoutPauses(),
              (std::vector<std::string>{"wlan 0 off", Helper("disable"), "bios 10 off", "bios 10 on",
                                        "wlan 0 on", Helper("enable")}));
    // The passes' four re-reads (each change, the Windows radio's among them, is read again after it is
    // handled), then one read for every event dropped meanwhile.
    EXPECT_EQ(reads, 5);
    EXPECT_EQ(CRFKill::LastDeviceStatus().m_bWirelessButtonState, 1u);
}

INSTANTIATE_TEST_SUITE_P(Tarnwell, DroppedEvents,
                         ::testing::Values(DroppedCase{"Two", 2}, DroppedCase{"Five", 5}),
                         [](const ::testing::TestParamInfo<DroppedCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
