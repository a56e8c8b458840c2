// Text: wide formatting with the Windows C library's conventions, bounded copies, conversions, system
// message texts, case mapping and GUIDs as text.
#include <windows.h>
#include <shlwapi.h>
#include <strsafe.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

#ifdef _WIN32
// A returning invalid-parameter handler: the _s functions then report their errors instead of ending
// the process, which is what these tests look at.
void KeepGoing(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}
// Storing the previous handler in a namespace-scope constant makes the install run during static
// initialization, so it is in place before any test below calls an _s function with a buffer that
// is too small or a format it rejects.
[[maybe_unused]] const auto kPreviousHandler = _set_invalid_parameter_handler(KeepGoing);
#endif

// The output is cut at 511 characters plus terminator by _TRUNCATE, and then n is -1; any negative
// n becomes "<refused>" so the row fails on its text rather than reading a partly filled buffer.
// On success n counts the characters written, without the terminator, so the string is built from
// exactly n characters.
std::wstring F(const wchar_t* format, ...) {
    wchar_t buffer[512];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf_s(buffer, 512, _TRUNCATE, format, args);
    va_end(args);
    return n < 0 ? L"<refused>" : std::wstring(buffer, static_cast<size_t>(n));
}

// One format case: the format text for the failure message, what F produced, and the text
// expected.
struct FormatRow {
    const wchar_t* format;
    std::wstring got;
    const wchar_t* expected;
};
// F runs when the row is constructed, so every row is formatted while the vector initializer runs,
// before any check. Arguments go through C varargs, so each must be as wide as its conversion
// reads; this is why rows cast to LONG, LONGLONG or size_t.
#define ROW(expected, format, ...)                                                                           \
    FormatRow {                                                                                              \
        format, F(format, __VA_ARGS__), expected                                                             \
    }

// Several rows reread an argument's bits: %u of -1 gives 4294967295, %hd of 70000 keeps the low 16
// bits (70000 - 65536 = 4464), and 0x%02hX of 0x1000F gives 0F. %Lf reads a plain double because
// long double is a double on this C library.
TEST(Format, WindowsConventions) {
    // In a wide format, %S and %C take narrow arguments and %s takes wide ones. A width is a
    // minimum: %7.1Lf of 1234567.89 needs nine characters and prints "1234567.9" in full.
    const std::vector<FormatRow> rows = {
        ROW(L"2015/03/02 09:05:03.007|00001A2B|Verbose    |",
            L"%04d/%02d/%02d %02d:%02d:%02d.%03d|%08X|%-11s|", 2015, 3, 2, 9, 5, 3, 7, 0x1A2Bu, L"Verbose"),
        ROW(L"A::B|x", L"%S|%s", "A::B", L"x"),
        ROW(L"A::B : x\r\n", L"%S : %s\r\n", "A::B", L"x"),
        ROW(L"hr: 0x80004005", L"hr: 0x%08lX", static_cast<LONG>(0x80004005)),
        ROW(L"hr = 0x8007007a", L"hr = 0x%x", 0x8007007Au),
        ROW(L"Elapsed time =    12.3 ms.", L"Elapsed time = %7.1Lf ms.", 12.345),
        ROW(L"Elapsed time = 1234567.9 s.", L"Elapsed time = %7.1Lf s.", 1234567.89),
        ROW(L"lRet: -2", L"lRet: %ld", static_cast<LONG>(-2)),
        ROW(L"4294967295", L"%u", -1),
        ROW(L"-9000000000", L"%I64d", static_cast<LONGLONG>(-9000000000LL)),
        ROW(L"18446744073709551615", L"%I64u", ~0ULL),
        ROW(L"ffffffffff", L"%llx", 0xFFFFFFFFFFULL),
        ROW(L"-5", L"%I32d", -5),
        ROW(L"42 42", L"%zu %Iu", static_cast<size_t>(42), static_cast<size_t>(42)),
        // Pointer-sized arguments are as wide as a pointer in either bitness; the next one is read whole.
        ROW(L"-3 4294967295 7", L"%Id %Iu %d", static_cast<ptrdiff_t>(-3), static_cast<size_t>(0xFFFFFFFFu),
            7),
        ROW(L"4464", L"%hd", 70000),
        ROW(L"00AB", L"%04hX", 0xABu),
        ROW(L"0x0F", L"0x%02hX", 0x1000F),
        ROW(sizeof(void*) == 8 ? L"0000000000001234" : L"00001234", L"%p", reinterpret_cast<void*>(0x1234)),
        ROW(L"ff 0xff 0XFF 010", L"%x %#x %#X %#o", 255, 255, 255, 8),
        ROW(L"+5| 5|5    |-0042|007|", L"%+d|% d|%-5d|%05d|%.3d|", 5, 5, 5, -42, 7),
        ROW(L"   42|42   |", L"%*d|%-*d|", 5, 42, 5, 42),
        ROW(L"ab|[]", L"%.*s|[%.0d]", 2, L"abcdef", 0),
        ROW(L"x y", L"%c %C", L'x', 'y'),
        ROW(L"nar wide", L"%hs %ls", "nar", L"wide"),
        ROW(L"(null) (null)", L"%s %S", static_cast<const wchar_t*>(nullptr),
            static_cast<const char*>(nullptr)),
        ROW(L"       abc|abc       |", L"%10s|%-10S|", L"abc", "abc"),
        ROW(L" name :", L" %-4S :", "name"),
        ROW(L" 3.14|1.234568e+04|0.0001|1.500000E+20|1E-10", L"%5.2f|%e|%g|%E|%G", 3.14159, 12345.678, 0.0001,
            1.5e20, 1e-10),
        ROW(L"0x1.000p+0", L"%.3a", 1.0),
        ROW(L"-001.500|+1.50e+00 |1.50|", L"%08.3f|%-+10.2e|%#.3g|", -1.5, 1.5, 1.5),
        ROW(L"100%", L"%d%%", 100),
    };
    // Each row gets its own check, so a failure names its format; PrintToString makes the wide
    // format readable in the message.
    for (const FormatRow& row : rows)
        EXPECT_EQ(row.got, row.expected) << "format: " << testing::PrintToString(std::wstring(row.format));
}

