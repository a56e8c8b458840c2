// The log lines of the BIOS wireless reader and the device-manager walk, as a service whose policy asks for
// every level sees them in the debugger: the reader's named steps with their entry and exit lines, the texts
// of refused state elements, the getters' entry lines and the walk's PNP id line. Every test of this program
// sets that policy before anything logs, since the log is made once per process from the policy it finds.
#include "BIOSWireless2.h"
#include "Wireless.h"
#include "WirelessDeviceInfo.h"
#include "WirelessPlusDM.h"

#include <devguid.h>
#include <qvmodule.h>
#include <sim/bios.h>
#include <sim/devices.h>
#include <sim/process.h>
#include <sim/registry.h>

#include "brenlow_log_lines.h"
#include "qv_test.h"
#include "wireless_test_support.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// The program is Brenlow as far as its log is concerned: its product name chooses the policy key.
const qvp::ModuleIdentity g_identity(L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe",
                                     qvp::VersionResource{.fileVersion = {1, 0, 0, 1},
                                                          .productVersion = {1, 0, 0, 1},
                                                          .fileType = VFT_APP,
                                                          .strings = {{L"ProductName", L"Sarvex"}}});

// Two radios. The Bluetooth one has "maybe" in all four state texts, which gives the four refusal
// lines checked below. The GPS one has valid "on" texts. The getters reach them with codes 2 and
// 4, which the log names as GWIDS_WLESSTYPE_BT and GWIDS_WLESSTYPE_GPS.
const std::wstring kDocument =
    L"<GetWirelessDeviceInfoOutput><Output><Data><Devices>"
    L"<Device><TechnologyType>Bluetooth</TechnologyType><BusType>USB</BusType><VendorID>8087</VendorID>"
    L"<DeviceID>07DA</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID>"
    L"<PowerSource>1</PowerSource><CurrentState>maybe</CurrentState><LastRequestedState><WMI>maybe</WMI>"
    L"<F10>maybe</F10><HardwareButton>maybe</HardwareButton></LastRequestedState></Device>"
    L"<Device><TechnologyType>GPS</TechnologyType><BusType>USB</BusType><VendorID>1234</VendorID>"
    L"<DeviceID>00AB</DeviceID><SubVendorID>0</SubVendorID><SubSystemID>0</SubSystemID>"
    L"<PowerSource>2</PowerSource><CurrentState>on</CurrentState><LastRequestedState><WMI>on</WMI>"
    L"<F10>on</F10><HardwareButton>on</HardwareButton></LastRequestedState></Device>"
    L"</Devices></Data></Output></GetWirelessDeviceInfoOutput>";

// Every test here, including the parameterised refused-table tests that derive from it, gets the
// debugger log policy through this SetUp.
class ReaderLog : public wireless_test::WirelessSimTest {
protected:
    // The order matters. The policy is set before the base fixture's setup runs, because the log
    // is built once per process from whatever policy it finds first.
    void SetUp() override {
        sim::SetCurrentAccount(sim::Account::LocalSystem);
        // ASSERT stops the test if the policy cannot be set, since every later check reads the
        // debugger output.
        ASSERT_TRUE(brenlow_test::LogEveryLevelToTheDebugger());
        WirelessSimTest::SetUp();
    }
    // Whether the debugger saw the line "<function> : <message>".
    static bool Logged(const std::wstring& function, const std::wstring& message) {
        // Any count above zero passes. A line written by several calls still matches, but the test
        // cannot tell how often it was written.
        return brenlow_test::DebuggerLineCount(function, message) > 0;
    }
};

