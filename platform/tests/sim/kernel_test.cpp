// Kernel contracts that need the machine: timeouts on the machine clock, faults, thread counters, named
// objects per machine and session, and named mutexes shared with other processes of the machine.
#include <windows.h>
#include <process.h>
#include <sim/process.h>
#include <sim/threads.h>

#include "qv_test.h"

#include <chrono>
#include <filesystem>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using RealClock = std::chrono::steady_clock;

// Fixture with no members of its own; each test runs on the machine that SimTest provides, whose
// folder is used as m_machine below.
class Kernel : public SimTest {};

// Thread body whose exit code is the result of a 600,000 ms wait on the event passed in, so
// GetExitCodeThread shows WAIT_TIMEOUT when the deadline ended the wait and WAIT_OBJECT_0 when the
// event did.
DWORD WINAPI WaitLong(LPVOID event) {
    return WaitForSingleObject(static_cast<HANDLE>(event), 600'000);
}

// Signals that it runs, then waits for its release.
struct Gate {
    // Set by WaitForRelease as its first step, so a test knows the thread has started before it
    // acts on it.
    HANDLE started;
    // Waited on with INFINITE, so the thread's exit code is that wait's result.
    HANDLE release;
};

DWORD WINAPI WaitForRelease(LPVOID param) {
    auto* gate = static_cast<Gate*>(param);
    SetEvent(gate->started);
    // A wait without a timeout: TimedWaitsUnderWayAreCounted relies on it not being counted as a
    // timed wait.
    return WaitForSingleObject(gate->release, INFINITE);
}

// Sleeps 600,000 ms of machine time, then returns 5; an exit code of 5 shows the sleep ran to its
// end.
DWORD WINAPI SleepLong(LPVOID) {
    Sleep(600'000);
    return 5;
}

} // namespace

TEST_F(Kernel, TimeoutsRunOnTheMachineClock) {
    // At rate 10,000 each real millisecond is 10,000 ms of machine time: the 20,000 ms wait and
    // 30,000 ms sleep add up to at least 50,000 ms on GetTickCount64, nominally about 5 ms of real
    // time, well under the two seconds allowed.
    sim::SetClockRate(10'000);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto realStart = RealClock::now();
    ULONGLONG start = GetTickCount64();
    // The event is never set, so only its timeout can end the wait.
    EXPECT_EQ(WaitForSingleObject(event, 20'000), static_cast<DWORD>(WAIT_TIMEOUT));
    Sleep(30'000);
    EXPECT_GE(GetTickCount64() - start, 50'000u);
    EXPECT_LT(RealClock::now() - realStart, std::chrono::seconds(2));
    CloseHandle(event);
}

TEST_F(Kernel, WaitsWakeWhenTheClockSpeedsUpOrJumps) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = CreateThread(nullptr, 0, WaitLong, event, 0, nullptr);
    HANDLE sleeper = CreateThread(nullptr, 0, SleepLong, nullptr, 0, nullptr);
    HANDLE both[] = {waiter, sleeper};
    // Neither thread can have ended yet, so a 20 ms wait for either one times out.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    // The jump covers half of both 600,000 ms deadlines, and rate 1,000,000 makes the other
    // 300,000 ms pass in about 0.3 s of real time. Waits already under way must take up both
    // changes, or they would keep their old real-time deadlines and miss the 3 s bound.
    sim::AdvanceClock(300'000);
    sim::SetClockRate(1'000'000);
    auto realStart = RealClock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_LT(RealClock::now() - realStart, std::chrono::seconds(3));
    DWORD code = 0;
    GetExitCodeThread(waiter, &code);
    // The event is never set, so the waiter ends by its deadline.
    EXPECT_EQ(code, static_cast<DWORD>(WAIT_TIMEOUT));
    GetExitCodeThread(sleeper, &code);
    EXPECT_EQ(code, 5u);
    for (HANDLE h : {event, waiter, sleeper})
        CloseHandle(h);
}

TEST_F(Kernel, TimeFollowsTheMachine) {
    SYSTEMTIME st{2030, 6, 0, 15, 10, 20, 30, 400};
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    // Joins the two 32-bit halves of the FILETIME into one 64-bit count of 100 ns units.
    sim::SetSystemTimeFileTime((std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // An offset of 120 minutes puts local time two hours after UTC: 10:20 UTC becomes 12:20 local.
    sim::SetLocalTimeOffsetMinutes(120);
    SYSTEMTIME utc{}, local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    EXPECT_EQ(utc.wYear, 2030);
    // The day of week is computed from the date; the 0 given in st is not kept.
    EXPECT_EQ(utc.wDayOfWeek, 6); // a Saturday
    EXPECT_EQ(utc.wHour, 10);
    EXPECT_EQ(local.wHour, 12);
    FILETIME localFt{};
    // FileTimeToLocalFileTime applies the same machine offset, so converting back also yields
    // 12:20.
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &localFt));
    FileTimeToSystemTime(&localFt, &local);
    EXPECT_EQ(local.wHour, 12);
    EXPECT_EQ(local.wMinute, 20);
    ULONGLONG before = 0, after = 0;
    QueryUnbiasedInterruptTime(&before);
    sim::AdvanceClock(1'000);
    QueryUnbiasedInterruptTime(&after);
    // Interrupt time counts 100 ns units, so advancing the clock by 1,000 ms adds at least 1,000 ×
    // 10,000 = 10,000,000.
    EXPECT_GE(after - before, 10'000'000u);
}

TEST_F(Kernel, InjectedFailures) {
    // Each case names the function to fail and a call that returns true when that function
    // reported failure.
    struct Case {
        const char* function;
        bool (*call)();
    } cases[] = {
        {"InitializeCriticalSectionAndSpinCount",
         [] {
             CRITICAL_SECTION cs;
             bool failed = !InitializeCriticalSectionAndSpinCount(&cs, 4000);
             DeleteCriticalSection(&cs);
             return failed;
         }},
        {"CreateEventW", [] { return CreateEventW(nullptr, TRUE, FALSE, nullptr) == nullptr; }},
        {"CreateMutexW", [] { return CreateMutexW(nullptr, FALSE, L"Faulty") == nullptr; }},
        {"CreateThread",
         [] { return CreateThread(nullptr, 0, SleepLong, nullptr, CREATE_SUSPENDED, nullptr) == nullptr; }},
        {"_beginthreadex",
         [] {
             auto start = [](void*) -> unsigned { return 0; };
             return _beginthreadex(nullptr, 0, start, nullptr, 0, nullptr) == 0;
         }},
        {"QueueUserWorkItem", [] { return !QueueUserWorkItem(SleepLong, nullptr, WT_EXECUTEDEFAULT); }},
    };
    for (auto& c : cases) {
        // The number picks which call of the function fails; 1 makes the case's own first call
        // fail, with ERROR_NOT_ENOUGH_MEMORY as its last error.
        sim::FailCall(c.function, 1, ERROR_NOT_ENOUGH_MEMORY);
        // Clearing the last error first shows that the failing call itself set it.
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.function;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << c.function;
    }
    // Failed thread and work-item creations must leave nothing behind, although the CreateThread
    // and QueueUserWorkItem cases would otherwise start a 600,000 ms sleeper.
    EXPECT_EQ(sim::RunningThreadCount(), 0u);
    EXPECT_EQ(sim::PendingWorkItemCount(), 0u);
}

TEST_F(Kernel, SleepsAreRecordedByThread) {
    // At rate 1,000 the 1,500 ms sleep takes about 1.5 ms of real time.
    sim::SetClockRate(1000.0);
    const DWORD self = GetCurrentThreadId();
    EXPECT_TRUE(sim::SleepsOfThread(self).empty());
    Sleep(1500);
    // A zero-length SleepEx is recorded as well, as 0.
    SleepEx(0, FALSE);
    DWORD other = 0;
    // The std::thread gets its own thread id, and its sleep is recorded under that id only.
    std::thread([&other] {
        other = GetCurrentThreadId();
        Sleep(7);
    }).join();
    EXPECT_EQ(sim::SleepsOfThread(self), (std::vector<std::uint32_t>{1500, 0}));
    EXPECT_EQ(sim::SleepsOfThread(other), std::vector<std::uint32_t>{7});
    for (int i = 0; i < 300; ++i)
        Sleep(0);
    // The self thread now has 302 sleeps; only its last 256 are kept.
    EXPECT_EQ(sim::SleepsOfThread(self).size(), 256u); // the latest ones
    // A thread can be held at its next sleep.
    sim::HoldCall("Sleep", 1);
    // The SleepEx is held under the name "Sleep"; WaitForHeldCall reports true once the thread is
    // held there, and ReleaseHeldCall lets it go on so that join returns.
    std::thread held([] { SleepEx(5, FALSE); });
    EXPECT_TRUE(sim::WaitForHeldCall("Sleep", std::chrono::seconds(10)));
    sim::ReleaseHeldCall("Sleep");
    held.join();
    {
        // The records belong to the machine: while this one exists, the earlier sleeps of self are
        // not seen.
        sim::TestMachine next; // a new machine starts without sleeps
        EXPECT_TRUE(sim::SleepsOfThread(self).empty());
    }
}

TEST_F(Kernel, RunningThreadsAndWorkItemsAreCounted) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitLong, release, 0, nullptr);
    // The work item waits on the same release event; the counts show it under
    // PendingWorkItemCount, not under RunningThreadCount.
    ASSERT_TRUE(QueueUserWorkItem(WaitLong, release, WT_EXECUTELONGFUNCTION));
    EXPECT_EQ(sim::RunningThreadCount(), 1u);
    EXPECT_EQ(sim::PendingWorkItemCount(), 1u);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, 5'000), WAIT_OBJECT_0);
    // A work item has no handle to wait on, so the counts are polled until both fall to zero.
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 0 && sim::PendingWorkItemCount() == 0; }));
    CloseHandle(thread);
    CloseHandle(release);
}

// Thread handles are counted while open, whether their thread still runs or not; other handles are not.
TEST_F(Kernel, OpenThreadHandlesAreCounted) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(sim::OpenThreadHandleCount(), 0u);
    HANDLE thread = CreateThread(nullptr, 0, WaitLong, release, 0, nullptr);
    uintptr_t crt = _beginthreadex(
        nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(crt, 0u);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // The handle of CreateThread, the one of _beginthreadex and the duplicate make three; the
    // release event is not counted.
    EXPECT_EQ(sim::OpenThreadHandleCount(), 3u);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, 5'000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(crt), 5'000), WAIT_OBJECT_0);
    // The ended threads' handles are still open, so the count stays at three until they are
    // closed.
    EXPECT_EQ(sim::OpenThreadHandleCount(), 3u) << "ended threads keep their handles until they are closed";
    for (HANDLE h : {thread, copy, reinterpret_cast<HANDLE>(crt)})
        CloseHandle(h);
    EXPECT_EQ(sim::OpenThreadHandleCount(), 0u);
    CloseHandle(release);
    // Polled, as a thread may still be finishing after its handle is closed.
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 0; }));
}

