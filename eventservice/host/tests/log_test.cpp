// Brenlow's log accessor.
#include <qvLogListener.h>
#include <qvlog.h>

#include "qv_test.h"

#include <sim/captures.h>

// The program's module identity (Brenlow.exe, product "Sarvex") comes with the host's resources.

// On a fresh machine each time, so that the event log holds this test's entry alone.
class BrenlowLog : public SimTest {};

TEST_F(BrenlowLog, EventLogFromErrorOnly) {
    Qv::Shared::CqvLog* log = GetLog();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(GetLog(), log);
    ASSERT_EQ(log->GetListenerCount(), 1);
    EXPECT_EQ(log->GetListener(0)->GetType(), Qv::Shared::EVENT);
    EXPECT_EQ(log->GetLowerBound(), Qv::Shared::Error);
    EXPECT_EQ(log->GetUpperBound(), Qv::Shared::Error);

    log->Write(Qv::Shared::Warning, "CBrenlowModule::Start", L"below the range");
    log->Write(Qv::Shared::Error, "CBrenlowModule::Start", L"hr: 0x%08lX", 0x80004005u);
    auto entries = sim::EventLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, L"Brenlow");
    EXPECT_EQ(entries[0].type, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(entries[0].strings.size(), 1u);
    EXPECT_NE(entries[0].strings[0].find(L"|CBrenlowModule::Start|hr: 0x80004005"), std::wstring::npos);
}
