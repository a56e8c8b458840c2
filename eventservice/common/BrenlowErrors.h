// Win32 errors as the service's HRESULTs: a failed call whose error reads 0 answers E_FAIL.
#pragma once

#include <windows.h>

inline HRESULT HrFromWin32(DWORD code) {
    return code == 0 ? E_FAIL : HRESULT_FROM_WIN32(code);
}

inline HRESULT HrFromLastError() {
    return HrFromWin32(GetLastError());
}
