// Two processes of the machine write one log file: every line arrives whole, none is lost.
#include "qv_test.h"

#include <windows.h>

#include <sim/files.h>
#include <sim/host_process.h>

#include <set>
#include <string>

// A fresh machine: no log or start signal of an earlier run is on its disk.
class LogFileProcesses : public SimTest {};

TEST_F(LogFileProcesses, TwoProcessesWritingOneFileLoseAndTearNoLine) {
    constexpr int kLines = 200;
    CreateDirectoryW(L"C:\\Logs", nullptr);
    const std::string go = "C:\\Logs\\go";
    sim::HostProcess first(QV_LOG_WRITER, {"C:\\Logs\\shared.log", "First", std::to_string(kLines), go});
    sim::HostProcess second(QV_LOG_WRITER, {"C:\\Logs\\shared.log", "Second", std::to_string(kLines), go});
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(second.Started());
    sim::WriteFile(L"C:\\Logs\\go", ""); // both start writing now
    EXPECT_EQ(first.Wait(), 0);
    EXPECT_EQ(second.Wait(), 0);

    std::string data = sim::ReadFile(L"C:\\Logs\\shared.log").value_or("");
    ASSERT_EQ(data.compare(0, 3, "\xEF\xBB\xBF"), 0);
    std::set<std::string> seen;
    size_t start = 3;
    for (size_t end = data.find("\r\n", start); end != std::string::npos; end = data.find("\r\n", start)) {
        std::string line = data.substr(start, end - start);
        start = end + 2;
        // The line prefix is 45 characters: time, thread id and level, each ended by a bar.
        ASSERT_GT(line.size(), 45u) << line;
        EXPECT_EQ(line[23], '|') << line;
        EXPECT_TRUE(seen.insert(line.substr(45)).second) << "twice: " << line;
    }
    EXPECT_EQ(start, data.size()); // nothing after the last line end
    EXPECT_EQ(seen.size(), 2u * kLines);
    for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(seen.count("First|" + std::to_string(i))) << i;
        EXPECT_TRUE(seen.count("Second|" + std::to_string(i))) << i;
    }
}
