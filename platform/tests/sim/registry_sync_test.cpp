// Two programs of one machine writing its registry in turn: each brings its view up to date with the
// changes the other wrote, and that view is the one a program reading the whole registry afresh has.
#include <windows.h>

#include <sim/machine.h>
#include <sim/registry.h>

#include "qv_test.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

ULONGLONG LastWrite(const std::wstring& path) {
    auto slash = path.find(L'\\');
    if (slash == std::wstring::npos)
        return 0; // the roots' own times are no key's
    HKEY root = path.compare(0, slash, L"HKEY_LOCAL_MACHINE") == 0 ? HKEY_LOCAL_MACHINE : HKEY_USERS;
    HKEY key = nullptr;
    FILETIME time{};
    if (RegOpenKeyExW(root, path.substr(slash + 1).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &time);
        RegCloseKey(key);
    }
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The whole registry as this process sees it: every key in enumeration order with whether it is volatile
// and its last-write time, and its values in order with type and data.
std::wstring View() {
    std::wostringstream out;
    std::vector<std::wstring> pending{L"HKEY_USERS", L"HKEY_LOCAL_MACHINE"};
    while (!pending.empty()) {
        std::wstring path = pending.back();
        pending.pop_back();
        out << path << L" volatile=" << sim::IsRegistryKeyVolatile(path) << L" written=" << LastWrite(path)
            << L"\n";
        for (const auto& name : sim::RegistryValueNames(path)) {
            auto value = sim::GetRegistryValue(path, name);
            out << L"  " << name << L" type=" << (value ? value->type : 0xFFFFFFFFu) << L" data=";
            if (value) {
                for (auto b : value->data)
                    out << static_cast<unsigned>(b) << L'.';
            }
            out << L"\n";
        }
        auto subkeys = sim::RegistrySubkeys(path);
        for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it)
            pending.push_back(path + L"\\" + *it);
    }
    return out.str();
}

// The view of a program that reads the registry afresh: a process forked from this one, which reads the
// store whole as its first use of the registry. (This process keeps its connection to the store: a process
// that closes its last connection while a forked one is open may take the journal from under it.)
std::wstring ViewAfresh() {
    int fds[2];
    if (::pipe(fds))
        return L"no pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::wstring view = View();
        const char* at = reinterpret_cast<const char*>(view.data());
        std::size_t left = view.size() * sizeof(wchar_t);
        while (left > 0) {
            ssize_t n = ::write(fds[1], at, left);
            if (n <= 0)
                ::_exit(1);
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return L"no view";
    std::wstring view(bytes.size() / sizeof(wchar_t), L'\0');
    std::memcpy(view.data(), bytes.data(), view.size() * sizeof(wchar_t));
    return view;
}

// The view this process holds against the view of a program reading the registry afresh.
bool ViewIsAsReadAfresh(const char* step) {
    const std::wstring held = View();
    const std::wstring afresh = ViewAfresh();
    if (held == afresh)
        return true;
    std::fprintf(stderr, "after \"%s\" the view held differs from the registry read afresh:\n%ls\n---\n%ls\n",
                 step, held.c_str(), afresh.c_str());
    return false;
}

LONG CreateKey(LPCWSTR path, DWORD options = 0) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(key);
    return rc;
}

