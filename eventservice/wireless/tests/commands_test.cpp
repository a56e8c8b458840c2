// The wireless command object's commands: the support tests and their flags, the Execute texts, the Present
// queries, Set, and the request to the event container. The support flags are process-wide: each test starts
// with them unknown, as a new process does.
#include "BrenlowContainerIds.h"
#include "CommonGIT.h"
#include "Wireless.h"
#include "WirelessPlusDM.h"
#include "wireless_test_support.h"

#include <sim/bios.h>
#include <sim/faults.h>
#include <sim/process.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <string>
#include <vector>

using QVVOSK::Common::CWireless;
using namespace wireless_test;

namespace {

constexpr HRESULT Code(DWORD code) {
    return QVVOSK::Common::VoskCodeToHresult(code);
}

class WirelessCommands : public WirelessSimTest {
protected:
    // Builds a BIOS radio record in which only the technology and power source vary. The vendor
    // and device ids are fixed, so two records differ only in what the test sets afterwards (for
    // example `f10` or `wmi`).
    static sim::BiosRadio Radio(sim::RadioTechnology technology, std::uint8_t powerSource) {
        sim::BiosRadio radio;
        radio.technology = technology;
        radio.powerSource = powerSource;
        radio.vendorId = 0x8086;
        radio.deviceId = 0x4229;
        return radio;
    }
    // Keeps, in call order, the function numbers of the simulated BIOS calls whose command is 1.
    // `front()` then shows which interface a read tried first, and `back()` shows the last one it
    // used.
    static std::vector<std::uint32_t> ReadFunctions() {
        std::vector<std::uint32_t> functions;
        for (const sim::BiosCall& call : sim::BiosCalls())
            if (call.command == 1)
                functions.push_back(call.function);
        return functions;
    }
};

// The support tests: the BIOS's function-27 answer decides Wireless4 whatever SMBIOS says; a failed call is
// answered and leaves the flag unknown.
enum class F27 { Zero, NotSupported, Other, CallFails };
// One row of the support table. The first fields script the machine: the SMBIOS bit, the
// function-27 answer and whether function 5 is offered. The rest are expected results: the hr and
// value of the support query, the Wireless4 flag afterwards, and the first BIOS function a
// document build calls.
struct SupportCase {
    const char* name;
    bool smBiosWireless4;
    F27 f27;
    bool f5Supported;
    HRESULT hr2869;
    bool value2869;
    // Either 1, 0 or `kWirelessSupportUnknown`; the last is expected only for the `CallFails`
    // rows.
    DWORD flagAfter;
    DWORD documentFunction; // 27, 5, or 0 when neither interface is offered
};

// gtest prints a parameter through `PrintTo`, so failure messages show the case name rather than
// the struct's bytes.
void PrintTo(const SupportCase& c, std::ostream* os) {
    *os << c.name;
}

class WirelessSupport : public WirelessCommands, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(WirelessSupport, Function27DecidesAndDocumentsFollow) {
    const SupportCase& c = GetParam();
    // `Zero` and `CallFails` use the Wireless4 BIOS kind, so once faults are cleared the simulated
    // BIOS still answers function 27. This is why `SmBiosOnF27CallFails` later expects the flag to
    // become 1. The other rows use the Legacy kind.
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)}, c.f27 == F27::Zero || c.f27 == F27::CallFails
                                                          ? sim::BiosKind::Wireless4
                                                          : sim::BiosKind::Legacy);
    // Sets characteristic bit 32 only when the row asks for it. The rows show it does not decide
    // the answer: `SmBiosOffF27Zero` still expects true, while `SmBiosOnF27NotSupported` expects
    // false.
    sim::SetSmBiosTables(sim::SmBiosTableWithCharacteristics(c.smBiosWireless4 ? (1ull << 32) : 0));
    // Scripts a function-27 return code that is neither zero nor the no-function code. Both
    // `Other` rows expect the flag to be 0.
    if (c.f27 == F27::Other)
        sim::InjectBiosReply(1, 27, 0, 7);
    // The no-function return code for function 5 means neither interface is offered once function
    // 27 also fails. Those rows expect no document (`documentFunction` 0).
    if (!c.f5Supported)
        sim::InjectBiosReply(1, 5, 0, sim::kBiosNoFunctionReturnCode);
    // Every ExecMethod call fails, so the BIOS read itself fails. The rows expect the support
    // query to return `WBEM_E_FAILED` as it is, not mapped through `Code`.
    if (c.f27 == F27::CallFails)
        sim::FailAllCalls("IWbemServices::ExecMethod", static_cast<std::uint32_t>(WBEM_E_FAILED));

    CWireless first;
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(first.Get(QVVOSK::Common::kWirelessSupported, &out), c.hr2869);
    // The out argument is a `VT_BOOL` even when the query fails; the failing rows expect it to be
    // false.
    EXPECT_EQ(out.vt, VT_BOOL);
    EXPECT_EQ(out.boolVal == VARIANT_TRUE, c.value2869);
    EXPECT_EQ(CWireless::m_bWireless4Supported.load(), c.flagAfter);
    // 773: a flag that could not be read is unknown, and unknown is not supported.
    VariantInit(&out);
    // The 773 query answers `S_OK` in every row, including when the flag is unknown.
    EXPECT_EQ(first.Get(QVVOSK::Common::kFeatureWireless4Supported, &out), S_OK);
    EXPECT_EQ(out.boolVal == VARIANT_TRUE, c.flagAfter == 1);
    // Clearing the faults lets the second object's reads reach the simulated BIOS, which is what
    // lets an unknown flag become known.
    sim::ClearFaults();

    // A new object: 773 reads the BIOS again only while the flag is unknown.
    CWireless second;
    VariantInit(&out);
    EXPECT_EQ(second.Get(QVVOSK::Common::kFeatureWireless4Supported, &out), S_OK);
    // A flag that the first read set to 0 or 1 is expected unchanged here. Only an unknown flag is
    // read again.
    const DWORD flag = CWireless::m_bWireless4Supported.load();
    EXPECT_EQ(out.boolVal == VARIANT_TRUE, flag == 1);
    // The `CallFails` rows use the Wireless4 kind, so the repeated read finds function 27 and sets
    // 1.
    if (c.f27 == F27::CallFails) {
        EXPECT_EQ(flag, 1u) << "the failed read did not turn Wireless4 off";
    }

    // Empties the call log, so `ReadFunctions` sees only the calls made by the document build
    // below.
    sim::ClearBiosCalls();
    VariantInit(&out);
    const HRESULT hr = second.Get(QVVOSK::Common::kWirelessDeviceState, &out);
    // With neither interface offered, the build returns `kVoskNotHandled` and leaves `out` as
    // `VT_EMPTY`.
    if (c.documentFunction == 0) {
        EXPECT_EQ(hr, Code(QVVOSK::Common::kVoskNotHandled));
        EXPECT_EQ(out.vt, VT_EMPTY);
    } else {
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(out.vt, VT_BSTR);
        const auto functions = ReadFunctions();
        ASSERT_FALSE(functions.empty());
        EXPECT_EQ(functions.front(), c.documentFunction);
    }
    // Frees the BSTR of a successful build; for `VT_EMPTY` it does nothing.
    VariantClear(&out);
}

