// ATL's registrar of registry scripts, the module's script runner, its command-line helpers and the
// security descriptor of COM security.
#include "text/casing.h"
#include "text/utf8.h"

#include <atlmodule.h>

#include <cwctype>
#include <memory>

namespace ATL {

namespace {

// One word of a registry script; `quoted` keeps a quoted word from being read as a keyword such as
// NoRemove or '{'.
struct Token {
    std::wstring text;
    bool quoted = false;
};

// Splits a script into blank-separated words; '...' is one word ('' inside it is a quote).
bool Tokenize(const std::wstring& script, std::vector<Token>& tokens) {
    size_t i = 0;
    while (i < script.size()) {
        wchar_t c = script[i];
        if (std::iswspace(static_cast<wint_t>(c))) {
            ++i;
            continue;
        }
        Token token;
        // Inside quotes, a doubled quote stands for one quote character, so 'it''s' gives the
        // single token it's.
        if (c == L'\'') {
            token.quoted = true;
            ++i;
            bool closed = false;
            while (i < script.size()) {
                if (script[i] == L'\'') {
                    if (i + 1 < script.size() && script[i + 1] == L'\'') {
                        token.text += L'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                token.text += script[i++];
            }
            // A quote that is never closed fails the whole tokenization, and Run then returns
            // DISP_E_EXCEPTION.
            if (!closed)
                return false;
        } else {
            while (i < script.size() && !std::iswspace(static_cast<wint_t>(script[i])))
                token.text += script[i++];
        }
        tokens.push_back(std::move(token));
    }
    return true;
}

// Keywords match case-insensitively and only when unquoted, so 'val' in quotes is a key name.
bool Is(const Token& t, const wchar_t* word) {
    return !t.quoted && qvp::CompareNoCase(t.text, word) == 0;
}

// Maps a root name in short or long form, case-insensitively, to its predefined key. Any other
// name gives null, and ScriptRunner::Run then rejects the script.
HKEY RootKey(const std::wstring& name) {
    struct Root {
        const wchar_t* shortName;
        const wchar_t* longName;
        HKEY key;
    };
    const Root roots[] = {{L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                          {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                          {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                          {L"HKU", L"HKEY_USERS", HKEY_USERS}};
    for (const Root& r : roots) {
        if (qvp::CompareNoCase(name, r.shortName) == 0 || qvp::CompareNoCase(name, r.longName) == 0)
            return r.key;
    }
    return nullptr;
}

// The full path of a module; false when it cannot be read whole.
bool ModulePath(HMODULE hModule, std::wstring& path) {
    WCHAR buffer[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(hModule, buffer, MAX_PATH);
    // A length of MAX_PATH or more means the path was truncated, so it is refused rather than
    // used.
    if (length == 0 || length >= MAX_PATH)
        return false;
    path = buffer;
    return true;
}

// Turns a registry status into an HRESULT; for example ERROR_ACCESS_DENIED becomes
// HRESULT_FROM_WIN32(5).
HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

// Walks the token list once with m_pos as its cursor. With m_register set it creates keys and
// values; without it, it deletes what the same script describes.
class ScriptRunner {
public:
    ScriptRunner(std::vector<Token> tokens, bool reg) : m_tokens(std::move(tokens)), m_register(reg) {}

    // Each top-level block must be an unquoted root name followed by '{', for example HKCR { ...
    // }. Keys consumes the block through its closing '}'.
    HRESULT Run() {
        while (m_pos < m_tokens.size()) {
            HKEY root = RootKey(m_tokens[m_pos].text);
            if (!root || m_tokens[m_pos].quoted)
                return DISP_E_EXCEPTION;
            ++m_pos;
            if (!Expect(L"{"))
                return DISP_E_EXCEPTION;
            HRESULT hr = Keys(root, true);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

private:
    bool AtEnd() const { return m_pos >= m_tokens.size(); }
    bool Peek(const wchar_t* word) const { return !AtEnd() && Is(m_tokens[m_pos], word); }
    // Consumes the current token only when it is the expected unquoted word. On a mismatch m_pos
    // does not move.
    bool Expect(const wchar_t* word) {
        if (!Peek(word))
            return false;
        ++m_pos;
        return true;
    }

    // "= s 'text'" or "= d 'number'" after a name: the value's type and data.
    bool ValueAssignment(DWORD& type, std::vector<BYTE>& data) {
        if (!Expect(L"="))
            return false;
        if (AtEnd())
            return false;
        // The kind token and the value token are both taken before the kind is checked, so an
        // unknown kind still consumes two tokens before failing.
        const Token kind = m_tokens[m_pos++];
        if (AtEnd())
            return false;
        const Token value = m_tokens[m_pos++];
        if (Is(kind, L"s")) {
            type = REG_SZ;
            // REG_SZ data is the UTF-16 text plus its terminating zero: "ab" becomes 6 bytes.
            data.assign(reinterpret_cast<const BYTE*>(value.text.c_str()),
                        reinterpret_cast<const BYTE*>(value.text.c_str() + value.text.size() + 1));
            return true;
        }
        if (Is(kind, L"d")) {
            wchar_t* end = nullptr;
            // Base 0 follows C prefixes: "0x10" reads as 16, and "010" as 8. Any trailing
            // character, as in "12a", rejects the value.
            unsigned long number = std::wcstoul(value.text.c_str(), &end, 0);
            if (!end || *end != L'\0')
                return false;
            DWORD dw = static_cast<DWORD>(number);
            type = REG_DWORD;
            data.assign(reinterpret_cast<const BYTE*>(&dw), reinterpret_cast<const BYTE*>(&dw + 1));
            return true;
        }
        return false;
    }

    static HRESULT SetValue(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
        return FromStatus(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())));
    }

    // Counts as false both when the key has no subkeys and when the query fails.
    static bool HasSubkeys(HKEY key) {
        DWORD subkeys = 0;
        return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
               subkeys != 0;
    }

    // The keys and values inside braces of `parent` (null: the key does not exist when unregistering).
    HRESULT Keys(HKEY parent, bool parentKept) {
        // Reads entries until the '}' that closes this block. An optional NoRemove or ForceRemove
        // flag comes first, then either a val entry or a subkey name.
        while (!AtEnd() && !Peek(L"}")) {
            bool noRemove = false, forceRemove = false;
            if (Expect(L"NoRemove"))
                noRemove = true;
            else if (Expect(L"ForceRemove"))
                forceRemove = true;
            if (Expect(L"val")) {
                if (AtEnd())
                    return DISP_E_EXCEPTION;
                std::wstring name = m_tokens[m_pos++].text;
                DWORD type = 0;
                std::vector<BYTE> data;
                if (!ValueAssignment(type, data))
                    return DISP_E_EXCEPTION;
                // On unregister, values are deleted only when the enclosing key is kept (a
                // NoRemove key, or a root). Keys that are not kept are removed whole, values
                // included, further down.
                if (parent && m_register) {
                    HRESULT hr = SetValue(parent, name.c_str(), type, data);
                    if (FAILED(hr))
                        return hr;
                } else if (parent && parentKept) {
                    RegDeleteValueW(parent, name.c_str());
                }
                continue;
            }
            if (AtEnd())
                return DISP_E_EXCEPTION;
            // The subkey name; an optional "= s 'text'" or "= d 'n'" after it sets the key's
            // default value.
            std::wstring name = m_tokens[m_pos++].text;
            DWORD type = 0;
            std::vector<BYTE> data;
            bool hasDefault = false;
            if (Peek(L"=")) {
                if (!ValueAssignment(type, data))
                    return DISP_E_EXCEPTION;
                hasDefault = true;
            }
            HKEY key = nullptr;
            // A null parent means the key does not exist during unregister. The nested block is
            // then only parsed, so the cursor still advances past it.
            if (parent) {
                if (m_register) {
                    // ForceRemove on register deletes any existing tree first, so the key is
                    // rebuilt only from the script.
                    if (forceRemove)
                        RegDeleteTreeW(parent, name.c_str());
                    LSTATUS status = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                     nullptr, &key, nullptr);
                    if (status != ERROR_SUCCESS)
                        return FromStatus(status);
                    if (hasDefault) {
                        HRESULT hr = SetValue(key, nullptr, type, data);
                        if (FAILED(hr)) {
                            RegCloseKey(key);
                            return hr;
                        }
                    }
                } else if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
                    key = nullptr;
                }
            }
            HRESULT hr = S_OK;
            // Children get this key's NoRemove flag as their parentKept, which decides whether
            // their values are deleted one by one on unregister.
            if (Expect(L"{")) {
                hr = Keys(key, noRemove);
            }
            if (key) {
                // On unregister a key is removed when it is not NoRemove and either is ForceRemove
                // or has no subkeys left after its children ran. A key that still holds other
                // subkeys survives.
                bool remove = !m_register && !noRemove && (forceRemove || !HasSubkeys(key));
                RegCloseKey(key);
                // The tree is deleted only after the handle is closed and only when the nested
                // block succeeded.
                if (remove && SUCCEEDED(hr))
                    RegDeleteTreeW(parent, name.c_str());
            }
            if (FAILED(hr))
                return hr;
        }
        // A block must end with '}'; reaching the end of the tokens first fails with
        // DISP_E_EXCEPTION.
        return Expect(L"}") ? S_OK : DISP_E_EXCEPTION;
    }

    std::vector<Token> m_tokens;
    bool m_register;
    size_t m_pos = 0;
};

} // namespace

// Duplicates are kept. Run uses the first match, so the entry added earliest wins.
HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
    if (!key || !item)
        return E_INVALIDARG;
    m_replacements.emplace_back(key, item);
    return S_OK;
}

HRESULT CRegObject::ClearReplacements() {
    m_replacements.clear();
    return S_OK;
}

// Tokenizes first, then substitutes, so replaced text with blanks or quotes stays inside one token
// and keeps that token's quoted flag.
HRESULT CRegObject::Run(const std::wstring& script, bool bRegister) {
    std::vector<Token> tokens;
    if (!Tokenize(script, tokens))
        return DISP_E_EXCEPTION;
    // %NAME% is replaced inside every word; %% is one percent sign.
    for (Token& token : tokens) {
        std::wstring out;
        const std::wstring& in = token.text;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] != L'%') {
                out += in[i];
                continue;
            }
            // A '%' with no closing '%' in the same token fails the whole script.
            size_t end = in.find(L'%', i + 1);
            if (end == std::wstring::npos)
                return DISP_E_EXCEPTION;
            std::wstring name = in.substr(i + 1, end - i - 1);
            // "%%" gives one '%': "100%%" becomes "100%". A name with no replacement fails the
            // script.
            if (name.empty()) {
                out += L'%';
            } else {
                bool found = false;
                for (const auto& [key, item] : m_replacements) {
                    if (qvp::CompareNoCase(key, name) == 0) {
                        out += item;
                        found = true;
                        break;
                    }
                }
                if (!found)
                    return DISP_E_EXCEPTION;
            }
            // Moves to the closing '%'; the loop's ++i then resumes after it.
            i = end;
        }
        token.text = std::move(out);
    }
    return ScriptRunner(std::move(tokens), bRegister).Run();
}

HRESULT CRegObject::ResourceRegister(HMODULE hModule, UINT id, BOOL bRegister) {
    HRSRC found = FindResourceW(hModule, MAKEINTRESOURCEW(id), L"REGISTRY");
    if (!found)
        return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    HGLOBAL loaded = LoadResource(hModule, found);
    // LoadResource or LockResource giving null ends with E_FAIL.
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!bytes)
        return E_FAIL;
    // The resource is read as UTF-8 over exactly SizeofResource bytes, so it needs no terminating
    // zero.
    std::wstring script = qvp::utf8::ToWide(std::string_view(bytes, SizeofResource(hModule, found)));
    return Run(script, bRegister != FALSE);
}

