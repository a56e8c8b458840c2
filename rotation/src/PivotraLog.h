// Pivotra's logging helpers: every function writes its TraceIn line on entry and, when it returns by any
// path, its TraceOut line with the result it watches ("lResult: 0x%08X", or "hr: 0x%08X" for an HRESULT).
//
//     LONG lResult = ERROR_SUCCESS;
//     Pivotra::CFunctionTrace trace("Pivotra::CPivotra::Method", &lResult);
//     if (!valid)
//         return lResult = ERROR_BAD_UNIT;
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

#define PVLOG(level, ...)                                                                                    \
    do {                                                                                                     \
        if (Qv::Shared::CqvLog* pvlog_ = GetLog())                                                           \
            pvlog_->Write(Qv::Shared::level, __VA_ARGS__);                                                   \
    } while (0)

namespace Pivotra {

class CFunctionTrace : public Qv::Shared::CqvLogFunctionTrace {
public:
    enum class Result { lResult, hr };

    // Without a result the TraceOut line is empty.
    explicit CFunctionTrace(const char* function, const LONG* result = nullptr, Result kind = Result::lResult)
        : CqvLogFunctionTrace(&::GetLog, function, kind == Result::hr ? L"hr: 0x%08X" : L"lResult: 0x%08X",
                              result) {}

    // The TraceOut line of a function whose result is not a LONG: "lResult: 0x%08X" with the value the
    // variable holds when the function returns.
    template <class T> void ExitWithValue(const T& value) {
        OnExit([&value](const auto& out) { out(L"lResult: 0x%08X", static_cast<unsigned>(value)); });
    }
    // The variable is read when the function returns: a temporary would be gone by then.
    template <class T> void ExitWithValue(const T&&) = delete;
};

} // namespace Pivotra
