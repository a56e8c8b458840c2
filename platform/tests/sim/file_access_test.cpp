// Changes to the machine's files by account, as Windows' default file security gives them: everyone reads
// everything; the system folder and the program folders are changed only by an elevated administrator or
// LocalSystem; a profile by its own user as well; C:\ProgramData by everyone. A refusal answers
// ERROR_ACCESS_DENIED and leaves the files as they were.
#include <sim/files.h>
#include <sim/process.h>
#include <shlobj.h>
#include <windows.h>

#include "qv_test.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder that every account may change, for moving and copying across folders.
constexpr wchar_t kOutside[] = L"C:\\QvOutside";

// A display name for the trace and a path on the machine's C: drive.
struct Folder {
    const char* name;
    std::wstring path;
};

// The order of these folders is the order of each AccessCase's mayChange list, and index i links
// the two. The list is built once, on first use.
const std::vector<Folder>& Folders() {
    static const std::vector<Folder> folders = {
        {"SystemFolder", L"C:\\Windows\\System32\\QvAccess"},
        {"ProgramFiles", L"C:\\Program Files\\Qv\\Access"},
        {"ProgramFilesX86", L"C:\\Program Files (x86)\\Qv\\Access"},
        {"OwnProfile", L"C:\\Users\\ann\\AppData\\Roaming\\QvAccess"},
        {"OtherProfile", L"C:\\Users\\bob\\AppData\\Roaming\\QvAccess"},
        {"ProgramData", L"C:\\ProgramData\\QvAccess"},
    };
    return folders;
}

// The operations, each answering ERROR_SUCCESS or its last error. They work in a folder that holds the file
// "File.txt" and the empty folder "Sub"; kOutside holds "Outside.txt".
struct Operation {
    const char* name;
    // False means the account's rights are not consulted: the operation must succeed for every
    // account.
    bool writes;  // needs the right to change the folder's entries
    // For example, OpenToWrite writes but does not change: opening without writing leaves the
    // bytes as they were.
    bool changes; // when allowed: the files change
    DWORD (*run)(const std::wstring& folder);
};

// Turns a BOOL result into the operations' common answer.
DWORD Answer(BOOL ok) {
    return ok ? ERROR_SUCCESS : GetLastError();
}