LONG SetValue(LPCWSTR path, LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
    if (rc)
        return rc;
    rc = RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

// Runs `steps` in this process and a forked one on the same machine, in turn: each step by one of the two,
// then the other compares its view with the registry read afresh before the next step. Answers false
// when a step failed or a view differed (told on standard error).
struct Step {
    bool byChild;
    const char* what;
    std::function<bool()> run;
};

bool InTurns(const std::vector<Step>& steps) {
    int toChild[2], toParent[2];
    if (::pipe(toChild) || ::pipe(toParent))
        return false;
    sim::RegistrySubkeys(L"HKLM"); // the parent holds its view before the child starts
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    const bool child = pid == 0;
    const int in = child ? toChild[0] : toParent[0];
    const int out = child ? toParent[1] : toChild[1];
    // Each holds only its own ends, so that the other's end (it failed, or died) reads as the pipe's end.
    ::close(child ? toChild[1] : toParent[1]);
    ::close(child ? toParent[0] : toChild[0]);
    bool ok = true;
    for (const Step& step : steps) {
        char mark = 0;
        if (step.byChild == child) {
            mark = step.run() ? 1 : 0;
            if (!mark)
                std::fprintf(stderr, "step \"%s\" failed\n", step.what);
            ok = ok && mark;
            if (::write(out, &mark, 1) != 1 || ::read(in, &mark, 1) != 1) {
                ok = false;
                break;
            }
            ok = ok && mark;
        } else {
            if (::read(in, &mark, 1) != 1) {
                ok = false;
                break;
            }
            mark = mark && ViewIsAsReadAfresh(step.what) ? 1 : 0;
            ok = ok && mark;
            if (::write(out, &mark, 1) != 1) {
                ok = false;
                break;
            }
        }
    }
    if (child)
        ::_exit(ok ? 0 : 1); // never back into the test program
    ::close(in);
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every kind of change of the registry, made under `top` (below HKEY_LOCAL_MACHINE).
std::vector<Step> EveryChange(bool byChild, const std::wstring& top) {
    auto at = [top](const wchar_t* rest) { return top + rest; };
    return {
        {byChild, "keys added", [=] { return CreateKey(at(L"\\Deep\\Er\\Still").c_str()) == ERROR_SUCCESS; }},
        {byChild, "values set",
         [=] {
             return SetValue(at(L"\\Deep").c_str(), L"Number", REG_DWORD, {1, 0, 0, 0}) == ERROR_SUCCESS &&
                    SetValue(at(L"\\Deep").c_str(), L"Text", REG_SZ, {'a', 0, 0, 0}) == ERROR_SUCCESS &&
                    SetValue(at(L"\\Deep").c_str(), L"", REG_BINARY, {}) == ERROR_SUCCESS &&
                    SetValue(at(L"\\Deep\\Er").c_str(), L"Gone", REG_DWORD, {2, 0, 0, 0}) == ERROR_SUCCESS;
         }},
        {byChild, "a value set again under another spelling",
         [=] {
             return SetValue(at(L"\\Deep").c_str(), L"NUMBER", REG_QWORD, {3, 0, 0, 0, 0, 0, 0, 0}) == 0;
         }},
        {byChild, "a value deleted",
         [=] { return sim::DeleteRegistryValue(L"HKLM\\" + at(L"\\Deep"), L"Text"); }},
        {byChild, "a volatile key with a value",
         [=] {
             return CreateKey(at(L"\\Run").c_str(), REG_OPTION_VOLATILE) == ERROR_SUCCESS &&
                    CreateKey(at(L"\\Run\\Now").c_str(), REG_OPTION_VOLATILE) == ERROR_SUCCESS &&
                    SetValue(at(L"\\Run").c_str(), L"Pid", REG_DWORD, {9, 0, 0, 0}) == ERROR_SUCCESS;
         }},
        {byChild, "a subtree emptied",
         [=] {
             HKEY key = nullptr;
             if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, at(L"\\Deep").c_str(), 0, KEY_ALL_ACCESS, &key))
                 return false;
             LONG rc = RegDeleteTreeW(key, nullptr);
             RegCloseKey(key);
             return rc == ERROR_SUCCESS && CreateKey(at(L"\\Deep\\Again").c_str()) == ERROR_SUCCESS;
         }},
        {byChild, "a subtree deleted",
         [=] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, at(L"\\Deep").c_str()) == ERROR_SUCCESS; }},
        {byChild, "a key added again with the name of one deleted",
         [=] {
             return CreateKey(at(L"\\Deep\\Er").c_str()) == ERROR_SUCCESS &&
                    SetValue(at(L"\\Deep\\Er").c_str(), L"Back", REG_DWORD, {4, 0, 0, 0}) == ERROR_SUCCESS;
         }},
        {byChild, "a restart",
         [=] {
             sim::Restart();
             return !sim::RegistryKeyExists(L"HKLM\\" + at(L"\\Run"));
         }},
    };
}

} // namespace