// How to read a row: `SmBiosOnF27NotSupportedNoF5` gives `S_OK` and false from the support query,
// flag 0 and no document (0). The `NotSupported` rows inject nothing for function 27, so they rely
// on the Legacy kind's own answer. The last lambda turns each case name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, WirelessSupport,
    ::testing::Values(
        SupportCase{"SmBiosOnF27Zero", true, F27::Zero, true, S_OK, true, 1, 27},
        SupportCase{"SmBiosOffF27Zero", false, F27::Zero, true, S_OK, true, 1, 27},
        SupportCase{"SmBiosOnF27NotSupported", true, F27::NotSupported, true, S_OK, false, 0, 5},
        SupportCase{"SmBiosOnF27NotSupportedNoF5", true, F27::NotSupported, false, S_OK, false, 0, 0},
        SupportCase{"SmBiosOffF27Other", false, F27::Other, true, S_OK, false, 0, 5},
        SupportCase{"SmBiosOnF27Other", true, F27::Other, false, S_OK, false, 0, 0},
        SupportCase{"SmBiosOnF27CallFails", true, F27::CallFails, true, WBEM_E_FAILED, false,
                    QVVOSK::Common::kWirelessSupportUnknown, 27},
        SupportCase{"SmBiosOffF27CallFails", false, F27::CallFails, true, WBEM_E_FAILED, false,
                    QVVOSK::Common::kWirelessSupportUnknown, 27}),
    [](const auto& info) { return std::string(info.param.name); });

