// Shell light-weight text helpers.
#include <windows.h>
#include <shlwapi.h>

#include "text/casing.h"

#include <cwchar>
#include <string_view>

extern "C" {

// Removes characters found in the set from both ends, then shifts the rest to the start with
// wmemmove because the ranges overlap. It answers FALSE when nothing was removed. The bounds keep
// the terminator away from wcschr, which would match it.
BOOL WINAPI StrTrimW(LPWSTR psz, LPCWSTR pszTrimChars) {
    if (!psz || !pszTrimChars)
        return FALSE;
    size_t length = std::wcslen(psz);
    size_t first = 0;
    while (first < length && std::wcschr(pszTrimChars, psz[first]))
        ++first;
    size_t last = length;
    while (last > first && std::wcschr(pszTrimChars, psz[last - 1]))
        --last;
    if (first == 0 && last == length)
        return FALSE;
    std::wmemmove(psz, psz + first, last - first);
    psz[last - first] = 0;
    return TRUE;
}

int WINAPI StrCmpIW(LPCWSTR psz1, LPCWSTR psz2) {
    // A null string sorts before any non-null one, and two nulls are equal.
    if (!psz1 || !psz2)
        return psz1 == psz2 ? 0 : psz1 ? 1 : -1;
    return qvp::CompareNoCase(psz1, psz2);
}

int WINAPI StrCmpNIW(LPCWSTR psz1, LPCWSTR psz2, int nChar) {
    // A count of 0 or less compares nothing and answers equal. Otherwise only the first nChar
    // characters of each string are compared.
    if (nChar <= 0)
        return 0;
    if (!psz1 || !psz2)
        return psz1 == psz2 ? 0 : psz1 ? 1 : -1;
    std::wstring_view a(psz1, wcsnlen(psz1, static_cast<size_t>(nChar)));
    std::wstring_view b(psz2, wcsnlen(psz2, static_cast<size_t>(nChar)));
    return qvp::CompareNoCase(a, b);
}

// Compares upper-cased characters from each start position and returns the first match. A null or
// empty search string gives nullptr.
LPWSTR WINAPI StrStrIW(LPCWSTR pszFirst, LPCWSTR pszSearch) {
    if (!pszFirst || !pszSearch || !*pszSearch)
        return nullptr;
    size_t n = std::wcslen(pszSearch);
    for (LPCWSTR p = pszFirst; *p; ++p) {
        size_t i = 0;
        while (i < n && p[i] && qvp::ToUpper(p[i]) == qvp::ToUpper(pszSearch[i]))
            ++i;
        if (i == n)
            return const_cast<LPWSTR>(p);
    }
    return nullptr;
}

} // extern "C"
