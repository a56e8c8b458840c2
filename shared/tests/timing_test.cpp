// Function timing, statistics and the report.
#include "qvLogListener.h"
#include "qvLogTiming.h"
#include "qvlog.h"

#include "qv_test.h"

using namespace Qv::Shared;

namespace {

// Records each entry as "function|message". Narrow copies each wide character into one char, so
// only ASCII messages come through unchanged.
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
    // With Diag as the listener's upper bound the log reports timing as enabled; TimingOff uses
    // Error and the log reports it as disabled.
    RecordingFile* m_file = new RecordingFile(Diag);
    CqvLogListener* m_sinks[1] = {m_file};
    CqvLog m_log{m_sinks, 1, false, 512};
};

} // namespace

TEST_F(Timing, ElapsedTimeInMillisecondsOrSeconds) {
    ASSERT_TRUE(m_log.IsTimingEnabled());
    // The machine clock all but stands still, so that only the steps below pass between a timer's start and
    // its end, however long the host takes meanwhile.
    sim::SetClockRate(1e-9);
    {
        CqvLogScopeTimer timer(&m_log, "A::Short");
        sim::AdvanceClock(1500);
    }
    {
        CqvLogScopeTimer timer(&m_log, "A::Long");
        // 20 * 60 * 1000 = 1,200,000 ms is reported as "1200.0 s", while the 1500 ms above stays
        // in milliseconds.
        sim::AdvanceClock(20 * 60 * 1000);
    }
    ASSERT_EQ(m_file->lines.size(), 2u);
    EXPECT_EQ(m_file->lines[0], "A::Short|Elapsed time =  1500.0 ms.");
    EXPECT_EQ(m_file->lines[1], "A::Long|Elapsed time =  1200.0 s.");
}

TEST_F(Timing, ReportRowsAreSortedAndPadded) {
    m_log.Statistics().Add("B::f", 2.0);
    // Adding to the same name twice sums both: B::f's row shows 2 calls and 2.0 + 3.0 = 5.0 ms.
    m_log.Statistics().Add("B::f", 3.0);
    m_log.Statistics().Add("A::longer", 1.0);
    // 2,000,000 ms comes out as 2000.0 s, as with the long timer above.
    m_log.Statistics().Add("C::slow", 2'000'000.0);
    // Rows come out sorted by name, each name padded to the longest one (A::longer), so every
    // colon lines up.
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

namespace {

CqvLog* g_traceLog = nullptr;
// The trace is given this function rather than a log, so it reads g_traceLog at the moment it
// writes; the test sets it before the calls and clears it after them.
CqvLog* TraceLog() {
    return g_traceLog;
}

// A function with an early return, traced as own code is.
HRESULT Traced(bool failEarly, int* calls) {
    HRESULT hr = S_OK;
    CqvLogFunctionTrace trace(&TraceLog, "A::Traced", L"hr: 0x%08lX", &hr, L"failEarly: %d",
                              failEarly ? 1 : 0);
    // Assigning hr inside the return sets it before the trace object is destroyed, so the exit
    // line shows 0x80070057.
    if (failEarly)
        return hr = E_INVALIDARG;
    ++*calls;
    return hr;
}

void TracedWithExitLine(int* count) {
    CqvLogFunctionTrace trace(&TraceLog, "A::Counted", nullptr, nullptr);
    // The lambda captures count by reference, so the exit line shows 7, the value assigned after
    // this call.
    trace.OnExit([&](const auto& out) { out(L"count: %d", *count); });
    *count = 7;
}

} // namespace

TEST_F(Timing, FunctionTraceWritesOneExitLineOnEveryPath) {
    g_traceLog = &m_log;
    int calls = 0;
    EXPECT_EQ(Traced(true, &calls), E_INVALIDARG);
    EXPECT_EQ(Traced(false, &calls), S_OK);
    int count = 0;
    TracedWithExitLine(&count);
    g_traceLog = nullptr;
    std::vector<std::string> traces;
    for (const auto& line : m_file->lines)
        if (line.find("Elapsed time") == std::string::npos)
            traces.push_back(line);
    EXPECT_EQ(traces, (std::vector<std::string>{"A::Traced|failEarly: 1", "A::Traced|hr: 0x80070057",
                                                "A::Traced|failEarly: 0", "A::Traced|hr: 0x00000000",
                                                "A::Counted|", "A::Counted|count: 7"}));
    // Each of the three traced calls also writes one "Elapsed time" line.
    EXPECT_EQ(m_file->lines.size(), traces.size() + 3) << "each traced call is timed while timing is on";
}
