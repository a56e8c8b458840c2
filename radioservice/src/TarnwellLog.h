// Tarnwell's log: the accessor and the entry and exit lines of every function.
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

Qv::Shared::CqvLog* GetLog();

#define TWLOG(level, ...)                                                                                    \
    do {                                                                                                     \
        if (Qv::Shared::CqvLog* twlog_ = GetLog())                                                           \
            twlog_->Write(Qv::Shared::level, __VA_ARGS__);                                                   \
    } while (0)

namespace Tarnwell {

// Writes the TraceIn line and, while the log measures time, holds the function's timer; with a result
// given it writes the TraceOut line "hr = 0x%x" when the function returns. The TraceIn line is empty, or
// formatted from `entryFormat` and its arguments.
class CFunctionTrace : public Qv::Shared::CqvLogFunctionTrace {
public:
    explicit CFunctionTrace(const char* function, const HRESULT* result = nullptr)
        : CqvLogFunctionTrace(&::GetLog, function, kResultFormat, result) {}
    template <class... Args>
    CFunctionTrace(const char* function, const HRESULT* result, const wchar_t* entryFormat, Args... args)
        : CqvLogFunctionTrace(&::GetLog, function, kResultFormat, result, entryFormat, args...) {}

private:
    static constexpr const wchar_t* kResultFormat = L"hr = 0x%x";
};

} // namespace Tarnwell