HRESULT CAtlModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY* pMapEntries) {
    CRegObject registrar;
    std::wstring module;
    if (!ModulePath(m_hInstResource, module))
        return E_FAIL;
    // MODULE is quoted only when the path has a blank: C:\Program Files\x.dll becomes "C:\Program
    // Files\x.dll" with quotes, while MODULE_RAW stays bare.
    std::wstring quoted = module.find(L' ') != std::wstring::npos ? L"\"" + module + L"\"" : module;
    registrar.AddReplacement(L"MODULE", quoted.c_str());
    registrar.AddReplacement(L"MODULE_RAW", module.c_str());
    HRESULT hr = AddCommonRGSReplacements(&registrar);
    if (FAILED(hr))
        return hr;
    // MODULE and MODULE_RAW are added first, so map entries with those names never override them.
    // A null pMapEntries adds nothing, and the loop stops at the first entry whose szKey is null.
    for (_ATL_REGMAP_ENTRY* entry = pMapEntries; entry && entry->szKey; ++entry)
        registrar.AddReplacement(entry->szKey, entry->szData);
    return registrar.ResourceRegister(m_hInstResource, nResID, bRegister);
}

// Returns the position just after the first character of p1 that appears in p2: FindOneOf(L"app
// /RegServer", L"-/") points at "RegServer". If no character matches, or either argument is null,
// it returns null.
LPCWSTR CAtlModule::FindOneOf(LPCWSTR p1, LPCWSTR p2) {
    if (!p1 || !p2)
        return nullptr;
    for (; *p1; ++p1) {
        for (LPCWSTR p = p2; *p; ++p) {
            if (*p1 == *p)
                return p1 + 1;
        }
    }
    return nullptr;
}

