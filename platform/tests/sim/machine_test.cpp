// Temporary machine folders: a run removes its own, and those of runs that are gone.
#include <qv_test.h>

#include <sim/machine.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Makes the host's temporary folder one of the test's own for its duration.
class MachineFoldersDeathTest : public SimTest {
protected:
    void SetUp() override {
        m_tmp = m_machine.Dir() / "host-tmp";
        fs::create_directories(m_tmp);
        if (const char* previous = std::getenv("TMPDIR"))
            m_previous = previous;
        ::setenv("TMPDIR", m_tmp.c_str(), 1);
    }
    void TearDown() override {
        if (m_previous)
            ::setenv("TMPDIR", m_previous->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        sim::UseMachine(m_machine.Dir());
    }
    std::vector<std::string> Left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_tmp))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path m_tmp;
    std::optional<std::string> m_previous;
};

TEST_F(MachineFoldersDeathTest, AChildThatDiesLeavesNoMachineFolderOnceAMachineOfTheRunEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child (a new run of this program) makes the machine of its run and one of its own, and ends
    // without removing either.
    EXPECT_DEATH(
        {
            sim::TestMachine machine;
            std::abort();
        },
        "");
    EXPECT_FALSE(Left().empty());
    { sim::TestMachine next; }
    EXPECT_TRUE(Left().empty()) << testing::PrintToString(Left());
}

TEST_F(MachineFoldersDeathTest, OnlyFoldersOfProcessesThatAreGoneAreRemoved) {
    const std::string self = std::to_string(::getpid());
    // A process id above any the host gives out names a process that is gone.
    const std::vector<std::string> kept{"qv-sim-" + self + "-1", "qv-sim-machine", "qv-sim-12345",
                                        "qv-sim--1", "other-999999999-1"};
    for (const auto& name : kept)
        fs::create_directories(m_tmp / name);
    fs::create_directories(m_tmp / "qv-sim-999999999-1" / "loader");
    std::ofstream(m_tmp / "qv-sim-999999999-1" / "loader" / "module.so") << "copy";
    { sim::TestMachine next; }
    auto left = Left();
    std::sort(left.begin(), left.end());
    auto expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

} // namespace