TEST(Format, CharSizePrefix) {
    // hh narrows to a char: 300 mod 256 = 44, and 255 read as a signed char is -1.
    QV_SKIP_UNDER_WINE("its ucrtbase ignores the hh size prefix (%hhu of 300 gives 300, not 44)");
    EXPECT_EQ(F(L"%hhu|%hhd", 300, 255), L"44|-1");
}

TEST(Format, NarrowFormatsReadTheOtherWay) {
    char buffer[32];
    // In narrow functions %s and %c take narrow arguments and %S and %C take wide ones, the
    // reverse of the wide functions. The result 6 counts "a|b|cd" without its terminator.
    EXPECT_EQ(sprintf_s(buffer, sizeof buffer, "%s|%S|%c%C", "a", L"b", 'c', L'd'), 6);
    EXPECT_STREQ(buffer, "a|b|cd");
    // This overload takes the buffer size from the array itself.
    EXPECT_EQ(sprintf_s(buffer, "%08lX", static_cast<LONG>(-1)), 8);
    EXPECT_STREQ(buffer, "FFFFFFFF");
}

TEST(Format, RefusesPercentN) {
    wchar_t buffer[16];
    int n = 0;
    // %n is refused: the call gives -1, and n staying 0 shows nothing was written through the
    // pointer.
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"ab%n", &n), -1);
    EXPECT_EQ(n, 0);
}

// _scwprintf counts without writing: 1 + 3000 + 1 + 2 = 3004. The 3005-element buffer holds
// exactly that plus the terminator, so StringCchPrintfW fits. F could not be used here because it
// caps output at 511 characters.
TEST(Format, LongOutput) {
    std::wstring text(3000, L'q');
    EXPECT_EQ(_scwprintf(L"<%s>%d", text.c_str(), 12), 3004);
    std::vector<wchar_t> buffer(3005);
    EXPECT_EQ(StringCchPrintfW(buffer.data(), buffer.size(), L"<%s>%d", text.c_str(), 12), S_OK);
    EXPECT_EQ(std::wstring(buffer.data()), L"<" + text + L">12");
}

// Buffer sizes and truncation of the formatting functions.
struct SizeRow {
    // A label printed on failure, the result and text that were seen, then the expected pair.
    const char* call;
    int result;
    std::wstring text;
    int expectedResult;
    const wchar_t* expectedText;
};