// Compares case-insensitively up to the first NUL, blank or tab in either string. "regserver
// extra" equals "RegServer", and "Reg" is less than "RegServer", giving -1.
int CAtlModule::WordCmpI(LPCWSTR psz1, LPCWSTR psz2) {
    auto ends = [](wchar_t c) { return c == L'\0' || c == L' ' || c == L'\t'; };
    wchar_t c1 = qvp::ToUpper(*psz1);
    wchar_t c2 = qvp::ToUpper(*psz2);
    while (!ends(c1) && c1 == c2) {
        c1 = qvp::ToUpper(*++psz1);
        c2 = qvp::ToUpper(*++psz2);
    }
    if (ends(c1) && ends(c2))
        return 0;
    return c1 < c2 ? -1 : 1;
}

// ---- CSecurityDescriptor --------------------------------------------------------------------------------

HRESULT CSecurityDescriptor::Initialize() {
    // Clears all entries first, so a failed Initialize leaves an empty, uninitialized descriptor
    // that Allow refuses.
    m_entries.clear();
    m_acl.clear();
    m_bInitialized = false;
    if (!InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION)) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    m_bInitialized = true;
    return S_OK;
}

HRESULT CSecurityDescriptor::InitializeFromProcessToken(BOOL) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    DWORD length = 0;
    // This first call passes no buffer and only learns the size of the token's user information. A
    // size of zero gives E_FAIL; otherwise the result is a freshly initialized empty descriptor.
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    CloseHandle(token);
    if (length == 0)
        return E_FAIL;
    return Initialize();
}

