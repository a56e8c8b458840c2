// SIDs and the process token.
#include <windows.h>
#include <securitybaseapi.h>

#include <gtest/gtest.h>

namespace {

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
    FreeSid(a);
    FreeSid(b);
    FreeSid(users);
}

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

} // namespace
