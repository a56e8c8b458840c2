// GUID texts and the hexadecimal reader.
#pragma once

#include <windows.h>
#include <atlstr.h>

namespace QVVOSK::Common {

HRESULT GuidToString(const GUID& guid, CStringW& text);
HRESULT GetGuidFromDevicePath(const CStringW& sClassGuid, const CStringW& sDevicePath, CStringW& sGuidData);
HRESULT xtodw(LPCWSTR szHex, size_t cchMax, DWORD* pResult);

} // namespace QVVOSK::Common
