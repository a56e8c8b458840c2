// Kernel objects, waits, threads, critical sections, one-time initialisation, interlocked operations and
// time conversions, as a Windows program sees them.
#include <windows.h>
#include <process.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <set>
#include <string>
#include <vector>

namespace {

// A handle closed at the end of the scope.
struct Handle {
    // Null means nothing to close, both for a default-built Handle and for a failed create call.
    HANDLE h = nullptr;
    Handle(HANDLE handle = nullptr) : h(handle) {}
    // The null check lets a test close the handle early and then clear h, so the destructor does
    // not close it a second time.
    ~Handle() {
        if (h)
            CloseHandle(h);
    }
    // Copying is deleted because two copies would both close the same handle.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The conversion lets a Handle be passed straight to any API that takes a HANDLE.
    operator HANDLE() const { return h; }
};

// A unique object name per call, so that the tests of one program do not share objects.
std::wstring UniqueName(const wchar_t* base) {
    // One counter is shared by every call in the process, so each call adds a new suffix: with
    // base "X" in process 1234, the first two calls give "X_1234_1" and "X_1234_2".
    static int counter = 0;
    return std::wstring(base) + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(++counter);
}

DWORD WINAPI WaitOnEvent(LPVOID event) {
    // The thread's exit code is the wait result, so a test can read it back with
    // GetExitCodeThread.
    return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
}

DWORD WINAPI ReturnParameter(LPVOID value) {
    // The pointer-sized parameter carries a small integer, which comes back as the thread's exit
    // code.
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(value));
}

} // namespace

// Each case makes two zero-timeout waits: an auto-reset event that starts set passes the first and
// resets itself, while a manual-reset event stays set for both.
TEST(Events, StateAfterWaitByKindAndInitialState) {
    struct Case {
        BOOL manual, initial;
        DWORD first, second;
    } cases[] = {
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (auto& c : cases) {
        Handle event(CreateEventW(nullptr, c.manual, c.initial, nullptr));
        ASSERT_NE(event.h, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.first) << c.manual << c.initial;
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second) << c.manual << c.initial;
    }
}

TEST(Events, SetResetAndExFlags) {
    // The Ex flags stand in for the manual and initial arguments of CreateEventW, so this event
    // behaves like the first case in the table above.
    Handle event(CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET,
                                EVENT_ALL_ACCESS));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Flags 0 give an auto-reset event that starts unset.
    Handle autoReset(CreateEventExW(nullptr, nullptr, 0, EVENT_ALL_ACCESS));
    EXPECT_TRUE(SetEvent(autoReset));
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT);
}

TEST(Events, SetWakesAWaitingThread) {
    Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle thread(CreateThread(nullptr, 0, WaitOnEvent, event.h, 0, nullptr));
    // The thread is blocked on the unset event, so its handle is not yet signalled after 30 ms.
    EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT); // the waiter took the signal
}

