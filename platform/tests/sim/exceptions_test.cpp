// Structured exceptions as a Windows program sees them: RaiseException, __try/__except with its filter and
// GetExceptionCode, C++ exceptions seen by a guard, and the end of the process on an exception no guard
// takes. (MinGW's compiler has no __try/__except, so these run with the simulated machine's tests only.)
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// The code every raise in these tests uses unless it tests another one, and the code
// CountingFilter checks for.
constexpr DWORD kCode = 0xE0000042;

// Runs `body` in a guard whose filter records the code and answers `verdict`; answers whether the handler ran
// and the code GetExceptionCode gave inside it.
struct Outcome {
    // Set only when the handler body ran. A guard whose filter declines leaves it false.
    bool handled = false;
    // Taken in the filter expression, before the handler is chosen.
    DWORD filterCode = 0;
    DWORD handlerCode = 0;
};

// The filter expression uses the comma operator: it first stores GetExceptionCode in filterCode,
// then yields verdict. With EXCEPTION_CONTINUE_SEARCH the handler never runs and the exception
// goes on to the next enclosing guard.
template <class Body> Outcome Guard(Body body, int verdict = EXCEPTION_EXECUTE_HANDLER) {
    Outcome outcome;
    __try {
        body();
    } __except (outcome.filterCode = GetExceptionCode(), verdict) {
        outcome.handled = true;
        outcome.handlerCode = GetExceptionCode();
    }
    return outcome;
}

// Counts its calls so a test can show whether the filter was evaluated at all. It also checks the
// code on each call.
int CountingFilter(DWORD code, int* calls, int verdict) {
    ++*calls;
    EXPECT_EQ(code, kCode);
    return verdict;
}

} // namespace

TEST(StructuredExceptions, RaisedCodeReachesFilterAndHandler) {
    Outcome o = Guard([] { RaiseException(kCode, 0, 0, nullptr); });
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.filterCode, kCode);
    EXPECT_EQ(o.handlerCode, kCode);
    // The handler has returned by now, so the code must read 0 again.
    EXPECT_EQ(GetExceptionCode(), 0u) << "outside of a filter or handler there is no exception";
}

TEST(StructuredExceptions, ReservedBitOfTheCodeIsCleared) {
    // Bit 28 of an exception code is reserved and cleared on raise: 0xF0000001 with 0x10000000
    // cleared gives 0xE0000001.
    Outcome o = Guard([] { RaiseException(0xF0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr); });
    EXPECT_EQ(o.handlerCode, 0xE0000001u);
}

TEST(StructuredExceptions, BodyWithoutExceptionSkipsFilterAndHandler) {
    int calls = 0;
    bool ran = false, handled = false;
    __try {
        ran = true;
    } __except (CountingFilter(GetExceptionCode(), &calls, EXCEPTION_EXECUTE_HANDLER)) {
        handled = true;
    }
    EXPECT_TRUE(ran);
    EXPECT_FALSE(handled);
    EXPECT_EQ(calls, 0);
}

TEST(StructuredExceptions, ContinueSearchPassesToTheOuterGuard) {
    int innerCalls = 0;
    bool innerHandled = false;
    Outcome outer = Guard([&] {
        __try {
            ULONG_PTR args[] = {1, 2};
            RaiseException(kCode, 0, 2, args);
        } __except (CountingFilter(GetExceptionCode(), &innerCalls, EXCEPTION_CONTINUE_SEARCH)) {
            innerHandled = true;
        }
    });
    EXPECT_EQ(innerCalls, 1);
    EXPECT_FALSE(innerHandled);
    EXPECT_TRUE(outer.handled);
    EXPECT_EQ(outer.handlerCode, kCode);
}

TEST(StructuredExceptions, CppExceptionIsSeenUnderItsCode) {
    // A C++ throw travels as a structured exception under EXCEPTION_CPP_CODE. The next line pins
    // that code's value.
    Outcome o = Guard([] { throw std::runtime_error("boom"); });
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.handlerCode, EXCEPTION_CPP_CODE);
    EXPECT_EQ(EXCEPTION_CPP_CODE, 0xE06D7363u);
}

