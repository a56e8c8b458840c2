/*
 * Measures how long a scope runs, keeps per-function totals, and sends debug-trace text to the
 * debugger. A CqvLogScopeTimer reads the unbiased interrupt time when built and again when
 * destroyed. It writes the elapsed time to its log at the Diag level, then adds it to the log's
 * statistics. Those statistics map each function name to a call count and total milliseconds,
 * behind a critical section, and BuildReportRows turns them into aligned text rows.
 * CqvLogFunctionTrace creates a timer only when its log has timing enabled, and on destruction
 * writes an exit line through the log its accessor returns.
 */
#include "qvLogTiming.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace Qv::Shared {

CqvLogScopeTimer::CqvLogScopeTimer(CqvLog* pLog, const char* functionName)
    : m_pLog(pLog), m_start(0), m_elapsedMs(0), m_functionName(functionName) {
    // The interrupt time counts 100 ns ticks and leaves out time the machine spent asleep, so
    // sleep does not inflate the measured time.
    QueryUnbiasedInterruptTime(&m_start);
}

CqvLogScopeTimer::~CqvLogScopeTimer() {
    // A destructor must not throw, so any failure while writing or recording is swallowed; the
    // elapsed time is still stored even when there is no log.
    try {
        ULONGLONG end = 0;
        QueryUnbiasedInterruptTime(&end);
        // Ticks are 100 ns, so dividing by 10000 gives milliseconds: 25,000,000 ticks become
        // 2500.0 ms.
        m_elapsedMs = static_cast<double>(end - m_start) / 10000.0;
        if (m_pLog == nullptr)
            return;
        // From 1,000,000 ms upward the line switches to seconds, so 1,500,000 ms prints as 1500.0
        // s and keeps the column width.
        if (m_elapsedMs < 1000000.0)
            m_pLog->Write(Diag, m_functionName, L"Elapsed time = %7.1Lf ms.", m_elapsedMs);
        else
            m_pLog->Write(Diag, m_functionName, L"Elapsed time = %7.1Lf s.", m_elapsedMs / 1000.0);
        // The time is written to the log before it is counted.
        m_pLog->Statistics().Add(m_functionName, m_elapsedMs);
    } catch (...) {
    }
}

CqvLogStatistics::CqvLogStatistics() : m_longestName(0) {
    InitializeCriticalSection(&m_lock);
}

CqvLogStatistics::~CqvLogStatistics() {
    DeleteCriticalSection(&m_lock);
}

void CqvLogStatistics::Add(const char* functionName, double ms) {
    // Calls without a name are not counted at all.
    if (functionName == nullptr)
        return;
    EnterCriticalSection(&m_lock);
    try {
        // The first call for a name creates its entry, so later calls accumulate into it.
        auto& stats = m_stats[functionName];
        stats.calls += 1;
        stats.totalMs += ms;
        // The widest name seen so far sets the padding of every report row.
        int32_t length = static_cast<int32_t>(strlen(functionName));
        if (length > m_longestName)
            m_longestName = length;
    } catch (...) {
    }
    LeaveCriticalSection(&m_lock);
}

std::vector<std::wstring> CqvLogStatistics::BuildReportRows() {
    std::vector<std::wstring> rows;
    EnterCriticalSection(&m_lock);
    try {
        WCHAR nameFormat[32] = {};
        // Builds a format with the widest name as its width; for a longest name of 12 this is "
        // %-12S :", where %S takes the narrow name.
        _snwprintf_s(nameFormat, _countof(nameFormat), _TRUNCATE, L" %%-%dS :", m_longestName);
        for (const auto& [name, stats] : m_stats) {
            WCHAR namePart[256] = {};
            WCHAR valuePart[256] = {};
            _snwprintf_s(namePart, _countof(namePart), _TRUNCATE, nameFormat, name.c_str());
            // The same seconds switch as the timer: totals of 1,000,000 ms or more are shown in
            // seconds.
            if (stats.totalMs < 1000000.0)
                _snwprintf_s(valuePart, _countof(valuePart), _TRUNCATE,
                             L" total calls = %5d; total time = %9.1Lf ms.", stats.calls, stats.totalMs);
            else
                _snwprintf_s(valuePart, _countof(valuePart), _TRUNCATE,
                             L" total calls = %5d; total time = %9.1Lf s.", stats.calls,
                             stats.totalMs / 1000.0);
            rows.push_back(std::wstring(namePart) + valuePart);
        }
    } catch (...) {
    }
    // The lock is released on both paths; after a failure, the rows built up to that point are
    // returned.
    LeaveCriticalSection(&m_lock);
    return rows;
}

namespace {
// The zero-filled buffer always holds a terminated string, even if both formatting calls fail or
// truncate.
void TraceWide(size_t bufferChars, const wchar_t* format, va_list args) {
    std::vector<WCHAR> buffer(bufferChars, L'\0');
    int prefix = _snwprintf_s(buffer.data(), buffer.size(), _TRUNCATE, L"%s: ", L"QVQDEBUG");
    // A failed prefix returns a negative count; clamping to 0 makes the message start at the
    // beginning of the buffer.
    if (prefix < 0)
        prefix = 0;
    if (format != nullptr)
        _vsnwprintf_s(buffer.data() + prefix, buffer.size() - static_cast<size_t>(prefix), _TRUNCATE, format,
                      args);
    OutputDebugStringW(buffer.data());
}
} // namespace

void QvqDebugTrace(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // The short variant allows 520 characters in all, prefix included, and the long one allows
    // 1300; longer text is cut off.
    TraceWide(520, format, args);
    va_end(args);
}

void QvqDebugTraceLong(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TraceWide(1300, format, args);
    va_end(args);
}

// The narrow variant formats into a fixed stack buffer of 520 bytes, with the same prefix and
// truncation.
void QvqDebugTraceA(const char* format, ...) {
    char buffer[520] = {};
    int prefix = _snprintf_s(buffer, sizeof(buffer), _TRUNCATE, "%s: ", "QVQDEBUG");
    if (prefix < 0)
        prefix = 0;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        _vsnprintf_s(buffer + prefix, sizeof(buffer) - static_cast<size_t>(prefix), _TRUNCATE, format, args);
        va_end(args);
    }
    OutputDebugStringA(buffer);
}

// Delegates to the fuller constructor, passing an empty wide string as its last argument.
CqvLogFunctionTrace::CqvLogFunctionTrace(LogAccessor getLog, const char* function,
                                         const wchar_t* resultFormat, const HRESULT* result)
    : CqvLogFunctionTrace(getLog, function, resultFormat, result, L"") {}

// With timing off, no timer is created and nothing is added to the statistics.
void CqvLogFunctionTrace::StartTimer(CqvLog& log) {
    if (log.IsTimingEnabled())
        m_timer = std::make_unique<CqvLogScopeTimer>(&log, m_function);
}

// This body runs before the members are destroyed, so the exit line is written before m_timer's
// destructor writes the elapsed time.
CqvLogFunctionTrace::~CqvLogFunctionTrace() {
    // If the accessor returns no log, nothing is written. Otherwise the exit writer takes
    // priority, then the result printed as unsigned, then an empty line.
    if (CqvLog* log = m_getLog()) {
        if (m_exitWriter)
            m_exitWriter(ExitLine(*log, m_function));
        else if (m_result)
            log->Write(TraceOut, m_function, m_resultFormat, static_cast<unsigned>(*m_result));
        else
            log->Write(TraceOut, m_function, L"");
    }
}

} // namespace Qv::Shared
