// The access token of this process: which account it runs under, as OpenProcessToken and
// CheckTokenMembership see it.
#pragma once

namespace sim {

// User: a standard user (elevation type default; Users, not Administrators).
// Administrator: a member of Administrators running with the filtered token of UAC (elevation type
// limited; Administrators present for deny only).
// ElevatedAdministrator: the full token of an administrator (elevation type full).
// LocalSystem: a service (elevation type default; Administrators enabled).
enum class TokenAccount { User, Administrator, ElevatedAdministrator, LocalSystem };

// Default for each new machine: User.
void SetTokenAccount(TokenAccount account);
TokenAccount CurrentTokenAccount();

} // namespace sim
