// Function timing, per-function statistics and the library's debug traces.
#pragma once

#include "qvlog.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <string>

namespace Qv::Shared {

// Measures one function with the unbiased interrupt time; logs "Elapsed time = ..." at Diag and adds
// the time to the log's statistics when it goes.
class CqvLogScopeTimer {
public:
    CqvLogScopeTimer(CqvLog* pLog, const char* functionName);
    ~CqvLogScopeTimer();
    CqvLogScopeTimer(const CqvLogScopeTimer&) = delete;
    CqvLogScopeTimer& operator=(const CqvLogScopeTimer&) = delete;

private:
    CqvLog* m_pLog;
    ULONGLONG m_start;
    double m_elapsedMs;
    const char* m_functionName;
};

// Writes a function's TraceIn line and, while the log measures time, holds the function's timer; with a
// result given it writes the TraceOut line in the module's result format (one unsigned argument) when the
// function returns, or the line an exit writer set with OnExit writes. The module's log accessor is asked
// at each line, since the log may be re-created.
class CqvLogFunctionTrace {
public:
    using LogAccessor = CqvLog* (*)();

    // Writes the TraceOut line of an exit writer: `out(format, args...)`.
    class ExitLine {
    public:
        ExitLine(CqvLog& log, const char* function) : m_log(log), m_function(function) {}
        template <class... Args> void operator()(const wchar_t* format, Args... args) const {
            m_log.Write(TraceOut, m_function, format, args...);
        }

    private:
        CqvLog& m_log;
        const char* m_function;
    };
    using ExitWriter = std::function<void(const ExitLine&)>;

    CqvLogFunctionTrace(LogAccessor getLog, const char* function, const wchar_t* resultFormat,
                        const HRESULT* result);
    // As above, with the TraceIn line's text formatted from `entryFormat` and its arguments.
    template <class... Args>
    CqvLogFunctionTrace(LogAccessor getLog, const char* function, const wchar_t* resultFormat,
                        const HRESULT* result, const wchar_t* entryFormat, Args... args)
        : m_getLog(getLog), m_function(function), m_resultFormat(resultFormat), m_result(result) {
        if (CqvLog* log = m_getLog()) {
            log->Write(TraceIn, function, entryFormat, args...);
            StartTimer(*log);
        }
    }
    ~CqvLogFunctionTrace();
    CqvLogFunctionTrace(const CqvLogFunctionTrace&) = delete;
    CqvLogFunctionTrace& operator=(const CqvLogFunctionTrace&) = delete;

    // The TraceOut line is written by `writer` when the function returns; it reads the function's
    // variables then, so it captures them by reference.
    void OnExit(ExitWriter writer) { m_exitWriter = std::move(writer); }

private:
    void StartTimer(CqvLog& log);

    LogAccessor m_getLog;
    const char* m_function;
    const wchar_t* m_resultFormat;
    const HRESULT* m_result;
    ExitWriter m_exitWriter;
    std::unique_ptr<CqvLogScopeTimer> m_timer;
};

struct FunctionStats {
    double totalMs = 0;
    int32_t calls = 0;
};

class CqvLogStatistics {
public:
    CqvLogStatistics();
    ~CqvLogStatistics();
    CqvLogStatistics(const CqvLogStatistics&) = delete;
    CqvLogStatistics& operator=(const CqvLogStatistics&) = delete;

    void Add(const char* functionName, double ms);
    // The report rows, in ascending order of the function names.
    std::vector<std::wstring> BuildReportRows();

private:
    std::map<std::string, FunctionStats> m_stats;
    int32_t m_longestName;
    CRITICAL_SECTION m_lock;
};

// Debug traces that bypass the log (OutputDebug*), each line starting with "QVQDEBUG: ".
void QvqDebugTrace(const wchar_t* format, ...);
void QvqDebugTraceLong(const wchar_t* format, ...);
void QvqDebugTraceA(const char* format, ...);

} // namespace Qv::Shared

// Debug builds of the library trace through QvqDebugTrace; release builds contain no traces.
#ifdef _DEBUG
#define QVQ_DEBUG_TRACE(...) ::Qv::Shared::QvqDebugTrace(__VA_ARGS__)
#else
#define QVQ_DEBUG_TRACE(...) ((void)0)
#endif
