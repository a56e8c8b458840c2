// Log entries and the sinks that receive them.
#pragma once

#include "qvlog.h"

#include <string>

namespace Qv::Shared {

class CqvLogListener {
public:
    // One log entry.
    class LogData {
    public:
        LogData(LogLevel level, const char* function, const wchar_t* message);
        LogData(LogLevel level, const char* function, std::wstring message);
        virtual ~LogData() = default;
        LogData(const LogData&) = default;
        LogData& operator=(const LogData&) = default;

        // The level text ("Undefined" for unknown levels), computed once.
        const std::wstring& GetLevelName() const;
        // "%04d/%02d/%02d %02d:%02d:%02d.%03d|%08X|%-11s|" then "%S|%s", computed once; no newline.
        const std::wstring& FormatLine() const;

        const std::wstring& GetMessage() const { return m_message; }
        const std::string& GetFunction() const { return m_function; }
        LogLevel GetLevel() const { return m_level; }
        const SYSTEMTIME& GetTime() const { return m_time; }
        DWORD GetThreadId() const { return m_threadId; }
        // For tests of the line format: a fixed time and thread.
        void SetTimeAndThread(const SYSTEMTIME& time, DWORD threadId);

    private:
        std::string m_function;
        std::wstring m_message;
        LogLevel m_level;
        SYSTEMTIME m_time;
        DWORD m_threadId;
        mutable std::wstring m_levelName;
        mutable std::wstring m_line;
    };

    // Lower bound = level, upper bound = Error; reads "MinLogLevel" (or the override) and "MaxLogLevel"
    // from the policy keys unless `noRegistry`.
    CqvLogListener(LogLevel level, const wchar_t* productOverride, const wchar_t* levelValueOverride,
                   bool noRegistry);
    virtual ~CqvLogListener();
    CqvLogListener(const CqvLogListener&) = delete;
    CqvLogListener& operator=(const CqvLogListener&) = delete;

    virtual void Write(const LogData& entry) = 0;
    virtual LogListenerType GetType() const = 0;

    int32_t GetLowerBound() const { return m_lowerBound; }
    int32_t GetUpperBound() const { return m_upperBound; }

    // Level for a level text without regard to case; null, empty, "Never" and unknown texts give 99.
    static LogLevel LevelFromString(const wchar_t* text);

protected:
    int32_t m_lowerBound;
    int32_t m_upperBound;
    BYTE m_bNoRegistry;
};

// The level text of a level ("Undefined" for any other number).
const wchar_t* LevelName(int32_t level);

class CqvLogListenerConsole : public CqvLogListener {
public:
    explicit CqvLogListenerConsole(LogLevel level);
    void Write(const LogData& entry) override;
    LogListenerType GetType() const override { return CONSOLE; }
};

class CqvLogListenerDebug : public CqvLogListener {
public:
    explicit CqvLogListenerDebug(LogLevel level);
    void Write(const LogData& entry) override;
    LogListenerType GetType() const override { return DEBUG; }
};

class CqvLogListenerEvent : public CqvLogListener {
public:
    // The event source is the base name of the module that holds the library.
    explicit CqvLogListenerEvent(LogLevel level);
    CqvLogListenerEvent(LogLevel level, const wchar_t* sourceName, const wchar_t* productOverride,
                        const wchar_t* levelValueOverride);
    ~CqvLogListenerEvent() override;
    void Write(const LogData& entry) override;
    LogListenerType GetType() const override { return EVENT; }

private:
    HANDLE m_hEventSource;
};

} // namespace Qv::Shared
