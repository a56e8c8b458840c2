// What an account's token may do, as the areas that check a caller's rights (the registry, the service
// control manager, the token itself) see it.
#pragma once

#include <windows.h>

#include <sim/process.h>

namespace qvp {

// Whether a process of the account runs elevated: the Administrators group is enabled in its token (an
// elevated administrator, LocalSystem).
bool IsElevated(sim::Account account);

// The access asked for with each generic right replaced by the object's specific rights, as MapGenericMask
// does; the generic rights and MAXIMUM_ALLOWED themselves are dropped.
DWORD MapGenericRights(DWORD access, DWORD read, DWORD write, DWORD execute, DWORD all);

} // namespace qvp
