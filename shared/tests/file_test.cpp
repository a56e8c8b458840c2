// The log file sink: UTF-8 file format, rotation, the first-line test, queued writes, shared writers.
#include "qvLogListenerFile.h"
#include "qvlog.h"

#include "qv_test.h"

#include <shlobj.h>
#include <sim/clock.h>
#include <sim/files.h>
#include <sim/registry.h>
#include <sim/threads.h>

#include <atomic>
#include <optional>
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
    static void SetMaxLogSize(DWORD kb) {
        std::wstring product = std::wstring(L"HKLM\\Software\\Policies\\Morvane\\") + kProduct;
        sim::SetRegistryDword(product, L"MaxLogSize", kb);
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

// What a start finds at the log's path, whether the start archives it, and how many lines the file holds
// after the first entry.
struct StartCase {
    std::string name;
    std::optional<std::string> content; // none: no file yet
    bool archived;
    size_t linesAfterFirstEntry;
};

static void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

static std::vector<StartCase> StartCases() {
    std::vector<StartCase> cases = {
        // An empty file (new, or left by a rotation with only its byte-order mark) passes the first-line
        // test.
        {"NoFile", std::nullopt, false, 1},
        {"EmptyFile", "", false, 1},
        {"ByteOrderMarkOnly", "\xEF\xBB\xBF", false, 1},
        {"EntryLine", kValidLine, false, 2},
        {"EntryLineAfterByteOrderMark", "\xEF\xBB\xBF" + kValidLine, false, 2},
        {"ForeignLine", "an older log of another format\r\n", true, 1},
        {"ShorterThanThePrefix", "2015/03/02\r\n", true, 1},
    };
    // Each separator of the entry prefix is looked at: one out of place makes the file foreign.
    for (size_t pos : {4, 7, 10, 13, 16, 19, 23}) {
        std::string line = kValidLine;
        line[pos] = '0';
        cases.push_back({"WrongCharacter" + std::to_string(pos), line, true, 1});
    }
    return cases;
}

class LogFileStart : public LogFile, public ::testing::WithParamInterface<StartCase> {};

// A file whose first line is not in the entry format becomes archive number 1 at the start, before anything
// is appended; an empty file and one in the entry format are kept and appended to.
TEST_P(LogFileStart, FirstLineDecidesWhetherTheFileIsArchived) {
    const StartCase& c = GetParam();
    if (c.content)
        WriteAll(kPath, *c.content);
    auto sink = Sink();
    EXPECT_EQ(ReadAll(Archive(1)), c.archived ? *c.content : std::string("(missing)"));
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"first"));
    std::string data = ReadAll(kPath);
    EXPECT_EQ(CountLines(data), c.linesAfterFirstEntry);
    EXPECT_NE(data.find("|A::B|first\r\n"), std::string::npos);
    if (!c.archived && c.content && !c.content->empty()) {
        EXPECT_EQ(data.substr(0, c.content->size()), *c.content);
    }
    EXPECT_EQ(ReadAll(Archive(2)), "(missing)");
}

INSTANTIATE_TEST_SUITE_P(Files, LogFileStart, ::testing::ValuesIn(StartCases()),
                         [](const auto& info) { return info.param.name; });

struct RotationCase {
    int archives;
    std::vector<int> expectedOrigins; // for numbers 1.., which old archive (0 = the current file) it holds
};

static void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.archives << " archives";
}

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
                                           RotationCase{9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
                                           // More than nine: none is deleted, all move up by one.
                                           RotationCase{10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}),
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

