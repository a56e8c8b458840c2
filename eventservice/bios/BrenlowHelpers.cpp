// Free helpers of Brenlow.
#include "BrenlowHelpers.h"

#include <qvlog.h>

#include <cwctype>
#include <vector>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

namespace Brenlow {

namespace {

// ERROR_SUCCESS maps to S_OK and any other code to a Win32-facility HRESULT; for example, 5
// becomes 0x80070005.
HRESULT HrFromWin32(LONG code) {
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

// Both texts must be non-null. Letters are compared until either text ends, and the texts are
// equal only if both end together, so "YE" does not match "YES".
bool EqualsNoCase(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b)))
            return false;
    }
    return *a == *b;
}

} // namespace

// The VARIANTs are copied as plain structs, so the caller keeps ownership of their contents. A
// failing VarCmp, such as on arrays, just gives false while hr stays S_OK.
HRESULT CompareVariants(VARIANT a, VARIANT b, bool* bIdentical) {
    static const char* const fn = "Brenlow::CompareVariants";
    GetLog()->Write(TraceIn, fn, L"a.vt: 0x%4X, b.vt: 0x%4X", a.vt, b.vt);
    HRESULT hr = S_OK;
    if (!bIdentical) {
        hr = E_POINTER;
    } else if (a.vt != b.vt) {
        *bIdentical = false;
    } else {
        // Only texts ignore case, so "Wlan" and "WLAN" are identical.
        ULONG flags = a.vt == VT_BSTR ? NORM_IGNORECASE : 0;
        *bIdentical = VarCmp(&a, &b, LOCALE_SYSTEM_DEFAULT, flags) == static_cast<HRESULT>(VARCMP_EQ);
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Both lists are scanned in full, and since they are disjoint at most one entry matches. An empty
// text matches none.
HRESULT StringToBool(const wchar_t* text, bool* result) {
    static const char* const fn = "Brenlow::StringToBool";
    GetLog()->Write(TraceIn, fn, L"tf: %s, pResult: %p", text ? text : L"(null)", static_cast<void*>(result));
    static const wchar_t* const kTrue[] = {L"TRUE", L"ON", L"YES", L"1", L"YUP"};
    static const wchar_t* const kFalse[] = {L"FALSE", L"OFF", L"NO", L"0", L"NOPE"};
    // This stays the result when no entry matches.
    HRESULT hr = E_INVALIDARG;
    if (!text || !result) {
        GetLog()->Write(Verbose, fn, L"tf or pResult is NULL. Returning E_POINTER");
        hr = E_POINTER;
    } else {
        for (const wchar_t* t : kTrue) {
            if (EqualsNoCase(text, t)) {
                *result = true;
                hr = S_OK;
            }
        }
        for (const wchar_t* f : kFalse) {
            if (EqualsNoCase(text, f)) {
                *result = false;
                hr = S_OK;
            }
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// text is cleared first, so every failure leaves it empty. A node whose text is empty gives S_OK
// with an empty string.
HRESULT GetTextFromXmlNode(IXMLDOMNode* node, BSTR xpath, std::wstring* text) {
    static const char* const fn = "Brenlow::GetTextFromXmlNode";
    GetLog()->Write(TraceIn, fn, L"bstrXpath: %s", xpath ? xpath : L"(null)");
    HRESULT hr = S_OK;
    if (text)
        text->clear();
    if (!node || !xpath || SysStringLen(xpath) == 0 || !text) {
        GetLog()->Write(Verbose, fn, L"pxnode is NULL or bstrXpath is an empty string");
        hr = E_INVALIDARG;
    } else {
        CComPtr<IXMLDOMNode> selected;
        hr = node->selectSingleNode(xpath, &selected);
        // When nothing is selected, selectSingleNode answers S_FALSE; this is turned into a
        // failure so that callers can simply test FAILED.
        if (hr == S_FALSE || (SUCCEEDED(hr) && !selected)) {
            hr = E_INVALIDARG;
        } else if (SUCCEEDED(hr)) {
            CComBSTR value;
            hr = selected->get_text(&value);
            if (SUCCEEDED(hr) && value.Length() > 0)
                text->assign(value.m_str, value.Length());
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

HRESULT OpenCachedRegistryKey(CRegKey* key, DWORD options, const std::wstring& name) {
    static const char* const fn = "Brenlow::OpenCachedRegistryKey";
    GetLog()->Write(TraceIn, fn, L"dwOptions: %lu, sName: %s", options, name.c_str());
    HRESULT hr = S_OK;
    if (!key) {
        hr = E_POINTER;
    } else {
        // A volatile creation makes every missing key of its path volatile, and no non-volatile key can
        // be created below a volatile one: the policy key, which also holds the non-volatile caches, is
        // made non-volatile first when it is missing, so that only the string sets are volatile.
        if (options & REG_OPTION_VOLATILE) {
            // The result is not checked; if the policy key cannot be made, the creation below
            // reports the failure.
            CRegKey policy;
            policy.Create(HKEY_LOCAL_MACHINE, kPolicyKeyPath, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ);
        }
        std::wstring path = kStringSetKeyPath;
        if (!name.empty())
            path += L"\\" + name;
        // An existing key opens as it is; options affect only the keys this call creates.
        hr = HrFromWin32(key->Create(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, options, KEY_ALL_ACCESS));
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Failures to open the root or to delete the subtree are only logged, so hr is E_INVALIDARG for an
// empty name and S_OK otherwise.
HRESULT ClearCachedRegistryKey(const std::wstring& name) {
    static const char* const fn = "Brenlow::ClearCachedRegistryKey";
    GetLog()->Write(TraceIn, fn, L"sName: %s", name.c_str());
    HRESULT hr = S_OK;
    if (name.empty()) {
        hr = E_INVALIDARG;
    } else {
        CRegKey key;
        // The root is opened with the volatile option, so if it is missing it is created volatile.
        HRESULT hrOpen = OpenCachedRegistryKey(&key, REG_OPTION_VOLATILE, std::wstring());
        if (SUCCEEDED(hrOpen)) {
            LONG lResult = key.RecurseDeleteKey(name.c_str());
            GetLog()->Write(Verbose, fn, L"RecurseDeleteKey returns: %d", lResult);
        } else {
            GetLog()->Write(Verbose, fn, L"OpenCachedRegistryKey returns: 0x%08lX", hrOpen);
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

HRESULT AddCachedRegistryEntry(const wchar_t* setName, DWORD options, const std::wstring& member) {
    static const char* const fn = "Brenlow::AddCachedRegistryEntry";
    GetLog()->Write(TraceIn, fn, L"szName: %s, sMember: %s", setName ? setName : L"(null)", member.c_str());
    HRESULT hr = S_OK;
    if (!setName) {
        hr = E_POINTER;
    } else if (setName[0] == L'\0' || member.empty()) {
        hr = E_INVALIDARG;
    } else {
        // The member's key path below the set: its separators as they stand, but an empty part (a device
        // interface name begins with "\\?\\") cannot name a key; the full text is the key's value.
        std::wstring path(setName);
        size_t begin = 0;
        // For "A\B" (size 3): begin 0, end 1 gives "A"; begin 2, end 3 gives "B"; begin 4 ends the
        // loop. A leading "\\?\" adds only "?", because empty parts are skipped.
        while (begin <= member.size()) {
            size_t end = member.find(L'\\', begin);
            if (end == std::wstring::npos)
                end = member.size();
            if (end > begin)
                path += L"\\" + member.substr(begin, end - begin);
            begin = end + 1;
        }
        CRegKey key;
        hr = OpenCachedRegistryKey(&key, options, path);
        if (SUCCEEDED(hr))
            hr = HrFromWin32(key.SetStringValue(nullptr, member.c_str()));
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Walks subkeys depth-first and inserts each default string value. A subkey without one adds
// nothing but is still searched below. Errors inside subkeys are only logged, and the std::set
// drops duplicates.
HRESULT CopyRegToSetI(CRegKey& key, std::set<std::wstring>& members) {
    static const char* const fn = "Brenlow::CopyRegToSetI";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    for (DWORD index = 0;; ++index) {
        wchar_t name[kMaxSetTextChars + 1] = {};
        DWORD nameLength = kMaxSetTextChars + 1;
        // The buffer holds kMaxSetTextChars characters plus the terminator; a longer name ends the
        // walk with that error.
        LONG lEnumResult = key.EnumKey(index, name, &nameLength);
        if (lEnumResult == ERROR_NO_MORE_ITEMS) {
            GetLog()->Write(Verbose, fn, L"lEnumResult == ERROR_NO_MORE_ITEMS");
            break;
        }
        if (lEnumResult != ERROR_SUCCESS) {
            GetLog()->Write(Verbose, fn, L"Unexpected result from EnumKey: %d", lEnumResult);
            hr = HrFromWin32(lEnumResult);
            break;
        }
        CRegKey subkey;
        LONG lOpen = subkey.Open(key, name, KEY_READ | KEY_WRITE);
        GetLog()->Write(Verbose, fn, L"Open('%s') returns: %d", name, lOpen);
        // A subkey that cannot be opened is skipped together with everything below it.
        if (lOpen != ERROR_SUCCESS)
            continue;
        wchar_t szValue[kMaxSetTextChars + 1] = {};
        ULONG chars = kMaxSetTextChars + 1;
        // The capacity includes the terminator; a longer value fails and is not inserted, and the
        // next line keeps the buffer terminated either way.
        LONG lQuery = subkey.QueryStringValue(nullptr, szValue, &chars);
        szValue[kMaxSetTextChars] = L'\0';
        GetLog()->Write(Verbose, fn, L"QueryStringValue returns: %d, szValue: %s", lQuery,
                        lQuery == ERROR_SUCCESS ? szValue : L"");
        if (lQuery == ERROR_SUCCESS)
            members.insert(szValue);
        // A failure deeper down does not stop this level's enumeration.
        HRESULT hrSub = CopyRegToSetI(subkey, members);
        GetLog()->Write(Verbose, fn, L"CopyRegToSetI returns: 0x%08X", hrSub);
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

} // namespace Brenlow
