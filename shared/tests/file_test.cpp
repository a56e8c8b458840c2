// The log file sink: UTF-8 file format, rotation, the first-line test, queued writes, shared writers.
#include "qvLogListenerFile.h"
#include "qvlog.h"

#include "qv_test.h"

#include <shlobj.h>
#include <sim/files.h>
#include <sim/registry.h>

#include <string>
#include <thread>
#include <vector>

using namespace Qv::Shared;

namespace {

constexpr wchar_t kFolder[] = L"C:\\Logs";
constexpr wchar_t kPath[] = L"C:\\Logs\\app.log";
constexpr wchar_t kProduct[] = L"QvLogTest";
constexpr DWORD kExplicitNoRegistry = 2 | 4;
constexpr DWORD kQueued = 1;

std::string ReadAll(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "(missing)";
    std::string data;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        data.append(buffer, read);
    CloseHandle(file);
    return data;
}

void WriteAll(const std::wstring& path, const std::string& data) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
}

std::wstring Archive(int n) {
    wchar_t name[64];
    swprintf_s(name, 64, L"C:\\Logs\\app_%04d.log", n);
    return name;
}

// Archives are given last-write times that follow their numbers: the higher, the older.
void WriteArchive(int n) {
    WriteAll(Archive(n), "archive " + std::to_string(n));
    sim::SetLastWriteTime(Archive(n), 130000000000000000ull - static_cast<std::uint64_t>(n) * 10'000'000ull);
}

size_t CountLines(const std::string& text) {
    size_t lines = 0;
    for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos + 2))
        ++lines;
    return lines;
}

const std::string kValidLine = "2015/03/02 09:05:03.007|00001A2B|Verbose    |A::B|x\r\n";

class LogFile : public SimTest {
protected:
    void SetUp() override {
        SHCreateDirectoryExW(nullptr, kFolder, nullptr);
        HKEY key = nullptr;
        std::wstring product = std::wstring(L"Software\\Policies\\Morvane\\") + kProduct;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, product.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Files over 1 KB are rotated at the next size check.
    static void SetMaxLogSizeOneKb() {
        std::wstring product = std::wstring(L"HKLM\\Software\\Policies\\Morvane\\") + kProduct;
        sim::SetRegistryDword(product, L"MaxLogSize", 1);
    }
    std::unique_ptr<CqvLogListenerFile> Sink(DWORD extraFlags = 0) {
        return std::make_unique<CqvLogListenerFile>(TraceIn, kProduct, nullptr, kPath, nullptr,
                                                    kExplicitNoRegistry | extraFlags);
    }
};

} // namespace

TEST_F(LogFile, NewFileIsUtf8WithByteOrderMarkAndCrLf) {
    auto sink = Sink();
    EXPECT_EQ(sink->GetType(), Qv::Shared::FILE);
    EXPECT_EQ(sink->GetMaxSizeKb(), CqvLogListenerFile::kDefaultMaxSizeKb);
    EXPECT_EQ(sink->GetMutexName(), L"Global\\.Logs.app.log");
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"caf\u00e9"));
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"second"));
    std::string data = ReadAll(kPath);
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(data.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(CountLines(data), 2u);
    EXPECT_NE(data.find("|A::B|caf\xC3\xA9\r\n"), std::string::npos);
    EXPECT_EQ(data.find("\r\r"), std::string::npos);
}

TEST_F(LogFile, ForeignFirstLineIsArchivedBeforeTheFirstEntry) {
    WriteAll(kPath, "an older log of another format\r\n");
    auto sink = Sink();
    EXPECT_EQ(ReadAll(Archive(1)), "an older log of another format\r\n");
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"new"));
    EXPECT_EQ(CountLines(ReadAll(kPath)), 1u);
}

struct RotationCase {
    int archives;
    std::vector<int> expectedOrigins; // for numbers 1.., which old archive (0 = the current file) it holds
};

class LogRotation : public LogFile, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotation, RenumbersArchivesAndKeepsAtMostNine) {
    const RotationCase& c = GetParam();
    SetMaxLogSizeOneKb();
    for (int n = c.archives; n >= 1; --n)
        WriteArchive(n);
    WriteAll(kPath, kValidLine + std::string(2048, 'x') + "\r\n");
    auto sink = Sink();
    ASSERT_TRUE(sink->OpenLogFile());
    EXPECT_TRUE(sink->RotateLogFiles(false)); // over the 1 KB limit
    sink->CloseLogFile();

