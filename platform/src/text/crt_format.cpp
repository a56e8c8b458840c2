// The C library's Windows extensions: bounded formatting, case-blind comparison, numbers and copies.
#include <windows.h>

#include "text/format.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int kNlsCompareError = INT_MAX; // what a comparison of a null text answers

// Empties a usable buffer, sets errno and returns -1. It serves both bad arguments and output that
// is too long.
template <class C> int Invalid(C* buffer, size_t size, int error) {
    if (buffer && size)
        buffer[0] = 0;
    errno = error;
    return -1;
}

// The _snwprintf_s family: count is the most to write, or _TRUNCATE for "what fits".
template <class C> int BoundedPrint(C* buffer, size_t size, size_t count, const C* format, va_list args) {
    // The all-empty call (null buffer, size 0, count 0) does nothing and returns 0.
    if (!buffer && size == 0 && count == 0)
        return 0;
    if (!buffer || size == 0 || !format)
        return Invalid(buffer, size, EINVAL);
    // Here count can cut the output: capacity is count + 1, or the whole size for _TRUNCATE. For
    // example, with size 10 and count 4 the capacity is 5; a result of 5 or more units returns -1
    // without emptying the buffer, and a shorter one returns its length.
    if (count == _TRUNCATE || count < size) {
        size_t capacity = count == _TRUNCATE ? size : count + 1;
        int n = qvp::FormatTo(buffer, capacity, format, args);
        if (n < 0)
            return -1;
        return static_cast<size_t>(n) >= capacity ? -1 : n;
    }
    // Count cannot limit the output here, so the whole buffer is used, and output that does not
    // fit empties it with ERANGE.
    int n = qvp::FormatTo(buffer, size, format, args);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= size)
        return Invalid(buffer, size, ERANGE);
    return n;
}

// Like BoundedPrint with no count: output that does not fit in `size` with its terminator empties
// the buffer with ERANGE.
template <class C> int SafePrint(C* buffer, size_t size, const C* format, va_list args) {
    if (!buffer || size == 0 || !format)
        return Invalid(buffer, size, EINVAL);
    int n = qvp::FormatTo(buffer, size, format, args);
    if (n < 0)
        return -1;
    if (static_cast<size_t>(n) >= size)
        return Invalid(buffer, size, ERANGE);
    return n;
}

// A code unit as an unsigned number, letters A-Z as lower case.
template <class C> std::uint32_t FoldAscii(C c) {
    auto v = static_cast<std::uint32_t>(c);
    return v >= 'A' && v <= 'Z' ? v + ('a' - 'A') : v;
}

