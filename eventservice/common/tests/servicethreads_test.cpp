// The owner of a service's threads: starts refused once stopped, the stop signal, the bounded waits (for
// some threads, never for the caller) and each thread's handle closed as it ends.
#include "ServiceThreads.h"

#include "qv_test.h"

#include <sim/threads.h>

#include <atomic>

namespace {

using QVVOSK::Common::ServiceThreads;
using QVVOSK::Common::ThreadMark;

// A thread that waits for its gate (a manual-reset event) and ends.
unsigned __stdcall WaitForGate(void* gate) {
    // Blocks with no timeout, so the thread ends only when the test opens its gate; TearDown opens
    // both gates so that no test leaves such a thread behind.
    WaitForSingleObject(static_cast<HANDLE>(gate), INFINITE);
    return 0;
}

// What a thread of the owner under test sees of its own wait.
struct SelfWait {
    ServiceThreads* threads;
    // Stays -1 until the thread has answered: 1 when its own Wait returned true, 0 when it
    // returned false.
    std::atomic<int> answer{-1};
};

unsigned __stdcall WaitForOwnOwner(void* raw) {
    auto* self = static_cast<SelfWait*>(raw);
    // Wait skips the calling thread's entry, so with no other thread listed this returns true at
    // once instead of waiting on itself until the 10 s run out.
    self->answer = self->threads->Wait(10000) ? 1 : 0;
    return 0;
}

struct Gate {
    // Manual-reset: once opened, every thread waiting on it passes, and so does any wait that
    // starts later.
    Qv::Shared::CScopedHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    void* Arg() const { return event.Get(); }
    void Open() const { SetEvent(event.Get()); }
};

class Threads : public SimTest {
protected:
    // Members are destroyed in reverse order, so m_threads goes before the gates; opening both
    // gates and waiting first keeps the owner from being destroyed while one of its threads still
    // runs.
    void TearDown() override {
        m_first.Open();
        m_second.Open();
        EXPECT_TRUE(m_threads.Wait(10000));
    }
    // A zero timeout polls the manual-reset stop event without blocking.
    bool Signalled() const { return WaitForSingleObject(m_threads.StopSignal(), 0) == WAIT_OBJECT_0; }

    Gate m_first, m_second;
    ServiceThreads m_threads;
};

TEST_F(Threads, AThreadsHandleIsClosedAsItEndsAndTheCallersCopyByTheCaller) {
    // Counts are taken relative to this value, since the simulation also counts handles that were
    // open before the test.
    const std::size_t before = sim::OpenThreadHandleCount();
    HANDLE own = nullptr;
    DWORD id = 0;
    ASSERT_TRUE(m_threads.Start(&WaitForGate, m_first.Arg(), &own, &id));
    EXPECT_NE(id, 0u);
    // Two more: the owner's listed handle and the caller's duplicate.
    EXPECT_EQ(sim::OpenThreadHandleCount(), before + 2);
    m_first.Open();
    // Running drops to 0 as the thread erases its own entry under the lock.
    ASSERT_TRUE(WaitUntil([&] { return m_threads.Running(nullptr) == 0; }));
    // The listed handle closes only when the thread lets go of its shared pointer after the lock,
    // which can come slightly later than the erase; hence another WaitUntil.
    EXPECT_TRUE(WaitUntil([&] { return sim::OpenThreadHandleCount() == before + 1; }));
    CloseHandle(own);
    // Closing the caller's copy brings the count back to where it started.
    EXPECT_EQ(sim::OpenThreadHandleCount(), before);
}

TEST_F(Threads, AStoppedOwnerStartsNothingAndSignalsUntilOpened) {
    EXPECT_FALSE(Signalled());
    m_threads.Stop();
    EXPECT_TRUE(Signalled());
    // While stopped, Start creates no thread and answers false, so nothing is listed.
    EXPECT_FALSE(m_threads.Start(&WaitForGate, m_first.Arg()));
    EXPECT_EQ(m_threads.Running(nullptr), 0u);
    m_threads.Open();
    EXPECT_FALSE(Signalled());
    EXPECT_TRUE(m_threads.Start(&WaitForGate, m_first.Arg()));
    EXPECT_EQ(m_threads.Running(nullptr), 1u);
}

TEST_F(Threads, AWaitIsBoundedAndWaitsOnlyForTheThreadsItPicks) {
    const int first = 1, second = 2;
    // The marks use the addresses of two locals as objects; notAwaited stays null because no pick
    // here reads it.
    ASSERT_TRUE(m_threads.Start(&WaitForGate, m_first.Arg(), nullptr, nullptr, ThreadMark{&first, nullptr}));
    ASSERT_TRUE(
        m_threads.Start(&WaitForGate, m_second.Arg(), nullptr, nullptr, ThreadMark{&second, nullptr}));
    auto firstOnes = [&](const ThreadMark& mark) { return mark.object == &first; };
    // The first thread is still blocked on its gate, so Wait(0) gets no time left, the wait times
    // out, the thread goes on the late list and the answer is false.
    EXPECT_FALSE(m_threads.Wait(0, firstOnes));
    EXPECT_EQ(m_threads.Running(firstOnes), 1u);
    m_first.Open();
    EXPECT_TRUE(m_threads.Wait(10000, firstOnes));
    EXPECT_EQ(m_threads.Running(firstOnes), 0u);
    EXPECT_EQ(m_threads.Running(nullptr), 1u);
    // Without a pick, the second thread, still blocked, makes Wait(0) answer false.
    EXPECT_FALSE(m_threads.Wait(0));
    // A thread that outlives its object is no longer picked by it.
    m_threads.Disown(&second);
    // Disown cleared the mark's object, so no pick by &second matches, although the thread still
    // runs.
    EXPECT_EQ(m_threads.Running([&](const ThreadMark& mark) { return mark.object == &second; }), 0u);
    m_second.Open();
    // A wait without a pick still covers the disowned thread.
    EXPECT_TRUE(m_threads.Wait(10000));
}

TEST_F(Threads, AThreadThatWaitsForItsOwnOwnerDoesNotWaitForItself) {
    SelfWait self{&m_threads};
    // `self` lives on the test's stack; the Wait below keeps the test from returning while the
    // thread still uses it.
    ASSERT_TRUE(m_threads.Start(&WaitForOwnOwner, &self));
    EXPECT_TRUE(m_threads.Wait(10000));
    EXPECT_EQ(self.answer.load(), 1);
}

unsigned __stdcall WaitForStop(void* threads) {
    WaitForSingleObject(static_cast<ServiceThreads*>(threads)->StopSignal(), INFINITE);
    return 0;
}

TEST_F(Threads, TheTestsResetStopsTheThreadsOfEveryOwnerAndOpensThemAgain) {
    ServiceThreads other;
    // WaitForStop ends only on its owner's stop signal, which the reset sets.
    ASSERT_TRUE(m_threads.Start(&WaitForStop, &m_threads));
    ASSERT_TRUE(other.Start(&WaitForStop, &other));
    // Both owners were listed when they were constructed, so the reset stops both, waits for both
    // and opens both.
    EXPECT_TRUE(ServiceThreads::ResetAllForTests(10000));
    EXPECT_EQ(m_threads.Running(nullptr), 0u);
    EXPECT_EQ(other.Running(nullptr), 0u);
    // Open reset the manual-reset event, so the signal is clear again.
    EXPECT_FALSE(Signalled());
    // An opened owner accepts starts again.
    EXPECT_TRUE(other.Start(&WaitForGate, m_first.Arg()));
    m_first.Open();
    EXPECT_TRUE(other.Wait(10000));
}

} // namespace
