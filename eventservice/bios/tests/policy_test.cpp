// Brenlow's policy reader and its cached accessors.
#include "VoskPolicy.h"
#include "brenlow_process.h"

#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/registry.h>
#include <sim/threads.h>

#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace QVVOSK::Common;

namespace {

constexpr const wchar_t* kKey = L"HKLM\\SOFTWARE\\Policies\\Morvane\\Sarvex";
constexpr const wchar_t* kValue = L"SomePolicy";

// setUp writes the value or nothing. hr and result are what GetBoolPolicyValue must answer and
// write for defaultValue.
struct ReaderCase {
    const char* name;
    std::function<void()> setUp; // writes the value (or nothing)
    BOOL defaultValue;
    HRESULT hr;
    BOOL result;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class PolicyReader : public SimTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(PolicyReader, ReadsDwordsAndTextsAndKeepsTheDefaultOtherwise) {
    const ReaderCase& c = GetParam();
    c.setUp();
    // result starts at 7, neither TRUE nor FALSE, so every case shows a write: the value read, or
    // the default when none is taken.
    BOOL result = 7;
    EXPECT_EQ(GetBoolPolicyValue(kValue, &result, c.defaultValue), c.hr);
    EXPECT_EQ(result, c.result);
}

// Both helpers write kValue under kKey. Text also sets the value type, which is REG_SZ unless
// another is given.
void Dword(DWORD v) {
    sim::SetRegistryDword(kKey, kValue, v);
}
void Text(const wchar_t* t, DWORD type = REG_SZ) {
    sim::SetRegistryString(kKey, kValue, t, type);
}

// A DWORD is TRUE only at 1: 2, all ones and 0 are FALSE even with a TRUE default. Text is TRUE
// for Enabled, YES, on, 1 and True in any case, and also as REG_EXPAND_SZ, but not with a leading
// blank. A 300-character text, a binary or QWORD value, and a missing value answer S_FALSE with
// the default. A missing key answers ERROR_FILE_NOT_FOUND with the default.
INSTANTIATE_TEST_SUITE_P(
    Values, PolicyReader,
    ::testing::Values(
        ReaderCase{"Dword1", [] { Dword(1); }, FALSE, S_OK, TRUE},
        ReaderCase{"Dword2", [] { Dword(2); }, TRUE, S_OK, FALSE},
        ReaderCase{"DwordAllOnes", [] { Dword(0xFFFFFFFF); }, TRUE, S_OK, FALSE},
        ReaderCase{"Dword0", [] { Dword(0); }, TRUE, S_OK, FALSE},
        ReaderCase{"TextEnabled", [] { Text(L"Enabled"); }, FALSE, S_OK, TRUE},
        ReaderCase{"TextYesUpper", [] { Text(L"YES"); }, FALSE, S_OK, TRUE},
        ReaderCase{"TextOn", [] { Text(L"on"); }, FALSE, S_OK, TRUE},
        ReaderCase{"TextOne", [] { Text(L"1"); }, FALSE, S_OK, TRUE},
        ReaderCase{"TextLeadingBlank", [] { Text(L" true"); }, FALSE, S_OK, FALSE},
        ReaderCase{"TextEmpty", [] { Text(L""); }, TRUE, S_OK, FALSE},
        ReaderCase{"TextTwo", [] { Text(L"2"); }, TRUE, S_OK, FALSE},
        ReaderCase{"TextFalse", [] { Text(L"false"); }, TRUE, S_OK, FALSE},
        ReaderCase{"ExpandText", [] { Text(L"True", REG_EXPAND_SZ); }, FALSE, S_OK, TRUE},
        ReaderCase{"TextTooLong", [] { Text(std::wstring(300, L'x').c_str()); }, TRUE, S_FALSE, TRUE},
        ReaderCase{"Binary",
                   [] {
                       sim::SetRegistryBinary(kKey, kValue, {1, 0, 0, 0});
                   },
                   FALSE, S_FALSE, FALSE},
        ReaderCase{"Qword", [] { sim::SetRegistryQword(kKey, kValue, 1); }, FALSE, S_FALSE, FALSE},
        ReaderCase{"ValueMissing", [] { sim::CreateRegistryKey(kKey); }, TRUE, S_FALSE, TRUE},
        ReaderCase{"KeyMissing", [] {}, TRUE, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), TRUE}),
    [](const auto& info) { return std::string(info.param.name); });

// The accessors read each value once per process: each test starts from a process that has read none.
class Policy : public brenlow_test::BrenlowTest {
protected:
    Policy() : BrenlowTest(false) {}
};

TEST_F(Policy, RetrieveReadsOnlyAnUnreadCache) {
    Dword(1);
    // 0xFFFFFFFF marks the cache as unread. The first call reads 1 into it with S_OK, and the next
    // call answers S_FALSE and keeps TRUE despite the 0 written in between.
    BOOL cache = static_cast<BOOL>(0xFFFFFFFF);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &cache, FALSE), S_OK);
    EXPECT_EQ(cache, TRUE);
    Dword(0);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &cache, FALSE), S_FALSE);
    EXPECT_EQ(cache, TRUE);
    // A missing key fills the cache with the default: it is not read again either.
    sim::DeleteRegistryKey(kKey);
    BOOL other = static_cast<BOOL>(0xFFFFFFFF);
    // HRESULT_FROM_WIN32(2) is the KeyMissing code, and the default TRUE lands in the cache.
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &other, TRUE), HRESULT_FROM_WIN32(2));
    EXPECT_EQ(other, TRUE);
    Dword(0);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &other, TRUE), S_FALSE);
    EXPECT_EQ(other, TRUE);
}

