// Interface identities. A COM interface or class is tied to its GUID with QV_UUID(Type, "text") after its
// declaration; __uuidof(Type) then answers that GUID. __uuidof takes a type name, not an expression.
#pragma once

#include "winnt.h"

namespace qvp {

constexpr unsigned HexDigit(char c) {
    return c >= '0' && c <= '9'   ? unsigned(c - '0')
           : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                  : throw "bad hex digit in GUID";
}

constexpr unsigned long long HexRun(const char* s, int n) {
    unsigned long long v = 0;
    for (int i = 0; i < n; ++i)
        v = v * 16 + HexDigit(s[i]);
    return v;
}

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (with or without braces) at compile time.
constexpr GUID ParseGuid(const char* s) {
    if (*s == '{')
        ++s;
    GUID g{};
    g.Data1 = static_cast<uint32_t>(HexRun(s, 8));
    g.Data2 = static_cast<uint16_t>(HexRun(s + 9, 4));
    g.Data3 = static_cast<uint16_t>(HexRun(s + 14, 4));
    g.Data4[0] = static_cast<uint8_t>(HexRun(s + 19, 2));
    g.Data4[1] = static_cast<uint8_t>(HexRun(s + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<uint8_t>(HexRun(s + 24 + 2 * i, 2));
    return g;
}

template <class T> struct UuidOf; // specialised by QV_UUID

} // namespace qvp

#define QV_UUID(type, text)                                                                                  \
    template <> struct qvp::UuidOf<type> { static constexpr GUID value = qvp::ParseGuid(text); }

#define __uuidof(type) (qvp::UuidOf<std::remove_cv_t<type>>::value)

#include <type_traits>