TEST(StructuredExceptions, UntakenCppExceptionStaysACppException) {
    // When the guard declines, the throw keeps its C++ type, so EXPECT_THROW still catches a
    // std::runtime_error.
    EXPECT_THROW(Guard([] { throw std::runtime_error("boom"); }, EXCEPTION_CONTINUE_SEARCH),
                 std::runtime_error);
}

TEST(StructuredExceptions, NestedHandlerRestoresTheOuterCode) {
    DWORD innerCode = 0, outerAfter = 0;
    __try {
        RaiseException(kCode, 0, 0, nullptr);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        // An exception raised and handled inside the outer handler must not replace that handler's
        // code. After the nested Guard returns, GetExceptionCode gives kCode again, and 0 once
        // every handler has been left.
        Outcome inner = Guard([] { RaiseException(0xE0000007, 0, 0, nullptr); });
        innerCode = inner.handlerCode;
        outerAfter = GetExceptionCode();
    }
    EXPECT_EQ(innerCode, 0xE0000007u);
    EXPECT_EQ(outerAfter, kCode);
    EXPECT_EQ(GetExceptionCode(), 0u);
}

TEST(StructuredExceptions, ExceptionFromTheHandlerGoesOutward) {
    Outcome outer = Guard([] {
        __try {
            RaiseException(kCode, 0, 0, nullptr);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            // A raise inside a handler is not taken by that handler's own __try. It reaches the
            // enclosing Guard, which records the new code.
            RaiseException(0xE0000009, 0, 0, nullptr);
        }
    });
    EXPECT_EQ(outer.handlerCode, 0xE0000009u);
}

TEST(StructuredExceptions, CodesArePerThread) {
    std::vector<DWORD> seen(2);
    // Each thread raises its own code 200 times and writes only its own slot. It stops at the
    // first wrong code, leaving that code in its slot so the checks after join fail.
    auto run = [&](int i) {
        for (int n = 0; n < 200; ++n) {
            DWORD code = 0xE0000100 + static_cast<DWORD>(i);
            seen[static_cast<size_t>(i)] = Guard([code] { RaiseException(code, 0, 0, nullptr); }).handlerCode;
            if (seen[static_cast<size_t>(i)] != code)
                return;
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], 0xE0000100u);
    EXPECT_EQ(seen[1], 0xE0000101u);
}

// ExitThread inside a __try ends the thread without the __except taking it, so the flag stays
// false and the exit code is 17.
DWORD WINAPI ExitInsideGuard(LPVOID handled) {
    __try {
        ExitThread(17);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        *static_cast<bool*>(handled) = true;
    }
    return 0;
}

TEST(StructuredExceptions, ExitThreadIsNotTaken) {
    bool handled = false;
    HANDLE thread = CreateThread(nullptr, 0, &ExitInsideGuard, &handled, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Waits for at most 10 seconds, so a thread that never ends fails the test instead of hanging
    // it.
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 17u);
    EXPECT_FALSE(handled);
    CloseHandle(thread);
}

TEST(StructuredExceptionsDeathTest, UntakenExceptionEndsTheProcess) {
    // In the threadsafe style, Google Test runs the death statement in a freshly started copy of
    // the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A thread of its own, so that nothing of the test program stands between the raise and the end.
    EXPECT_DEATH(std::thread([] { RaiseException(0xE0000123, 0, 0, nullptr); }).join(),
                 "Unhandled exception 0xE0000123");
    // A guard that declines does not stop the process from ending. The message still names the
    // raised code.
    EXPECT_DEATH(std::thread([] {
                     Guard([] { RaiseException(0xE0000124, 0, 0, nullptr); }, EXCEPTION_CONTINUE_SEARCH);
                 }).join(),
                 "Unhandled exception 0xE0000124");
}
