// The device-manager walk of the radios and the DeviceManager element: matching a radio with its device,
// the flat list of its descendants, the WWAN virtual bus, WiMAX devices, ports of modems and GPS functions,
// and device sets closed on every way out.
#include "CommonGIT.h"
#include "WirelessPlusDM.h"

#include <Madxml.h>
#include <devguid.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/registry.h>

#include "qv_test.h"
#include "wireless_test_support.h"

#include <string>
#include <vector>

using QVVOSK::Common::WirelessDeviceIDInfo;
using QVVOSK::Common::WirelessPlusDM;

using namespace wireless_test;

namespace {

// Converts a raw code the same way the product does, so expected results below can be written as
// raw codes.
constexpr HRESULT Code(DWORD code) {
    return QVVOSK::Common::VoskCodeToHresult(code);
}

// Instance path of the WLAN adapter. The radio's id is only a prefix of it, so a match must come
// from the hardware ids rather than this path.
const std::wstring kWlanDevice = L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61\\4&1A2B&0&00E1";
const std::wstring kBtDevice = L"USB\\VID_8087&PID_07DA\\5&2E4D";
const std::wstring kWwanDevice = L"USB\\VID_1199&PID_68A3\\3&11";
// Driver key of the modem, under which its AttachedTo value gives the COM port.
const std::wstring kModemDriver = L"{4d36e96d-e325-11ce-bfc1-08002be10318}\\0003";
// Class GUID given to the WLAN adapter when it is classed WiMAX.
const GUID kWiMaxClass = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// Each test builds its radios and device tree in the simulator, then reads the walk's results
// through one WirelessPlusDM.
class DeviceManagerWalk : public WirelessSimTest {
protected:
    // Runs after every test, failure cases included, so any way out of the walk that leaves a
    // device information set open fails that test.
    void TearDown() override {
        EXPECT_EQ(sim::OpenDeviceInfoSetCount(), 0u) << "every device set is destroyed";
        WirelessSimTest::TearDown();
    }
    // One WLAN radio on PCI whose ids spell PCI\VEN_8086&DEV_4229&SUBSYS_11118086. The last
    // MakeRadio argument is the power source, here 0.
    static void WlanRadio() {
        SetRadios(
            {MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0)});
    }
    // The WLAN adapter, listed with two hardware ids; the radio's id is the second in another case.
    static void PlugWlan(const wchar_t* className = L"Net", const GUID& classGuid = GUID_DEVCLASS_NET) {
        // The first hardware id carries REV_61 and so differs from the radio's id. Only the
        // second, lower-case one can match, which makes the comparison's case handling part of
        // every WLAN test.
        sim::PlugDevice(std::move(sim::Device(kWlanDevice)
                                      .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61",
                                                    L"pci\\ven_8086&dev_4229&subsys_11118086"})
                                      .FriendlyName(L"Intel(R) WiFi Link 5100")
                                      .Class(className, classGuid)
                                      .Driver(L"{4d36e972-e325-11ce-bfc1-08002be10318}\\0007")
                                      .InstallState(CM_INSTALL_STATE_INSTALLED)));
    }
    // A WWAN module with a modem (port in its driver key), a GPS port, and optionally its network adapter.
    static void PlugWwan(bool withNet) {
        // The module has only a description, no friendly name. Its children are plugged in order:
        // modem, GPS port, then the network adapter when withNet is true.
        sim::Device module =
            std::move(sim::Device(kWwanDevice)
                          .HardwareIds({L"USB\\VID_1199&PID_68A3&REV_0006", L"USB\\VID_1199&PID_68A3"})
                          .Description(L"Sierra Wireless Module")
                          .Class(L"USB", GUID_DEVCLASS_USB)
                          .InstallState(CM_INSTALL_STATE_INSTALLED));
        // The modem's port comes only from AttachedTo under its driver key.
        module.Child(
            std::move(InstalledDevice(L"USB\\VID_1199&PID_68A3&MI_00\\6&1", L"USB\\VID_1199&PID_68A3&MI_00",
                                      L"Sierra Wireless Modem", L"Modem", GUID_DEVCLASS_MODEM)
                          .Driver(kModemDriver)
                          .DriverString(L"AttachedTo", L"COM4")));
        // The GPS port's name holds " NMEA " and "(COM7)".
        module.Child(InstalledDevice(L"USB\\VID_1199&PID_68A3&MI_03\\6&2", L"USB\\VID_1199&PID_68A3&MI_03",
                                     L"Sierra Wireless GPS NMEA Port (COM7)", L"Ports", GUID_DEVCLASS_PORTS));
        if (withNet)
            module.Child(InstalledDevice(L"USB\\VID_1199&PID_68A3&MI_08\\6&3",
                                         L"USB\\VID_1199&PID_68A3&MI_08", L"Sierra Wireless Network Adapter",
                                         L"Net", GUID_DEVCLASS_NET));
        sim::PlugDevice(module);
    }
    // Fails the test if the command's result differs from expected. When the output is not a BSTR,
    // as after a failure, it returns an empty text.
    std::wstring Document(HRESULT expected = S_OK) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(m_wireless.Get(QVVOSK::Common::kWirelessDeviceInfoPlusDM, &out), expected);
        std::wstring text = out.vt == VT_BSTR ? out.bstrVal : L"";
        VariantClear(&out);
        return text;
    }
    // Returns the first record of the chosen technology's list. The list must not be empty, so
    // every test calls this only after Document() has run the walk.
    const WirelessDeviceIDInfo&
    Record(std::list<WirelessDeviceIDInfo*> QVVOSK::Common::WirelessDevInfo::*list) {
        return *(m_wireless.DevInfo()->*list).front();
    }
    // One instance per test, so its device records start empty each time.
    WirelessPlusDM m_wireless;
};

