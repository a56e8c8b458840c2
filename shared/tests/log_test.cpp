// The log core: levels, validation, bounds and sink order, message cut, last error, registry policy.
#include "qvLogListener.h"
#include "qvlog.h"

#include "qv_test.h"

#include <sim/captures.h>

#include <string>
#include <vector>

using namespace Qv::Shared;

namespace {

// A sink that records what reaches it.
class RecordingListener : public CqvLogListener {
public:
    // The upper bound is assigned after the base is built, because the base constructor used here
    // takes only the lower bound; the two null pointers and the true flag go to the base
    // unchanged.
    RecordingListener(LogLevel lower, LogLevel upper, LogListenerType type, std::vector<std::string>* order,
                      std::string name)
        : CqvLogListener(lower, nullptr, nullptr, true), m_type(type), m_order(order),
          m_name(std::move(name)) {
        m_upperBound = upper;
    }
    // The sink's name is appended to the shared order vector before its message is stored, so one
    // vector handed to several sinks records which of them ran and in what sequence.
    void Write(const LogData& entry) override {
        if (m_order != nullptr)
            m_order->push_back(m_name);
        messages.push_back(entry.GetMessage());
    }
    // Answering the kind given at construction lets this one class stand in for an event, file,
    // queued file, debug or console sink wherever the log picks sinks by kind.
    LogListenerType GetType() const override { return m_type; }
    // Each message text received, in arrival order; it is public so a test can read it through the
    // pointer it kept after handing the sink to a log.
    std::vector<std::wstring> messages;

private:
    LogListenerType m_type;
    // Not owned and may be null, in which case only the messages are recorded.
    std::vector<std::string>* m_order;
    std::string m_name;
};

// Builds a log from the given array and count and returns the constructor's exception text, or
// "(no exception)" when construction succeeds; the log goes out of scope at once, inside the try.
std::wstring ValidationText(CqvLogListener** listeners, int32_t count) {
    try {
        CqvLog log(listeners, count, true, 512);
    } catch (const CSharedException& e) {
        return e.Message();
    }
    return L"(no exception)";
}

} // namespace

// The log's parser ignores case ("TRACEOUT", "wArNiNg") and answers Information for null, empty, a
// shortened name such as "Warn", and "Undefined".
TEST(LogLevels, LogParserAnswersInformationForUnknownTexts) {
    struct Case {
        const wchar_t* text;
        LogLevel level;
    } cases[] = {{L"TraceIn", TraceIn},  {L"TRACEOUT", TraceOut},
                 {L"verbose", Verbose},  {L"Information", Information},
                 {L"wArNiNg", Warning},  {L"error", Error},
                 {L"DIAG", Diag},        {L"never", Never},
                 {nullptr, Information}, {L"", Information},
                 {L"Warn", Information}, {L"Undefined", Information}};
    for (const auto& c : cases)
        EXPECT_EQ(CqvLog::LevelFromName(c.text), c.level) << (c.text ? c.text : L"(null)");
}

// The sink's parser accepts the same names in any case but answers Never where the log's parser
// answers Information, so an unreadable sink level gives a sink that never writes.
TEST(LogLevels, SinkParserAnswersNeverForUnknownTexts) {
    struct Case {
        const wchar_t* text;
        LogLevel level;
    } cases[] = {
        {L"TraceIn", TraceIn}, {L"tracEout", TraceOut}, {L"VERBOSE", Verbose}, {L"information", Information},
        {L"wArNiNg", Warning}, {L"Error", Error},       {L"diag", Diag},       {L"Never", Never},
        {L"", Never},          {nullptr, Never},        {L"Warn", Never}};
    for (const auto& c : cases)
        EXPECT_EQ(CqvLogListener::LevelFromString(c.text), c.level) << (c.text ? c.text : L"(null)");
}

// The eleven null entries make the count the only thing that can fail in the count-11 case, and
// the answer "> 10" shows the count is checked before the entries; the null-entry text has no
// final period.
TEST(LogValidation, ThrowsItsTexts) {
    std::vector<CqvLogListener*> none(11, nullptr);
    EXPECT_EQ(ValidationText(nullptr, 1), L"Invalid parameter value. ppListeners is NULL.");
    EXPECT_EQ(ValidationText(none.data(), 0), L"Invalid parameter value. nListenerCount <= 0.");
    EXPECT_EQ(ValidationText(none.data(), 11), L"Invalid parameter value. nListenerCount > 10.");

    RecordingListener first(TraceIn, Error, DEBUG, nullptr, "a");
    CqvLogListener* withGap[2] = {&first, nullptr};
    // Entry 0 is valid, so only index 1 can trigger the null-entry message.
    EXPECT_EQ(ValidationText(withGap, 2), L"Invalid parameter value. pListenerList[1] is NULL");
}

