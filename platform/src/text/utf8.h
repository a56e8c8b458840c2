// UTF-8 encoding and decoding shared by the layer's conversions (code pages, host paths, record files,
// XML text, UTF-8 streams).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvp::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Whether UTF-8 can carry the value: not a surrogate and at most U+10FFFF.
constexpr bool IsScalar(char32_t cp) {
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Writes the bytes of a scalar value to out[0..4); answers how many (1 to 4).
inline int Encode(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Appends one wide character; what UTF-8 cannot carry becomes U+FFFD.
inline void Append(std::string& out, wchar_t c) {
    auto cp = static_cast<char32_t>(c);
    char bytes[4];
    out.append(bytes, static_cast<std::size_t>(Encode(IsScalar(cp) ? cp : kReplacement, bytes)));
}

inline void Append(std::string& out, std::wstring_view text) {
    for (wchar_t c : text)
        Append(out, c);
}

inline std::string FromWide(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    Append(out, text);
    return out;
}

// Number of bytes of a sequence that starts with this byte, or 0 when it cannot start one.
constexpr std::size_t SequenceLength(unsigned char lead) {
    return lead < 0x80                    ? 1
           : lead >= 0xC2 && lead <= 0xDF ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                          : 0;
}

// Decodes one sequence at s[0..n) (n > 0) by the Unicode rules: shortest form, no surrogates, at most
// U+10FFFF. Answers the bytes consumed; on an invalid sequence `valid` is false and the count is its
// maximal subpart (at least 1), which one U+FFFD replaces.
inline std::size_t Decode(const unsigned char* s, std::size_t n, char32_t& cp, bool& valid) {
    const unsigned char b0 = s[0];
    const std::size_t length = SequenceLength(b0);
    valid = length != 0;
    if (length <= 1) {
        cp = b0;
        return 1;
    }
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 == 0xE0)
        low = 0xA0;
    else if (b0 == 0xED)
        high = 0x9F;
    else if (b0 == 0xF0)
        low = 0x90;
    else if (b0 == 0xF4)
        high = 0x8F;
    cp = b0 & (0x7F >> length);
    std::size_t i = 1;
    for (; i < length; ++i) {
        if (i >= n || s[i] < (i == 1 ? low : 0x80) || s[i] > (i == 1 ? high : 0xBF)) {
            valid = false;
            return i;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    return i;
}

// Decodes a whole text; each invalid sequence becomes one U+FFFD.
inline std::wstring ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        bool valid;
        i += Decode(s + i, text.size() - i, cp, valid);
        out += static_cast<wchar_t>(valid ? cp : kReplacement);
    }
    return out;
}

} // namespace qvp::utf8
