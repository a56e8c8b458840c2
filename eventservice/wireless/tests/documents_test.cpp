// The wireless device and state documents: whole documents byte for byte on a Wireless4 and a legacy BIOS,
// the device-manager part, the features rule, outside text that must not break a document, and the paths by
// which the documents' readers find their nodes.
#include "CommonGIT.h"
#include "Wireless.h"

#include <Madxml.h>
#include <sim/bios.h>

#include "qv_test.h"
#include "wireless_test_support.h"

#include <string>
#include <vector>

using QVVOSK::Common::CWireless;
using QVVOSK::Common::WirelessDeviceIDInfo;
using QVVOSK::Common::WirelessDevInfo;

using namespace wireless_test;

namespace {

// The golden texts are written with "\n"; the documents end their lines with CRLF.
std::wstring Crlf(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'\n')
            out += L'\r';
        out += c;
    }
    return out;
}

// Expected device document for Machine(Wireless4), compared byte for byte, so every indent is
// fixed here. That includes NumberOfPowerSources sitting at the same depth as Capabilities. The
// devices appear as WWAN, Bluetooth, WLAN, GPS, which is not the order Machine adds the radios, so
// this text also fixes the order the writer chooses.
const std::wstring kW4DeviceDocument = Crlf(LR"(<?xml version="1.0" encoding="utf-8"?>
<GetWirelessDeviceInfoOutput xmlns="schemas-qv-com.vosk">
  <Output>
    <Data>
      <Capabilities>
      <NumberOfPowerSources>4</NumberOfPowerSources>
        <GlobalFeatures>
          <WWANAntenna>true</WWANAntenna>
          <GPSIncluded>false</GPSIncluded>
        </GlobalFeatures>
      </Capabilities>
      <Devices>
        <Device>
          <TechnologyType>WWAN</TechnologyType>
          <BusType>USB</BusType>
          <VendorID>1199</VendorID>
          <DeviceID>68A3</DeviceID>
          <SubVendorID>0000</SubVendorID>
          <SubSystemID>0000</SubSystemID>
          <PowerSource>2</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
          <WWANFeatures>
            <SIMCardAccess>true</SIMCardAccess>
            <PreferredMobileOperatorSetting>0005</PreferredMobileOperatorSetting>
          </WWANFeatures>
        </Device>
        <Device>
          <TechnologyType>Bluetooth</TechnologyType>
          <BusType>USB</BusType>
          <VendorID>0A5C</VendorID>
          <DeviceID>2101</DeviceID>
          <SubVendorID>0000</SubVendorID>
          <SubSystemID>0000</SubSystemID>
          <PowerSource>1</PowerSource>
          <CurrentState>off</CurrentState>
          <LastRequestedState>
            <WMI>off</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
        </Device>
        <Device>
          <TechnologyType>WLAN</TechnologyType>
          <BusType>PCI</BusType>
          <VendorID>8086</VendorID>
          <DeviceID>4229</DeviceID>
          <SubVendorID>8086</SubVendorID>
          <SubSystemID>1111</SubSystemID>
          <PowerSource>0</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
          <WLANFeatures>
            <LANWANSwitching>true</LANWANSwitching>
          </WLANFeatures>
        </Device>
        <Device>
          <TechnologyType>GPS</TechnologyType>
          <BusType>USB</BusType>
          <VendorID>1546</VendorID>
          <DeviceID>01A7</DeviceID>
          <SubVendorID>0000</SubVendorID>
          <SubSystemID>0000</SubSystemID>
          <PowerSource>3</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
        </Device>
      </Devices>
    </Data>
  </Output>
</GetWirelessDeviceInfoOutput>
)");