// The support test of a document build: a BIOS query that fails says nothing of the BIOS, so the next build
// asks again and finds the Wireless4 interface.
TEST_F(WirelessCommands, AFailedSupportQueryOfABuildLeavesWireless4Unknown) {
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)});
    // With all ExecMethod calls failing, the first build cannot read the BIOS at all.
    sim::FailAllCalls("IWbemServices::ExecMethod", static_cast<std::uint32_t>(WBEM_E_FAILED));
    VARIANT out;
    VariantInit(&out);
    // A temporary object is enough, because the flag is static and outlives it.
    EXPECT_TRUE(FAILED(CWireless().Get(QVVOSK::Common::kWirelessDeviceState, &out)));
    EXPECT_EQ(CWireless::m_bWireless4Supported.load(), QVVOSK::Common::kWirelessSupportUnknown);
    sim::ClearFaults();
    sim::ClearBiosCalls();
    // After the faults are cleared, a new object builds with the default BIOS kind, reads the BIOS
    // again and finds function 27.
    ASSERT_EQ(CWireless().Get(QVVOSK::Common::kWirelessDeviceState, &out), S_OK);
    VariantClear(&out);
    EXPECT_EQ(CWireless::m_bWireless4Supported.load(), 1u);
    const auto functions = ReadFunctions();
    ASSERT_FALSE(functions.empty());
    // The expectation is on the last command-1 call made by the build.
    EXPECT_EQ(functions.back(), 27u);
}

// Execute texts on the WLAN Present query of a machine with one WLAN radio.
struct TextCase {
    // One Execute text with the hr it is expected to produce on the WLAN Present query.
    const char* name;
    const wchar_t* text;
    HRESULT hr;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class WirelessExecuteText : public WirelessCommands, public ::testing::WithParamInterface<TextCase> {};

// With one WLAN radio, a text that parses as `get` of record 0 answers `VT_BOOL` true. Every
// refused text leaves `out` as `VT_EMPTY`.
TEST_P(WirelessExecuteText, ParsesVerbAndIndex) {
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)}, sim::BiosKind::Wireless4);
    CWireless wireless;
    VARIANT input, out;
    VariantInit(&input);
    VariantInit(&out);
    input.vt = VT_BSTR;
    // The BSTR allocated here is freed by the `VariantClear` at the end.
    input.bstrVal = SysAllocString(GetParam().text);
    EXPECT_EQ(wireless.Execute(QVVOSK::Common::kWirelessWlanPresent, &input, &out), GetParam().hr);
    if (GetParam().hr == S_OK) {
        EXPECT_EQ(out.vt, VT_BOOL);
        EXPECT_EQ(out.boolVal, VARIANT_TRUE);
    } else {
        EXPECT_EQ(out.vt, VT_EMPTY);
    }
    VariantClear(&input);
}

// The verb is matched without regard to case. A missing index behaves like index 0, and tokens
// after the index are ignored. An empty text gets its own code (0x10FF), while a malformed one
// gets 0x1006. A `set` verb on this query gives 0x1002. 4294967296 is 2^32, one above the largest
// 32-bit value, and 18446744073709551616 is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, WirelessExecuteText,
    ::testing::Values(TextCase{"UpperGet", L"GET|0", S_OK}, TextCase{"LowerGet", L"get|0", S_OK},
                      TextCase{"MixedGet", L"Get|0", S_OK}, TextCase{"WithoutIndex", L"GET", S_OK},
                      TextCase{"ExtraTokens", L"get|0|junk", S_OK},
                      TextCase{"IndexNotANumber", L"get|x", Code(0x1006)},
                      TextCase{"UnknownVerb", L"read|0", Code(0x1006)}, TextCase{"Empty", L"", Code(0x10FF)},
                      // An index that 32 bits cannot hold is refused, not wrapped to the first record.
                      TextCase{"IndexAbove32Bits", L"get|4294967296", Code(0x1006)},
                      TextCase{"IndexFarAbove32Bits", L"get|18446744073709551616", Code(0x1006)},
                      TextCase{"NoVerb", L"|0", Code(0x1006)},
                      TextCase{"SetOnAPresentQuery", L"set|0", Code(0x1002)}),
    [](const auto& info) { return std::string(info.param.name); });

