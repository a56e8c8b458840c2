// Time on the machine clock: tick counts, the interrupt time, the performance counter, system and local
// time, and the conversions between file times and system times.
#include <windows.h>

#include <sim/clock.h>

namespace {

// One tick is 100 ns, the unit of FILETIME values and of the machine clock, so 10,000 ticks make a
// millisecond.
constexpr std::uint64_t kTicksPerMs = 10'000ull;
constexpr std::uint64_t kTicksPerDay = 86'400ull * 1000ull * kTicksPerMs;
// Days from 1601-01-01 (a Monday) to 1970-01-01.
constexpr std::int64_t kDays1601To1970 = 134'774;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the previous year and the
    // leap day falls at its end. Eras are 400-year cycles of 146,097 days, and negative years are
    // floored to the earlier era. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135,080, and 4 × 146,097 + 135,080 − 719,468 gives 0.
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Undoes DaysFromCivil: it splits off the era, the year of the era, then the March-based month
    // and day, and moves January and February into the next civil year at the end; day 0 gives
    // 1970-01-01.
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not.
bool IsLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Joins the two 32-bit halves into one tick count; FromValue splits it again.
std::uint64_t ToValue(const FILETIME& ft) {
    return (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromValue(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// value counts ticks since 1601-01-01. Whole days go to the calendar and the rest of the day to
// the clock fields, so value 0 gives 1601-01-01 00:00:00.000 with wDayOfWeek 1.
SYSTEMTIME ToSystemTime(std::uint64_t value) {
    std::uint64_t days = value / kTicksPerDay;
    std::uint64_t rest = value % kTicksPerDay;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(static_cast<std::int64_t>(days) - kDays1601To1970, y, m, d);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(m);
    st.wDay = static_cast<WORD>(d);
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    std::uint64_t ms = rest / kTicksPerMs;
    st.wMilliseconds = static_cast<WORD>(ms % 1000);
    st.wSecond = static_cast<WORD>(ms / 1000 % 60);
    st.wMinute = static_cast<WORD>(ms / 60'000 % 60);
    // rest is below one day, so the hour needs no modulo and stays within 0 to 23.
    st.wHour = static_cast<WORD>(ms / 3'600'000);
    return st;
}

// The offset in ticks is minutes × 60,000 × 10,000. A negative offset wraps through the unsigned
// conversion, so the addition subtracts: −60 minutes takes 36,000,000,000 ticks off.
std::uint64_t LocalNow() {
    return sim::SystemTimeFileTime() +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(sim::LocalTimeOffsetMinutes()) * 60'000 *
                                      static_cast<std::int64_t>(kTicksPerMs));
}

} // namespace

extern "C" DWORD WINAPI GetTickCount() {
    // The DWORD keeps only the low 32 bits of the milliseconds, so this count wraps after 2^32 ms
    // while GetTickCount64 keeps counting.
    return static_cast<DWORD>(sim::InterruptTime100ns() / kTicksPerMs);
}

extern "C" ULONGLONG WINAPI GetTickCount64() {
    return sim::InterruptTime100ns() / kTicksPerMs;
}

extern "C" BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime) {
    if (!UnbiasedTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *UnbiasedTime = sim::InterruptTime100ns();
    return TRUE;
}

extern "C" BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The counter runs in 100 ns ticks of the machine clock, which matches the frequency of
    // 10,000,000 per second reported below.
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(sim::InterruptTime100ns());
    return TRUE;
}

extern "C" BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpFrequency->QuadPart = 10'000'000;
    return TRUE;
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    *lpSystemTime = ToSystemTime(sim::SystemTimeFileTime());
}

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    *lpSystemTime = ToSystemTime(LocalNow());
}

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    *lpSystemTimeAsFileTime = FromValue(sim::SystemTimeFileTime());
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    // A FILETIME with its top bit set (2^63 ticks or more) is refused in the same way as a null
    // pointer.
    if (!lpFileTime || !lpSystemTime || (lpFileTime->dwHighDateTime & 0x80000000u)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpSystemTime = ToSystemTime(ToValue(*lpFileTime));
    return TRUE;
}

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    static const unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!lpSystemTime || !lpFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *lpSystemTime;
    // wDayOfWeek is neither checked nor used.
    bool valid = st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
                 st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
    // The day limit is checked only once the month is known to lie in 1 to 12, because wMonth − 1
    // indexes kDaysInMonth. 29 February passes for 2000 but not for 1900.
    if (valid) {
        unsigned last = kDaysInMonth[st.wMonth - 1] + (st.wMonth == 2 && IsLeap(st.wYear) ? 1 : 0);
        valid = st.wDay <= last;
    }
    if (!valid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Shifts days since 1970 to days since 1601, then multiplies into ticks: 1601-01-01
    // 00:00:00.001 gives 0 days and 1 ms, so 10,000 ticks.
    std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    std::uint64_t ms =
        ((std::uint64_t(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
    *lpFileTime = FromValue(static_cast<std::uint64_t>(days) * kTicksPerDay + ms * kTicksPerMs);
    return TRUE;
}

extern "C" BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (!lpFileTime || !lpLocalFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Uses the same bias as LocalNow; a negative offset wraps through the unsigned addition and
    // moves the time back.
    std::int64_t bias = static_cast<std::int64_t>(sim::LocalTimeOffsetMinutes()) * 60'000 *
                        static_cast<std::int64_t>(kTicksPerMs);
    *lpLocalFileTime = FromValue(ToValue(*lpFileTime) + static_cast<std::uint64_t>(bias));
    return TRUE;
}

extern "C" LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    // Compares the joined 64-bit values, so the high halves decide first; the answer is −1, 0 or
    // 1.
    std::uint64_t a = ToValue(*lpFileTime1), b = ToValue(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}