namespace {

// Holds a named mutex on a thread of its own (as another writer of the file would) until released.
class MutexHolder {
public:
    explicit MutexHolder(const std::wstring& name) {
        m_thread = std::thread([this, name] {
            HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
            WaitForSingleObject(mutex, INFINITE);
            m_held = true;
            while (!m_release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
        while (!m_held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~MutexHolder() { Release(); }
    void Release() {
        m_release = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_held = false;
    std::atomic<bool> m_release = false;
    std::thread m_thread;
};

// Whether another thread can take the named mutex at once.
bool FreeForOthers(const std::wstring& name) {
    bool taken = false;
    std::thread([&] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        if (mutex != nullptr && WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
            taken = true;
            ReleaseMutex(mutex);
        }
        if (mutex != nullptr)
            CloseHandle(mutex);
    }).join();
    return taken;
}

std::uint64_t MachineMs() {
    return sim::InterruptTime100ns() / 10000;
}

} // namespace

TEST_F(LogFile, MutexIsReleasedWhenTheFileCannotBeReopenedAfterARotation) {
    WriteAll(kPath, "an older log of another format\r\n");
    sim::FailCall("_wfopen", 2, EACCES); // the first open works; the one after the rotation does not
    auto sink = Sink();
    EXPECT_EQ(ReadAll(Archive(1)), "an older log of another format\r\n");
    EXPECT_TRUE(FreeForOthers(sink->GetMutexName()));

    // The same inside a write: the oversized file is rotated and cannot be reopened.
    SetMaxLogSizeOneKb();
    auto small = Sink();
    WriteAll(kPath, kValidLine + std::string(2048, 'x') + "\r\n");
    sim::FailCall("_wfopen", 2, EACCES);
    small->Write(CqvLogListener::LogData(Error, "A::B", L"lost"));
    EXPECT_TRUE(FreeForOthers(small->GetMutexName()));
    small->Write(CqvLogListener::LogData(Error, "A::B", L"next"));
    EXPECT_NE(ReadAll(kPath).find("|A::B|next\r\n"), std::string::npos);
}

TEST_F(LogFile, LineIsDroppedWholeWhenTheMutexIsHeldTooLong) {
    auto sink = Sink();
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"first"));
    {
        MutexHolder holder(sink->GetMutexName());
        sim::SetClockRate(100);
        std::uint64_t start = MachineMs();
        sink->Write(CqvLogListener::LogData(Error, "A::B", L"dropped"));
        std::uint64_t waited = MachineMs() - start;
        EXPECT_GE(waited, CqvLogListenerFile::kMutexWaitMs);
        EXPECT_LT(waited, 12 * CqvLogListenerFile::kMutexWaitMs); // not for ever
        sim::SetClockRate(1);
    }
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"after"));
    std::string data = ReadAll(kPath);
    EXPECT_EQ(CountLines(data), 2u);
    EXPECT_EQ(data.find("dropped"), std::string::npos);
    EXPECT_NE(data.find("|A::B|after\r\n"), std::string::npos);
}

// With a limit of 1 KB the counter starts at 11: the first write checks the size, a check that finds the
// file small enough halves the counter (next check six writes later), a rotation restarts it at 0 (next
// check twelve writes later). Lines of 202 bytes pass 1 KB with the sixth.
TEST_F(LogFile, SizeIsCheckedWhenTheWriteCounterPassesItsLimit) {
    SetMaxLogSizeOneKb();
    auto sink = Sink();
    auto message = [](int i) {
        std::wstring text = std::to_wstring(i);
        return text + std::wstring(150 - text.size(), L'.');
    };
    for (int i = 1; i <= 19; ++i)
        sink->Write(CqvLogListener::LogData(Error, "A::B", message(i)));
    auto holds = [&](const std::wstring& path, int from, int to) {
        std::string data = ReadAll(path);
        EXPECT_EQ(CountLines(data), static_cast<size_t>(to - from + 1));
        for (int i = from; i <= to; ++i) {
            std::string text = std::to_string(i);
            text += std::string(150 - text.size(), '.');
            EXPECT_NE(data.find("|A::B|" + text + "\r\n"), std::string::npos) << i;
        }
    };
    holds(Archive(2), 1, 6);
    holds(Archive(1), 7, 18);
    holds(kPath, 19, 19);
}

// A writer thread that waits the whole bound for the file's mutex gives up and drops what it had queued,
// so that a mutex held elsewhere cannot pile entries up; the next entry starts afresh.
TEST_F(LogFile, WriterThatWaitedOutTheMutexDropsItsQueue) {
    auto sink = Sink(kQueued);
    {
        MutexHolder holder(sink->GetMutexName());
        sim::SetClockRate(100);
        sim::ThreadFollower waited;
        std::uint64_t start = MachineMs();
        sink->Write(CqvLogListener::LogData(Error, "A::B", L"stale1"));
        sink->Write(CqvLogListener::LogData(Error, "A::B", L"stale2"));
        ASSERT_TRUE(waited.WaitForThreads(std::chrono::seconds(60)));
        EXPECT_GE(MachineMs() - start, CqvLogListenerFile::kMutexWaitMs);
        sim::SetClockRate(1);
    }
    sim::ThreadFollower fresh;
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"after"));
    ASSERT_TRUE(fresh.WaitForThreads(std::chrono::seconds(60)));
    std::string data = ReadAll(kPath);
    EXPECT_EQ(CountLines(data), 1u);
    EXPECT_EQ(data.find("stale"), std::string::npos);
    EXPECT_NE(data.find("|A::B|after\r\n"), std::string::npos);
}

// A limit whose tenfold does not fit the 32-bit counter: the counter stays at its largest value instead
// of wrapping, and the first write still checks the size (a file of 4 GB or more is rotated).
TEST_F(LogFile, WriteCounterStaysCappedForAHugeLimit) {
    SetMaxLogSize(214748365);
    WriteAll(kPath, kValidLine);
    {
        HANDLE file =
            CreateFileW(kPath, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = 0x100000000LL;
        ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(file));
        CloseHandle(file);
    }
    auto sink = Sink();
    EXPECT_EQ(sink->GetMaxSizeKb(), 214748365u);
    for (int i = 0; i < 3; ++i)
        sink->Write(CqvLogListener::LogData(Error, "A::B", std::to_wstring(i)));
    WIN32_FILE_ATTRIBUTE_DATA archive = {};
    ASSERT_TRUE(GetFileAttributesExW(Archive(1).c_str(), GetFileExInfoStandard, &archive));
    EXPECT_EQ(archive.nFileSizeHigh, 1u);
    EXPECT_EQ(CountLines(ReadAll(kPath)), 3u);
    DeleteFileW(Archive(1).c_str());
}