TEST_F(DeviceManagerWalk, SecondHardwareIdInAnotherCaseMatchesTheRadio) {
    WlanRadio();
    PlugWlan();
    // Runs the walk; the record checks below read what it stored.
    const std::wstring document = Document();
    const WirelessDeviceIDInfo& wlan = Record(&QVVOSK::Common::WirelessDevInfo::WLAN);
    EXPECT_EQ(wlan.DeviceInstancePath, kWlanDevice);
    EXPECT_EQ(wlan.DeviceClass, L"Net");
    EXPECT_EQ(wlan.FriendlyName, L"Intel(R) WiFi Link 5100");
    EXPECT_TRUE(wlan.EnabledByDeviceManager);
    // The expected DeviceManager block with the document's own indentation. The radio's id without
    // REV is the PNPID, a Net device is typed NDISDevice, and Parent is true for the radio's own
    // device.
    const std::wstring manager = LR"(          <DeviceManager>
            <Device>
              <TechnologyType>WLAN</TechnologyType>
              <DeviceClass>Net</DeviceClass>
              <Type>NDISDevice</Type>
              <PNPID><![CDATA[PCI\VEN_8086&DEV_4229&SUBSYS_11118086]]></PNPID>
              <State>on</State>
              <FriendlyName><![CDATA[Intel(R) WiFi Link 5100]]></FriendlyName>
              <PortName><![CDATA[]]></PortName>
              <Parent>true</Parent>
              <DeviceClassGUID><![CDATA[{4d36e972-e325-11ce-bfc1-08002be10318}]]></DeviceClassGUID>
              <DriverNode><![CDATA[{4d36e972-e325-11ce-bfc1-08002be10318}\0007]]></DriverNode>
              <DeviceInstancePath><![CDATA[PCI\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61\4&1A2B&0&00E1]]></DeviceInstancePath>
            </Device>
          </DeviceManager>
)";
    std::wstring expected;
    // The document ends its lines with CR LF while the raw string holds only LF. A CR is put
    // before each LF, so ">\n" becomes ">\r\n".
    for (wchar_t c : manager) {
        if (c == L'\n')
            expected += L'\r';
        expected += c;
    }
    // On failure the whole document is printed, narrowed from wide characters.
    EXPECT_NE(document.find(expected), std::wstring::npos) << std::string(document.begin(), document.end());
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/CurrentState[../TechnologyType='WLAN']"),
              L"on");
}

TEST_F(DeviceManagerWalk, DisabledRadioIsOffAlthoughTheBiosSaysOn) {
    WlanRadio();
    PlugWlan();
    // The adapter is disabled in the device manager while the BIOS radio stays requested on.
    sim::SetDeviceEnabled(kWlanDevice, false);
    const std::wstring document = Document();
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device/State"), L"off");
    // CurrentState follows the device manager, so it reads off.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/CurrentState"), L"off");
    // The BIOS's last request is still shown as it was, on.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/LastRequestedState/WMI"), L"on");
}

