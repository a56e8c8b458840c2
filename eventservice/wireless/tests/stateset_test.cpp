// Setting a radio's state: the SetWirelessStateInput document on each kind of BIOS, and the Execute road with
// "set" texts; checked by the bytes the BIOS was given and the simulated radios' states afterwards.
#include "CommonGIT.h"
#include "Wireless.h"

#include <sim/bios.h>
#include <sim/faults.h>

#include "qv_test.h"
#include "wireless_test_support.h"

#include <string>
#include <vector>

using QVVOSK::Common::CWireless;

using namespace wireless_test;

namespace {

// Converts a raw code the same way the product does, so the case tables below can be written in
// raw codes.
constexpr HRESULT Code(DWORD code) {
    return QVVOSK::Common::VoskCodeToHresult(code);
}

// A machine of three radios whose BIOS calls and radio requests the set tests read back after each
// command.
class WirelessStateSet : public WirelessSimTest {
protected:
    // WLAN (power source 0), Bluetooth (1) and WWAN (3), each with its WMI state off.
    static void Machine(sim::BiosKind kind) {
        // Machine replaces the whole simulated BIOS, so each test starts from these three radios
        // regardless of earlier tests.
        sim::BiosSetup bios;
        bios.kind = kind;
        const sim::RadioTechnology technologies[] = {
            sim::RadioTechnology::Wlan, sim::RadioTechnology::Bluetooth, sim::RadioTechnology::Wwan};
        // Power sources 0, 1 and 3; no radio has power source 2.
        const std::uint8_t powerSources[] = {0, 1, 3};
        for (size_t i = 0; i < 3; ++i) {
            sim::BiosRadio radio;
            radio.technology = technologies[i];
            radio.powerSource = powerSources[i];
            // Vendor ids 0x1000, 0x1001 and 0x1002, one per radio in the order above.
            radio.vendorId = static_cast<std::uint16_t>(0x1000 + i);
            // Every radio starts with its WMI state off, which kAllOff stands for.
            radio.wmi = false;
            bios.radios.push_back(radio);
        }
        bios.numberOfPowerSources = 3;
        sim::SetBios(bios);
        // Clearing after SetBios means Writes() holds only the calls made by the command under
        // test.
        sim::ClearBiosCalls();
    }
    // The bytes of each BIOS write, in call order.
    static std::vector<Bytes> Writes() { return BiosWrites(); }
    // The requested state of each radio in machine order: WLAN, Bluetooth, WWAN. Setting power
    // source 3 on turns only the third entry true.
    static std::vector<bool> WmiStates() { return RadioRequests(); }
};

// One document-road case: the BIOS kind, the VARIANT type and text sent, the expected result, the
// BIOS writes and the radio states afterwards.
struct DocumentCase {
    const char* name;
    sim::BiosKind kind;
    VARTYPE vt;
    std::wstring text;
    HRESULT hr;
    std::vector<Bytes> writes;
    std::vector<bool> wmiAfter;
};

void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.name;
}

// The machine's starting states, expected wherever a command is refused or the BIOS rejects the
// write.
const std::vector<bool> kAllOff = {false, false, false};

class WirelessStateDocument : public WirelessStateSet, public ::testing::WithParamInterface<DocumentCase> {};

// Only the Wireless4 BIOS accepts the document. Refused cases must leave both the BIOS writes and
// the radio states untouched.
TEST_P(WirelessStateDocument, WritesFunction27OrRefuses) {
    const DocumentCase& c = GetParam();
    Machine(c.kind);
    CWireless wireless;
    VARIANT value;
    VariantInit(&value);
    value.vt = c.vt;
    // A text case gets its document as a BSTR, which VariantClear frees at the end.
    if (c.vt == VT_BSTR)
        value.bstrVal = SysAllocString(c.text.c_str());
    else
        value.lVal = 3;
    EXPECT_EQ(wireless.Set(QVVOSK::Common::kWirelessSetDeviceState, &value), c.hr);
    // Comparing the writes shows the layout: power source 3 "on" writes {1,0,3,1} and power source
    // 0 "off" writes {1,0,0,0}. The third byte carries the power source and the fourth the state.
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_EQ(WmiStates(), c.wmiAfter);
    VariantClear(&value);
}

