// SIDs and the access token of the current process.
#include <windows.h>
#include <securitybaseapi.h>

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>

#include "core/handles.h"
#include "security/accounts.h"
#include "security/descriptor.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One group or user entry: the SID's bytes in the layout MakeSid builds, and the SE_GROUP_* bits
// copied into SID_AND_ATTRIBUTES.Attributes.
struct GroupEntry {
    std::vector<BYTE> sid;
    DWORD attributes;
};

// Lays out a SID: revision, sub-authority count, a six-byte authority with only its last byte set,
// then each RID as four bytes in host order. For example, MakeSid(5, {32, 544}) gives 16 bytes: 1,
// 2, 0, 0, 0, 0, 0, 5, then the two RIDs.
std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> rids) {
    std::vector<BYTE> bytes(8 + 4 * rids.size());
    bytes[0] = SID_REVISION;
    bytes[1] = static_cast<BYTE>(rids.size());
    bytes[7] = authority;
    std::size_t i = 8;
    for (DWORD rid : rids) {
        std::memcpy(&bytes[i], &rid, 4);
        i += 4;
    }
    return bytes;
}

// The attributes of a group that counts in membership checks; CheckTokenMembership looks only at
// SE_GROUP_ENABLED.
constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Everyone always comes first. Builtin Users and Authenticated Users are always present, and
// Interactive is present for every account but LocalSystem. For Account::Administrator the
// Administrators SID is deny-only, so CheckTokenMembership never reports it as a member.
std::vector<GroupEntry> GroupsOf(sim::Account account) {
    std::vector<GroupEntry> groups{{MakeSid(1, {SECURITY_WORLD_RID}), kEnabled}};
    switch (account) {
    case sim::Account::User:
        break;
    case sim::Account::Administrator:
        groups.push_back(
            {MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), SE_GROUP_USE_FOR_DENY_ONLY});
        break;
    case sim::Account::ElevatedAdministrator:
    case sim::Account::LocalSystem:
        groups.push_back(
            {MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), kEnabled | SE_GROUP_OWNER});
        break;
    }
    groups.push_back({MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}), kEnabled});
    if (account != sim::Account::LocalSystem)
        groups.push_back({MakeSid(5, {SECURITY_INTERACTIVE_RID}), kEnabled});
    groups.push_back({MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID}), kEnabled});
    return groups;
}

// A primary token of the process, fixed when it was opened.
class TokenObject : public qvp::KernelObject {
public:
    // The account is read once, when OpenProcessToken runs, so later changes to the current
    // account do not reach this token.
    explicit TokenObject(sim::Account account) : account(account) {}
    sim::Account account;
};

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

using qvp::SidLength;
using qvp::ValidSid;

// The desired access is ignored. Only the handle GetCurrentProcess returns is accepted, and each
// call inserts a new handle for a new TokenObject.
extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
    if (auto code = sim::detail::Fault("OpenProcessToken"))
        return Fail(*code);
    if (!TokenHandle)
        return Fail(ERROR_NOACCESS);
    if (ProcessHandle != GetCurrentProcess())
        return Fail(ERROR_INVALID_HANDLE);
    *TokenHandle = qvp::InsertHandle(std::make_shared<TokenObject>(sim::CurrentAccount()));
    return TRUE;
}

