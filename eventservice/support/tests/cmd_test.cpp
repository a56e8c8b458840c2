// The command runner: the command line it starts, its bounded wait, and the own-process-name test.
#include "QvqProcess.h"
#include "brenlow_process.h"

#include <processthreadsapi.h>
#include <sim/process.h>
#include <sim/programs.h>

#include "qv_test.h"

#include <algorithm>

using namespace QVVOSK::Common;

namespace {

class CmdExecute : public SimTest {};

TEST_F(CmdExecute, StartsTheInterpreterByItsFullPathWithTheQuotedProgram) {
    struct Case {
        std::wstring app;
        std::wstring params;
        std::wstring line;
    };
    const Case cases[] = {
        {L"TASKKILL", L"/F /PID 4242", L"\"C:\\Windows\\system32\\cmd.exe\" /C \"TASKKILL\" /F /PID 4242"},
        {L"", L"echo x", L"\"C:\\Windows\\system32\\cmd.exe\" /C  echo x"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(QvqCmdExecute(c.app, c.params));
        // The interpreter's own start (the program it runs may follow it).
        auto started = sim::StartedPrograms();
        auto cmd = std::find_if(started.rbegin(), started.rend(), [](const sim::StartedProgram& p) {
            return p.path == L"C:\\Windows\\system32\\cmd.exe";
        });
        ASSERT_NE(cmd, started.rend());
        EXPECT_EQ(cmd->commandLine, c.line);
        EXPECT_EQ(cmd->creationFlags,
                  static_cast<std::uint32_t>(CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT));
    }
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
}

TEST_F(CmdExecute, AnswersWhetherTheInterpreterRanToItsEnd) {
    sim::SetClockRate(1000);
    struct Case {
        const char* name;
        sim::ProgramBehaviour behaviour;
        bool result;
    };
    const Case cases[] = {{"exit code 1", {1, 0}, true},
                          {"runs 20 s", {0, 20000}, true},
                          {"never ends", {0, sim::kRunsForever}, false}};
    for (const auto& c : cases) {
        sim::RegisterProgram(L"C:\\Windows\\system32\\cmd.exe", c.behaviour);
        EXPECT_EQ(QvqCmdExecute(L"TASKKILL", L"/F /PID 1"), c.result) << c.name;
    }
    sim::RemoveProgram(L"C:\\Windows\\system32\\cmd.exe");
    EXPECT_FALSE(QvqCmdExecute(L"TASKKILL", L"/F /PID 1"));
    // A program name that would end its quoting is refused.
    sim::RegisterProgram(L"C:\\Windows\\system32\\cmd.exe");
    auto before = sim::StartedPrograms().size();
    EXPECT_FALSE(QvqCmdExecute(L"TASKKILL\" & evil \"", L""));
    EXPECT_EQ(sim::StartedPrograms().size(), before);
    EXPECT_EQ(sim::OpenHandleCount(), 0u);
}

// The program name is read once per process: the test starts from a process that has not read it.
class IsProcessName : public brenlow_test::BrenlowTest {
protected:
    IsProcessName() : BrenlowTest(false) {}
};

TEST_F(IsProcessName, ComparesTheOwnFileNameWithoutRegardToCase) {
    sim::SetCommandLine(L"\"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe\" -Service");
    struct Case {
        const wchar_t* name;
        HRESULT hr;
        bool is;
    };
    for (auto c : {Case{L"brenlow.EXE", S_OK, true}, Case{L"Brenlow.exe", S_OK, true},
                   Case{L"C:\\Program Files (x86)\\Morvane\\Shared\\Brenlow.exe", S_OK, false},
                   Case{L"ardwyn.exe", S_OK, false}, Case{L"", E_INVALIDARG, false}}) {
        bool is = !c.is;
        EXPECT_EQ(IsProcess(c.name, &is), c.hr) << c.name;
        EXPECT_EQ(is, c.is) << c.name;
    }
    // The name is read once per process.
    sim::SetCommandLine(L"C:\\Other.exe");
    bool is = false;
    EXPECT_EQ(IsProcess(L"brenlow.exe", &is), S_OK);
    EXPECT_TRUE(is);
}

} // namespace