// Shared by the buffer size tests.
std::pair<int, std::wstring> Truncate(size_t size, size_t count, const wchar_t* s) {
    // The buffer starts as "sentinel" so a call that leaves it alone shows up in the text. size is
    // the capacity the function is told and must not exceed the real 16; count is the most
    // characters to write, or _TRUNCATE.
    wchar_t buffer[16] = L"sentinel";
    int n = _snwprintf_s(buffer, size, count, L"%s", s);
    return std::pair(n, std::wstring(buffer));
}

std::pair<int, std::wstring> Safe(size_t size, const wchar_t* s) {
    wchar_t buffer[16] = L"sentinel";
    // errno is cleared first so the check reads only this call: ERANGE exactly when swprintf_s
    // reports failure, and 0 otherwise.
    errno = 0;
    int n = swprintf_s(buffer, size, L"%s", s);
    EXPECT_EQ(errno, n < 0 ? ERANGE : 0);
    return std::pair(n, std::wstring(buffer));
}

SizeRow Row(const char* call, std::pair<int, std::wstring> got, int n, const wchar_t* text) {
    return SizeRow{call, got.first, got.second, n, text};
}

// Both the result and the text of every row are checked and labelled with the row's call.
void ExpectRows(const std::vector<SizeRow>& rows) {
    for (const SizeRow& r : rows) {
        EXPECT_EQ(r.result, r.expectedResult) << r.call;
        EXPECT_EQ(r.text, r.expectedText) << r.call;
    }
}

TEST(Format, BufferSizes) {
    // Size 8 leaves room for 7 characters plus the terminator: "abcdefghij" is cut to "abcdefg"
    // with -1, while "abcdefg" fits and returns 7. With count 3 below size, at most 3 characters
    // are written, so "abc" with -1. swprintf_s size 5 holds "abcd" plus the terminator.
    ExpectRows({
        Row("_TRUNCATE cuts at size - 1", Truncate(8, _TRUNCATE, L"abcdefghij"), -1, L"abcdefg"),
        Row("_TRUNCATE exact fit", Truncate(8, _TRUNCATE, L"abcdefg"), 7, L"abcdefg"),
        Row("count below size cuts at count", Truncate(8, 3, L"abcdef"), -1, L"abc"),
        Row("count below size, fits", Truncate(8, 6, L"abcdef"), 6, L"abcdef"),
        Row("swprintf_s fits", Safe(5, L"abcd"), 4, L"abcd"),
    });
}

TEST(Format, BufferTooSmallIsEmptied) {
    QV_SKIP_UNDER_WINE("its swprintf_s overruns a small buffer; _snwprintf_s count >= size truncates");
    // When count is not below size, text that does not fit is an error rather than a cut: the
    // buffer is emptied and -1 returned. swprintf_s size 4 cannot hold "abcd" plus a terminator,
    // so it also empties, and Safe checks ERANGE.
    ExpectRows({
        Row("count not below size, too long", Truncate(8, 8, L"abcdefghij"), -1, L""),
        Row("swprintf_s too small empties", Safe(4, L"abcd"), -1, L""),
    });
}

// _snwprintf writes at most count characters and adds a terminator only when room is left. "abcd"
// in count 4 fills all four and leaves the old "zzz" after it. "vwxyz" overruns, so only "vwxy" is
// written and -1 returned, giving "vwxyzzz". "12" has room, so it ends with a terminator.
TEST(Format, SnwprintfFillsWithoutTerminator) {
    wchar_t buffer[8] = L"zzzzzzz";
    EXPECT_EQ(_snwprintf(buffer, 4, L"%s", L"abcd"), 4);
    EXPECT_EQ(std::wstring(buffer), L"abcdzzz");
    EXPECT_EQ(_snwprintf(buffer, 4, L"%s", L"vwxyz"), -1);
    EXPECT_EQ(std::wstring(buffer), L"vwxyzzz");
    EXPECT_EQ(_snwprintf(buffer, 8, L"%d", 12), 2);
    EXPECT_EQ(std::wstring(buffer), L"12");

    std::wstring text(700, L'r');
    std::vector<wchar_t> large(600, L'-');
    // 700 characters into 600 writes exactly 600 with no terminator, so the text is read back with
    // an explicit length.
    EXPECT_EQ(_snwprintf(large.data(), large.size(), L"%s", text.c_str()), -1);
    EXPECT_EQ(std::wstring(large.data(), large.size()), text.substr(0, 600));
}

