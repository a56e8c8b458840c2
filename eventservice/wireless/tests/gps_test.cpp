// GPS receivers from the device manager: which devices count as receivers, how they are matched with the
// radios the BIOS lists, and the parsing of their ids and port names.
#include "CommonGIT.h"
#include "WirelessPlusGPS.h"

#include <devguid.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/faults.h>

#include "qv_test.h"
#include "wireless_test_support.h"

#include <string>
#include <thread>
#include <vector>

using QVVOSK::Common::WirelessDeviceIDInfo;
using QVVOSK::Common::WirelessPlusGPS;

using namespace wireless_test;

namespace {

// Instance id of a USB serial function with vendor 1199 and product 68A3; kSerialIds is its
// hardware-id string.
const std::wstring kSerial = L"USB\\VID_1199&PID_68A3&MI_03\\6&2A1B&0&0003";
const std::wstring kSerialIds = L"USB\\VID_1199&PID_68A3&REV_0006&MI_03";

// Every radio made here is on USB with zero subvendor and subsystem, so only vendor, device and
// power source tell radios apart.
sim::BiosRadio Radio(sim::RadioTechnology technology, std::uint16_t vendor, std::uint16_t device,
                     std::uint8_t powerSource) {
    return MakeRadio(technology, sim::RadioBus::Usb, vendor, device, 0, 0, powerSource);
}

// A device installed in the Ports class, the class the receiver search finds it through.
sim::Device Port(const std::wstring& instanceId, const std::wstring& hardwareIds, const std::wstring& name) {
    return InstalledDevice(instanceId, hardwareIds, name, L"Ports", GUID_DEVCLASS_PORTS);
}

class GpsFromDeviceManager : public WirelessSimTest {
protected:
    // Each test must close every device info set it opened; a leaked set fails the test here.
    void TearDown() override {
        EXPECT_EQ(sim::OpenDeviceInfoSetCount(), 0u);
        WirelessSimTest::TearDown();
    }
    // Builds the document with device-manager detail and answers the GPS list.
    std::vector<WirelessDeviceIDInfo> Gps() {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(m_wireless.Get(QVVOSK::Common::kWirelessDeviceInfoPlus, &out), S_OK);
        // Kept so tests can look for the DeviceManager text in the document as well as in the
        // records.
        m_document = out.vt == VT_BSTR ? out.bstrVal : L"";
        VariantClear(&out);
        std::vector<WirelessDeviceIDInfo> gps;
        // Copies the records, since the GPS list holds pointers owned by m_wireless.
        for (const WirelessDeviceIDInfo* record : m_wireless.DevInfo()->GPS)
            gps.push_back(*record);
        return gps;
    }
    WirelessPlusGPS m_wireless;
    std::wstring m_document;
};

TEST_F(GpsFromDeviceManager, NmeaPortWithoutPeerIsNotAddedAndTheSearchGoesOn) {
    // The BIOS lists only its GPS radio, 1546:01A7, so the first port, with ids 1199:68A3, has no
    // matching radio and must be skipped.
    SetRadios({Radio(sim::RadioTechnology::Gps, 0x1546, 0x01A7, 3)});
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    sim::PlugDevice(
        Port(L"USB\\VID_1546&PID_01A7\\1", L"USB\\VID_1546&PID_01A7&REV_0100", L"u-blox GPS NMEA (COM9)"));
    const auto gps = Gps();
    // Only one record results: the BIOS receiver takes port, PNPID and friendly name from the
    // u-blox device, and keeps power source 3 from the BIOS.
    ASSERT_EQ(gps.size(), 1u) << "the BIOS's own receiver, updated from the second device";
    EXPECT_EQ(gps[0].PortName, L"COM9");
    EXPECT_EQ(gps[0].PNPID, L"USB\\VID_1546&PID_01A7&REV_0100");
    EXPECT_EQ(gps[0].FriendlyName, L"u-blox GPS NMEA (COM9)");
    EXPECT_EQ(gps[0].PowerSource, 3);
}

// A function of a listed WWAN module takes the module's states (its current state among them); whether it is
// enabled is the device manager's word.
struct ModuleCase {
    const char* name;
    // F10 state given to the WWAN module in the simulated BIOS.
    bool moduleF10;
    // Whether the NMEA port is enabled in the device manager.
    bool portEnabled;
};

// Lets the test output show a case by its name.
void PrintTo(const ModuleCase& c, std::ostream* os) {
    *os << c.name;
}

class GpsOfAWwanModule : public GpsFromDeviceManager, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(GpsOfAWwanModule, IsAddedWithTheModulesStates) {
    const ModuleCase& c = GetParam();
    sim::BiosRadio wwan = Radio(sim::RadioTechnology::Wwan, 0x1199, 0x68A3, 2);
    wwan.f10 = c.moduleF10;
    SetRadios({wwan, Radio(sim::RadioTechnology::Gps, 0x1546, 0x01A7, 3)});
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    // Disabling the port in the device manager must not stop it from being added; it only changes
    // EnabledByDeviceManager.
    if (!c.portEnabled) {
        ASSERT_TRUE(sim::SetDeviceEnabled(kSerial, false));
    }
    sim::PlugDevice(Port(L"USB\\VID_1546&PID_01A7\\1", L"USB\\VID_1546&PID_01A7", L"u-blox GPS NMEA (COM9)"));
    const auto gps = Gps();
    ASSERT_EQ(gps.size(), 2u);
    // The added receiver comes after the BIOS's own GPS record.
    const WirelessDeviceIDInfo& added = gps[1];
    EXPECT_EQ(added.TechnologyType, L"GPS");
    EXPECT_EQ(added.PortName, L"COM5");
    // Power source 2 is the WWAN module's, taken from the matching radio.
    EXPECT_EQ(added.PowerSource, 2);
    EXPECT_EQ(added.BusType, L"USB");
    // Both F10 and CurrentState follow the module's F10 setting, so a module turned off in setup
    // gives an off receiver.
    EXPECT_EQ(added.F10, c.moduleF10);
    EXPECT_EQ(added.CurrentState, c.moduleF10);
    EXPECT_TRUE(added.bValid);
    EXPECT_EQ(added.EnabledByDeviceManager, c.portEnabled);
    EXPECT_EQ(added.DeviceClass, L"Ports");
    // The u-blox device plugged after the port was never used to fill the BIOS receiver, showing
    // the search stopped once the port was added.
    EXPECT_TRUE(gps[0].PortName.empty()) << "the search ended at the first receiver added";
    EXPECT_NE(m_document.find(L"<PortName><![CDATA[COM5]]></PortName>"), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpsOfAWwanModule,
                         ::testing::Values(ModuleCase{"ModuleOffInSetup", false, true},
                                           ModuleCase{"ModuleOnPortDisabled", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that the BIOS's own GPS radio is not looks for its module among the WWAN, then the WLAN, then
// the Bluetooth radios, and takes the first with its ids: that radio's power source shows whose it is.
struct PeerCase {
    const char* name;
    // The WWAN, WLAN and Bluetooth radios get power sources 2, 4 and 5 respectively, so the power
    // source shows which radio was chosen.
    bool wwan, wlan, bluetooth; // which radios have the receiver's ids (on power sources 2, 4, 5)
    int powerSource;
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class GpsPeer : public GpsFromDeviceManager, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(GpsPeer, IsLookedForInTheOrderWwanWlanBluetooth) {
    const PeerCase& c = GetParam();
    // The BIOS GPS radio has ids that differ from the port's, so the port can only be added
    // through a peer.
    std::vector<sim::BiosRadio> radios = {Radio(sim::RadioTechnology::Gps, 0x1546, 0x01A7, 3)};
    if (c.wwan)
        radios.push_back(Radio(sim::RadioTechnology::Wwan, 0x1199, 0x68A3, 2));
    if (c.wlan)
        radios.push_back(Radio(sim::RadioTechnology::Wlan, 0x1199, 0x68A3, 4));
    if (c.bluetooth)
        radios.push_back(Radio(sim::RadioTechnology::Bluetooth, 0x1199, 0x68A3, 5));
    SetRadios(radios);
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    const auto gps = Gps();
    ASSERT_EQ(gps.size(), 2u);
    EXPECT_EQ(gps[1].PortName, L"COM5");
    // In WwanAndBluetooth, for example, WWAN is found first and gives 2; in WlanAndBluetooth, WLAN
    // comes before Bluetooth and gives 4.
    EXPECT_EQ(gps[1].PowerSource, c.powerSource);
}

INSTANTIATE_TEST_SUITE_P(Radios, GpsPeer,
                         ::testing::Values(PeerCase{"AllThree", true, true, true, 2},
                                           PeerCase{"WlanAndBluetooth", false, true, true, 4},
                                           PeerCase{"WwanAndBluetooth", true, false, true, 2},
                                           PeerCase{"BluetoothOnly", false, false, true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReceiverCase {
    const char* name;
    // Text appended to the first GPS module id.
    std::wstring idSuffix; // after the maker's first GPS module id
    bool prefixOnly;       // the id without its last character
    std::wstring friendlyName;
    DWORD installState;
    bool biosGps;
    // Whether a receiver record must result from this device.
    bool added;
    // The port name the added record must carry.
    std::wstring port;
};

void PrintTo(const ReceiverCase& c, std::ostream* os) {
    *os << c.name;
}

class GpsReceiver : public GpsFromDeviceManager, public ::testing::WithParamInterface<ReceiverCase> {};

// One device of the maker's GPS module, on a BIOS that lists a WWAN module with the device's ids (and a GPS
// receiver or not).
TEST_P(GpsReceiver, IsRecognisedAndMatched) {
    const ReceiverCase& c = GetParam();
    WirelessDeviceIDInfo module;
    // The first module id is parsed to get the vendor and device the BIOS WWAN radio must carry.
    ASSERT_EQ(m_wireless.ParsePNPID(QVVOSK::Common::kGpsModuleIds[0], &module), S_OK);
    std::wstring id = QVVOSK::Common::kGpsModuleIds[0];
    WORD device = module.DeviceID;
    // With the id's last character dropped, the device id is shifted right by 4 to match. For
    // example, 0x68A3 would become 0x068A.
    if (c.prefixOnly) {
        id.pop_back();
        device = static_cast<WORD>(device >> 4);
    }
    id += c.idSuffix;
    std::vector<sim::BiosRadio> radios = {Radio(sim::RadioTechnology::Wwan, module.VendorID, device, 2)};
    if (c.biosGps)
        radios.push_back(Radio(sim::RadioTechnology::Gps, 0x1546, 0x01A7, 3));
    SetRadios(radios);
    sim::PlugDevice(sim::Device(id + L"\\7&1")
                        .HardwareIds({id})
                        .FriendlyName(c.friendlyName)
                        .Class(L"Ports", GUID_DEVCLASS_PORTS)
                        .InstallState(c.installState));
    const auto gps = Gps();
    // The count is the BIOS's own GPS record, if listed, plus the one for this device if it counts
    // as a receiver.
    ASSERT_EQ(gps.size(), (c.biosGps ? 1u : 0u) + (c.added ? 1u : 0u));
    if (c.added) {
        EXPECT_EQ(gps.back().PortName, c.port);
    }
}

// Cases: "gPs" in the hardware ids, in any case, makes a receiver even with a modem name. An NMEA
// name needs a COM part, and the device must be installed (install state 0). A COM part that is
// not digits still adds the device, but with an empty port. Without a BIOS GPS radio, only a full
// module id is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpsReceiver,
    ::testing::Values(
        ReceiverCase{"GpsInHardwareIds", L"&MI_02&gPs", false, L"Modem function", 0, true, true, L""},
        ReceiverCase{"NmeaAndCom", L"&MI_02", false, L"NMEA port (COM12)", 0, true, true, L"COM12"},
        ReceiverCase{"NmeaWithoutCom", L"&MI_02", false, L"NMEA port", 0, true, false, L""},
        ReceiverCase{"NotInstalled", L"&MI_02", false, L"NMEA port (COM12)", 1, true, false, L""},
        ReceiverCase{"PortThatIsNoPort", L"&MI_02", false, L"NMEA x (COM..\\y)", 0, true, true, L""},
        ReceiverCase{"BiosWithoutGpsTakesTheMakersModule", L"&MI_02", false, L"NMEA (COM3)", 0, false, true,
                     L"COM3"},
        ReceiverCase{"BiosWithoutGpsOnlyPrefixOfTheModuleId", L"", true, L"NMEA (COM3)", 0, false, false,
                     L""}),
    [](const auto& info) { return std::string(info.param.name); });

// With no BIOS GPS radio, an NMEA port is skipped even though a WWAN radio has its ids.
TEST_F(GpsFromDeviceManager, BiosWithoutGpsSkipsOtherReceiversEvenWithAPeer) {
    SetRadios({Radio(sim::RadioTechnology::Wwan, 0x1199, 0x68A3, 2)});
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    EXPECT_TRUE(Gps().empty());
}

TEST_F(GpsFromDeviceManager, NoSearchWithoutDeviceManagerDetail) {
    SetRadios(
        {Radio(sim::RadioTechnology::Wwan, 0x1199, 0x68A3, 2), Radio(sim::RadioTechnology::Gps, 1, 2, 3)});
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(m_wireless.Get(QVVOSK::Common::kWirelessDeviceInfo, &out), S_OK);
    VariantClear(&out);
    EXPECT_EQ(m_wireless.DevInfo()->GPS.size(), 1u);
    // The plain device-info command never enumerates the device manager, so only the BIOS GPS
    // record is present.
    EXPECT_EQ(sim::CallCount("SetupDiGetClassDevsW"), 0u);
}

TEST_F(GpsFromDeviceManager, FailedDeviceSetsAreSkipped) {
    SetRadios(
        {Radio(sim::RadioTechnology::Wwan, 0x1199, 0x68A3, 2), Radio(sim::RadioTechnology::Gps, 1, 2, 3)});
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    // The second enumeration fails. Searching goes on, and the fifth table entry, the Ports class
    // with "USB", finds the port, after which the sixth entry is not tried, giving 5 calls.
    sim::FailCall("SetupDiGetClassDevsW", 2, ERROR_GEN_FAILURE); // the sensors class with "USB"
    const auto gps = Gps();
    EXPECT_EQ(gps.size(), 2u) << "found with the ports class";
    EXPECT_EQ(sim::CallCount("SetupDiGetClassDevsW"), 5u);
}

// Two readings of the device document at the same time, each on its own thread with its own object.
TEST_F(GpsFromDeviceManager, ConcurrentReadingsEachFindTheReceiver) {
    SetRadios(
        {Radio(sim::RadioTechnology::Wwan, 0x1199, 0x68A3, 2), Radio(sim::RadioTechnology::Gps, 1, 2, 3)});
    sim::PlugDevice(Port(kSerial, kSerialIds, L"Sierra NMEA Port (COM5)"));
    // One slot per thread, so the threads write to separate elements.
    std::vector<size_t> found(4, 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < found.size(); ++i)
        threads.emplace_back([&found, i] {
            // Each thread sets up COM for itself before using the object.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            {
                WirelessPlusGPS wireless;
                VARIANT out;
                VariantInit(&out);
                if (wireless.Get(QVVOSK::Common::kWirelessDeviceInfoPlus, &out) == S_OK)
                    found[i] = wireless.DevInfo()->GPS.size();
                VariantClear(&out);
            }
            CoUninitialize();
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(found, std::vector<size_t>(4, 2u));
}

TEST_F(GpsFromDeviceManager, SearchTableIsBuiltOnceInItsOrder) {
    const auto& table = WirelessPlusGPS::GpsSearchTable();
    // Two device classes, each with three enumerators; table[3] is the Ports class GUID.
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[0].classText, L"{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
    EXPECT_EQ(table[3].classText, L"{4D36E978-E325-11CE-BFC1-08002BE10318}");
    const wchar_t* enumerators[] = {L"QV", L"USB", L"usbcdcacm"};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(table[i].enumerator, enumerators[i % 3]);
    // A second call returns the same object, so the table is built once and shared.
    EXPECT_EQ(&WirelessPlusGPS::GpsSearchTable(), &table);
}

struct PnpCase {
    const char* name;
    std::wstring text;
    HRESULT hr;
    WORD vendor, device;
    std::wstring pnpId;
};

void PrintTo(const PnpCase& c, std::ostream* os) {
    *os << c.name;
}

class GpsParsePnpId : public GpsFromDeviceManager, public ::testing::WithParamInterface<PnpCase> {};

TEST_P(GpsParsePnpId, ReadsIdsFromTheChosenPiece) {
    const PnpCase& c = GetParam();
    WirelessDeviceIDInfo record;
    EXPECT_EQ(m_wireless.ParsePNPID(c.text, &record), c.hr);
    if (SUCCEEDED(c.hr)) {
        EXPECT_EQ(record.VendorID, c.vendor);
        EXPECT_EQ(record.DeviceID, c.device);
        EXPECT_EQ(record.PNPID, c.pnpId);
    }
}

// Ids are taken from the first '|'-separated piece that has them. A PCI VEN/DEV id succeeds but
// leaves vendor and device at 0. A leading bar keeps the whole text as PNPID. Empty text, a
// five-digit vendor or a non-hex product give E_INVALIDARG, and no id piece at all gives E_FAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, GpsParsePnpId,
    ::testing::Values(PnpCase{"UsbPieces", L"USB\\VID_1199&PID_68A3&MI_03|USB\\Class_02", S_OK, 0x1199,
                              0x68A3, L"USB\\VID_1199&PID_68A3&MI_03"},
                      PnpCase{"SecondPiece", L"ACPI\\GPS0001|USB\\vid_1546&pid_01a7", S_OK, 0x1546, 0x01A7,
                              L"USB\\vid_1546&pid_01a7"},
                      PnpCase{"PciVenDev", L"PCI\\VEN_8086&DEV_4229", S_OK, 0, 0, L"PCI\\VEN_8086&DEV_4229"},
                      PnpCase{"LeadingBarIsTakenWhole", L"|USB\\VID_0001&PID_0002", S_OK, 1, 2,
                              L"|USB\\VID_0001&PID_0002"},
                      PnpCase{"NoIdPiece", L"ACPI\\GPS0001|ROOT\\X", E_FAIL, 0, 0, L""},
                      PnpCase{"Empty", L"", E_INVALIDARG, 0, 0, L""},
                      PnpCase{"VendorAboveAWord", L"USB\\VID_11990&PID_68A3", E_INVALIDARG, 0, 0, L""},
                      PnpCase{"ProductNotHex", L"USB\\VID_1199&PID_68G3", E_INVALIDARG, 0, 0, L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpsFromDeviceManager, ComPortNameIsOnlyComAndDigits) {
    // Only upper-case COM followed by one to three digits counts, and the first match wins. A
    // missing closing parenthesis is accepted.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {{L"GPS NMEA Port (COM7)", L"COM7"},
                                                               {L"Port (COM123)", L"COM123"},
                                                               {L"Port (COM1234)", L""},
                                                               {L"Port (COM..\\y)", L""},
                                                               {L"Port (com7)", L""},
                                                               {L"Port (COM7", L"COM7"},
                                                               {L"x (COM3) and (COM4)", L"COM3"},
                                                               {L"No port", L""}};
    for (const auto& [name, port] : cases) {
        // Starting from "old" shows that a failed parse clears the output to empty while answering
        // S_FALSE.
        std::wstring out = L"old";
        const HRESULT hr = WirelessPlusGPS::ParseComPortName(name, out);
        EXPECT_EQ(out, port) << name;
        EXPECT_EQ(hr, *port ? S_OK : S_FALSE) << name;
    }
    std::wstring out;
    // Empty input is rejected with E_INVALIDARG rather than S_FALSE.
    EXPECT_EQ(WirelessPlusGPS::ParseComPortName(L"", out), E_INVALIDARG);
}

} // namespace