TEST_F(ReaderLog, TheReaderNamesItsStepsAndTheTextsItRefuses) {
    wireless_test::CannedBios bios;
    bios.Answer(kDocument);
    Brenlow::BIOSWireless2 reader;
    // Connect reads the canned document, so every step logged below runs inside this one call.
    ASSERT_TRUE(SUCCEEDED(reader.Connect(0)));
    // One refusal per state setter, each written under SetCommonWirelessEntries with the refused
    // text "maybe".
    for (const wchar_t* line :
         {L"FAILED to SetHWDeviceOn with maybe", L"FAILED to SetWMIOn with maybe",
          L"FAILED to SetF10Enabled with maybe", L"FAILED to SetButtonEnabled with maybe"})
        EXPECT_TRUE(Logged(L"BIOSWireless2::SetCommonWirelessEntries", line)) << std::wstring(line);
    // A radio seen for the first time has nothing to carry over (S_FALSE).
    const std::pair<const wchar_t*, const wchar_t*> steps[] = {
        {L"BIOSWireless2::SetStateData", L"hr: 0x00000000"},
        {L"BIOSWireless2::ProcessXmlData", L"hr: 0x00000000"},
        {L"BIOSWireless2::AddBluetoothEntry", L"hr: 0x00000000"},
        {L"BIOSWireless2::AddGpsEntry", L"hr: 0x00000000"},
        {L"BIOSWireless2::FindAndAssignInitialValuesEntry", L"hr: 0x00000001"},
        {L"BIOSWireless2::SetCommonWirelessEntries", L"hr: 0x00000000"}};
    // An empty message stands for the entry line. The exit line carries the step's HRESULT, which
    // is 0 except for FindAndAssignInitialValuesEntry.
    for (const auto& [step, exit] : steps) {
        EXPECT_TRUE(Logged(step, L"")) << std::wstring(step) << " entry";
        EXPECT_TRUE(Logged(step, exit)) << std::wstring(step) << " exit";
    }
    // Only the exit line of AddEntry is checked, not its entry line.
    EXPECT_TRUE(Logged(L"BIOSWireless2::AddEntry", L"hr: 0x00000000"));
}

// The getters log their radio code by name and the PNP id they were asked about, each in its own
// wording.
TEST_F(ReaderLog, TheGettersTellTheirRadioOnEntry) {
    wireless_test::CannedBios bios;
    bios.Answer(kDocument);
    Brenlow::BIOSWireless2 reader;
    ASSERT_TRUE(SUCCEEDED(reader.Connect(0)));
    BYTE code = 0;
    std::wstring text;
    // The PNP ids are built from the document's vendor and device ids, e.g. VendorID 8087 and
    // DeviceID 07DA give USB\VID_8087&PID_07DA.
    EXPECT_EQ(reader.GetBusTypeCode(2, L"USB\\VID_8087&PID_07DA", &code), S_OK);
    EXPECT_EQ(reader.GetBusType(4, L"USB\\VID_1234&PID_00AB", &text), S_OK);
    EXPECT_EQ(reader.GetPortName(4, L"USB\\VID_1234&PID_00AB", &text), S_OK);
    EXPECT_EQ(reader.GetFriendlyName(2, L"USB\\VID_8087&PID_07DA", &text), S_OK);
    // The texts differ between getters. GetBusTypeCode writes "PNPID:", the others write
    // "sPNPID:", and GetFriendlyName writes "TechnologyTypeCode" without the leading "e". Each
    // expectation matches its getter's text exactly.
    EXPECT_TRUE(Logged(L"BIOSWireless2::GetBusTypeCode",
                       L"eTechnologyTypeCode: GWIDS_WLESSTYPE_BT, PNPID: USB\\VID_8087&PID_07DA"));
    EXPECT_TRUE(Logged(L"BIOSWireless2::GetBusType",
                       L"eTechnologyTypeCode: GWIDS_WLESSTYPE_GPS, sPNPID: USB\\VID_1234&PID_00AB"));
    EXPECT_TRUE(Logged(L"BIOSWireless2::GetPortName",
                       L"eTechnologyTypeCode: GWIDS_WLESSTYPE_GPS, sPNPID: USB\\VID_1234&PID_00AB"));
    EXPECT_TRUE(Logged(L"BIOSWireless2::GetFriendlyName",
                       L"TechnologyTypeCode: GWIDS_WLESSTYPE_BT, sPNPID: USB\\VID_8087&PID_07DA"));
    // GetFriendlyName is the only getter whose exit line is also checked here.
    EXPECT_TRUE(Logged(L"BIOSWireless2::GetFriendlyName", L"hr: 0x00000000"));
}

