/*
 * Reads one registry value by opening a subkey, querying the value, and closing the key through a
 * scope guard on every return path.
 */
#include "qvqReg.h"

#include "ScopeExit.h"

namespace Qv::Shared {

CqvqReg::CqvqReg() = default;

CqvqReg::~CqvqReg() = default;

LONG CqvqReg::qvqGetRegistry(HKEY hRootKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPDWORD pdwType,
                             LPBYTE pData, LPDWORD pcbData, REGSAM samExtra) {
    // A data buffer needs a size pointer. A null pData with a size pointer asks only for the size.
    if ((pData != nullptr && pcbData == nullptr) || hRootKey == nullptr || pszSubKey == nullptr)
        return ERROR_BAD_ARGUMENTS;

    HKEY hKey = nullptr;
    CScopeExit closeKey([&hKey] {
        if (hKey != nullptr)
            RegCloseKey(hKey);
    });

    // samExtra adds access bits, such as a registry view flag, to KEY_READ.
    LONG lResult = RegOpenKeyExW(hRootKey, pszSubKey, 0, KEY_READ | samExtra, &hKey);
    if (lResult != ERROR_SUCCESS) {
        // Keeps the guard from closing a handle that was never opened.
        hKey = nullptr;
        return lResult;
    }
    return RegQueryValueExW(hKey, pszValueName, nullptr, pdwType, pData, pcbData);
}

} // namespace Qv::Shared
