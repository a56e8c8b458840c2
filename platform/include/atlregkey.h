// ATL's registry key object: an owned HKEY with the value and subkey operations that callers use. Every
// operation answers the Win32 error code of the registry call.
#pragma once

#include "winreg.h"

#include <cwchar>

namespace ATL {

// CRegKey owns at most one HKEY, and copying is deleted so that the handle is closed only once.
// That happens through Close in the destructor, or, after Detach, by whoever took the handle.
class CRegKey {
public:
    CRegKey() noexcept = default;
    ~CRegKey() { Close(); }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    operator HKEY() const noexcept { return m_hKey; }

    LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
                DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
                LPSECURITY_ATTRIBUTES lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept {
        HKEY key = nullptr;
        // Open, like Create above, first opens the key into a local handle, and only on success
        // closes the held key and keeps the new one. So a failed call leaves the object holding
        // its previous key.
        LONG result = RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired, lpSecAttr,
                                      &key, lpdwDisposition);
        if (result == ERROR_SUCCESS) {
            Close();
            m_hKey = key;
        }
        return result;
    }
    LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept {
        HKEY key = nullptr;
        LONG result = RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &key);
        if (result == ERROR_SUCCESS) {
            Close();
            m_hKey = key;
        }
        return result;
    }
    // Close answers ERROR_SUCCESS when nothing is held. It clears m_hKey even when RegCloseKey
    // fails, so the handle is never closed twice.
    LONG Close() noexcept {
        LONG result = ERROR_SUCCESS;
        if (m_hKey) {
            result = RegCloseKey(m_hKey);
            m_hKey = nullptr;
        }
        return result;
    }
    // Detach hands the handle over without closing it; from then on the caller must close it.
    HKEY Detach() noexcept {
        HKEY key = m_hKey;
        m_hKey = nullptr;
        return key;
    }

    // *pnChars: the buffer's size in characters (terminator included) on entry, the characters written (or
    // needed, with ERROR_MORE_DATA) on exit. A value that is not text answers ERROR_INVALID_DATA.
    LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept {
        if (!pnChars)
            return ERROR_INVALID_PARAMETER;
        DWORD type = 0;
        // The size in characters becomes the byte count that the registry call expects: a buffer
        // of 10 characters gives 20 bytes. The count is zeroed first, so every failure reports 0
        // characters.
        DWORD bytes = static_cast<DWORD>(*pnChars * sizeof(WCHAR));
        *pnChars = 0;
        LONG result = RegQueryValueExW(m_hKey, pszValueName, nullptr, &type,
                                       reinterpret_cast<LPBYTE>(pszValue), &bytes);
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA)
            return result;
        // The type is checked after ERROR_MORE_DATA as well, so a non-text value answers
        // ERROR_INVALID_DATA even when the buffer was too small. The count includes any stored
        // terminator: "abc" stored with its terminator is 8 bytes, giving 4.
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return ERROR_INVALID_DATA;
        *pnChars = static_cast<ULONG>(bytes / sizeof(WCHAR));
        return result;
    }
    LONG SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType = REG_SZ) noexcept {
        if (!pszValue)
            return ERROR_INVALID_PARAMETER;
        // The terminator is stored as well: "abc" is written as 4 characters, 8 bytes.
        DWORD bytes = static_cast<DWORD>((wcslen(pszValue) + 1) * sizeof(WCHAR));
        return RegSetValueExW(m_hKey, pszValueName, 0, dwType, reinterpret_cast<const BYTE*>(pszValue),
                              bytes);
    }
    LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept {
        DWORD type = 0;
        DWORD value = 0;
        DWORD bytes = sizeof(value);
        LONG result =
            RegQueryValueExW(m_hKey, pszValueName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &bytes);
        if (result != ERROR_SUCCESS)
            return result;
        // A value larger than 4 bytes already failed above with ERROR_MORE_DATA. This rejects
        // other types and shorter data, and dwValue is left untouched on every failure.
        if (type != REG_DWORD || bytes != sizeof(value))
            return ERROR_INVALID_DATA;
        dwValue = value;
        return ERROR_SUCCESS;
    }
    LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept {
        return RegSetValueExW(m_hKey, pszValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                              sizeof(dwValue));
    }
    LONG SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept {
        return RegSetValueExW(m_hKey, pszValueName, 0, REG_BINARY, static_cast<const BYTE*>(pValue), nBytes);
    }
    LONG DeleteValue(LPCWSTR lpszValue) noexcept { return RegDeleteValueW(m_hKey, lpszValue); }
    LONG RecurseDeleteKey(LPCWSTR lpszKey) noexcept { return RegDeleteTreeW(m_hKey, lpszKey); }
    // pnNameLength is in characters: the buffer's size on entry, the name's length on exit.
    LONG EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength,
                 FILETIME* pftLastWriteTime = nullptr) noexcept {
        return RegEnumKeyExW(m_hKey, iIndex, pszName, pnNameLength, nullptr, nullptr, nullptr,
                             pftLastWriteTime);
    }

    HKEY m_hKey = nullptr;
};

} // namespace ATL