DWORD Open(const std::wstring& path, DWORD access, DWORD disposition) {
    // The handle is closed at once: only whether the open is granted matters.
    HANDLE file = CreateFileW(path.c_str(), access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
}

DWORD OpenFolder(const std::wstring& path, DWORD access) {
    // CreateFileW opens a folder only when FILE_FLAG_BACKUP_SEMANTICS is given.
    HANDLE folder = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(folder);
    return ERROR_SUCCESS;
}

// errno is cleared so the EACCES check reflects this call. A refusal also answers GetLastError, so
// CRT and Win32 refusals are compared against the same ERROR_ACCESS_DENIED.
DWORD CrtOpen(const std::wstring& path, const wchar_t* mode) {
    errno = 0;
    FILE* file = _wfopen(path.c_str(), mode);
    if (!file) {
        EXPECT_EQ(errno, EACCES);
        return GetLastError();
    }
    std::fclose(file);
    return ERROR_SUCCESS;
}

std::wstring Outside(const wchar_t* name) {
    return std::wstring(kOutside) + L"\\" + name;
}

const std::vector<Operation>& Operations() {
    using S = const std::wstring&;
    // CREATE_ALWAYS on File.txt empties its "old" bytes even when opening to read, and OPEN_ALWAYS
    // on a missing file creates it. That is why both count as writes that change, while the same
    // flag on an existing file only reads.
    static const std::vector<Operation> operations = {
        {"OpenToRead", false, false,
         [](S f) { return Open(f + L"\\File.txt", GENERIC_READ, OPEN_EXISTING); }},
        {"OpenAlwaysAnExistingOneToRead", false, false,
         [](S f) { return Open(f + L"\\File.txt", GENERIC_READ, OPEN_ALWAYS); }},
        {"CrtOpenToRead", false, false, [](S f) { return CrtOpen(f + L"\\File.txt", L"rb"); }},
        {"FindTheFiles", false, false,
         [](S f) {
             // The pattern matches at least File.txt and Sub, so a permitted search finds
             // something.
             WIN32_FIND_DATAW data;
             HANDLE find = FindFirstFileW((f + L"\\*").c_str(), &data);
             if (find == INVALID_HANDLE_VALUE)
                 return GetLastError();
             FindClose(find);
             return DWORD{ERROR_SUCCESS};
         }},
        {"OpenFolderToList", false, false, [](S f) { return OpenFolder(f, FILE_LIST_DIRECTORY); }},
        {"CreateNew", true, true, [](S f) { return Open(f + L"\\New.txt", GENERIC_WRITE, CREATE_NEW); }},
        {"CreateAlwaysToRead", true, true,
         [](S f) { return Open(f + L"\\File.txt", GENERIC_READ, CREATE_ALWAYS); }},
        {"OpenAlwaysAMissingOneToRead", true, true,
         [](S f) { return Open(f + L"\\New.txt", GENERIC_READ, OPEN_ALWAYS); }},
        {"TruncateExisting", true, true,
         [](S f) { return Open(f + L"\\File.txt", GENERIC_WRITE, TRUNCATE_EXISTING); }},
        {"OpenToWrite", true, false,
         [](S f) { return Open(f + L"\\File.txt", GENERIC_WRITE, OPEN_EXISTING); }},
        {"OpenToAppend", true, false,
         [](S f) { return Open(f + L"\\File.txt", FILE_APPEND_DATA, OPEN_EXISTING); }},
        {"OpenToDelete", true, false, [](S f) { return Open(f + L"\\File.txt", DELETE, OPEN_EXISTING); }},
        {"OpenToSetAttributes", true, false,
         [](S f) { return Open(f + L"\\File.txt", FILE_WRITE_ATTRIBUTES, OPEN_EXISTING); }},
        {"OpenFolderToSetAttributes", true, false, [](S f) { return OpenFolder(f, FILE_WRITE_ATTRIBUTES); }},
        {"Delete", true, true, [](S f) { return Answer(DeleteFileW((f + L"\\File.txt").c_str())); }},
        {"RenameInTheFolder", true, true,
         [](S f) { return Answer(MoveFileW((f + L"\\File.txt").c_str(), (f + L"\\Renamed.txt").c_str())); }},
        {"MoveIn", true, true,
         [](S f) {
             // Rights are judged on the destination folder. The source removed from kOutside lies
             // outside the snapshot.
             return Answer(MoveFileW(Outside(L"Outside.txt").c_str(), (f + L"\\Moved.txt").c_str()));
         }},
        {"MoveInReplacing", true, true,
         [](S f) {
             // Replacing File.txt puts the outside bytes where "old" was, so the snapshot differs.
             return Answer(MoveFileExW(Outside(L"Outside.txt").c_str(), (f + L"\\File.txt").c_str(),
                                       MOVEFILE_REPLACE_EXISTING));
         }},
        {"MoveOut", true, true,
         [](S f) { return Answer(MoveFileW((f + L"\\File.txt").c_str(), Outside(L"Moved.txt").c_str())); }},
        {"CopyIn", true, true,
         [](S f) {
             // TRUE fails the copy if Copy.txt exists. The fresh setup before each operation makes
             // sure it does not.
             return Answer(CopyFileW(Outside(L"Outside.txt").c_str(), (f + L"\\Copy.txt").c_str(), TRUE));
         }},
        {"CopyOut", false, false, // reads the folder: the outside folder is everyone's
         [](S f) {
             return Answer(CopyFileW((f + L"\\File.txt").c_str(), Outside(L"Copy.txt").c_str(), TRUE));
         }},
        {"CreateFolder", true, true,
         [](S f) { return Answer(CreateDirectoryW((f + L"\\NewFolder").c_str(), nullptr)); }},
        {"CreateFolders", true, true,
         [](S f) {
             // SHCreateDirectoryExW answers an error code, with ERROR_SUCCESS on success, rather
             // than a BOOL. It creates A and A\B in one call.
             return static_cast<DWORD>(SHCreateDirectoryExW(nullptr, (f + L"\\A\\B").c_str(), nullptr));
         }},
        {"RemoveFolder", true, true, [](S f) { return Answer(RemoveDirectoryW((f + L"\\Sub").c_str())); }},
        {"CrtCreate", true, true, [](S f) { return CrtOpen(f + L"\\New.txt", L"w"); }},
        {"CrtAppend", true, false, [](S f) { return CrtOpen(f + L"\\File.txt", L"a"); }},
        {"CrtUpdate", true, false, [](S f) { return CrtOpen(f + L"\\File.txt", L"r+"); }},
        {"CrtCreateUtf8", true, true, [](S f) { return CrtOpen(f + L"\\New.txt", L"w, ccs=UTF-8"); }},
    };
    return operations;
}

// Every entry below a folder with the bytes of its files.
std::map<std::string, std::string> Snapshot(const std::wstring& folder) {
    // Keyed by path relative to the folder. A folder maps to the "<folder>" marker, so the empty
    // Sub is captured and its removal or a new folder shows as a change. It reads the host files
    // directly, outside the account checks.
    std::map<std::string, std::string> entries;
    const fs::path root = sim::HostPathOf(folder);
    std::error_code ec;
    // An error stops the walk without throwing: a missing folder gives an empty map.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string bytes = "<folder>";
        if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            bytes = text.str();
        }
        entries[fs::relative(it->path(), root).string()] = bytes;
    }
    return entries;
}

