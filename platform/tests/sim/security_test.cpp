// The access token of the process under each account of the machine.
#include <windows.h>
#include <securitybaseapi.h>

#include <objbase.h>
#include <sim/com.h>
#include <sim/process.h>

#include "qv_test.h"

#include <vector>

namespace {

// Groups the token tests under SimTest and adds nothing of its own.
class Tokens : public SimTest {};

// One row of the table below: what the token of one account must show.
struct Expect {
    sim::Account account;
    TOKEN_ELEVATION_TYPE type;
    // Whether the Administrators SID is in the token's group list at all, enabled or not, as found
    // by scanning TokenGroups.
    bool adminGroupPresent;
    bool adminMember; // CheckTokenMembership: enabled groups only
};

TEST_F(Tokens, EachAccountHasItsElevationTypeAndGroups) {
    // Builds the BUILTIN Administrators SID from its two sub-authorities; it is compared against
    // every account and freed only after the loop.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &admins));
    // The Administrator row is the only one where the group is present yet CheckTokenMembership
    // says no, because its token is the limited one.
    for (auto e : {Expect{sim::Account::User, TokenElevationTypeDefault, false, false},
                   Expect{sim::Account::Administrator, TokenElevationTypeLimited, true, false},
                   Expect{sim::Account::ElevatedAdministrator, TokenElevationTypeFull, true, true},
                   Expect{sim::Account::LocalSystem, TokenElevationTypeDefault, true, true}}) {
        // Switching the account before OpenProcessToken means each pass reads a token of that
        // account.
        sim::SetCurrentAccount(e.account);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        TOKEN_ELEVATION_TYPE type{};
        DWORD length = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &length));
        EXPECT_EQ(type, e.type);

        // The size query must fail with ERROR_INSUFFICIENT_BUFFER and leave the needed byte count
        // in length, which then sizes the buffer.
        EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<BYTE> buffer(length);
        ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), length, &length));
        // The group SIDs point into this same buffer, so it must live until the scan ends.
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
        bool present = false;
        // With `||`, EqualSid is skipped once a match is found, but the loop still runs over every
        // entry.
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            present = present || EqualSid(groups->Groups[i].Sid, admins);
        EXPECT_EQ(present, e.adminGroupPresent);

        // Starting at TRUE means a call that never wrote member would fail the rows that expect
        // false.
        BOOL member = TRUE;
        // A null token makes CheckTokenMembership use the calling thread's effective token, here
        // the process token of the current account.
        ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
        EXPECT_EQ(member != FALSE, e.adminMember);
        // A primary token is not accepted by CheckTokenMembership.
        EXPECT_FALSE(CheckTokenMembership(token, admins, &member));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
        // Each pass opens its own handle, so each pass closes it.
        CloseHandle(token);
    }
    FreeSid(admins);
}

// The count passed to FailCall picks which call fails, here the first one.
TEST_F(Tokens, OpeningTheTokenCanFail) {
    sim::FailCall("OpenProcessToken", 1, ERROR_ACCESS_DENIED);
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Tokens, WellKnownSidCanBeMadeToFail) {
    sim::FailCall("CreateWellKnownSid", 2, ERROR_INVALID_PARAMETER);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    // The second call is the one set to fail, so this first one still succeeds.
    EXPECT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size));
    // size is in-out and was overwritten by the first call, so it is reset before the next.
    size = sizeof(sid);
    EXPECT_FALSE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, sid, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Both the call that succeeded and the one that failed are counted.
    EXPECT_EQ(sim::CallCount("CreateWellKnownSid"), 2u);
}

// The DACL of the descriptor given to CoInitializeSecurity is recorded entry by entry, as it was at the call.
TEST_F(Tokens, ComSecurityRecordsTheDaclOfItsDescriptor) {
    // 256 bytes held as DWORDs give the ACL its alignment and leave room well beyond three
    // entries.
    DWORD storage[64];
    auto* acl = reinterpret_cast<PACL>(storage);
    ASSERT_TRUE(InitializeAcl(acl, sizeof(storage), ACL_REVISION));
    // The order of the SIDs here is the order the recorded entries must keep.
    for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinBuiltinUsersSid}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(sid);
        ASSERT_TRUE(CreateWellKnownSid(type, nullptr, sid, &size));
        ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, sid));
    }
    // The descriptor is absolute and points at storage, so storage must outlive the
    // CoInitializeSecurity call.
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));

    // CoInitializeSecurity needs COM initialized on the thread first.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    // Uninitializing before the settings are read shows the record outlives COM on the thread.
    CoUninitialize();
    // storage[2] is the first four bytes after the 8-byte ACL header, the first entry's own
    // header, so the check below proves the DACL was copied at the call.
    storage[2] = 0; // later changes to the list are not seen

    auto settings = sim::ComSecuritySettings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->hasDescriptor);
    EXPECT_TRUE(settings->daclPresent);
    // Each entry is the type, mask and string SID of one ACE added above, in the same order.
    std::vector<sim::AccessEntry> expected{{ACCESS_ALLOWED_ACE_TYPE, COM_RIGHTS_EXECUTE, L"S-1-5-18"},
                                           {ACCESS_ALLOWED_ACE_TYPE, COM_RIGHTS_EXECUTE, L"S-1-5-32-544"},
                                           {ACCESS_ALLOWED_ACE_TYPE, COM_RIGHTS_EXECUTE, L"S-1-5-32-545"}};
    EXPECT_EQ(settings->dacl, expected);
}

TEST_F(Tokens, ComSecurityRefusesADescriptorOfAnUnknownRevision) {
    SECURITY_DESCRIPTOR sd{};
    // Any revision but SECURITY_DESCRIPTOR_REVISION is meant to be refused.
    sd.Revision = 3;
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeSecurity(&sd, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              E_INVALIDARG);
    CoUninitialize();
    // A refused call records nothing, so no settings exist afterwards.
    EXPECT_FALSE(sim::ComSecuritySettings().has_value());
}

} // namespace
