/*
 * Answers who the calling code runs as: session, process id, account and user name. Code running
 * inside a process the machine started takes these from that process's start record. Anything else
 * uses process-wide values seeded from SIM_SESSION_ID and SIM_ACCOUNT, which the setters write
 * back to the environment. A machine reset restores the account as it was first loaded.
 */
#include <sim/machine.h>
#include <sim/process.h>

#include "files/paths.h"
#include "process/context.h"
#include "process/identity.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace sim {
namespace {
// SIM_SESSION_ID is read once, on first use; a missing or empty variable gives session 1, and text
// that is not a number gives 0.
std::atomic<std::uint32_t>& Session() {
    static std::atomic<std::uint32_t> session{[] {
        const char* env = std::getenv("SIM_SESSION_ID");
        return env && *env ? static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10)) : 1u;
    }()};
    return session;
}

// A process that the machine did not start (a test program, a program run from a shell) runs as an elevated
// administrator, as a test harness or an elevated prompt does.
struct AccountState {
    std::mutex lock;
    Account account = Account::ElevatedAdministrator;
    std::wstring user = kDefaultUserName;
    // The account and user as first loaded, which each machine reset restores.
    Account startAccount = Account::ElevatedAdministrator;
    std::wstring startUser = kDefaultUserName;
    // Makes LoadedAccounts parse SIM_ACCOUNT only on the first call; SetCurrentAccount changes
    // later go into account and user only.
    bool loaded = false;
};

AccountState& Accounts() {
    static AccountState* state = new AccountState;
    return *state;
}

// The inverse of the parsing in LoadedAccounts, used to write SIM_ACCOUNT as "kind:user".
const char* KindName(Account account) {
    switch (account) {
    case Account::User:
        return "user";
    case Account::Administrator:
        return "admin";
    case Account::ElevatedAdministrator:
        return "elevated";
    case Account::LocalSystem:
        return "system";
    }
    return "user";
}

// Loads the account given to this process by the machine (SIM_ACCOUNT), once.
AccountState& LoadedAccounts() {
    auto& s = Accounts();
    std::lock_guard guard(s.lock);
    if (!s.loaded) {
        s.loaded = true;
        // SIM_ACCOUNT is "kind" or "kind:user". An unknown kind means an ordinary user, and an
        // empty user part keeps the default name.
        if (const char* env = std::getenv("SIM_ACCOUNT"); env && *env) {
            std::string text = env;
            std::string kind = text.substr(0, text.find(':'));
            std::string user = text.find(':') == std::string::npos ? "" : text.substr(text.find(':') + 1);
            s.account = kind == "admin"      ? Account::Administrator
                        : kind == "elevated" ? Account::ElevatedAdministrator
                        : kind == "system"   ? Account::LocalSystem
                                             : Account::User;
            if (!user.empty())
                s.user = qvp::files::FromUtf8(user);
        }
        s.startAccount = s.account;
        s.startUser = s.user;
    }
    return s;
}

// An empty user name stands for the default name. The environment is rebuilt after the lock is
// released, once SIM_ACCOUNT holds the new value.
void Apply(Account account, const std::wstring& userName) {
    auto& s = LoadedAccounts();
    {
        std::lock_guard guard(s.lock);
        s.account = account;
        s.user = userName.empty() ? std::wstring(kDefaultUserName) : userName;
        std::string value = std::string(KindName(account)) + ":" + qvp::files::ToUtf8(s.user);
        ::setenv("SIM_ACCOUNT", value.c_str(), 1);
    }
    qvp::RebuildEnvironment();
}

// Registers the reset hook during static initialisation of this file; the flag itself is never
// read.
[[maybe_unused]] const bool registered = [] {
    detail::OnMachineReset([] {
        auto& s = LoadedAccounts();
        Account account;
        std::wstring user;
        {
            std::lock_guard guard(s.lock);
            account = s.startAccount;
            user = s.startUser;
        }
        Apply(account, user);
    });
    return true;
}();

} // namespace

std::uint32_t CurrentSessionId() {
    if (auto process = qvp::CurrentProcess())
        return process->Start().sessionId;
    return Session().load();
}

void SetCurrentSessionId(std::uint32_t sessionId) {
    Session().store(sessionId);
    ::setenv("SIM_SESSION_ID", std::to_string(sessionId).c_str(), 1);
}

std::uint32_t CurrentProcessId() {
    if (auto process = qvp::CurrentProcess())
        return process->Id();
    return qvp::FirstProcessId();
}

void SetCurrentAccount(Account account, const std::wstring& userName) {
    Apply(account, userName);
}

Account CurrentAccount() {
    if (auto process = qvp::CurrentProcess())
        return process->Start().account;
    auto& s = LoadedAccounts();
    std::lock_guard guard(s.lock);
    return s.account;
}

std::wstring CurrentUserName() {
    if (auto process = qvp::CurrentProcess())
        return process->Start().account == Account::LocalSystem ? L"SYSTEM" : process->Start().userName;
    auto& s = LoadedAccounts();
    std::lock_guard guard(s.lock);
    return s.account == Account::LocalSystem ? L"SYSTEM" : s.user;
}

// The profile path follows the account: the system profile for LocalSystem, otherwise a folder
// named after the user under C:\Users.
std::wstring CurrentProfileFolder() {
    if (CurrentAccount() == Account::LocalSystem)
        return L"C:\\Windows\\system32\\config\\systemprofile";
    return L"C:\\Users\\" + CurrentUserName();
}

} // namespace sim