// The state text must be exactly "on" or "off" ("ON" is refused), and the power source must be
// plain digits that fit a byte. Power source 7 passes parsing and is written, and the BIOS then
// answers Code(2), leaving every radio off. A legacy BIOS refuses the document before writing
// anything.
INSTANTIATE_TEST_SUITE_P(
    Cases, WirelessStateDocument,
    ::testing::Values(
        DocumentCase{"OnPowerSource3",
                     sim::BiosKind::Wireless4,
                     VT_BSTR,
                     SetStateInput(L"3", L"on"),
                     S_OK,
                     {{1, 0, 3, 1}},
                     {false, false, true}},
        DocumentCase{"OffPowerSource0",
                     sim::BiosKind::Wireless4,
                     VT_BSTR,
                     SetStateInput(L"0", L"off"),
                     S_OK,
                     {{1, 0, 0, 0}},
                     kAllOff},
        DocumentCase{"StateInCapitals",
                     sim::BiosKind::Wireless4,
                     VT_BSTR,
                     SetStateInput(L"3", L"ON"),
                     Code(0x1003),
                     {},
                     kAllOff},
        DocumentCase{
            "NoRequestedState",
            sim::BiosKind::Wireless4,
            VT_BSTR,
            L"<SetWirelessStateInput xmlns=\"schemas-qv-com.vosk\"><Input><Data><PowerSource>3</PowerSource>"
            L"</Data></Input></SetWirelessStateInput>",
            Code(0x1003),
            {},
            kAllOff},
        DocumentCase{"LeadingBlank",
                     sim::BiosKind::Wireless4,
                     VT_BSTR,
                     SetStateInput(L" 3", L"on"),
                     Code(0x1003),
                     {},
                     kAllOff},
        DocumentCase{"PowerSourceAboveAByte",
                     sim::BiosKind::Wireless4,
                     VT_BSTR,
                     SetStateInput(L"300", L"on"),
                     Code(0x1003),
                     {},
                     kAllOff},
        DocumentCase{"UnknownPowerSource",
                     sim::BiosKind::Wireless4,
                     VT_BSTR,
                     SetStateInput(L"7", L"on"),
                     Code(2),
                     {{1, 0, 7, 1}},
                     kAllOff},
        DocumentCase{"NotText", sim::BiosKind::Wireless4, VT_I4, L"", Code(0x1006), {}, kAllOff},
        DocumentCase{
            "NotXml", sim::BiosKind::Wireless4, VT_BSTR, L"power source 3 on", Code(0x1003), {}, kAllOff},
        DocumentCase{"LegacyBios",
                     sim::BiosKind::Legacy,
                     VT_BSTR,
                     SetStateInput(L"0", L"on"),
                     Code(0x1006),
                     {},
                     kAllOff},
        DocumentCase{"NoWirelessBios",
                     sim::BiosKind::None,
                     VT_BSTR,
                     SetStateInput(L"0", L"on"),
                     Code(0x1002),
                     {},
                     kAllOff}),
    [](const auto& info) { return std::string(info.param.name); });

// One Execute-road case: the command number, the input text, the boolean state given as the third
// argument, and the expected result, writes and radio states.
struct ExecuteCase {
    const char* name;
    sim::BiosKind kind;
    DWORD command;
    const wchar_t* text;
    VARIANT_BOOL state;
    HRESULT hr;
    std::vector<Bytes> writes;
    std::vector<bool> wmiAfter;
};

void PrintTo(const ExecuteCase& c, std::ostream* os) {
    *os << c.name;
}

class WirelessStateExecute : public WirelessStateSet, public ::testing::WithParamInterface<ExecuteCase> {};

TEST_P(WirelessStateExecute, TakesTheStateFromTheThirdArgument) {
    const ExecuteCase& c = GetParam();
    Machine(c.kind);
    CWireless wireless;
    VARIANT input, state;
    VariantInit(&input);
    VariantInit(&state);
    input.vt = VT_BSTR;
    input.bstrVal = SysAllocString(c.text);
    state.vt = VT_BOOL;
    state.boolVal = c.state;
    // The third argument gives the wanted state and must come back unchanged.
    EXPECT_EQ(wireless.Execute(c.command, &input, &state), c.hr);
    // Both the type and the value of the state argument are checked, so a command that overwrote
    // it would fail here.
    EXPECT_EQ(state.vt, VT_BOOL) << "left as it is";
    EXPECT_EQ(state.boolVal, c.state) << "left as it is";
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_EQ(WmiStates(), c.wmiAfter);
    VariantClear(&input);
}