TEST_F(DeviceManagerWalk, AbsentMatchIsPassedForTheNextDevice) {
    WlanRadio();
    // A non-present device with the radio's hardware id is plugged first, so the walk meets it
    // before the real adapter.
    sim::PlugDevice(sim::Device(L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61\\OLD")
                        .HardwareIds({L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086"})
                        .Class(L"Net", GUID_DEVCLASS_NET)
                        .NotPresent());
    PlugWlan();
    Document();
    // The absent device is skipped and the installed adapter is taken.
    EXPECT_EQ(Record(&QVVOSK::Common::WirelessDevInfo::WLAN).DeviceInstancePath, kWlanDevice);
}

// The radio's device node vanishing, or its status read failing, while the walk looks at it. The status
// calls are those of the matched devices and then of the matched WLAN adapter's child, in this order.
struct StatusCase {
    // Shown in gtest output and used as the instantiated test's name.
    const char* name;
    bool earlierMatch; // a first matching device that the walk looks at before the adapter
    std::vector<std::pair<unsigned, CONFIGRET>> failures; // status calls that fail (1 = the first)
    const wchar_t* deviceName;                            // the radio's device name
    const wchar_t* state;                                 // the radio's DeviceManager State
    std::vector<std::wstring> children;                   // the radio's children, by name
};

// Names the case in gtest output instead of printing its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

// Derives from DeviceManagerWalk, so the open-set check runs after every case.
class DeviceManagerStatus : public DeviceManagerWalk, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DeviceManagerStatus, NodeVanishingOrStatusFailing) {
    const StatusCase& c = GetParam();
    WlanRadio();
    // An installed device with the radio's id, seen before the adapter. Its status call is the
    // first.
    if (c.earlierMatch)
        sim::PlugDevice(InstalledDevice(L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086&REV_61\\GONE",
                                        L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086", L"Vanished adapter",
                                        L"Net", GUID_DEVCLASS_NET));
    PlugWlan();
    // The adapter's child, plugged under kWlanDevice. Its status call comes after those of the
    // matched devices.
    sim::PlugDevice(InstalledDevice(L"PCI\\VEN_8086&DEV_4229&MI_01\\1", L"PCI\\VEN_8086&DEV_4229&MI_01",
                                    L"Adapter function", L"Net", GUID_DEVCLASS_NET),
                    kWlanDevice);
    for (const auto& [nth, code] : c.failures)
        sim::FailCall("CM_Get_DevNode_Status", nth, code);
    const std::wstring document = Document();
    // At least as many status calls as the last failing number show the injected failures were
    // reached.
    EXPECT_GE(sim::CallCount("CM_Get_DevNode_Status"), c.failures.back().first);
    const WirelessDeviceIDInfo& wlan = Record(&QVVOSK::Common::WirelessDevInfo::WLAN);
    EXPECT_EQ(wlan.DeviceInstancePath, kWlanDevice);
    EXPECT_EQ(wlan.FriendlyName, c.deviceName);
    std::vector<std::wstring> children;
    for (const WirelessDeviceIDInfo* child : wlan.Children)
        children.push_back(child->FriendlyName);
    EXPECT_EQ(children, c.children);
    // Parent='true' picks the radio's own device entry, leaving out its children.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device[Parent='true']/State"),
              c.state);
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/CurrentState"), c.state);
}

// The state is on whenever the adapter is taken and off when no device is left. A child whose
// status read fails is still listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceManagerStatus,
    ::testing::Values(
        // The first match vanished: it is passed for the adapter, which the walk takes.
        StatusCase{"VanishedMatchGivesWayToTheNextDevice",
                   true,
                   {{1, CR_NO_SUCH_DEVNODE}},
                   L"Intel(R) WiFi Link 5100",
                   L"on",
                   {L"Adapter function"}},
        // The only match vanished: the radio is off, as a disabled device.
        StatusCase{"VanishedOnlyMatchLeavesTheRadioOff", false, {{1, CR_NO_SUCH_DEVNODE}}, L"", L"off", {}},
        // The status of the adapter and of its child cannot be read: the configuration flags decide, and
        // without flags nothing says disabled.
        StatusCase{"StatusFailingTwiceLeavesTheFlagsToDecide",
                   false,
                   {{1, CR_FAILURE}, {2, CR_FAILURE}},
                   L"Intel(R) WiFi Link 5100",
                   L"on",
                   {L"Adapter function"}},
        // The child vanished while the walk read it: it is listed with the flags as they were left.
        StatusCase{"VanishedChildIsStillListed",
                   false,
                   {{2, CR_NO_SUCH_DEVNODE}},
                   L"Intel(R) WiFi Link 5100",
                   L"on",
                   {L"Adapter function"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceManagerWalk, RadioWithoutDeviceIsOffWithEmptyTexts) {
    WlanRadio();
    const std::wstring document = Document();
    // No device matches, so the DeviceManager entry still appears, with State off.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device/State"), L"off");
    // The friendly name is empty because there is no device to take it from.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device/FriendlyName"), L"");
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/CurrentState"), L"off");
}

TEST_F(DeviceManagerWalk, ChildrenAreOneFlatListWithoutHiddenOrUninstalledSubtrees) {
    SetRadios({MakeRadio(sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 0x8087, 0x07DA, 0, 0, 1)});
    // A hidden device (DN_NO_SHOW_IN_DM) with a child of its own. Neither it nor its child may be
    // listed.
    sim::Device hidden =
        std::move(InstalledDevice(L"USB\\VID_8087&PID_07DA&MI_05\\H", L"USB\\VID_8087&PID_07DA&MI_05",
                                  L"Hidden", L"HIDClass", GUID_DEVCLASS_HIDCLASS)
                      .Status(DN_DRIVER_LOADED | DN_STARTED | DN_NO_SHOW_IN_DM)
                      .Child(InstalledDevice(L"HID\\UNDER_HIDDEN\\1", L"HID\\VID_8087&PID_07DA",
                                             L"Below hidden", L"HIDClass", GUID_DEVCLASS_HIDCLASS)));
    // A device needing reinstall, with a child. Its whole subtree is left out.
    sim::Device notInstalled =
        std::move(InstalledDevice(L"USB\\VID_8087&PID_07DA&MI_06\\N", L"USB\\VID_8087&PID_07DA&MI_06",
                                  L"Needs reinstall", L"MEDIA", GUID_DEVCLASS_MEDIA)
                      .InstallState(CM_INSTALL_STATE_NEEDS_REINSTALL)
                      .Child(InstalledDevice(L"HID\\UNDER_UNINSTALLED\\1", L"HID\\VID_8087&PID_07DB",
                                             L"Below uninstalled", L"HIDClass", GUID_DEVCLASS_HIDCLASS)));
    // The radio device with an RFCOMM child, listed flat right after it.
    sim::Device radio = InstalledDevice(L"BTH\\MS_BTHBRB\\7&1", L"BTH\\MS_BTHBRB", L"Bluetooth Radio",
                                        L"Bluetooth", GUID_DEVCLASS_BLUETOOTH);
    radio.Child(InstalledDevice(L"BTH\\MS_RFCOMM\\8&1", L"BTH\\MS_RFCOMM", L"RFCOMM", L"Bluetooth",
                                GUID_DEVCLASS_BLUETOOTH));
    sim::PlugDevice(std::move(
        sim::Device(kBtDevice)
            .HardwareIds({L"USB\\VID_8087&PID_07DA&REV_0001", L"USB\\VID_8087&PID_07DA"})
            .Description(L"Intel Bluetooth")
            .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
            .InstallState(CM_INSTALL_STATE_INSTALLED)
            .Child(radio)
            .Child(hidden)
            .Child(notInstalled)
            .Child(InstalledDevice(L"USB\\VID_8087&PID_07DA&MI_07\\M", L"USB\\VID_8087&PID_07DA&MI_07",
                                   L"Audio", L"MEDIA", GUID_DEVCLASS_MEDIA))));
    const std::wstring document = Document();
    const WirelessDeviceIDInfo& bt = Record(&QVVOSK::Common::WirelessDevInfo::Bluetooth);
    // With no friendly name the walk takes the description.
    EXPECT_EQ(bt.FriendlyName, L"Intel Bluetooth") << "the description when there is no friendly name";
    std::vector<std::wstring> children;
    for (const WirelessDeviceIDInfo* child : bt.Children)
        children.push_back(child->FriendlyName);
    // Depth first and flat: a child comes before its own children, then its next sibling follows.
    // Radio, RFCOMM, then Audio, while the hidden and uninstalled subtrees are skipped whole.
    EXPECT_EQ(children, (std::vector<std::wstring>{L"Bluetooth Radio", L"RFCOMM", L"Audio"}));
    const WirelessDeviceIDInfo& first = *bt.Children.front();
    // The children take the radio's technology, power source (1 here) and state.
    EXPECT_EQ(first.TechnologyType, L"Bluetooth");
    EXPECT_EQ(first.PowerSource, 1);
    EXPECT_TRUE(first.CurrentState && first.bValid && first.EnabledByDeviceManager);
    // The parent's PNPID is the radio's id, matching the module's second hardware id rather than
    // its instance path.
    EXPECT_EQ(
        SelectText(document,
                   L"//Output/Data/Devices/Device/DeviceManager/Device/PNPID[../TechnologyType='Bluetooth' "
                   L"and ../Parent='true']"),
        L"USB\\VID_8087&PID_07DA");
    EXPECT_EQ(
        SelectText(document,
                   L"//Output/Data/Devices/Device/DeviceManager/Device/State[../TechnologyType='Bluetooth' "
                   L"and ../Parent='true']"),
        L"on");
    // A MEDIA-class device falls to the type OtherDevice.
    EXPECT_EQ(
        SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device[DeviceClass='MEDIA']/Type"),
        L"OtherDevice");
}

TEST_F(DeviceManagerWalk, WwanModuleWithNetChildKeepsItsChildren) {
    SetRadios({MakeRadio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 0, 0, 2)});
    PlugWwan(true);
    // A device under the usbcdcecm enumerator. It is not taken here, because the module already
    // has a Net child, so three children remain.
    sim::PlugDevice(InstalledDevice(L"USBCDCECM\\VBUS\\1", L"USB\\VID_F0E1&PID_9999", L"Virtual adapter",
                                    L"Net", GUID_DEVCLASS_NET)
                        .Enumerator(L"usbcdcecm"));
    const std::wstring document = Document();
    const WirelessDeviceIDInfo& wwan = Record(&QVVOSK::Common::WirelessDevInfo::WWAN);
    ASSERT_EQ(wwan.Children.size(), 3u);
    const WirelessDeviceIDInfo& modem = *wwan.Children.front();
    // The modem's port comes from AttachedTo in its driver key.
    EXPECT_EQ(modem.PortName, L"COM4") << "from the driver key";
    EXPECT_EQ(modem.TechnologyType, L"WWAN");
    // The second child is the GPS port, which carries the GPS technology in place of its module's
    // WWAN.
    const WirelessDeviceIDInfo& gps = **std::next(wwan.Children.begin());
    EXPECT_EQ(gps.TechnologyType, L"GPS");
    // COM7 appears in the port's name, and no AttachedTo value is given for it here.
    EXPECT_EQ(gps.PortName, L"COM7");
    EXPECT_EQ(
        SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device[DeviceClass='Modem']/Type"),
        L"ModemDevice");
    EXPECT_EQ(
        SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device[DeviceClass='Ports']/Type"),
        L"ComPortDevice");
    // The module, of class USB, is typed BusDevice.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device[Parent='true']/Type"),
              L"BusDevice");
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/WWANFeatures/SIMCardAccess"), L"false");
}

// A port of a module is a GPS port only when it is of class "Ports" (in any case) and its name holds " NMEA "
// as written, blanks included; any other function keeps its module's technology.
struct NmeaCase {
    // Shown in gtest output and used as the instantiated test's name.
    const char* name;
    // Class name of the port device; the GUID stays that of ports in every case.
    const wchar_t* className;
    // Friendly name of the port device.
    const wchar_t* friendlyName;
    // Technology the port is expected to get.
    const wchar_t* technology;
};

// Names the case in gtest output instead of printing its bytes.
void PrintTo(const NmeaCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceManagerNmeaPort : public DeviceManagerWalk, public ::testing::WithParamInterface<NmeaCase> {};

TEST_P(DeviceManagerNmeaPort, TakesGpsOnlyByItsRule) {
    const NmeaCase& c = GetParam();
    SetRadios({MakeRadio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 0, 0, 2)});
    // The module has a Net child first and the port second, so the port is always the last child.
    sim::PlugDevice(std::move(
        sim::Device(kWwanDevice)
            .HardwareIds({L"USB\\VID_1199&PID_68A3"})
            .Class(L"USB", GUID_DEVCLASS_USB)
            .InstallState(CM_INSTALL_STATE_INSTALLED)
            .Child(InstalledDevice(L"USB\\VID_1199&PID_68A3&MI_08\\6&3", L"USB\\VID_1199&PID_68A3&MI_08",
                                   L"Network Adapter", L"Net", GUID_DEVCLASS_NET))
            .Child(InstalledDevice(L"USB\\VID_1199&PID_68A3&MI_03\\6&2", L"USB\\VID_1199&PID_68A3&MI_03",
                                   c.friendlyName, c.className, GUID_DEVCLASS_PORTS))));
    Document();
    const WirelessDeviceIDInfo& wwan = Record(&QVVOSK::Common::WirelessDevInfo::WWAN);
    ASSERT_EQ(wwan.Children.size(), 2u);
    // The port is taken as GPS only under the rule stated above the case struct, otherwise it
    // keeps WWAN.
    EXPECT_EQ(wwan.Children.back()->TechnologyType, c.technology);
}

// The class comparison ignores case ("PORTS" passes). The name needs " NMEA " exactly: "Nmea",
// "NMEA" without the leading blank, or a Modem class each leave WWAN.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceManagerNmeaPort,
    ::testing::Values(NmeaCase{"NmeaPort", L"Ports", L"Modem NMEA Port (COM7)", L"GPS"},
                      NmeaCase{"ClassInOtherCase", L"PORTS", L"Modem NMEA Port (COM7)", L"GPS"},
                      NmeaCase{"WithoutNmea", L"Ports", L"Modem GPS Port (COM7)", L"WWAN"},
                      NmeaCase{"NmeaInOtherCase", L"Ports", L"Modem Nmea Port (COM7)", L"WWAN"},
                      NmeaCase{"NmeaWithoutBlanks", L"Ports", L"ModemNMEA Port (COM7)", L"WWAN"},
                      NmeaCase{"NmeaOfAModem", L"Modem", L"Modem NMEA Port (COM7)", L"WWAN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceManagerWalk, WwanModuleWithoutNetChildTakesTheVirtualBus) {
    SetRadios({MakeRadio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 0, 0, 2)});
    // No Net child, so the walk takes the virtual bus device.
    PlugWwan(false);
    sim::PlugDevice(InstalledDevice(L"USBCDCECM\\VBUS\\1", L"USB\\VID_F0E1&PID_9999", L"Virtual adapter",
                                    L"Net", GUID_DEVCLASS_NET)
                        .Enumerator(L"usbcdcecm"));
    Document();
    const WirelessDeviceIDInfo& wwan = Record(&QVVOSK::Common::WirelessDevInfo::WWAN);
    ASSERT_EQ(wwan.Children.size(), 3u);
    // The virtual adapter is appended after the module's own children.
    const WirelessDeviceIDInfo& adapter = *wwan.Children.back();
    EXPECT_EQ(adapter.FriendlyName, L"Virtual adapter");
    EXPECT_EQ(adapter.DeviceClass, L"Net");
    EXPECT_EQ(adapter.TechnologyType, L"WWAN");
    // It has no bus type, but the technology and power source (2) come from the radio.
    EXPECT_EQ(adapter.BusType, L"") << "the virtual bus has no bus type";
    EXPECT_EQ(adapter.PowerSource, 2);
}

TEST_F(DeviceManagerWalk, PortNamesAreOnlyComAndDigits) {
    SetRadios({MakeRadio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 0, 0, 2)});
    // The module's name holds "(COM..\y)", which is not COM followed by digits, so no port name is
    // taken from it.
    sim::Device module = std::move(sim::Device(kWwanDevice)
                                       .HardwareIds({L"USB\\VID_1199&PID_68A3"})
                                       .FriendlyName(L"x (COM..\\y)")
                                       .Class(L"USB", GUID_DEVCLASS_USB)
                                       .InstallState(CM_INSTALL_STATE_INSTALLED));
    // The modem's AttachedTo holds "COM4" followed by two dots, with no terminator. It is refused
    // in the same way, leaving the port name empty.
    module.Child(
        std::move(InstalledDevice(L"USB\\VID_1199&PID_68A3&MI_00\\6&1", L"USB\\VID_1199&PID_68A3&MI_00",
                                  L"Modem", L"Modem", GUID_DEVCLASS_MODEM)
                      .Driver(kModemDriver)
                      .DriverValue(L"AttachedTo", REG_SZ, {'C', 0, 'O', 0, 'M', 0, '4', 0, '.', 0, '.', 0})));
    sim::PlugDevice(module);
    Document();
    const WirelessDeviceIDInfo& wwan = Record(&QVVOSK::Common::WirelessDevInfo::WWAN);
    EXPECT_EQ(wwan.PortName, L"");
    ASSERT_EQ(wwan.Children.size(), 1u);
    EXPECT_EQ(wwan.Children.front()->PortName, L"");
    std::wstring port;
    // The open-key count is taken now so that only the reads below are counted.
    const std::size_t openKeys = sim::OpenRegistryKeyCount();
    // "COM12" is stored with 5 * sizeof(WCHAR) = 10 bytes, so no terminator is included.
    sim::SetRegistryValue(L"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + kModemDriver, L"AttachedTo",
                          REG_SZ, L"COM12", 5 * sizeof(WCHAR));
    EXPECT_EQ(WirelessPlusDM::GetComPort(kModemDriver, port), S_OK);
    EXPECT_EQ(port, L"COM12") << "a value stored without its terminator";
    // A driver key that does not exist returns the Win32 not-found error as an HRESULT.
    EXPECT_EQ(WirelessPlusDM::GetComPort(L"{none}\\0000", port), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // An empty driver key is refused before any registry access.
    EXPECT_EQ(WirelessPlusDM::GetComPort(L"", port), E_INVALIDARG);
    EXPECT_EQ(sim::OpenRegistryKeyCount(), openKeys) << "each driver key read is closed again";
}

struct EnumeratorCase {
    const char* name;
    // Only WWAN sits on USB; any other technology is put on SD.
    sim::RadioTechnology technology; // of the one radio, on USB (WWAN) or SD (WLAN)
    DWORD error;                     // 0: no failure injected
    HRESULT hr;
};

void PrintTo(const EnumeratorCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceManagerEnumerators : public DeviceManagerWalk,
                                 public ::testing::WithParamInterface<EnumeratorCase> {};

// Only a device set that cannot be listed for another reason than "no devices" fails the walk, and with it
// the command, whichever technology's walk meets it.
TEST_P(DeviceManagerEnumerators, NoDevicesIsNoFailure) {
    // No devices are plugged, so each walk finds nothing unless the listing call is failed.
    const bool wwan = GetParam().technology == sim::RadioTechnology::Wwan;
    SetRadios({MakeRadio(GetParam().technology, wwan ? sim::RadioBus::Usb : sim::RadioBus::Sd, 0x02D0, 0x4329,
                         0, 0, 0)});
    // Fails every SetupDiGetClassDevsW call with the case's error, whichever technology's walk
    // makes it.
    if (GetParam().error != 0)
        sim::FailAllCalls("SetupDiGetClassDevsW", GetParam().error);
    Document(GetParam().hr);
}

// ERROR_INVALID_DATA counts as an empty listing and gives S_OK. ERROR_GEN_FAILURE fails the
// command with Code(0x1012), for WLAN and WWAN alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceManagerEnumerators,
    ::testing::Values(
        EnumeratorCase{"NoEnumeratorListsDevices", sim::RadioTechnology::Wlan, 0, S_OK},
        EnumeratorCase{"InvalidData", sim::RadioTechnology::Wlan, ERROR_INVALID_DATA, S_OK},
        EnumeratorCase{"OtherError", sim::RadioTechnology::Wlan, ERROR_GEN_FAILURE, Code(0x1012)},
        EnumeratorCase{"WwanOtherError", sim::RadioTechnology::Wwan, ERROR_GEN_FAILURE, Code(0x1012)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceManagerWalk, RadioWithoutPnpIdMatchesNoDevice) {
    // A hand-built WLAN record whose bus type has no PNP id form.
    WirelessDeviceIDInfo record;
    record.TechnologyType = L"WLAN";
    record.BusType = L"Unknown(0x00000005)";
    record.bValid = true;
    PlugWlan();
    // Even with a matching adapter plugged, no id can be built, so the walk returns 0 and stores
    // neither an instance path nor a PNP id.
    EXPECT_EQ(m_wireless.EnumerateDMTreeForDevice(&record, QVVOSK::Common::kWlanEnumerators, 3), 0u);
    EXPECT_TRUE(record.DeviceInstancePath.empty());
    EXPECT_TRUE(record.PNPID.empty());
    // A null enumerator list gives 0x100B.
    EXPECT_EQ(m_wireless.EnumerateDMTreeForDevice(&record, nullptr, 3), 0x100Bu);
    // An enumerator count of 0 gives 0x1006.
    EXPECT_EQ(m_wireless.EnumerateDMTreeForDevice(&record, QVVOSK::Common::kWlanEnumerators, 0), 0x1006u);
}

TEST_F(DeviceManagerWalk, IsItThisDeviceComparesEachPieceWithoutCase) {
    bool is = false;
    // The first argument is split at "|" and each piece is compared whole, ignoring case; the
    // second piece matches here.
    EXPECT_EQ(WirelessPlusDM::IsItThisDevice(&is, L"A\\B|usb\\vid_1&pid_2", L"USB\\VID_1&PID_2"), S_OK);
    EXPECT_TRUE(is);
    // A longer id with the same start (&MI_00) is no match, so the comparison is not a prefix
    // test.
    EXPECT_EQ(WirelessPlusDM::IsItThisDevice(&is, L"A\\B|USB\\VID_1&PID_2&MI_00", L"USB\\VID_1&PID_2"), S_OK);
    EXPECT_FALSE(is);
    // An empty text on either side gives E_INVALIDARG.
    EXPECT_EQ(WirelessPlusDM::IsItThisDevice(&is, L"", L"X"), E_INVALIDARG);
    EXPECT_EQ(WirelessPlusDM::IsItThisDevice(&is, L"X", L""), E_INVALIDARG);
}

TEST_F(DeviceManagerWalk, WiMaxDeviceTest) {
    WirelessDeviceIDInfo record;
    record.PNPID = L"{12110a2a-bbcc-418b-b9f4-76099d720767}\\WIMAX\\1";
    // A PNP id under the braced enumerator used later in the walk counts as WiMAX.
    EXPECT_TRUE(m_wireless.IsWiMaxDevice(&record));
    record.PNPID = L"PCI\\VEN_8086&DEV_0180";
    EXPECT_FALSE(m_wireless.IsWiMaxDevice(&record)) << "an ordinary PNP id";
    record.DeviceClass = L"WiMAX";
    // With an ordinary PNP id, the class "WiMAX" alone is enough.
    EXPECT_TRUE(m_wireless.IsWiMaxDevice(&record));
}

class DeviceManagerWiMax : public DeviceManagerWalk, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceManagerWiMax, ChildlessWiMaxRadioTakesTheWiMaxDevicesWithThePolicy) {
    // The policy value is set only in the "On" case.
    if (GetParam())
        sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"LoadWiMaxNdisDeviceManually",
                              1);
    WlanRadio();
    // The WLAN adapter is classed WiMAX and has no children of its own.
    PlugWlan(L"WiMAX", kWiMaxClass);
    // The device under the WiMAX enumerator, with a child. Its enumerator is written in capitals,
    // while IsWiMaxDevice above was given it in lower case.
    sim::PlugDevice(std::move(InstalledDevice(L"{12110A2A-BBCC-418B-B9F4-76099D720767}\\WIMAX_NDIS\\1",
                                              L"WIMAX\\NDIS", L"WiMAX NDIS", L"Net", GUID_DEVCLASS_NET)
                                  .Enumerator(L"{12110A2A-BBCC-418B-B9F4-76099D720767}")
                                  .Child(InstalledDevice(L"WIMAX\\CHILD\\1", L"WIMAX\\CHILD", L"WiMAX child",
                                                         L"Net", GUID_DEVCLASS_NET))));
    Document();
    const WirelessDeviceIDInfo& wlan = Record(&QVVOSK::Common::WirelessDevInfo::WLAN);
    if (!GetParam()) {
        // Without the policy, the childless radio stays childless.
        EXPECT_TRUE(wlan.Children.empty());
        return;
    }
    std::vector<std::wstring> children;
    for (const WirelessDeviceIDInfo* child : wlan.Children)
        children.push_back(child->PNPID);
    // With the policy, the enumerator device's child is listed before the device itself, unlike
    // the parent-first order of the ordinary walk.
    EXPECT_EQ(children, (std::vector<std::wstring>{L"WIMAX\\CHILD", L"WIMAX\\NDIS"}));
}

// Runs the test with the policy off and on.
INSTANTIATE_TEST_SUITE_P(Policy, DeviceManagerWiMax, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "On" : "Off"); });