// A null text sets EINVAL and returns kNlsCompareError. Otherwise only A-Z are folded. For
// example, ("Abc", "aBD", 2) gives 0, and ("a", "B") compares 0x61 with 0x62 and gives -1.
template <class C> int CompareNoCase(const C* a, const C* b, size_t count) {
    if (!a || !b) {
        errno = EINVAL;
        return kNlsCompareError;
    }
    for (size_t i = 0; i < count; ++i) {
        // Code units compare as unsigned numbers: a wide one may use all 32 bits here, so no difference of
        // two is taken (it could overflow and would order such texts inconsistently).
        const std::uint32_t x = FoldAscii(static_cast<std::make_unsigned_t<C>>(a[i]));
        const std::uint32_t y = FoldAscii(static_cast<std::make_unsigned_t<C>>(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
        // A terminator shared by both texts ends the comparison as equal, so nothing past it is
        // read.
        if (x == 0)
            return 0;
    }
    return 0;
}

// Copies at most `count` units of src, stopping earlier at its terminator. _TRUNCATE allows a cut
// copy instead of an error.
template <class C> errno_t CopyText(C* dest, size_t size, const C* src, size_t count) {
    if (!dest && size == 0 && count == 0)
        return 0;
    if (!dest || size == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    // A null src with count 0 succeeds and leaves dest empty.
    if (!src) {
        dest[0] = 0;
        if (count == 0)
            return 0;
        errno = EINVAL;
        return EINVAL;
    }
    size_t n = 0;
    while (n < count && src[n])
        ++n;
    // The copy needs room for its terminator, so size 5 holds at most 4 units. With _TRUNCATE,
    // "abcdefg" into size 5 copies "abcd" and returns STRUNCATE; any other count empties dest with
    // ERANGE.
    if (n >= size) {
        if (count == _TRUNCATE) {
            std::char_traits<C>::copy(dest, src, size - 1);
            dest[size - 1] = 0;
            return STRUNCATE;
        }
        dest[0] = 0;
        errno = ERANGE;
        return ERANGE;
    }
    std::char_traits<C>::copy(dest, src, n);
    dest[n] = 0;
    return 0;
}

// wcscpy_s and strcpy_s: the whole of `src`; a null `src` empties a usable buffer.
template <class C> errno_t CopyWhole(C* dest, size_t size, const C* src) {
    if (dest && size && !src) {
        dest[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    // SIZE_MAX - 1 puts no real limit on the length but is not _TRUNCATE, so a src that is too
    // long fails with ERANGE. Count 1 with a null src keeps a null or zero-size dest from taking
    // the all-empty success path, so it fails with EINVAL.
    return CopyText(dest, size, src, src ? SIZE_MAX - 1 : 1);
}

template <class C> errno_t AppendText(C* dest, size_t size, const C* src) {
    if (!dest || size == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    if (!src) {
        dest[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    size_t used = 0;
    // The search for the end is bounded by `size`, so an unterminated dest is never read past its
    // buffer.
    while (used < size && dest[used])
        ++used;
    if (used == size) { // not terminated
        dest[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    size_t n = std::char_traits<C>::length(src);
    // The existing text, src and a terminator must all fit. For example, with size 8, "abc" plus
    // "defg" needs 8 and fits, while "abc" plus "defgh" empties dest with ERANGE.
    if (used + n >= size) {
        dest[0] = 0;
        errno = ERANGE;
        return ERANGE;
    }
    // Copies n + 1 units, so the terminator of src is copied too.
    std::char_traits<C>::copy(dest + used, src, n + 1);
    return 0;
}

// Decimal text to a number clamped to [low, high]; leading white space and one sign are accepted.
long long ParseDecimal(const wchar_t* text, long long low, long long high) {
    if (!text) {
        errno = EINVAL;
        return 0;
    }
    // Skips spaces and the control characters '\t' through '\r'.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long v = 0;
    bool overflow = false;
    // Digits after an overflow are still consumed but ignored. Overflow is flagged only past high
    // + 1, so "-2147483648" (magnitude high + 1) parses exactly for the int range.
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (!overflow) {
            v = v * 10 + (*text - '0');
            overflow = v > high + 1;
        }
    }
    if (negative)
        v = -v;
    // On overflow the result is the bound in the direction of the sign; otherwise the value is
    // clamped. For example, "2147483648" gives INT_MAX and sets ERANGE.
    if (overflow || v > high || v < low) {
        errno = ERANGE;
        return overflow ? (negative ? low : high) : std::clamp(v, low, high);
    }
    return v;
}

// Writes the digits, least significant first, backwards from the end of a scratch array, using
// lower-case letters for digits above 9; 255 in radix 16 gives "ff". A sign is added only when
// `negative` is true.
errno_t NumberToText(unsigned long long magnitude, bool negative, wchar_t* buffer, size_t size, int radix) {
    if (!buffer || size == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    if (radix < 2 || radix > 36) {
        buffer[0] = 0;
        errno = EINVAL;
        return EINVAL;
    }
    // 72 units hold the 64 binary digits of the largest magnitude plus a sign.
    wchar_t digits[72];
    wchar_t* end = digits + std::size(digits);
    wchar_t* p = end;
    do {
        unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(radix));
        *--p = static_cast<wchar_t>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= static_cast<unsigned>(radix);
    } while (magnitude);
    if (negative)
        *--p = '-';
    size_t n = static_cast<size_t>(end - p);
    // The buffer must hold the digits and a terminator, so -42 needs size 4. When it is too small
    // the buffer is emptied.
    if (n + 1 > size) {
        buffer[0] = 0;
        errno = ERANGE;
        return ERANGE;
    }
    std::char_traits<wchar_t>::copy(buffer, p, n);
    buffer[n] = 0;
    return 0;
}

} // namespace

extern "C" {

int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, va_list args) {
    return BoundedPrint(buffer, sizeOfBuffer, count, format, args);
}

int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = BoundedPrint(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int vswprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, va_list args) {
    return SafePrint(buffer, sizeOfBuffer, format, args);
}

int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = SafePrint(buffer, sizeOfBuffer, format, args);
    va_end(args);
    return n;
}

// Returns the length when the output fits in count; the terminator is written only when the output
// is shorter than count. With count 5, "hello" returns 5 with no terminator, and "hello!" returns
// -1.
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
    if (!format || (!buffer && count != 0)) {
        errno = EINVAL;
        return -1;
    }
    // An output that fills the buffer gets no terminator (and is cut when longer).
    int n = qvp::FormatUnterminated(buffer, count, format, args);
    if (n < 0 || count == 0)
        return n;
    if (static_cast<size_t>(n) < count)
        buffer[n] = 0;
    return static_cast<size_t>(n) <= count ? n : -1;
}

int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

int _vscwprintf(const wchar_t* format, va_list args) {
    if (!format) {
        errno = EINVAL;
        return -1;
    }
    // With a null buffer and size 0, FormatTo only counts, so this returns the length without a
    // terminator.
    return qvp::FormatTo(static_cast<wchar_t*>(nullptr), 0, format, args);
}

int _scwprintf(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vscwprintf(format, args);
    va_end(args);
    return n;
}

int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args) {
    return BoundedPrint(buffer, sizeOfBuffer, count, format, args);
}

int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = BoundedPrint(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args) {
    return SafePrint(buffer, sizeOfBuffer, format, args);
}

int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = SafePrint(buffer, sizeOfBuffer, format, args);
    va_end(args);
    return n;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
    // SIZE_MAX lets the comparison run until a difference or a shared terminator.
    return CompareNoCase(a, b, SIZE_MAX);
}
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
    return CompareNoCase(a, b, count);
}
int _stricmp(const char* a, const char* b) {
    return CompareNoCase(a, b, SIZE_MAX);
}
int _strnicmp(const char* a, const char* b, size_t count) {
    return CompareNoCase(a, b, count);
}

// The copy comes from malloc and includes the terminator.
wchar_t* _wcsdup(const wchar_t* text) {
    if (!text)
        return nullptr;
    size_t n = std::char_traits<wchar_t>::length(text) + 1;
    auto* copy = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
    if (copy)
        std::char_traits<wchar_t>::copy(copy, text, n);
    else
        errno = ENOMEM;
    return copy;
}

int _wtoi(const wchar_t* text) {
    return static_cast<int>(ParseDecimal(text, INT_MIN, INT_MAX));
}
LONG _wtol(const wchar_t* text) {
    // The same 32-bit range as _wtoi, so out-of-range text clamps to the 32-bit bounds.
    return static_cast<LONG>(ParseDecimal(text, INT32_MIN, INT32_MAX));
}

errno_t _itow_s(int value, wchar_t* buffer, size_t sizeInCharacters, int radix) {
    // Only radix 10 shows a sign. Other radices print the value's 32 bits as unsigned, so -1 in
    // radix 16 gives "ffffffff".
    bool negative = radix == 10 && value < 0;
    unsigned long long magnitude = negative ? 0ull - static_cast<long long>(value)
                                            : static_cast<unsigned long long>(static_cast<unsigned>(value));
    return NumberToText(magnitude, negative, buffer, sizeInCharacters, radix);
}

errno_t _ultow_s(ULONG value, wchar_t* buffer, size_t sizeInCharacters, int radix) {
    return NumberToText(value, false, buffer, sizeInCharacters, radix);
}

errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src) {
    return CopyWhole(dest, destSize, src);
}
errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count) {
    return CopyText(dest, destSize, src, count);
}
errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src) {
    return AppendText(dest, destSize, src);
}
errno_t strcpy_s(char* dest, size_t destSize, const char* src) {
    return CopyWhole(dest, destSize, src);
}
errno_t strncpy_s(char* dest, size_t destSize, const char* src, size_t count) {
    return CopyText(dest, destSize, src, count);
}
errno_t strcat_s(char* dest, size_t destSize, const char* src) {
    return AppendText(dest, destSize, src);
}

} // extern "C"
