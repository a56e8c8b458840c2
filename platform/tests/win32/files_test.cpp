// Files and folders: creation dispositions, reading and writing, finding, moving, copying, deleting,
// folders, temporary names and the C library's wide UTF-8 text streams.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

namespace {

// Each test gets its own empty folder under the temp path, which TearDown removes with everything
// in it. Path, Write and Read all work on names relative to that folder.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        WCHAR temp[MAX_PATH];
        ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
        WCHAR name[MAX_PATH];
        // Number 0 makes GetTempFileNameW create a file with a unique name. Deleting that file and
        // making a folder of the same name gives each run a folder no other run uses.
        ASSERT_NE(GetTempFileNameW(temp, L"qvf", 0, name), 0u);
        ASSERT_TRUE(DeleteFileW(name));
        m_dir = name;
        ASSERT_TRUE(CreateDirectoryW(m_dir.c_str(), nullptr));
    }
    void TearDown() override { RemoveTree(m_dir); }

    // Depth first: deletes files and empties subfolders before calling RemoveDirectoryW, which
    // only removes an empty folder. Failures are ignored so teardown always goes on.
    static void RemoveTree(const std::wstring& dir) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                // Skipping "." and ".." keeps the recursion from revisiting the folder itself or
                // climbing to its parent.
                if (name == L"." || name == L"..")
                    continue;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(dir + L"\\" + name);
                else
                    DeleteFileW((dir + L"\\" + name).c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }

    std::wstring Path(const std::wstring& name) const { return m_dir + L"\\" + name; }

    // CREATE_ALWAYS replaces any existing file, so the file holds exactly these bytes afterwards.
    // An ASSERT here leaves only the helper, not the test.
    void Write(const std::wstring& name, const std::string& bytes) const {
        HANDLE file = CreateFileW(Path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        EXPECT_EQ(written, bytes.size());
        CloseHandle(file);
    }

    // Reads at most 4096 bytes in one ReadFile, which is enough for these tests' files. A file
    // that cannot be opened reads as "<missing>", so absence can be checked with a string
    // comparison.
    std::string Read(const std::wstring& name) const {
        HANDLE file = CreateFileW(Path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return "<missing>";
        std::string bytes(4096, '\0');
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr));
        CloseHandle(file);
        bytes.resize(read);
        return bytes;
    }

    std::wstring m_dir;
};

