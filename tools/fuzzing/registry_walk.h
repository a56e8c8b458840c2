// Support of the registry fuzz targets: the whole registry below a key read through the registry API, every
// value and every subkey, as a program that walks it does; and one value written.
#pragma once

#include <windows.h>

#include <cstdlib>

namespace qvfuzz {

inline void WalkRegistry(HKEY key, unsigned depth = 0) {
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameLength = 256;
        BYTE data[512];
        DWORD dataSize = sizeof data, type = 0;
        LONG rc = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &dataSize);
        if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA)
            break;
    }
    if (depth > 520)
        return;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        // The readers refuse a file that names a key with nothing or with NUL first: such a name reaching the
        // registry API is a fault (opening it would open the key itself again).
        if (nameLength == 0 || name[0] == L'\0')
            std::abort();
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            WalkRegistry(sub, depth + 1);
            RegCloseKey(sub);
        }
    }
}

// Writes one value into a volatile key of HKEY_CURRENT_USER (where the registry can be written at all).
inline void WriteOneValue() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Fuzz", 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
        DWORD one = 1;
        RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        RegCloseKey(key);
    }
}

} // namespace qvfuzz