struct AccessCase {
    sim::Account account;
    const char* accountName;
    std::vector<bool> mayChange; // by folder, in the order of Folders()
};

// Google Test uses this to print a parameter by its account name.
void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.accountName;
}

class FileAccess : public SimTest, public ::testing::WithParamInterface<AccessCase> {
protected:
    // Leaves the elevated administrator in place for whatever runs after this fixture.
    void TearDown() override { sim::SetCurrentAccount(sim::Account::ElevatedAdministrator); }
};

TEST_P(FileAccess, EachOperationIsAllowedOrRefusedAsTheAccountsRightsOnTheFolder) {
    const AccessCase& c = GetParam();
    ASSERT_EQ(c.mayChange.size(), Folders().size());
    for (std::size_t i = 0; i < Folders().size(); ++i) {
        const Folder& folder = Folders()[i];
        for (const Operation& operation : Operations()) {
            SCOPED_TRACE(std::string(folder.name) + " " + operation.name);
            // Set up through the machine, as an installer or a profile's creation leaves them.
            std::error_code ec;
            // Every operation starts from the same files, so earlier operations such as Delete or
            // MoveOut do not affect later ones.
            fs::remove_all(sim::HostPathOf(folder.path), ec);
            fs::remove_all(sim::HostPathOf(kOutside), ec);
            ASSERT_TRUE(sim::WriteFile(folder.path + L"\\File.txt", "old"));
            // create_directory answers true only if it created the folder, which the removal above
            // makes sure of.
            ASSERT_TRUE(fs::create_directory(sim::HostPathOf(folder.path) / "Sub"));
            ASSERT_TRUE(sim::WriteFile(Outside(L"Outside.txt"), "outside"));
            const auto before = Snapshot(folder.path);

            sim::SetCurrentAccount(c.account);
            // Cleared so that an error read after a failure comes from this operation alone.
            SetLastError(ERROR_SUCCESS);
            // Reads are always allowed, and writes follow the account's entry for this folder. For
            // example, StandardUser has true at index 5, so CreateNew in ProgramData succeeds, but
            // false at index 0, so in the system folder it answers ERROR_ACCESS_DENIED.
            const bool permitted = !operation.writes || c.mayChange[i];
            const DWORD rc = operation.run(folder.path);
            // Switched back at once, so the snapshot and the next setup do not run under the
            // tested account.
            sim::SetCurrentAccount(sim::Account::ElevatedAdministrator);
            EXPECT_EQ(rc, permitted ? static_cast<DWORD>(ERROR_SUCCESS)
                                    : static_cast<DWORD>(ERROR_ACCESS_DENIED));
            // Only a permitted operation that changes files may alter the folder. Every refusal
            // must leave it exactly as it was.
            if (permitted && operation.changes)
                EXPECT_NE(Snapshot(folder.path), before);
            else
                EXPECT_EQ(Snapshot(folder.path), before);
        }
    }
}

// By folder, in the order of Folders(): the system folder, the two program folders, the account's own
// profile (the user "ann"), another user's profile, C:\ProgramData.
INSTANTIATE_TEST_SUITE_P(
    Accounts, FileAccess,
    ::testing::Values(
        AccessCase{sim::Account::User, "StandardUser", {false, false, false, true, false, true}},
        AccessCase{sim::Account::Administrator,
                   "AdministratorNotElevated",
                   {false, false, false, true, false, true}},
        AccessCase{sim::Account::ElevatedAdministrator,
                   "ElevatedAdministrator",
                   {true, true, true, true, true, true}},
        AccessCase{sim::Account::LocalSystem, "LocalSystem", {true, true, true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.accountName); });

} // namespace