// Same four devices in the same order as the device document, but without bus and id fields, and
// with only NumberOfPowerSources under Capabilities.
const std::wstring kW4StateDocument = Crlf(LR"(<?xml version="1.0" encoding="utf-8"?>
<GetWirelessDeviceStateOutput xmlns="schemas-qv-com.vosk">
  <Output>
    <Data>
      <Capabilities>
        <NumberOfPowerSources>4</NumberOfPowerSources>
      </Capabilities>
      <Devices>
        <Device>
          <TechnologyType>WWAN</TechnologyType>
          <PowerSource>2</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
          <WWANFeatures>
            <SIMCardAccess>true</SIMCardAccess>
            <PreferredMobileOperatorSetting>0005</PreferredMobileOperatorSetting>
          </WWANFeatures>
        </Device>
        <Device>
          <TechnologyType>Bluetooth</TechnologyType>
          <PowerSource>1</PowerSource>
          <CurrentState>off</CurrentState>
          <LastRequestedState>
            <WMI>off</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
        </Device>
        <Device>
          <TechnologyType>WLAN</TechnologyType>
          <PowerSource>0</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
          <WLANFeatures>
            <LANWANSwitching>true</LANWANSwitching>
          </WLANFeatures>
        </Device>
        <Device>
          <TechnologyType>GPS</TechnologyType>
          <PowerSource>3</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
        </Device>
      </Devices>
    </Data>
  </Output>
</GetWirelessDeviceStateOutput>
)");

// Legacy BIOS expectation: only WLAN and Bluetooth, two power sources, and WWANAntenna false
// because Machine sets no antenna for this kind.
const std::wstring kLegacyDeviceDocument = Crlf(LR"(<?xml version="1.0" encoding="utf-8"?>
<GetWirelessDeviceInfoOutput xmlns="schemas-qv-com.vosk">
  <Output>
    <Data>
      <Capabilities>
      <NumberOfPowerSources>2</NumberOfPowerSources>
        <GlobalFeatures>
          <WWANAntenna>false</WWANAntenna>
          <GPSIncluded>false</GPSIncluded>
        </GlobalFeatures>
      </Capabilities>
      <Devices>
        <Device>
          <TechnologyType>Bluetooth</TechnologyType>
          <BusType>USB</BusType>
          <VendorID>0A5C</VendorID>
          <DeviceID>2101</DeviceID>
          <SubVendorID>0000</SubVendorID>
          <SubSystemID>0000</SubSystemID>
          <PowerSource>1</PowerSource>
          <CurrentState>off</CurrentState>
          <LastRequestedState>
            <WMI>off</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
        </Device>
        <Device>
          <TechnologyType>WLAN</TechnologyType>
          <BusType>PCI</BusType>
          <VendorID>8086</VendorID>
          <DeviceID>4229</DeviceID>
          <SubVendorID>8086</SubVendorID>
          <SubSystemID>1111</SubSystemID>
          <PowerSource>0</PowerSource>
          <CurrentState>on</CurrentState>
          <LastRequestedState>
            <WMI>on</WMI>
            <F10>on</F10>
            <HardwareButton>on</HardwareButton>
          </LastRequestedState>
          <WLANFeatures>
            <LANWANSwitching>true</LANWANSwitching>
          </WLANFeatures>
        </Device>
      </Devices>
    </Data>
  </Output>
</GetWirelessDeviceInfoOutput>
)");

