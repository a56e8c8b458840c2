// The registry-backed string sets of Brenlow: named sets of texts kept as volatile keys below the string-set
// key of the policy key (Brenlow::kStringSetKeyPath), each member a key path whose default value is the text.
#pragma once

#include <BrenlowRegistryKeys.h>
#include <windows.h>
#include <atlbase.h>

#include <set>
#include <string>

namespace Brenlow {

// Largest name of a subkey and largest member text of a string set, in characters.
inline constexpr DWORD kMaxSetTextChars = 520;

// Creates or opens the string-set key, or its subkey `name` when not empty, with all access.
HRESULT OpenCachedRegistryKey(CRegKey* key, DWORD options, const std::wstring& name);
// Deletes the set `name` with all its members; S_OK also when there was nothing to delete.
HRESULT ClearCachedRegistryKey(const std::wstring& name);
// Adds `member` to the set `setName`.
HRESULT AddCachedRegistryEntry(const wchar_t* setName, DWORD options, const std::wstring& member);
// Inserts the members found below an open key (recursively) into `members`.
HRESULT CopyRegToSetI(CRegKey& key, std::set<std::wstring>& members);

} // namespace Brenlow