class RegistryInTurns : public SimTest {};

TEST_F(RegistryInTurns, EachProgramSeesTheOthersEveryChangeAsTheRegistryReadAfresh) {
    ASSERT_TRUE(sim::SetRegistryDword(L"HKLM\\SOFTWARE\\Sync\\Before", L"V", 1));
    std::vector<Step> steps = EveryChange(true, L"SOFTWARE\\Sync\\Child");
    for (Step& step : EveryChange(false, L"SOFTWARE\\Sync\\Parent"))
        steps.push_back(std::move(step));
    // Both at once: each changes the other's keys too.
    for (Step& step : EveryChange(true, L"SOFTWARE\\Sync\\Both"))
        steps.push_back(std::move(step));
    for (Step& step : EveryChange(false, L"SOFTWARE\\Sync\\Both"))
        steps.push_back(std::move(step));
    EXPECT_TRUE(InTurns(steps));
    EXPECT_EQ(sim::GetRegistryDword(L"HKLM\\SOFTWARE\\Sync\\Child\\Deep\\Er", L"Back"), 4u);
}

namespace {

// Runs SQL on the machine's store as a person in the sqlite3 shell would (a connection of its own).
bool Sql(const std::filesystem::path& machine, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open((machine / "registry" / "hive.db").c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

bool InOtherProcess(const std::function<bool()>& body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first column of the first row an SQL query answers on the machine's store (-1 when it fails).
sqlite3_int64 SqlNumber(const std::filesystem::path& machine, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_int64 number = -1;
    if (sqlite3_open((machine / "registry" / "hive.db").c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        number = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return number;
}

const wchar_t* const kLog = L"HKLM\\SOFTWARE\\Log";

} // namespace

// A program reads what another wrote since it last looked, not the whole store: a row changed behind the
// registry's back (in the sqlite3 shell) stays unseen until the program reads the store whole, which it
// does when the changes since it last looked are no longer all kept, after a restart, and when it starts.
TEST_F(RegistryInTurns, AProgramReadsTheChangesSinceItLookedOrTheWholeStoreWhenTheyAreNotKept) {
    ASSERT_TRUE(sim::SetRegistryDword(kLog, L"Edited", 1));
    ASSERT_EQ(sim::GetRegistryDword(kLog, L"Edited"), 1u);
    ASSERT_TRUE(Sql(m_machine.Dir(), "UPDATE vals SET data = x'02000000' WHERE name = 'Edited'"));
    ASSERT_TRUE(InOtherProcess([] { return sim::SetRegistryDword(kLog, L"Child", 1); }));
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Child"), 1u);
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Edited"), 1u) << "the store was read whole";

    // Many writes later the first of them is no longer kept.
    ASSERT_TRUE(InOtherProcess([] {
        for (std::uint32_t i = 0; i < 2100; ++i) {
            if (!sim::SetRegistryDword(kLog, L"Many", i))
                return false;
        }
        return true;
    }));
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Many"), 2099u);
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Edited"), 2u) << "the store was not read whole";
    const sqlite3_int64 kept = SqlNumber(m_machine.Dir(), "SELECT count(*) FROM changes");
    EXPECT_GE(kept, 1000);
    EXPECT_LE(kept, 2000);

    ASSERT_TRUE(Sql(m_machine.Dir(), "UPDATE vals SET data = x'03000000' WHERE name = 'Edited'"));
    ASSERT_TRUE(InOtherProcess([] {
        sim::Restart();
        return true;
    }));
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Edited"), 3u) << "a restart is not told as changes";

    ASSERT_TRUE(Sql(m_machine.Dir(), "UPDATE vals SET data = x'04000000' WHERE name = 'Edited'"));
    sim::UseMachine(m_machine.Dir()); // a program that starts
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Edited"), 4u);
}

// The store of an older build keeps no changes: it gains the table at its first use, and programs then
// catch up from it.
TEST_F(RegistryInTurns, AStoreOfAnOlderBuildIsTakenOn) {
    ASSERT_TRUE(sim::SetRegistryDword(kLog, L"Old", 1));
    ASSERT_TRUE(Sql(m_machine.Dir(), "DROP TABLE changes; DELETE FROM machine WHERE name = 'changes'"));
    sim::UseMachine(m_machine.Dir());
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"Old"), 1u);
    ASSERT_TRUE(InOtherProcess([] { return sim::SetRegistryDword(kLog, L"New", 2); }));
    EXPECT_EQ(sim::GetRegistryDword(kLog, L"New"), 2u);
    EXPECT_TRUE(InTurns(EveryChange(true, L"SOFTWARE\\Older")));
}

// Programs writing at once, each catching up with the others' changes before its own: when they are done,
// each holds the view of the store.
TEST_F(RegistryInTurns, ProgramsWritingAtOnceEndWithTheViewOfTheStore) {
    constexpr int kPrograms = 4;
    ASSERT_TRUE(sim::SetRegistryDword(kLog, L"Start", 1));
    struct Program {
        pid_t pid = -1;
        int done[2] = {-1, -1};
        int go[2] = {-1, -1};
    };
    std::vector<Program> programs(kPrograms);
    for (int i = 0; i < kPrograms; ++i) {
        Program& p = programs[static_cast<std::size_t>(i)];
        ASSERT_EQ(::pipe(p.done), 0);
        ASSERT_EQ(::pipe(p.go), 0);
        p.pid = ::fork();
        ASSERT_GE(p.pid, 0);
        if (p.pid != 0) {
            ::close(p.done[1]); // the program's own: its death before it writes reads as the pipe's end
            continue;
        }
        bool ok = true;
        const std::wstring mine = L"SOFTWARE\\Log\\P" + std::to_wstring(i);
        for (int n = 0; n < 30; ++n) {
            const std::wstring key = mine + L"\\K" + std::to_wstring(n);
            const BYTE byte = static_cast<BYTE>(n);
            ok = ok && CreateKey(key.c_str(), n % 3 == 1 ? REG_OPTION_VOLATILE : 0) == ERROR_SUCCESS &&
                 SetValue(key.c_str(), L"N", REG_BINARY, {byte}) == ERROR_SUCCESS &&
                 SetValue(L"SOFTWARE\\Log", (L"Last" + std::to_wstring(n % 5)).c_str(), REG_BINARY,
                          {static_cast<BYTE>(i)}) == ERROR_SUCCESS;
            if (n % 4 == 3) {
                const std::wstring gone = mine + L"\\K" + std::to_wstring(n - 2);
                ok = ok && RegDeleteTreeW(HKEY_LOCAL_MACHINE, gone.c_str()) == ERROR_SUCCESS;
            }
        }
        char mark = ok ? 1 : 0;
        ok = ::write(p.done[1], &mark, 1) == 1 && ::read(p.go[0], &mark, 1) == 1 && ok;
        ok = ViewIsAsReadAfresh("writing at once") && ok;
        ::_exit(ok ? 0 : 1);
    }
    for (Program& p : programs) {
        char mark = 0;
        EXPECT_EQ(::read(p.done[0], &mark, 1), 1);
        EXPECT_EQ(mark, 1);
    }
    EXPECT_TRUE(ViewIsAsReadAfresh("writing at once"));
    for (Program& p : programs) {
        char mark = 1;
        EXPECT_EQ(::write(p.go[1], &mark, 1), 1);
        int status = 0;
        EXPECT_EQ(::waitpid(p.pid, &status, 0), p.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {p.done[0], p.go[0], p.go[1]})
            ::close(fd);
    }
    EXPECT_EQ(sim::RegistrySubkeys(L"HKLM\\SOFTWARE\\Log\\P0").size(), 23u);
}