// Both a non-BSTR input and a null input get 0x1006 here, without any `SetRadios` call.
TEST_F(WirelessCommands, ExecuteInputMustBeText) {
    CWireless wireless;
    VARIANT input, out;
    VariantInit(&input);
    VariantInit(&out);
    input.vt = VT_I4;
    EXPECT_EQ(wireless.Execute(QVVOSK::Common::kWirelessWlanPresent, &input, &out), Code(0x1006));
    EXPECT_EQ(wireless.Execute(QVVOSK::Common::kWirelessWlanPresent, nullptr, &out), Code(0x1006));
}

TEST_F(WirelessCommands, PresentWithoutTablesEmptyListAndPastTheEnd) {
    VARIANT out;
    {
        // Without BIOS tables, the Get fails with 0x100B before writing anything to `out`.
        SetRadios({}, sim::BiosKind::None);
        CWireless wireless;
        VariantInit(&out);
        EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessWlanPresent, &out), Code(0x100B));
        EXPECT_EQ(out.vt, VT_EMPTY) << "out untouched";
    }
    // Only a Bluetooth radio: the WLAN group is empty and answers false rather than failing, while
    // the Bluetooth group answers true.
    SetRadios({Radio(sim::RadioTechnology::Bluetooth, 1)}, sim::BiosKind::Wireless4);
    CWireless wireless;
    VariantInit(&out);
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessWlanPresent, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BOOL);
    EXPECT_EQ(out.boolVal, VARIANT_FALSE) << "empty list";
    VariantInit(&out);
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessBluetoothPresent, &out), S_OK);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);

    VARIANT input;
    VariantInit(&input);
    input.vt = VT_BSTR;
    // Index 1 is one past the single Bluetooth record. Execute refuses it with 0x1006, yet still
    // writes a `VT_BOOL` false to `out`.
    input.bstrVal = SysAllocString(L"GET|1");
    VariantInit(&out);
    EXPECT_EQ(wireless.Execute(QVVOSK::Common::kWirelessBluetoothPresent, &input, &out), Code(0x1006));
    EXPECT_EQ(out.vt, VT_BOOL);
    EXPECT_EQ(out.boolVal, VARIANT_FALSE);
    VariantClear(&input);
}

TEST_F(WirelessCommands, StateBitsOfEachGroup) {
    // Clearing `f10` on the WLAN record and `wmi` on the GPS record gives the state commands a mix
    // of true and false values to report.
    sim::BiosRadio wlan = Radio(sim::RadioTechnology::Wlan, 0);
    wlan.f10 = false;
    sim::BiosRadio gps = Radio(sim::RadioTechnology::Gps, 3);
    gps.wmi = false;
    SetRadios({wlan, gps}, sim::BiosKind::Wireless4);
    CWireless wireless;
    VARIANT input;
    VariantInit(&input);
    input.vt = VT_BSTR;
    input.bstrVal = SysAllocString(L"get|0");
    // Each pair is a command and the boolean it is expected to answer for record 0 of its group,
    // given the two records above.
    const std::pair<DWORD, bool> expected[] = {{2844, false}, {2845, true},  {2846, false}, {2847, true},
                                               {2856, false}, {2857, false}, {2858, true},  {2859, true}};
    for (const auto& [command, value] : expected) {
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(wireless.Execute(command, &input, &out), S_OK) << command;
        EXPECT_EQ(out.vt, VT_BOOL) << command;
        EXPECT_EQ(out.boolVal == VARIANT_TRUE, value) << command;
    }
    VARIANT out;
    VariantInit(&out);
    // A command whose group has no record here fails with 0x1012, not with the 0x1006 of an index
    // past the end.
    EXPECT_EQ(wireless.Execute(2848, &input, &out), Code(0x1012)) << "no Bluetooth radio";
    // 2870 is refused with 0x1002.
    EXPECT_EQ(wireless.Execute(2870, &input, &out), Code(0x1002));
    VariantClear(&input);
}

// The GPS Present query answers only "get"; a "set" text is no query and leaves the caller's argument alone.
TEST_F(WirelessCommands, GpsPresentIsAGetOnly) {
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0), Radio(sim::RadioTechnology::Gps, 3)},
              sim::BiosKind::Wireless4);
    CWireless wireless;
    VARIANT input, out;
    VariantInit(&input);
    input.vt = VT_BSTR;
    input.bstrVal = SysAllocString(L"SET|0");
    VariantInit(&out);
    // `out` starts as a `VT_I4` holding 42, so the checks below can show the refused `set` did not
    // touch it.
    out.vt = VT_I4;
    out.lVal = 42;
    EXPECT_EQ(wireless.Execute(QVVOSK::Common::kWirelessGpsPresent, &input, &out), Code(0x1002));
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 42);
    VariantClear(&input);
}

