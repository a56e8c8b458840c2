// The log's configuration from the policy keys of the module's product ("Ondrel") and base name.
#include "qvLogListenerFile.h"
#include "qvlog.h"

#include "qv_test.h"

#include <qvmodule.h>
#include <sim/captures.h>
#include <sim/registry.h>

#include <memory>

using namespace Qv::Shared;

// Gives the simulated module its path and a version resource with a ProductName string; the policy
// keys below are built from that product name and from the file's base name.
QV_MODULE_IDENTITY(L"C:\\Program Files\\Morvane\\Ondrel\\LumoController.exe",
                   {.fileVersion = {1, 0, 0, 1},
                    .productVersion = {1, 0, 0, 1},
                    .fileType = VFT_APP,
                    .strings = {{L"ProductName", L"Ondrel"}}});

namespace {

constexpr wchar_t kProductKey[] = L"HKLM\\Software\\Policies\\Morvane\\Ondrel";
// The application key sits under the product key and is named after the module's base name.
constexpr wchar_t kAppKey[] = L"HKLM\\Software\\Policies\\Morvane\\Ondrel\\LumoController";

// Lists the kinds of the log's sinks in the log's own order.
std::vector<uint32_t> Kinds(const CqvLog& log) {
    std::vector<uint32_t> kinds;
    for (int i = 0; i < log.GetListenerCount(); ++i)
        kinds.push_back(log.GetListener(i)->GetType());
    return kinds;
}

class LogPolicy : public SimTest {};

} // namespace

TEST_F(LogPolicy, ModuleNamesAndProduct) {
    std::wstring path;
    std::wstring base;
    ASSERT_TRUE(GetAppPathAndBaseName(path, base));
    EXPECT_EQ(path, L"C:\\Program Files\\Morvane\\Ondrel\\LumoController.exe");
    // The base name drops the folder and the extension.
    EXPECT_EQ(base, L"LumoController");
    EXPECT_EQ(GetProductName(path), L"Ondrel");
    // The product name comes from the version strings, and a file without them answers an empty
    // name.
    EXPECT_EQ(GetProductName(L"C:\\nothing.exe"), L"");
}

// With no policy keys the log keeps the requested set and lower bound, uses Error as the upper
// bound and leaves timing off.
TEST_F(LogPolicy, WithoutRegistryTheAccessorsSetStays) {
    std::unique_ptr<CqvLog> log(CqvLog::CreateLog(TraceIn, QUEUED_FILE));
    EXPECT_EQ(Kinds(*log), std::vector<uint32_t>{QUEUED_FILE});
    EXPECT_EQ(log->GetLowerBound(), TraceIn);
    EXPECT_EQ(log->GetUpperBound(), Error);
    EXPECT_FALSE(log->IsTimingEnabled());
    auto* file = dynamic_cast<CqvLogListenerFile*>(log->GetListener(0));
    ASSERT_NE(file, nullptr);
    // The default file sits in the user's roaming folder under qvqLog, named after the base name.
    EXPECT_EQ(std::wstring(file->GetPath()), L"C:\\Users\\ann\\AppData\\Roaming\\qvqLog\\LumoController.log");
    // The mutex name is "Global\" followed by the path with its drive dropped and each backslash
    // turned into a dot.
    EXPECT_EQ(file->GetMutexName(), L"Global\\.Users.ann.AppData.Roaming.qvqLog.LumoController.log");

    std::unique_ptr<CqvLog> both(CqvLog::CreateLog(Information, QUEUED_FILE | Qv::Shared::FILE | DEBUG));
    // Asking for both queued and plain file sinks yields only the queued one.
    EXPECT_EQ(Kinds(*both), (std::vector<uint32_t>{QUEUED_FILE, DEBUG}));
}

