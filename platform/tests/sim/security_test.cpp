// The access token of the process under each account of the machine.
#include <windows.h>
#include <securitybaseapi.h>

#include <sim/process.h>

#include "qv_test.h"

#include <vector>

namespace {

class Tokens : public SimTest {};

struct Expect {
    sim::Account account;
    TOKEN_ELEVATION_TYPE type;
    bool adminGroupPresent;
    bool adminMember; // CheckTokenMembership: enabled groups only
};

TEST_F(Tokens, EachAccountHasItsElevationTypeAndGroups) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                         0, 0, 0, 0, &admins));
    for (auto e : {Expect{sim::Account::User, TokenElevationTypeDefault, false, false},
                   Expect{sim::Account::Administrator, TokenElevationTypeLimited, true, false},
                   Expect{sim::Account::ElevatedAdministrator, TokenElevationTypeFull, true, true},
                   Expect{sim::Account::LocalSystem, TokenElevationTypeDefault, true, true}}) {
        sim::SetCurrentAccount(e.account);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        TOKEN_ELEVATION_TYPE type{};
        DWORD length = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &length));
        EXPECT_EQ(type, e.type);

        EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<BYTE> buffer(length);
        ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), length, &length));
        auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
        bool present = false;
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            present = present || EqualSid(groups->Groups[i].Sid, admins);
        EXPECT_EQ(present, e.adminGroupPresent);

        BOOL member = TRUE;
        ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
        EXPECT_EQ(member != FALSE, e.adminMember);
        // A primary token is not accepted by CheckTokenMembership.
        EXPECT_FALSE(CheckTokenMembership(token, admins, &member));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
        CloseHandle(token);
    }
    FreeSid(admins);
}

TEST_F(Tokens, OpeningTheTokenCanFail) {
    sim::FailCall("OpenProcessToken", 1, ERROR_ACCESS_DENIED);
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

} // namespace