TEST(Format, HugeFieldIntoASmallBuffer) {
    QV_SKIP_UNDER_WINE("its formatter builds the whole field of a huge width and faults");
    // A field of a thousand million characters is cut at the buffer; it is never built whole.
    wchar_t buffer[16] = L"sentinel";
    // Right-justified in a huge width, the first 15 characters are all padding. The checks that
    // follow read: left-justified "1.50e+00" plus 7 spaces, then zero padding after the sign, then
    // "1.5" plus 12 zeros; the "|" after %.1000000000e is never reached.
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"%1000000000f", 1.5), -1);
    EXPECT_EQ(std::wstring(buffer), std::wstring(15, L' '));
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"%-1000000000.2e", 1.5), -1);
    EXPECT_EQ(std::wstring(buffer), L"1.50e+00       ");
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"%01000000000.1f", -2.5), -1);
    EXPECT_EQ(std::wstring(buffer), L"-00000000000000");
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"%.1000000000f", 1.5), -1);
    EXPECT_EQ(std::wstring(buffer), L"1.5000000000000");
    EXPECT_EQ(_snwprintf_s(buffer, 16, _TRUNCATE, L"%.1000000000e|", 1.5), -1);
    EXPECT_EQ(std::wstring(buffer), L"1.5000000000000");
    // With count 16, all 16 elements are filled and no terminator is written, so these read back
    // with an explicit length.
    EXPECT_EQ(_snwprintf(buffer, 16, L"%1000000000d", 7), -1);
    EXPECT_EQ(std::wstring(buffer, 16), std::wstring(16, L' '));
    EXPECT_EQ(_snwprintf(buffer, 16, L"%.1000000000d", 7), -1);
    EXPECT_EQ(std::wstring(buffer, 16), std::wstring(16, L'0'));
    // Only the count is returned; no buffer is involved.
    EXPECT_EQ(_scwprintf(L"%1000000000f", 1.5), 1000000000);
}

TEST(Format, HugePrecisionKeepsEveryDigit) {
    // Digits past a double's exact expansion are zeros, placed before the exponent.
    std::vector<wchar_t> buffer(1300);
    // 1 digit, the point and 1200 digits make 1202 characters, plus "e+00" gives 1206. %.1200f of
    // 0.5 is "0." and 1200 digits, which is 1202. %g drops trailing zeros and leaves "0.5", so 3.
    ASSERT_EQ(_snwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, L"%.1200e", 1.5), 1206);
    EXPECT_EQ(std::wstring(buffer.data()), L"1.5" + std::wstring(1199, L'0') + L"e+00");
    ASSERT_EQ(_snwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, L"%.1200f", 0.5), 1202);
    EXPECT_EQ(std::wstring(buffer.data()), L"0.5" + std::wstring(1199, L'0'));
    ASSERT_EQ(_snwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, L"%.1200g", 0.5), 3);
    EXPECT_EQ(std::wstring(buffer.data()), L"0.5");
}

