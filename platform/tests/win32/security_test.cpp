// SIDs and the process token.
#include <windows.h>
#include <securitybaseapi.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Two SIDs built separately from the same authority and subauthorities compare equal by content,
// and changing the second subauthority makes them differ. Two subauthorities give 16 bytes: 8 for
// the header and authority plus 4 for each subauthority.
TEST(Security, BuiltinSidsCompareByValue) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID a = nullptr, b = nullptr, users = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &a));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &b));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0,
                                         0, 0, 0, &users));
    EXPECT_TRUE(EqualSid(a, b));
    EXPECT_FALSE(EqualSid(a, users));
    EXPECT_EQ(GetLengthSid(a), 16u);
    // SIDs from AllocateAndInitializeSid are released with FreeSid.
    FreeSid(a);
    FreeSid(b);
    FreeSid(users);
}

// Asking with no buffer fails with ERROR_INSUFFICIENT_BUFFER and writes the needed length. For the
// groups that length exceeds the bare TOKEN_GROUPS struct. A fixed-size class such as
// TokenElevationType fits and reports exactly its size.
TEST(Security, TokenInformationAnswersItsSize) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD length = 0;
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(length, sizeof(TOKEN_GROUPS));
    TOKEN_ELEVATION_TYPE type{};
    EXPECT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &length));
    EXPECT_EQ(length, sizeof(type));
    CloseHandle(token);
}

// A well-known SID described by its type and by the subauthorities under the NT authority that
// make it up. count says how many entries of rids are used.
struct WellKnownCase {
    const char* name;
    WELL_KNOWN_SID_TYPE type;
    BYTE count;
    DWORD rids[2];
};
// Lets gtest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(const WellKnownCase& c, std::ostream* os) {
    *os << c.name;
}

class WellKnownSids : public ::testing::TestWithParam<WellKnownCase> {};

// CreateWellKnownSid without a domain SID must give the same length and bytes as the SID assembled
// by hand. The second rid is 0 for one-part cases, and count keeps it out of the SID.
TEST_P(WellKnownSids, EqualTheSidBuiltFromItsAuthorityAndRids) {
    const WellKnownCase& c = GetParam();
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID expected = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, c.count, c.rids[0], c.rids[1], 0, 0, 0, 0, 0, 0, &expected));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, sid, &size));
    EXPECT_EQ(size, GetLengthSid(expected));
    EXPECT_TRUE(IsValidSid(sid));
    EXPECT_TRUE(EqualSid(sid, expected));
    FreeSid(expected);
}

// The last argument names each instance after its case, so results read as
// Security/WellKnownSids.EqualTheSidBuiltFromItsAuthorityAndRids/Users.
INSTANTIATE_TEST_SUITE_P(
    Security, WellKnownSids,
    ::testing::Values(
        WellKnownCase{"LocalSystem", WinLocalSystemSid, 1, {SECURITY_LOCAL_SYSTEM_RID, 0}},
        WellKnownCase{"Administrators",
                      WinBuiltinAdministratorsSid,
                      2,
                      {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
        WellKnownCase{"Users", WinBuiltinUsersSid, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
        WellKnownCase{
            "AuthenticatedUsers", WinAuthenticatedUserSid, 1, {SECURITY_AUTHENTICATED_USER_RID, 0}}),
    [](const ::testing::TestParamInfo<WellKnownCase>& info) { return std::string(info.param.name); });

// A buffer that is too small, or a null one, fails with ERROR_INSUFFICIENT_BUFFER and returns the
// size needed: 16 bytes for two subauthorities, 12 for one.
TEST(Security, WellKnownSidAnswersItsSizeWhenTheBufferIsShort) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = 8;
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 16u);
    size = 0;
    EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 12u);
}

