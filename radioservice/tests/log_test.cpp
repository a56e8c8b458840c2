// Tarnwell's log accessor.
#include <qvLogListenerFile.h>
#include <qvlog.h>

#include "qv_test.h"

#include <qvmodule.h>
#include <sim/captures.h>

#include <string>

QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\Tarnwell.exe",
                   {.fileVersion = {1, 0, 0, 1},
                    .productVersion = {1, 0, 0, 1},
                    .fileType = VFT_APP,
                    .strings = {{L"ProductName", L"Ondrel"}}});

// On a fresh machine each time, so that the debugger output holds this test's lines alone.
class TarnwellLog : public SimTest {};

TEST_F(TarnwellLog, QueuedFileAndDebuggerFromInformationToError) {
    Qv::Shared::CqvLog* log = GetLog();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(GetLog(), log);
    ASSERT_EQ(log->GetListenerCount(), 2);
    EXPECT_EQ(log->GetListener(0)->GetType(), Qv::Shared::QUEUED_FILE);
    EXPECT_EQ(log->GetListener(1)->GetType(), Qv::Shared::DEBUG);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(log->GetListener(i)->GetLowerBound(), Qv::Shared::Information);
        EXPECT_EQ(log->GetListener(i)->GetUpperBound(), Qv::Shared::Error);
    }
    auto* file = dynamic_cast<Qv::Shared::CqvLogListenerFile*>(log->GetListener(0));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::wstring(file->GetPath()), L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\Tarnwell.log");

    log->Write(Qv::Shared::Verbose, "Tarnwell::Main", L"below the range");
    log->Write(Qv::Shared::Information, "Tarnwell::Main", L"started %d", 1);
    // Debug builds of the library add its own traces ("QVQDEBUG: ...") to the debugger output.
    auto output = sim::DebuggerOutput();
    std::erase_if(output, [](const std::wstring& line) { return line.rfind(L"QVQDEBUG: ", 0) == 0; });
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output[0], L"Tarnwell::Main : started 1\r\n");
}