TEST(StrSafe, ResultsAndTruncation) {
    wchar_t buffer[8];
    // A cch of 5 holds 4 characters plus the terminator. On overflow the result is an error, but
    // the buffer still holds the terminated cut "abcd". A cch of 0 is refused as an invalid
    // parameter.
    EXPECT_EQ(StringCchPrintfW(buffer, 5, L"%s", L"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(buffer), L"abcd");
    EXPECT_EQ(StringCchPrintfW(buffer, 7, L"%s", L"abcdef"), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"abcdef");
    EXPECT_EQ(StringCchPrintfW(buffer, 0, L"%s", L"abc"), STRSAFE_E_INVALID_PARAMETER);

    // Copying "abc" into 3 keeps "ab". CopyN takes at most 3 source characters. Cat with cch 5
    // turns "abc" + "def" into "abcd", while "ab" + "cdefg" fills 8 exactly.
    EXPECT_EQ(StringCchCopyW(buffer, 3, L"abc"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(buffer), L"ab");
    EXPECT_EQ(StringCchCopyNW(buffer, 8, L"abcdef", 3), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    EXPECT_EQ(StringCchCatW(buffer, 5, L"def"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(buffer), L"abcd");
    EXPECT_EQ(StringCchCopyW(buffer, 8, L"ab"), S_OK);
    EXPECT_EQ(StringCchCatW(buffer, 8, L"cdefg"), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"abcdefg");

    size_t length = 99;
    EXPECT_EQ(StringCchLengthW(L"abc", 10, &length), S_OK);
    EXPECT_EQ(length, 3u);
    // Within cchMax 3, "abc" has no terminator, so the length is refused; a null string is refused
    // too.
    EXPECT_EQ(StringCchLengthW(L"abc", 3, &length), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchLengthW(nullptr, 3, &length), STRSAFE_E_INVALID_PARAMETER);

    // The Cb functions count bytes: 3 * sizeof(WCHAR) is room for 3 characters, as with cch 3, and
    // the length of "abc" comes back as 6 bytes.
    EXPECT_EQ(StringCbCopyW(buffer, 3 * sizeof(WCHAR), L"abc"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wstring(buffer), L"ab");
    EXPECT_EQ(StringCbPrintfW(buffer, sizeof buffer, L"%d", 1234567), S_OK);
    EXPECT_EQ(std::wstring(buffer), L"1234567");
    EXPECT_EQ(StringCbLengthW(L"abc", 100, &length), S_OK);
    EXPECT_EQ(length, 3 * sizeof(WCHAR));
}

TEST(CrtText, CopiesAndAppends) {
    wchar_t buffer[4] = L"xyz";
    // The array overload takes size 4 from buffer. "abcd" needs 5, so the call gives ERANGE and
    // buffer[0] is set to the terminator.
    EXPECT_EQ(wcscpy_s(buffer, L"abcd"), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(wcscpy_s(buffer, L"abc"), 0);
    EXPECT_EQ(std::wstring(buffer), L"abc");
    // _TRUNCATE copies the 3 characters that fit and reports STRUNCATE; a count of 2 copies "de"
    // and terminates it. Appending "f" to "de" fits in 4, but appending "g" needs 5 and empties
    // the buffer.
    EXPECT_EQ(wcsncpy_s(buffer, L"defgh", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::wstring(buffer), L"def");
    EXPECT_EQ(wcsncpy_s(buffer, L"defgh", 2), 0);
    EXPECT_EQ(std::wstring(buffer), L"de");
    EXPECT_EQ(wcscat_s(buffer, L"f"), 0);
    EXPECT_EQ(std::wstring(buffer), L"def");
    EXPECT_EQ(wcscat_s(buffer, L"g"), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');

    char narrow[4];
    EXPECT_EQ(strcpy_s(narrow, "abc"), 0);
    EXPECT_STREQ(narrow, "abc");
    EXPECT_EQ(strcpy_s(narrow, "abcd"), ERANGE);

    // _wcsdup allocates with malloc, so free releases it.
    wchar_t* copy = _wcsdup(L"dup");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::wstring(copy), L"dup");
    free(copy);
}

// In radix 16, -1 prints as its 32-bit pattern "ffffffff"; a minus sign appears only in radix 10.
TEST(CrtText, Numbers) {
    wchar_t buffer[12];
    struct {
        int value;
        int radix;
        const wchar_t* expected;
    } rows[] = {{-42, 10, L"-42"}, {255, 16, L"ff"}, {-1, 16, L"ffffffff"}, {5, 2, L"101"}, {0, 10, L"0"}};
    for (const auto& r : rows) {
        EXPECT_EQ(_itow_s(r.value, buffer, 12, r.radix), 0);
        EXPECT_EQ(std::wstring(buffer), r.expected) << r.value << " radix " << r.radix;
    }
    // "-12345" needs 6 characters plus the terminator, which is 7 > 6, so the result is ERANGE and
    // the buffer is emptied. Radix 1 is outside 2..36, so EINVAL.
    EXPECT_EQ(_itow_s(-12345, buffer, 6, 10), ERANGE);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(_itow_s(1, buffer, 12, 1), EINVAL);
    EXPECT_EQ(_ultow_s(0xFFFFFFFFu, buffer, 10), 0);
    EXPECT_EQ(std::wstring(buffer), L"4294967295");

    // _wtoi skips leading spaces and stops at the first non-digit; no digits gives 0, and overflow
    // clamps to INT_MAX. LONG is 32 bits on Windows, so _wtol clamps to the same INT_MIN.
    EXPECT_EQ(_wtoi(L"  -12x"), -12);
    EXPECT_EQ(_wtoi(L"+7"), 7);
    EXPECT_EQ(_wtoi(L"abc"), 0);
    EXPECT_EQ(_wtoi(L"99999999999"), INT_MAX);
    EXPECT_EQ(_wtol(L"-99999999999"), static_cast<LONG>(INT_MIN));
}

TEST(CrtText, CaseBlindComparison) {
    EXPECT_EQ(_wcsicmp(L"Hello", L"hELLO"), 0);
    EXPECT_LT(_wcsicmp(L"a", L"B"), 0);
    // When one string is a prefix of the other, the longer one compares greater.
    EXPECT_GT(_wcsicmp(L"abc", L"AB"), 0);
    EXPECT_EQ(_wcsnicmp(L"abcX", L"ABCy", 3), 0);
    EXPECT_NE(_wcsnicmp(L"abcX", L"ABCy", 4), 0);
    EXPECT_EQ(_stricmp("Wireless.GlobalChanged.2.0", "wireless.globalchanged.2.0"), 0);
    // '_' is 0x5F: below 'a' (0x61) but above 'A' (0x41), so this result holds only when letters
    // are lowered.
    EXPECT_LT(_stricmp("_", "a"), 0); // letters compare as lower case
    EXPECT_EQ(_strnicmp("ABx", "aby", 2), 0);
}

TEST(Shlwapi, TrimCompareSearch) {
    wchar_t path[] = L"\"C:\\Program Files\\x.exe\"";
    // StrTrimW strips the listed characters from both ends in place and returns TRUE only when
    // something was removed, so the second call returns FALSE. Inner characters stay, as "a b"
    // shows, and a string of only trim characters becomes empty.
    EXPECT_TRUE(StrTrimW(path, L"\""));
    EXPECT_EQ(std::wstring(path), L"C:\\Program Files\\x.exe");
    EXPECT_FALSE(StrTrimW(path, L"\""));
    wchar_t spaces[] = L"  a b  ";
    EXPECT_TRUE(StrTrimW(spaces, L" "));
    EXPECT_EQ(std::wstring(spaces), L"a b");
    wchar_t all[] = L"\"\"";
    EXPECT_TRUE(StrTrimW(all, L"\""));
    EXPECT_EQ(all[0], L'\0');

    // A count of 7 compares only "C:\Prog"; a count of 9 reaches "A" against "b".
    EXPECT_EQ(StrCmpNIW(L"C:\\Prog\\A", L"c:\\PROG\\b", 7), 0);
    EXPECT_NE(StrCmpNIW(L"C:\\Prog\\A", L"c:\\PROG\\b", 9), 0);
    EXPECT_LT(StrCmpIW(L"abc", L"ABD"), 0);
    EXPECT_EQ(StrCmpIW(L"Brenlow.EXE", L"brenlow.exe"), 0);
    const wchar_t* hay = L"Hello World";
    // The match is returned as a pointer into hay, 6 characters in.
    EXPECT_EQ(StrStrIW(hay, L"WORLD"), hay + 6);
    EXPECT_EQ(StrStrIW(hay, L"xyz"), nullptr);
}

TEST(Shlwapi, CompareStopsAtTheTerminator) {
    QV_SKIP_UNDER_WINE("its StrCmpNIW compares past the terminator when the count exceeds the strings");
    // A count of 260 is far past both strings; the comparison must end at their terminators.
    EXPECT_EQ(StrCmpNIW(L"abc", L"ABC", 260), 0);
}

TEST(UserText, CaseMappingAndLengths) {
    wchar_t text[] = L"abc\x00E9\x0430z9";
    // Mapping is in place and returns the same pointer; the text covers an accented Latin letter
    // and a Cyrillic one. CharUpperBuffW maps exactly the first 2 characters and returns that
    // count.
    EXPECT_EQ(CharUpperW(text), text);
    EXPECT_EQ(std::wstring(text), L"ABC\x00C9\x0410Z9");
    EXPECT_EQ(CharLowerW(text), text);
    EXPECT_EQ(std::wstring(text), L"abc\x00E9\x0430z9");
    EXPECT_EQ(CharUpperBuffW(text, 2), 2u);
    EXPECT_EQ(std::wstring(text), L"ABc\x00E9\x0430z9");
    // When the high-order bits of the argument are zero, it is taken as one character, and the
    // mapped character comes back in the returned value.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(L'q')))),
              static_cast<ULONG_PTR>(L'Q'));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(CharLowerW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(L'Q')))),
              static_cast<ULONG_PTR>(L'q'));

    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(L"abcd"), 4);
    EXPECT_EQ(lstrcmpiW(L"Folio.Changed", L"folio.CHANGED"), 0);
    EXPECT_LT(lstrcmpiW(L"a", L"B"), 0);
    wchar_t out[8];
    // The count includes the terminator, so 4 gives "abc"; the destination is returned.
    EXPECT_EQ(lstrcpynW(out, L"abcdef", 4), out);
    EXPECT_EQ(std::wstring(out), L"abc");
}

TEST(Conversion, MultiByteToWide) {
    struct {
        UINT codePage;
        const char* bytes;
        const wchar_t* expected;
    } rows[] = {
        {CP_UTF8, "h\xC3\xA9llo", L"h\x00E9llo"},
        {CP_UTF8, "\xE2\x82\xAC 5", L"\x20AC 5"},
        {CP_UTF8,
         "a\xFF"
         "b",
         L"a\xFFFD"
         L"b"},
        {CP_ACP, "\x80\xE9\x9F", L"\x20AC\x00E9\x0178"},
        {1252, "plain", L"plain"},
    };
    for (const auto& r : rows) {
        // A -1 length includes the terminator, so the size query with a null output returns wcslen
        // + 1. Without MB_ERR_INVALID_CHARS, an invalid byte becomes U+FFFD instead of failing.
        int needed = MultiByteToWideChar(r.codePage, 0, r.bytes, -1, nullptr, 0);
        EXPECT_EQ(needed, static_cast<int>(wcslen(r.expected)) + 1) << r.bytes;
        std::vector<wchar_t> out(static_cast<size_t>(needed));
        EXPECT_EQ(MultiByteToWideChar(r.codePage, 0, r.bytes, -1, out.data(), needed), needed);
        EXPECT_EQ(std::wstring(out.data()), r.expected) << r.bytes;
    }

    wchar_t out[4] = L"zzz";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 4), 3);
    EXPECT_EQ(out[3], L'\0'); // untouched: an explicit length has no terminator

    SetLastError(0);
    // With MB_ERR_INVALID_CHARS, invalid input makes the call return 0 with
    // ERROR_NO_UNICODE_TRANSLATION.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\xA0\x80", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // "abcdef" plus its terminator is 7 characters, more than 4, so the call returns 0 with
    // ERROR_INSUFFICIENT_BUFFER; a source length of 0 is an invalid parameter.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Conversion, WideToMultiByte) {
    const wchar_t* text = L"h\x00E9llo\x20AC";
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // h 1 + é 2 + llo 3 + € 3 + terminator 1 = 10 bytes.
    EXPECT_EQ(needed, 10);
    char out[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr), 10);
    EXPECT_STREQ(out, "h\xC3\xA9llo\xE2\x82\xAC");

    // usedDefault starts TRUE, so reading FALSE afterwards proves the call wrote it. A character
    // outside the code page becomes the default '?' and sets the flag.
    BOOL usedDefault = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\x20AC\x00E9", -1, out, sizeof out, nullptr, &usedDefault), 3);
    EXPECT_STREQ(out, "\x80\xE9");
    EXPECT_FALSE(usedDefault);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"a\x4E2D", -1, out, sizeof out, nullptr, &usedDefault), 3);
    EXPECT_STREQ(out, "a?");
    EXPECT_TRUE(usedDefault);

    SetLastError(0);
    // Two euro signs need 6 bytes plus the terminator, more than 4.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\x20AC\x20AC", -1, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    // A lone high surrogate fails under WC_ERR_INVALID_CHARS. Without the flag it becomes U+FFFD
    // in 3 bytes: 1 + 3 + 1 terminator = 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, out, sizeof out, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, sizeof out, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "a\xEF\xBF\xBD");
}

