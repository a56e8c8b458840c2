// The tests' direct view of the machine's registry.
#include "registry/hive.h"

#include <sim/registry.h>

#include <cstring>

namespace qvp::reg {
namespace {

// The tree path of a test's key path, or false for an unknown root.
bool ParsePath(std::wstring_view text, Path& path) {
    // The root is the text before the first backslash, or the whole text when there is none.
    auto slash = text.find(L'\\');
    auto root = Fold(text.substr(0, slash));
    HKEY predefined = nullptr;
    // Each root is taken by its full name or its short form, compared after Fold.
    if (root == L"HKEY_LOCAL_MACHINE" || root == L"HKLM")
        predefined = HKEY_LOCAL_MACHINE;
    else if (root == L"HKEY_USERS" || root == L"HKU")
        predefined = HKEY_USERS;
    else if (root == L"HKEY_CURRENT_USER" || root == L"HKCU")
        predefined = HKEY_CURRENT_USER;
    else if (root == L"HKEY_CLASSES_ROOT" || root == L"HKCR")
        predefined = HKEY_CLASSES_ROOT;
    else
        return false;
    PredefinedPath(predefined, path);
    // A root given alone is just its predefined path.
    if (slash == std::wstring_view::npos)
        return true;
    // SplitSubKey takes a terminated string, and a view's tail is not terminated, so the tail is
    // copied first.
    std::wstring rest(text.substr(slash + 1));
    Path parts;
    if (SplitSubKey(rest.c_str(), parts) != ERROR_SUCCESS)
        return false;
    path.insert(path.end(), parts.begin(), parts.end());
    // The same depth limit as RegCreateKeyExW applies, so a path the API would refuse is refused
    // here too.
    return CheckDepth(path) == ERROR_SUCCESS;
}

// Missing keys are made from the root down, except that a non-volatile key may not go under a
// volatile one. Keys made here are never more volatile than asked, so a refusal can only come at
// the first missing key and leaves the tree unchanged.
Key* Create(Key& root, const Path& path, bool makeVolatile) {
    Key* key = &root;
    for (auto& part : path) {
        Key* next = key->Sub(part);
        if (!next) {
            if (key->isVolatile && !makeVolatile)
                return nullptr;
            next = key->AddSub(part, makeVolatile);
        }
        key = next;
    }
    return key;
}

} // namespace
} // namespace qvp::reg

