// Registry access under the ScreenControl key.
#include "ScreenControl.h"

#include <ScopeExit.h>

#include <vector>

namespace Hotkey::LumoController {

namespace {

// Picks the subkey by root: HKEY_LOCAL_MACHINE gets the policy key, and any other root
// (HKEY_CURRENT_USER included) gets the user key.
const wchar_t* KeyOf(HKEY hRoot) {
    return hRoot == HKEY_LOCAL_MACHINE ? kScreenControlPolicyKey : kScreenControlKey;
}

// Reads a value's type and bytes with KEY_READ; false when the key or the value is missing.
bool ReadValue(HKEY hRoot, const wchar_t* pszName, DWORD& type, std::vector<BYTE>& data) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, KeyOf(hRoot), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    CScopeExit closeKey([hKey] { RegCloseKey(hKey); });
    // The first query learns the size and the second reads into a buffer of that size; if the
    // value grows in between, the read answers ERROR_MORE_DATA and the loop asks for the size
    // again, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExW(hKey, pszName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return false;
        data.assign(size, 0);
        LONG result = RegQueryValueExW(hKey, pszName, nullptr, &type, data.data(), &size);
        if (result == ERROR_SUCCESS) {
            // On success the second call leaves in size the bytes actually written, which can be
            // fewer than the buffer held.
            data.resize(size);
            return true;
        }
        if (result != ERROR_MORE_DATA)
            return false;
    }
    // Three ERROR_MORE_DATA answers in a row end as a failed read.
    return false;
}

// Writes only go to the user's key under HKEY_CURRENT_USER, never to the policy twin; the key is
// opened or created, and closed again, on every write.
LONG WriteValue(const wchar_t* pszName, DWORD type, const BYTE* data, DWORD size) {
    HKEY hKey = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CURRENT_USER, kScreenControlKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_READ | KEY_WRITE, nullptr, &hKey, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    CScopeExit closeKey([hKey] { RegCloseKey(hKey); });
    return RegSetValueExW(hKey, pszName, 0, type, data, size);
}

} // namespace

bool ScreenControlValueExists(HKEY hRoot, const wchar_t* pszName) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, KeyOf(hRoot), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    CScopeExit closeKey([hKey] { RegCloseKey(hKey); });
    // Null type, data and size pointers make this a pure existence test: a value of any type and
    // length counts.
    return RegQueryValueExW(hKey, pszName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::optional<DWORD> ReadScreenControlDword(HKEY hRoot, const wchar_t* pszName) {
    DWORD type = 0;
    std::vector<BYTE> data;
    // A REG_DWORD whose length is not exactly four bytes is treated like a missing value.
    if (!ReadValue(hRoot, pszName, type, data) || type != REG_DWORD || data.size() != sizeof(DWORD))
        return std::nullopt;
    DWORD value = 0;
    memcpy(&value, data.data(), sizeof(value));
    return value;
}

std::optional<std::wstring> ReadScreenControlText(HKEY hRoot, const wchar_t* pszName) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(hRoot, pszName, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // The stored text may or may not carry its terminator; it ends at the first one.
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    // For example, 10 bytes holding "True" plus its terminator give five characters, and the cut
    // at the first null leaves "True"; an odd trailing byte is already dropped by the division
    // above.
    if (auto end = text.find(L'\0'); end != std::wstring::npos)
        text.resize(end);
    return text;
}

LONG WriteScreenControlDword(const wchar_t* pszName, DWORD dwValue) {
    return WriteValue(pszName, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
}

LONG WriteScreenControlText(const wchar_t* pszName, const wchar_t* pszValue) {
    // The length counts the terminator: "False" is written as (5 + 1) * 2 = 12 bytes.
    return WriteValue(pszName, REG_SZ, reinterpret_cast<const BYTE*>(pszValue),
                      static_cast<DWORD>((wcslen(pszValue) + 1) * sizeof(wchar_t)));
}

} // namespace Hotkey::LumoController
