// Who may do what in the machine's registry: the rights that Windows' default registry security gives the
// account of the calling process on a key. HKEY_LOCAL_MACHINE (and so HKEY_CLASSES_ROOT) is readable by
// everyone and writable only by an elevated administrator and LocalSystem; a user's hive under HKEY_USERS
// belongs to its user (and to elevated administrators and LocalSystem); the default user's hive
// (".DEFAULT", the same as LocalSystem's "S-1-5-18") is readable by everyone; another user's hive is closed.
#pragma once

#include "registry/hive.h"

#include <sim/process.h>

#include <string>

namespace qvp::reg {

// The account of a caller, and the SID of its own hive (its HKEY_CURRENT_USER).
struct Caller {
    sim::Account account = sim::Account::User;
    std::wstring userSid;
};

// The calling process's account.
Caller CurrentCaller();

// The rights (KEY_* and standard rights, within KEY_ALL_ACCESS) that the caller holds on the key at `path`
// (whether or not the key exists).
REGSAM AllowedAccess(const Caller& caller, const Path& path);

// ERROR_SUCCESS when the caller holds every right of `access` on the key at `path`, else ERROR_ACCESS_DENIED.
LONG CheckAccess(const Caller& caller, const Path& path, REGSAM access);

// The rights a handle opened with `desired` gets on the key at `path` (generic rights mapped, view flags
// dropped, MAXIMUM_ALLOWED giving whatever the caller holds), or ERROR_ACCESS_DENIED in `rc` when the
// caller does not hold a right asked for (or holds none at all for MAXIMUM_ALLOWED alone).
REGSAM GrantedAccess(const Caller& caller, const Path& path, REGSAM desired, LONG& rc);

} // namespace qvp::reg