// With the policy on and no device under the WiMAX enumerator, a childless radio classed WiMAX gets no
// empty child: its device-manager part and its state stay what the device manager says.
TEST_F(DeviceManagerWalk, AWiMaxRadioWithoutWiMaxDevicesGetsNoChild) {
    sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"LoadWiMaxNdisDeviceManually", 1);
    WlanRadio();
    PlugWlan(L"WiMAX", kWiMaxClass);
    const std::wstring document = Document();
    EXPECT_TRUE(Record(&QVVOSK::Common::WirelessDevInfo::WLAN).Children.empty());
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/Device[2]/Parent"),
              L"<none>");
    // The state stays as the device manager reports it, on.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/CurrentState"), L"on");
}

// A second identical headset is refused as a child (its PNP id is listed already), but what lies below it is
// still listed.
TEST_F(DeviceManagerWalk, TheDescendantsOfADuplicateChildAreListed) {
    SetRadios({MakeRadio(sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 0x8087, 0x07DA, 0, 0, 1)});
    // Both headsets share one hardware id. Each gets an HID child whose hardware id differs by its
    // REV part.
    auto headset = [](const wchar_t* id, const wchar_t* hidId, const wchar_t* hidHardwareId) {
        return std::move(InstalledDevice(id, L"BTHENUM\\{0000110B}_VID&0001004C", L"Headset", L"MEDIA",
                                         GUID_DEVCLASS_MEDIA)
                             .Child(InstalledDevice(hidId, hidHardwareId, L"Headset controls", L"HIDClass",
                                                    GUID_DEVCLASS_HIDCLASS)));
    };
    sim::PlugDevice(
        std::move(sim::Device(kBtDevice)
                      .HardwareIds({L"USB\\VID_8087&PID_07DA"})
                      .Description(L"Intel Bluetooth")
                      .Class(L"Bluetooth", GUID_DEVCLASS_BLUETOOTH)
                      .InstallState(CM_INSTALL_STATE_INSTALLED)
                      .Child(headset(L"BTHENUM\\HEADSET\\1", L"HID\\HEADSET\\1", L"HID\\VID_004C&REV_1"))
                      .Child(headset(L"BTHENUM\\HEADSET\\2", L"HID\\HEADSET\\2", L"HID\\VID_004C&REV_2"))));
    Document();
    std::vector<std::wstring> children;
    for (const WirelessDeviceIDInfo* child : Record(&QVVOSK::Common::WirelessDevInfo::Bluetooth).Children)
        children.push_back(child->DeviceInstancePath);
    // The second headset is refused as a duplicate PNP id, but its HID child, with a new id, is
    // still listed.
    EXPECT_EQ(children,
              (std::vector<std::wstring>{L"BTHENUM\\HEADSET\\1", L"HID\\HEADSET\\1", L"HID\\HEADSET\\2"}));
}