// Every radio requested on, as the all-radios command leaves them.
const std::vector<bool> kAllOn = {true, true, true};

// "SET|0" in capitals is accepted, unlike "ON" in the document road, and "set" with no index works
// for the Bluetooth legacy command. An index of 1 is refused on both BIOS kinds. A VARIANT_BOOL of
// 5 is neither VARIANT_TRUE nor VARIANT_FALSE and is refused. The legacy write layout differs from
// Wireless4's, e.g. {0x02,0x02,0,0} for Bluetooth.
INSTANTIATE_TEST_SUITE_P(
    Cases, WirelessStateExecute,
    ::testing::Values(
        ExecuteCase{"AllOnWireless4",
                    sim::BiosKind::Wireless4,
                    2861,
                    L"set|0",
                    VARIANT_TRUE,
                    S_OK,
                    {{1, 0, 0xFE, 1}},
                    kAllOn},
        ExecuteCase{"AllOnLegacy",
                    sim::BiosKind::Legacy,
                    2861,
                    L"set|0",
                    VARIANT_TRUE,
                    S_OK,
                    {{0x08, 0x08, 0, 0}},
                    kAllOn},
        ExecuteCase{"WwanOnWireless4",
                    sim::BiosKind::Wireless4,
                    2852,
                    L"SET|0",
                    VARIANT_TRUE,
                    S_OK,
                    {{1, 0, 3, 1}},
                    {false, false, true}},
        ExecuteCase{"BluetoothOnLegacy",
                    sim::BiosKind::Legacy,
                    2848,
                    L"set",
                    VARIANT_TRUE,
                    S_OK,
                    {{0x02, 0x02, 0, 0}},
                    {false, true, false}},
        ExecuteCase{"WlanIndex1OnLegacy",
                    sim::BiosKind::Legacy,
                    2844,
                    L"set|1",
                    VARIANT_TRUE,
                    Code(0x1006),
                    {},
                    kAllOff},
        ExecuteCase{"WlanIndex1OnWireless4",
                    sim::BiosKind::Wireless4,
                    2844,
                    L"set|1",
                    VARIANT_TRUE,
                    Code(0x1006),
                    {},
                    kAllOff},
        ExecuteCase{
            "GpsOnLegacy", sim::BiosKind::Legacy, 2856, L"set|0", VARIANT_TRUE, Code(0x1006), {}, kAllOff},
        ExecuteCase{"NotABoolean",
                    sim::BiosKind::Wireless4,
                    2861,
                    L"set|0",
                    static_cast<VARIANT_BOOL>(5),
                    Code(0x1006),
                    {},
                    kAllOff},
        ExecuteCase{"StateBitIsNotSet",
                    sim::BiosKind::Wireless4,
                    2845,
                    L"set|0",
                    VARIANT_TRUE,
                    Code(0x1002),
                    {},
                    kAllOff}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the BIOS write functions directly, below the Set and Execute roads.
TEST_F(WirelessStateSet, WriteNeedsFourBytesAndReportsAFailedCall) {
    CWireless wireless;
    std::vector<BYTE> three = {1, 0, 3};
    // Both write functions need four bytes. With three they return 0x1006, and nothing reaches the
    // BIOS.
    EXPECT_EQ(wireless.SetDeviceStateInBIOSW4(three), 0x1006u);
    EXPECT_EQ(wireless.SetDeviceStateInBIOSLegacy(three), 0x1006u);
    EXPECT_TRUE(Writes().empty());
    // Every WMI method call now fails, so a four-byte write reaches the BIOS call and its failure
    // comes back as 0x1012.
    sim::FailAllCalls("IWbemServices::ExecMethod", static_cast<std::uint32_t>(WBEM_E_FAILED));
    std::vector<BYTE> four = {1, 0, 0, 1};
    EXPECT_EQ(wireless.SetDeviceStateInBIOSW4(four), 0x1012u);
    // Clearing the fault before the null-argument calls keeps their result independent of it.
    sim::ClearFaults();
    BYTE powerSource = 1;
    bool on = true;
    // A null document gives 0x100B from both the parser and the Wireless4 set function.
    EXPECT_EQ(wireless.ParseXMmlData(nullptr, &powerSource, &on), 0x100Bu);
    EXPECT_EQ(wireless.SetWirelessStateFromXmlW4(nullptr), 0x100Bu);
}

} // namespace
