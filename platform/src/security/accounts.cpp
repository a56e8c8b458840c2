/*
 * Decides whether an account runs elevated, and folds generic access rights into an object's
 * specific rights.
 */
#include "security/accounts.h"

namespace qvp {

bool IsElevated(sim::Account account) {
    return account == sim::Account::ElevatedAdministrator || account == sim::Account::LocalSystem;
}

DWORD MapGenericRights(DWORD access, DWORD read, DWORD write, DWORD execute, DWORD all) {
    if (access & GENERIC_READ)
        access |= read;
    if (access & GENERIC_WRITE)
        access |= write;
    if (access & GENERIC_EXECUTE)
        access |= execute;
    if (access & GENERIC_ALL)
        access |= all;
    // GENERIC_READ|0x1 with a read of 0x20 gives 0x21; specific bits the caller asked for are
    // kept.
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

} // namespace qvp
