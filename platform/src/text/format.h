// The layer's formatter: printf-style formats read with the conventions of the Windows C library
// (in a wide format %s is wide and %S narrow, %c/%C likewise, l on an integer is 32 bits, %I64d is 64
// bits, %Lf is a double, %p is upper-case hex of pointer width without "0x").
#pragma once

#include <cstdarg>
#include <string>

namespace qvp {

std::wstring VFormat(const wchar_t* format, va_list args);
std::wstring Format(const wchar_t* format, ...);

} // namespace qvp
