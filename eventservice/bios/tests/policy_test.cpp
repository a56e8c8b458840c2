// Brenlow's policy reader, its cached accessors and the forced wireless refresh thread.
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
    BOOL result = 7;
    EXPECT_EQ(GetBoolPolicyValue(kValue, &result, c.defaultValue), c.hr);
    EXPECT_EQ(result, c.result);
}

void Dword(DWORD v) {
    sim::SetRegistryDword(kKey, kValue, v);
}
void Text(const wchar_t* t, DWORD type = REG_SZ) {
    sim::SetRegistryString(kKey, kValue, t, type);
}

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
    BOOL cache = static_cast<BOOL>(0xFFFFFFFF);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &cache, FALSE), S_OK);
    EXPECT_EQ(cache, TRUE);
    Dword(0);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &cache, FALSE), S_FALSE);
    EXPECT_EQ(cache, TRUE);
    // A missing key fills the cache with the default: it is not read again either.
    sim::DeleteRegistryKey(kKey);
    BOOL other = static_cast<BOOL>(0xFFFFFFFF);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &other, TRUE), HRESULT_FROM_WIN32(2));
    EXPECT_EQ(other, TRUE);
    Dword(0);
    EXPECT_EQ(VoskPolicy::RetrieveAndPersistBoolPolicy(kValue, &other, TRUE), S_FALSE);
    EXPECT_EQ(other, TRUE);
}

TEST_F(Policy, AccessorsAnswerTheirDefaultsWhenNothingIsSet) {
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
    for (const wchar_t* name : names)
        sim::SetRegistryString(kKey, name, name == alwaysRefresh ? L"off" : L"on");
    auto all = [] {
        return std::vector<BOOL>{
            SPolicy::BlockResendOfIdenticalData(),     SPolicy::TellwisePmc(),
            SPolicy::TrapComPortHandleEvents(),        SPolicy::LoadAndKeepEvents(),
            SPolicy::AlwaysRefreshBiosData(),          SPolicy::ForceBiosWirelessEventCNB(),
            SPolicy::FireOn_DBT_DEVNODES_CHANGED(),    VoskPolicy::AllowUnsignedAssemblies(),
            VoskPolicy::AllowWirelessGetDataNoCache(), VoskPolicy::LoadWiMaxNdisDeviceManually()};
    };
    const std::vector<BOOL> first = all();
    EXPECT_EQ(first, (std::vector<BOOL>{TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE}));
    for (const wchar_t* name : names)
        sim::SetRegistryDword(kKey, name, name == alwaysRefresh ? 1 : 0);
    EXPECT_EQ(all(), first);
}

// ---- The forced wireless refresh ------------------------------------------------------------------------

class CountingModule final : public IServiceModuleHost {
public:
    HRESULT ForceWirelessEvents() override {
        times.push_back(sim::InterruptTime100ns() / 10000);
        forced.fetch_add(1);
        return S_OK;
    }
    std::atomic<int> forced{0};
    std::vector<std::uint64_t> times; // machine ms of each force (one thread writes)
};

CountingModule g_module;

HRESULT ModuleAccessor(IServiceModuleHost** pp) {
    *pp = &g_module;
    return S_OK;
}

// Waits (real time, bounded) until `done`.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

// Each test starts without a refresh thread and without the stop of an earlier one, as a new process does.
class ForcedRefresh : public brenlow_test::BrenlowTest {
protected:
    ForcedRefresh() : BrenlowTest(false) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        g_module.forced = 0;
        g_module.times.clear();
        SetServiceObjectAccessor(&ModuleAccessor);
    }
    void TearDown() override {
        SPolicy::set_ForceBiosWirelessEventState(0, 1);
        EXPECT_TRUE(SPolicy::WaitForForceBiosWirelessThread(5000));
        SetServiceObjectAccessor(nullptr);
        BrenlowTest::TearDown();
    }
};

