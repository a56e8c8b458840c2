// Timer queues on the machine: due times on the machine clock, callbacks in the implicit multithreaded
// apartment, failure injection and the count of live queues.
#include <windows.h>
#include <objbase.h>
#include <wbemidl.h>

#include <sim/threads.h>

#include "qv_test.h"

#include <atomic>

namespace {

// State shared between a test and its callbacks. created starts at E_UNEXPECTED so that a callback
// that never ran fails the check. event is auto-reset, so each wait consumes one firing. release
// is manual-reset and frees Hold.
struct Fired {
    std::atomic<int> count{0};
    std::atomic<HRESULT> created{E_UNEXPECTED};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Fired() {
        CloseHandle(event);
        CloseHandle(release);
    }
};

// Counts one firing, then signals it.
VOID CALLBACK Count(PVOID parameter, BOOLEAN) {
    auto* fired = static_cast<Fired*>(parameter);
    fired->count++;
    SetEvent(fired->event);
}

// Creates a COM object on the callback thread, which never calls CoInitializeEx itself. The result
// is S_OK only if that thread belongs to the multithreaded apartment the test thread created.
VOID CALLBACK CreateLocator(PVOID parameter, BOOLEAN) {
    auto* fired = static_cast<Fired*>(parameter);
    IWbemLocator* locator = nullptr;
    fired->created = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&locator));
    if (locator)
        locator->Release();
    SetEvent(fired->event);
}

// Signals that it has started, then blocks until release is set or 10 s pass. Only after that does
// it count, so a test can tell a running callback from a finished one.
VOID CALLBACK Hold(PVOID parameter, BOOLEAN) {
    auto* fired = static_cast<Fired*>(parameter);
    SetEvent(fired->event);
    WaitForSingleObject(fired->release, 10000);
    fired->count++;
}

class TimerQueues : public SimTest {};

} // namespace

// Due at 20000 ms, then every 60000 ms of machine clock. At 19000 nothing has fired, and Sleep(0)
// gives a wrongly fired callback the chance to show in count. At 20000 the first firing comes, and
// at 80000 the second. INVALID_HANDLE_VALUE makes the delete wait for running callbacks.
TEST_F(TimerQueues, DueTimeAndPeriodFollowTheMachineClock) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Fired fired;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Count, &fired, 20000, 60000, WT_EXECUTEDEFAULT));
    sim::AdvanceClock(19000);
    EXPECT_EQ(WaitForSingleObject(fired.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    Sleep(0);
    EXPECT_EQ(fired.count, 0);
    sim::AdvanceClock(1000);
    ASSERT_EQ(WaitForSingleObject(fired.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(fired.count, 1);
    sim::AdvanceClock(60000);
    ASSERT_EQ(WaitForSingleObject(fired.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(fired.count, 2);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST_F(TimerQueues, CallbackRunsInTheImplicitMultithreadedApartment) {
    // Joining the multithreaded apartment here creates it, which is what the callback thread falls
    // into.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    HANDLE queue = CreateTimerQueue();
    Fired fired;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, CreateLocator, &fired, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_EQ(WaitForSingleObject(fired.event, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(fired.created, S_OK);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
    CoUninitialize();
}

// Deleting a queue twice fails with ERROR_INVALID_HANDLE and leaves the count unchanged. A deleted
// queue also refuses new timers.
TEST_F(TimerQueues, LiveQueuesAreCountedAndDeletedOnce) {
    std::size_t before = sim::LiveTimerQueueCount();
    HANDLE a = CreateTimerQueue();
    HANDLE b = CreateTimerQueue();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(sim::LiveTimerQueueCount(), before + 2);
    EXPECT_TRUE(DeleteTimerQueue(a));
    EXPECT_EQ(sim::LiveTimerQueueCount(), before + 1);
    EXPECT_FALSE(DeleteTimerQueue(a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(sim::LiveTimerQueueCount(), before + 1);
    HANDLE timer = nullptr;
    Fired fired;
    EXPECT_FALSE(CreateTimerQueueTimer(&timer, a, Count, &fired, 0, 0, WT_EXECUTEDEFAULT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(DeleteTimerQueueEx(b, INVALID_HANDLE_VALUE));
    EXPECT_EQ(sim::LiveTimerQueueCount(), before);
}

// Each injected failure must undo its own work. A failed CreateTimerQueue adds no live queue. A
// failed CreateTimerQueueTimer leaves a timer that never fires, even once the clock passes its due
// time of 0.
TEST_F(TimerQueues, InjectedFailuresLeaveNothingBehind) {
    std::size_t before = sim::LiveTimerQueueCount();
    sim::FailCall("CreateTimerQueue", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateTimerQueue(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(sim::LiveTimerQueueCount(), before);

    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Fired fired;
    HANDLE timer = nullptr;
    sim::FailCall("CreateTimerQueueTimer", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(CreateTimerQueueTimer(&timer, queue, Count, &fired, 0, 0, WT_EXECUTEDEFAULT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    sim::AdvanceClock(1000);
    EXPECT_EQ(WaitForSingleObject(fired.event, 50), static_cast<DWORD>(WAIT_TIMEOUT));

    // A nullptr completion event means the delete does not wait for callbacks. The failed delete
    // keeps the queue live, and it still counts as a call, so two calls are recorded.
    sim::FailCall("DeleteTimerQueueEx", 1, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeleteTimerQueueEx(queue, nullptr));
    EXPECT_EQ(sim::LiveTimerQueueCount(), before + 1) << "a failed delete keeps the queue";
    EXPECT_TRUE(DeleteTimerQueueEx(queue, nullptr));
    EXPECT_EQ(sim::LiveTimerQueueCount(), before);
    EXPECT_EQ(sim::CallCount("DeleteTimerQueueEx"), 2u);
}

// Windows documents the event as signalled once the callbacks have completed (Wine signals it at once).
TEST_F(TimerQueues, CompletionEventIsSignalledAfterTheCallbacks) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    HANDLE completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Fired fired;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, Hold, &fired, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_EQ(WaitForSingleObject(fired.event, 5000), WAIT_OBJECT_0);
    // While Hold is running, a delete given an event returns FALSE with ERROR_IO_PENDING. The
    // event stays unset until the callback has returned, and then the count is 1.
    EXPECT_FALSE(DeleteTimerQueueEx(queue, completed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(completed, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(fired.release);
    EXPECT_EQ(WaitForSingleObject(completed, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(fired.count, 1);
    CloseHandle(completed);
}
