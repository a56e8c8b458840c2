// Safe string functions: every result is terminated; a result that does not fit is cut and answered
// with STRSAFE_E_INSUFFICIENT_BUFFER.
#pragma once

#include "winnt.h"
#include "winerror.h"

#include <cstdarg>
#include <cstddef>

// Upper bound for the character counts (cchDest, cchMax) taken below: 2147483647 is 2^31 − 1, the
// largest signed 32-bit value, so a count within it also fits in an int.
#define STRSAFE_MAX_CCH 2147483647
// STRSAFE_E_INSUFFICIENT_BUFFER, STRSAFE_E_INVALID_PARAMETER and STRSAFE_E_END_OF_FILE are in winerror.h.

typedef WCHAR* STRSAFE_LPWSTR;
typedef const WCHAR* STRSAFE_LPCWSTR;
// Narrow forms, used by the four A functions at the end of the list.
typedef char* STRSAFE_LPSTR;
typedef const char* STRSAFE_LPCSTR;

extern "C" {

// Cch functions count pszDest in characters, terminator included: for WCHAR buf[260] pass 260, so
// at most 259 characters of text fit.
HRESULT WINAPI StringCchPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat, ...);
// Takes a va_list the caller has already started; va_start and va_end stay with the caller.
HRESULT WINAPI StringCchVPrintfW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszFormat,
                                 va_list argList);
HRESULT WINAPI StringCchCopyW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc);
// At most cchToCopy characters are taken from pszSrc, and the result is still bounded by cchDest.
HRESULT WINAPI StringCchCopyNW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc,
                               size_t cchToCopy);
// Appends after the text already in pszDest, so pszDest must hold a terminated text within cchDest
// characters before the call.
HRESULT WINAPI StringCchCatW(STRSAFE_LPWSTR pszDest, size_t cchDest, STRSAFE_LPCWSTR pszSrc);
// Writes the length without terminator to pcchLength, scanning at most cchMax characters.
HRESULT WINAPI StringCchLengthW(STRSAFE_LPCWSTR psz, size_t cchMax, size_t* pcchLength);

// Cb functions count pszDest in bytes: for WCHAR buf[260] pass sizeof(buf), that is 260 *
// sizeof(WCHAR).
HRESULT WINAPI StringCbPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat, ...);
HRESULT WINAPI StringCbVPrintfW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszFormat,
                                va_list argList);
HRESULT WINAPI StringCbCopyW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc);
HRESULT WINAPI StringCbCatW(STRSAFE_LPWSTR pszDest, size_t cbDest, STRSAFE_LPCWSTR pszSrc);
HRESULT WINAPI StringCbLengthW(STRSAFE_LPCWSTR psz, size_t cbMax, size_t* pcbLength);

HRESULT WINAPI StringCchPrintfA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszFormat, ...);
HRESULT WINAPI StringCchCopyA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc);
HRESULT WINAPI StringCchCatA(STRSAFE_LPSTR pszDest, size_t cchDest, STRSAFE_LPCSTR pszSrc);
HRESULT WINAPI StringCchLengthA(STRSAFE_LPCSTR psz, size_t cchMax, size_t* pcchLength);

} // extern "C"

// Each unsuffixed name maps to its W form; the A functions are reached only by their full names.
#define StringCchPrintf StringCchPrintfW
#define StringCchVPrintf StringCchVPrintfW
#define StringCchCopy StringCchCopyW
#define StringCchCopyN StringCchCopyNW
#define StringCchCat StringCchCatW
#define StringCchLength StringCchLengthW
#define StringCbPrintf StringCbPrintfW
#define StringCbVPrintf StringCbVPrintfW
#define StringCbCopy StringCbCopyW
#define StringCbCat StringCbCatW
#define StringCbLength StringCbLengthW