TEST_F(Files, CreationDispositionsAnswerAsWindowsDoes) {
    // Each case gives whether the file exists beforehand, the disposition, whether CreateFileW
    // must return a handle, and the last error expected.
    struct Case {
        const char* what;
        bool existsBefore;
        DWORD disposition;
        bool opens;
        DWORD error;
    } cases[] = {
        {"create new, absent", false, CREATE_NEW, true, ERROR_SUCCESS},
        {"create new, present", true, CREATE_NEW, false, ERROR_FILE_EXISTS},
        {"create always, absent", false, CREATE_ALWAYS, true, ERROR_SUCCESS},
        {"create always, present", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"open existing, absent", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"open existing, present", true, OPEN_EXISTING, true, ERROR_SUCCESS},
        {"open always, absent", false, OPEN_ALWAYS, true, ERROR_SUCCESS},
        {"open always, present", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
        {"truncate existing, absent", false, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
        {"truncate existing, present", true, TRUNCATE_EXISTING, true, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(Path(L"f.txt").c_str());
        if (c.existsBefore)
            Write(L"f.txt", "abc");
        // The last error is preset to a value no case expects, so each checked call must set its
        // own.
        SetLastError(0xDEAD);
        HANDLE file = CreateFileW(Path(L"f.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD error = GetLastError();
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens);
        if (c.opens) {
            // For opens, only ERROR_ALREADY_EXISTS, which reports that an existing file was opened
            // or replaced, is checked. Other successful opens are not held to any last-error
            // value.
            if (c.error != ERROR_SUCCESS) {
                EXPECT_EQ(error, c.error);
            }
            CloseHandle(file);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // The folder "no" does not exist, so the failure is ERROR_PATH_NOT_FOUND rather than
    // ERROR_FILE_NOT_FOUND.
    HANDLE missingFolder = CreateFileW(Path(L"no\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(missingFolder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, CreateAlwaysAndTruncateEmptyTheFile) {
    // The content is rewritten each round because the previous round emptied the file.
    for (DWORD disposition : {static_cast<DWORD>(CREATE_ALWAYS), static_cast<DWORD>(TRUNCATE_EXISTING)}) {
        Write(L"t.txt", "old content");
        HANDLE file = CreateFileW(Path(L"t.txt").c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetFileSize(file, nullptr), 0u);
        CloseHandle(file);
    }
}

TEST_F(Files, ReadWriteSeekSizeAndEndOfFile) {
    HANDLE file = CreateFileW(Path(L"data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(file, &high), 10u);
    EXPECT_EQ(high, 0u);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 10);

    // SetFilePointer answers the new position, here 4, so the next read starts at "4".
    EXPECT_EQ(SetFilePointer(file, 4, nullptr, FILE_BEGIN), 4u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, 3, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "456");
    LARGE_INTEGER move, position;
    // Two bytes back from the end of 10 bytes is position 8, which leaves "89" to read.
    move.QuadPart = -2;
    ASSERT_TRUE(SetFilePointerEx(file, move, &position, FILE_END));
    EXPECT_EQ(position.QuadPart, 8);
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "89");
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &done, nullptr)); // end of file: success, nothing read
    EXPECT_EQ(done, 0u);

    // The pointer is at 10 after reading to the end; moving by -20 would give -10, before the
    // start. The move fails with ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
    // SetEndOfFile cuts the file at the pointer, leaving the 6 bytes "012345".
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(GetFileSize(file, nullptr), 6u);
    EXPECT_TRUE(FlushFileBuffers(file));
    // The handle was opened with share mode 0, so it must be closed before Read can open the file
    // again.
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Read(L"data.bin"), "012345");
}

TEST_F(Files, AccessIsCheckedPerHandle) {
    Write(L"r.txt", "abc");
    HANDLE readOnly = CreateFileW(Path(L"r.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    // The file itself is writable; the write fails only because this handle was opened for
    // reading.
    EXPECT_FALSE(WriteFile(readOnly, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(readOnly);

    // No access at all still opens an existing file (an existence test).
    HANDLE query =
        CreateFileW(Path(L"r.txt").c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(query, INVALID_HANDLE_VALUE);
    CloseHandle(query);

    // This handle value was never returned by any open.
    EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x7777770), &done, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, AppendDataWritesAtTheEnd) {
    Write(L"a.txt", "first ");
    // A handle with FILE_APPEND_DATA and no FILE_WRITE_DATA puts every write at the end, even
    // though the pointer starts at 0.
    HANDLE file = CreateFileW(Path(L"a.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, "second", 6, &done, nullptr));
    CloseHandle(file);
    EXPECT_EQ(Read(L"a.txt"), "first second");
}

TEST_F(Files, NamesCompareWithoutRegardToCaseAndKeepTheirSpelling) {
    Write(L"MixedCase.Txt", "x");
    EXPECT_EQ(Read(L"mixedcase.TXT"), "x");
    ASSERT_TRUE(CreateDirectoryW(Path(L"SubFolder").c_str(), nullptr));
    // The folder was created as "SubFolder" and is reached as "SUBFOLDER".
    Write(L"SUBFOLDER\\inner.txt", "y");
    EXPECT_EQ(Read(L"subfolder\\INNER.txt"), "y");

    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Path(L"MIXEDCASE.TXT").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // Find returns the spelling stored on disk, not the spelling of the pattern.
    EXPECT_STREQ(data.cFileName, L"MixedCase.Txt");
    FindClose(find);

    // Forward slashes work as separators. A missing file would answer INVALID_FILE_ATTRIBUTES,
    // whose directory bit is set, so this also checks that the file was found.
    EXPECT_EQ(GetFileAttributesW((m_dir + L"/subfolder/inner.txt").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // The "\\?\" prefix passes the path on without normalising it, so it must be a full path with
    // backslashes.
    EXPECT_NE(GetFileAttributesW((L"\\\\?\\" + Path(L"SubFolder")).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Files, FindMatchesWildcardsWithoutRegardToCase) {
    Write(L"log_0001.log", "1");
    Write(L"log_0002.LOG", "22");
    Write(L"log.log", "333");
    Write(L"b.txt", "4444");
    ASSERT_TRUE(CreateDirectoryW(Path(L"dir").c_str(), nullptr));

    // Expected names are listed in the same case-insensitive order the loop sorts into.
    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> names;
    } cases[] = {
        {L"LOG_*.log", {L"log_0001.log", L"log_0002.LOG"}},
        {L"?.txt", {L"b.txt"}},
        {L"log_000?.log", {L"log_0001.log", L"log_0002.LOG"}},
        {L"*.log", {L"log.log", L"log_0001.log", L"log_0002.LOG"}},
        {L"d*", {L"dir"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pattern)));
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(Path(c.pattern).c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        do
            found.push_back(data.cFileName);
        while (FindNextFileW(find, &data));
        // The loop stops when FindNextFileW fails. ERROR_NO_MORE_FILES shows the list really ended
        // rather than failing partway.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(find));
        // The lambda takes copies, so lowering the case does not change found. Order is
        // case-insensitive because the folder's listing order is not fixed: "log.log" sorts before
        // "log_0001.log" because '.' is below '_'.
        std::sort(found.begin(), found.end(), [](std::wstring a, std::wstring b) {
            for (auto* s : {&a, &b})
                for (auto& c : *s)
                    c = static_cast<wchar_t>(towlower(c));
            return a < b;
        });
        EXPECT_EQ(found, c.names);
    }

    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Path(L"b.txt").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 4u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // A non-zero high word shows that the last write time was filled in.
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
    FindClose(find);
    find = FindFirstFileW(Path(L"dir").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FindClose(find);

    // A pattern with no match in an existing folder is ERROR_FILE_NOT_FOUND, while a missing
    // folder is ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(FindFirstFileW(Path(L"*.none").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(FindFirstFileW(Path(L"missing\\*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, FindOrdersOlderAndNewerByLastWriteTime) {
    Write(L"old.log", "1");
    Write(L"new.log", "2");
    // The file is opened and closed without being written.
    HANDLE file = CreateFileW(Path(L"old.log").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(file);
    WIN32_FILE_ATTRIBUTE_DATA older{}, newer{};
    ASSERT_TRUE(GetFileAttributesExW(Path(L"old.log").c_str(), GetFileExInfoStandard, &older));
    ASSERT_TRUE(GetFileAttributesExW(Path(L"new.log").c_str(), GetFileExInfoStandard, &newer));
    // Each FILETIME's two halves are joined into one 64-bit count so they can be compared.
    // EXPECT_LE allows equal times, since both writes may fall in the same clock tick.
    ULONGLONG o = (static_cast<ULONGLONG>(older.ftLastWriteTime.dwHighDateTime) << 32) |
                  older.ftLastWriteTime.dwLowDateTime;
    ULONGLONG n = (static_cast<ULONGLONG>(newer.ftLastWriteTime.dwHighDateTime) << 32) |
                  newer.ftLastWriteTime.dwLowDateTime;
    EXPECT_LE(o, n);
    EXPECT_EQ(older.nFileSizeLow, 1u);
}

TEST_F(Files, DeleteMoveAndCopyAnswerErrorsAsWindowsDoes) {
    Write(L"src.txt", "source");
    Write(L"other.txt", "other");

    EXPECT_FALSE(DeleteFileW(Path(L"none.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(DeleteFileW(Path(L"nofolder\\none.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    // MoveFileW never replaces an existing target, and the source is left in place.
    EXPECT_FALSE(MoveFileW(Path(L"src.txt").c_str(), Path(L"other.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(MoveFileW(Path(L"none.txt").c_str(), Path(L"x.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // With MOVEFILE_REPLACE_EXISTING the target takes the source's content, and the source name no
    // longer exists.
    EXPECT_TRUE(MoveFileExW(Path(L"src.txt").c_str(), Path(L"other.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Read(L"other.txt"), "source");
    EXPECT_EQ(GetFileAttributesW(Path(L"src.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(MoveFileW(Path(L"other.txt").c_str(), Path(L"moved.txt").c_str()));
    EXPECT_EQ(Read(L"moved.txt"), "source");

    EXPECT_TRUE(CopyFileW(Path(L"moved.txt").c_str(), Path(L"copy.txt").c_str(), TRUE));
    EXPECT_EQ(Read(L"copy.txt"), "source");
    // With fail-if-exists set to TRUE, CopyFileW refuses an existing target with
    // ERROR_FILE_EXISTS, not the ERROR_ALREADY_EXISTS that MoveFileW answers.
    EXPECT_FALSE(CopyFileW(Path(L"moved.txt").c_str(), Path(L"copy.txt").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    Write(L"moved.txt", "changed");
    EXPECT_TRUE(CopyFileW(Path(L"moved.txt").c_str(), Path(L"copy.txt").c_str(), FALSE));
    EXPECT_EQ(Read(L"copy.txt"), "changed");
    EXPECT_FALSE(CopyFileW(Path(L"none.txt").c_str(), Path(L"c2.txt").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Deletion finds "copy.txt" under a different case.
    EXPECT_TRUE(DeleteFileW(Path(L"COPY.TXT").c_str()));
    EXPECT_EQ(Read(L"copy.txt"), "<missing>");
}

TEST_F(Files, FoldersAreCreatedAndRemoved) {
    EXPECT_TRUE(CreateDirectoryW(Path(L"one").c_str(), nullptr));
    // "ONE" names the same folder as "one", so it already exists.
    EXPECT_FALSE(CreateDirectoryW(Path(L"ONE").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // CreateDirectoryW makes only the last level; a missing parent gives ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryW(Path(L"two\\three").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(Path(L"one").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    Write(L"one\\f.txt", "x");
    EXPECT_FALSE(RemoveDirectoryW(Path(L"one").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    // Removing a file as if it were a folder gives ERROR_DIRECTORY.
    EXPECT_FALSE(RemoveDirectoryW(Path(L"one\\f.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(DeleteFileW(Path(L"one\\f.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(Path(L"one").c_str()));
    // Once the folder is gone, removing it again gives ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(RemoveDirectoryW(Path(L"one").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // SHCreateDirectoryExW creates every missing level. It answers ERROR_ALREADY_EXISTS for an
    // existing path in any case, and ERROR_BAD_PATHNAME for a relative path.
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, Path(L"a\\b\\c").c_str(), nullptr), ERROR_SUCCESS);
    EXPECT_NE(GetFileAttributesW(Path(L"a\\b\\c").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, Path(L"A\\B\\C").c_str(), nullptr), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, L"relative\\folder", nullptr), ERROR_BAD_PATHNAME);
}

TEST_F(Files, TempPathAndTempFileNames) {
    WCHAR path[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, path);
    ASSERT_GT(length, 0u);
    // The temp path always ends with a backslash, so a file name can be appended directly.
    EXPECT_EQ(path[length - 1], L'\\');
    EXPECT_EQ(GetTempPathW(1, path), length + 1); // too small: the size with the terminator

    WCHAR name[MAX_PATH];
    // A non-zero unique number is returned as given, and the name is only formed, not created.
    EXPECT_EQ(GetTempFileNameW(m_dir.c_str(), L"_log_", 0x2A, name), 0x2Au);
    EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES); // a given number creates no file

    UINT unique = GetTempFileNameW(m_dir.c_str(), L"x", 0, name);
    EXPECT_NE(unique, 0u);
    EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES); // number 0 creates the file
    // A folder that does not exist makes GetTempFileNameW fail with ERROR_DIRECTORY.
    EXPECT_EQ(GetTempFileNameW(Path(L"missing").c_str(), L"x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(Files, TempFileNameHasThreePrefixCharactersAndUpperCaseHex) {
    QV_SKIP_UNDER_WINE("its GetTempFileNameW writes the unique number in lower-case hex");
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(m_dir.c_str(), L"_log_", 0x2A, name), 0x2Au);
    // Only the prefix's first three characters "_lo" are used. They are followed by the number
    // 0x2A in hex as "2A" and the ".tmp" extension.
    EXPECT_EQ(std::wstring(name), Path(L"_lo2A.tmp"));
}

TEST_F(Files, Utf8TextStreamWritesBomOnceAndReadsBackWithoutIt) {
    std::wstring path = Path(L"log.txt");
    // "a+" appends, and ccs=UTF-8 makes this a wide stream encoded as UTF-8. The BOM is written
    // only into an empty file, so the second open adds none.
    FILE* f = _wfopen(path.c_str(), L"a+,ccs=UTF-8");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(fputws(L"h\u00e9llo\n", f), 0);
    EXPECT_EQ(fclose(f), 0);
    f = _wfopen(path.c_str(), L"a+,ccs=UTF-8");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(fputws(L"second\n", f), 0);
    EXPECT_EQ(fclose(f), 0);
    std::string bytes = Read(L"log.txt");
    // rfind(x, 0) tests for a prefix. "é" is the two bytes C3 A9 in UTF-8, right after the
    // three-byte BOM.
    EXPECT_EQ(bytes.rfind("\xEF\xBB\xBFh\xC3\xA9llo", 0), 0u) << bytes;
    // Searching from offset 1 finds a BOM only if a second one was written.
    EXPECT_EQ(bytes.find("\xEF\xBB\xBF", 1), std::string::npos) << bytes;
    EXPECT_EQ(bytes, "\xEF\xBB\xBFh\xC3\xA9llo\r\nsecond\r\n"); // text mode: CR LF line ends

    // Reading with ccs=UTF-8 skips the BOM and turns each CR LF back into "\n".
    f = _wfopen(path.c_str(), L"r,ccs=UTF-8");
    ASSERT_NE(f, nullptr);
    wchar_t line[64];
    ASSERT_NE(fgetws(line, 64, f), nullptr);
    EXPECT_STREQ(line, L"h\u00e9llo\n");
    ASSERT_NE(fgetws(line, 64, f), nullptr);
    EXPECT_STREQ(line, L"second\n");
    // A third read at end of file answers null.
    EXPECT_EQ(fgetws(line, 64, f), nullptr);
    fclose(f);

    FILE* missing = nullptr;
    // _wfopen_s reports failure with a non-zero error code and sets the FILE* to null.
    EXPECT_NE(_wfopen_s(&missing, Path(L"none\\x.txt").c_str(), L"r"), 0);
    EXPECT_EQ(missing, nullptr);
}

TEST_F(Files, BinaryStreamsKeepBytes) {
    FILE* f = nullptr;
    // "b" opens the stream in binary mode, so the 5 bytes are stored without newline translation.
    ASSERT_EQ(_wfopen_s(&f, Path(L"icon.ico").c_str(), L"w+b"), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fwrite("a\nb\r\n", 1, 5, f), 5u);
    fclose(f);
    EXPECT_EQ(Read(L"icon.ico"), "a\nb\r\n");
}

// The program folder and the system folder: only an elevated process (an elevated administrator, LocalSystem)
// creates files and folders there; any other process is refused with ERROR_ACCESS_DENIED and nothing is made.
// Every process writes its own profile. (A 64-bit process gets no file virtualisation, which would redirect a
// refused write.)
TEST(FileAccess, OnlyAnElevatedProcessWritesTheProgramAndSystemFolders) {
    const bool elevated = QvProcessIsElevated();
    if (!elevated)
        QV_SKIP_UNDER_WINE(
            "it does not apply the folders' security: a process that is not elevated writes them");
    // The outcome expected in the program and system folders: success when elevated,
    // ERROR_ACCESS_DENIED otherwise.
    const DWORD write = elevated ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;

    // CSIDL_APPDATA is the control case: it must succeed whether or not the process is elevated.
    for (int csidl : {CSIDL_PROGRAM_FILES, CSIDL_SYSTEM, CSIDL_APPDATA}) {
        SCOPED_TRACE("folder " + std::to_string(csidl));
        const DWORD expected = csidl == CSIDL_APPDATA ? ERROR_SUCCESS : write;
        WCHAR folder[MAX_PATH];
        // CSIDL_FLAG_CREATE creates the folder if it is missing, so the path returned exists.
        ASSERT_EQ(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, folder),
                  S_OK);
        const std::wstring file = std::wstring(folder) + L"\\QvFileAccessContract.txt";
        const std::wstring dir = std::wstring(folder) + L"\\QvFileAccessContract";
        HANDLE handle =
            CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Success and refusal are compared as one DWORD, with success counted as ERROR_SUCCESS.
        EXPECT_EQ(handle == INVALID_HANDLE_VALUE ? GetLastError() : static_cast<DWORD>(ERROR_SUCCESS),
                  expected);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            EXPECT_TRUE(DeleteFileW(file.c_str()));
        }
        // In either case no file remains: it was deleted after success or never made after
        // refusal.
        EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
        const BOOL made = CreateDirectoryW(dir.c_str(), nullptr);
        EXPECT_EQ(made ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError(), expected);
        if (made) {
            EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
        }
        EXPECT_EQ(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
        // Everyone reads the folder.
        EXPECT_NE(GetFileAttributesW(folder) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    }
}

TEST(SplitPath, GivesDriveFolderNameAndExtension) {
    wchar_t drive[_MAX_DRIVE], dir[_MAX_DIR], name[_MAX_FNAME], ext[_MAX_EXT];
    // The folder part keeps its leading and trailing backslashes, and the extension keeps its dot.
    ASSERT_EQ(_wsplitpath_s(L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\Tarnwell.log", drive, _MAX_DRIVE, dir,
                            _MAX_DIR, name, _MAX_FNAME, ext, _MAX_EXT),
              0);
    EXPECT_STREQ(drive, L"C:");
    EXPECT_STREQ(dir, L"\\Users\\ann\\AppData\\Roaming\\qvqLog\\");
    EXPECT_STREQ(name, L"Tarnwell");
    EXPECT_STREQ(ext, L".log");

    // A bare file name leaves the drive and folder parts as empty strings.
    ASSERT_EQ(
        _wsplitpath_s(L"Brenlow.exe", drive, _MAX_DRIVE, dir, _MAX_DIR, name, _MAX_FNAME, ext, _MAX_EXT), 0);
    EXPECT_STREQ(drive, L"");
    EXPECT_STREQ(dir, L"");
    EXPECT_STREQ(name, L"Brenlow");

    wchar_t tiny[3];
    // Null with size 0 skips a part. The name "file" needs 5 characters with the terminator, but
    // tiny holds 3, so the call answers ERANGE and clears tiny to an empty string.
    EXPECT_EQ(_wsplitpath_s(L"C:\\dir\\file.txt", nullptr, 0, nullptr, 0, tiny, 3, nullptr, 0), ERANGE);
    EXPECT_STREQ(tiny, L"");
}

} // namespace
