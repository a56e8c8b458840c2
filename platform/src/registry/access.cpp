/*
 * Works out the registry rights of the calling account on a key path. AllowedAccess picks a fixed
 * set of rights from the account's elevation and from the hive the path lies in. CheckAccess tests
 * a request against that set, and GrantedAccess turns the rights asked for at an open into the
 * rights the handle gets.
 */
#include "registry/access.h"

#include "security/accounts.h"

namespace qvp::reg {
namespace {

constexpr REGSAM kViewFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;

// The SID whose hive a key of HKEY_USERS lies in ("<sid>_Classes" is that user's classes hive).
std::wstring HiveSid(const std::wstring& name) {
    std::wstring sid = Fold(name);
    const std::wstring classes = Fold(L"_Classes");
    // The suffix is stripped only when something comes before it, so a key named just "_Classes"
    // is kept as it is.
    if (sid.size() > classes.size() && sid.compare(sid.size() - classes.size(), classes.size(), classes) == 0)
        sid.resize(sid.size() - classes.size());
    return sid;
}

} // namespace

Caller CurrentCaller() {
    return {sim::CurrentAccount(), CurrentUserSid()};
}

REGSAM AllowedAccess(const Caller& caller, const Path& path) {
    // Elevation is decided before the path is looked at, so an elevated caller gets every right
    // even on an empty path.
    if (IsElevated(caller.account))
        return KEY_ALL_ACCESS;
    if (path.empty())
        return 0;
    // HKEY_LOCAL_MACHINE and the list of hives under HKEY_USERS: read by everyone.
    if (Fold(path[0]) != Fold(kUsersRoot) || path.size() == 1)
        return KEY_READ;
    const std::wstring sid = HiveSid(path[1]);
    if (sid == Fold(caller.userSid))
        return KEY_ALL_ACCESS;
    if (sid == Fold(L".DEFAULT") || sid == Fold(kLocalSystemSid))
        return KEY_READ;
    return 0;
}

LONG CheckAccess(const Caller& caller, const Path& path, REGSAM access) {
    return (AllowedAccess(caller, path) & access) == access ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

REGSAM GrantedAccess(const Caller& caller, const Path& path, REGSAM desired, LONG& rc) {
    const REGSAM asked =
        MapGenericRights(desired & ~kViewFlags, KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS) &
        KEY_ALL_ACCESS;
    const REGSAM allowed = AllowedAccess(caller, path);
    REGSAM granted = asked;
    if (desired & MAXIMUM_ALLOWED)
        granted |= allowed;
    // MAXIMUM_ALLOWED lies outside KEY_ALL_ACCESS, so it never counts in `asked`. Asked alone on
    // another user's hive, asked and allowed are both 0, granted stays 0, and the open is denied.
    const bool denied = (allowed & asked) != asked || ((desired & MAXIMUM_ALLOWED) && granted == 0);
    rc = denied ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    return denied ? 0 : granted;
}

} // namespace qvp::reg