TEST_F(ReaderLog, TheWalkTellsThePnpIdItComparesWith) {
    // The radio's sixth MakeRadio argument (0x1111) comes before the fifth (0x8086) in the logged
    // SUBSYS part, giving SUBSYS_11118086.
    wireless_test::SetRadios({wireless_test::MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086,
                                                       0x4229, 0x8086, 0x1111, 0)});
    // A zero result from PlugDevice stops the test, since the walk would then have no device to
    // compare.
    ASSERT_NE(0u, sim::PlugDevice(wireless_test::InstalledDevice(L"PCI\\VEN_8086&DEV_4229\\1",
                                                                 L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086",
                                                                 L"WiFi Link", L"Net", GUID_DEVCLASS_NET)));
    QVVOSK::Common::WirelessPlusDM wireless;
    VARIANT out;
    VariantInit(&out);
    // Getting this command runs the device-manager walk that writes the PNP id line. The output
    // document itself is only freed.
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessDeviceInfoPlusDM, &out), S_OK);
    VariantClear(&out);
    // The logged id has no instance suffix: it is the radio's own id, not the device's instance
    // path.
    EXPECT_TRUE(Logged(L"QVVOSK::Common::WirelessPlusDM::EnumerateDMTreeForDevice",
                       L"PNPID: PCI\\VEN_8086&DEV_4229&SUBSYS_11118086"));
}

// The reader's kitchen steps and look-ups write their own entry and exit lines.
TEST_F(ReaderLog, TheKitchenStepsAndTheLookUpsAreTraced) {
    wireless_test::CannedBios bios;
    bios.Answer(kDocument);
    Brenlow::BIOSWireless2 reader;
    ASSERT_TRUE(SUCCEEDED(reader.Connect(0))); // opens the kitchen
    std::wstring id;
    // A valid out pointer gives S_OK and a plain exit line.
    EXPECT_EQ(reader.GetPNPID(2, &id), S_OK);
    // A null out pointer writes an extra "NULL value." line before the exit line. Both carry
    // E_POINTER (0x80004003).
    EXPECT_EQ(reader.GetPNPID(2, nullptr), E_POINTER);
    bool on = false;
    // Radio code 3 gives E_NOINTERFACE. The test expects GetWirelessPtr's exit with 0x80004002 as
    // well as one with S_OK.
    EXPECT_EQ(reader.GetPresent(3, nullptr, &on), E_NOINTERFACE);
    EXPECT_EQ(reader.StopListeningForEvents(), S_OK);
    // Release writes only an entry line among those checked.
    reader.Release();
    const std::pair<const wchar_t*, const wchar_t*> lines[] = {
        {L"BIOSWireless2::OpenKitchen", L""},
        {L"BIOSWireless2::OpenKitchen", L"hr: 0x00000000"},
        {L"BIOSWireless2::GetPNPID", L""},
        {L"BIOSWireless2::GetPNPID", L"hr: 0x00000000"},
        {L"BIOSWireless2::GetPNPID", L"NULL value. hr: 0x80004003"},
        {L"BIOSWireless2::GetPNPID", L"hr: 0x80004003"},
        {L"BIOSWireless2::GetWirelessPtr", L""},
        {L"BIOSWireless2::GetWirelessPtr", L"hr: 0x00000000"},
        {L"BIOSWireless2::GetWirelessPtr", L"hr: 0x80004002"},
        {L"BIOSWireless2::Release", L""}};
    // Each expected line is looked up on its own, so the order in which they were logged is not
    // checked.
    for (const auto& [function, line] : lines)
        EXPECT_TRUE(Logged(function, line)) << std::wstring(function) << L": " << std::wstring(line);
}

// A BIOS table read that the BIOS refuses is logged under the name of the read that asked for it.
struct TableCase {
    // Shown in gtest output and used as the instantiated test's name.
    const char* name;
    // The kind of BIOS the machine is given.
    sim::BiosKind kind;
    // BIOS function number that is made to fail; the log shows it in hex with an "h" suffix.
    DWORD function;
    // The function name the refusal is expected under.
    const wchar_t* reader;
    // The exact message expected.
    const wchar_t* line;
};

// Names the case in gtest output instead of printing its bytes.
void PrintTo(const TableCase& c, std::ostream* os) {
    *os << c.name;
}

// Deriving from ReaderLog gives these cases the same log policy and setup order.
class RefusedTable : public ReaderLog, public ::testing::WithParamInterface<TableCase> {};

