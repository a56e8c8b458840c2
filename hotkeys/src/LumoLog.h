// LumoController's log: the accessor and the entry and exit lines of every function.
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

#include <memory>

#define LCLOG(level, ...)                                                                                    \
    do {                                                                                                     \
        if (Qv::Shared::CqvLog* lclog_ = GetLog())                                                           \
            lclog_->Write(Qv::Shared::level, __VA_ARGS__);                                                   \
    } while (0)

namespace Hotkey::LumoController {

// Writes the TraceIn line and, while the log measures time, holds the function's timer; with a result
// given it writes the TraceOut line "hr: 0x%08X" when the function returns.
class CFunctionTrace {
public:
    explicit CFunctionTrace(const char* function, const HRESULT* result = nullptr)
        : m_function(function), m_result(result) {
        LCLOG(TraceIn, function, L"");
        if (Qv::Shared::CqvLog* log = GetLog(); log && log->IsTimingEnabled())
            m_timer = std::make_unique<Qv::Shared::CqvLogScopeTimer>(log, function);
    }
    ~CFunctionTrace() {
        if (m_result)
            LCLOG(TraceOut, m_function, L"hr: 0x%08X", static_cast<unsigned>(*m_result));
        else
            LCLOG(TraceOut, m_function, L"");
    }
    CFunctionTrace(const CFunctionTrace&) = delete;
    CFunctionTrace& operator=(const CFunctionTrace&) = delete;

private:
    const char* m_function;
    const HRESULT* m_result;
    std::unique_ptr<Qv::Shared::CqvLogScopeTimer> m_timer;
};

} // namespace Hotkey::LumoController
