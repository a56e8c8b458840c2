// Brenlow's entry and exit lines: every function writes its TraceIn line on entry and, when it returns by
// any path, its TraceOut line, "hr: 0x%08lX" with the result it watches, or the line set with OnExit.
//
//     HRESULT hr = S_OK;
//     CBrenlowFunctionTrace trace("Class::Method", &hr, L"Name: %s", name);
//     if (!out)
//         return hr = E_POINTER;
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

class CBrenlowFunctionTrace : public Qv::Shared::CqvLogFunctionTrace {
public:
    explicit CBrenlowFunctionTrace(const char* function, const HRESULT* result = nullptr)
        : CqvLogFunctionTrace(&::GetLog, function, kResultFormat, result) {}
    template <class... Args>
    CBrenlowFunctionTrace(const char* function, const HRESULT* result, const wchar_t* entryFormat,
                          Args... args)
        : CqvLogFunctionTrace(&::GetLog, function, kResultFormat, result, entryFormat, args...) {}

private:
    static constexpr const wchar_t* kResultFormat = L"hr: 0x%08lX";
};