// Initialize must have succeeded first. The SID bytes are copied, so the caller's SID need not
// outlive the call.
HRESULT CSecurityDescriptor::Allow(PSID pSid, DWORD dwAccessMask) {
    if (!m_bInitialized)
        return E_UNEXPECTED;
    if (!pSid || !IsValidSid(pSid))
        return E_INVALIDARG;
    const BYTE* bytes = static_cast<const BYTE*>(pSid);
    m_entries.emplace_back(std::vector<BYTE>(bytes, bytes + GetLengthSid(pSid)), dwAccessMask);
    HRESULT hr = RebuildDacl();
    // The new entry is dropped when the DACL cannot be rebuilt, so m_entries keeps matching the
    // DACL already set in m_sd.
    if (FAILED(hr))
        m_entries.pop_back();
    return hr;
}

HRESULT CSecurityDescriptor::RebuildDacl() {
    DWORD size = sizeof(ACL);
    for (const auto& [sid, mask] : m_entries)
        size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
    std::vector<BYTE> acl(size);
    auto* pAcl = reinterpret_cast<PACL>(acl.data());
    auto fail = [] {
        DWORD error = GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    };
    if (!InitializeAcl(pAcl, size, ACL_REVISION))
        return fail();
    for (auto& [sid, mask] : m_entries) {
        if (!AddAccessAllowedAce(pAcl, ACL_REVISION, mask, sid.data()))
            return fail();
    }
    // The descriptor stores a pointer to this buffer. Moving it into m_acl keeps the same storage
    // alive, and only then is the previous ACL freed.
    if (!SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE))
        return fail();
    m_acl = std::move(acl);
    return S_OK;
}

} // namespace ATL

