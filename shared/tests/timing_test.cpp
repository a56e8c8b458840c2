// Function timing, statistics and the report.
#include "qvLogListener.h"
#include "qvLogTiming.h"
#include "qvlog.h"

#include "qv_test.h"

using namespace Qv::Shared;

namespace {

class RecordingFile : public CqvLogListener {
public:
    explicit RecordingFile(LogLevel upper) : CqvLogListener(TraceIn, nullptr, nullptr, true) {
        m_upperBound = upper;
    }
    void Write(const LogData& entry) override {
        lines.push_back(entry.GetFunction() + "|" + Narrow(entry.GetMessage()));
    }
    LogListenerType GetType() const override { return Qv::Shared::FILE; }
    static std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
    std::vector<std::string> lines;
};

class Timing : public SimTest {
protected:
    RecordingFile* m_file = new RecordingFile(Diag);
    CqvLogListener* m_sinks[1] = {m_file};
    CqvLog m_log{m_sinks, 1, false, 512};
};

} // namespace

TEST_F(Timing, ElapsedTimeInMillisecondsOrSeconds) {
    ASSERT_TRUE(m_log.IsTimingEnabled());
    {
        CqvLogScopeTimer timer(&m_log, "A::Short");
        sim::AdvanceClock(1500);
    }
    {
        CqvLogScopeTimer timer(&m_log, "A::Long");
        sim::AdvanceClock(20 * 60 * 1000);
    }
    ASSERT_EQ(m_file->lines.size(), 2u);
    EXPECT_EQ(m_file->lines[0], "A::Short|Elapsed time =  1500.0 ms.");
    EXPECT_EQ(m_file->lines[1], "A::Long|Elapsed time =  1200.0 s.");
}

TEST_F(Timing, ReportRowsAreSortedAndPadded) {
    m_log.Statistics().Add("B::f", 2.0);
    m_log.Statistics().Add("B::f", 3.0);
    m_log.Statistics().Add("A::longer", 1.0);
    m_log.Statistics().Add("C::slow", 2'000'000.0);
    m_log.Report();
    ASSERT_EQ(m_file->lines.size(), 3u);
    EXPECT_EQ(m_file->lines[0],
              "Qv::Shared::CqvLog::Report| A::longer : total calls =     1; total time =       1.0 ms.");
    EXPECT_EQ(m_file->lines[1],
              "Qv::Shared::CqvLog::Report| B::f      : total calls =     2; total time =       5.0 ms.");
    EXPECT_EQ(m_file->lines[2],
              "Qv::Shared::CqvLog::Report| C::slow   : total calls =     1; total time =    2000.0 s.");
}

TEST(TimingOff, ReportWritesNothing) {
    auto* file = new RecordingFile(Error);
    CqvLogListener* sinks[] = {file};
    CqvLog log(sinks, 1, false, 512);
    EXPECT_FALSE(log.IsTimingEnabled());
    log.Statistics().Add("A::f", 1.0);
    log.Report();
    EXPECT_TRUE(file->lines.empty());
}
