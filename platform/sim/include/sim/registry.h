// The machine's registry as tests see it: values set and read directly, without the Win32 calls, and
// the count of open key handles. Paths start with the root's name: "HKEY_LOCAL_MACHINE\\SOFTWARE\\...",
// also abbreviated ("HKLM", "HKCU", "HKCR", "HKU"). HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes;
// HKEY_CURRENT_USER is HKEY_USERS\<SID> of the process's user (LocalSystem in session 0, the interactive
// user otherwise).
// These helpers are the machine's own view and check no account. The Win32 calls check the calling
// process's account (sim/process.h) as Windows' default registry security does: HKEY_LOCAL_MACHINE (and
// HKEY_CLASSES_ROOT) is read by everyone and written (keys created, opened for writing or deleted, values set
// or deleted) only by an elevated administrator or LocalSystem; a user's hive (HKEY_CURRENT_USER,
// HKEY_USERS\<SID>) by its own user as well; the default user's hive (HKEY_USERS\.DEFAULT, S-1-5-18) is read
// by everyone; another user's hive is closed to a user who is not elevated. A refusal answers
// ERROR_ACCESS_DENIED and changes nothing.
// While the machine's registry cannot be read whole (a damaged store "registry/hive.db": one that SQLite's
// integrity check, made when a program opens it, finds damaged, or an empty one in a machine folder that has
// run; or a damaged registry file of an older build; reported on standard error and in the debugger output,
// naming the file),
// these helpers answer false or nothing, the Win32 calls ERROR_BADDB, and the files stay as they are until
// they are mended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The SID of the interactive user (whose hive is HKEY_CURRENT_USER of the programs in the user's session).
inline constexpr const wchar_t* kInteractiveUserSid = L"S-1-5-21-1085031214-1563985344-725345543-1001";

// Count of registry key handles open in this process (predefined keys not counted).
std::size_t OpenRegistryKeyCount();

// How long a registry call waits for a lock on the registry database that another program holds (a write
// under way, a person in the sqlite3 shell), where it needs one: a write, or setting up a new database. Past
// it the call answers ERROR_REGISTRY_IO_FAILED and nothing is reported damaged; a read needs no lock. 60 s
// of real time unless a test shortens it; answers the bound it replaces (for the test to put back).
std::chrono::milliseconds SetRegistryBusyBound(std::chrono::milliseconds bound);

// The registry is read from the machine folder again at its next use, as by a program that starts on the
// machine; the keys this process opened are closed. No other area of the machine starts afresh.
void ReloadRegistry();

struct RegistryValue {
    std::uint32_t type = 0; // REG_SZ, REG_DWORD, ...
    std::vector<std::uint8_t> data;
};

// Creates the key and the keys above it when missing (volatile: created keys are volatile). False for a
// path that names no root, or a non-volatile key below a volatile one.
bool CreateRegistryKey(std::wstring_view keyPath, bool isVolatile = false);
bool RegistryKeyExists(std::wstring_view keyPath);
bool IsRegistryKeyVolatile(std::wstring_view keyPath);
// Deletes the key with everything below it; false when it did not exist.
bool DeleteRegistryKey(std::wstring_view keyPath);
// Names of the subkeys (in enumeration order) and of the values (in order of creation).
std::vector<std::wstring> RegistrySubkeys(std::wstring_view keyPath);
std::vector<std::wstring> RegistryValueNames(std::wstring_view keyPath);

// Sets a value, creating the key (non-volatile) when missing. An empty name is the key's default value.
bool SetRegistryValue(std::wstring_view keyPath, std::wstring_view valueName, std::uint32_t type,
                      const void* data, std::size_t size);
// A text with its terminator (type REG_SZ, or REG_EXPAND_SZ).
bool SetRegistryString(std::wstring_view keyPath, std::wstring_view valueName, std::wstring_view text,
                       std::uint32_t type = 1);
bool SetRegistryDword(std::wstring_view keyPath, std::wstring_view valueName, std::uint32_t value);
bool SetRegistryQword(std::wstring_view keyPath, std::wstring_view valueName, std::uint64_t value);
bool SetRegistryBinary(std::wstring_view keyPath, std::wstring_view valueName,
                       const std::vector<std::uint8_t>& data);
bool DeleteRegistryValue(std::wstring_view keyPath, std::wstring_view valueName);

std::optional<RegistryValue> GetRegistryValue(std::wstring_view keyPath, std::wstring_view valueName);
// A REG_SZ or REG_EXPAND_SZ value's text up to its first terminator; nullopt for other types.
std::optional<std::wstring> GetRegistryString(std::wstring_view keyPath, std::wstring_view valueName);
// A REG_DWORD value; nullopt for other types.
std::optional<std::uint32_t> GetRegistryDword(std::wstring_view keyPath, std::wstring_view valueName);

} // namespace sim
