// Free helpers of Brenlow shared by the event container and the wireless code: a tolerant text-to-boolean
// parser, an XML text reader, a VARIANT comparison and the registry-backed string sets.
#pragma once

#include <BrenlowRegistryKeys.h>
#include <windows.h>
#include <atlbase.h>
#include <msxml2.h>
#include <oleauto.h>

#include <set>
#include <string>

namespace Brenlow {

// Largest name of a subkey and largest member text of a string set, in characters.
inline constexpr DWORD kMaxSetTextChars = 520;

// *bIdentical: same VARTYPE and VarCmp answers VARCMP_EQ (texts without regard to case); arrays never
// compare equal.
HRESULT CompareVariants(VARIANT a, VARIANT b, bool* bIdentical);

// "TRUE", "ON", "YES", "1", "YUP" and "FALSE", "OFF", "NO", "0", "NOPE" without regard to case; any other
// text answers E_INVALIDARG and leaves *result alone.
HRESULT StringToBool(const wchar_t* text, bool* result);

// The text of the single node at xpath below node; E_INVALIDARG when nothing is selected.
HRESULT GetTextFromXmlNode(IXMLDOMNode* node, BSTR xpath, std::wstring* text);

// Creates or opens the string-set key, or its subkey `name` when not empty, with all access.
HRESULT OpenCachedRegistryKey(CRegKey* key, DWORD options, const std::wstring& name);
// Deletes the set `name` with all its members; S_OK also when there was nothing to delete.
HRESULT ClearCachedRegistryKey(const std::wstring& name);
// Adds `member` to the set `setName`.
HRESULT AddCachedRegistryEntry(const wchar_t* setName, DWORD options, const std::wstring& member);
// Inserts the members found below an open key (recursively) into `members`.
HRESULT CopyRegToSetI(CRegKey& key, std::set<std::wstring>& members);

} // namespace Brenlow
