// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
#pragma once

#include "winnt.h"
#include "winerror.h"

#ifndef CO_E_IIDSTRING
#define CO_E_IIDSTRING _HRESULT_TYPEDEF_(0x800401F4L)
#endif

extern "C" {

// Answers the characters written including the terminator (39), or 0 when cchMax is too small.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The text in memory from CoTaskMemAlloc, which CoTaskMemFree releases.
HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Reads a braced GUID text; bad text answers CO_E_CLASSSTRING (IIDFromString: E_INVALIDARG). A null
// text gives GUID_NULL.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);

} // extern "C"
