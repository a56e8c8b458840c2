// Contracts of the layer's core: result codes, last error, handles, the machine's clock, faults and held
// calls.
#include <windows.h>
#include <oaidl.h>

#include "qv_test.h"

#include <atomic>
#include <iterator>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

// The codes and sizes shared with Windows must hold their exact values. HRESULT_FROM_WIN32(2) puts
// facility 7 under the failure bit, giving 0x80070002. MAKELANGID(0x09, 0x01) gives 1 << 10 | 9 =
// 0x0409.
TEST(ResultCodes, HaveTheirWindowsValues) {
    EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
    EXPECT_EQ(static_cast<uint32_t>(E_POINTER), 0x80004003u);
    EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), 0x80070002u);
    // Zero maps to S_OK rather than to a failure code.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_UNEXPECTED));
    EXPECT_EQ(sizeof(DWORD), 4u);
    // LONG must stay 32 bits whatever the size of the host's long; WPARAM must be pointer-sized.
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(HRESULT), 4u);
    EXPECT_EQ(sizeof(ULONGLONG), 8u);
    EXPECT_EQ(sizeof(WPARAM), sizeof(void*));
    EXPECT_EQ(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0x0409);
    EXPECT_EQ(PRIMARYLANGID(0x0407), LANG_GERMAN);
    EXPECT_EQ(SUBLANGID(0x0804), SUBLANG_CHINESE_SIMPLIFIED);
}

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // other starts at 1, so reading 0 proves that the new thread began with its own last error,
    // untouched by this thread.
    DWORD other = 1;
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(Guids, ParseAndCompare) {
    // ParseGuid is constexpr, so a GUID written as text is built at compile time and can be
    // compared with the interface ids.
    constexpr GUID g = qvp::ParseGuid("{00020400-0000-0000-C000-000000000046}");
    EXPECT_TRUE(IsEqualGUID(g, IID_IDispatch));
    EXPECT_FALSE(IsEqualGUID(g, IID_IUnknown));
}

// A wide code unit uses 32 bits on this platform, and outside text (a device broadcast's interface name) may
// hold any: the case-insensitive comparisons order such texts as unsigned code units, consistently, so that
// sets ordered by them stay sound.
TEST(CaseInsensitiveCompare, OrdersWideCodeUnitsOfAll32BitsAsUnsignedNumbers) {
    // Each of these texts is a single code unit. They rise in order as 0x7FFFFFFF, 0x80000000,
    // 0xFFFFFFFF only when compared unsigned; a signed comparison would put the last two lowest.
    const wchar_t highest[] = {static_cast<wchar_t>(0xFFFFFFFFu), 0};
    const wchar_t signBit[] = {static_cast<wchar_t>(0x80000000u), 0};
    const wchar_t belowSignBit[] = {static_cast<wchar_t>(0x7FFFFFFFu), 0};
    // The array is sorted ascending, so for every pair the sign of the comparison must equal the
    // sign of i minus j.
    const wchar_t* ascending[] = {L"", L"A", L"b", belowSignBit, signBit, highest};
    for (size_t i = 0; i < std::size(ascending); ++i) {
        for (size_t j = 0; j < std::size(ascending); ++j) {
            const int expected = i < j ? -1 : i > j ? 1 : 0;
            // Only the sign of the result is defined, so it is reduced to -1, 0 or 1 before
            // comparing.
            EXPECT_EQ((_wcsicmp(ascending[i], ascending[j]) > 0) - (_wcsicmp(ascending[i], ascending[j]) < 0),
                      expected)
                << i << " " << j;
            // With a limit of 1 only the first unit counts. That unit is the whole text here (for
            // L"" it is the terminator), so the same order must come out.
            EXPECT_EQ((_wcsnicmp(ascending[i], ascending[j], 1) > 0) -
                          (_wcsnicmp(ascending[i], ascending[j], 1) < 0),
                      expected)
                << i << " " << j;
        }
    }
    // 0xE9 is negative where char is signed. The narrow comparisons must still put it above z and
    // Z.
    const char high[] = {static_cast<char>(0xE9), 0};
    EXPECT_LT(_stricmp("z", high), 0);
    EXPECT_GT(_strnicmp(high, "Z", 1), 0);
}

class Faults : public SimTest {};

TEST_F(Faults, NthCallFailsOnce) {
    // Only the second call fails, answering 5; the other calls answer a false value. All three
    // calls are counted.
    sim::FailCall("Example", 2, 5);
    EXPECT_FALSE(sim::detail::Fault("Example"));
    EXPECT_EQ(sim::detail::Fault("Example"), 5u);
    EXPECT_FALSE(sim::detail::Fault("Example"));
    EXPECT_EQ(sim::CallCount("Example"), 3u);
}

TEST_F(Faults, AllCallsFailUntilCleared) {
    // Every call answers 7 until ClearFaults removes the standing failure.
    sim::FailAllCalls("Example", 7);
    EXPECT_EQ(sim::detail::Fault("Example"), 7u);
    EXPECT_EQ(sim::detail::Fault("Example"), 7u);
    sim::ClearFaults();
    EXPECT_FALSE(sim::detail::Fault("Example"));
}