namespace sim {

using namespace qvp::reg;

std::size_t OpenRegistryKeyCount() {
    // This counts handles from RegOpenKeyExW and RegCreateKeyExW not yet closed; predefined
    // handles are never counted.
    return TheHive().HandleCount();
}

std::chrono::milliseconds SetRegistryBusyBound(std::chrono::milliseconds bound) {
    return Store::SetBusyBound(bound);
}

void ReloadRegistry() {
    TheHive().Reset();
}

// `isVolatile` applies only to keys that are created. The result is false for an unknown root, a
// bad path or a refusal from the volatile rule.
bool CreateRegistryKey(std::wstring_view keyPath, bool isVolatile) {
    Path path;
    if (!ParsePath(keyPath, path))
        return false;
    return TheHive().Write([&](Key& root) -> LONG {
        return Create(root, path, isVolatile) ? ERROR_SUCCESS : ERROR_CHILD_MUST_BE_VOLATILE;
    }) == ERROR_SUCCESS;
}

bool RegistryKeyExists(std::wstring_view keyPath) {
    Path path;
    return ParsePath(keyPath, path) &&
           TheHive().Read([&](Key& root) { return Hive::Find(root, path) != nullptr; });
}

bool IsRegistryKeyVolatile(std::wstring_view keyPath) {
    Path path;
    return ParsePath(keyPath, path) && TheHive().Read([&](Key& root) {
        Key* key = Hive::Find(root, path);
        return key && key->isVolatile;
    });
}

bool DeleteRegistryKey(std::wstring_view keyPath) {
    Path path;
    // A root alone is refused. Access, protection and subkeys are not checked here, unlike the
    // API's DeleteKey.
    if (!ParsePath(keyPath, path) || path.size() < 2)
        return false;
    return TheHive().Write([&](Key& root) -> LONG {
        Key* parent = Hive::Find(root, Path(path.begin(), path.end() - 1));
        if (!parent || !parent->RemoveSub(path.back()))
            return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    }) == ERROR_SUCCESS;
}

namespace {

// The names `list(key, names)` gives for the key at `keyPath`; none when there is no such key.
template <class F> std::vector<std::wstring> NamesUnder(std::wstring_view keyPath, F list) {
    // An unknown root and a missing key both give an empty list, the same as a key with no names.
    Path path;
    if (!ParsePath(keyPath, path))
        return {};
    return TheHive().Read([&](Key& root) {
        std::vector<std::wstring> names;
        if (Key* key = Hive::Find(root, path))
            list(*key, names);
        return names;
    });
}

} // namespace

// Names come in container order, as stored rather than folded.
std::vector<std::wstring> RegistrySubkeys(std::wstring_view keyPath) {
    return NamesUnder(keyPath, [](const Key& key, std::vector<std::wstring>& names) {
        for (auto& [folded, sub] : key.subkeys)
            names.push_back(sub->name);
    });
}

std::vector<std::wstring> RegistryValueNames(std::wstring_view keyPath) {
    return NamesUnder(keyPath, [](const Key& key, std::vector<std::wstring>& names) {
        for (auto& value : key.values)
            names.push_back(value.name);
    });
}

bool SetRegistryValue(std::wstring_view keyPath, std::wstring_view valueName, std::uint32_t type,
                      const void* data, std::size_t size) {
    Path path;
    if (!ParsePath(keyPath, path))
        return false;
    return TheHive().Write([&](Key& root) -> LONG {
        // A missing key is created non-volatile, so this fails only when it would go under a
        // volatile key.
        Key* key = Create(root, path, false);
        if (!key)
            return ERROR_CHILD_MUST_BE_VOLATILE;
        auto bytes = static_cast<const BYTE*>(data);
        key->SetValue(valueName, type, std::vector<BYTE>(bytes, bytes + size));
        return ERROR_SUCCESS;
    }) == ERROR_SUCCESS;
}

bool SetRegistryString(std::wstring_view keyPath, std::wstring_view valueName, std::wstring_view text,
                       std::uint32_t type) {
    // The view may not end in a NUL, so a terminated copy is stored with its terminator: "ab"
    // gives 6 bytes.
    std::wstring terminated(text);
    return SetRegistryValue(keyPath, valueName, type, terminated.c_str(),
                            (text.size() + 1) * sizeof(wchar_t));
}

bool SetRegistryDword(std::wstring_view keyPath, std::wstring_view valueName, std::uint32_t value) {
    return SetRegistryValue(keyPath, valueName, REG_DWORD, &value, sizeof value);
}

bool SetRegistryQword(std::wstring_view keyPath, std::wstring_view valueName, std::uint64_t value) {
    return SetRegistryValue(keyPath, valueName, REG_QWORD, &value, sizeof value);
}

bool SetRegistryBinary(std::wstring_view keyPath, std::wstring_view valueName,
                       const std::vector<std::uint8_t>& data) {
    return SetRegistryValue(keyPath, valueName, REG_BINARY, data.data(), data.size());
}

bool DeleteRegistryValue(std::wstring_view keyPath, std::wstring_view valueName) {
    Path path;
    if (!ParsePath(keyPath, path))
        return false;
    return TheHive().Write([&](Key& root) -> LONG {
        Key* key = Hive::Find(root, path);
        if (!key || !key->RemoveValue(valueName))
            return ERROR_FILE_NOT_FOUND;
        return ERROR_SUCCESS;
    }) == ERROR_SUCCESS;
}

std::optional<RegistryValue> GetRegistryValue(std::wstring_view keyPath, std::wstring_view valueName) {
    Path path;
    if (!ParsePath(keyPath, path))
        return std::nullopt;
    return TheHive().Read([&](Key& root) -> std::optional<RegistryValue> {
        Key* key = Hive::Find(root, path);
        Value* value = key ? key->FindValue(valueName) : nullptr;
        if (!value)
            return std::nullopt;
        return RegistryValue{value->type, value->data};
    });
}

std::optional<std::wstring> GetRegistryString(std::wstring_view keyPath, std::wstring_view valueName) {
    auto value = GetRegistryValue(keyPath, valueName);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ))
        return std::nullopt;
    // Only whole characters are taken, so an odd last byte is dropped.
    std::wstring text(value->data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * sizeof(wchar_t));
    // The text is cut at its first NUL, which drops the terminator and anything stored after it.
    return std::wstring(text.c_str());
}

std::optional<std::uint32_t> GetRegistryDword(std::wstring_view keyPath, std::wstring_view valueName) {
    auto value = GetRegistryValue(keyPath, valueName);
    // Both the type and a size of exactly 4 bytes are required; anything else gives no value.
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(std::uint32_t))
        return std::nullopt;
    std::uint32_t number;
    std::memcpy(&number, value->data.data(), sizeof number);
    return number;
}

} // namespace sim
