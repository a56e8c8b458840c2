// The hotkey controller's per-user settings under the ScreenControl key (HKEY_CURRENT_USER) and its policy
// twin (HKEY_LOCAL_MACHINE).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace Hotkey::LumoController {

inline constexpr const wchar_t* kScreenControlKey = L"SOFTWARE\\Morvane\\Ondrel\\ScreenControl";
inline constexpr const wchar_t* kScreenControlPolicyKey =
    L"SOFTWARE\\Policies\\Morvane\\Ondrel\\ScreenControl";

inline constexpr const wchar_t* kAutomaticScreenRotationEnabled = L"AutomaticScreenRotationEnabled";
inline constexpr const wchar_t* kTabletModeEnabled = L"TabletModeEnabled";

// Whether the value exists under the ScreenControl key of the root (HKEY_CURRENT_USER or, for the policy
// twin, HKEY_LOCAL_MACHINE).
bool ScreenControlValueExists(HKEY hRoot, const wchar_t* pszName);
// The DWORD of a value; nothing when the value is missing or not a REG_DWORD.
std::optional<DWORD> ReadScreenControlDword(HKEY hRoot, const wchar_t* pszName);
// The text of a REG_SZ or REG_EXPAND_SZ value; nothing when missing or of another type.
std::optional<std::wstring> ReadScreenControlText(HKEY hRoot, const wchar_t* pszName);
// Writes under the user's key (created when missing); answers the registry's error code.
LONG WriteScreenControlDword(const wchar_t* pszName, DWORD dwValue);
LONG WriteScreenControlText(const wchar_t* pszName, const wchar_t* pszValue);

} // namespace Hotkey::LumoController
