// The wireless BIOS tables: reading functions 27, 5 and 14, decoding them into radio records, and the
// records' own operations. Each test runs in a process of its own (the support flags are process-wide).
#include "CommonGIT.h"
#include "Wireless.h"
#include "wireless_test_support.h"

#include <sim/bios.h>

#include "qv_test.h"

#include <random>
#include <string>
#include <vector>

using QVVOSK::Common::CWireless;
using QVVOSK::Common::WirelessDeviceIDInfo;

using namespace wireless_test;

namespace {

class Wireless : public WirelessSimTest {
protected:
    // Switches the simulated BIOS to the legacy kind, so a refresh reads the function 5 state and
    // the function 14 device list instead of function 27. Tests call it before injecting their
    // function 5 and 14 replies.
    void Legacy() {
        sim::BiosSetup bios;
        bios.kind = sim::BiosKind::Legacy;
        sim::SetBios(bios);
    }
    CWireless m_wireless;
};

} // namespace

TEST_F(Wireless, Function27WithoutRecordsKeepsTheGlobals) {
    // The header has flags 0x03, two power sources and a record count of zero. The header fields
    // are still decoded even though no list gets an entry.
    sim::InjectBiosReply(1, 27, 0, 0, W4Table(0x03, 2, 0, {}));
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    const auto* info = m_wireless.DevInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->WWANAntenna);
    EXPECT_TRUE(info->GPSIncluded);
    EXPECT_EQ(info->NumberOfPowerSources, 2);
    EXPECT_TRUE(info->WLAN.empty() && info->WWAN.empty() && info->Bluetooth.empty() && info->GPS.empty());
}

TEST_F(Wireless, Function27RecordsGoToTheirLists) {
    // Four records: WLAN on PCI with flag byte 0x0F, one with technology 7, Bluetooth on USB with
    // flags 0x0A, and WWAN on bus 5 with features 0x0E. The expectations below show that 0x0F sets
    // all four flags checked, while 0x0A sets WMI and HardwareButton but leaves CurrentState
    // clear.
    sim::InjectBiosReply(1, 27, 0, 0,
                         W4Table(0, 3, 4,
                                 {{0, 0, 0x8086, 0x4229, 0x8086, 0x1111, 0, 0x0F, 1},
                                  {7, 0, 1, 2, 3, 4, 5, 0, 0},
                                  {1, 1, 0x0A5C, 0x2101, 0, 0, 1, 0x0A, 0},
                                  {2, 5, 0x1199, 0x68A3, 0, 0, 2, 0x01, 0x0E}}));
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    const auto* info = m_wireless.DevInfo();
    ASSERT_EQ(info->WLAN.size(), 1u);
    ASSERT_EQ(info->Bluetooth.size(), 1u);
    ASSERT_EQ(info->WWAN.size(), 1u) << "the technology-7 record is dropped";
    const WirelessDeviceIDInfo& wlan = *info->WLAN.front();
    EXPECT_EQ(wlan.TechnologyType, L"WLAN");
    EXPECT_EQ(wlan.BusType, L"PCI");
    EXPECT_EQ(wlan.SubSystemID, 0x1111);
    EXPECT_TRUE(wlan.CurrentState && wlan.WMI && wlan.F10 && wlan.HardwareButton && wlan.bValid);
    EXPECT_EQ(wlan.Features, 1);
    const WirelessDeviceIDInfo& bt = *info->Bluetooth.front();
    EXPECT_EQ(bt.BusType, L"USB");
    EXPECT_FALSE(bt.CurrentState);
    EXPECT_TRUE(bt.WMI);
    EXPECT_TRUE(bt.HardwareButton);
    EXPECT_EQ(bt.PowerSource, 1);
    const WirelessDeviceIDInfo& wwan = *info->WWAN.front();
    // An unknown bus code is kept as text with the code in eight hex digits, unlike the two-digit
    // form the legacy decoder gives in LegacyRecordsCarryTheirIds.
    EXPECT_EQ(wwan.BusType, L"Unknown(0x00000005)");
    EXPECT_EQ(wwan.Features, 0x0E);
}