// An application value replaces the requested set and wins over the product value, even when it is
// empty; names ignore case, ';' and '+' both separate them, and text with no known name falls back
// to the requested set.
TEST_F(LogPolicy, LoggingTypeReplacesTheSet) {
    struct Case {
        const wchar_t* app;     // null: no value
        const wchar_t* product; // null: no value
        std::vector<uint32_t> kinds;
    } cases[] = {
        {L"file;Debug", nullptr, {Qv::Shared::FILE, DEBUG}},
        {L"console+EVENT", nullptr, {EVENT, CONSOLE}},
        {L"nothing useful", nullptr, {QUEUED_FILE}},
        {nullptr, L"debug", {DEBUG}},
        {L"console", L"debug", {CONSOLE}},
        {L"", L"debug", {QUEUED_FILE}}, // an empty app value counts as present
    };
    for (const auto& c : cases) {
        // Each case starts with no product key and only a new application key.
        sim::DeleteRegistryKey(kProductKey);
        sim::CreateRegistryKey(kAppKey);
        if (c.app)
            sim::SetRegistryString(kAppKey, L"LoggingType", c.app);
        if (c.product)
            sim::SetRegistryString(kProductKey, L"LoggingType", c.product);
        std::unique_ptr<CqvLog> log(CqvLog::CreateLog(TraceIn, QUEUED_FILE));
        // The result follows a fixed kind order, not the order in the text: "console+EVENT" gives
        // EVENT before CONSOLE.
        EXPECT_EQ(Kinds(*log), c.kinds) << (c.app ? c.app : L"-") << " / " << (c.product ? c.product : L"-");
    }
}

TEST_F(LogPolicy, LevelRangeAndQueuingFromTheKeys) {
    sim::CreateRegistryKey(kAppKey);
    // Raising the maximum level to Diag moves the upper bound there and turns timing on.
    sim::SetRegistryString(kAppKey, L"MaxLogLevel", L"Diag");
    std::unique_ptr<CqvLog> timed(CqvLog::CreateLog(TraceIn, QUEUED_FILE));
    EXPECT_TRUE(timed->IsTimingEnabled());
    EXPECT_EQ(timed->GetUpperBound(), Diag);

    sim::SetRegistryString(kProductKey, L"MinLogLevel", L"TraceIn");
    // The application's Never overrides the product's TraceIn as the lower bound, and timing goes
    // off.
    sim::SetRegistryString(kAppKey, L"MinLogLevel", L"Never");
    std::unique_ptr<CqvLog> off(CqvLog::CreateLog(TraceIn, QUEUED_FILE));
    EXPECT_FALSE(off->IsTimingEnabled());
    EXPECT_EQ(off->GetLowerBound(), Never);

    sim::DeleteRegistryValue(kAppKey, L"MinLogLevel");
    // QueuedWrites set to 0 turns the queued file sink into a plain file sink.
    sim::SetRegistryDword(kAppKey, L"QueuedWrites", 0);
    std::unique_ptr<CqvLog> direct(CqvLog::CreateLog(TraceIn, QUEUED_FILE));
    EXPECT_EQ(Kinds(*direct), std::vector<uint32_t>{Qv::Shared::FILE});
}

// The event sink drops Diag even though the range reaches it, writes Warning, Error and
// Information as the matching event types under the base name as source, and gives each entry one
// string that holds the formatted line.
TEST_F(LogPolicy, EventSinkReportsByLevelAndDropsDiag) {
    sim::CreateRegistryKey(kAppKey);
    sim::SetRegistryString(kAppKey, L"MaxLogLevel", L"Diag");
    std::unique_ptr<CqvLog> log(CqvLog::CreateLog(Information, EVENT));
    log->Write(Diag, "A::B", L"dropped");
    log->Write(Warning, "A::B", L"warn");
    log->Write(Error, "A::B", L"fail %d", 7);
    log->Write(Information, "A::B", L"note");
    auto entries = sim::EventLogEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].source, L"LumoController");
    EXPECT_EQ(entries[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(entries[0].eventId, 4u);
    EXPECT_EQ(entries[1].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[1].eventId, 5u);
    ASSERT_EQ(entries[1].strings.size(), 1u);
    EXPECT_NE(entries[1].strings[0].find(L"|Error      |A::B|fail 7"), std::wstring::npos);
    EXPECT_EQ(entries[2].type, EVENTLOG_INFORMATION_TYPE);
}
