// Well-known SIDs, access control lists and security descriptors built by hand.
#include "security/descriptor.h"

#include <securitybaseapi.h>

#include <sim/faults.h>

#include <cstddef>
#include <cstring>

namespace {

// Sets the thread's last error and returns FALSE, the failure result every API here uses.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// authority is the last byte of the six-byte identifier authority; count is how many of the rids
// are used.
struct WellKnown {
    WELL_KNOWN_SID_TYPE type;
    BYTE authority;
    BYTE count;
    DWORD rids[2];
};

// Each type is listed once. CreateWellKnownSid scans this table, and any type not listed fails.
constexpr WellKnown kWellKnown[] = {
    {WinNullSid, 0, 1, {0, 0}},
    {WinWorldSid, 1, 1, {SECURITY_WORLD_RID, 0}},
    {WinLocalSid, 2, 1, {0, 0}},
    {WinCreatorOwnerSid, 3, 1, {0, 0}},
    {WinCreatorGroupSid, 3, 1, {1, 0}},
    {WinNtAuthoritySid, 5, 0, {0, 0}},
    {WinInteractiveSid, 5, 1, {SECURITY_INTERACTIVE_RID, 0}},
    {WinAuthenticatedUserSid, 5, 1, {SECURITY_AUTHENTICATED_USER_RID, 0}},
    {WinLocalSystemSid, 5, 1, {SECURITY_LOCAL_SYSTEM_RID, 0}},
    {WinLocalServiceSid, 5, 1, {0x13, 0}},
    {WinNetworkServiceSid, 5, 1, {0x14, 0}},
    {WinBuiltinDomainSid, 5, 1, {SECURITY_BUILTIN_DOMAIN_RID, 0}},
    {WinBuiltinAdministratorsSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
    {WinBuiltinUsersSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
    {WinBuiltinGuestsSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, 0x222}},
};

// An ACL is usable when its revision is known, its size holds its header and every entry lies within it.
bool ValidAcl(const ACL* acl) {
    if (!acl || (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) ||
        acl->AclSize < sizeof(ACL))
        return false;
    std::size_t at = sizeof(ACL);
    auto* base = reinterpret_cast<const BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        // Each step checks the header and then the whole entry against AclSize, so a count or size
        // that is too large cannot carry the walk past the ACL.
        if (at + sizeof(ACE_HEADER) > acl->AclSize)
            return false;
        ACE_HEADER header;
        std::memcpy(&header, base + at, sizeof(header));
        // An AceSize smaller than the header is refused, so the walk always moves forward.
        if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > acl->AclSize)
            return false;
        at += header.AceSize;
    }
    return true;
}

// The end of the used part of an ACL (its header and entries).
std::size_t UsedSize(const ACL* acl) {
    std::size_t at = sizeof(ACL);
    auto* base = reinterpret_cast<const BYTE*>(acl);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, base + at, sizeof(header));
        at += header.AceSize;
    }
    return at;
}

const ACL* DaclOf(const void* descriptor) {
    auto* head = static_cast<const BYTE*>(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control;
    // The control word sits at offset 2 in both descriptor layouts. It is copied out because the
    // address may be unaligned.
    std::memcpy(&control, head + 2, sizeof(control));
    if (!(control & SE_DACL_PRESENT))
        return nullptr;
    if (control & SE_SELF_RELATIVE) {
        auto* relative = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
        // In a self-relative descriptor, Dacl is an offset from the descriptor's start, with 0
        // meaning none. In the absolute form it is a pointer.
        return relative->Dacl ? reinterpret_cast<const ACL*>(head + relative->Dacl) : nullptr;
    }
    return static_cast<const SECURITY_DESCRIPTOR*>(descriptor)->Dacl;
}

} // namespace

namespace qvp {

bool ValidSid(const void* sid) {
    auto* b = static_cast<const BYTE*>(sid);
    // Checks only the revision and the subauthority count; the buffer is assumed to hold SidLength
    // bytes.
    return sid && b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD SidLength(const void* sid) {
    // 8 bytes of header and authority plus 4 per subauthority, so two subauthorities give 16.
    return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}

std::wstring SidText(const void* sid) {
    if (!qvp::ValidSid(sid))
        return {};
    auto* b = static_cast<const BYTE*>(sid);
    unsigned long long authority = 0;
    // The authority is 48 bits, most significant byte first.
    for (int i = 2; i < 8; ++i)
        authority = (authority << 8) | b[i];
    std::wstring text = L"S-" + std::to_wstring(b[0]) + L"-" + std::to_wstring(authority);
    for (BYTE i = 0; i < b[1]; ++i) {
        DWORD rid;
        // Subauthorities are copied in host byte order. For builtin administrators the text is
        // S-1-5-32-544.
        std::memcpy(&rid, b + 8 + 4 * i, 4);
        text += L"-" + std::to_wstring(rid);
    }
    return text;
}

bool ValidSecurityDescriptor(const void* descriptor) {
    // Only the revision byte is checked; DaclEntries reads the rest.
    return descriptor && static_cast<const BYTE*>(descriptor)[0] == SECURITY_DESCRIPTOR_REVISION;
}

std::vector<sim::AccessEntry> DaclEntries(const void* descriptor) {
    std::vector<sim::AccessEntry> entries;
    const ACL* acl = DaclOf(descriptor);
    // An absent or malformed DACL yields no entries.
    if (!ValidAcl(acl))
        return entries;
    auto* base = reinterpret_cast<const BYTE*>(acl);
    std::size_t at = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, base + at, sizeof(header));
        sim::AccessEntry entry{header.AceType, 0, {}};
        // An entry too short to hold a mask and a SID header is kept with its type only, a mask of
        // 0 and an empty SID.
        if (header.AceSize >= offsetof(ACCESS_ALLOWED_ACE, SidStart) + 8) {
            std::memcpy(&entry.accessMask, base + at + offsetof(ACCESS_ALLOWED_ACE, Mask), 4);
            const BYTE* sid = base + at + offsetof(ACCESS_ALLOWED_ACE, SidStart);
            // The SID's declared length must also fit within the entry.
            if (offsetof(ACCESS_ALLOWED_ACE, SidStart) + qvp::SidLength(sid) <= header.AceSize)
                entry.sid = SidText(sid);
        }
        entries.push_back(std::move(entry));
        at += header.AceSize;
    }
    return entries;
}

} // namespace qvp