TEST_F(Wireless, Function27CountBeyondTheTableReadsSevenRecords) {
    // The header claims nine records but only seven follow. The expectation of exactly seven WLAN
    // entries shows the decoder stops at seven rather than reading past the table.
    std::vector<W4Record> records(7, W4Record{0, 0, 1, 2, 3, 4, 0, 0, 0});
    sim::InjectBiosReply(1, 27, 0, 0, W4Table(0, 1, 9, records));
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    EXPECT_EQ(m_wireless.DevInfo()->WLAN.size(), 7u);
}

TEST_F(Wireless, SimulatedRadiosAreDecoded) {
    sim::BiosSetup bios;
    // Radios are described through BiosSetup rather than raw bytes, so the simulator builds the
    // function 27 table itself.
    bios.radios = {{sim::RadioTechnology::Wlan, sim::RadioBus::Pci, 0x8086, 0x4229, 0x8086, 0x1111, 0, 1},
                   {sim::RadioTechnology::Gps, sim::RadioBus::Usb, 0x1546, 0x01A7, 0, 0, 3, 0}};
    bios.numberOfPowerSources = 2;
    sim::SetBios(bios);
    // The button is pressed before the refresh, and the decoded WLAN record is then expected to
    // report both HardwareButton and CurrentState as false.
    sim::PressWirelessButton();
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    ASSERT_EQ(m_wireless.DevInfo()->GPS.size(), 1u);
    EXPECT_FALSE(m_wireless.DevInfo()->WLAN.front()->HardwareButton);
    EXPECT_FALSE(m_wireless.DevInfo()->WLAN.front()->CurrentState);
    // A successful function 27 read records W4 support as 1 in the process-wide flag.
    EXPECT_EQ(CWireless::m_bWireless4Supported.load(), 1u);
}

TEST_F(Wireless, FailedReadKeepsTheTables) {
    sim::InjectBiosReply(1, 27, 0, 0, W4Table(0, 1, 1, {{0, 0, 1, 2, 3, 4, 0, 0, 0}}));
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    const auto* before = m_wireless.DevInfo();
    sim::ClearFaults();
    // The failing reply carries status 9, which the refresh hands back as its own return value.
    sim::InjectBiosReply(1, 27, 1, 9);
    EXPECT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 9u);
    // A failed read leaves DevInfo pointing at the same structure with its earlier records, so
    // callers keep the last good tables.
    EXPECT_EQ(m_wireless.DevInfo(), before);
    EXPECT_EQ(m_wireless.DevInfo()->WLAN.size(), 1u);
}

// One row of the function 5 state cases: the first two reply bytes, plus the WLAN Features and
// NumberOfPowerSources the decode must give for them.
struct LegacyStateCase {
    const char* name;
    BYTE byte0, byte1;
    WORD wlanFeatures;
    BYTE powerSources;
};
// Lets gtest print a parameter by its case name instead of its raw bytes.
void PrintTo(const LegacyStateCase& c, std::ostream* os) {
    *os << c.name;
}
class WirelessLegacyState : public Wireless, public ::testing::WithParamInterface<LegacyStateCase> {};

TEST_P(WirelessLegacyState, LanWanSwitchingNeedsBothBits) {
    const LegacyStateCase& c = GetParam();
    Legacy();
    // Only byte0 and byte1 vary between cases; the last two reply bytes stay fixed.
    sim::InjectBiosReply(1, 5, 0, 0, Bytes{c.byte0, c.byte1, 0x0F, 0xA3});
    // Function 14 answers with a 128-byte list, and here only the first record is set.
    Bytes devices(128, 0);
    devices[0] = 1; // PCI WLAN
    devices[1] = 1;
    sim::InjectBiosReply(1, 14, 0, 0, devices);
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    const auto* info = m_wireless.DevInfo();
    ASSERT_EQ(info->WLAN.size(), 1u);
    EXPECT_EQ(info->WLAN.front()->Features, c.wlanFeatures);
    EXPECT_EQ(info->NumberOfPowerSources, c.powerSources);
    // The legacy path sets its own flag to 1 and leaves W4 support at unknown.
    EXPECT_EQ(CWireless::m_bWireless4Supported.load(), QVVOSK::Common::kWirelessSupportUnknown);
    EXPECT_EQ(CWireless::m_bWirelessLegacySupported.load(), 1u);
}

