// Brenlow's entry and exit lines: every function writes its TraceIn line on entry and, when it returns by
// any path, its TraceOut line: "hr: 0x%08lX" with the result it watches, the line of a truth value or a
// return code, or the line set with OnExit.
//
//     HRESULT hr = S_OK;
//     CBrenlowFunctionTrace trace("Class::Method", &hr, L"Name: %s", name);
//     if (!out)
//         return hr = E_POINTER;
#pragma once

#include <qvLogTiming.h>
#include <qvlog.h>

// "true" or "false", for the log.
inline const wchar_t* BoolText(bool b) {
    return b ? L"true" : L"false";
}

class CBrenlowFunctionTrace : public Qv::Shared::CqvLogFunctionTrace {
public:
    explicit CBrenlowFunctionTrace(const char* function, const HRESULT* result = nullptr)
        : CqvLogFunctionTrace(&::GetLog, function, kResultFormat, result) {}
    template <class... Args>
    CBrenlowFunctionTrace(const char* function, const HRESULT* result, const wchar_t* entryFormat,
                          Args... args)
        : CqvLogFunctionTrace(&::GetLog, function, kResultFormat, result, entryFormat, args...) {}

    // The exit line of a function that answers a truth value: "Result: true" or "Result: false".
    void ExitWithResult(const bool& result) {
        OnExit([&result](const auto& out) { out(L"Result: %s", BoolText(result)); });
    }
    // The exit line of a wireless function that answers a return code: "eRetCode: 0x%08X".
    void ExitWithRetCode(const DWORD& eRetCode) {
        OnExit([&eRetCode](const auto& out) { out(L"eRetCode: 0x%08X", eRetCode); });
    }
    // The exit writers read the variable when the function returns: one of another type would be read
    // through a temporary that is gone by then.
    template <class T> void ExitWithResult(const T&) = delete;
    template <class T> void ExitWithRetCode(const T&) = delete;

private:
    static constexpr const wchar_t* kResultFormat = L"hr: 0x%08lX";
};
