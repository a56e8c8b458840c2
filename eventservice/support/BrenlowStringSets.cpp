// The registry-backed string sets of Brenlow.
#include "BrenlowStringSets.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

using Qv::Shared::Verbose;

namespace Brenlow {

namespace {

HRESULT HrFromWin32(LONG code) {
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

} // namespace

HRESULT OpenCachedRegistryKey(CRegKey* key, DWORD options, const std::wstring& name) {
    static const char* const fn = "Brenlow::OpenCachedRegistryKey";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwOptions: %lu, sName: %s", options, name.c_str());
    if (!key) {
        hr = E_POINTER;
    } else {
        // A volatile creation makes every missing key of its path volatile, and no non-volatile key can
        // be created below a volatile one: the policy key, which also holds the non-volatile caches, is
        // made non-volatile first when it is missing, so that only the string sets are volatile.
        if (options & REG_OPTION_VOLATILE) {
            CRegKey policy;
            policy.Create(HKEY_LOCAL_MACHINE, kPolicyKeyPath, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ);
        }
        std::wstring path = kStringSetKeyPath;
        if (!name.empty())
            path += L"\\" + name;
        hr = HrFromWin32(key->Create(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, options, KEY_ALL_ACCESS));
    }
    return hr;
}

HRESULT ClearCachedRegistryKey(const std::wstring& name) {
    static const char* const fn = "Brenlow::ClearCachedRegistryKey";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"sName: %s", name.c_str());
    if (name.empty()) {
        hr = E_INVALIDARG;
    } else {
        CRegKey key;
        HRESULT hrOpen = OpenCachedRegistryKey(&key, REG_OPTION_VOLATILE, std::wstring());
        if (SUCCEEDED(hrOpen)) {
            LONG lResult = key.RecurseDeleteKey(name.c_str());
            GetLog()->Write(Verbose, fn, L"RecurseDeleteKey returns: %d", lResult);
        } else {
            GetLog()->Write(Verbose, fn, L"OpenCachedRegistryKey returns: 0x%08lX", hrOpen);
        }
    }
    return hr;
}

HRESULT AddCachedRegistryEntry(const wchar_t* setName, DWORD options, const std::wstring& member) {
    static const char* const fn = "Brenlow::AddCachedRegistryEntry";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"szName: %s, sMember: %s", setName ? setName : L"(null)",
                                member.c_str());
    if (!setName) {
        hr = E_POINTER;
    } else if (setName[0] == L'\0' || member.empty()) {
        hr = E_INVALIDARG;
    } else {
        // The member's key path below the set: its separators as they stand, but an empty part (a device
        // interface name begins with "\\?\\") cannot name a key; the full text is the key's value.
        std::wstring path(setName);
        size_t begin = 0;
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
    return hr;
}

HRESULT CopyRegToSetI(CRegKey& key, std::set<std::wstring>& members) {
    static const char* const fn = "Brenlow::CopyRegToSetI";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    for (DWORD index = 0;; ++index) {
        wchar_t name[kMaxSetTextChars + 1] = {};
        DWORD nameLength = kMaxSetTextChars + 1;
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
        if (lOpen != ERROR_SUCCESS)
            continue;
        wchar_t szValue[kMaxSetTextChars + 1] = {};
        ULONG chars = kMaxSetTextChars + 1;
        LONG lQuery = subkey.QueryStringValue(nullptr, szValue, &chars);
        szValue[kMaxSetTextChars] = L'\0';
        GetLog()->Write(Verbose, fn, L"QueryStringValue returns: %d, szValue: %s", lQuery,
                        lQuery == ERROR_SUCCESS ? szValue : L"");
        if (lQuery == ERROR_SUCCESS)
            members.insert(szValue);
        HRESULT hrSub = CopyRegToSetI(subkey, members);
        GetLog()->Write(Verbose, fn, L"CopyRegToSetI returns: 0x%08X", hrSub);
    }
    return hr;
}

} // namespace Brenlow
