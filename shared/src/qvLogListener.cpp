/*
 * Defines the base log listener and three simple sinks: console, debugger and event log. Each
 * entry is captured as a LogData holding level, function, message, local time and thread id, and
 * it builds its own formatted line on first use and caches it. The base constructor starts with a
 * lower bound from its argument and an upper bound of Error. Unless registry reading is off,
 * MinLogLevel and MaxLogLevel values replace those bounds, with the application key read before
 * the product key. The console and debugger sinks write only the function and message, while the
 * event-log sink reports the full formatted line.
 */
#include "qvLogListener.h"

#include <cstdarg>
#include <vector>

namespace Qv::Shared {

// Any value outside the listed cases yields "Undefined"; these names are also the only text
// LevelFromString accepts back.
const wchar_t* LevelName(int32_t level) {
    switch (level) {
    case TraceIn:
        return L"TraceIn";
    case TraceOut:
        return L"TraceOut";
    case Verbose:
        return L"Verbose";
    case Information:
        return L"Information";
    case Warning:
        return L"Warning";
    case Error:
        return L"Error";
    case Diag:
        return L"Diag";
    case Never:
        return L"Never";
    default:
        return L"Undefined";
    }
}

// A null message becomes an empty string, so later formatting never reads a null pointer.
CqvLogListener::LogData::LogData(LogLevel level, const char* function, const wchar_t* message)
    : LogData(level, function, message != nullptr ? std::wstring(message) : std::wstring()) {}

// Time and thread are taken here, so an entry that is queued and written later still shows when
// and on which thread it was logged; a null function name is stored as empty.
CqvLogListener::LogData::LogData(LogLevel level, const char* function, std::wstring message)
    : m_function(function != nullptr ? function : ""), m_message(std::move(message)),
      m_level(level), m_time{}, m_threadId(GetCurrentThreadId()) {
    GetLocalTime(&m_time);
}

// Clears the cached line so that the next FormatLine call rebuilds it with the new time and
// thread.
void CqvLogListener::LogData::SetTimeAndThread(const SYSTEMTIME& time, DWORD threadId) {
    m_time = time;
    m_threadId = threadId;
    m_line.clear();
}

const std::wstring& CqvLogListener::LogData::GetLevelName() const {
    if (m_levelName.empty())
        m_levelName = LevelName(m_level);
    return m_levelName;
}

// Built once and then returned from the cache. The prefix has a fixed layout: a 23-character
// timestamp, '|', eight hex digits of thread id, '|', the level name padded to 11 columns (the
// width of "Information"), and '|'; HasValidFirstLine in the file listener checks this shape.
const std::wstring& CqvLogListener::LogData::FormatLine() const {
    if (!m_line.empty())
        return m_line;
    WCHAR prefix[64] = {};
    _snwprintf_s(prefix, _countof(prefix), _TRUNCATE, L"%04d/%02d/%02d %02d:%02d:%02d.%03d|%08X|%-11s|",
                 m_time.wYear, m_time.wMonth, m_time.wDay, m_time.wHour, m_time.wMinute, m_time.wSecond,
                 m_time.wMilliseconds, m_threadId, GetLevelName().c_str());
    // Sized to the function and message plus room for the '|' separator and the terminator, so
    // _TRUNCATE does not cut normal input; %S widens the narrow function name.
    std::vector<WCHAR> rest(m_function.size() + m_message.size() + 10, L'\0');
    _snwprintf_s(rest.data(), rest.size(), _TRUNCATE, L"%S|%s", m_function.c_str(), m_message.c_str());
    m_line = prefix;
    m_line += rest.data();
    return m_line;
}

// Names match case-insensitively; null, empty, "Never" and unknown text all give Never.
LogLevel CqvLogListener::LevelFromString(const wchar_t* text) {
    if (text == nullptr || *text == L'\0')
        return Never;
    static constexpr LogLevel kLevels[] = {TraceIn, TraceOut, Verbose, Information, Warning, Error, Diag};
    for (LogLevel level : kLevels) {
        if (_wcsicmp(text, LevelName(level)) == 0)
            return level;
    }
    return Never;
}

CqvLogListener::CqvLogListener(LogLevel level, const wchar_t* productOverride,
                               const wchar_t* levelValueOverride, bool noRegistry)
    : m_lowerBound(level), m_upperBound(Error), m_bNoRegistry(noRegistry ? 1 : 0) {
    PolicyKeys keys;
    OpenPolicyKeys(productOverride, keys);
    // With no product key, or with registry reading turned off, the bounds stay at the argument
    // and Error.
    if (keys.product == nullptr || m_bNoRegistry)
        return;
    // A non-empty override changes only the value name used for the lower bound; the upper bound
    // is always read from "MaxLogLevel".
    const wchar_t* minName =
        levelValueOverride != nullptr && *levelValueOverride != L'\0' ? levelValueOverride : L"MinLogLevel";
    std::wstring text;
    // The application key is tried first, so its value wins over the product key's; text that
    // matches no level name sets the bound to Never.
    if (ReadRegString(keys.app, minName, text) || ReadRegString(keys.product, minName, text))
        m_lowerBound = LevelFromString(text.c_str());
    if (ReadRegString(keys.app, L"MaxLogLevel", text) || ReadRegString(keys.product, L"MaxLogLevel", text))
        m_upperBound = LevelFromString(text.c_str());
}

CqvLogListener::~CqvLogListener() = default;

namespace {
// "%S : %s\r\n" with the function name and the message.
std::wstring SinkText(const CqvLogListener::LogData& entry) {
    std::vector<WCHAR> buffer(entry.GetFunction().size() + entry.GetMessage().size() + 10, L'\0');
    _snwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, L"%S : %s\r\n", entry.GetFunction().c_str(),
                 entry.GetMessage().c_str());
    return buffer.data();
}
} // namespace

