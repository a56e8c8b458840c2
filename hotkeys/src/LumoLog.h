// LumoController's log: the accessor and the entry and exit lines of every function.
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

#define LCLOG(level, ...)                                                                                    \
    do {                                                                                                     \
        if (Qv::Shared::CqvLog* lclog_ = GetLog())                                                           \
            lclog_->Write(Qv::Shared::level, __VA_ARGS__);                                                   \
    } while (0)

namespace Hotkey::LumoController {

// Writes the TraceIn line and, while the log measures time, holds the function's timer; with a result
// given it writes the TraceOut line "hr: 0x%08X" when the function returns.
class CFunctionTrace : public Qv::Shared::CqvLogFunctionTrace {
public:
    explicit CFunctionTrace(const char* function, const HRESULT* result = nullptr)
        : CqvLogFunctionTrace(&::GetLog, function, L"hr: 0x%08X", result) {}
};

} // namespace Hotkey::LumoController
