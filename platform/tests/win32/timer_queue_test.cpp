// Timer queues as a Windows program sees them: one-shot and periodic timers, callbacks on pool threads, and
// deleting a queue with and without waiting for a running callback.
#include <windows.h>

#include <gtest/gtest.h>

#include "referee.h"

namespace {

// The handle is closed on destruction only when non-null, and copying is deleted so it is closed
// once. The conversion lets a Handle go straight to the wait and event calls.
struct Handle {
    HANDLE h = nullptr;
    Handle(HANDLE handle = nullptr) : h(handle) {}
    ~Handle() {
        if (h)
            CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator HANDLE() const { return h; }
};

// What a callback saw; the callback signals `fired` each time and, when `release` is given, waits for it
// before it returns.
struct Probe {
    // count and done are interlocked targets written on pool threads and read by the test thread.
    // fired is auto-reset, so each wait takes one signal and a loop can count firings. entered is
    // manual-reset and stays signalled once a callback has started.
    volatile LONG count = 0;
    volatile LONG done = 0;
    DWORD threadId = 0;
    BOOLEAN timerFired = FALSE;
    Handle fired{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    Handle entered{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE release = nullptr;
    HANDLE queue = nullptr;
    bool deleteInside = false;
    BOOL deleteResult = TRUE;
    DWORD deleteError = 0;
};

VOID CALLBACK OnTimer(PVOID parameter, BOOLEAN timerOrWaitFired) {
    auto* probe = static_cast<Probe*>(parameter);
    probe->threadId = GetCurrentThreadId();
    probe->timerFired = timerOrWaitFired;
    // entered is set before any wait on release, so the test can tell that the callback is running
    // while it still blocks.
    SetEvent(probe->entered);
    // With deleteInside, the increment runs on every firing, but only the first one deletes the
    // queue.
    if (probe->deleteInside && InterlockedIncrement(&probe->count) == 1) {
        // A null completion event does not wait, so the callback does not wait for its own return.
        probe->deleteResult = DeleteTimerQueueEx(probe->queue, nullptr);
        probe->deleteError = GetLastError();
    } else if (!probe->deleteInside) {
        InterlockedIncrement(&probe->count);
    }
    if (probe->release)
        WaitForSingleObject(probe->release, 10000);
    // done is set before fired, so a thread woken by fired sees done as 1; after SetEvent the
    // callback no longer touches the probe.
    InterlockedExchange(&probe->done, 1);
    SetEvent(probe->fired);
}

struct DeleteArgs {
    HANDLE queue;
    BOOL result;
};

// The waiting delete runs on its own thread because it does not return until the callback ends,
// and the test thread must stay free to set release.
DWORD WINAPI DeleteAndWait(LPVOID raw) {
    auto* args = static_cast<DeleteArgs*>(raw);
    args->result = DeleteTimerQueueEx(args->queue, INVALID_HANDLE_VALUE);
    return 0;
}

} // namespace

TEST(TimerQueues, OneShotTimerFiresOnceOnAnotherThread) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Probe probe;
    HANDLE timer = nullptr;
    // Due in 20 ms with period 0, the timer fires once. The 100 ms sleep gives any extra firing
    // time to show in count.
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, OnTimer, &probe, 20, 0, WT_EXECUTEDEFAULT));
    EXPECT_NE(timer, nullptr);
    ASSERT_EQ(WaitForSingleObject(probe.fired, 5000), WAIT_OBJECT_0);
    Sleep(100);
    EXPECT_EQ(probe.count, 1) << "period 0: once";
    EXPECT_NE(probe.threadId, GetCurrentThreadId());
    EXPECT_TRUE(probe.timerFired);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
}

TEST(TimerQueues, PeriodicTimerStopsWithItsQueue) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Probe probe;
    HANDLE timer = nullptr;
    // Due at once, then every 10 ms. count is read after the waiting delete, so any later callback
    // would change it.
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, OnTimer, &probe, 0, 10, WT_EXECUTEDEFAULT));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(WaitForSingleObject(probe.fired, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(DeleteTimerQueueEx(queue, INVALID_HANDLE_VALUE));
    LONG after = probe.count;
    Sleep(100);
    EXPECT_EQ(probe.count, after) << "no callback after the queue was deleted";
}

TEST(TimerQueues, DeleteWithInvalidHandleValueWaitsForTheRunningCallback) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Probe probe;
    probe.release = release;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, OnTimer, &probe, 0, 0, WT_EXECUTEDEFAULT));
    // The delete starts only once the callback is inside and blocked on release. The 100 ms
    // timeout then shows the deleter still waiting.
    ASSERT_EQ(WaitForSingleObject(probe.entered, 5000), WAIT_OBJECT_0);
    DeleteArgs args{queue, FALSE};
    Handle deleter(CreateThread(nullptr, 0, DeleteAndWait, &args, 0, nullptr));
    ASSERT_NE(deleter.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(deleter, 100), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the callback still runs";
    SetEvent(release);
    ASSERT_EQ(WaitForSingleObject(deleter, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(args.result);
    EXPECT_EQ(probe.done, 1) << "deleted only after the callback returned";
}

TEST(TimerQueues, DeleteWithoutEventReturnsWhileTheCallbackRuns) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Probe probe;
    probe.release = release;
    HANDLE timer = nullptr;
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, OnTimer, &probe, 0, 0, WT_EXECUTEDEFAULT));
    ASSERT_EQ(WaitForSingleObject(probe.entered, 5000), WAIT_OBJECT_0);
    // Without an event, the delete may answer FALSE with ERROR_IO_PENDING while a callback runs,
    // and either answer is accepted. Waiting on fired afterwards keeps probe and release alive
    // until the callback is finished with them.
    BOOL deleted = DeleteTimerQueueEx(queue, nullptr);
    DWORD error = GetLastError();
    if (!deleted) {
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
    }
    EXPECT_EQ(probe.done, 0) << "returned without waiting";
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(probe.fired, 5000), WAIT_OBJECT_0);
}

TEST(TimerQueues, CallbackDeletesItsOwnQueue) {
    HANDLE queue = CreateTimerQueue();
    ASSERT_NE(queue, nullptr);
    Probe probe;
    probe.queue = queue;
    probe.deleteInside = true;
    HANDLE timer = nullptr;
    // The 200 ms period means a queue that survived would fire again within the 300 ms sleep and
    // raise count.
    ASSERT_TRUE(CreateTimerQueueTimer(&timer, queue, OnTimer, &probe, 0, 200, WT_EXECUTEDEFAULT));
    ASSERT_EQ(WaitForSingleObject(probe.fired, 5000), WAIT_OBJECT_0);
    if (!probe.deleteResult) {
        EXPECT_EQ(probe.deleteError, static_cast<DWORD>(ERROR_IO_PENDING));
    }
    Sleep(300);
    EXPECT_EQ(probe.count, 1) << "the periodic timer went with its queue";
}