TEST_F(DeviceManagerWalk, CommandsAndNames) {
    WlanRadio();
    VARIANT out;
    VariantInit(&out);
    // With no container, the global-change commands succeed and leave out empty.
    EXPECT_EQ(m_wireless.Get(QVVOSK::Common::kWirelessGlobalChanged, &out), S_OK) << "no container";
    EXPECT_EQ(out.vt, VT_EMPTY);
    EXPECT_EQ(m_wireless.Get(QVVOSK::Common::kWirelessGlobalChangedNoCache, &out), S_OK);
    EXPECT_EQ(out.vt, VT_EMPTY);
    // The numbered command returns a BSTR, which must be freed before out is reused.
    EXPECT_EQ(m_wireless.Get(QVVOSK::Common::kWirelessDeviceInfo, &out), S_OK)
        << "numbered commands still answer";
    EXPECT_EQ(out.vt, VT_BSTR);
    VariantClear(&out);
    // An unknown command number gives Code(0x1002).
    EXPECT_EQ(m_wireless.Get(0x1234, &out), Code(0x1002));
}

// Every device set is destroyed on every way out, whichever call fails (checked by the fixture).
struct FailureCase {
    // Shown in gtest output and used as the instantiated test's name.
    const char* name;
    // Simulated API call to fail.
    const char* function;
    // Error code the failing call returns.
    std::uint32_t code;
    // 0 fails every call; n fails only the nth call.
    unsigned nth;
};

