// The power-monitoring command object: the rate byte, its commands and codes, the held copies, and the
// calibration and capability documents.
#include "CommonGIT.h"
#include "Pmc.h"
#include "brenlow_process.h"

#include <Madxml.h>
#include <sim/bios.h>

#include "qv_test.h"

#include <locale>
#include <string>
#include <vector>

using QVVOSK::Common::CPmc;

namespace {

using Bytes = std::vector<BYTE>;

// Sets up a BIOS that supports both generations. The two raw-data blocks are filled with different
// bytes (0x11 and 0x22) so a read shows which block it came from; all capability and calibration
// bytes are zero.
sim::BiosPowerMonitoring SecondGeneration() {
    sim::BiosPowerMonitoring pmc;
    pmc.firstGeneration = pmc.secondGeneration = true;
    pmc.rawData = Bytes(128, 0x11);
    pmc.rawData2 = Bytes(128, 0x22);
    pmc.capabilities = Bytes(128, 0);
    pmc.capabilities2 = Bytes(128, 0);
    pmc.calibration = Bytes(128, 0);
    return pmc;
}

// Lays out a 128-byte calibration block: the status byte at offset 2, then the words little-endian
// from offset 4, so word i fills bytes 4+2i and 5+2i. For example, 1000 (0x03E8) is written as
// 0xE8, 0x03 at offsets 4 and 5.
Bytes Calibration(BYTE status, std::vector<WORD> words) {
    Bytes b(128, 0);
    b[2] = status;
    for (size_t i = 0; i < words.size(); ++i) {
        b[4 + 2 * i] = static_cast<BYTE>(words[i]);
        b[5 + 2 * i] = static_cast<BYTE>(words[i] >> 8);
    }
    return b;
}

class Pmc : public brenlow_test::BrenlowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        sim::SetBiosPowerMonitoring(SecondGeneration());
    }
    // Filters the recorded BIOS calls down to one function, so a test can count the reads of a
    // single type.
    static std::vector<sim::BiosCall> PmcCalls(std::uint32_t function) {
        std::vector<sim::BiosCall> calls;
        for (const auto& c : sim::BiosCalls())
            if (c.function == function)
                calls.push_back(c);
        return calls;
    }
    // Uses a new CPmc for each document, so no copy held by an earlier object hides the data the
    // test has just put in the simulator. A non-string result yields an empty string.
    std::wstring Document(DWORD command) {
        CPmc pmc;
        VARIANT out;
        VariantInit(&out);
        HRESULT hr = pmc.Get(command, &out);
        EXPECT_EQ(hr, S_OK);
        std::wstring text = out.vt == VT_BSTR ? out.bstrVal : L"";
        VariantClear(&out);
        return text;
    }
};

} // namespace

