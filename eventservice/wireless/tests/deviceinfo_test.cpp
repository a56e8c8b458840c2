// The wireless device record: setter texts, flag pairs, the PNP id per bus, copying and the code names.
#include "WirelessDeviceInfo.h"

#include "qv_test.h"

#include <ostream>
#include <string>

using Brenlow::WirelessDeviceInfo;
using Brenlow::WLANDeviceInfo;
using Brenlow::WWANDeviceInfo;

namespace {

// Empty fixture over SimTest; the parameterized suites below derive from it so that every test
// here shares its setup.
class DeviceInfo : public SimTest {};

// A refused name ("WiFi") leaves the record absent. An accepted one is stored upper-cased, sets
// the matching code and marks the record present; the previous presence stays false because this
// is the first change.
TEST_F(DeviceInfo, TechnologyTypeIsUpperCasedAndMarksPresent) {
    WirelessDeviceInfo r;
    EXPECT_EQ(E_INVALIDARG, r.SetTechnologyType(L"WiFi"));
    EXPECT_FALSE(r.GetPresent());
    EXPECT_EQ(E_POINTER, r.SetTechnologyType(nullptr));
    EXPECT_EQ(S_OK, r.SetTechnologyType(L"Bluetooth"));
    EXPECT_EQ(L"BLUETOOTH", r.GetTechnologyType());
    EXPECT_EQ(Brenlow::GWIDS_WLESSTYPE_BT, r.GetTechTypeCode());
    EXPECT_TRUE(r.GetPresent());
    EXPECT_FALSE(r.GetPresentPrevious());
    // Lower-case input is accepted as well, so "wlan" is stored as "WLAN" with code
    // GWIDS_WLESSTYPE_WLAN.
    EXPECT_EQ(S_OK, r.SetTechnologyType(L"wlan"));
    EXPECT_EQ(L"WLAN", r.GetTechnologyType());
    EXPECT_EQ(Brenlow::GWIDS_WLESSTYPE_WLAN, r.GetTechTypeCode());
}

// Unlike the technology setter, both an unknown bus and a null one answer E_FAIL, and neither
// touches the stored bus: "USB" from the first call survives.
TEST_F(DeviceInfo, BusTypeIsUpperCasedOrRefused) {
    WirelessDeviceInfo r;
    EXPECT_EQ(S_OK, r.SetBusType(L"usb"));
    EXPECT_EQ(L"USB", r.GetBusType());
    // "usb" maps to code 2; the copy test shows PCI as 1, and the code names show SD as 3.
    EXPECT_EQ(2, r.GetBusTypeCode());
    EXPECT_EQ(E_FAIL, r.SetBusType(L"ISA"));
    EXPECT_EQ(E_FAIL, r.SetBusType(nullptr));
    EXPECT_EQ(L"USB", r.GetBusType());
}

// The vendor field is what GetVendorID reads back after 0x1111 was set first, so a refused text
// shows up as 0x1111 still in place.
struct IdCase {
    const char* name;
    const wchar_t* text;
    HRESULT hr;
    WORD vendor; // after setting 0x1111 first
};

// Makes gtest print each case by its name instead of its raw bytes.
void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceInfoIds : public DeviceInfo, public ::testing::WithParamInterface<IdCase> {};

// The text is read as hexadecimal and only the low 16 bits are kept: "12345" is 0x12345, cut to
// 0x2345. A non-hex digit or a null text is refused and leaves 0x1111.
TEST_P(DeviceInfoIds, VendorTextIsHexadecimalCutTo16Bits) {
    WirelessDeviceInfo r;
    r.SetVendorID(static_cast<WORD>(0x1111));
    EXPECT_EQ(GetParam().hr, r.SetVendorID(GetParam().text));
    EXPECT_EQ(GetParam().vendor, r.GetVendorID());
}

INSTANTIATE_TEST_SUITE_P(Texts, DeviceInfoIds,
                         ::testing::Values(IdCase{"Plain", L"8086", S_OK, 0x8086},
                                           IdCase{"CutTo16Bits", L"12345", S_OK, 0x2345},
                                           IdCase{"NotHex", L"12z", E_INVALIDARG, 0x1111},
                                           IdCase{"Null", nullptr, E_POINTER, 0x1111}),
                         [](const ::testing::TestParamInfo<IdCase>& info) { return info.param.name; });

// Power source text is read as decimal, unlike the ids: "10" gives 10, and "1A" is refused rather
// than read as hex. Each failed call leaves 10 in place.
TEST_F(DeviceInfo, PowerSourceTextIsDecimalAsTheDocumentWritesIt) {
    WirelessDeviceInfo r;
    EXPECT_EQ(S_OK, r.SetPowerSource(L"10"));
    EXPECT_EQ(10, r.GetPowerSource());
    EXPECT_EQ(E_INVALIDARG, r.SetPowerSource(L"1A"));
    EXPECT_EQ(E_POINTER, r.SetPowerSource(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(10, r.GetPowerSource());
    // An empty text has no digits: power source 0, as an empty id text reads as 0.
    EXPECT_EQ(S_OK, r.SetPowerSource(L""));
    EXPECT_EQ(0, r.GetPowerSource());
    EXPECT_EQ(S_OK, r.SetVendorID(L""));
    EXPECT_EQ(0, r.GetVendorID());
}

// Each flag setter moves the current value into the previous one before storing the new value, so
// two calls are needed before the previous value can be true.
TEST_F(DeviceInfo, FlagTextsKeepThePreviousValue) {
    WirelessDeviceInfo r;
    EXPECT_EQ(S_OK, r.SetHWDeviceOn(L"on"));
    EXPECT_TRUE(r.GetHWDeviceOn());
    EXPECT_FALSE(r.GetHWDeviceOnPrevious());
    EXPECT_EQ(S_OK, r.SetHWDeviceOn(L"YES"));
    EXPECT_TRUE(r.GetHWDeviceOn());
    EXPECT_TRUE(r.GetHWDeviceOnPrevious());
    // For SetHWDeviceOn a refused text changes neither value: after "on" then "YES", both current
    // and previous stay true.
    EXPECT_EQ(E_INVALIDARG, r.SetHWDeviceOn(L"maybe"));
    EXPECT_TRUE(r.GetHWDeviceOn());
    EXPECT_TRUE(r.GetHWDeviceOnPrevious());
    EXPECT_EQ(E_POINTER, r.SetWMIOn(static_cast<const wchar_t*>(nullptr)));
    // SetWMIOn answers S_OK for "nope" and stores false, whereas SetHWDeviceOn refused "maybe".
    EXPECT_EQ(S_OK, r.SetWMIOn(L"nope"));
    EXPECT_EQ(S_OK, r.SetF10Enabled(L"1"));
    EXPECT_EQ(S_OK, r.SetButtonEnabled(L"false"));
    EXPECT_FALSE(r.GetWMIOn());
    EXPECT_TRUE(r.GetF10Enabled());
    EXPECT_FALSE(r.GetF10EnabledPrevious());
    EXPECT_FALSE(r.GetButtonEnabled());
    // The boolean presence setter keeps the same pair: true then false leaves current false and
    // previous true.
    r.SetPresent(true);
    r.SetPresent(false);
    EXPECT_FALSE(r.GetPresent());
    EXPECT_TRUE(r.GetPresentPrevious());

    // The derived kinds keep their own pairs with the same shift: the Ethernet link for WLAN and
    // SIM access for WWAN. For SIM access, "off" then "on" leaves current true and previous false.
    WLANDeviceInfo wlan;
    EXPECT_EQ(S_OK, wlan.SetEthernetLinkUp(L"TRUE"));
    EXPECT_TRUE(wlan.GetEthernetLinkUp());
    EXPECT_FALSE(wlan.GetEthernetLinkUpPrevious());
    WWANDeviceInfo wwan;
    EXPECT_EQ(S_OK, wwan.SetWWANSIMEnabled(L"off"));
    EXPECT_EQ(S_OK, wwan.SetWWANSIMEnabled(L"on"));
    EXPECT_TRUE(wwan.GetWWANSIMEnabled());
    EXPECT_FALSE(wwan.GetWWANSIMEnabledPrevious());
}

// The friendly name is trimmed of spaces and tabs at both ends, and an empty name is refused and
// keeps the old one. The port and PNP id setters refuse null with E_POINTER and empty with
// E_INVALIDARG.
TEST_F(DeviceInfo, NamesAndPnpIdTexts) {
    WirelessDeviceInfo r;
    EXPECT_EQ(S_OK, r.SetFriendlyName(L"  Intel Wireless \t"));
    EXPECT_EQ(L"Intel Wireless", r.GetFriendlyName());
    EXPECT_EQ(E_INVALIDARG, r.SetFriendlyName(L""));
    EXPECT_EQ(L"Intel Wireless", r.GetFriendlyName());
    EXPECT_EQ(E_POINTER, r.SetPortName(nullptr));
    EXPECT_EQ(E_INVALIDARG, r.SetPortName(L""));
    EXPECT_EQ(S_OK, r.SetPortName(L"COM7"));
    EXPECT_EQ(L"COM7", r.GetPortName());
    EXPECT_EQ(E_POINTER, r.SetPNPID(nullptr));
    EXPECT_EQ(E_INVALIDARG, r.SetPNPID(L""));
}

// The output starts as "unchanged", so an expected id of "unchanged" means GetPNPID did not write
// its output.
struct PnpCase {
    const char* name;
    const wchar_t* bus; // null: never set
    bool present;
    const wchar_t* stored; // null: none
    HRESULT hr;
    const wchar_t* id;
};

void PrintTo(const PnpCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceInfoPnpId : public DeviceInfo, public ::testing::WithParamInterface<PnpCase> {};

TEST_P(DeviceInfoPnpId, IsStoredOrBuiltFromBusAndIds) {
    const PnpCase& c = GetParam();
    WirelessDeviceInfo r;
    if (c.bus) {
        ASSERT_EQ(S_OK, r.SetBusType(c.bus));
    }
    if (c.present)
        r.SetPresent(true);
    if (c.stored) {
        ASSERT_EQ(S_OK, r.SetPNPID(c.stored));
    }
    // The ids differ by bus so that the PCI layout can be checked. Vendor 0x8086, device 0x4238,
    // subsystem 0x1111 and subvendor 0x8086 give "PCI\VEN_8086&DEV_4238&SUBSYS_11118086", with the
    // subsystem before the subvendor. Other buses give "<BUS>\VID_1234&PID_5678", with the bus
    // upper-cased.
    r.SetVendorID(static_cast<WORD>(c.bus && std::wstring(c.bus) == L"PCI" ? 0x8086 : 0x1234));
    r.SetDeviceID(static_cast<WORD>(c.bus && std::wstring(c.bus) == L"PCI" ? 0x4238 : 0x5678));
    r.SetSubVendorID(static_cast<WORD>(0x8086));
    r.SetSubSystemID(static_cast<WORD>(0x1111));
    std::wstring id = L"unchanged";
    // A stored id is returned as it stands, even though presence was not set here. With presence
    // but no bus the answer is E_UNEXPECTED; with neither, a different failure.
    EXPECT_EQ(c.hr, r.GetPNPID(&id));
    EXPECT_EQ(c.id, id);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, DeviceInfoPnpId,
    ::testing::Values(PnpCase{"Pci", L"PCI", true, nullptr, S_OK, L"PCI\\VEN_8086&DEV_4238&SUBSYS_11118086"},
                      PnpCase{"Usb", L"usb", true, nullptr, S_OK, L"USB\\VID_1234&PID_5678"},
                      PnpCase{"Sd", L"SD", true, nullptr, S_OK, L"SD\\VID_1234&PID_5678"},
                      PnpCase{"Stored", L"PCI", false, L"PCI\\VEN_1&DEV_2\\3", S_OK, L"PCI\\VEN_1&DEV_2\\3"},
                      PnpCase{"NoBus", nullptr, true, nullptr, E_UNEXPECTED, L"unchanged"},
                      PnpCase{"NotPresent", nullptr, false, nullptr, static_cast<HRESULT>(0x8007028A),
                              L"unchanged"}),
    [](const ::testing::TestParamInfo<PnpCase>& info) { return info.param.name; });

// This record has neither a bus nor presence, yet the answer is E_POINTER, so the null check comes
// before those checks.
TEST_F(DeviceInfo, NullOutputIsRefused) {
    WirelessDeviceInfo r;
    EXPECT_EQ(E_POINTER, r.GetPNPID(nullptr));
}

// Assignment copies the common fields and their previous-state pairs but keeps the target's own
// instance number and leaves the WLAN link pair uncopied.
TEST_F(DeviceInfo, CopyKeepsInstanceNumberAndTheKindsOwnPair) {
    WLANDeviceInfo from;
    from.SetTechnologyType(L"WLAN");
    from.SetBusType(L"PCI");
    from.SetVendorID(static_cast<WORD>(0x8086));
    from.SetPowerSource(static_cast<BYTE>(3));
    from.SetFriendlyName(L"Radio");
    from.SetHWDeviceOn(true);
    from.SetHWDeviceOn(false); // current false, previous true
    from.SetEthernetLinkUp(true);
    WLANDeviceInfo to;
    const INT32 number = to.GetObjNbr();
    EXPECT_NE(from.GetObjNbr(), number);
    to = from;
    EXPECT_EQ(number, to.GetObjNbr());
    EXPECT_EQ(L"WLAN", to.GetTechnologyType());
    EXPECT_EQ(1, to.GetBusTypeCode());
    EXPECT_EQ(0x8086, to.GetVendorID());
    EXPECT_EQ(3, to.GetPowerSource());
    EXPECT_EQ(L"Radio", to.GetFriendlyName());
    // Present is true because SetTechnologyType marked the source present and presence is copied.
    EXPECT_TRUE(to.GetPresent());
    EXPECT_FALSE(to.GetHWDeviceOn());
    EXPECT_TRUE(to.GetHWDeviceOnPrevious());
    EXPECT_FALSE(to.GetEthernetLinkUp()); // not copied
    WLANDeviceInfo& same = to;
    // Self-assignment leaves the data intact.
    to = same;
    EXPECT_EQ(L"WLAN", to.GetTechnologyType());
}

// TechTypeCodeToString names codes 0 through 4 and gives "?" beyond them. BusTypeCodeToString
// names -1 as unknown and has no name for 0.
TEST_F(DeviceInfo, CodeNames) {
    EXPECT_STREQ(L"GWIDS_WLESSTYPE_UNKNOWN", Brenlow::TechTypeCodeToString(0));
    EXPECT_STREQ(L"GWIDS_WLESSTYPE_WLAN", Brenlow::TechTypeCodeToString(1));
    EXPECT_STREQ(L"GWIDS_WLESSTYPE_BT", Brenlow::TechTypeCodeToString(2));
    EXPECT_STREQ(L"GWIDS_WLESSTYPE_WWAN", Brenlow::TechTypeCodeToString(3));
    EXPECT_STREQ(L"GWIDS_WLESSTYPE_GPS", Brenlow::TechTypeCodeToString(4));
    EXPECT_STREQ(L"?", Brenlow::TechTypeCodeToString(5));
    EXPECT_STREQ(L"GWIDS_REC_ID_UNKNOWN", Brenlow::BusTypeCodeToString(-1));
    EXPECT_STREQ(L"?", Brenlow::BusTypeCodeToString(0));
    EXPECT_STREQ(L"GWIDS_REC_ID_SD", Brenlow::BusTypeCodeToString(3));
}

} // namespace
