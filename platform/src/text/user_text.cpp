// Wide text helpers of user32 and kernel32.
#include <windows.h>

#include "text/casing.h"

#include <cwchar>

namespace {

// A pointer value below 0x10000 carries one character in its low word instead of pointing at text,
// so that value must not be dereferenced.
bool IsSingleCharacter(LPCWSTR p) {
    return (reinterpret_cast<uintptr_t>(p) >> 16) == 0;
}

template <wchar_t (*Map)(wchar_t)> LPWSTR MapText(LPWSTR text) {
    if (IsSingleCharacter(text))
        return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(Map(static_cast<wchar_t>(LOWORD(text)))));
    for (LPWSTR p = text; *p; ++p)
        *p = Map(*p);
    return text;
}

template <wchar_t (*Map)(wchar_t)> DWORD MapBuffer(LPWSTR text, DWORD length) {
    if (!text)
        return 0;
    // Maps exactly length characters and ignores any terminator in between. A null buffer answers
    // 0.
    for (DWORD i = 0; i < length; ++i)
        text[i] = Map(text[i]);
    return length;
}

} // namespace

extern "C" {

LPWSTR WINAPI CharUpperW(LPWSTR lpsz) {
    return MapText<qvp::ToUpper>(lpsz);
}
LPWSTR WINAPI CharLowerW(LPWSTR lpsz) {
    return MapText<qvp::ToLower>(lpsz);
}
DWORD WINAPI CharUpperBuffW(LPWSTR lpsz, DWORD cchLength) {
    return MapBuffer<qvp::ToUpper>(lpsz, cchLength);
}
DWORD WINAPI CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) {
    return MapBuffer<qvp::ToLower>(lpsz, cchLength);
}

int WINAPI lstrlenW(LPCWSTR lpString) {
    return lpString ? static_cast<int>(std::wcslen(lpString)) : 0;
}

int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2) {
    if (!lpString1 || !lpString2)
        return lpString1 == lpString2 ? 0 : lpString1 ? 1 : -1;
    return qvp::CompareNoCase(lpString1, lpString2);
}

LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength) {
    if (!lpString1 || !lpString2)
        return nullptr;
    if (iMaxLength <= 0)
        return lpString1;
    int i = 0;
    // Copies at most iMaxLength - 1 characters and always terminates. With iMaxLength 1, only the
    // terminator is written.
    for (; i + 1 < iMaxLength && lpString2[i]; ++i)
        lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

} // extern "C"