extern "C" BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid,
                                          DWORD* cbSid) {
    if (auto code = sim::detail::Fault("CreateWellKnownSid"))
        return Fail(*code);
    if (!cbSid)
        return Fail(ERROR_INVALID_PARAMETER);
    (void)DomainSid; // the SIDs made here belong to no domain
    for (const WellKnown& known : kWellKnown) {
        if (known.type != WellKnownSidType)
            continue;
        DWORD size = 8 + 4 * known.count;
        // A null pSid or a too-small *cbSid is a size query. The needed size is written back, for
        // example 16 for builtin administrators.
        if (*cbSid < size || !pSid) {
            *cbSid = size;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        auto* b = static_cast<BYTE*>(pSid);
        std::memset(b, 0, size);
        b[0] = SID_REVISION;
        b[1] = known.count;
        // Only the last authority byte is set; the memset above leaves the first five zero.
        b[7] = known.authority;
        std::memcpy(b + 8, known.rids, 4 * known.count);
        *cbSid = size;
        return TRUE;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

extern "C" BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                                    DWORD dwRevision) {
    // The revision is checked before the pointer, so a wrong revision with a null pointer fails as
    // ERROR_UNKNOWN_REVISION.
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_UNKNOWN_REVISION);
    if (!pSecurityDescriptor)
        return Fail(ERROR_NOACCESS);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *sd = SECURITY_DESCRIPTOR{};
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

extern "C" BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                 PACL pDacl, BOOL bDaclDefaulted) {
    if (!pSecurityDescriptor)
        return Fail(ERROR_NOACCESS);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return Fail(ERROR_UNKNOWN_REVISION);
    // Only absolute descriptors hold a DACL pointer, so self-relative ones are refused.
    if (sd->Control & SE_SELF_RELATIVE)
        return Fail(ERROR_INVALID_SECURITY_DESCR);
    // Both flags are cleared first, so a call with bDaclDefaulted FALSE undoes an earlier TRUE.
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (!bDaclPresent) {
        sd->Dacl = nullptr;
        return TRUE;
    }
    sd->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted)
        sd->Control |= SE_DACL_DEFAULTED;
    // Only the pointer is stored, so the ACL must stay alive while the descriptor is used. A null
    // pDacl with bDaclPresent gives a present but null DACL.
    sd->Dacl = pDacl;
    return TRUE;
}

extern "C" BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS)
        return Fail(ERROR_INVALID_PARAMETER);
    if (nAclLength < sizeof(ACL))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    // AclSize is a WORD, so larger lengths cannot be recorded.
    if (nAclLength > 0xFFFF)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!pAcl)
        return Fail(ERROR_NOACCESS);
    *pAcl = ACL{};
    pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
    // A length of 30 is recorded as 28, and the last two bytes go unused.
    pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u); // whole DWORDs
    return TRUE;
}

extern "C" BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    if (!ValidAcl(pAcl))
        return Fail(ERROR_INVALID_ACL);
    if (!qvp::ValidSid(pSid))
        return Fail(ERROR_INVALID_SID);
    if (dwAceRevision != ACL_REVISION && dwAceRevision != ACL_REVISION_DS)
        return Fail(ERROR_REVISION_MISMATCH);
    // New entries are appended after the used part, which is found by walking the existing
    // entries.
    std::size_t at = UsedSize(pAcl);
    // The entry is the header and mask (8 bytes) plus the SID, so a SID with two subauthorities
    // makes 24 bytes.
    std::size_t size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + qvp::SidLength(pSid);
    if (at + size > pAcl->AclSize)
        return Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
    auto* base = reinterpret_cast<BYTE*>(pAcl);
    ACE_HEADER header{ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<WORD>(size)};
    std::memcpy(base + at, &header, sizeof(header));
    std::memcpy(base + at + offsetof(ACCESS_ALLOWED_ACE, Mask), &AccessMask, sizeof(AccessMask));
    std::memcpy(base + at + offsetof(ACCESS_ALLOWED_ACE, SidStart), pSid, qvp::SidLength(pSid));
    // An entry of a newer revision raises the ACL's revision and never lowers it.
    if (dwAceRevision > pAcl->AclRevision)
        pAcl->AclRevision = static_cast<BYTE>(dwAceRevision);
    ++pAcl->AceCount;
    return TRUE;
}