// Names the case in gtest output instead of printing its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceManagerFailures : public DeviceManagerWalk, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DeviceManagerFailures, LeaveNoDeviceSetOpen) {
    // Two radios, an unrelated Ethernet device, the WLAN adapter, a WWAN module without a Net
    // child and the virtual bus. Together they send the walk down its matching, child and
    // virtual-bus paths.
    SetRadios({MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0),
               MakeRadio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 0, 0, 2)});
    sim::PlugDevice(InstalledDevice(L"PCI\\VEN_10EC&DEV_8168\\1", L"PCI\\VEN_10EC&DEV_8168", L"Ethernet",
                                    L"Net", GUID_DEVCLASS_NET));
    PlugWlan();
    PlugWwan(false);
    sim::PlugDevice(InstalledDevice(L"USBCDCECM\\VBUS\\1", L"USB\\VID_F0E1&PID_9999", L"Virtual adapter",
                                    L"Net", GUID_DEVCLASS_NET)
                        .Enumerator(L"usbcdcecm"));
    const FailureCase& c = GetParam();
    if (c.nth == 0)
        sim::FailAllCalls(c.function, c.code);
    else
        sim::FailCall(c.function, c.nth, c.code);
    VARIANT out;
    VariantInit(&out);
    // The result is not checked; the fixture's TearDown checks that no device set was left open.
    m_wireless.Get(QVVOSK::Common::kWirelessDeviceInfoPlusDM, &out);
    VariantClear(&out);
    // The call must have happened at least once, or the case tests nothing.
    EXPECT_GT(sim::CallCount(c.function), 0u);
}

