// The C library's Windows extensions for wide formatting and comparison.
//
// Formats follow the Windows C library: in a wide format %s is wide and %S narrow (in a narrow format
// the other way round), l on an integer is 32 bits, %I64d 64 bits, %Lf a double, %p upper-case hex of
// pointer width. A non-truncating _s function whose buffer is too small empties the buffer, sets errno to
// ERANGE and answers -1 (or ERANGE), as it does on Windows once the invalid-parameter handler returns.
#pragma once

#include "winnt.h"
#include "winerror.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>

typedef int errno_t;

#ifndef _TRUNCATE
#define _TRUNCATE ((size_t)-1)
#endif
#ifndef STRUNCATE
#define STRUNCATE 80
#endif

extern "C" {

// Formatting into a buffer of sizeOfBuffer characters; count is the most to write or _TRUNCATE.
int _vsnwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, va_list args);
int _snwprintf_s(wchar_t* buffer, size_t sizeOfBuffer, size_t count, const wchar_t* format, ...);
int vswprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, va_list args);
int swprintf_s(wchar_t* buffer, size_t sizeOfBuffer, const wchar_t* format, ...);
// Writes at most count characters; a terminator only when there is room; -1 when the output was cut.
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
// The length of the output, without terminator.
int _vscwprintf(const wchar_t* format, va_list args);
int _scwprintf(const wchar_t* format, ...);

int _vsnprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, va_list args);
int _snprintf_s(char* buffer, size_t sizeOfBuffer, size_t count, const char* format, ...);
int vsprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, va_list args);
int sprintf_s(char* buffer, size_t sizeOfBuffer, const char* format, ...);

// Comparison without regard to case (letters A-Z, as in the "C" locale).
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t count);

wchar_t* _wcsdup(const wchar_t* text); // free() releases it

// Decimal numbers; out-of-range values are clamped (errno ERANGE).
int _wtoi(const wchar_t* text);
LONG _wtol(const wchar_t* text);
errno_t _itow_s(int value, wchar_t* buffer, size_t sizeInCharacters, int radix);
errno_t _ultow_s(ULONG value, wchar_t* buffer, size_t sizeInCharacters, int radix);

errno_t wcscpy_s(wchar_t* dest, size_t destSize, const wchar_t* src);
errno_t wcsncpy_s(wchar_t* dest, size_t destSize, const wchar_t* src, size_t count);
errno_t wcscat_s(wchar_t* dest, size_t destSize, const wchar_t* src);
errno_t strcpy_s(char* dest, size_t destSize, const char* src);
errno_t strncpy_s(char* dest, size_t destSize, const char* src, size_t count);
errno_t strcat_s(char* dest, size_t destSize, const char* src);

} // extern "C"

// The C++ forms that take the size from an array.
template <size_t N> int swprintf_s(wchar_t (&buffer)[N], const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vswprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}
template <size_t N> int vswprintf_s(wchar_t (&buffer)[N], const wchar_t* format, va_list args) {
    return vswprintf_s(buffer, N, format, args);
}
template <size_t N> int _snwprintf_s(wchar_t (&buffer)[N], size_t count, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf_s(buffer, N, count, format, args);
    va_end(args);
    return n;
}
template <size_t N>
int _vsnwprintf_s(wchar_t (&buffer)[N], size_t count, const wchar_t* format, va_list args) {
    return _vsnwprintf_s(buffer, N, count, format, args);
}
template <size_t N> int sprintf_s(char (&buffer)[N], const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf_s(buffer, N, format, args);
    va_end(args);
    return n;
}
template <size_t N> int _snprintf_s(char (&buffer)[N], size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = _vsnprintf_s(buffer, N, count, format, args);
    va_end(args);
    return n;
}
template <size_t N> errno_t wcscpy_s(wchar_t (&dest)[N], const wchar_t* src) {
    return wcscpy_s(dest, N, src);
}
template <size_t N> errno_t wcsncpy_s(wchar_t (&dest)[N], const wchar_t* src, size_t count) {
    return wcsncpy_s(dest, N, src, count);
}
template <size_t N> errno_t wcscat_s(wchar_t (&dest)[N], const wchar_t* src) {
    return wcscat_s(dest, N, src);
}
template <size_t N> errno_t strcpy_s(char (&dest)[N], const char* src) {
    return strcpy_s(dest, N, src);
}
template <size_t N> errno_t strcat_s(char (&dest)[N], const char* src) {
    return strcat_s(dest, N, src);
}
template <size_t N> errno_t _itow_s(int value, wchar_t (&buffer)[N], int radix) {
    return _itow_s(value, buffer, N, radix);
}
template <size_t N> errno_t _ultow_s(ULONG value, wchar_t (&buffer)[N], int radix) {
    return _ultow_s(value, buffer, N, radix);
}
