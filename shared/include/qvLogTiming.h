// Function timing, per-function statistics and the library's debug traces.
#pragma once

#include "qvlog.h"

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
// function returns. The module's log accessor is asked at each line, since the log may be re-created.
class CqvLogFunctionTrace {
public:
    using LogAccessor = CqvLog* (*)();
    CqvLogFunctionTrace(LogAccessor getLog, const char* function, const wchar_t* resultFormat,
                        const HRESULT* result);
    ~CqvLogFunctionTrace();
    CqvLogFunctionTrace(const CqvLogFunctionTrace&) = delete;
    CqvLogFunctionTrace& operator=(const CqvLogFunctionTrace&) = delete;

private:
    LogAccessor m_getLog;
    const char* m_function;
    const wchar_t* m_resultFormat;
    const HRESULT* m_result;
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
