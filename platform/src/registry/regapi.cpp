// The registry functions of the Win32 API over the machine's hive, with the access the caller's account
// holds.
#include "registry/access.h"
#include "registry/hive.h"

#include <sim/faults.h>

#include <cstdlib>
#include <cstring>

namespace qvp::reg {
namespace {

// The key behind a handle: a predefined key (with the rights the caller's account holds on it) or a key
// handle of this process.
LONG Resolve(HKEY handle, OpenKey& out) {
    if (!handle)
        return ERROR_INVALID_HANDLE;
    // Predefined keys are not in the handle table, so their access is worked out again from the
    // current caller's rights on each call, not kept from an earlier one.
    if (PredefinedPath(handle, out.path)) {
        out.access = AllowedAccess(CurrentCaller(), out.path);
        return ERROR_SUCCESS;
    }
    // Any other handle must be in the hive's handle table, so a closed or unknown handle gives
    // ERROR_INVALID_HANDLE.
    return TheHive().LookupHandle(handle, out) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Resolves a handle and a subkey text into one path.
LONG ResolvePath(HKEY handle, LPCWSTR subKey, OpenKey& out) {
    // The access stays what Resolve found for the handle's own key and is not checked again for
    // the longer path. Callers that need rights on the subkey check them under the lock
    // themselves.
    if (LONG rc = Resolve(handle, out))
        return rc;
    Path parts;
    if (LONG rc = SplitSubKey(subKey, parts))
        return rc;
    // The parts SplitSubKey gives are appended after the handle's path, so an empty subkey leaves
    // the handle's own path.
    out.path.insert(out.path.end(), parts.begin(), parts.end());
    return ERROR_SUCCESS;
}

// The key of an open handle inside a Read or Write, checking the handle's access.
LONG KeyOf(Key& root, const OpenKey& open, REGSAM needed, Key*& key) {
    // Every bit of `needed` must be held, not just one of them.
    if ((open.access & needed) != needed)
        return ERROR_ACCESS_DENIED;
    // A handle keeps a path, not a key, so the key is looked up again under the lock. If it was
    // deleted after the handle was opened, the call gives ERROR_KEY_DELETED.
    key = Hive::Find(root, open.path);
    return key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// Runs `f(key)` inside a Read on the key behind an open handle that holds `needed` access.
template <class F> LONG ReadKey(HKEY handle, REGSAM needed, F&& f) {
    OpenKey open;
    if (LONG rc = Resolve(handle, open))
        return rc;
    // The lambda's code becomes the call's result, and `f` runs only once the access check and the
    // lookup have passed.
    return TheHive().Read([&](Key& root) -> LONG {
        Key* key = nullptr;
        if (LONG rc = KeyOf(root, open, needed, key))
            return rc;
        return f(key);
    });
}

// Runs `f(key)` inside a Write on the key behind an open handle that holds `needed` access.
template <class F> LONG WriteKey(HKEY handle, REGSAM needed, F&& f) {
    OpenKey open;
    if (LONG rc = Resolve(handle, open))
        return rc;
    // This works as ReadKey does, but under Write, for callers that change the key or its values.
    return TheHive().Write([&](Key& root) -> LONG {
        Key* key = nullptr;
        if (LONG rc = KeyOf(root, open, needed, key))
            return rc;
        return f(key);
    });
}

// A null name and an empty name both become the empty view, so they find the same value.
std::wstring_view ValueName(LPCWSTR name) {
    return name ? std::wstring_view(name) : std::wstring_view();
}

// Copies value data out as RegQueryValueEx does: a null buffer asks for the size.
LONG CopyData(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size) {
    // With no size pointer nothing is copied, even when a buffer is given. Callers that take a
    // buffer refuse a missing size before this point.
    if (!size)
        return ERROR_SUCCESS;
    auto needed = static_cast<DWORD>(data.size());
    if (buffer) {
        // A buffer that is too small is left untouched and told the size it needs. For example, 10
        // bytes of data into `*size == 8` gives ERROR_MORE_DATA with `*size` set to 10.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        // Empty data skips memcpy, so a buffer pointer is never used for zero bytes.
        if (needed)
            std::memcpy(buffer, data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

// Deleting a hive's root (HKEY_LOCAL_MACHINE\SOFTWARE, a user's hive) is refused.
bool IsProtected(const Path& path) {
    // A path of one or two parts counts as protected, and three or more parts may be deleted.
    return path.size() <= 2;
}

// %NAME% replaced by the value of the variable in the process's environment, as ExpandEnvironmentStrings
// does.
std::wstring Expand(const std::wstring& text) {
    // Called with no buffer, ExpandEnvironmentStringsW answers the number of characters needed,
    // the terminator included.
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    std::wstring out(needed, L'\0');
    // The second call must fill exactly the counted length. A failure (0), or a different count
    // because the environment changed between the two calls, keeps the text unexpanded.
    if (needed == 0 || ExpandEnvironmentStringsW(text.c_str(), out.data(), needed) != needed)
        return text; // nothing to expand with: left as written
    // This drops the counted terminator. For example, a text that expands to "abc" gives `needed
    // == 4` and is resized to 3.
    out.resize(needed - 1);
    return out;
}

std::vector<BYTE> StringBytes(const std::wstring& text) {
    // The terminator is stored too: "ab" gives (2+1)*2 = 6 bytes.
    std::vector<BYTE> bytes((text.size() + 1) * sizeof(WCHAR));
    // c_str() guarantees a terminator, so copying size()+1 characters stays inside the string.
    std::memcpy(bytes.data(), text.c_str(), bytes.size());
    return bytes;
}

// Value data of a string type as characters (a partial last character is padded with zeros).
std::wstring StringChars(const std::vector<BYTE>& data) {
    // Byte counts are rounded up to whole characters: 5 bytes give 3 characters, and the last
    // character's unused byte stays zero.
    std::wstring text((data.size() + sizeof(WCHAR) - 1) / sizeof(WCHAR), L'\0');
    if (!data.empty())
        std::memcpy(text.data(), data.data(), data.size());
    return text;
}

// Types not listed get 0, so GetValueData refuses them under every filter with
// ERROR_UNSUPPORTED_TYPE.
DWORD TypeFilterBit(DWORD type) {
    switch (type) {
    case REG_NONE:
        return RRF_RT_REG_NONE;
    case REG_SZ:
        return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
        return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
        return RRF_RT_REG_BINARY;
    case REG_DWORD:
        return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
        return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
        return RRF_RT_REG_QWORD;
    default:
        return 0;
    }
}

// What RegGetValue answers for a stored value: strings terminated, REG_EXPAND_SZ expanded into a REG_SZ
// unless RRF_NOEXPAND is given, and the type checked against the filter.
LONG GetValueData(const Value& value, DWORD flags, DWORD& type, std::vector<BYTE>& data) {
    // These are copies, so the terminators and expansion below never change the stored value.
    type = value.type;
    data = value.data;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto text = StringChars(data);
        // c_str() cuts the text at its first NUL, so the terminator and anything after it are not
        // passed to Expand.
        if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
            text = Expand(std::wstring(text.c_str()));
            type = REG_SZ;
        } else if (type == REG_MULTI_SZ) {
            // A REG_MULTI_SZ is made to end in two NULs. "a\0b" becomes "a\0b\0\0" through the two
            // pushes, and then the pop leaves "a\0b\0". An empty one becomes "\0\0", and the pop
            // leaves "\0".
            if (text.empty() || text.back() != L'\0')
                text.push_back(L'\0');
            if (text.size() < 2 || text[text.size() - 2] != L'\0')
                text.push_back(L'\0');
            text.pop_back(); // StringBytes adds the last terminator
        } else if (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        data = StringBytes(text);
    }
    // The filter is matched against the type after conversion, so an expanded REG_EXPAND_SZ must
    // pass as REG_SZ.
    DWORD filter = flags & RRF_RT_ANY;
    if (!(filter & TypeFilterBit(type)))
        return ERROR_UNSUPPORTED_TYPE;
    // The size is checked only when the filter is exactly one of these. For example, 3 bytes of
    // REG_BINARY read with RRF_RT_DWORD give ERROR_DATATYPE_MISMATCH, while a wider filter takes
    // them.
    if (filter == RRF_RT_DWORD || filter == RRF_RT_REG_DWORD) {
        if (data.size() != sizeof(DWORD))
            return ERROR_DATATYPE_MISMATCH;
    } else if (filter == RRF_RT_QWORD || filter == RRF_RT_REG_QWORD) {
        if (data.size() != sizeof(ULONGLONG))
            return ERROR_DATATYPE_MISMATCH;
    }
    return ERROR_SUCCESS;
}

} // namespace
} // namespace qvp::reg

using namespace qvp::reg;

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    // When Fault yields a code, the call returns it before any argument is looked at.
    if (auto code = sim::detail::Fault("RegOpenKeyExW"))
        return static_cast<LSTATUS>(*code);
    // phkResult is required. It is then set to null, so every later failure leaves it null.
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey open;
    if (LONG rc = ResolvePath(hKey, lpSubKey, open))
        return rc;
    const Caller caller = CurrentCaller();
    LONG rc = TheHive().Read([&](Key& root) -> LONG {
        // The key must exist now. Only then are the caller's rights worked out, and a refusal from
        // GrantedAccess becomes the call's result.
        if (!Hive::Find(root, open.path))
            return ERROR_FILE_NOT_FOUND;
        LONG denied = ERROR_SUCCESS;
        open.access = GrantedAccess(caller, open.path, samDesired, denied);
        return denied;
    });
    if (rc)
        return rc;
    *phkResult = TheHive().AddHandle(std::move(open));
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (auto code = sim::detail::Fault("RegCreateKeyExW"))
        return static_cast<LSTATUS>(*code);
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    OpenKey base;
    // The base handle is resolved apart from the subkey so that the walk below can tell which
    // parts already exist.
    if (LONG rc = Resolve(hKey, base))
        return rc;
    Path parts;
    if (LONG rc = SplitSubKey(lpSubKey, parts))
        return rc;
    Path full = base.path;
    full.insert(full.end(), parts.begin(), parts.end());
    if (LONG rc = CheckDepth(full))
        return rc;
    // The volatile option applies only to keys this call creates; keys that already exist keep
    // what they are.
    bool makeVolatile = (dwOptions & REG_OPTION_VOLATILE) != 0;
    DWORD disposition = REG_OPENED_EXISTING_KEY;
    const Caller caller = CurrentCaller();
    REGSAM granted = 0;
    LONG rc = TheHive().Write([&](Key& root) -> LONG {
        Key* key = Hive::Find(root, base.path);
        if (!key)
            return ERROR_KEY_DELETED;
        std::size_t i = 0;
        // This walks down through the parts that already exist. For example, with parts [A,B,C]
        // and only A existing, `i` ends at 1 and `key` is A.
        for (; i < parts.size(); ++i) {
            Key* next = key->Sub(parts[i]);
            if (!next)
                break;
            key = next;
        }
        LONG denied = ERROR_SUCCESS;
        // Access is worked out for the full path before it exists, and the handle gets this access
        // whether the key is opened or created.
        granted = GrantedAccess(caller, full, samDesired, denied);
        // When every part already exists, the key is only opened, and the result is the refusal,
        // if any, from GrantedAccess.
        if (i == parts.size())
            return denied;
        // The parts not found are dropped from the full path. For example, full [R,S,A,B,C] with
        // `i == 1` drops 3-1 = 2 parts and gives [R,S,A], the deepest key that exists.
        Path existing(full.begin(), full.end() - static_cast<std::ptrdiff_t>(parts.size() - i));
        // Creating is checked against the rights on the key created under, not the handle's access.
        if (CheckAccess(caller, existing, KEY_CREATE_SUB_KEY) || denied)
            return ERROR_ACCESS_DENIED;
        // Only the deepest existing key needs checking. Every key created after it shares
        // `makeVolatile`, so none of them can be volatile over a key that is not.
        if (key->isVolatile && !makeVolatile)
            return ERROR_CHILD_MUST_BE_VOLATILE;
        // The missing keys are made in order, each under the one before, and `key` ends on the
        // last.
        for (; i < parts.size(); ++i)
            key = key->AddSub(parts[i], makeVolatile);
        disposition = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
    });
    if (rc)
        return rc;
    OpenKey open{std::move(full), granted};
    *phkResult = TheHive().AddHandle(std::move(open));
    if (lpdwDisposition)
        *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

// Predefined handles are never in the table, so closing one succeeds and changes nothing.
LSTATUS WINAPI RegCloseKey(HKEY hKey) {
    if (auto code = sim::detail::Fault("RegCloseKey"))
        return static_cast<LSTATUS>(*code);
    Path path;
    if (PredefinedPath(hKey, path))
        return ERROR_SUCCESS;
    // RemoveHandle takes the handle out of the table, so a second close of the same handle gives
    // ERROR_INVALID_HANDLE.
    return hKey && TheHive().RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
    if (auto code = sim::detail::Fault("RegQueryValueExW"))
        return static_cast<LSTATUS>(*code);
    // A buffer needs a size. A size with no buffer asks only for the data's size, through
    // CopyData.
    if (lpData && !lpcbData)
        return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](Key* key) -> LONG {
        const Value* value = key->FindValue(ValueName(lpValueName));
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        // The type is written before the copy, so it is set even when the copy answers
        // ERROR_MORE_DATA.
        if (lpType)
            *lpType = value->type;
        return CopyData(value->data, lpData, lpcbData);
    });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
    if (auto code = sim::detail::Fault("RegSetValueExW"))
        return static_cast<LSTATUS>(*code);
    // A null buffer is accepted only with a size of 0, which stores an empty value.
    if (!lpData && cbData)
        return ERROR_NOACCESS;
    auto name = ValueName(lpValueName);
    if (name.size() > kMaxValueNameLength)
        return ERROR_INVALID_PARAMETER;
    // Writing needs KEY_SET_VALUE on the handle, and the name's length was already checked before
    // the lock.
    return WriteKey(hKey, KEY_SET_VALUE, [&](Key* key) -> LONG {
        // A value written again as it stands changes nothing: nothing is written to the machine's store.
        key->SetValue(name, dwType, std::vector<BYTE>(lpData, lpData + cbData));
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    if (auto code = sim::detail::Fault("RegDeleteValueW"))
        return static_cast<LSTATUS>(*code);
    // Removing a value needs the same KEY_SET_VALUE right as setting one.
    return WriteKey(hKey, KEY_SET_VALUE, [&](Key* key) -> LONG {
        if (!key->RemoveValue(ValueName(lpValueName)))
            return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    });
}

static LSTATUS DeleteKey(const char* function, HKEY hKey, LPCWSTR lpSubKey) {
    if (auto code = sim::detail::Fault(function))
        return static_cast<LSTATUS>(*code);
    // A null subkey is refused. An empty one names the handle's own key, which is then deleted.
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    OpenKey open;
    if (LONG rc = ResolvePath(hKey, lpSubKey, open))
        return rc;
    const Caller caller = CurrentCaller();
    return TheHive().Write([&](Key& root) -> LONG {
        Path parentPath(open.path.begin(), open.path.end() - 1);
        Key* parent = Hive::Find(root, parentPath);
        Key* key = parent ? parent->Sub(open.path.back()) : nullptr;
        if (!key)
            return *lpSubKey ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        // Only a key with no subkeys may go; values do not block it. DELETE is checked against the
        // caller's rights on the path, not against the handle's access.
        if (IsProtected(open.path) || !key->subkeys.empty() || CheckAccess(caller, open.path, DELETE))
            return ERROR_ACCESS_DENIED;
        parent->RemoveSub(open.path.back());
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    return DeleteKey("RegDeleteKeyW", hKey, lpSubKey);
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
    // The REGSAM and reserved arguments are ignored, so this deletes exactly as RegDeleteKeyW
    // does.
    return DeleteKey("RegDeleteKeyExW", hKey, lpSubKey);
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    if (auto code = sim::detail::Fault("RegDeleteTreeW"))
        return static_cast<LSTATUS>(*code);
    OpenKey open;
    if (LONG rc = ResolvePath(hKey, lpSubKey, open))
        return rc;
    // With a named subkey, that key and everything under it are removed. With a null or empty one,
    // the handle's own key is emptied and stays.
    bool whole = lpSubKey && *lpSubKey;
    // The tree's keys are opened to be listed and deleted; emptying a key deletes its values too.
    const REGSAM needed = KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE | (whole ? 0 : KEY_SET_VALUE);
    const Caller caller = CurrentCaller();
    return TheHive().Write([&](Key& root) -> LONG {
        Key* key = Hive::Find(root, open.path);
        if (!key)
            return whole ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        // Rights come from the caller's account on the path, not from the handle, and
        // CheckAccess's code is returned as it stands.
        if (LONG denied = CheckAccess(caller, open.path, needed))
            return denied;
        if (!whole) { // the key stays, its subkeys and values go
            key->Clear();
        } else if (IsProtected(open.path)) {
            return ERROR_ACCESS_DENIED;
        } else {
            Path parentPath(open.path.begin(), open.path.end() - 1);
            // The key was found, so its parent exists, and this lookup cannot give null.
            Hive::Find(root, parentPath)->RemoveSub(open.path.back());
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (auto code = sim::detail::Fault("RegEnumKeyExW"))
        return static_cast<LSTATUS>(*code);
    if (!lpName || !lpcchName)
        return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](Key* key) -> LONG {
        // Subkeys are listed in the order of the `subkeys` container, so an index picks the same
        // key only while no key is added or removed.
        if (dwIndex >= key->subkeys.size())
            return ERROR_NO_MORE_ITEMS;
        auto it = std::next(key->subkeys.begin(), dwIndex);
        const std::wstring& name = it->second->name;
        // The buffer must also hold the terminator. "Run" needs `*lpcchName` of at least 4; with
        // 3, the call gives ERROR_MORE_DATA and leaves `*lpcchName` as it was.
        if (*lpcchName <= name.size())
            return ERROR_MORE_DATA;
        std::wmemcpy(lpName, name.c_str(), name.size() + 1);
        *lpcchName = static_cast<DWORD>(name.size());
        // Keys have no class here, so an empty one is reported whenever a buffer allows it.
        if (lpClass && lpcchClass && *lpcchClass > 0)
            *lpClass = L'\0';
        if (lpcchClass)
            *lpcchClass = 0;
        if (lpftLastWriteTime)
            *lpftLastWriteTime = it->second->LastWriteTime();
        return ERROR_SUCCESS;
    });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                             LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (auto code = sim::detail::Fault("RegEnumValueW"))
        return static_cast<LSTATUS>(*code);
    if (!lpValueName || !lpcchValueName || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](Key* key) -> LONG {
        // Values are indexed in the order of the `values` vector, and the name buffer follows the
        // same terminator rule as RegEnumKeyExW.
        if (dwIndex >= key->values.size())
            return ERROR_NO_MORE_ITEMS;
        const Value& value = key->values[dwIndex];
        if (*lpcchValueName <= value.name.size())
            return ERROR_MORE_DATA;
        std::wmemcpy(lpValueName, value.name.c_str(), value.name.size() + 1);
        *lpcchValueName = static_cast<DWORD>(value.name.size());
        if (lpType)
            *lpType = value.type;
        return CopyData(value.data, lpData, lpcbData);
    });
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
    if (auto code = sim::detail::Fault("RegGetValueW"))
        return static_cast<LSTATUS>(*code);
    DWORD filter = dwFlags & RRF_RT_ANY;
    // A filter of only REG_EXPAND_SZ without RRF_NOEXPAND is refused, because expansion turns the
    // value into a REG_SZ that the filter could never take.
    if ((pvData && !pcbData) || filter == 0 || (filter == RRF_RT_REG_EXPAND_SZ && !(dwFlags & RRF_NOEXPAND)))
        return ERROR_INVALID_PARAMETER;
    // With RRF_ZEROONFAILURE, every failing return zeroes `*pcbData` bytes of the caller's buffer.
    auto fail = [&](LONG rc) {
        if ((dwFlags & RRF_ZEROONFAILURE) && pvData && pcbData && rc != ERROR_SUCCESS)
            std::memset(pvData, 0, *pcbData);
        return rc;
    };
    OpenKey open;
    if (LONG rc = ResolvePath(hkey, lpSubKey, open))
        return fail(rc);
    // A named subkey is checked against the caller's rights on its path. The handle's own key is
    // checked against the access held in the handle.
    bool viaSubKey = lpSubKey && *lpSubKey;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    const Caller caller = CurrentCaller();
    LONG rc = TheHive().Read([&](Key& root) -> LONG {
        Key* key = Hive::Find(root, open.path);
        if (!key)
            return viaSubKey ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
        if (viaSubKey ? CheckAccess(caller, open.path, KEY_QUERY_VALUE) != ERROR_SUCCESS
                      : !(open.access & KEY_QUERY_VALUE))
            return ERROR_ACCESS_DENIED;
        const Value* value = key->FindValue(ValueName(lpValue));
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        // The value is converted into local copies, so CopyData runs after the lock is released.
        return GetValueData(*value, dwFlags, type, data);
    });
    if (rc)
        return fail(rc);
    // The type is written before the copy, so it is set even when the buffer is too small.
    if (pdwType)
        *pdwType = type;
    return fail(CopyData(data, static_cast<LPBYTE>(pvData), pcbData));
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD, LPDWORD lpcSubKeys,
                                LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                                LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (auto code = sim::detail::Fault("RegQueryInfoKeyW"))
        return static_cast<LSTATUS>(*code);
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](Key* key) -> LONG {
        // Name lengths are counted in characters and data in bytes, with no terminator in either
        // count.
        DWORD maxSub = 0, maxName = 0, maxData = 0;
        for (auto& [folded, sub] : key->subkeys)
            maxSub = std::max(maxSub, static_cast<DWORD>(sub->name.size()));
        for (auto& value : key->values) {
            maxName = std::max(maxName, static_cast<DWORD>(value.name.size()));
            maxData = std::max(maxData, static_cast<DWORD>(value.data.size()));
        }
        // No class or security descriptor is kept, so both are reported as empty.
        if (lpClass && lpcchClass && *lpcchClass > 0)
            *lpClass = L'\0';
        if (lpcchClass)
            *lpcchClass = 0;
        if (lpcSubKeys)
            *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
        if (lpcbMaxSubKeyLen)
            *lpcbMaxSubKeyLen = maxSub;
        if (lpcbMaxClassLen)
            *lpcbMaxClassLen = 0;
        if (lpcValues)
            *lpcValues = static_cast<DWORD>(key->values.size());
        if (lpcbMaxValueNameLen)
            *lpcbMaxValueNameLen = maxName;
        if (lpcbMaxValueLen)
            *lpcbMaxValueLen = maxData;
        if (lpcbSecurityDescriptor)
            *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime)
            *lpftLastWriteTime = key->LastWriteTime();
        return ERROR_SUCCESS;
    });
}

} // extern "C"
