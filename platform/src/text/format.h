// The layer's formatter: printf-style formats read with the conventions of the Windows C library
// (in a wide format %s is wide and %S narrow, %c/%C likewise, l on an integer is 32 bits, %I64d is 64
// bits, %Lf is a double, %p is upper-case hex of pointer width without "0x").
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace qvp {

// What FormatTo answers for a format it refuses (%n, an unknown conversion, a format that ends inside a
// conversion, a wide character that has no narrow form in a narrow output). errno is set to EINVAL (or
// EILSEQ for the character case).
constexpr int kFormatRefused = -1;

// Formats into `buffer` of `capacity` characters: writes at most capacity - 1 characters and a
// terminator (nothing when capacity is 0). Answers the length of the whole output without terminator,
// which is capacity - 1 or more when the output was cut, or kFormatRefused (buffer then empty).
// `args` is not consumed: the function works on a copy.
int FormatTo(wchar_t* buffer, size_t capacity, const wchar_t* format, va_list args);
// The same for a narrow format into a narrow buffer: there %s is narrow and %S wide.
int FormatTo(char* buffer, size_t capacity, const char* format, va_list args);

// Writes the first `count` characters of the output into `buffer` and no terminator (the C library's
// _vsnwprintf); answers the length of the whole output, or kFormatRefused.
int FormatUnterminated(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);

// The whole output as a string (empty when the format is refused).
std::wstring VFormat(const wchar_t* format, va_list args);
std::wstring Format(const wchar_t* format, ...);

} // namespace qvp