class Clock : public SimTest {};

TEST_F(Clock, AdvanceMovesInterruptAndSystemTime) {
    auto t0 = sim::InterruptTime100ns();
    auto s0 = sim::SystemTimeFileTime();
    // Takes milliseconds: 30,000 ms is 30,000 × 10,000 units of 100 ns. Both clocks must move at
    // least that far, since real time passes as well.
    sim::AdvanceClock(30'000);
    EXPECT_GE(sim::InterruptTime100ns() - t0, 30'000ull * 10'000);
    EXPECT_GE(sim::SystemTimeFileTime() - s0, 30'000ull * 10'000);
}

TEST_F(Clock, RateScalesRealTime) {
    // At rate 1000, 20 ms of real time ought to be 20 machine seconds; only 10 are required, to
    // allow for sleep timing. RealDurationFor goes the other way, so 20,000 machine ms must come
    // to at most 20,000,000 in its count.
    sim::SetClockRate(1000.0);
    auto t0 = sim::InterruptTime100ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(sim::InterruptTime100ns() - t0, 10'000ull * 10'000); // at least 10 machine seconds
    EXPECT_LE(sim::RealDurationFor(20'000).count(), 20'000'000);
}

TEST_F(Faults, NthCallRaisesAStructuredException) {
    // The second call raises a structured exception with this code instead of returning. The
    // filter stores the code, so the calls before and after leave 0.
    sim::RaiseOnCall("Example", 2, 0xC0000005);
    std::vector<DWORD> codes;
    for (int i = 0; i < 3; ++i) {
        DWORD code = 0;
        __try {
            sim::detail::Fault("Example");
        } __except (code = GetExceptionCode(), EXCEPTION_EXECUTE_HANDLER) {
        }
        codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<DWORD>{0, 0xC0000005, 0}));
    EXPECT_EQ(sim::CallCount("Example"), 3u);
}

TEST_F(Faults, AllCallsRaiseUntilCleared) {
    // Hooks a real API: each call raises 0xC0000094. The filter handles only
    // EXCEPTION_INT_DIVIDE_BY_ZERO, so any other code passes further up. After ClearFaults the
    // call returns a path length again.
    sim::RaiseOnAllCalls("GetModuleFileNameW", 0xC0000094);
    WCHAR path[MAX_PATH];
    for (int i = 0; i < 2; ++i) {
        bool raised = false;
        __try {
            GetModuleFileNameW(nullptr, path, MAX_PATH);
        } __except (GetExceptionCode() == EXCEPTION_INT_DIVIDE_BY_ZERO ? EXCEPTION_EXECUTE_HANDLER
                                                                       : EXCEPTION_CONTINUE_SEARCH) {
            raised = true;
        }
        EXPECT_TRUE(raised);
    }
    sim::ClearFaults();
    EXPECT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
}

TEST_F(Faults, TheNthCallWaitsAtItsStartUntilReleased) {
    // The second call stops at its start until it is released. Arming alone lists nothing in
    // HeldCalls.
    sim::HoldCall("Example", 2);
    EXPECT_FALSE(sim::detail::Fault("Example"));
    EXPECT_TRUE(sim::HeldCalls().empty()) << "armed, not yet waiting";
    std::atomic<bool> returned{false};
    // The held call runs on its own thread because it blocks.
    std::thread held([&] {
        EXPECT_FALSE(sim::detail::Fault("Example")) << "a held call then goes on as usual";
        returned = true;
    });
    // Returns true once the call is waiting, or false at the timeout.
    ASSERT_TRUE(sim::WaitForHeldCall("Example", std::chrono::seconds(20)));
    // A short pause gives a call that was not really held the time to return.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    // The held call is already counted, though it has not yet gone on.
    EXPECT_EQ(sim::CallCount("Example"), 2u);
    EXPECT_EQ(sim::HeldCalls(), std::vector<std::string>{"Example"});
    // Releasing removes the call from HeldCalls at once and lets the thread return.
    sim::ReleaseHeldCall("Example");
    EXPECT_TRUE(sim::HeldCalls().empty());
    held.join();
    EXPECT_TRUE(returned.load());
    // Only that call was held.
    EXPECT_FALSE(sim::detail::Fault("Example"));
    // No further hold is armed, so waiting ends false at the timeout.
    EXPECT_FALSE(sim::WaitForHeldCall("Example", std::chrono::milliseconds(1)));
}

TEST_F(Faults, AReleaseBeforeTheCallLetsItPassAndClearingLetsAHeldCallGo) {
    // A release that comes before the call cancels the hold, so the first call passes.
    sim::HoldCall("Example", 1);
    sim::ReleaseHeldCall("Example");
    EXPECT_FALSE(sim::detail::Fault("Example"));

    sim::HoldCall("Example", 1);
    std::thread held([] { sim::detail::Fault("Example"); });
    ASSERT_TRUE(sim::WaitForHeldCall("Example", std::chrono::seconds(20)));
    // ClearFaults also frees a call that is already waiting; join depends on that to return.
    sim::ClearFaults();
    held.join();
}