namespace {

struct Section {
    // Critical section entered by EnterAndLeave.
    CRITICAL_SECTION cs;
    // Manual-reset event that EnterAndLeave sets while it holds the section, showing it got past
    // the entry.
    HANDLE entered;
};

DWORD WINAPI EnterAndLeave(LPVOID param) {
    auto* section = static_cast<Section*>(param);
    EnterCriticalSection(&section->cs);
    SetEvent(section->entered);
    LeaveCriticalSection(&section->cs);
    return 0;
}

} // namespace

// Only an entry that finds the section owned by another thread counts, once, when it begins to wait.
TEST_F(Kernel, EntriesThatWaitForACriticalSectionAreCounted) {
    Section section{{}, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    InitializeCriticalSection(&section.cs);
    EnterCriticalSection(&section.cs);
    // The owner enters a second time without waiting, so the count stays 0; after the leave below
    // the owner still holds it once.
    EnterCriticalSection(&section.cs); // again by its owner
    LeaveCriticalSection(&section.cs);
    EXPECT_EQ(sim::CriticalSectionWaitCount(), 0u);
    HANDLE thread = CreateThread(nullptr, 0, EnterAndLeave, &section, 0, nullptr);
    // The new thread finds the section owned by this thread and blocks, which counts once.
    EXPECT_TRUE(WaitUntil([] { return sim::CriticalSectionWaitCount() == 1; }));
    // The entered event is still unset, so the thread is still waiting.
    EXPECT_EQ(WaitForSingleObject(section.entered, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Leaves the remaining ownership, letting the waiting thread in.
    LeaveCriticalSection(&section.cs);
    EXPECT_EQ(WaitForSingleObject(thread, 5'000), WAIT_OBJECT_0);
    EnterCriticalSection(&section.cs); // free again
    LeaveCriticalSection(&section.cs);
    // The uncontended entry above added nothing: the count stays at the one wait.
    EXPECT_EQ(sim::CriticalSectionWaitCount(), 1u);
    CloseHandle(thread);
    CloseHandle(section.entered);
    DeleteCriticalSection(&section.cs);
}

namespace {

// A thread that starts a second one (through the C run time) and ends; the second waits for its release.
unsigned __stdcall WaitForReleaseCrt(void* release) {
    // Waits on the release event with no timeout; its exit code is that wait's result.
    return WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
}
DWORD WINAPI StartWaiter(LPVOID release) {
    // The starter returns at once; closing the handle of the second thread does not end it, so it
    // keeps waiting after its starter has ended.
    uintptr_t second = _beginthreadex(nullptr, 0, &WaitForReleaseCrt, release, 0, nullptr);
    if (second)
        CloseHandle(reinterpret_cast<HANDLE>(second));
    return 0;
}

} // namespace

// A wait with a timeout counts from the moment its deadline is fixed until it ends, by its deadline or by
// its object; a wait without a timeout does not count. Once the count shows a wait, a jump of the clock to
// its deadline ends it.
TEST_F(Kernel, TimedWaitsUnderWayAreCounted) {
    sim::SetClockRate(1e-9); // the clock stands still but for the jump below
    // Polls until the thread no longer reports STILL_ACTIVE and returns its exit code.
    auto exitCode = [](HANDLE thread) {
        DWORD code = STILL_ACTIVE;
        WaitUntil([&] { return GetExitCodeThread(thread, &code) && code != STILL_ACTIVE; });
        return code;
    };
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The gate's release is the same event the timed waiters use, so setting it also ends the
    // untimed wait.
    Gate gate{CreateEventW(nullptr, TRUE, FALSE, nullptr), event};
    HANDLE forever = CreateThread(nullptr, 0, WaitForRelease, &gate, 0, nullptr);
    // Ensures the untimed wait is under way before the count is read, so its 0 shows that such a
    // wait is not counted.
    EXPECT_TRUE(WaitUntil([&] { return WaitForSingleObject(gate.started, 0) == WAIT_OBJECT_0; }));
    EXPECT_EQ(sim::TimedWaitCount(), 0u);

    HANDLE byDeadline = CreateThread(nullptr, 0, WaitLong, event, 0, nullptr);
    // Once the count shows the wait, its deadline is fixed and the jump below is sure to reach it.
    EXPECT_TRUE(WaitUntil([] { return sim::TimedWaitCount() == 1; }));
    // The jump of 600,000 ms reaches the deadline of WaitLong's wait.
    sim::AdvanceClock(600'000);
    EXPECT_EQ(exitCode(byDeadline), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(sim::TimedWaitCount(), 0u);

    HANDLE byObject = CreateThread(nullptr, 0, WaitLong, event, 0, nullptr);
    EXPECT_TRUE(WaitUntil([] { return sim::TimedWaitCount() == 1; }));
    // Setting the event ends both the byObject wait and the untimed wait with WAIT_OBJECT_0.
    SetEvent(event);
    EXPECT_EQ(exitCode(byObject), WAIT_OBJECT_0);
    EXPECT_EQ(exitCode(forever), WAIT_OBJECT_0);
    EXPECT_EQ(sim::TimedWaitCount(), 0u);
    for (HANDLE h : {event, gate.started, forever, byDeadline, byObject})
        CloseHandle(h);
}

// A follower waits for the threads its thread starts and for theirs, not for the others.
TEST_F(Kernel, AThreadFollowerWaitsForTheThreadsTheActionSetOff) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE unrelated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started before the follower exists, so it is not followed.
    HANDLE before = CreateThread(nullptr, 0, WaitLong, unrelated, 0, nullptr);
    HANDLE after = nullptr;
    {
        // Follows the threads this thread starts, and the threads those start, while it is in
        // scope.
        sim::ThreadFollower follower;
        HANDLE starter = CreateThread(nullptr, 0, StartWaiter, release, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(starter, 5'000), WAIT_OBJECT_0);
        CloseHandle(starter);
        // The starter has ended, but the thread it started still waits on release, so the 50 ms
        // wait fails.
        EXPECT_FALSE(follower.WaitForThreads(std::chrono::milliseconds(50))); // the second one waits
        after = CreateThread(nullptr, 0, WaitLong, unrelated, 0, nullptr);    // no longer followed
        SetEvent(release);
        // Only the followed waiter had to end; before and after still wait on unrelated.
        EXPECT_TRUE(follower.WaitForThreads(std::chrono::seconds(5)));
    }
    // Both unrelated threads still run after the follower is done, showing it waited for neither.
    EXPECT_EQ(WaitForSingleObject(before, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(after, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(unrelated);
    for (HANDLE h : {before, after}) {
        EXPECT_EQ(WaitForSingleObject(h, 5'000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 0; }));
    CloseHandle(release);
    CloseHandle(unrelated);
}

TEST_F(Kernel, TerminatedThreadRunsOnUntilItsFunctionReturns) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Gate gate{CreateEventW(nullptr, TRUE, FALSE, nullptr), release};
    // The second thread is created suspended and never resumed.
    HANDLE threads[] = {CreateThread(nullptr, 0, WaitForRelease, &gate, 0, nullptr),
                        CreateThread(nullptr, 0, SleepLong, nullptr, CREATE_SUSPENDED, nullptr)};
    ASSERT_EQ(WaitForSingleObject(gate.started, INFINITE), WAIT_OBJECT_0); // it runs before it is ended
    // At rate 100,000 the 20,000 ms limit of the next wait passes in about 0.2 ms of real time.
    sim::SetClockRate(100'000);
    // The callback pattern: wait for all with a time limit, then end the threads still running.
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 20'000), static_cast<DWORD>(WAIT_TIMEOUT));
    sim::SetClockRate(1); // the waiting thread's own wait stays far from its end
    for (HANDLE t : threads)
        EXPECT_TRUE(TerminateThread(t, static_cast<DWORD>(-1)));
    // Both handles are signalled at once after TerminateThread, though the waiting thread still
    // runs.
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 0), WAIT_OBJECT_0);
    // The suspended thread never ran and ends at once; the waiting one only when its wait returns.
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 1; }));
    // Lets the waiting thread's wait return, after which it ends.
    SetEvent(release);
    EXPECT_TRUE(WaitUntil([] { return sim::RunningThreadCount() == 0; }));
    DWORD code = 0;
    GetExitCodeThread(threads[0], &code);
    // The exit code is the one given to TerminateThread, not the result of the thread's wait.
    EXPECT_EQ(code, static_cast<DWORD>(-1));
    for (HANDLE h : {threads[0], threads[1], release, gate.started})
        CloseHandle(h);
}

// A service's thread opens a client's global event only to change its state, and pulses it: the threads
// waiting at that moment wake, the event stays reset, and a later waiter is not woken.
TEST_F(Kernel, PulseThroughAnEventOpenedByNameWakesTheWaitersOfThatMoment) {
    sim::SetCurrentSessionId(1);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\QvLegacyPulse");
    ASSERT_NE(event, nullptr);
    HANDLE waiters[2];
    for (HANDLE& w : waiters)
        w = CreateThread(nullptr, 0, WaitLong, event, 0, nullptr);
    // Session 0 is used for the service's thread.
    sim::SetCurrentSessionId(0);
    DWORD openError = 0;
    DWORD woken = WAIT_TIMEOUT;
    std::thread service([&] {
        // Opens the event by name with EVENT_MODIFY_STATE only, enough for PulseEvent.
        HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, TRUE, L"Global\\QvLegacyPulse");
        if (!opened) {
            openError = GetLastError();
            return;
        }
        // A pulse wakes only the threads waiting at that moment, and the waiters may not have
        // begun their waits yet; pulsing up to 500 times, each followed by a 10 ms check for both
        // threads, covers waits that start late.
        for (int i = 0; i < 500 && woken == WAIT_TIMEOUT; ++i) {
            PulseEvent(opened);
            woken = WaitForMultipleObjects(2, waiters, TRUE, 10);
        }
        CloseHandle(opened);
    });
    service.join();
    EXPECT_EQ(openError, 0u);
    EXPECT_EQ(woken, WAIT_OBJECT_0);
    for (HANDLE w : waiters) {
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(w, &code));
        EXPECT_EQ(code, WAIT_OBJECT_0);
        CloseHandle(w);
    }
    // After the pulses the event is still reset.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, TRUE, L"Global\\QvNoSuchLegacyEvent"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(event);
}

TEST_F(Kernel, NamesBelongToTheMachineAndTheSession) {
    HANDLE global = CreateEventW(nullptr, TRUE, FALSE, L"Global\\QvShared");
    // Created under an unprefixed name in the session the test starts in.
    HANDLE local = CreateEventW(nullptr, TRUE, FALSE, L"QvSessionEvent");
    sim::SetCurrentSessionId(2);
    HANDLE other = CreateEventW(nullptr, TRUE, FALSE, L"Local\\QvSessionEvent");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\QvShared");
    EXPECT_NE(again, nullptr);
    sim::SetCurrentSessionId(0); // services: their local namespace is the global one
    HANDLE service = CreateEventW(nullptr, TRUE, FALSE, L"QvShared");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    sim::SetCurrentSessionId(1);
    {
        // A new machine starts without the names of the one before.
        sim::TestMachine fresh;
        SetLastError(0);
        EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\QvShared"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    for (HANDLE h : {global, local, other, again, service})
        CloseHandle(h);
}

TEST_F(Kernel, NamedMutexHoldsItsLockFileWhileOwned) {
    // Created with the calling thread as its initial owner.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Global\\.Users.ann.qvqLog.Tarnwell.log");
    ASSERT_NE(mutex, nullptr);
    // Lock files for named mutexes live under kernel/mutex in the machine's folder.
    auto folder = m_machine.Dir() / "kernel" / "mutex";
    // The lock file is named after the full mutex name, backslash escaped, with ".lock" appended.
    EXPECT_TRUE(std::filesystem::exists(folder / "Global%005C.Users.ann.qvqLog.Tarnwell.log.lock"));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// A second process of the same machine: the child owns the named mutex; the parent sees the name in use
// and must wait for the mutex.
TEST_F(Kernel, NamedMutexExcludesAnotherProcess) {
    const wchar_t* name = L"Global\\QvCrossProcess";
    // toParent carries the child's one-byte result, 'o' if it owns the mutex and 'x' if not;
    // toChild carries the parent's release byte.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child creates the mutex as its owner and reports the outcome, then holds it until
        // the parent's byte arrives.
        HANDLE m = CreateMutexW(nullptr, TRUE, name);
        char c = m ? 'o' : 'x';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        BOOL released = ReleaseMutex(m);
        // _exit skips the atexit handlers and static destructors of the forked copy; the exit
        // status reports whether the release worked.
        _exit(released ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    // The name owned by the other process can be opened here.
    HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, name);
    EXPECT_NE(opened, nullptr);
    CloseHandle(opened);
    HANDLE mine = CreateMutexW(nullptr, TRUE, name); // exists elsewhere: not taken
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The child still owns the mutex, so a 50 ms wait times out.
    EXPECT_EQ(WaitForSingleObject(mine, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    // This process does not own the mutex, so releasing it fails.
    EXPECT_FALSE(ReleaseMutex(mine));
    (void)!write(toChild[1], "r", 1);
    // Once the child releases, this process's wait takes the mutex.
    EXPECT_EQ(WaitForSingleObject(mine, 10'000), WAIT_OBJECT_0);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Now owned here, so the release succeeds.
    EXPECT_TRUE(ReleaseMutex(mine));
    CloseHandle(mine);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
}
