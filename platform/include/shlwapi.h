// Shell light-weight text helpers.
#pragma once

#include "winnt.h"
#include "winerror.h"

extern "C" {

// Removes the characters of pszTrimChars from both ends; TRUE when something was removed.
BOOL WINAPI StrTrimW(LPWSTR psz, LPCWSTR pszTrimChars);
// Comparisons without regard to case: negative, zero or positive.
int WINAPI StrCmpIW(LPCWSTR psz1, LPCWSTR psz2);
int WINAPI StrCmpNIW(LPCWSTR psz1, LPCWSTR psz2, int nChar);
// The first occurrence of pszSearch in pszFirst without regard to case, or NULL.
LPWSTR WINAPI StrStrIW(LPCWSTR pszFirst, LPCWSTR pszSearch);

} // extern "C"

#define StrTrim StrTrimW
#define StrCmpI StrCmpIW
#define StrCmpNI StrCmpNIW
#define StrStrI StrStrIW