// Fixture that loads a simulated BIOS and reads a document back as text; each test builds its own
// CWireless after Machine has set the tables.
class WirelessDocuments : public WirelessSimTest {
protected:
    // WLAN, Bluetooth (WMI off), WWAN and GPS on a Wireless4 BIOS; WLAN and Bluetooth on a legacy one.
    static void Machine(sim::BiosKind kind) {
        sim::BiosSetup bios;
        bios.kind = kind;
        bios.radios = {
            MakeRadio(sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0, 1),
            MakeRadio(sim::RadioTechnology::Bluetooth, sim::RadioBus::Usb, 0x0A5C, 0x2101, 0, 0, 1, 0)};
        // radios[1] is the Bluetooth radio; turning off its WMI state is what gives <WMI>off</WMI>
        // and <CurrentState>off</CurrentState> for Bluetooth in the golden texts.
        bios.radios[1].wmi = false;
        if (kind == sim::BiosKind::Wireless4) {
            bios.radios.push_back(
                MakeRadio(sim::RadioTechnology::Wwan, sim::RadioBus::Usb, 0x1199, 0x68A3, 0, 0, 2, 0x000B));
            bios.radios.push_back(
                MakeRadio(sim::RadioTechnology::Gps, sim::RadioBus::Usb, 0x1546, 0x01A7, 0, 0, 3, 0));
            bios.wwanAntenna = true;
        }
        // The power-source count follows the radio count: 4 on Wireless4 and 2 on legacy, matching
        // NumberOfPowerSources in the golden texts.
        bios.numberOfPowerSources = static_cast<std::uint8_t>(bios.radios.size());
        sim::SetBios(bios);
    }
    // Runs one Get command, checks that it answers S_OK with a BSTR, and returns the text; the
    // command number is streamed into each failure to show which document failed.
    static std::wstring Document(CWireless& wireless, DWORD command) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(wireless.Get(command, &out), S_OK) << command;
        EXPECT_EQ(out.vt, VT_BSTR) << command;
        // A missing or null BSTR becomes an empty string, so a failed Get shows up as a text
        // mismatch instead of dereferencing null.
        std::wstring text = out.vt == VT_BSTR && out.bstrVal ? out.bstrVal : L"";
        // The text has already been copied into the std::wstring, so the BSTR can be freed here.
        VariantClear(&out);
        // Every document checked through this helper must be free of tab characters, including
        // those built from outside text.
        EXPECT_EQ(text.find(L'\t'), std::wstring::npos) << "no tab";
        return text;
    }
};

// Records of its own, for documents that the BIOS tables cannot produce.
class RecordsWireless : public CWireless {
public:
    // Records the override hands to the document builder; tests fill this before calling Get.
    std::vector<WirelessDeviceIDInfo> records;
    // Replaces the device info with fresh copies of records, so each refresh shows exactly this
    // list. Every copy goes into the WLAN list whatever its TechnologyType, and the return value
    // is 0.
    DWORD RefreshStructsFromDeviceInfoW4() override {
        delete m_WirelessDevInfo;
        m_WirelessDevInfo = new WirelessDevInfo();
        for (const WirelessDeviceIDInfo& record : records) {
            // Copies are made so the test's vector stays intact and reusable across refreshes.
            auto* copy = new WirelessDeviceIDInfo(record);
            m_WirelessDevInfo->WLAN.push_back(copy);
        }
        return 0;
    }
};

TEST_F(WirelessDocuments, Wireless4DocumentsByteForByte) {
    Machine(sim::BiosKind::Wireless4);
    CWireless wireless;
    EXPECT_EQ(Document(wireless, QVVOSK::Common::kWirelessDeviceInfo), kW4DeviceDocument);
    EXPECT_EQ(Document(wireless, QVVOSK::Common::kWirelessDeviceState), kW4StateDocument);
}

TEST_F(WirelessDocuments, LegacyDocumentByteForByte) {
    Machine(sim::BiosKind::Legacy);
    CWireless wireless;
    EXPECT_EQ(Document(wireless, QVVOSK::Common::kWirelessDeviceInfo), kLegacyDeviceDocument);
    // The legacy state document is checked only through a reader path: Bluetooth must report power
    // source 1.
    const std::wstring state = Document(wireless, QVVOSK::Common::kWirelessDeviceState);
    EXPECT_EQ(SelectText(state, L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='Bluetooth']"),
              L"1");
}