TEST_P(RefusedTable, IsLoggedUnderItsReadersName) {
    const TableCase& c = GetParam();
    wireless_test::SetRadios({wireless_test::MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086,
                                                       0x4229, 0x8086, 0x1111, 0)},
                             c.kind);
    QVVOSK::Common::CWireless wireless;
    // The first refresh must succeed so that the BIOS interface is known before a reply is
    // injected.
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessRefresh, nullptr), S_OK); // the interface is known
    // From here the given function number answers with error 9, while the earlier refresh is left
    // untouched.
    sim::InjectBiosReply(1, c.function, 1, 9);
    // The BIOS error 9 comes back with the severity bit set: 9 becomes 0x80000009.
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessRefresh, nullptr), static_cast<HRESULT>(0x80000009));
    EXPECT_TRUE(Logged(c.reader, c.line)) << std::wstring(c.reader);
}

// The Wireless4 BIOS reads function 27 (1Bh). A legacy BIOS reads 5 (05h) for states and 14 (0Eh)
// for devices. Each refusal is logged under the read that made it.
INSTANTIATE_TEST_SUITE_P(
    Tables, RefusedTable,
    ::testing::Values(TableCase{"Wireless4", sim::BiosKind::Wireless4, 27,
                                L"QVVOSK::Common::CWireless::GetDeviceInfoW4FromBIOS",
                                L"Error 0x00000009 from BIOS WMI call Read/1Bh while getting Wireless info"},
                      TableCase{"LegacyState", sim::BiosKind::Legacy, 5,
                                L"QVVOSK::Common::CWireless::GetDeviceStateLegacyFromBIOS",
                                L"Error 0x00000009 from BIOS WMI call Read/05h while getting Wireless info"},
                      TableCase{"LegacyDevices", sim::BiosKind::Legacy, 14,
                                L"QVVOSK::Common::CWireless::GetDeviceInfoLegacyFromBIOS",
                                L"Error 0x00000009 from BIOS WMI call Read/0Eh while getting Wireless info"}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

// An early return writes the exit line too, with the values the function ends with.
TEST_F(ReaderLog, EveryReturnWritesTheExitLineWithTheFinalValues) {
    INT32 code = 0;
    // A null out pointer returns E_POINTER, and the exit line still names the code the function
    // ends with: UNKNOWN.
    EXPECT_EQ(Brenlow::BIOSWireless2::TechTypeCodeFromString(L"GPS", nullptr), E_POINTER);
    // Lower-case "wwan" is accepted and maps to GWIDS_WLESSTYPE_WWAN.
    EXPECT_EQ(Brenlow::BIOSWireless2::TechTypeCodeFromString(L"wwan", &code), S_OK);
    Brenlow::WirelessDeviceInfo record;
    // An unrecognised bus text fails with E_FAIL and leaves the code at 0, which the log prints as
    // "? (0)".
    EXPECT_EQ(record.SetBusType(L"isa"), E_FAIL);
    // "usb" maps to GWIDS_REC_ID_USB, logged with its number 2.
    EXPECT_EQ(record.SetBusType(L"usb"), S_OK);
    QVVOSK::Common::CWireless wireless;
    // Three bytes are too short. The return is kVoskBadArgument, which the exit line shows as
    // 0x00001006.
    EXPECT_EQ(wireless.SaveDeviceInfoW4ToStructs(std::vector<BYTE>(3)), QVVOSK::Common::kVoskBadArgument);
    const std::pair<const wchar_t*, const wchar_t*> exits[] = {
        {L"BIOSWireless2::TechTypeCodeFromString", L"hr: 0x80004003, eTechTypeCode: GWIDS_WLESSTYPE_UNKNOWN"},
        {L"BIOSWireless2::TechTypeCodeFromString", L"hr: 0x00000000, eTechTypeCode: GWIDS_WLESSTYPE_WWAN"},
        {L"Brenlow::WirelessDeviceInfo::SetBusType", L"hr: 0x80004005, _BusTypeCode: ? (0)"},
        {L"Brenlow::WirelessDeviceInfo::SetBusType", L"hr: 0x00000000, _BusTypeCode: GWIDS_REC_ID_USB (2)"},
        {L"QVVOSK::Common::CWireless::SaveDeviceInfoW4ToStructs", L"eRetCode: 0x00001006"}};
    // Every early return above must still have written its exit line with the final values.
    for (const auto& [function, exit] : exits)
        EXPECT_TRUE(Logged(function, exit)) << std::wstring(function) << L": " << std::wstring(exit);
}

} // namespace
