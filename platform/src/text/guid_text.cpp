// GUIDs as text.
#include <windows.h>
#include <qvguid.h>

#include "text/alloc.h"
#include "text/guid_text.h"

#include <cwchar>

namespace {

constexpr int kGuidChars = 39; // "{8-4-4-4-12}" and the terminator

// Always writes 38 characters and a terminator. This is the braced, upper-case hex form: Data1 as
// 8 digits, Data2 and Data3 as 4 each, then the eight Data4 bytes as two digits each, split after
// the second byte.
void Write(const GUID& g, wchar_t* out) {
    std::swprintf(out, kGuidChars, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

// Answers -1 for any character that is not a hex digit, and Parse treats that as failure.
int HexValue(wchar_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits in either case).
bool Parse(const wchar_t* s, GUID& g) {
    // 'h' marks each place that must hold a hex digit; every other place must match exactly.
    static constexpr char kShape[] = "{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}";
    unsigned char bytes[16];
    int nibble = 0;
    for (int i = 0; i < kGuidChars - 1; ++i) {
        if (kShape[i] != 'h') {
            // A shorter text fails at its terminator, which matches no place in kShape, so nothing
            // past the terminator is read.
            if (s[i] != static_cast<wchar_t>(kShape[i]))
                return false;
            continue;
        }
        int v = HexValue(s[i]);
        if (v < 0)
            return false;
        // Each 'h' adds one nibble, high half first, filling the 16 bytes in text order.
        if (nibble % 2 == 0)
            bytes[nibble / 2] = static_cast<unsigned char>(v << 4);
        else
            bytes[nibble / 2] |= static_cast<unsigned char>(v);
        ++nibble;
    }
    if (s[kGuidChars - 1] != 0)
        return false;
    // Data1, Data2 and Data3 take their bytes most significant first, so "{12345678-" gives Data1
    // 0x12345678. Data4 is the last eight bytes as written.
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = bytes[8 + i];
    return true;
}

// `wrongLength` answers a text that is not as long as a braced GUID, `bad` one of the right length that
// is not one.
HRESULT FromString(LPCOLESTR text, GUID* guid, HRESULT wrongLength, HRESULT bad) {
    if (!guid)
        return E_INVALIDARG;
    // A null text yields GUID_NULL and S_OK.
    if (!text) {
        *guid = GUID_NULL;
        return S_OK;
    }
    // wcsnlen stops after 39 characters, so a long text is read no further; only a length of 38
    // passes.
    if (::wcsnlen(text, kGuidChars) != kGuidChars - 1)
        return wrongLength;
    // Parsing into a local leaves *guid unchanged when parsing fails.
    GUID parsed;
    if (!Parse(text, parsed))
        return bad;
    *guid = parsed;
    return S_OK;
}

HRESULT ToAllocatedString(REFGUID guid, LPOLESTR* text) {
    if (!text)
        return E_INVALIDARG;
    // Allocates 39 wchar_t, enough for the text and its terminator.
    auto* memory = static_cast<wchar_t*>(qvp::TextCoTaskMemAlloc(kGuidChars * sizeof(wchar_t)));
    if (!memory) {
        *text = nullptr;
        return E_OUTOFMEMORY;
    }
    Write(guid, memory);
    *text = memory;
    return S_OK;
}

} // namespace

std::wstring qvp::GuidText(const GUID& guid) {
    wchar_t text[kGuidChars];
    Write(guid, text);
    return text;
}

extern "C" {

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    // The buffer needs room for all 39 characters, terminator included. The answer is that count,
    // or 0 when there is no room.
    if (!lpsz || cchMax < kGuidChars)
        return 0;
    Write(rguid, lpsz);
    return kGuidChars;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return ToAllocatedString(rclsid, lplpsz);
}

HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return ToAllocatedString(rclsid, lplpsz);
}

// A text that is not a braced GUID would be a ProgID; none is registered through this function.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    return FromString(lpsz, pclsid, CO_E_CLASSSTRING, CO_E_CLASSSTRING);
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    return FromString(lpsz, lpiid, E_INVALIDARG, CO_E_IIDSTRING);
}

} // extern "C"