TEST_F(WirelessDocuments, DeviceManagerPartOnlyWithDeviceInfoPlus) {
    Machine(sim::BiosKind::Wireless4);
    CWireless wireless;
    const std::wstring plus = Document(wireless, QVVOSK::Common::kWirelessDeviceInfoPlus);
    // The WLAN radio's PNPID is built from vendor 8086, device 4229 and then SUBSYS as subsystem
    // 1111 followed by subvendor 8086. Friendly name and port come out as empty CDATA sections,
    // since nothing is plugged into the device manager.
    EXPECT_NE(plus.find(L"          <DeviceManager>\r\n"
                        L"            <PNPID><![CDATA[PCI\\VEN_8086&DEV_4229&SUBSYS_11118086]]></PNPID>\r\n"
                        L"            <FriendlyName><![CDATA[]]></FriendlyName>\r\n"
                        L"            <PortName><![CDATA[]]></PortName>\r\n"
                        L"          </DeviceManager>\r\n"),
              std::wstring::npos);
    // USB radios use the VID_/PID_ form instead, here from the GPS radio's vendor 1546 and device
    // 01A7.
    EXPECT_NE(plus.find(L"<PNPID><![CDATA[USB\\VID_1546&PID_01A7]]></PNPID>"), std::wstring::npos);
    // The plain device-info command leaves out the DeviceManager part.
    EXPECT_EQ(Document(wireless, QVVOSK::Common::kWirelessDeviceInfo).find(L"DeviceManager"),
              std::wstring::npos);
}

TEST_F(WirelessDocuments, ReadersPathsFindTheirNodes) {
    Machine(sim::BiosKind::Wireless4);
    CWireless wireless;
    const std::wstring document = Document(wireless, QVVOSK::Common::kWirelessDeviceInfo);
    const std::pair<const wchar_t*, const wchar_t*> paths[] = {
        {L"//Output/Data/Devices/Device/TechnologyType[.='WLAN']", L"WLAN"},
        {L"//Output/Data/Devices/Device/TechnologyType[.='Bluetooth']", L"Bluetooth"},
        {L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='WLAN']", L"0"},
        {L"//Output/Data/Devices/Device/LastRequestedState/WMI[../../TechnologyType='Bluetooth']", L"off"},
        {L"//Output/Data/Devices/Device/LastRequestedState/HardwareButton[../../TechnologyType='WLAN']",
         L"on"},
        {L"//Output/Data/Devices/Device/WLANFeatures/LANWANSwitching[../../TechnologyType='WLAN']", L"true"},
        {L"/GetWirelessDeviceInfoOutput/Output/Data/Devices/Device", nullptr},
        {L"GetWirelessDeviceInfoOutput/Output/Data/Devices/Device/TechnologyType[.='GPS']", L"GPS"}};
    for (const auto& [path, expected] : paths) {
        const std::wstring text = SelectText(document, path);
        if (expected)
            EXPECT_EQ(text, expected) << path;
        else
            EXPECT_NE(text, L"<none>") << path;
    }
}

// A BIOS without radios but with one power source still yields the Capabilities and an empty
// Devices element.
TEST_F(WirelessDocuments, NoRecordsStillHaveCapabilitiesAndDevices) {
    sim::BiosSetup bios;
    bios.numberOfPowerSources = 1;
    sim::SetBios(bios);
    CWireless wireless;
    const std::wstring document = Document(wireless, QVVOSK::Common::kWirelessDeviceInfo);
    // An empty Devices element is written as a start tag and an end tag on consecutive CRLF lines.
    EXPECT_NE(document.find(L"      <Devices>\r\n      </Devices>\r\n"), std::wstring::npos);
    EXPECT_NE(document.find(L"<NumberOfPowerSources>1</NumberOfPowerSources>"), std::wstring::npos);
}