// A refresh (2818) that failed is answered as the failure; one that worked as S_OK.
TEST_F(WirelessCommands, ARefreshAnswersItsFailure) {
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)}, sim::BiosKind::Wireless4);
    CWireless wireless;
    // A refresh takes no out argument; null is accepted.
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessRefresh, nullptr), S_OK);
    // Scripts return code 9 for function 27. The refresh then answers `Code(9)`, that BIOS code
    // mapped to an HRESULT.
    sim::InjectBiosReply(1, 27, 1, 9);
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessRefresh, nullptr), Code(9));
}

// A support flag is set once: a read that began while it was unknown and ends after another read made it
// known does not change it.
struct SupportRaceCase {
    const char* name;
    // Pointing at either static flag lets one test body cover both the Wireless4 and the Legacy
    // flag.
    std::atomic<DWORD>* flag;
    sim::BiosKind kind;
    unsigned heldCall; // the BIOS call of the slow read: 1 function 27, 2 function 5
    // Worked values: the Wireless4 row stores 0 while its BIOS would give 1. The Legacy row stores
    // 1 while function 5 answers no-function, so its slow read would give 0.
    DWORD known;       // what the other read made the flag; the slow read says the other
};

void PrintTo(const SupportRaceCase& c, std::ostream* os) {
    *os << c.name;
}

class SupportRace : public WirelessCommands, public ::testing::WithParamInterface<SupportRaceCase> {};

TEST_P(SupportRace, AKnownFlagStaysWhatTheFirstReadMadeIt) {
    const SupportRaceCase& c = GetParam();
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)}, c.kind);
    // Function 5 always answers no-function, so the Legacy slow read finds the legacy interface
    // unsupported.
    sim::InjectBiosReply(1, 5, 0, sim::kBiosNoFunctionReturnCode);
    // Holds the ExecMethod call with this ordinal: the first call (function 27) or the second
    // (function 5).
    sim::HoldCall("IWbemServices::ExecMethod", c.heldCall);
    // A new thread has no apartment, so it enters the multithreaded one itself. The object lives
    // in an inner scope so it is destroyed before `CoUninitialize`.
    std::thread slow([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            CWireless wireless;
            wireless.RefreshStructsFromDeviceInfo();
        }
        CoUninitialize();
    });
    // Blocks until the slow read is stuck inside the held call, so the store below falls between
    // its start and its end.
    ASSERT_TRUE(sim::WaitForHeldCall("IWbemServices::ExecMethod", std::chrono::seconds(20)));
    c.flag->store(c.known); // another read made it known meanwhile
    sim::ReleaseHeldCall("IWbemServices::ExecMethod");
    // Joining before the check ensures the slow read has finished and had its chance to overwrite
    // the flag.
    slow.join();
    EXPECT_EQ(c.flag->load(), c.known);
}

INSTANTIATE_TEST_SUITE_P(Flags, SupportRace,
                         ::testing::Values(SupportRaceCase{"Wireless4", &CWireless::m_bWireless4Supported,
                                                           sim::BiosKind::Wireless4, 1, 0},
                                           SupportRaceCase{"Legacy", &CWireless::m_bWirelessLegacySupported,
                                                           sim::BiosKind::Legacy, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each machine gets a new object after `SetRadios`. Without a GPS record the query answers false
// rather than failing; with one it answers true.
TEST_F(WirelessCommands, GpsPresentFromTheDocument) {
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)}, sim::BiosKind::Wireless4);
    VARIANT out;
    {
        CWireless wireless;
        VariantInit(&out);
        EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessGpsPresent, &out), S_OK);
        EXPECT_EQ(out.boolVal, VARIANT_FALSE);
    }
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0), Radio(sim::RadioTechnology::Gps, 3)},
              sim::BiosKind::Wireless4);
    CWireless wireless;
    VariantInit(&out);
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessGpsPresent, &out), S_OK);
    EXPECT_EQ(out.vt, VT_BOOL);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
}