TEST(Conversion, Utf8TakesNoUsedDefaultFlag) {
    QV_SKIP_UNDER_WINE("its WideCharToMultiByte accepts lpUsedDefaultChar with CP_UTF8");
    char out[16];
    BOOL usedDefault = TRUE;
    SetLastError(0);
    // With CP_UTF8, lpUsedDefaultChar must be null; passing it fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", -1, out, sizeof out, nullptr, &usedDefault), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SystemMessages, Texts) {
    QV_SKIP_UNDER_WINE("its system message texts are worded differently");
    struct {
        DWORD code;
        const wchar_t* text;
    } rows[] = {
        {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
        {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
        {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.\r\n"},
        {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
        {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
        {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
        {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
        {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
        {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists.\r\n"},
        {ERROR_MORE_DATA, L"More data is available.\r\n"},
        {ERROR_NO_MORE_ITEMS, L"No more data is available.\r\n"},
        {ERROR_NOT_FOUND, L"Element not found.\r\n"},
        {static_cast<DWORD>(E_FAIL), L"Unspecified error\r\n"},
        {static_cast<DWORD>(E_ACCESSDENIED), L"Access is denied.\r\n"},
    };
    // Language 0 lets the system choose the language, so these English texts match only where that
    // choice is English. The returned count excludes the terminator but includes the trailing
    // "\r\n". HRESULTs such as E_FAIL are looked up as well.
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    for (const auto& r : rows) {
        wchar_t buffer[256];
        DWORD n = FormatMessageW(flags, nullptr, r.code, 0, buffer, 256, nullptr);
        EXPECT_EQ(n, wcslen(r.text)) << r.code;
        EXPECT_EQ(std::wstring(buffer, n), r.text) << r.code;
    }
}

TEST(SystemMessages, UnknownCodeAndSmallBuffer) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t buffer[8];
    SetLastError(0);
    // An unknown code gives ERROR_MR_MID_NOT_FOUND. A known message longer than 8 characters gives
    // ERROR_INSUFFICIENT_BUFFER rather than a cut text.
    EXPECT_EQ(FormatMessageW(flags, nullptr, 0x2000FFFFu, 0, buffer, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
    EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0, buffer, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(GuidText, RoundTripsAndBadTexts) {
    const GUID guid = {0x860423DA, 0xCC15, 0x4673, {0xB2, 0xFA, 0xBB, 0x7C, 0x32, 0xAB, 0xE2, 0x91}};
    wchar_t text[39];
    // The braced text is 38 characters, so 39 is needed with the terminator; 38 returns 0. Parsing
    // accepts lower case.
    EXPECT_EQ(StringFromGUID2(guid, text, 39), 39);
    EXPECT_EQ(std::wstring(text), L"{860423DA-CC15-4673-B2FA-BB7C32ABE291}");
    EXPECT_EQ(StringFromGUID2(guid, text, 38), 0);

    CLSID parsed = GUID_NULL;
    EXPECT_EQ(CLSIDFromString(L"{860423da-cc15-4673-b2fa-bb7c32abe291}", &parsed), S_OK);
    EXPECT_TRUE(IsEqualGUID(parsed, guid));
    IID iid = GUID_NULL;
    EXPECT_EQ(IIDFromString(L"{860423DA-CC15-4673-B2FA-BB7C32ABE291}", &iid), S_OK);
    EXPECT_TRUE(IsEqualGUID(iid, guid));
    // parsed holds guid from the earlier parse, so finding GUID_NULL here proves a null string
    // writes GUID_NULL.
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
    EXPECT_TRUE(IsEqualGUID(parsed, GUID_NULL));

    // IIDFromString tells a text of the wrong length from a braced GUID of the right length with a bad
    // character; CLSIDFromString answers both alike.
    const struct {
        const wchar_t* text;
        HRESULT iid;
    } bad[] = {
        {L"{860423DA-CC15-4673-B2FA-BB7C32ABE29}", E_INVALIDARG},
        {L"{860423DA-CC15-4673-B2FA-BB7C32ABE2910}", E_INVALIDARG},
        {L"860423DA-CC15-4673-B2FA-BB7C32ABE291", E_INVALIDARG},
        {L"{}", E_INVALIDARG},
        {L"", E_INVALIDARG},
        {L"{860423DA-CC15-4673-B2FA-BB7C32ABE29G}", CO_E_IIDSTRING},
        {L"{860423DA-CC15-4673-B2FABB7C32ABE2910}", CO_E_IIDSTRING},
        {L"{860423DA CC15-4673-B2FA-BB7C32ABE291}", CO_E_IIDSTRING},
        {L"(860423DA-CC15-4673-B2FA-BB7C32ABE291)", CO_E_IIDSTRING},
    };
    // parsed and iid are reused across rows; only the return codes are checked for bad texts.
    for (const auto& b : bad) {
        const std::string shown = testing::PrintToString(std::wstring(b.text));
        EXPECT_EQ(CLSIDFromString(b.text, &parsed), CO_E_CLASSSTRING) << shown;
        EXPECT_EQ(IIDFromString(b.text, &iid), b.iid) << shown;
    }
}

} // namespace
