// The process user test and the file-version reader.
#include "qvqFileVersion.h"
#include "qvqIsUser.h"

#include <securitybaseapi.h>
#include <sim/modules.h>
#include <sim/process.h>
#include <sim/windows_version.h>

#include "qv_test.h"

using Qv::Shared::CqvqIsUser;

namespace {

class UserTest : public SimTest {};

qvp::VersionResource Version() {
    qvp::VersionResource version;
    version.fileVersion = {1, 2, 3, 4};
    version.fileType = VFT_APP;
    return version;
}

TEST_F(UserTest, ElevationFollowsTheTokenOfTheAccount) {
    struct Case {
        sim::Account account;
        bool elevated;
        bool admin; // member of Administrators in any form
    };
    // A plain Administrator is a member of Administrators but not elevated; ElevatedAdministrator
    // and LocalSystem are both; each account is in Users.
    for (auto c : {Case{sim::Account::User, false, false}, Case{sim::Account::Administrator, false, true},
                   Case{sim::Account::ElevatedAdministrator, true, true},
                   Case{sim::Account::LocalSystem, true, true}}) {
        sim::SetCurrentAccount(c.account);
        CqvqIsUser user;
        EXPECT_EQ(user.IsProcessElevated(), c.elevated) << static_cast<int>(c.account);
        EXPECT_EQ(user.IsMemberOfBuiltinGroup(DOMAIN_ALIAS_RID_ADMINS), c.admin)
            << static_cast<int>(c.account);
        EXPECT_TRUE(user.IsMemberOfBuiltinGroup(DOMAIN_ALIAS_RID_USERS));
    }
    // After all four accounts, no handle remains open, so every query closes the token it opened.
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
}

TEST_F(UserTest, BeforeVistaMembershipDecides) {
    // Windows 5.1 (build 2600) is before Vista, where membership in Administrators alone makes the
    // process count as elevated.
    sim::SetWindowsVersion(5, 1, 3, 2600);
    sim::SetCurrentAccount(sim::Account::Administrator);
    EXPECT_TRUE(CqvqIsUser().IsProcessElevated());
    sim::SetCurrentAccount(sim::Account::User);
    EXPECT_FALSE(CqvqIsUser().IsProcessElevated());
}

TEST_F(UserTest, FailuresAnswerFalse) {
    sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
    // A failed token open gives false even for an elevated account, not an error, and on these
    // paths too no handle stays open.
    sim::FailCall("OpenProcessToken", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CqvqIsUser().IsProcessElevated());
    sim::FailCall("GetTokenInformation", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CqvqIsUser().IsMemberOfBuiltinGroup(DOMAIN_ALIAS_RID_ADMINS));
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
}

TEST_F(UserTest, FileVersionIsPrintedWithTheFormat) {
    const std::wstring path = L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe";
    ASSERT_TRUE(sim::PlaceModuleFile(path, Version()));
    // The output starts non-empty to show that each call replaces it.
    std::wstring version = L"old";
    EXPECT_EQ(Qv::Shared::qvqGetFileVersionEx(path, version), S_OK);
    EXPECT_EQ(version, L"1.2.3.4");
    // A format with two %d prints only the first two parts: "1_2".
    EXPECT_EQ(Qv::Shared::qvqGetFileVersionEx(path, L"%d_%d", version), S_OK);
    EXPECT_EQ(version, L"1_2");

    const std::wstring bare = L"C:\\Program Files (x86)\\Morvane\\Shared\\Bare.exe";
    ASSERT_TRUE(sim::PlaceModuleFile(bare, std::nullopt));
    // A module without a version resource fails and leaves the output empty.
    EXPECT_TRUE(FAILED(Qv::Shared::qvqGetFileVersionEx(bare, version)));
    EXPECT_TRUE(version.empty());
    EXPECT_EQ(Qv::Shared::qvqGetFileVersionEx(L"C:\\missing.exe", version),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

} // namespace