// A thread without COM: the support query initialises a single-threaded apartment for the BIOS read and
// ends it again, so that the thread is as it was.
TEST_F(WirelessCommands, SupportQueryLeavesTheThreadsApartmentAsItWas) {
    SetRadios({Radio(sim::RadioTechnology::Wlan, 0)});
    HRESULT hr = E_FAIL, after = E_FAIL;
    VARIANT_BOOL supported = VARIANT_FALSE;
    // The thread never initialises COM before the query. Afterwards, entering the multithreaded
    // apartment returns `S_OK` only if no apartment is left. A leftover single-threaded apartment
    // would give `RPC_E_CHANGED_MODE`, and a leftover multithreaded one would give `S_FALSE`.
    std::thread([&] {
        CWireless wireless;
        VARIANT out;
        VariantInit(&out);
        hr = wireless.Get(QVVOSK::Common::kWirelessSupported, &out);
        supported = out.boolVal;
        after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Balances only a successful initialisation.
        if (SUCCEEDED(after))
            CoUninitialize();
    }).join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(supported, VARIANT_TRUE);
    EXPECT_EQ(after, S_OK) << "no apartment left behind";
}

TEST_F(WirelessCommands, SetAndOtherAnswers) {
    CWireless wireless;
    VARIANT value, out;
    VariantInit(&value);
    VariantInit(&out);
    value.vt = VT_BOOL;
    value.boolVal = VARIANT_TRUE;
    // No `SetRadios` here. Setting `AllEnabled` is refused with 0x1013, and Set of `DeviceInfo`
    // with 0x1002, the same code as an unknown Get command.
    EXPECT_EQ(wireless.Set(QVVOSK::Common::kWirelessAllEnabled, &value), Code(0x1013));
    EXPECT_EQ(wireless.Set(QVVOSK::Common::kWirelessDeviceInfo, &value), Code(0x1002));
    EXPECT_EQ(wireless.Get(0x1234, &out), Code(0x1002));
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessRefresh, nullptr), S_OK);
    // 2817 answers false and 2843 answers true.
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessFlag2817, &out), S_OK);
    EXPECT_EQ(out.boolVal, VARIANT_FALSE);
    EXPECT_EQ(wireless.Get(QVVOSK::Common::kWirelessFlag2843, &out), S_OK);
    EXPECT_EQ(out.boolVal, VARIANT_TRUE);
    // For command 2816, a signature check is required for kinds 0 and 4 but not for kinds 1 to 3.
    for (DWORD kind : {0u, 4u})
        EXPECT_TRUE(wireless.IsSignatureCheckRequired(kind, 2816)) << kind;
    for (DWORD kind : {1u, 2u, 3u})
        EXPECT_FALSE(wireless.IsSignatureCheckRequired(kind, 2816)) << kind;
}

// A stand-in for the event container that answers GetData with scripted results and notes the names asked.
class ScriptedContainer : public IVoskEventContainer, public IClassFactory {
public:
    // The answers are used in order and the last one repeats for every later call.
    explicit ScriptedContainer(std::vector<HRESULT> answers) : m_answers(std::move(answers)) {}

