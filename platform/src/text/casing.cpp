/*
 * Maps single UTF-16 code units between upper and lower case using ranges and fixed offsets, with
 * no tables. Units outside the covered blocks, and those with no partner of one unit, come back
 * unchanged. Upper applies ToUpper to each unit. CompareNoCase orders two texts by their ToUpper
 * forms, and on a common prefix the shorter text comes first.
 */
#include "text/casing.h"

namespace qvp {

wchar_t ToUpper(wchar_t c) {
    unsigned u = static_cast<unsigned>(c);
    if (u < 0x80)
        return u >= 'a' && u <= 'z' ? static_cast<wchar_t>(u - 0x20) : c;
    // Latin-1 small letters 0xE0-0xFE move down by 0x20, except 0xF7, the division sign. The
    // capital of 0xFF lies in Latin Extended-A.
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7)
        return static_cast<wchar_t>(u - 0x20);
    if (u == 0xFF)
        return static_cast<wchar_t>(0x178);
    if (u >= 0x100 && u <= 0x17F) {
        // In Latin Extended-A the capital is the even code of each pair, except in 0x139-0x148 and
        // 0x179-0x17E, where it is the odd code. For example, 0x101 gives 0x100, and 0x13A (even,
        // in an odd-capital range) gives 0x139.
        bool oddIsUpper = (u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E);
        // These code points have no partner of one unit here, so they stay as they are.
        if (u == 0x130 || u == 0x131 || u == 0x138 || u == 0x149 || u == 0x17F)
            return c;
        bool isOdd = (u & 1) != 0;
        if (oddIsUpper ? !isOdd : isOdd)
            return static_cast<wchar_t>(u - 1);
        return c;
    }
    // Final sigma 0x3C2 has no capital at 0x3A2; the switch below maps it to capital sigma
    // instead.
    if (u >= 0x3B1 && u <= 0x3CB && u != 0x3C2)
        return static_cast<wchar_t>(u - 0x20);
    switch (u) {
    case 0x3C2:
        return static_cast<wchar_t>(0x3A3);
    case 0x3AC:
        return static_cast<wchar_t>(0x386);
    case 0x3AD:
    case 0x3AE:
    case 0x3AF:
        return static_cast<wchar_t>(u - 0x25);
    case 0x3CC:
        return static_cast<wchar_t>(0x38C);
    case 0x3CD:
    case 0x3CE:
        return static_cast<wchar_t>(u - 0x3F);
    default:
        break;
    }
    if (u >= 0x430 && u <= 0x44F)
        return static_cast<wchar_t>(u - 0x20);
    // These small letters 0x450-0x45F map to capitals 0x400-0x40F, which lie 0x50 below.
    if (u >= 0x450 && u <= 0x45F)
        return static_cast<wchar_t>(u - 0x50);
    if (u >= 0xFF41 && u <= 0xFF5A)
        return static_cast<wchar_t>(u - 0x20);
    return c;
}

// The inverse of ToUpper over the same ranges, except that it never produces final sigma: 0x3A3
// lowers to 0x3C3.
wchar_t ToLower(wchar_t c) {
    unsigned u = static_cast<unsigned>(c);
    if (u < 0x80)
        return u >= 'A' && u <= 'Z' ? static_cast<wchar_t>(u + 0x20) : c;
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7)
        return static_cast<wchar_t>(u + 0x20);
    if (u == 0x178)
        return static_cast<wchar_t>(0xFF);
    if (u >= 0x100 && u <= 0x17F) {
        bool oddIsUpper = (u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E);
        if (u == 0x130 || u == 0x131 || u == 0x138 || u == 0x149 || u == 0x17F)
            return c;
        bool isOdd = (u & 1) != 0;
        if (oddIsUpper ? isOdd : !isOdd)
            return static_cast<wchar_t>(u + 1);
        return c;
    }
    if (u >= 0x391 && u <= 0x3AB && u != 0x3A2)
        return static_cast<wchar_t>(u + 0x20);
    switch (u) {
    case 0x386:
        return static_cast<wchar_t>(0x3AC);
    case 0x388:
    case 0x389:
    case 0x38A:
        return static_cast<wchar_t>(u + 0x25);
    case 0x38C:
        return static_cast<wchar_t>(0x3CC);
    case 0x38E:
    case 0x38F:
        return static_cast<wchar_t>(u + 0x3F);
    default:
        break;
    }
    if (u >= 0x410 && u <= 0x42F)
        return static_cast<wchar_t>(u + 0x20);
    if (u >= 0x400 && u <= 0x40F)
        return static_cast<wchar_t>(u + 0x50);
    if (u >= 0xFF21 && u <= 0xFF3A)
        return static_cast<wchar_t>(u + 0x20);
    return c;
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        c = ToUpper(c);
    return text;
}

// Compares code units as unsigned numbers. For example, "ab" against "ABC" matches on the common
// prefix, so the shorter "ab" gives -1.
int CompareNoCase(std::wstring_view a, std::wstring_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        wchar_t x = ToUpper(a[i]);
        wchar_t y = ToUpper(b[i]);
        if (x != y)
            return static_cast<unsigned>(x) < static_cast<unsigned>(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

} // namespace qvp