class LogWrite : public SimTest {};

// The log's range is the widest over its sinks: lowest lower bound TraceIn (file) and highest
// upper bound Error (event, console).
TEST_F(LogWrite, ReachesSinksInRangeInArrayOrder) {
    std::vector<std::string> order;
    auto* event = new RecordingListener(Warning, Error, EVENT, &order, "event");
    auto* file = new RecordingListener(TraceIn, Information, Qv::Shared::FILE, &order, "file");
    auto* queued = new RecordingListener(Verbose, Warning, QUEUED_FILE, &order, "queued");
    auto* debug = new RecordingListener(Warning, Warning, DEBUG, &order, "debug");
    auto* console = new RecordingListener(Error, Error, CONSOLE, &order, "console");
    CqvLogListener* sinks[] = {event, file, queued, debug, console};
    CqvLog log(sinks, 5, true, 512);
    EXPECT_EQ(log.GetLowerBound(), TraceIn);
    EXPECT_EQ(log.GetUpperBound(), Error);

    // Warning falls in event [Warning, Error], queued [Verbose, Warning] and debug [Warning,
    // Warning], but not file [TraceIn, Information] or console [Error, Error]; the three matching
    // sinks run in array order.
    log.Write(Warning, "A::B", L"%d", 4);
    EXPECT_EQ(order, (std::vector<std::string>{"event", "queued", "debug"}));
    order.clear();
    // Diag ranks above Error, the log's upper bound, so no sink is called at all.
    log.Write(Diag, "A::B", L"dropped");
    EXPECT_TRUE(order.empty());
}

TEST_F(LogWrite, CutsLongMessagesAndKeepsTheLastError) {
    auto* sink = new RecordingListener(TraceIn, Error, DEBUG, nullptr, "d");
    CqvLogListener* sinks[] = {sink};
    CqvLog log(sinks, 1, false, 512);
    // 600 characters are longer than the 512-character buffer passed above.
    std::wstring longText(600, L'x');
    // The last error is set just before logging and read just after, to show that Write leaves it
    // as it was.
    SetLastError(ERROR_ACCESS_DENIED);
    log.Write(Error, "A::B", L"%s", longText.c_str());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(sink->messages.size(), 1u);
    // Formatted text is cut to 511 characters, one less than the buffer length of 512.
    EXPECT_EQ(sink->messages[0].size(), 511u);

    // WriteMessage takes finished text, and the 600 characters arrive whole because that text is
    // not cut to the buffer length.
    log.WriteMessage(Error, "A::B", longText.c_str());
    EXPECT_EQ(sink->messages[1].size(), 600u);
    // A null format still reaches the sink, as an empty message.
    log.Write(Error, "A::B", nullptr);
    EXPECT_EQ(sink->messages[2], L"");
}

namespace {

// A sink whose own work leaves a last error of its own, as a file sink's system calls do.
class ErrorLeavingListener : public RecordingListener {
public:
    ErrorLeavingListener() : RecordingListener(TraceIn, Error, DEBUG, nullptr, "e") {}
    // The sink records the entry and then overwrites the last error, so the caller's value
    // survives only if the log restores it after the sinks run.
    void Write(const LogData& entry) override {
        RecordingListener::Write(entry);
        SetLastError(ERROR_GEN_FAILURE);
    }
};

// The name becomes the suffix of the test's name; the captureless lambdas below convert to the
// write pointer.
struct LastErrorCase {
    const char* name;
    void (*write)(CqvLog& log);
};

// The fixture combines the simulated environment with gtest's value parameters.
class LogLastError : public SimTest, public ::testing::WithParamInterface<LastErrorCase> {};

} // namespace

// Logging between a failing call and the reading of its error leaves that error as the caller had it.
TEST_P(LogLastError, CallersLastErrorSurvivesASinkThatChangesIt) {
    auto* sink = new ErrorLeavingListener();
    CqvLogListener* sinks[] = {sink};
    CqvLog log(sinks, 1, true, 512);
    SetLastError(ERROR_ACCESS_DENIED);
    GetParam().write(log);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Checking that the sink ran keeps the test from passing merely because the sink was skipped.
    EXPECT_EQ(sink->messages.size(), 1u); // the sink did run
}