    // `IUnknown` and `IVoskEventContainer` both yield the container view, and `IClassFactory`
    // yields the factory view. This lets one object be both the registered class object and the
    // instance it creates.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IVoskEventContainer) {
            *ppv = static_cast<IVoskEventContainer*>(this);
        } else if (riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Fixed counts: the object lives on the test's stack and is never freed through `Release`.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Ignores any outer object and hands out itself.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    // These members answer `E_NOTIMPL`; the tests in this file check only `GetData`'s calls.
    HRESULT STDMETHODCALLTYPE IsEventSupported(BSTR, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Register(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SupportedEvents(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unregister(BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Notify(VARIANT, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetData(BSTR eventName, BSTR dataValueName, VARIANT* data) override {
        // The mutex guards the answers and the recorded names, which `GetData` writes and `Names`
        // and `Events` read.
        std::lock_guard lock(m_mutex);
        // A null name is recorded as an empty string, so the lists keep one entry per call.
        m_names.emplace_back(dataValueName ? dataValueName : L"");
        m_events.emplace_back(eventName ? eventName : L"");
        // An empty list answers `S_OK`. The front is removed only while more than one answer
        // remains. For example, {E_FAIL, S_OK} gives `E_FAIL` first and then `S_OK` for every
        // later call.
        const HRESULT hr = m_answers.empty() ? S_OK : m_answers.front();
        if (m_answers.size() > 1)
            m_answers.erase(m_answers.begin());
        // Only a successful answer writes `data`; a failure leaves it as the caller set it, which
        // the tests expect to be `VT_EMPTY`.
        if (SUCCEEDED(hr)) {
            data->vt = VT_BSTR;
            data->bstrVal = SysAllocString(L"<data/>");
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetData(BSTR, BSTR, VARIANT) override { return E_NOTIMPL; }

    // Returns a copy taken under the lock.
    std::vector<std::wstring> Names() {
        std::lock_guard lock(m_mutex);
        return m_names;
    }
    std::vector<std::wstring> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<HRESULT> m_answers;
    std::vector<std::wstring> m_names;
    std::vector<std::wstring> m_events;
};

struct ContainerCase {
    const char* name;
    // Each attempt consumes one answer from the front of the list.
    std::vector<HRESULT> answers; // the last one repeats
    const wchar_t* askedName;
    // The expected return of `GetWirelessGlobalChangedData`: 0 on success, otherwise a VOSK code.
    DWORD code;
    // The data names the container is expected to be asked, in order.
    std::vector<std::wstring> names;
};

void PrintTo(const ContainerCase& c, std::ostream* os) {
    *os << c.name;
}

const std::wstring kDefault = L"Default.Data";
const std::wstring kBust = L"Bust.The.Cache.Data";

class ContainerFixture : public WirelessCommands {
protected:
    // Runs `call` while the container is the registered event container.
    template <class Call> static auto WithContainer(ScriptedContainer& container, Call call) {
        // Registers the container's factory under `CLSID_VoskEventContainer` for the duration of
        // `call`, so the code under test gets this object when it asks for the event container.
        // The class object is revoked before the result is returned.
        DWORD cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(CLSID_VoskEventContainer, static_cast<IClassFactory*>(&container),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        const auto result = call();
        CoRevokeClassObject(cookie);
        return result;
    }
    DWORD Ask(ScriptedContainer& container, const wchar_t* name, VARIANT* out) {
        return WithContainer(container, [&] {
            // Uses a fresh object and the same event name on every call; the test body checks that
            // each request carried that name.
            return CWireless().GetWirelessGlobalChangedData(name, out, L"Wireless.GlobalChanged.2.0");
        });
    }
};

class WirelessContainer : public ContainerFixture, public ::testing::WithParamInterface<ContainerCase> {};

TEST_P(WirelessContainer, AttemptsAndDataNames) {
    const ContainerCase& c = GetParam();
    ScriptedContainer container(c.answers);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(Ask(container, c.askedName, &out), c.code);
    EXPECT_EQ(container.Names(), c.names);
    // Every GetData call is checked to carry the event name passed in by `Ask`.
    for (const std::wstring& event : container.Events())
        EXPECT_EQ(event, L"Wireless.GlobalChanged.2.0");
    if (c.code == 0) {
        EXPECT_EQ(out.vt, VT_BSTR);
        EXPECT_STREQ(out.bstrVal, L"<data/>");
    } else {
        EXPECT_EQ(out.vt, VT_EMPTY);
    }
    VariantClear(&out);
}

// `E_FAIL` and `E_ACCESSDENIED` give one default attempt then four bust attempts, five in all,
// before 0x1012. `E_OUTOFMEMORY` gives three default attempts. `E_INVALIDARG` and `E_POINTER` stop
// after one. `E_FAIL` followed by `S_OK` succeeds on the second, bust, attempt. Only the exact
// bust name is passed through; any other name, including the bust name in other letter case,
// becomes the default name.
INSTANTIATE_TEST_SUITE_P(
    Cases, WirelessContainer,
    ::testing::Values(
        ContainerCase{"FailAlways", {E_FAIL}, L"", 0x1012, {kDefault, kBust, kBust, kBust, kBust}},
        ContainerCase{
            "AccessDeniedAlways", {E_ACCESSDENIED}, L"", 0x1012, {kDefault, kBust, kBust, kBust, kBust}},
        ContainerCase{"OutOfMemoryAlways", {E_OUTOFMEMORY}, L"", 0x1012, {kDefault, kDefault, kDefault}},
        ContainerCase{"InvalidArgument", {E_INVALIDARG}, L"", 0x1012, {kDefault}},
        ContainerCase{"NullPointer", {E_POINTER}, L"Default.Data", 0x1012, {kDefault}},
        ContainerCase{"SecondAttemptSucceeds", {E_FAIL, S_OK}, L"", 0, {kDefault, kBust}},
        ContainerCase{"FirstAttemptSucceeds", {S_OK}, L"Anything", 0, {kDefault}},
        ContainerCase{"BustAskedExactly", {S_OK}, L"Bust.The.Cache.Data", 0, {kBust}},
        ContainerCase{"BustInOtherCase", {S_OK}, L"bust.the.cache.data", 0, {kDefault}}),
    [](const auto& info) { return std::string(info.param.name); });

// The device-manager command object's two event-data commands: 2867 asks for the stored data, 2868 past it.
TEST_F(ContainerFixture, EventDataCommandsAskForCachedAndUncachedData) {
    // 2867 (`GlobalChanged`) is expected to ask for the default name and 2868 (`NoCache`) for the
    // bust name.
    for (const auto& [command, name] : {std::pair{QVVOSK::Common::kWirelessGlobalChanged, kDefault},
                                        std::pair{QVVOSK::Common::kWirelessGlobalChangedNoCache, kBust}}) {
        // A new container for each command, so `Names` holds only that command's request.
        ScriptedContainer container({S_OK});
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(
            WithContainer(container, [&] { return QVVOSK::Common::WirelessPlusDM().Get(command, &out); }),
            S_OK);
        EXPECT_EQ(container.Names(), std::vector<std::wstring>{name}) << command;
        EXPECT_EQ(out.vt, VT_BSTR);
        VariantClear(&out);
    }
}

TEST_F(WirelessCommands, ContainerMissingOrArgumentsMissing) {
    CWireless wireless;
    VARIANT out;
    VariantInit(&out);
    // With no class registered, the call fails with 0x100B whether the data name or the event name
    // is null.
    EXPECT_EQ(wireless.GetWirelessGlobalChangedData(L"", &out, L"Wireless.GlobalChanged.2.0"), 0x100Bu)
        << "no class registered";
    EXPECT_EQ(wireless.GetWirelessGlobalChangedData(nullptr, &out, L"Wireless.GlobalChanged.2.0"), 0x100Bu);
    EXPECT_EQ(wireless.GetWirelessGlobalChangedData(L"", &out, nullptr), 0x100Bu);
    // An empty event name gives 0x1002 instead.
    EXPECT_EQ(wireless.GetWirelessGlobalChangedData(L"", &out, L""), 0x1002u);
}

// The connection-manager service asks past the cache when the policy allows it.
struct PolicyCase {
    const char* name;
    bool policy;
    const wchar_t* program;
    // The data name the container is expected to be asked for when `Default.Data` is requested.
    std::wstring expected;
};

void PrintTo(const PolicyCase& c, std::ostream* os) {
    *os << c.name;
}

class WirelessNoCachePolicy : public ContainerFixture, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(WirelessNoCachePolicy, ChoosesTheDataName) {
    const PolicyCase& c = GetParam();
    // The policy value is written only for rows that turn it on.
    if (c.policy)
        sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex", L"AllowWirelessGetDataNoCache",
                              1);
    // The command line identifies the calling program, which the rows vary together with the
    // policy.
    sim::SetCommandLine(c.program);
    ScriptedContainer container({S_OK});
    VARIANT out;
    VariantInit(&out);
    // Always asks for the default name; only the policy and the program can turn it into the bust
    // name.
    EXPECT_EQ(Ask(container, L"Default.Data", &out), 0u);
    EXPECT_EQ(container.Names(), std::vector<std::wstring>{c.expected});
    VariantClear(&out);
}

// The bust name is expected only when the policy is on and the program is the connection-manager
// executable. Policy on with another program, or policy off, keeps the default name. The
// policy-off row's path also differs in letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, WirelessNoCachePolicy,
    ::testing::Values(
        PolicyCase{"PolicyOnConnectionManager", true, L"\"C:\\Program Files\\Morvane\\Ardwyn.exe\"", kBust},
        PolicyCase{"PolicyOnOtherProcess", true, L"\"C:\\Program Files\\Morvane\\Brenlow.exe\"", kDefault},
        PolicyCase{"PolicyOffConnectionManager", false, L"\"C:\\Program Files\\Morvane\\ardwyn.exe\"",
                   kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