CqvLogListenerConsole::CqvLogListenerConsole(LogLevel level)
    : CqvLogListener(level, nullptr, nullptr, false) {}

void CqvLogListenerConsole::Write(const LogData& entry) {
    // Writes only the function and message, without time or level, to the process's standard
    // output handle.
    std::wstring text = FormatString(L"%S : %s\r\n", entry.GetFunction().c_str(), entry.GetMessage().c_str());
    DWORD written = 0;
    WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.c_str(), static_cast<DWORD>(text.size()), &written,
                  nullptr);
}

CqvLogListenerDebug::CqvLogListenerDebug(LogLevel level) : CqvLogListener(level, nullptr, nullptr, false) {}

void CqvLogListenerDebug::Write(const LogData& entry) {
    OutputDebugStringW(SinkText(entry).c_str());
}

namespace {
// Base name of the running module, used by the one-argument constructor as the event source name.
std::wstring ModuleBaseName() {
    std::wstring path;
    std::wstring baseName;
    GetAppPathAndBaseName(path, baseName);
    return baseName;
}
} // namespace

CqvLogListenerEvent::CqvLogListenerEvent(LogLevel level)
    : CqvLogListener(level, nullptr, nullptr, false), m_hEventSource(nullptr) {
    m_hEventSource = RegisterEventSourceW(nullptr, ModuleBaseName().c_str());
}

CqvLogListenerEvent::CqvLogListenerEvent(LogLevel level, const wchar_t* sourceName,
                                         const wchar_t* productOverride, const wchar_t* levelValueOverride)
    : CqvLogListener(level, productOverride, levelValueOverride, false), m_hEventSource(nullptr) {
    m_hEventSource = RegisterEventSourceW(nullptr, sourceName);
}

CqvLogListenerEvent::~CqvLogListenerEvent() {
    if (m_hEventSource != nullptr)
        DeregisterEventSource(m_hEventSource);
    m_hEventSource = nullptr;
}

void CqvLogListenerEvent::Write(const LogData& entry) {
    LogLevel level = entry.GetLevel();
    // Entries below the lower bound or ordered above Error are not reported; this check does not
    // use m_upperBound.
    if (m_lowerBound > level || level > Error)
        return;
    // Warning and Error map to their own event types, and every other level maps to information;
    // the level value itself becomes the event id.
    WORD type = level == Warning ? EVENTLOG_WARNING_TYPE
                : level == Error ? EVENTLOG_ERROR_TYPE
                                 : EVENTLOG_INFORMATION_TYPE;
    // The whole formatted line, including time and thread, is the event's single insertion string.
    LPCWSTR strings[1] = {entry.FormatLine().c_str()};
    ReportEventW(m_hEventSource, type, 0, static_cast<DWORD>(level), nullptr, 1, 0, strings, nullptr);
}

} // namespace Qv::Shared