TEST(Security, AclHoldsTheEntriesAddedInOrderUntilItIsFull) {
    BYTE system[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(system);
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    size = sizeof(users);
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));

    // Room for the header and exactly two entries.
    DWORD length = sizeof(ACL) + 2 * (offsetof(ACCESS_ALLOWED_ACE, SidStart)) + GetLengthSid(system) +
                   GetLengthSid(users);
    // DWORD storage keeps the ACL four-byte aligned, and the extra element rounds up so that all
    // length bytes fit.
    std::vector<DWORD> storage(length / sizeof(DWORD) + 1);
    auto* acl = reinterpret_cast<PACL>(storage.data());
    ASSERT_TRUE(InitializeAcl(acl, length, ACL_REVISION));
    EXPECT_EQ(acl->AceCount, 0);
    EXPECT_EQ(acl->AclSize, length);
    // Entries are placed back to back after the header in the order they are added. The third does
    // not fit the size given to InitializeAcl, so it fails with ERROR_ALLOTTED_SPACE_EXCEEDED and
    // the count stays at two.
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, system));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, users));
    EXPECT_EQ(acl->AceCount, 2);
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, users));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALLOTTED_SPACE_EXCEEDED));
    EXPECT_EQ(acl->AceCount, 2);

    // acl + 1 is the first byte past the 8-byte ACL header, where the first entry starts. Each
    // entry's AceSize covers its fields up to SidStart plus its SID and leads to the next entry.
    auto* first = reinterpret_cast<ACCESS_ALLOWED_ACE*>(acl + 1);
    EXPECT_EQ(first->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(first->Header.AceSize, offsetof(ACCESS_ALLOWED_ACE, SidStart) + GetLengthSid(system));
    EXPECT_EQ(first->Mask, static_cast<ACCESS_MASK>(COM_RIGHTS_EXECUTE));
    EXPECT_TRUE(EqualSid(&first->SidStart, system));
    auto* second =
        reinterpret_cast<ACCESS_ALLOWED_ACE*>(reinterpret_cast<BYTE*>(first) + first->Header.AceSize);
    EXPECT_EQ(second->Mask, static_cast<ACCESS_MASK>(GENERIC_READ));
    EXPECT_TRUE(EqualSid(&second->SidStart, users));
}

// InitializeAcl refuses a size below its header and revision 7. A byte block that is not a valid
// SID is refused as an entry with ERROR_INVALID_SID.
TEST(Security, AclAndEntryArgumentsAreChecked) {
    DWORD storage[64] = {};
    auto* acl = reinterpret_cast<PACL>(storage);
    EXPECT_FALSE(InitializeAcl(acl, sizeof(ACL) - 1, ACL_REVISION));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(InitializeAcl(acl, sizeof(storage), 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ASSERT_TRUE(InitializeAcl(acl, sizeof(storage), ACL_REVISION));
    BYTE bad[12] = {9, 1};
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
}

TEST(Security, AnEntryIsNotAddedToAGarbledAcl) {
    QV_SKIP_UNDER_WINE("Wine answers ERROR_UNKNOWN_REVISION for an ACL whose header is garbage");
    DWORD garbage[8] = {0xFFFFFFFF, 0xFFFFFFFF};
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, sid, &size));
    EXPECT_FALSE(AddAccessAllowedAce(reinterpret_cast<PACL>(garbage), ACL_REVISION, COM_RIGHTS_EXECUTE, sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ACL));
}

// InitializeSecurityDescriptor rejects revision 2 with ERROR_UNKNOWN_REVISION. A descriptor
// initialised with SECURITY_DESCRIPTOR_REVISION has no control bits and no DACL. Setting a DACL
// stores that very pointer and sets SE_DACL_PRESENT, and passing FALSE for present clears the bit
// again.
TEST(Security, DescriptorTakesItsDacl) {
    SECURITY_DESCRIPTOR sd;
    EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(sd.Revision, SECURITY_DESCRIPTOR_REVISION);
    EXPECT_EQ(sd.Control, 0);
    EXPECT_EQ(sd.Dacl, nullptr);
    DWORD storage[16];
    auto* acl = reinterpret_cast<PACL>(storage);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(storage), ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    EXPECT_EQ(sd.Control & SE_DACL_PRESENT, SE_DACL_PRESENT);
    EXPECT_EQ(sd.Control & SE_DACL_DEFAULTED, 0);
    EXPECT_EQ(sd.Dacl, acl);
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, FALSE, acl, FALSE));
    EXPECT_EQ(sd.Control & SE_DACL_PRESENT, 0);
}

} // namespace
