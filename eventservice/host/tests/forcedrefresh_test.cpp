// The forced wireless refresh thread.
#include "ForcedWirelessRefresh.h"
#include "module_process.h"

#include <ServiceThreads.h>
#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/threads.h>

#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace QVVOSK::Common;

namespace {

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

// Each test starts without a refresh thread and without the stop of an earlier one, as a new process does,
// and counts the forced events on a module of its own.
class ForcedRefresh : public brenlow_test::ModuleTest {
protected:
    ForcedRefresh() : ModuleTest(false) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        g_module.forced = 0;
        g_module.times.clear();
        ForcedWirelessRefresh::UseModuleForTests(&g_module);
    }
    void TearDown() override {
        ForcedWirelessRefresh::set_ForceBiosWirelessEventState(0, 1);
        EXPECT_TRUE(ForcedWirelessRefresh::WaitForForceBiosWirelessThread(5000));
        ModuleTest::TearDown();
    }
};

TEST_F(ForcedRefresh, ABadStateIsRefusedAndChangesNothing) {
    EXPECT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(2, 0), E_INVALIDARG);
    EXPECT_EQ(ForcedWirelessRefresh::get_ForceBiosWirelessEventState(), 0);
    EXPECT_FALSE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
}

TEST_F(ForcedRefresh, WithoutTheModuleNoThreadStarts) {
    ForcedWirelessRefresh::UseModuleForTests(nullptr);
    EXPECT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    EXPECT_EQ(ForcedWirelessRefresh::get_ForceBiosWirelessEventState(), 1);
    EXPECT_FALSE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
}

TEST_F(ForcedRefresh, ForcesTwoHundredFiftyMillisecondsAfterTheSignal) {
    sim::SetClockRate(20);
    const std::uint64_t start = sim::InterruptTime100ns() / 10000;
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitUntil([] { return g_module.forced.load() == 1; }));
    EXPECT_GE(g_module.times[0] - start, kForceBiosWirelessDelayMs);
    // A second request signals the same thread again.
    const std::uint64_t again = sim::InterruptTime100ns() / 10000;
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitUntil([] { return g_module.forced.load() == 2; }));
    EXPECT_GE(g_module.times[1] - again, kForceBiosWirelessDelayMs);
    EXPECT_EQ(sim::RunningThreadCount(), 1u);
}

TEST_F(ForcedRefresh, AStateDroppedWithinTheDelayForcesNothing) {
    // The thread is held at its first wait for the signal.
    sim::HoldCall("WaitForMultipleObjects", 1);
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(sim::WaitForHeldCall("WaitForMultipleObjects", std::chrono::seconds(10)));
    // A real BIOS wireless event arrives.
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(0, 0), S_OK);
    EXPECT_TRUE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
    // The thread sees the signal, waits out its delay, and is held again once it is back at its wait.
    sim::ReleaseHeldCall("WaitForMultipleObjects");
    sim::HoldCall("WaitForMultipleObjects", 1);
    sim::AdvanceClock(kForceBiosWirelessDelayMs + 50);
    ASSERT_TRUE(sim::WaitForHeldCall("WaitForMultipleObjects", std::chrono::seconds(10)));
    EXPECT_EQ(g_module.forced.load(), 0);
    sim::ReleaseHeldCall("WaitForMultipleObjects");
}

TEST_F(ForcedRefresh, RacingFirstRequestsStartOneThread) {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([] { ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0); });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(sim::RunningThreadCount(), 1u);
    sim::SetClockRate(50);
    EXPECT_TRUE(WaitUntil([] { return g_module.forced.load() >= 1; }));
}

TEST_F(ForcedRefresh, AStopEndsTheThreadAtOnce) {
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_EQ(sim::RunningThreadCount(), 1u);
    // Stopped inside the 250 ms delay: the thread ends without forcing and without waiting out its 30 s.
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(0, 1), S_OK);
    EXPECT_TRUE(ForcedWirelessRefresh::WaitForForceBiosWirelessThread(1000));
    EXPECT_EQ(sim::RunningThreadCount(), 0u);
    EXPECT_FALSE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
    EXPECT_EQ(g_module.forced.load(), 0);
}

// A request that comes while the stop is under way (it has told the thread to end and signals the event)
// starts no thread that the service would not wait for.
TEST_F(ForcedRefresh, ARequestDuringTheStopStartsNoThread) {
    sim::SetClockRate(20);
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitUntil([] { return g_module.forced.load() == 1; })) << "the thread runs";
    sim::SetClockRate(1);
    const unsigned starts = sim::CallCount("_beginthreadex");
    // The stop's signal to the thread opens the named event.
    sim::HoldCall("CreateEventW", 1);
    std::thread stop([] { ForcedWirelessRefresh::set_ForceBiosWirelessEventState(0, 1); });
    ASSERT_TRUE(sim::WaitForHeldCall("CreateEventW", std::chrono::seconds(10)));
    EXPECT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK)
        << "a wireless write asks for a refresh";
    sim::ReleaseHeldCall("CreateEventW");
    stop.join();
    EXPECT_TRUE(ForcedWirelessRefresh::WaitForForceBiosWirelessThread(5000));
    EXPECT_EQ(sim::CallCount("_beginthreadex"), starts) << "no thread started";
    EXPECT_FALSE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 0; }));
}

// The BIOS's own wireless event (through the host's services, as the BIOS event sink calls them) only drops
// the force still waiting: the next wireless write is refreshed again.
TEST_F(ForcedRefresh, ARealWirelessEventLeavesTheRefreshForTheNextWrite) {
    sim::SetClockRate(20);
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    ASSERT_TRUE(WaitUntil([] { return g_module.forced.load() == 1; }));
    const Brenlow::HostServices* host = Brenlow::GetHostServices();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->setForcedWirelessState, nullptr);
    EXPECT_EQ(host->setForcedWirelessState(0, 0), S_OK);
    EXPECT_EQ(ForcedWirelessRefresh::get_ForceBiosWirelessEventState(), 0);
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    EXPECT_TRUE(WaitUntil([] { return g_module.forced.load() == 2; }))
        << "the refresh ended with the BIOS's event";
    EXPECT_TRUE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
}

} // namespace

// The tests' reset of the threads' owners ends a refresh thread that was never told to stop; after the
// refresh's own reset a request starts a new one.
TEST_F(ForcedRefresh, TheOwnersResetEndsARunningThread) {
    sim::SetClockRate(20);
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    // The thread has forced once and waits for the next signal.
    ASSERT_TRUE(WaitUntil([] { return g_module.forced.load() == 1; }));
    sim::SetClockRate(1);
    EXPECT_TRUE(ServiceThreads::ResetAllForTests(5000));
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 0; }));
    ForcedWirelessRefresh::ResetForceBiosWirelessForTests();
    EXPECT_FALSE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
    ForcedWirelessRefresh::UseModuleForTests(&g_module);
    sim::SetClockRate(20);
    ASSERT_EQ(ForcedWirelessRefresh::set_ForceBiosWirelessEventState(1, 0), S_OK);
    EXPECT_TRUE(ForcedWirelessRefresh::HasForceBiosWirelessThread());
    EXPECT_TRUE(WaitUntil([] { return g_module.forced.load() == 2; }));
}
