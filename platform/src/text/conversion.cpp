// Conversions between wide texts and UTF-8 or the ANSI code page (Windows-1252).
#include <windows.h>

#include "text/utf8.h"

#include <string>

namespace {

constexpr wchar_t kReplacement = qvp::utf8::kReplacement;

// Windows-1252 bytes 0x80-0x9F; the five bytes without a character map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Page { Utf8, Ansi, Unknown };

// CP_ACP, CP_THREAD_ACP and 1252 are all read as Windows-1252. Every other page, CP_OEMCP
// included, is refused as an invalid parameter.
Page PageOf(UINT codePage) {
    switch (codePage) {
    case CP_UTF8:
        return Page::Utf8;
    case CP_ACP:
    case CP_THREAD_ACP:
    case 1252:
        return Page::Ansi;
    default:
        return Page::Unknown;
    }
}

// Bounded output that only counts while no buffer is given.
template <class C> class Sink {
public:
    Sink(C* buffer, int capacity) : m_buffer(buffer), m_capacity(capacity) {}
    // With a buffer, refuses to write once capacity is reached; without one, counts with no limit.
    // For example, with capacity 2 the third Put returns false and Count stays 2.
    bool Put(C c) {
        if (m_buffer) {
            if (m_count >= m_capacity)
                return false;
            m_buffer[m_count] = c;
        }
        ++m_count;
        return true;
    }
    int Count() const { return m_count; }

private:
    C* m_buffer;
    int m_capacity;
    // The number of units written, or counted when there is no buffer.
    int m_count = 0;
};

} // namespace

extern "C" {

// A cbMultiByte of -1 means the input is null-terminated, and the terminator is converted and
// counted. A cchWideChar of 0 asks only for the required size.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    Page page = PageOf(CodePage);
    if (page == Page::Unknown || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 allows only MB_ERR_INVALID_CHARS. The ANSI flags pass the check, but nothing in the
    // loop reads them, because every byte maps to a character.
    DWORD allowed = page == Page::Utf8
                        ? MB_ERR_INVALID_CHARS
                        : MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS;
    if (dwFlags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = cbMultiByte == -1 ? std::char_traits<char>::length(lpMultiByteStr) + 1
                                 : static_cast<size_t>(cbMultiByte);
    const auto* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    // With cchWideChar 0 no buffer is given, so the sink only counts.
    Sink<wchar_t> out(cchWideChar ? lpWideCharStr : nullptr, cchWideChar);
    for (size_t i = 0; i < n;) {
        wchar_t c;
        if (page == Page::Ansi) {
            unsigned char b = s[i++];
            // Bytes 0x80-0x9F are looked up at index b - 0x80 (0x85 reads entry 5). Every other
            // byte keeps its value as the character.
            c = b >= 0x80 && b <= 0x9F ? static_cast<wchar_t>(kCp1252High[b - 0x80])
                                       : static_cast<wchar_t>(b);
        } else {
            char32_t cp = 0;
            bool valid;
            // Decode returns how many bytes it used. An invalid sequence fails the whole call
            // under MB_ERR_INVALID_CHARS; otherwise it becomes kReplacement.
            i += qvp::utf8::Decode(s + i, n - i, cp, valid);
            if (!valid && (dwFlags & MB_ERR_INVALID_CHARS)) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = valid ? static_cast<wchar_t>(cp) : kReplacement;
        }
        // On overflow the call returns 0, and the units already written stay in the buffer.
        if (!out.Put(c)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
    }
    return out.Count();
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    Page page = PageOf(CodePage);
    // UTF-8 refuses lpDefaultChar and lpUsedDefaultChar outright, whatever the text contains.
    if (page == Page::Unknown || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) ||
        (page == Page::Utf8 && (lpDefaultChar || lpUsedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Of the ANSI flags allowed here, none is read by the loop; only lpDefaultChar changes how
    // unmapped characters come out.
    DWORD allowed = page == Page::Utf8 ? WC_ERR_INVALID_CHARS
                                       : WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                             WC_NO_BEST_FIT_CHARS;
    if (dwFlags & ~allowed) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t n = cchWideChar == -1 ? std::char_traits<wchar_t>::length(lpWideCharStr) + 1
                                 : static_cast<size_t>(cchWideChar);
    Sink<char> out(cbMultiByte ? lpMultiByteStr : nullptr, cbMultiByte);
    bool usedDefault = false;
    auto fail = [](DWORD error) {
        SetLastError(error);
        return 0;
    };
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = static_cast<char32_t>(lpWideCharStr[i]);
        if (page == Page::Ansi) {
            char b;
            // Characters 0x00-0x7F and 0xA0-0xFF keep their value. Others are searched in the
            // table, so U+0081 at index 1 maps back to byte 0x81. Anything not found becomes
            // lpDefaultChar or '?', and usedDefault is set.
            if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
                b = static_cast<char>(cp);
            } else {
                int found = -1;
                for (int k = 0; k < 32 && found < 0; ++k)
                    if (kCp1252High[k] == cp)
                        found = k;
                if (found >= 0) {
                    b = static_cast<char>(0x80 + found);
                } else {
                    b = lpDefaultChar ? *lpDefaultChar : '?';
                    usedDefault = true;
                }
            }
            if (!out.Put(b))
                return fail(ERROR_INSUFFICIENT_BUFFER);
            continue;
        }
        // A UTF-16 surrogate pair held in two characters is one code point.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n) {
            char32_t low = static_cast<char32_t>(lpWideCharStr[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, and the low half is consumed.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // An unpaired surrogate is not a scalar value, so it either fails the call or is encoded
        // as kReplacement.
        if (!qvp::utf8::IsScalar(cp)) {
            if (dwFlags & WC_ERR_INVALID_CHARS)
                return fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = kReplacement;
        }
        char bytes[4];
        int count = qvp::utf8::Encode(cp, bytes);
        // Checked before any byte is written, so a character is never split. For example, with
        // cbMultiByte 5 and 3 bytes already written, a 3-byte character fails and none of its
        // bytes is stored.
        if (cbMultiByte && out.Count() + count > cbMultiByte)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        for (int k = 0; k < count; ++k)
            out.Put(bytes[k]);
    }
    // Reached only on success; every failure returns before lpUsedDefaultChar is set.
    if (lpUsedDefaultChar)
        *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
    return out.Count();
}

} // extern "C"
