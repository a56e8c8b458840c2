// The process-wide log of the maker's shared library: levelled entries fanned out to up to ten sinks
// (event log, debugger output, log file directly or through a writer thread, console), configured from
// the product's policy key.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Qv::Shared {

enum LogLevel : int32_t {
    TraceIn = 0,
    TraceOut = 1,
    Verbose = 2,
    Information = 3,
    Warning = 4,
    Error = 5,
    Diag = 6,
    Never = 99,
};

// Sink kinds, a bit set.
enum LogListenerType : uint32_t {
    EVENT = 1,
    DEBUG = 2,
    QUEUED_FILE = 4,
    FILE = 8,
    CONSOLE = 16,
};

// The exception of the shared library: one message text.
class CSharedException {
public:
    explicit CSharedException(std::wstring message) : m_message(std::move(message)) {}
    const std::wstring& Message() const { return m_message; }

private:
    std::wstring m_message;
};

class CqvLogListener;
class CqvLogListenerFile;
class CqvLogStatistics;

class CqvLog {
public:
    static constexpr int kMaxListeners = 10;
    static constexpr uint64_t kDefaultBufferLength = 512;
    static constexpr uint64_t kMaxBufferLength = 8096;

    // Builds the sinks of the kind set (the policy value "LoggingType" may replace it), each with `level`
    // as its lower bound.
    static CqvLog* CreateLog(LogLevel level, uint32_t listenerTypes);

    // Takes over `count` sinks from the array; with `validate` it checks its arguments and throws
    // CSharedException.
    CqvLog(CqvLogListener** ppListeners, int32_t nListenerCount, bool validate, uint64_t bufferLength);
    ~CqvLog();
    CqvLog(const CqvLog&) = delete;
    CqvLog& operator=(const CqvLog&) = delete;

    // The logging call of all own code. Never throws; keeps the caller's last-error value.
    void Write(LogLevel level, const char* function, const wchar_t* format, ...);
    // As Write with a finished message, taken whole.
    void WriteMessage(LogLevel level, const char* function, const wchar_t* message);

    // Level for a level text without regard to case ("TraceIn" 0 ... "Diag" 6, "Never" 99); a null text
    // counts as "Information", any other text gives Information too.
    static LogLevel LevelFromName(const wchar_t* name);

    // Writes the per-function statistics to the file sink (after stopping its writer thread).
    void Report();
    // Stops queuing on the file sink: waits a bounded time for the writer thread, then writes directly.
    void FlushQueuedWrites();

    bool IsTimingEnabled() const { return m_bTiming != 0; }
    int32_t GetLowerBound() const { return m_lowerBound; }
    int32_t GetUpperBound() const { return m_upperBound; }
    int32_t GetListenerCount() const { return m_listenerCount; }
    CqvLogListener* GetListener(int index) const;
    CqvLogListener* GetFileListener() const { return m_pFileListener; }
    CqvLogStatistics& Statistics() { return *m_pStatistics; }

private:
    void Dispatch(LogLevel level, const char* function, std::wstring message);

    uint64_t m_bufferLength;
    CqvLogListener* m_listeners[kMaxListeners];
    int32_t m_listenerCount;
    int32_t m_lowerBound;
    int32_t m_upperBound;
    BYTE m_bTiming;
    CqvLogListener* m_pFileListener; // the last sink of kind QUEUED_FILE or FILE
    std::unique_ptr<CqvLogStatistics> m_pStatistics;
};

// Policy registry helpers.

// The full file name of the module that holds this library's code, and its base name (between the last
// backslash and the last dot). False when the name holds no backslash.
bool GetAppPathAndBaseName(std::wstring& path, std::wstring& baseName);

// "ProductName" of a file's version block (040904E4, else 040904B0); empty when neither exists.
std::wstring GetProductName(const std::wstring& fileName);

// The product key (HKLM "Software\Policies\Morvane\<product>") and the module's app key below it, both
// closed when the object goes.
class PolicyKeys {
public:
    PolicyKeys() = default;
    ~PolicyKeys() { Close(); }
    PolicyKeys(const PolicyKeys&) = delete;
    PolicyKeys& operator=(const PolicyKeys&) = delete;
    void Close();
    HKEY product = nullptr;
    HKEY app = nullptr;
};

// Opens the policy keys; the product name is the override when not empty, else the module's own.
void OpenPolicyKeys(const wchar_t* productOverride, PolicyKeys& keys);

// Reads a REG_SZ value of at most 256 bytes (128 characters with the terminator); true only when it was
// read, is a REG_SZ and is not empty. A longer value counts as absent.
bool ReadRegString(HKEY key, const wchar_t* valueName, std::wstring& text);

// Reads a REG_SZ value into a buffer of `maxChars` characters (terminator included).
bool ReadRegString(HKEY key, const wchar_t* valueName, std::wstring& text, size_t maxChars);

// Reads a REG_DWORD value.
bool ReadRegDword(HKEY key, const wchar_t* valueName, DWORD& value);

// Formats with the Windows conventions into a text of any length.
std::wstring FormatString(const wchar_t* format, ...);
std::wstring FormatStringV(const wchar_t* format, va_list args);

} // namespace Qv::Shared

// Each deliverable's own log accessor: the process's log, created on first use with that deliverable's
// default level and sinks.
Qv::Shared::CqvLog* GetLog();

namespace Qv::Shared {

// The log of a deliverable that deletes it at process exit: created on first use (a creation interrupted
// by an exception starts again on the next call), and created again when the stored log is gone.
class CqvStaticLog {
public:
    CqvStaticLog(LogLevel level, uint32_t listenerTypes)
        : m_level(level), m_types(listenerTypes), m_log(CqvLog::CreateLog(level, listenerTypes)) {}
    CqvLog* Get() {
        if (!m_log)
            m_log.reset(CqvLog::CreateLog(m_level, m_types));
        return m_log.get();
    }

private:
    LogLevel m_level;
    uint32_t m_types;
    std::unique_ptr<CqvLog> m_log;
};

} // namespace Qv::Shared