namespace ATL {

namespace {

// Loads the type library stored in the module's own file and returns that file's path for
// registration.
HRESULT LoadModuleTypeLib(HMODULE hModule, std::wstring& path, ITypeLib** ppLib) {
    if (!ModulePath(hModule, path))
        return E_FAIL;
    return LoadTypeLib(path.c_str(), ppLib);
}

} // namespace

HRESULT AtlRegisterTypeLib(HMODULE hModule, LPCOLESTR) {
    std::wstring path;
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadModuleTypeLib(hModule, path, &lib);
    if (FAILED(hr))
        return hr;
    // Registers the library with the module path as its location and no help directory.
    hr = RegisterTypeLib(lib, path.c_str(), nullptr);
    lib->Release();
    return hr;
}

HRESULT AtlUnRegisterTypeLib(HMODULE hModule, LPCOLESTR) {
    std::wstring path;
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadModuleTypeLib(hModule, path, &lib);
    if (FAILED(hr))
        return hr;
    // The attributes read from the loaded library give the exact GUID, version, LCID and platform
    // to unregister. They are released before the library itself.
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
    return hr;
}

} // namespace ATL

namespace ATL {

HRESULT AtlGetTypeInfo(const void* addressInModule, const GUID& libid, WORD wMajor, WORD wMinor, REFIID iid,
                       ITypeInfo** ppTInfo) {
    if (!ppTInfo)
        return E_POINTER;
    *ppTInfo = nullptr;
    ITypeLib* lib = nullptr;
    HRESULT hr;
    // A registered libid is loaded with LCID 0. GUID_NULL instead takes the library of the module
    // that contains addressInModule, found without adding a module reference.
    if (libid != GUID_NULL) {
        hr = LoadRegTypeLib(libid, wMajor, wMinor, 0, &lib);
    } else {
        HMODULE module = nullptr;
        std::wstring path;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  static_cast<LPCWSTR>(addressInModule), &module))
            return TYPE_E_CANTLOADLIBRARY;
        hr = LoadModuleTypeLib(module, path, &lib);
    }
    if (FAILED(hr))
        return hr;
    ITypeInfo* info = nullptr;
    hr = lib->GetTypeInfoOfGuid(iid, &info);
    lib->Release();
    if (FAILED(hr))
        return hr;
    // A dual interface's GUID names its dispatch side; its methods are called through the vtable side.
    HREFTYPE ref = 0;
    ITypeInfo* vtable = nullptr;
    // GetRefTypeOfImplType(-1) succeeds only for a dual interface's dispatch description. In that
    // case the vtable description replaces it; otherwise `info` is returned unchanged.
    if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
        SUCCEEDED(info->GetRefTypeInfo(ref, &vtable))) {
        info->Release();
        info = vtable;
    }
    *ppTInfo = info;
    return S_OK;
}

} // namespace ATL