    for (size_t number = 1; number <= c.expectedOrigins.size(); ++number) {
        int origin = c.expectedOrigins[number - 1];
        std::string data = ReadAll(Archive(static_cast<int>(number)));
        if (origin == 0)
            EXPECT_EQ(data.substr(0, kValidLine.size()), kValidLine) << number;
        else
            EXPECT_EQ(data, "archive " + std::to_string(origin)) << number;
    }
    EXPECT_EQ(ReadAll(Archive(static_cast<int>(c.expectedOrigins.size()) + 1)), "(missing)");
    EXPECT_EQ(ReadAll(kPath), "\xEF\xBB\xBF"); // a new log file: only the byte-order mark
}

INSTANTIATE_TEST_SUITE_P(Archives, LogRotation,
                         ::testing::Values(RotationCase{0, {0}}, RotationCase{3, {0, 1, 2, 3}},
                                           RotationCase{9, {0, 1, 2, 3, 4, 5, 6, 7, 8}}),
                         [](const auto& info) { return std::to_string(info.param.archives) + "Archives"; });

TEST_F(LogFile, SmallFileIsNotRotatedUnlessForced) {
    SetMaxLogSizeOneKb();
    WriteAll(kPath, kValidLine);
    auto sink = Sink();
    ASSERT_TRUE(sink->OpenLogFile());
    EXPECT_FALSE(sink->RotateLogFiles(false));
    EXPECT_TRUE(sink->RotateLogFiles(true));
    sink->CloseLogFile();
    EXPECT_EQ(ReadAll(Archive(1)), kValidLine);
}

TEST_F(LogFile, FailedRenumberingLosesNoArchive) {
    SetMaxLogSizeOneKb();
    for (int n = 3; n >= 1; --n)
        WriteArchive(n);
    WriteAll(kPath, kValidLine + std::string(2048, 'x') + "\r\n");
    auto sink = Sink();
    ASSERT_TRUE(sink->OpenLogFile());
    sim::FailCall("MoveFileW", 2, ERROR_ACCESS_DENIED); // the second archive cannot be moved aside
    EXPECT_FALSE(sink->RotateLogFiles(false));
    sink->CloseLogFile();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(ReadAll(Archive(n)), "archive " + std::to_string(n));
    EXPECT_EQ(ReadAll(kPath).substr(0, kValidLine.size()), kValidLine); // still there, still growing
}

TEST_F(LogFile, QueuedEntriesAreWrittenInOrder) {
    auto sink = Sink(kQueued);
    EXPECT_EQ(sink->GetType(), QUEUED_FILE);
    ASSERT_NE(sink->GetWriter(), nullptr);
    constexpr int kEntries = 300;
    for (int i = 0; i < kEntries; ++i)
        sink->Write(CqvLogListener::LogData(Error, "A::B", std::to_wstring(i)));
    std::string data;
    for (int tries = 0; tries < 500 && CountLines(data) < kEntries; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        data = ReadAll(kPath);
    }
    ASSERT_EQ(CountLines(data), static_cast<size_t>(kEntries));
    size_t pos = 0;
    for (int i = 0; i < kEntries; ++i) {
        size_t found = data.find("|A::B|" + std::to_string(i) + "\r\n", pos);
        ASSERT_NE(found, std::string::npos) << i;
        pos = found;
    }
}

TEST_F(LogFile, TwoWritersOfOneFileLoseAndTearNoLine) {
    auto first = Sink();
    auto second = Sink(kQueued);
    constexpr int kEach = 200;
    std::thread a([&] {
        for (int i = 0; i < kEach; ++i)
            first->Write(CqvLogListener::LogData(Error, "First", std::wstring(40, L'a')));
    });
    std::thread b([&] {
        for (int i = 0; i < kEach; ++i)
            second->Write(CqvLogListener::LogData(Error, "Second", std::wstring(40, L'b')));
    });
    a.join();
    b.join();
    std::string data;
    for (int tries = 0; tries < 500 && CountLines(data) < 2 * kEach; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        data = ReadAll(kPath);
    }
    ASSERT_EQ(CountLines(data), static_cast<size_t>(2 * kEach));
    size_t start = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const std::string firstTail = "First|" + std::string(40, 'a');
    const std::string secondTail = "Second|" + std::string(40, 'b');
    for (size_t end = data.find("\r\n", start); end != std::string::npos; end = data.find("\r\n", start)) {
        std::string line = data.substr(start, end - start);
        bool whole =
            (line.size() == 45 + firstTail.size() && line.compare(45, std::string::npos, firstTail) == 0) ||
            (line.size() == 45 + secondTail.size() && line.compare(45, std::string::npos, secondTail) == 0);
        EXPECT_TRUE(whole) << line;
        start = end + 2;
    }
}