TEST_F(ForcedRefresh, ABadStateIsRefusedAndChangesNothing) {
    EXPECT_EQ(SPolicy::set_ForceBiosWirelessEventState(2, 0), E_INVALIDARG);
    EXPECT_EQ(SPolicy::get_ForceBiosWirelessEventState(), 0);
    EXPECT_FALSE(SPolicy::HasForceBiosWirelessThread());
}

TEST_F(ForcedRefresh, WithoutTheModuleNoThreadStarts) {
    SetServiceObjectAccessor(nullptr);
    EXPECT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK);
    EXPECT_EQ(SPolicy::get_ForceBiosWirelessEventState(), 1);
    EXPECT_FALSE(SPolicy::HasForceBiosWirelessThread());
}

TEST_F(ForcedRefresh, ForcesTwoHundredFiftyMillisecondsAfterTheSignal) {
    sim::SetClockRate(20);
    const std::uint64_t start = sim::InterruptTime100ns() / 10000;
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitFor([] { return g_module.forced.load() == 1; }));
    EXPECT_GE(g_module.times[0] - start, kForceBiosWirelessDelayMs);
    // A second request signals the same thread again.
    const std::uint64_t again = sim::InterruptTime100ns() / 10000;
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitFor([] { return g_module.forced.load() == 2; }));
    EXPECT_GE(g_module.times[1] - again, kForceBiosWirelessDelayMs);
    EXPECT_EQ(sim::RunningThreadCount(), 1u);
}

TEST_F(ForcedRefresh, AStateDroppedWithinTheDelayForcesNothing) {
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK);
    // A real BIOS wireless event arrives (the clock stands still meanwhile at its real rate).
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(0, 0), S_OK);
    EXPECT_TRUE(SPolicy::HasForceBiosWirelessThread());
    sim::AdvanceClock(kForceBiosWirelessDelayMs + 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_module.forced.load(), 0);
}

TEST_F(ForcedRefresh, RacingFirstRequestsStartOneThread) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([] { SPolicy::set_ForceBiosWirelessEventState(1, 0); });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(sim::RunningThreadCount(), 1u);
    sim::SetClockRate(50);
    EXPECT_TRUE(WaitFor([] { return g_module.forced.load() >= 1; }));
}

TEST_F(ForcedRefresh, AStopEndsTheThreadAtOnce) {
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_EQ(sim::RunningThreadCount(), 1u);
    // Stopped inside the 250 ms delay: the thread ends without forcing and without waiting out its 30 s.
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(0, 1), S_OK);
    EXPECT_TRUE(SPolicy::WaitForForceBiosWirelessThread(1000));
    EXPECT_EQ(sim::RunningThreadCount(), 0u);
    EXPECT_FALSE(SPolicy::HasForceBiosWirelessThread());
    EXPECT_EQ(g_module.forced.load(), 0);
}

// A request that comes while the stop is under way (it has told the thread to end and signals the event)
// starts no thread that the service would not wait for.
TEST_F(ForcedRefresh, ARequestDuringTheStopStartsNoThread) {
    sim::SetClockRate(20);
    ASSERT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitFor([] { return g_module.forced.load() == 1; })) << "the thread runs";
    sim::SetClockRate(1);
    const unsigned starts = sim::CallCount("_beginthreadex");
    // The stop's signal to the thread opens the named event.
    sim::HoldCall("CreateEventW", 1);
    std::thread stop([] { SPolicy::set_ForceBiosWirelessEventState(0, 1); });
    ASSERT_TRUE(sim::WaitForHeldCall("CreateEventW", std::chrono::seconds(10)));
    EXPECT_EQ(SPolicy::set_ForceBiosWirelessEventState(1, 0), S_OK) << "a wireless write asks for a refresh";
    sim::ReleaseHeldCall("CreateEventW");
    stop.join();
    EXPECT_TRUE(SPolicy::WaitForForceBiosWirelessThread(5000));
    EXPECT_EQ(sim::CallCount("_beginthreadex"), starts) << "no thread started";
    EXPECT_FALSE(SPolicy::HasForceBiosWirelessThread());
    EXPECT_TRUE(WaitFor([] { return sim::RunningThreadCount() == 0; }));
}

} // namespace