TEST_F(WirelessDocuments, FeaturesRuleAndInvalidRecords) {
    RecordsWireless wireless;
    WirelessDeviceIDInfo record;
    record.bValid = true;
    record.BusType = L"USB";
    // The same features value goes to every record, so any difference in feature blocks comes from
    // TechnologyType alone.
    record.Features = 0x000B;
    // Lower-case and upper-case spellings check how the features rule treats case.
    for (const wchar_t* type : {L"wlan", L"wwan", L"WWAN", L"Bluetooth", L"GPS"}) {
        record.TechnologyType = type;
        wireless.records.push_back(record);
    }
    // A copy of a valid record with bValid cleared; it must be left out of the document entirely.
    WirelessDeviceIDInfo invalid = record;
    invalid.bValid = false;
    invalid.TechnologyType = L"Invalid";
    wireless.records.push_back(invalid);
    const std::wstring document = Document(wireless, QVVOSK::Common::kWirelessDeviceInfo);
    // TechnologyType is written as given, without normalising its case.
    EXPECT_NE(document.find(L"<TechnologyType>wlan</TechnologyType>"), std::wstring::npos);
    // Only "wlan" (any case) and exactly "WWAN" get a features block.
    size_t count = 0;
    // Counts start and end tags ending in "Features>". GlobalFeatures gives 2, the "wlan" record's
    // WLANFeatures gives 2, and "WWAN"'s WWANFeatures gives 2, for 6. "wwan", Bluetooth and GPS
    // add none.
    for (size_t at = document.find(L"Features>"); at != std::wstring::npos;
         at = document.find(L"Features>", at + 1))
        ++count;
    EXPECT_EQ(count, 6u) << "GlobalFeatures, one WLANFeatures and one WWANFeatures, each with start and end";
    EXPECT_NE(document.find(L"<WLANFeatures>\r\n            <LANWANSwitching>true</LANWANSwitching>"),
              std::wstring::npos);
    EXPECT_NE(document.find(L"<PreferredMobileOperatorSetting>0005</PreferredMobileOperatorSetting>"),
              std::wstring::npos);
    // The invalid record's text appears nowhere, so invalid records produce no node at all.
    EXPECT_EQ(document.find(L"Invalid"), std::wstring::npos);

    std::wstring out;
    // A null record, an invalid record or a null output string each make the node builders return
    // false.
    EXPECT_FALSE(wireless.CreateDeviceNode(nullptr, &out, false));
    EXPECT_FALSE(wireless.CreateDeviceNode(&invalid, &out, true));
    EXPECT_FALSE(wireless.CreateDeviceNode(&record, nullptr, true));
    EXPECT_FALSE(wireless.CreateDeviceStateNode(&invalid, &out));
    // None of those failing calls writes anything into out.
    EXPECT_TRUE(out.empty());
    BSTR none = nullptr;
    // A null output pointer gives 0x100B from both XML builders.
    EXPECT_EQ(wireless.GetDeviceInfoXml(nullptr), 0x100Bu);
    EXPECT_EQ(wireless.BuildDeviceStateXmlFromStructs(nullptr), 0x100Bu);
    EXPECT_EQ(none, nullptr);
}

TEST_F(WirelessDocuments, OutsideTextCannotBreakTheDocument) {
    RecordsWireless wireless;
    WirelessDeviceIDInfo record;
    record.bValid = true;
    // Markup inside TechnologyType must be escaped so it reads back as text and adds no element.
    record.TechnologyType = L"WLAN</TechnologyType><Injected/><TechnologyType>";
    record.BusType = L"PCI";
    // A CDATA terminator inside the PNPID must still round-trip exactly through the CDATA section.
    record.PNPID = L"PCI\\VEN_8086]]><Injected/>";
    // A tab, a CDATA terminator and the control characters 0x01 and 0x1F. As the expectation below
    // shows, the tab becomes two blanks, the controls are dropped and "]]>" survives.
    record.FriendlyName = std::wstring(L"Radio\t]]> name\x01\x1F end");
    record.PortName = L"COM7";
    wireless.records.push_back(record);
    const std::wstring document = Document(wireless, QVVOSK::Common::kWirelessDeviceInfoPlus);
    // No Injected element exists anywhere, so none of the outside text was taken as markup.
    EXPECT_EQ(SelectText(document, L"//Injected"), L"<none>");
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/FriendlyName"),
              L"Radio  ]]> name end")
        << "a tab becomes two blanks";
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/PNPID"),
              L"PCI\\VEN_8086]]><Injected/>");
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/DeviceManager/PortName"), L"COM7");
    // The element text equals the raw input, confirming the angle brackets were escaped rather
    // than removed.
    EXPECT_EQ(SelectText(document, L"//Output/Data/Devices/Device/TechnologyType"),
              L"WLAN</TechnologyType><Injected/><TechnologyType>");
}

} // namespace
