// Safe string functions of strsafe.h.
#include <strsafe.h>

#include "text/format.h"

#include <string>

namespace {

// Empties dest only when it is non-null and its size is 1 to STRSAFE_MAX_CCH, so the terminator
// lands inside the buffer; a caller that reads dest after a failure then sees an empty string. It
// always answers STRSAFE_E_INVALID_PARAMETER, so callers return it directly.
template <class C> HRESULT RefuseDest(C* dest, size_t cchDest) {
    if (dest && cchDest > 0 && cchDest <= STRSAFE_MAX_CCH)
        dest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
}

// The size range that every destination must meet before anything is written to it: at least one
// slot for the terminator and no more than STRSAFE_MAX_CCH.
bool ValidDest(const void* dest, size_t cchDest) {
    return dest && cchDest > 0 && cchDest <= STRSAFE_MAX_CCH;
}

template <class C> HRESULT Print(C* dest, size_t cchDest, const C* format, va_list args) {
    if (!ValidDest(dest, cchDest) || !format)
        return RefuseDest(dest, cchDest);
    int n = qvp::FormatTo(dest, cchDest, format, args);
    // A negative count from FormatTo is treated as a formatting failure, so dest is emptied rather
    // than left partly written.
    if (n < 0)
        return RefuseDest(dest, cchDest);
    // A result of n characters needs n + 1 slots with its terminator, so n equal to cchDest
    // already means truncation: formatting ten characters into ten slots answers
    // STRSAFE_E_INSUFFICIENT_BUFFER.
    return static_cast<size_t>(n) >= cchDest ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// Copies at most cchToCopy characters of src to dest[0..].
template <class C> HRESULT CopyAt(C* dest, size_t room, const C* src, size_t cchToCopy) {
    // Needs room of at least 1, because dest[i] is written even when nothing is copied. The checks
    // on dest in Copy and on its length in Cat ensure this.
    size_t i = 0;
    // The i + 1 < room test keeps the last slot for the terminator. Example: room 4 and src
    // "hello" copy "hel" and stop at i = 3.
    while (i < cchToCopy && src[i] && i + 1 < room) {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = 0;
    // The copy is truncated only when the loop stopped for lack of room while src still had
    // characters within the cchToCopy limit. In the "hello" example src[3] is 'l', so the result
    // is STRSAFE_E_INSUFFICIENT_BUFFER. Reaching src's terminator or the cchToCopy limit answers
    // S_OK.
    return i < cchToCopy && src[i] ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

template <class C> HRESULT Copy(C* dest, size_t cchDest, const C* src, size_t cchToCopy) {
    // A null src or an over-large cchToCopy empties dest, just as a bad destination does.
    if (!ValidDest(dest, cchDest) || !src || cchToCopy > STRSAFE_MAX_CCH)
        return RefuseDest(dest, cchDest);
    return CopyAt(dest, cchDest, src, cchToCopy);
}

template <class C> HRESULT Length(const C* text, size_t cchMax, size_t* length) {
    size_t n = 0;
    if (text && cchMax <= STRSAFE_MAX_CCH) {
        while (n < cchMax && text[n])
            ++n;
    }
    // n == cchMax means no terminator was found within cchMax characters, so the text counts as
    // invalid. With cchMax 0 this always holds, because n stays 0.
    if (!text || cchMax > STRSAFE_MAX_CCH || n == cchMax) {
        if (length)
            *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (length)
        *length = n;
    return S_OK;
}

template <class C> HRESULT Cat(C* dest, size_t cchDest, const C* src) {
    size_t used = 0;
    // Requiring dest's own terminator within cchDest makes used < cchDest, so CopyAt gets room of
    // at least 1. On failure here dest is left untouched instead of emptied.
    if (!ValidDest(dest, cchDest) || !src || FAILED(Length(dest, cchDest, &used)))
        return STRSAFE_E_INVALID_PARAMETER;
    // STRSAFE_MAX_CCH as the count lets only the remaining room and src's terminator end the copy.
    return CopyAt(dest + used, cchDest - used, src, STRSAFE_MAX_CCH);
}

constexpr size_t kMaxCb = static_cast<size_t>(STRSAFE_MAX_CCH) * sizeof(WCHAR);

size_t CchFromCb(size_t cb) {
    // Byte counts above kMaxCb become STRSAFE_MAX_CCH + 1, which ValidDest and Length then reject.
    // Odd counts round down: 7 bytes give 3 characters.
    return cb > kMaxCb ? static_cast<size_t>(STRSAFE_MAX_CCH) + 1 : cb / sizeof(WCHAR);
}

} // namespace

extern "C" {

HRESULT WINAPI StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                                 va_list argList) {
    return Print(pszDest, cchDest, pszFormat, argList);
}

HRESULT WINAPI StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT hr = Print(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}

HRESULT WINAPI StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT WINAPI StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc,
                               size_t cchToCopy) {
    return Copy(pszDest, cchDest, pszSrc, cchToCopy);
}

HRESULT WINAPI StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

HRESULT WINAPI StringCchLengthW(STRSAFE_LPCWSTR psz, size_t cchMax, size_t* pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

HRESULT WINAPI StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                                va_list argList) {
    return Print(pszDest, CchFromCb(cbDest), pszFormat, argList);
}

HRESULT WINAPI StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT hr = Print(pszDest, CchFromCb(cbDest), pszFormat, args);
    va_end(args);
    return hr;
}

HRESULT WINAPI StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) {
    return Copy(pszDest, CchFromCb(cbDest), pszSrc, STRSAFE_MAX_CCH);
}

HRESULT WINAPI StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc) {
    return Cat(pszDest, CchFromCb(cbDest), pszSrc);
}

HRESULT WINAPI StringCbLengthW(STRSAFE_LPCWSTR psz, size_t cbMax, size_t* pcbLength) {
    size_t cch = 0;
    // Length sets cch to 0 on failure, so pcbLength gets 0 bytes then. On success it gets twice
    // the character count.
    HRESULT hr = Length(psz, CchFromCb(cbMax), &cch);
    if (pcbLength)
        *pcbLength = cch * sizeof(WCHAR);
    return hr;
}

HRESULT WINAPI StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    HRESULT hr = Print(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return hr;
}

HRESULT WINAPI StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return Copy(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

HRESULT WINAPI StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc) {
    return Cat(pszDest, cchDest, pszSrc);
}

HRESULT WINAPI StringCchLengthA(STRSAFE_LPCSTR psz, size_t cchMax, size_t* pcchLength) {
    return Length(psz, cchMax, pcchLength);
}

} // extern "C"