// Each case gives the seconds asked for, the code SetEventRate must answer and the byte expected
// in the BIOS input.
struct RateCase {
    const char* name;
    DWORD seconds;
    DWORD code;
    int sentByte; // -1: no BIOS call
};
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class PmcRate : public Pmc, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PmcRate, SecondsBecomeTheRateByte) {
    const RateCase& c = GetParam();
    CPmc pmc;
    // The expectations show the encoding. Up to 127 seconds the byte is the seconds count itself;
    // above that the top bit is set and the low seven bits count minutes. So 128 seconds sends
    // 0x82 (two minutes), and 7620 seconds, or 127 minutes, sends 0xFF, the largest. 7621 is
    // refused with code 0x1006 and no BIOS call is made.
    EXPECT_EQ(pmc.SetEventRate(c.seconds), c.code);
    auto calls = PmcCalls(QVVOSK::Common::kPmcTypeSetEventRate);
    if (c.sentByte < 0) {
        EXPECT_TRUE(calls.empty());
        return;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command, QVVOSK::Common::kPmcBiosCommand);
    // The rate travels as a four-byte input with the rate byte first and three zero bytes, and the
    // call asks for no output.
    EXPECT_EQ(calls[0].input, (Bytes{static_cast<BYTE>(c.sentByte), 0, 0, 0}));
    EXPECT_EQ(calls[0].outputSize, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, PmcRate,
                         ::testing::Values(RateCase{"Seconds127", 127, 0, 0x7F},
                                           RateCase{"TwoMinutes128", 128, 0, 0x82},
                                           RateCase{"Largest7620", 7620, 0, 0xFF},
                                           RateCase{"TooLarge7621", 7621, 0x1006, -1},
                                           RateCase{"Zero", 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pmc, RateByteReadBackInSeconds) {
    auto setup = SecondGeneration();
    // Read back, 0x85 has the top bit set, so its low seven bits, 5, count minutes: 300 seconds,
    // which Get also returns as VT_UI4.
    setup.rateByte = 0x85;
    sim::SetBiosPowerMonitoring(setup);
    CPmc pmc;
    DWORD seconds = 1;
    EXPECT_EQ(pmc.GetEventRate(&seconds), 0u);
    EXPECT_EQ(seconds, 300u);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(pmc.Get(QVVOSK::Common::kPmcCommandEventRate, &out), S_OK);
    EXPECT_EQ(out.vt, VT_UI4);
    EXPECT_EQ(out.ulVal, 300u);
}

TEST_F(Pmc, GetAndSetCodes) {
    CPmc pmc;
    VARIANT out;
    VariantInit(&out);
    // An unknown command answers 0x80001002 for both Get and Set. A rate given as VT_I4 instead of
    // VT_UI4 answers 0x80001006.
    EXPECT_EQ(pmc.Get(0x502, &out), static_cast<HRESULT>(0x80001002));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 5;
    EXPECT_EQ(pmc.Set(QVVOSK::Common::kPmcCommandEventRate, &value), static_cast<HRESULT>(0x80001006));
    EXPECT_EQ(pmc.Set(0x504, &value), static_cast<HRESULT>(0x80001002));
    value.vt = VT_UI4;
    value.ulVal = 7621;
    // Set turns SetEventRate's code 0x1006 into 0x80001006 by setting the top bit.
    EXPECT_EQ(pmc.Set(QVVOSK::Common::kPmcCommandEventRate, &value), static_cast<HRESULT>(0x80001006))
        << "a refused rate reads as a failure";
    value.ulVal = 10;
    EXPECT_EQ(pmc.Set(QVVOSK::Common::kPmcCommandEventRate, &value), S_OK);
    // A rate of 10 seconds lies in the seconds range, so the stored byte is 10 itself.
    EXPECT_EQ(sim::BiosPowerMonitoringState().rateByte, 10);

    // Each injected reply carries a BIOS return code that comes back with the top bit set, 7
    // becoming 0x80000007, for Set and Get alike. A failed Get leaves its output VT_EMPTY.
    sim::InjectBiosReply(QVVOSK::Common::kPmcBiosCommand, 6, 0, 7);
    EXPECT_EQ(pmc.Set(QVVOSK::Common::kPmcCommandEventRate, &value), static_cast<HRESULT>(0x80000007));
    sim::InjectBiosReply(QVVOSK::Common::kPmcBiosCommand, 5, 0, 7);
    EXPECT_EQ(pmc.Get(QVVOSK::Common::kPmcCommandEventRate, &out), static_cast<HRESULT>(0x80000007));
    EXPECT_EQ(out.vt, VT_EMPTY);
    sim::InjectBiosReply(1, 28, 0, 9);
    EXPECT_EQ(pmc.Get(QVVOSK::Common::kPmcCommandCalibrationData, &out), static_cast<HRESULT>(0x80000009));
    sim::InjectBiosReply(QVVOSK::Common::kPmcBiosCommand, 3, 0, 4);
    EXPECT_EQ(pmc.Get(QVVOSK::Common::kPmcCommandCapabilities2, &out), static_cast<HRESULT>(0x80000004));
    // A null output variant is refused with E_POINTER.
    EXPECT_EQ(pmc.Get(QVVOSK::Common::kPmcCommandEventRate, nullptr), E_POINTER);
}

TEST_F(Pmc, HeldCopyIsReadOnceAndHandedOutEachTime) {
    CPmc pmc;
    VARIANT first, second;
    VariantInit(&first);
    VariantInit(&second);
    // The first read fetches block two from the BIOS. After the simulator's block changes, the
    // second read still gives 0x22 and only one call of that type was made, so the object hands
    // out its held copy.
    ASSERT_EQ(pmc.GetRawData2(&first), 0u);
    sim::SetBiosPowerMonitoringRawData(2, Bytes(128, 0x33));
    ASSERT_EQ(pmc.GetRawData2(&second), 0u);
    EXPECT_EQ(PmcCalls(QVVOSK::Common::kPmcTypeRawData2).size(), 1u);
    ASSERT_EQ(second.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(static_cast<BYTE*>(second.parray->pvData)[0], 0x22) << "the held copy";
    VariantClear(&first);
    VariantClear(&second);

    // A new object has no held copy, so it reads the changed block (0x33). The first-generation
    // block comes from its own call and still holds 0x11.
    CPmc fresh;
    ASSERT_EQ(fresh.GetRawData2(&first), 0u);
    EXPECT_EQ(static_cast<BYTE*>(first.parray->pvData)[0], 0x33) << "a new object reads again";
    VariantClear(&first);
    ASSERT_EQ(fresh.GetRawData(&first), 0u);
    EXPECT_EQ(static_cast<BYTE*>(first.parray->pvData)[0], 0x11);
    VariantClear(&first);
}

TEST_F(Pmc, MissingSecondGenerationAnswersItsReturnCode) {
    auto setup = SecondGeneration();
    setup.secondGeneration = false;
    sim::SetBiosPowerMonitoring(setup);
    CPmc pmc;
    // Without second-generation support, both second-generation reads return the simulator's
    // no-function code, while the first-generation capability read answers 0 even with a null
    // output.
    EXPECT_EQ(pmc.GetCapabilities2(nullptr), sim::kBiosNoFunctionReturnCode);
    EXPECT_EQ(pmc.GetRawData2(nullptr), sim::kBiosNoFunctionReturnCode);
    EXPECT_EQ(pmc.GetCapabilities(nullptr), 0u);
}

TEST_F(Pmc, CalibrationDocumentByteForByte) {
    auto setup = SecondGeneration();
    // P = 2 * 3 / 1 = 6, Q = 4 * 5 / 2 = 10: Gain = 500 / -4, Offset = (3000 - 10000) / 500.
    setup.calibration = Calibration(0x01, {1000, 2, 3, 500, 4, 5, 1, 2});
    sim::SetBiosPowerMonitoring(setup);
    EXPECT_EQ(Document(QVVOSK::Common::kPmcCommandCalibrationData),
              L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
              L"<GetPMCCalibrationDataOutput xmlns=\"schemas-qv-com.vosk\">\r\n"
              L"   <Output>\r\n"
              L"      <Data>\r\n"
              L"         <F10BIOSStateEnabled>true</F10BIOSStateEnabled>\r\n"
              L"         <CalibrationStatus>false</CalibrationStatus>\r\n"
              L"         <Gain>-125</Gain>\r\n"
              L"         <Offset>-14</Offset>\r\n"
              L"      </Data>\r\n"
              L"   </Output>\r\n"
              L"</GetPMCCalibrationDataOutput>");
}

struct CalibrationCase {
    const char* name;
    BYTE status;
    std::vector<WORD> words;
    const wchar_t* gain;
    const wchar_t* offset;
    const wchar_t* f10;
    const wchar_t* calibrated;
};
void PrintTo(const CalibrationCase& c, std::ostream* os) {
    *os << c.name;
}

class PmcCalibration : public Pmc, public ::testing::WithParamInterface<CalibrationCase> {};

// Only the four values are searched for, each followed by its closing tag or the next '<', so the
// check does not depend on the rest of the layout.
TEST_P(PmcCalibration, ValuesAndStatusBits) {
    const CalibrationCase& c = GetParam();
    auto setup = SecondGeneration();
    setup.calibration = Calibration(c.status, c.words);
    sim::SetBiosPowerMonitoring(setup);
    std::wstring text = Document(QVVOSK::Common::kPmcCommandCalibrationData);
    EXPECT_NE(text.find(std::wstring(L"<Gain>") + c.gain + L"</Gain>"), std::wstring::npos) << text.c_str();
    EXPECT_NE(text.find(std::wstring(L"<Offset>") + c.offset + L"</Offset>"), std::wstring::npos);
    EXPECT_NE(text.find(std::wstring(L"<F10BIOSStateEnabled>") + c.f10 + L"<"), std::wstring::npos);
    EXPECT_NE(text.find(std::wstring(L"<CalibrationStatus>") + c.calibrated + L"<"), std::wstring::npos);
}

// Status 0x02 sets only CalibrationStatus and 0x03 sets both. Fractions: P = 1/3 and Q = 1/7, so
// Gain = 3 / (4/21) = 15.75 and Offset = -(3/7) / 3 = -1/7. W0EqualsW3: Gain is 0 / -4, written
// -0, and Offset is NaN. A zero w6 or w7 makes both values NaN. PEqualsQ: P = Q = 10, so Gain is
// NaN and Offset = (5000 - 10000) / 500 = -10.
INSTANTIATE_TEST_SUITE_P(
    Words, PmcCalibration,
    ::testing::Values(
        // w0 below w3 is a negative difference, not a wrapped one: Gain = -500 / -4, Offset = 1000 / -500.
        CalibrationCase{"W0BelowW3", 0x02, {500, 2, 3, 1000, 4, 5, 1, 2}, L"125", L"-2", L"false", L"true"},
        CalibrationCase{
            "Fractions", 0x03, {3, 1, 1, 0, 1, 1, 3, 7}, L"15.75", L"-0.1428571429", L"true", L"true"},
        CalibrationCase{"W0EqualsW3", 0, {7, 2, 3, 7, 4, 5, 1, 2}, L"-0", L"NaN", L"false", L"false"},
        CalibrationCase{"W6Zero", 0, {1000, 2, 3, 500, 4, 5, 0, 2}, L"NaN", L"NaN", L"false", L"false"},
        CalibrationCase{"W7Zero", 0, {1000, 2, 3, 500, 4, 5, 1, 0}, L"NaN", L"NaN", L"false", L"false"},
        CalibrationCase{"PEqualsQ", 0, {1000, 2, 5, 500, 5, 2, 1, 1}, L"NaN", L"-10", L"false", L"false"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// One capability element: its path below the Data node, and the byte and bit of the second
// capability block that set it.
struct CapabilityElement {
    const wchar_t* path;
    unsigned byte, bit;
};

// Built once and cached. The per-record names are built in loops and kept in static vectors, so
// the pointers stored in the table outlive the lambda.
const std::vector<CapabilityElement>& CapabilityElements() {
    static const std::vector<CapabilityElement> elements = [] {
        std::vector<CapabilityElement> e = {
            {L"F10SettingAvailable", 6, 0},
            {L"CalibrationSupport", 6, 1},
            {L"S0ACDataCollectionSupport", 6, 2},
            {L"S3ACDataCollectionSupport", 6, 3},
            {L"S4S5ACDataCollectionSupport", 6, 4},
            {L"S0DCDataCollectionSupport", 6, 5},
            {L"S3DCDataCollectionSupport", 6, 6},
            {L"S4S5DCDataCollectionSupport", 6, 7},
            {L"AccumulatedDataCollectionSupport", 7, 0},
            {L"InstantaneousDataCollectionSupport", 7, 1},
            {L"S0ACCapabilitiesRecord/RateChangeSupport", 8, 2},
            {L"S0ACCapabilitiesRecord/BatteryChargeSupport", 8, 3},
            {L"S0ACCapabilitiesRecord/ACDCTransitionSupport", 8, 4},
            {L"S0ACCapabilitiesRecord/TravelAdapterSupport", 8, 5},
            {L"S0ACCapabilitiesRecord/ReadSupport", 8, 6},
            {L"S0DCCapabilitiesRecord/RateChangeSupport", 20, 2},
            {L"S0DCCapabilitiesRecord/ACDCTransitionSupport", 20, 4},
            {L"S0DCCapabilitiesRecord/ReadSupport", 20, 6},
        };
        // The S3 and S4S5 AC records start at bytes 12 and 16. They take the rate, battery,
        // transition and adapter flags from bits 2 to 5 of their first byte.
        for (auto [record, start] : {std::pair{L"S3AC", 12u}, std::pair{L"S4S5AC", 16u}}) {
            static std::vector<std::wstring> names;
            for (const wchar_t* child : {L"RateChangeSupport", L"BatteryChargeSupport",
                                         L"ACDCTransitionSupport", L"TravelAdapterSupport"})
                names.push_back(std::wstring(record) + L"CapabilitiesRecord/" + child);
            unsigned bits[] = {2, 3, 4, 5};
            for (unsigned i = 0; i < 4; ++i)
                e.push_back({names[names.size() - 4 + i].c_str(), start, bits[i]});
        }
        // The four wake flags of each sleep record sit at bit 7 of the record's first byte and at
        // bits 0 to 2 of its second. For S3DC at byte 24 they are 24.7, 25.0, 25.1 and 25.2.
        for (auto [record, start] : {std::pair{L"S3AC", 12u}, std::pair{L"S4S5AC", 16u},
                                     std::pair{L"S3DC", 24u}, std::pair{L"S4S5DC", 28u}}) {
            static std::vector<std::wstring> names;
            for (const wchar_t* child : {L"WiredNICWakeOnLANSupport", L"WLANWakeOnLANSupport",
                                         L"WWANWakeOnLANSupport", L"AMTMESupport"})
                names.push_back(std::wstring(record) + L"CapabilitiesRecord/" + child);
            unsigned at[][2] = {{0, 7}, {1, 0}, {1, 1}, {1, 2}};
            for (unsigned i = 0; i < 4; ++i)
                e.push_back({names[names.size() - 4 + i].c_str(), start + at[i][0], at[i][1]});
        }
        // The S3 and S4S5 DC records carry only the rate and transition flags, at bits 2 and 4 of
        // bytes 24 and 28.
        for (auto [record, start] : {std::pair{L"S3DC", 24u}, std::pair{L"S4S5DC", 28u}}) {
            static std::vector<std::wstring> names;
            for (const wchar_t* child : {L"RateChangeSupport", L"ACDCTransitionSupport"})
                names.push_back(std::wstring(record) + L"CapabilitiesRecord/" + child);
            e.push_back({names[names.size() - 2].c_str(), start, 2});
            e.push_back({names[names.size() - 1].c_str(), start, 4});
        }
        return e;
    }();
    return elements;
}

// Reads an element's text by XPath below the Data node. It gives "<missing>" when the lookup
// fails, so an absent element fails the comparison instead of matching.
std::wstring TextAt(Qv::Shared::CMadXml& xml, const std::wstring& path) {
    BSTR p = SysAllocString((L"/GetPMCCapabilities2Output/Output/Data/" + path).c_str());
    BSTR text = nullptr;
    HRESULT hr = xml.MADGetTextByXPath(p, &text);
    SysFreeString(p);
    std::wstring result = SUCCEEDED(hr) && text ? text : L"<missing>";
    SysFreeString(text);
    return result;
}

} // namespace

TEST_F(Pmc, EachCapabilityBitTurnsExactlyItsElementTrue) {
    // There are 46 elements in all: 18 listed directly, 8 from the AC loop, 16 from the wake loop
    // and 4 from the DC loop.
    ASSERT_EQ(CapabilityElements().size(), 10u + 5u + 8u + 8u + 3u + 6u + 6u);
    for (const CapabilityElement& element : CapabilityElements()) {
        auto setup = SecondGeneration();
        // Exactly one bit is set per round, so every other element must read false, and
        // MaximumACValue, built from bytes 4 and 5, stays 0.
        setup.capabilities2[element.byte] = static_cast<BYTE>(1u << element.bit);
        sim::SetBiosPowerMonitoring(setup);
        std::wstring text = Document(QVVOSK::Common::kPmcCommandCapabilities2);
        Qv::Shared::CMadXml xml;
        // The XML declaration line is cut off before loading by skipping everything up to and
        // including the first CRLF.
        BSTR bstr = SysAllocString(text.substr(text.find(L"\r\n") + 2).c_str());
        ASSERT_EQ(xml.MADLoadXmlFromString(bstr), S_OK);
        SysFreeString(bstr);
        for (const CapabilityElement& other : CapabilityElements())
            EXPECT_EQ(TextAt(xml, other.path), &other == &element ? L"true" : L"false")
                << "bit " << element.bit << " of byte " << element.byte;
        EXPECT_EQ(TextAt(xml, L"MaximumACValue"), L"0");
    }
}

TEST_F(Pmc, CapabilitiesDocumentHasItsDeclarationAndMaximum) {
    auto setup = SecondGeneration();
    // MaximumACValue takes byte 4 as its low eight bits and only the low nibble of byte 5 above
    // them. So 0x96 with 0xF0 gives 150, while 0xFF with 0x0F in the locale test gives 4095.
    setup.capabilities2[4] = 0x96;
    setup.capabilities2[5] = 0xF0;
    setup.capabilities2[7] = 0x04; // the events bit is not written
    sim::SetBiosPowerMonitoring(setup);
    std::wstring text = Document(QVVOSK::Common::kPmcCommandCapabilities2);
    const std::wstring head = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<GetPMCCapabilities2Output";
    EXPECT_EQ(text.substr(0, head.size()), head) << text.c_str();
    EXPECT_NE(text.find(L"<MaximumACValue>150</MaximumACValue>"), std::wstring::npos);
    // No element reads true, because none of the bits set here, 0x04 in byte 7 included, is mapped
    // to an element.
    EXPECT_EQ(text.find(L"true"), std::wstring::npos);
}

namespace {

// A user's locale that writes a decimal comma and groups thousands.
struct CommaPunct : std::numpunct<wchar_t> {
    wchar_t do_decimal_point() const override { return L','; }
    wchar_t do_thousands_sep() const override { return L'.'; }
    // Groups digits in threes, so a locale-aware writer would print 4095 as "4.095" and 15.75 as
    // "15,75".
    std::string do_grouping() const override { return "\3"; }
};

} // namespace

TEST_F(Pmc, DocumentsKeepTheDecimalPointWhateverTheUsersLocale) {
    // The comma locale is global only while the two documents are built. It is restored before any
    // check, so a failed expectation cannot leave it in place for later tests.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
    auto setup = SecondGeneration();
    setup.calibration = Calibration(0x03, {3, 1, 1, 0, 1, 1, 3, 7});
    setup.capabilities2[4] = 0xFF;
    setup.capabilities2[5] = 0x0F;
    sim::SetBiosPowerMonitoring(setup);
    std::wstring calibration = Document(QVVOSK::Common::kPmcCommandCalibrationData);
    std::wstring capabilities = Document(QVVOSK::Common::kPmcCommandCapabilities2);
    std::locale::global(previous);
    // The documents must still show a decimal point and no group separator, the same text as under
    // the classic locale.
    EXPECT_NE(calibration.find(L"<Gain>15.75</Gain>"), std::wstring::npos) << calibration.c_str();
    EXPECT_NE(calibration.find(L"<Offset>-0.1428571429</Offset>"), std::wstring::npos);
    EXPECT_NE(capabilities.find(L"<MaximumACValue>4095</MaximumACValue>"), std::wstring::npos)
        << "no thousands separator";
}