// The four cases cover both entry points, each with text and with null; the final lambda names
// each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Calls, LogLastError,
    ::testing::Values(
        LastErrorCase{"Write", [](CqvLog& log) { log.Write(Error, "A::B", L"%d", 1); }},
        LastErrorCase{"WriteWithoutFormat", [](CqvLog& log) { log.Write(Error, "A::B", nullptr); }},
        LastErrorCase{"WriteMessage", [](CqvLog& log) { log.WriteMessage(Error, "A::B", L"finished text"); }},
        LastErrorCase{"WriteMessageWithoutText",
                      [](CqvLog& log) { log.WriteMessage(Error, "A::B", nullptr); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored length is one less than min(requested, 8096): 8095 stores 8094, while 8096, 8097 and
// 100000 all store 8095.
TEST_F(LogWrite, BufferHoldsAtMost8096Characters) {
    struct Case {
        uint64_t bufferLength;
        size_t stored; // of a message of 9000 characters
    } cases[] = {{8095, 8094}, {8096, 8095}, {8097, 8095}, {100000, 8095}};
    const std::wstring longText(9000, L'y');
    for (const auto& c : cases) {
        // A new sink and log for each case, so every buffer length starts fresh.
        auto* sink = new RecordingListener(TraceIn, Error, DEBUG, nullptr, "d");
        CqvLogListener* sinks[] = {sink};
        CqvLog log(sinks, 1, false, c.bufferLength);
        log.Write(Error, "A::B", L"%s", longText.c_str());
        ASSERT_EQ(sink->messages.size(), 1u);
        EXPECT_EQ(sink->messages[0].size(), c.stored) << c.bufferLength;
    }
}

TEST_F(LogWrite, BufferLengthIsCappedAndTimingNeedsADiagFileSink) {
    auto* file = new RecordingListener(TraceIn, Diag, Qv::Shared::FILE, nullptr, "f");
    CqvLogListener* sinks[] = {file};
    // A length of 100000 is accepted and capped, as the previous test shows.
    CqvLog log(sinks, 1, false, 100000);
    // Timing is on when a file sink's range reaches Diag, and GetFileListener answers that sink.
    EXPECT_TRUE(log.IsTimingEnabled());
    EXPECT_EQ(log.GetFileListener(), file);

    // The same file sink with a lower bound of Never leaves timing off.
    auto* off = new RecordingListener(Never, Diag, Qv::Shared::FILE, nullptr, "f");
    CqvLogListener* offSinks[] = {off};
    CqvLog offLog(offSinks, 1, false, 512);
    EXPECT_FALSE(offLog.IsTimingEnabled());
}

TEST_F(LogWrite, ConsoleAndDebuggerPrintFunctionAndMessage) {
    CqvLogListener* sinks[] = {new CqvLogListenerDebug(TraceIn), new CqvLogListenerConsole(TraceIn)};
    CqvLog log(sinks, 2, true, 512);
    log.Write(Warning, "A::B", L"%d apples", 3);
    log.Write(TraceIn, "Qv::C::D", L"caf\u00e9");
    EXPECT_EQ(sim::DebuggerOutput(),
              (std::vector<std::wstring>{L"A::B : 3 apples\r\n", L"Qv::C::D : caf\u00e9\r\n"}));
    // Both sinks write each entry as "function : message" followed by CRLF, and the non-ASCII
    // character passes through unchanged.
    EXPECT_EQ(sim::ConsoleOutput(), L"A::B : 3 apples\r\nQv::C::D : caf\u00e9\r\n");
}

TEST(LogLine, HasTheEntryFormat) {
    CqvLogListener::LogData entry(Verbose, "A::B", L"x");
    // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, milliseconds, so
    // the 1 is a weekday the line omits and the 2 is the day.
    SYSTEMTIME time = {2015, 3, 1, 2, 9, 5, 3, 7};
    entry.SetTimeAndThread(time, 0x1A2B);
    // Fields are separated by '|': the time with zero-padded parts and three-digit milliseconds,
    // the thread as 8 uppercase hex digits (0x1A2B becomes 00001A2B), the level name padded to 11
    // characters, the function, then the message.
    EXPECT_EQ(entry.FormatLine(), L"2015/03/02 09:05:03.007|00001A2B|Verbose    |A::B|x");

    // A value outside the enumeration is named "Undefined", which is padded to 11 characters like
    // any other level name.
    CqvLogListener::LogData odd(static_cast<LogLevel>(42), "F", L"m");
    odd.SetTimeAndThread(time, 1);
    EXPECT_EQ(odd.GetLevelName(), L"Undefined");
    EXPECT_NE(odd.FormatLine().find(L"|Undefined  |F|m"), std::wstring::npos);
}