// Each SetupDi and configuration-manager call the walk makes is failed on every call and, for
// some, only once at a given call number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceManagerFailures,
    ::testing::Values(FailureCase{"ClassDevsAlways", "SetupDiGetClassDevsW", ERROR_GEN_FAILURE, 0},
                      FailureCase{"ClassDevsSecond", "SetupDiGetClassDevsW", ERROR_GEN_FAILURE, 2},
                      FailureCase{"EnumAlways", "SetupDiEnumDeviceInfo", ERROR_GEN_FAILURE, 0},
                      FailureCase{"EnumThird", "SetupDiEnumDeviceInfo", ERROR_GEN_FAILURE, 3},
                      FailureCase{"PropertyAlways", "SetupDiGetDeviceRegistryPropertyW", ERROR_GEN_FAILURE,
                                  0},
                      FailureCase{"PropertyFifth", "SetupDiGetDeviceRegistryPropertyW", ERROR_GEN_FAILURE, 5},
                      FailureCase{"OpenAlways", "SetupDiOpenDeviceInfoW", ERROR_GEN_FAILURE, 0},
                      FailureCase{"ChildAlways", "CM_Get_Child", CR_FAILURE, 0},
                      FailureCase{"SiblingAlways", "CM_Get_Sibling", CR_FAILURE, 0},
                      FailureCase{"ParentAlways", "CM_Get_Parent", CR_FAILURE, 0},
                      FailureCase{"IdSizeAlways", "CM_Get_Device_ID_Size", CR_FAILURE, 0},
                      FailureCase{"IdAlways", "CM_Get_Device_IDW", CR_FAILURE, 0},
                      FailureCase{"StatusAlways", "CM_Get_DevNode_Status", CR_FAILURE, 0},
                      FailureCase{"StatusNoNode", "CM_Get_DevNode_Status", CR_NO_SUCH_DEVNODE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