// Pulsing with no waiters sets and resets the event in one step, so the wait right after it times
// out.
TEST(Events, PulseReleasesWaitersAndLeavesTheEventReset) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_TRUE(PulseEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    Handle thread(CreateThread(nullptr, 0, WaitOnEvent, event.h, 0, nullptr));
    DWORD result = WAIT_TIMEOUT;
    // A pulse only frees threads that are already waiting, and the new thread may not have reached
    // its wait yet, so pulsing repeats every 10 ms for up to 500 tries.
    for (int i = 0; i < 500 && result == WAIT_TIMEOUT; ++i) {
        EXPECT_TRUE(PulseEvent(event));
        result = WaitForSingleObject(thread, 10);
    }
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// A real handle of the wrong type fails with the same error as a value that is no handle at all.
TEST(Events, WrongHandlesFail) {
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777770);
    for (HANDLE h : {bogus, mutex.h}) {
        SetLastError(0);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(Names, SecondCreateOpensTheSameObject) {
    std::wstring name = UniqueName(L"QvKernelTestEvent");
    // Setting a stale error first shows that a successful create writes ERROR_SUCCESS itself.
    SetLastError(ERROR_ACCESS_DENIED);
    Handle first(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(first.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The second call's manual-reset and initial-state arguments are ignored: it opens the
    // existing object and reports ERROR_ALREADY_EXISTS.
    Handle second(CreateEventW(nullptr, FALSE, TRUE, name.c_str()));
    ASSERT_NE(second.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The two handles differ, yet setting through one is seen through the other because both refer
    // to one event.
    EXPECT_NE(first.h, second.h);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT); // the first creation's state holds
    EXPECT_TRUE(SetEvent(second));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    // The open asks only for the rights it needs to reset and wait.
    Handle opened(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str()));
    ASSERT_NE(opened.h, nullptr);
    EXPECT_TRUE(ResetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
}

TEST(Names, CaseAndPrefixes) {
    std::wstring name = UniqueName(L"QvKernelTestCase");
    std::wstring upper = name;
    upper[0] = L'q';
    // The plain-named event stays open through the loop, so only names that reach it report
    // ERROR_ALREADY_EXISTS.
    Handle plain(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    struct Case {
        std::wstring name;
        DWORD error;
    } cases[] = {
        {upper, ERROR_SUCCESS},                    // names are case-sensitive
        {L"Local\\" + name, ERROR_ALREADY_EXISTS}, // the session's namespace is the default
        {L"Global\\" + name, ERROR_SUCCESS},
    };
    for (auto& c : cases) {
        // Each handle is closed at the end of its iteration, so cases do not affect one another.
        Handle other(CreateEventW(nullptr, TRUE, FALSE, c.name.c_str()));
        EXPECT_NE(other.h, nullptr);
        // The wide name is narrowed character by character only to label a failing check.
        EXPECT_EQ(GetLastError(), c.error) << std::string(c.name.begin(), c.name.end());
    }
}

TEST(Names, ErrorsByNameAndType) {
    std::wstring eventName = UniqueName(L"QvKernelTestTyped");
    std::wstring missing = UniqueName(L"QvKernelTestMissing");
    std::wstring nested = UniqueName(L"QvKernelTestDir") + L"\\inner";
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    struct Case {
        const char* what;
        // The lambdas capture nothing, so each converts to this plain function pointer.
        HANDLE (*call)(const std::wstring&);
        std::wstring name;
        DWORD error;
    } cases[] = {
        {"mutex on an event's name",
         [](const std::wstring& n) { return CreateMutexW(nullptr, FALSE, n.c_str()); }, eventName,
         ERROR_INVALID_HANDLE},
        {"open mutex on an event's name",
         [](const std::wstring& n) { return OpenMutexW(SYNCHRONIZE, FALSE, n.c_str()); }, eventName,
         ERROR_INVALID_HANDLE},
        {"open missing event",
         [](const std::wstring& n) { return OpenEventW(SYNCHRONIZE, FALSE, n.c_str()); }, missing,
         ERROR_FILE_NOT_FOUND},
        {"open missing mutex",
         [](const std::wstring& n) { return OpenMutexW(SYNCHRONIZE, FALSE, n.c_str()); }, missing,
         ERROR_FILE_NOT_FOUND},
        {"event below a missing directory",
         [](const std::wstring& n) { return CreateEventW(nullptr, TRUE, FALSE, n.c_str()); }, nested,
         ERROR_PATH_NOT_FOUND},
    };
    for (auto& c : cases) {
        // Clearing the error before each call shows which code the failed call set.
        SetLastError(0);
        EXPECT_EQ(c.call(c.name), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(Names, ObjectDiesWithItsLastHandle) {
    std::wstring name = UniqueName(L"QvKernelTestLifetime");
    // Two handles to one mutex; closing the first leaves the object alive through the second, so
    // the third open succeeds.
    HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
    HANDLE second = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    CloseHandle(first);
    Handle third(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_NE(third.h, nullptr);
    CloseHandle(second);
    // Clearing h after the manual close keeps the Handle destructor from closing it again; with
    // all three handles closed, the name no longer resolves.
    CloseHandle(third.h);
    third.h = nullptr;
    SetLastError(0);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

namespace {
// Filled in by ProbeMutex on another thread and read only after RunProbe has waited for that
// thread to end.
struct MutexProbe {
    HANDLE mutex;
    DWORD waitResult;
    BOOL released;
    DWORD releaseError;
};
DWORD WINAPI ProbeMutex(LPVOID raw) {
    auto* probe = static_cast<MutexProbe*>(raw);
    SetLastError(0);
    // The probe thread never owns the mutex here, so the release shows whether a non-owner is
    // refused.
    probe->released = ReleaseMutex(probe->mutex);
    probe->releaseError = GetLastError();
    probe->waitResult = WaitForSingleObject(probe->mutex, 0);
    // A taken mutex, abandoned or not, is released again so the probe thread does not end as its
    // owner and abandon it.
    if (probe->waitResult == WAIT_OBJECT_0 || probe->waitResult == WAIT_ABANDONED)
        ReleaseMutex(probe->mutex);
    return 0;
}
DWORD RunProbe(MutexProbe& probe) {
    // A return of WAIT_OBJECT_0 means the probe thread finished within 5 seconds and its fields
    // are ready.
    Handle thread(CreateThread(nullptr, 0, ProbeMutex, &probe, 0, nullptr));
    return WaitForSingleObject(thread, 5000);
}
DWORD WINAPI TakeMutexAndEnd(LPVOID mutex) {
    // The mutex is taken and never released, so it is abandoned when the thread returns.
    return WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
}
} // namespace

TEST(Mutexes, RecursiveOwnershipAndNotOwner) {
    // Created with an initial owner and then waited on again, the mutex is owned twice by this
    // thread.
    Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); // owned twice now
    // released starts as TRUE so that a FALSE after the run proves the thread wrote it.
    MutexProbe probe{mutex, 0, TRUE, 0};
    ASSERT_EQ(RunProbe(probe), WAIT_OBJECT_0);
    EXPECT_FALSE(probe.released);
    EXPECT_EQ(probe.releaseError, static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(probe.waitResult, WAIT_TIMEOUT);
    // Trace of the count: 2 becomes 1 here and the probe still times out; 1 becomes 0 at the next
    // release and the probe takes and frees it; a further release fails with ERROR_NOT_OWNER.
    EXPECT_TRUE(ReleaseMutex(mutex));
    ASSERT_EQ(RunProbe(probe), WAIT_OBJECT_0);
    EXPECT_EQ(probe.waitResult, WAIT_TIMEOUT); // still owned once
    EXPECT_TRUE(ReleaseMutex(mutex));
    ASSERT_EQ(RunProbe(probe), WAIT_OBJECT_0);
    EXPECT_EQ(probe.waitResult, WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Mutexes, AbandonedByAnEndedThreadIsOwnedByTheNextWaiter) {
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    Handle thread(CreateThread(nullptr, 0, TakeMutexAndEnd, mutex.h, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    // The waiter gets WAIT_ABANDONED and still becomes the owner, so one release frees the mutex.
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(Mutexes, ExistingNamedMutexIsNotTakenByInitialOwner) {
    std::wstring name = UniqueName(L"QvKernelTestOwner");
    // Flags 0 create the mutex without an owner.
    Handle first(CreateMutexExW(nullptr, name.c_str(), 0, MUTEX_ALL_ACCESS));
    // Because the name exists, the request for initial ownership is ignored and this thread does
    // not own the mutex.
    Handle second(CreateMutexW(nullptr, TRUE, name.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST(Waits, WaitForMultipleObjectsAnswers) {
    Handle set1(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    Handle set2(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE anyFirstUnset[] = {unset, set1, set2};
    // Waiting for any returns the lowest signalled index, and an auto-reset event is consumed: the
    // first call takes set1 at index 1, the next takes set2 at index 2, and then none is left.
    EXPECT_EQ(WaitForMultipleObjects(3, anyFirstUnset, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, anyFirstUnset, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, anyFirstUnset, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(set1);
    SetEvent(set2);
    // Waiting for all times out while the manual-reset event is unset.
    EXPECT_EQ(WaitForMultipleObjects(3, anyFirstUnset, TRUE, 20), WAIT_TIMEOUT);
    // This check itself consumes set1, so it is set again just below.
    EXPECT_EQ(WaitForSingleObject(set1, 0), WAIT_OBJECT_0); // a failed wait for all consumed nothing
    SetEvent(set1);
    SetEvent(unset);
    // With all three set, the alertable wait for all succeeds and returns the first index.
    EXPECT_EQ(WaitForMultipleObjectsEx(3, anyFirstUnset, TRUE, 0, TRUE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(set1, 0), WAIT_TIMEOUT); // auto-reset events were taken
    EXPECT_EQ(WaitForSingleObject(unset, 0), WAIT_OBJECT_0);
}

TEST(Waits, AbandonedMutexIndexInWaitForMultiple) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    Handle thread(CreateThread(nullptr, 0, TakeMutexAndEnd, mutex.h, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    HANDLE handles[] = {event, mutex};
    // The mutex at index 1 was abandoned, so the result is offset from WAIT_ABANDONED_0.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_ABANDONED_0 + 1);
    // The first wait made this thread the owner, so the second acquires it again recursively; two
    // releases below match the two acquisitions.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1); // owned now, recursively
    ReleaseMutex(mutex);
    ReleaseMutex(mutex);
}

TEST(Waits, FailuresForBadArguments) {
    Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7777770);
    // One more handle than the limit; the same signalled event repeated fills the array.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.h);
    HANDLE withBogus[] = {event, bogus};
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        DWORD error;
    } cases[] = {
        {"no handles", 0, withBogus, ERROR_INVALID_PARAMETER},
        {"65 handles", MAXIMUM_WAIT_OBJECTS + 1, many.data(), ERROR_INVALID_PARAMETER},
        {"an unknown handle", 2, withBogus, ERROR_INVALID_HANDLE},
    };
    for (auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Exactly the limit is accepted, and duplicate handles are allowed in a wait for any, which
    // returns index 0.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(Waits, TimeoutAndSleepTakeTheirTime) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ULONGLONG start = GetTickCount64();
    // The wait and the sleep add up to 120 ms; the check allows 100 ms.
    EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
    Sleep(60);
    // SleepEx returns 0 when it ends without running a queued APC.
    EXPECT_EQ(SleepEx(0, TRUE), 0u);
    EXPECT_GE(GetTickCount64() - start, 100u); // tick counts are coarse on some machines
}

TEST(CriticalSections, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 4000));
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // OwningThread holds the owner's thread id cast to a HANDLE, and the count is 2 after the
    // Enter and the TryEnter.
    EXPECT_EQ(cs.OwningThread, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())));
    EXPECT_EQ(cs.RecursionCount, 2);
    struct Try {
        CRITICAL_SECTION* cs;
        BOOL entered;
    } attempt{&cs, TRUE};
    auto tryEnter = [](LPVOID raw) -> DWORD {
        auto* t = static_cast<Try*>(raw);
        t->entered = TryEnterCriticalSection(t->cs);
        // A successful try is left at once, so the helper thread never ends holding the section.
        if (t->entered)
            LeaveCriticalSection(t->cs);
        return 0;
    };
    Handle busy(CreateThread(nullptr, 0, tryEnter, &attempt, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(busy, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(attempt.entered);
    // Two leaves match the two entries; only then is the owner cleared.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(cs.OwningThread, nullptr);
    Handle free(CreateThread(nullptr, 0, tryEnter, &attempt, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(free, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(attempt.entered);
    DeleteCriticalSection(&cs);

    CRITICAL_SECTION other;
    InitializeCriticalSection(&other);
    // The storage of the deleted section is initialised again, this time through the Ex call.
    EXPECT_TRUE(InitializeCriticalSectionEx(&cs, 0, 0));
    EnterCriticalSection(&other);
    LeaveCriticalSection(&other);
    DeleteCriticalSection(&other);
    DeleteCriticalSection(&cs);
}

TEST(CriticalSections, SerialiseThreads) {
    // The lambda below must not capture, so the section and counters it uses are static.
    static CRITICAL_SECTION cs;
    static LONG inside, maxInside, total;
    // Resetting the counters lets the test start from zero if it runs more than once in a process.
    inside = maxInside = total = 0;
    InitializeCriticalSection(&cs);
    auto worker = [](LPVOID) -> DWORD {
        for (int i = 0; i < 200; ++i) {
            EnterCriticalSection(&cs);
            // inside counts threads in the section at once, and maxInside keeps its peak, which
            // stays 1 only if entry is exclusive.
            LONG now = ++inside;
            maxInside = now > maxInside ? now : maxInside;
            ++total;
            --inside;
            LeaveCriticalSection(&cs);
        }
        return 0;
    };
    HANDLE threads[4];
    for (auto& t : threads)
        t = CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, 10000), WAIT_OBJECT_0);
    for (auto& t : threads)
        CloseHandle(t);
    EXPECT_EQ(maxInside, 1);
    // Four threads of 200 entries each give 800.
    EXPECT_EQ(total, 800);
    DeleteCriticalSection(&cs);
}

namespace {
LONG g_onceRuns = 0;
BOOL WINAPI OnceSucceeds(PINIT_ONCE, PVOID parameter, PVOID* context) {
    InterlockedIncrement(&g_onceRuns);
    *context = parameter;
    return TRUE;
}
BOOL WINAPI OnceFails(PINIT_ONCE, PVOID, PVOID*) {
    InterlockedIncrement(&g_onceRuns);
    return FALSE;
}
} // namespace

TEST(InitOnce, RunsOnceAndRetriesAfterFailure) {
    static int target = 0;
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    g_onceRuns = 0;
    // A failing callback leaves the object uninitialised, so the next call runs a callback again.
    EXPECT_FALSE(InitOnceExecuteOnce(&once, OnceFails, nullptr, nullptr));
    LPVOID context = nullptr;
    EXPECT_TRUE(InitOnceExecuteOnce(&once, OnceSucceeds, &target, &context));
    EXPECT_EQ(context, &target);
    context = nullptr;
    // Already initialised, the call runs no callback and returns the stored context even though
    // this parameter is null; the run count is 2, one failure and one success.
    EXPECT_TRUE(InitOnceExecuteOnce(&once, OnceSucceeds, nullptr, &context));
    EXPECT_EQ(context, &target);
    EXPECT_EQ(g_onceRuns, 2);
}

TEST(Interlocked, Answers) {
    LONG value = 5;
    // Increment and decrement return the new value, while the exchange and compare-exchange calls
    // return the old one.
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(value, 12);
    // The comparand 7 does not match 12, so the value stays 12.
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12); // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);
    // The 64-bit checks use values above 32 bits: 7 plus 0x100000000 gives 0x100000007, which then
    // matches the comparand and is replaced by 2.
    LONGLONG big = 0x100000000LL;
    EXPECT_EQ(InterlockedIncrement64(&big), 0x100000001LL);
    EXPECT_EQ(InterlockedDecrement64(&big), 0x100000000LL);
    EXPECT_EQ(InterlockedExchange64(&big, 7), 0x100000000LL);
    EXPECT_EQ(InterlockedExchangeAdd64(&big, 0x100000000LL), 7);
    EXPECT_EQ(InterlockedCompareExchange64(&big, 2, 0x100000007LL), 0x100000007LL);
    EXPECT_EQ(big, 2);
    int a = 0, b = 0;
    PVOID pointer = &a;
    // The exchange leaves &b in place, so comparing with &a fails and returns &b, and comparing
    // with &b succeeds and stores &a.
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, &a), &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, &b), &b);
    EXPECT_EQ(pointer, &a);
}

namespace {
unsigned __stdcall CrtThread(void* value) {
    // The exit code is the parameter plus one, so 4 passed in gives 5.
    _endthreadex(static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(value)) + 1);
    return 0;
}
DWORD WINAPI ExitEarly(LPVOID) {
    ExitThread(42);
}
DWORD WINAPI ReportId(LPVOID out) {
    *static_cast<DWORD*>(out) = GetCurrentThreadId();
    // The pseudo handle of the current thread resolves to the caller's own id; the exit code is 0
    // when it does.
    return GetThreadId(GetCurrentThread()) == GetCurrentThreadId() ? 0 : 1;
}
} // namespace

TEST(Threads, IdsExitCodesAndHandles) {
    DWORD id = 0, seen = 0;
    Handle thread(CreateThread(nullptr, 0, ReportId, &seen, 0, &id));
    ASSERT_NE(thread.h, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(seen, id);
    EXPECT_EQ(GetThreadId(thread), id);
    EXPECT_NE(id, GetCurrentThreadId());
    // Starting code at 7 shows that GetExitCodeThread wrote the 0.
    DWORD code = 7;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);

    struct Case {
        const char* what;
        HANDLE handle;
        DWORD code;
    } cases[] = {
        {"returned", CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(17), 0, nullptr), 17},
        {"ExitThread", CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr), 42},
        {"_endthreadex",
         reinterpret_cast<HANDLE>(
             _beginthreadex(nullptr, 0, CrtThread, reinterpret_cast<void*>(4), 0, nullptr)),
         5},
    };
    for (auto& c : cases) {
        ASSERT_NE(c.handle, nullptr) << c.what;
        EXPECT_EQ(WaitForSingleObject(c.handle, 5000), WAIT_OBJECT_0) << c.what;
        EXPECT_TRUE(GetExitCodeThread(c.handle, &code)) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        CloseHandle(c.handle);
    }
    EXPECT_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    // The calling thread is still running, so its exit code reads as STILL_ACTIVE.
    EXPECT_TRUE(GetExitCodeThread(GetCurrentThread(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(reinterpret_cast<HANDLE>(0x7777770), &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Threads, IdsAreUniquePerThread) {
    DWORD ids[8] = {};
    HANDLE threads[8];
    // Threads are created suspended so all eight exist together before any can end; this way no
    // two of them can share an id.
    for (int i = 0; i < 8; ++i)
        threads[i] = CreateThread(nullptr, 0, ReportId, &ids[i], CREATE_SUSPENDED, nullptr);
    for (auto t : threads)
        ResumeThread(t);
    EXPECT_EQ(WaitForMultipleObjects(8, threads, TRUE, 5000), WAIT_OBJECT_0);
    std::set<DWORD> unique(ids, ids + 8);
    unique.insert(GetCurrentThreadId());
    // Eight worker ids plus the main thread's id, all distinct, give 9 entries.
    EXPECT_EQ(unique.size(), 9u);
    for (auto t : threads)
        CloseHandle(t);
}

TEST(Threads, SuspendedUntilResumed) {
    Handle thread(
        CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(3), CREATE_SUSPENDED, nullptr));
    // A suspended thread does not run, so its handle is unsignalled and its exit code is
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, 30), WAIT_TIMEOUT);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // ResumeThread returns the previous suspend count: 1 from CREATE_SUSPENDED, then 0 for the
    // ended thread.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(ResumeThread(thread), 0u);
}

TEST(Threads, TerminateSignalsTheHandleWithTheExitCode) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle thread(CreateThread(nullptr, 0, WaitOnEvent, event.h, 0, nullptr));
    // The thread is blocked on the unset event when it is terminated, and its exit code becomes
    // the value given here.
    EXPECT_TRUE(TerminateThread(thread, static_cast<DWORD>(-1)));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(-1));
    // Setting the event afterwards finds no waiter left.
    SetEvent(event);
}

TEST(ThreadPool, RunsQueuedWorkItems) {
    Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto item = [](LPVOID event) -> DWORD {
        SetEvent(static_cast<HANDLE>(event));
        return 0;
    };
    for (ULONG flags : {WT_EXECUTEDEFAULT, WT_EXECUTELONGFUNCTION}) {
        // Resetting before each item shows that the wait was satisfied by the item just queued.
        ResetEvent(done);
        EXPECT_TRUE(QueueUserWorkItem(item, done.h, flags));
        EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    }
}

TEST(Time, SystemTimeAndFileTimeConvert) {
    struct Case {
        SYSTEMTIME st;
        ULONGLONG ft;
    } cases[] = {
        {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
        {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
        {{2000, 2, 2, 29, 12, 34, 56, 789}, 125963012967890000ull},
        {{2024, 12, 2, 31, 23, 59, 59, 999}, 133801631999990000ull},
    };
    for (auto& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        // The two 32-bit halves are joined with the high part on top into one 64-bit count of 100
        // ns units.
        EXPECT_EQ((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.ft) << c.st.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        // The day of week is checked on the way back, so every entry in the table must carry the
        // right value.
        EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    }
}

void ExpectRefused(SYSTEMTIME st) {
    FILETIME ft{};
    // Clearing the error first shows that the refusal set ERROR_INVALID_PARAMETER.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Time, FebruaryTwentyNinthOfACommonYearIsRefused) {
    QV_SKIP_UNDER_WINE("its SystemTimeToFileTime accepts February 29 of a common year");
    // 2001 is not a leap year, so its February has 28 days.
    ExpectRefused({2001, 2, 0, 29, 0, 0, 0, 0});
}

TEST(Time, InvalidTimesAreRefused) {
    // Month 13, day 0, hour 24, minute 60 and 1000 ms are out of range, and year 1600 lies before
    // the FILETIME zero in 1601.
    SYSTEMTIME invalid[] = {
        {2000, 13, 0, 1, 0, 0, 0, 0}, {2000, 1, 0, 0, 0, 0, 0, 0},    {2000, 1, 0, 1, 24, 0, 0, 0},
        {2000, 1, 0, 1, 0, 60, 0, 0}, {2000, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
    };
    for (const auto& st : invalid)
        ExpectRefused(st);
    // A FILETIME is given as low part then high part; here only the top bit of the high part is
    // set.
    FILETIME tooLate{0, 0x80000000u};
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));
}

TEST(Time, CompareFileTime) {
    struct Case {
        FILETIME a, b;
        LONG result;
    } cases[] = {
        {{1, 0}, {2, 0}, -1},          {{2, 0}, {1, 0}, 1},
        {{5, 1}, {5, 1}, 0},           {{0xFFFFFFFFu, 0}, {0, 1}, -1}, // the high part counts first
        {{0, 2}, {0xFFFFFFFFu, 1}, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(CompareFileTime(&c.a, &c.b), c.result);
}

TEST(Time, ClocksAgree) {
    LARGE_INTEGER frequency{}, first{}, second{};
    EXPECT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    EXPECT_TRUE(QueryPerformanceCounter(&first));
    ULONGLONG interrupt1 = 0, interrupt2 = 0;
    EXPECT_TRUE(QueryUnbiasedInterruptTime(&interrupt1));
    Sleep(40);
    EXPECT_TRUE(QueryPerformanceCounter(&second));
    EXPECT_TRUE(QueryUnbiasedInterruptTime(&interrupt2));
    EXPECT_GT(second.QuadPart, first.QuadPart);
    // The interrupt time moves on at clock ticks (up to 15.6 ms apart): 40 ms of sleep show as 20 ms at
    // least. In 100 ns units.
    EXPECT_GE(interrupt2 - interrupt1, 200000u);

    SYSTEMTIME st{};
    FILETIME ft{}, converted{};
    GetSystemTimeAsFileTime(&ft);
    GetSystemTime(&st);
    ASSERT_TRUE(SystemTimeToFileTime(&st, &converted));
    ULONGLONG a = (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    ULONGLONG b = (ULONGLONG(converted.dwHighDateTime) << 32) | converted.dwLowDateTime;
    // 10'000'000 units of 100 ns make one second.
    EXPECT_LT(a > b ? a - b : b - a, 10'000'000ull); // within a second (the system time has whole ms)
    FILETIME local{};
    EXPECT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    SYSTEMTIME localTime{};
    GetLocalTime(&localTime);
    // The local time is checked only for a plausible year.
    EXPECT_GE(localTime.wYear, 2000);
}

// The power status names a known AC line state.
TEST(PowerStatus, NamesAKnownLineState) {
    SYSTEM_POWER_STATUS status{};
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    // Any value outside these three named states fails the check.
    EXPECT_TRUE(status.ACLineStatus == AC_LINE_OFFLINE || status.ACLineStatus == AC_LINE_ONLINE ||
                status.ACLineStatus == AC_LINE_UNKNOWN);
}