TEST_F(Policy, AccessorsAnswerTheirDefaultsWhenNothingIsSet) {
    // With nothing set, only AlwaysRefreshBiosData answers true.
    EXPECT_TRUE(SPolicy::AlwaysRefreshBiosData());
    EXPECT_FALSE(SPolicy::BlockResendOfIdenticalData());
    EXPECT_FALSE(SPolicy::TellwisePmc());
    EXPECT_FALSE(SPolicy::TrapComPortHandleEvents());
    EXPECT_FALSE(SPolicy::LoadAndKeepEvents());
    EXPECT_FALSE(SPolicy::ForceBiosWirelessEventCNB());
    EXPECT_FALSE(SPolicy::FireOn_DBT_DEVNODES_CHANGED());
    EXPECT_FALSE(VoskPolicy::AllowUnsignedAssemblies());
    EXPECT_FALSE(VoskPolicy::AllowWirelessGetDataNoCache());
    EXPECT_FALSE(VoskPolicy::LoadWiMaxNdisDeviceManually());
}

TEST_F(Policy, AccessorsReadOncePerProcessAndMissALaterChange) {
    const wchar_t* names[] = {L"BlockResendOfIdenticalData",  L"TellwisePmc",
                              L"TrapComPortHandleEvents",     L"LoadAndKeepEvents",
                              L"AlwaysRefreshBiosData",       L"ForceBiosWirelessEventCNB",
                              L"FireOn_DBT_DEVNODES_CHANGED", L"AllowUnsignedAssemblies",
                              L"AllowWirelessGetDataNoCache", L"LoadWiMaxNdisDeviceManually"};
    // "AlwaysRefreshBiosData", on by default, is set off; every other value on.
    const std::wstring alwaysRefresh = L"AlwaysRefreshBiosData";
    // name == alwaysRefresh compares the text, since one side is a std::wstring.
    for (const wchar_t* name : names)
        sim::SetRegistryString(kKey, name, name == alwaysRefresh ? L"off" : L"on");
    auto all = [] {
        // The order follows names, so the fifth entry is AlwaysRefreshBiosData, which is set off.
        return std::vector<BOOL>{
            SPolicy::BlockResendOfIdenticalData(),     SPolicy::TellwisePmc(),
            SPolicy::TrapComPortHandleEvents(),        SPolicy::LoadAndKeepEvents(),
            SPolicy::AlwaysRefreshBiosData(),          SPolicy::ForceBiosWirelessEventCNB(),
            SPolicy::FireOn_DBT_DEVNODES_CHANGED(),    VoskPolicy::AllowUnsignedAssemblies(),
            VoskPolicy::AllowWirelessGetDataNoCache(), VoskPolicy::LoadWiMaxNdisDeviceManually()};
    };
    const std::vector<BOOL> first = all();
    EXPECT_EQ(first, (std::vector<BOOL>{TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE}));
    // Every value is flipped as a DWORD, yet the accessors answer as before.
    for (const wchar_t* name : names)
        sim::SetRegistryDword(kKey, name, name == alwaysRefresh ? 1 : 0);
    EXPECT_EQ(all(), first);
}

} // namespace
