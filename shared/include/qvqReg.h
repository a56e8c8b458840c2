// Registry helper of the shared library.
#pragma once

#include <windows.h>

namespace Qv::Shared {

class CqvqReg {
public:
    CqvqReg();
    virtual ~CqvqReg();

    // Reads one registry value; answers the Windows error code (ERROR_MORE_DATA with the needed size when
    // the buffer is too small; a null data buffer asks for the size alone).
    LONG qvqGetRegistry(HKEY hRootKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPDWORD pdwType, LPBYTE pData,
                        LPDWORD pcbData, REGSAM samExtra);
};

} // namespace Qv::Shared