// Fixed-size classes are built into `out` and copied by the shared tail. TokenUser and TokenGroups
// write straight into the caller's buffer and return early. Every supported class sets
// *ReturnLength before the size check, so a call with a too-small or null buffer still reports the
// size to allocate.
extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength,
                                           PDWORD ReturnLength) {
    if (auto code = sim::detail::Fault("GetTokenInformation"))
        return Fail(*code);
    auto token = qvp::LookupHandleAs<TokenObject>(TokenHandle);
    if (!token)
        return Fail(ERROR_INVALID_HANDLE);
    if (!ReturnLength)
        return Fail(ERROR_NOACCESS);
    std::vector<BYTE> out;
    switch (TokenInformationClass) {
    case TokenElevationType: {
        // Administrator (the limited split token) maps to Limited and ElevatedAdministrator to
        // Full. User and LocalSystem map to Default.
        TOKEN_ELEVATION_TYPE type = token->account == sim::Account::Administrator ? TokenElevationTypeLimited
                                    : token->account == sim::Account::ElevatedAdministrator
                                        ? TokenElevationTypeFull
                                        : TokenElevationTypeDefault;
        out.resize(sizeof(type));
        std::memcpy(out.data(), &type, sizeof(type));
        break;
    }
    case TokenElevation: {
        TOKEN_ELEVATION elevation{qvp::IsElevated(token->account)};
        out.resize(sizeof(elevation));
        std::memcpy(out.data(), &elevation, sizeof(elevation));
        break;
    }
    case TokenGroups:
    case TokenUser: {
        // The fixed part, then the SIDs; the pointers point into the caller's buffer.
        std::vector<GroupEntry> entries;
        if (TokenInformationClass == TokenUser)
            entries.push_back({token->account == sim::Account::LocalSystem
                                   ? MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID})
                                   : MakeSid(5, {21, 1004336348, 1177238915, 682003330, 1001}),
                               0});
        else
            entries = GroupsOf(token->account);
        // For a User account on a 64-bit build, TokenGroups has 4 entries: head = 8 + 4 * 16 = 72,
        // the SIDs add 12 + 16 + 12 + 12 = 52, and *ReturnLength is 124.
        std::size_t head = TokenInformationClass == TokenUser
                               ? sizeof(TOKEN_USER)
                               : offsetof(TOKEN_GROUPS, Groups) + entries.size() * sizeof(SID_AND_ATTRIBUTES);
        std::size_t size = head;
        for (const auto& e : entries)
            size += e.sid.size();
        *ReturnLength = static_cast<DWORD>(size);
        if (TokenInformationLength < size || !TokenInformation)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        auto* base = static_cast<BYTE*>(TokenInformation);
        // Only the fixed part is zeroed, because the SID bytes that follow are written in full.
        std::memset(base, 0, head);
        SID_AND_ATTRIBUTES* list;
        if (TokenInformationClass == TokenUser) {
            list = &static_cast<TOKEN_USER*>(TokenInformation)->User;
        } else {
            auto* groups = static_cast<TOKEN_GROUPS*>(TokenInformation);
            groups->GroupCount = static_cast<DWORD>(entries.size());
            list = groups->Groups;
        }
        std::size_t at = head;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(base + at, entries[i].sid.data(), entries[i].sid.size());
            // The SID pointers point into the caller's buffer, so they stay valid only while that
            // buffer does.
            list[i].Sid = base + at;
            list[i].Attributes = entries[i].attributes;
            at += entries[i].sid.size();
        }
        return TRUE;
    }
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *ReturnLength = static_cast<DWORD>(out.size());
    if (TokenInformationLength < out.size() || !TokenInformation)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(TokenInformation, out.data(), out.size());
    return TRUE;
}

// The SID is calloc'ed to hold exactly the requested sub-authorities, and FreeSid releases it with
// free. A count of 0 gives an 8-byte SID, and values past the count are ignored.
extern "C" BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                BYTE nSubAuthorityCount, DWORD s0, DWORD s1, DWORD s2,
                                                DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                                                PSID* pSid) {
    if (!pIdentifierAuthority || !pSid)
        return Fail(ERROR_NOACCESS);
    if (nSubAuthorityCount > 8)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD rids[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    auto* sid = static_cast<BYTE*>(std::calloc(1, 8 + 4 * nSubAuthorityCount));
    if (!sid)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    sid[0] = SID_REVISION;
    sid[1] = nSubAuthorityCount;
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, rids, 4 * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

extern "C" PVOID WINAPI FreeSid(PSID pSid) {
    std::free(pSid);
    return nullptr;
}

extern "C" BOOL WINAPI IsValidSid(PSID pSid) {
    return ValidSid(pSid) ? TRUE : FALSE;
}

// An invalid SID gives 0 rather than a failure.
extern "C" DWORD WINAPI GetLengthSid(PSID pSid) {
    return ValidSid(pSid) ? SidLength(pSid) : 0;
}

// The last error is cleared first, because a FALSE result can also mean the two valid SIDs simply
// differ.
extern "C" BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    if (!ValidSid(pSid1) || !ValidSid(pSid2))
        return Fail(ERROR_INVALID_SID);
    SetLastError(ERROR_SUCCESS);
    return SidLength(pSid1) == SidLength(pSid2) && std::memcmp(pSid1, pSid2, SidLength(pSid1)) == 0;
}

// With a null token the check uses the current account at call time, not one captured earlier.
// Only enabled groups match, and the user SID is not in GroupsOf, so it never yields TRUE.
extern "C" BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
    if (!IsMember || !ValidSid(SidToCheck))
        return Fail(ERROR_INVALID_PARAMETER);
    sim::Account account = sim::CurrentAccount();
    if (TokenHandle) {
        // A primary token (of OpenProcessToken) is refused, as on Windows: it must be an impersonation token.
        if (qvp::LookupHandleAs<TokenObject>(TokenHandle))
            return Fail(ERROR_NO_IMPERSONATION_TOKEN);
        // Any other non-null handle fails, whatever object it names.
        return Fail(ERROR_INVALID_HANDLE);
    }
    *IsMember = FALSE;
    for (const auto& g : GroupsOf(account))
        if ((g.attributes & SE_GROUP_ENABLED) && g.sid.size() == SidLength(SidToCheck) &&
            std::memcmp(g.sid.data(), SidToCheck, g.sid.size()) == 0)
            *IsMember = TRUE;
    return TRUE;
}