TEST_F(LogFile, WriteKeepsTheCallersLastErrorAcrossItsSystemCalls) {
    SetMaxLogSizeOneKb();
    WriteAll(kPath, kValidLine + std::string(2048, 'x') + "\r\n");
    CqvLogListener* sinks[] = {Sink().release()};
    CqvLog log(sinks, 1, true, 512);
    // The first write rotates the oversized file: its search for archives finds none.
    SetLastError(0x1234);
    log.Write(Error, "A::B", L"%d", 1);
    EXPECT_EQ(GetLastError(), 0x1234u);
    EXPECT_NE(ReadAll(Archive(1)), "(missing)");
    WIN32_FIND_DATAW found;
    EXPECT_EQ(FindFirstFileW(L"C:\\Logs\\app_0001_*.log", &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)); // what such a search leaves

    // A write whose file cannot be opened.
    sim::FailCall("_wfopen", 1, EACCES);
    SetLastError(ERROR_INVALID_HANDLE);
    log.Write(Error, "A::B", L"%d", 2);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(LogFile, FlushQueuedWritesDrainsTheQueueAndThenWritesDirectly) {
    CqvLogListener* sinks[] = {Sink(kQueued).release()};
    CqvLog log(sinks, 1, true, 512);
    auto* sink = static_cast<CqvLogListenerFile*>(log.GetFileListener());
    ASSERT_EQ(sink->GetType(), QUEUED_FILE);
    constexpr int kEntries = 100;
    for (int i = 0; i < kEntries; ++i)
        log.Write(Error, "A::B", L"%d", i);
    log.FlushQueuedWrites();
    EXPECT_EQ(sink->GetType(), Qv::Shared::FILE);
    EXPECT_EQ(sink->GetWriter(), nullptr);
    EXPECT_EQ(CountLines(ReadAll(kPath)), static_cast<size_t>(kEntries));
    log.Write(Error, "A::B", L"direct");
    EXPECT_NE(ReadAll(kPath).find("|A::B|direct\r\n"), std::string::npos); // at once, no thread
    log.FlushQueuedWrites();                                               // nothing left to stop
}

TEST_F(LogFile, FlushQueuedWritesEndsWhileAnotherWriterHoldsTheFile) {
    CqvLogListener* sinks[] = {Sink(kQueued).release()};
    CqvLog log(sinks, 1, true, 512);
    {
        MutexHolder holder(static_cast<CqvLogListenerFile*>(log.GetFileListener())->GetMutexName());
        log.Write(Error, "A::B", L"queued");
        sim::SetClockRate(100);
        std::uint64_t start = MachineMs();
        log.FlushQueuedWrites();
        EXPECT_LT(MachineMs() - start, 12 * CqvLogListenerFile::kMutexWaitMs); // not for ever
        sim::SetClockRate(1);
    }
    EXPECT_EQ(log.GetFileListener()->GetType(), Qv::Shared::FILE);
    log.Write(Error, "A::B", L"direct");
    std::string data = ReadAll(kPath);
    EXPECT_EQ(data.find("queued"), std::string::npos); // dropped, never written after the writer went
    EXPECT_NE(data.find("|A::B|direct\r\n"), std::string::npos);
}

// The writer's thread waits for the file's mutex; the writer going ends that wait at once (its stop
// signal), after its bounded drain of twice 100 + 500 ms, instead of the full wait for the mutex.
TEST_F(LogFile, WriterStopSignalEndsItsWaitForTheFile) {
    auto sink = Sink(kQueued);
    MutexHolder holder(sink->GetMutexName());
    sink->Write(CqvLogListener::LogData(Error, "A::B", L"queued"));
    sim::SetClockRate(10);
    std::uint64_t start = MachineMs();
    sink.reset();
    std::uint64_t took = MachineMs() - start;
    sim::SetClockRate(1);
    EXPECT_GE(took, 1200u);
    EXPECT_LT(took, CqvLogListenerFile::kMutexWaitMs);
    holder.Release();
    EXPECT_EQ(ReadAll(kPath).find("queued"), std::string::npos);
}

// Threads log while the queued writer is stopped: each entry goes either to the writer (before it is
// taken away) or straight to the file, and every line is whole.
TEST_F(LogFile, WritesDuringFlushQueuedWritesUseTheWriterOrTheFile) {
    CqvLogListener* sinks[] = {Sink(kQueued).release()};
    CqvLog log(sinks, 1, true, 512);
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                log.Write(Error, "A::B", L"%d-%d", t, i);
        });
    go = true;
    log.FlushQueuedWrites();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(log.GetFileListener()->GetType(), Qv::Shared::FILE);
    std::string data = ReadAll(kPath);
    EXPECT_EQ(CountLines(data), static_cast<size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_NE(data.find("|A::B|" + std::to_string(t) + "-" + std::to_string(kEach - 1) + "\r\n"),
                  std::string::npos);
}
