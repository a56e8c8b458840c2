// Pivotra's logging helpers: entry and exit lines of every function.
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

#include <memory>

#define PVLOG(level, ...)                                                                                    \
    do {                                                                                                     \
        if (Qv::Shared::CqvLog* pvlog_ = GetLog())                                                           \
            pvlog_->Write(Qv::Shared::level, __VA_ARGS__);                                                   \
    } while (0)

namespace Pivotra {

// Writes the TraceIn line and, while the log measures time, holds the function's timer.
class CFunctionTrace {
public:
    explicit CFunctionTrace(const char* function) {
        PVLOG(TraceIn, function, L"");
        if (Qv::Shared::CqvLog* log = GetLog(); log && log->IsTimingEnabled())
            m_timer = std::make_unique<Qv::Shared::CqvLogScopeTimer>(log, function);
    }

private:
    std::unique_ptr<Qv::Shared::CqvLogScopeTimer> m_timer;
};

} // namespace Pivotra
