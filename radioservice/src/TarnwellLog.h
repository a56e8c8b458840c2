// Tarnwell's log: the accessor and the entry and exit lines of every function.
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

#include <memory>

Qv::Shared::CqvLog* GetLog();

#define TWLOG(level, ...)                                                                                    \
    do {                                                                                                     \
        if (Qv::Shared::CqvLog* twlog_ = GetLog())                                                           \
            twlog_->Write(Qv::Shared::level, __VA_ARGS__);                                                   \
    } while (0)

namespace Tarnwell {

// Writes the TraceIn line and, while the log measures time, holds the function's timer; with a result
// given it writes the TraceOut line "hr = 0x%x" when the function returns.
class CFunctionTrace {
public:
    explicit CFunctionTrace(const char* function, const HRESULT* result = nullptr)
        : m_function(function), m_result(result) {
        TWLOG(TraceIn, function, L"");
        if (Qv::Shared::CqvLog* log = GetLog(); log && log->IsTimingEnabled())
            m_timer = std::make_unique<Qv::Shared::CqvLogScopeTimer>(log, function);
    }
    ~CFunctionTrace() {
        if (m_result)
            TWLOG(TraceOut, m_function, L"hr = 0x%x", static_cast<unsigned>(*m_result));
        else
            TWLOG(TraceOut, m_function, L"");
    }
    CFunctionTrace(const CFunctionTrace&) = delete;
    CFunctionTrace& operator=(const CFunctionTrace&) = delete;

private:
    const char* m_function;
    const HRESULT* m_result;
    std::unique_ptr<Qv::Shared::CqvLogScopeTimer> m_timer;
};

} // namespace Tarnwell