// "Both" sets bits 3 and 4 of byte0 (0x18) with byte1 0x10 and expects Features 1. With only one
// of the two bits set, Features is 0. "BothButOff" sets both bits but has byte1 0x00, giving
// Features 0 and three power sources. The lambda uses each case name as the test suffix, so names
// must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(Bits, WirelessLegacyState,
                         ::testing::Values(LegacyStateCase{"Both", 0x18, 0x10, 1, 0},
                                           LegacyStateCase{"OnlyBit3", 0x08, 0x10, 0, 0},
                                           LegacyStateCase{"OnlyBit4", 0x10, 0x10, 0, 0},
                                           LegacyStateCase{"BothButOff", 0x1F, 0x00, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Row for the list walk: a whole function 14 reply and the number of records each list must end up
// with.
struct LegacyListCase {
    const char* name;
    Bytes list;
    size_t wlan, bluetooth, wwan;
};
void PrintTo(const LegacyListCase& c, std::ostream* os) {
    *os << c.name;
}
class WirelessLegacyList : public Wireless, public ::testing::WithParamInterface<LegacyListCase> {};

// Returns a copy of base with record written at offset. Nested calls build several records on one
// zeroed 128-byte table. The offset plus the record size must not exceed base's size, because
// std::copy does no bounds check.
Bytes At(size_t offset, Bytes record, Bytes base = Bytes(128, 0)) {
    std::copy(record.begin(), record.end(), base.begin() + static_cast<std::ptrdiff_t>(offset));
    return base;
}

TEST_P(WirelessLegacyList, WalkStaysInsideTheTable) {
    const LegacyListCase& c = GetParam();
    Legacy();
    // The function 5 reply is the same for every list case, so only the device list varies.
    sim::InjectBiosReply(1, 5, 0, 0, Bytes{0x07, 0x0F, 0x0F, 0x0F});
    sim::InjectBiosReply(1, 14, 0, 0, c.list);
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    const auto* info = m_wireless.DevInfo();
    EXPECT_EQ(info->WLAN.size(), c.wlan);
    EXPECT_EQ(info->Bluetooth.size(), c.bluetooth);
    EXPECT_EQ(info->WWAN.size(), c.wwan);
}

// In these tables a record starts with a bus byte and a technology byte, followed by little-endian
// IDs. A second record follows a USB record at offset 6 and a PCI record at offset 10. Technology
// 9 is skipped and the walk goes on. A bus-5 record is kept but ends the walk. In CrossingByte128
// only the record at 0 counts, not the PCI record at 120, whose bytes would run past byte 128.
INSTANTIATE_TEST_SUITE_P(
    Lists, WirelessLegacyList,
    ::testing::Values(
        LegacyListCase{"Empty", Bytes(128, 0), 0, 0, 0},
        LegacyListCase{"PciThenUsb", At(10, {2, 2, 0x5C, 0x0A, 1, 0x21}, At(0, {1, 1, 0x86, 0x80})), 1, 1, 0},
        LegacyListCase{"BadTechnologySkipped", At(6, {2, 3, 1, 2, 3, 4}, At(0, {2, 9, 1, 2, 3, 4})), 0, 0, 1},
        LegacyListCase{"OtherBusEndsTheWalk", At(6, {2, 2, 1, 2, 3, 4}, At(0, {5, 3, 1, 2, 3, 4})), 0, 0, 1},
        LegacyListCase{"CrossingByte128", At(120, {1, 1, 1, 2, 3, 4, 5, 6}, At(0, {2, 1, 1, 2, 3, 4})), 1, 0,
                       0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wireless, LegacyRecordsCarryTheirIds) {
    Legacy();
    sim::InjectBiosReply(1, 5, 0, 0, Bytes{0x07, 0x0F, 0x0B, 0x5F});
    sim::InjectBiosReply(1, 14, 0, 0,
                         At(6, {5, 3, 0x99, 0x11, 0xA3, 0x68}, At(0, {2, 2, 0x5C, 0x0A, 0x01, 0x21})));
    ASSERT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 0u);
    const auto* info = m_wireless.DevInfo();
    ASSERT_EQ(info->Bluetooth.size(), 1u);
    const WirelessDeviceIDInfo& bt = *info->Bluetooth.front();
    EXPECT_EQ(bt.BusType, L"USB");
    EXPECT_EQ(bt.VendorID, 0x0A5C);
    EXPECT_EQ(bt.DeviceID, 0x2101);
    EXPECT_EQ(bt.SubVendorID, 0);
    EXPECT_EQ(bt.PowerSource, 1);
    ASSERT_EQ(info->WWAN.size(), 1u);
    const WirelessDeviceIDInfo& wwan = *info->WWAN.front();
    // The legacy decoder names an unknown bus with two hex digits, a different form from the
    // function 27 path.
    EXPECT_EQ(wwan.BusType, L"Unknown BusType: 0x05");
    EXPECT_EQ(wwan.VendorID, 0x1199);
    EXPECT_EQ(wwan.DeviceID, 0x68A3);
    EXPECT_EQ(wwan.Features, 5);
    EXPECT_EQ(wwan.PowerSource, 2);
}

TEST_F(Wireless, FailedDeviceListLeavesAnEmptyStructure) {
    Legacy();
    // Function 14 fails with status 7. The refresh returns 7 but still leaves a structure with
    // empty lists, unlike the no-BIOS case, where DevInfo stays null.
    sim::InjectBiosReply(1, 14, 0, 7);
    EXPECT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), 7u);
    ASSERT_NE(m_wireless.DevInfo(), nullptr);
    EXPECT_TRUE(m_wireless.DevInfo()->WLAN.empty());
}

TEST_F(Wireless, NoWirelessBiosAnswersNotHandled) {
    sim::BiosSetup bios;
    bios.kind = sim::BiosKind::None;
    sim::SetBios(bios);
    // With no wireless BIOS the refresh answers kVoskNotHandled, marks legacy support as 0 and
    // leaves DevInfo null.
    EXPECT_EQ(m_wireless.RefreshStructsFromDeviceInfo(), QVVOSK::Common::kVoskNotHandled);
    EXPECT_EQ(CWireless::m_bWirelessLegacySupported.load(), 0u) << "function 5 missing: for good";
    EXPECT_EQ(CWireless::m_bWireless4Supported.load(), QVVOSK::Common::kWirelessSupportUnknown);
    EXPECT_EQ(m_wireless.DevInfo(), nullptr);
}

TEST_F(Wireless, RandomAndCutTablesAreReadInsideTheirBytes) {
    // A fixed seed keeps the fifty random tables the same on every run.
    std::mt19937 random(20141205);
    for (int round = 0; round < 50; ++round) {
        Bytes table(128);
        for (BYTE& b : table)
            b = static_cast<BYTE>(random());
        sim::ClearFaults();
        // Each round feeds the same random bytes to function 27, to function 5 (its first four
        // bytes) and to function 14, so both decoders meet arbitrary input. Their results are not
        // checked, only that the calls return.
        sim::InjectBiosReply(1, 27, 1, 0, table);
        // A fresh CWireless each round, so no table from an earlier round is carried over.
        CWireless wireless;
        wireless.RefreshStructsFromDeviceInfoW4();
        sim::InjectBiosReply(1, 5, 1, 0, Bytes{table[0], table[1], table[2], table[3]});
        sim::InjectBiosReply(1, 14, 1, 0, table);
        wireless.RefreshStructsFromDeviceInfoLegacy();
        // round % 128 equals round here, so prefixes of 0 to 49 bytes are passed. Round 0 passes
        // an empty vector and round 49 passes 49 bytes, and each must be refused with
        // kVoskBadArgument.
        EXPECT_EQ(wireless.SaveDeviceInfoW4ToStructs(Bytes(table.begin(), table.begin() + round % 128)),
                  QVVOSK::Common::kVoskBadArgument);
    }
}

TEST(WirelessRecord, PnpIdByBus) {
    WirelessDeviceIDInfo r;
    std::wstring id;
    r.BusType = L"USB";
    r.VendorID = 0x1234;
    r.DeviceID = 0x5678;
    ASSERT_TRUE(r.GetPNPID(id));
    EXPECT_EQ(id, L"USB\\VID_1234&PID_5678");
    // The bus name is matched without regard to case, and the lowercase name is kept as the
    // prefix. The PCI form adds SUBSYS, made of SubSystemID followed by SubVendorID: 0x1111 and
    // 0x8086 give 11118086.
    r.BusType = L"pci";
    r.SubVendorID = 0x8086;
    r.SubSystemID = 0x1111;
    ASSERT_TRUE(r.GetPNPID(id));
    EXPECT_EQ(id, L"pci\\VEN_1234&DEV_5678&SUBSYS_11118086");
    r.BusType = L"Unknown(0x00000005)";
    // An unknown bus gives false when no PNPID is stored.
    EXPECT_FALSE(r.GetPNPID(id));
    // A stored PNPID is returned as is, in place of the bus-based form, even when the bus is
    // unknown.
    r.PNPID = L"ACPI\\X";
    ASSERT_TRUE(r.GetPNPID(id));
    EXPECT_EQ(id, L"ACPI\\X");
}

TEST(WirelessRecord, ChildrenDifferingOnlyInCaseAreOne) {
    WirelessDeviceIDInfo parent;
    auto* first = new WirelessDeviceIDInfo;
    first->PNPID = L"USB\\VID_1234&PID_5678";
    auto* second = new WirelessDeviceIDInfo;
    second->PNPID = L"usb\\vid_1234&pid_5678";
    // A null child is refused.
    EXPECT_FALSE(parent.AddChild(nullptr));
    EXPECT_TRUE(parent.AddChild(first));
    // The second ID differs only in case, so it is refused and stays with the caller to free.
    // After DeleteWirelessRecord, the test expects the pointer variable itself to be null.
    EXPECT_FALSE(parent.AddChild(second));
    QVVOSK::Common::DeleteWirelessRecord(second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(parent.Children.size(), 1u);
}

TEST(WirelessRecord, CopyCarriesEveryFieldAndReplacesChildren) {
    WirelessDeviceIDInfo source;
    source.TechnologyType = L"WLAN";
    source.DeviceInstancePath = L"PCI\\VEN_8086\\1";
    source.DeviceClassGUID = L"{4d36e972-e325-11ce-bfc1-08002be10318}";
    source.DriverNode = L"0007";
    source.VendorID = 0x8086;
    source.EnabledByDeviceManager = true;
    source.DeviceDbcc = {L"\\\\?\\pci#a", L""};
    auto* child = new WirelessDeviceIDInfo;
    child->PNPID = L"C1";
    source.AddChild(child);
    // Copy construction gives the copy a new child object rather than the source's pointer, so
    // each record frees only its own children.
    WirelessDeviceIDInfo copy(source);
    EXPECT_EQ(copy.DeviceInstancePath, source.DeviceInstancePath);
    EXPECT_EQ(copy.DeviceClassGUID, source.DeviceClassGUID);
    EXPECT_EQ(copy.DriverNode, source.DriverNode);
    EXPECT_TRUE(copy.EnabledByDeviceManager);
    EXPECT_EQ(copy.DeviceDbcc.size(), 1u) << "empty names are not copied";
    ASSERT_EQ(copy.Children.size(), 1u);
    EXPECT_NE(copy.Children.front(), child) << "a child of its own";
    // Assignment replaces the existing children instead of appending, so the count stays one
    // rather than growing to two. Self-assignment must also leave it at one.
    copy = source;
    EXPECT_EQ(copy.Children.size(), 1u) << "assignment replaces the children";
    copy = copy;
    EXPECT_EQ(copy.Children.size(), 1u);
    // Reset empties the children and leaves m_dwInitialised equal to kWirelessRecordMarker.
    copy.Reset();
    EXPECT_TRUE(copy.Children.empty());
    EXPECT_EQ(copy.m_dwInitialised, QVVOSK::Common::kWirelessRecordMarker);
}
