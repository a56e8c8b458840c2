// Structured exceptions: the __try/__except guard, its filter values and GetExceptionCode.
//
//     __try {
//         ...
//     } __except (Filter(GetExceptionCode())) {
//         ...
//     }
//
// The guard sees every exception that leaves its body: one raised by RaiseException with its code, and a
// C++ exception as EXCEPTION_CPP_CODE (0xE06D7363), as on Windows. The filter runs before the handler with
// GetExceptionCode answering the exception's code; EXCEPTION_EXECUTE_HANDLER runs the handler, any other
// value passes the exception on to the next guard outside (execution cannot be resumed at the point of the
// raise, so EXCEPTION_CONTINUE_EXECUTION searches on as well). An exception that no guard takes ends the
// process. The end of a thread (ExitThread) and the forced unwinding of the host are never taken.
#pragma once

#include "winnt.h"

// libstdc++ defines __try as try for its own headers; this definition is the same, so the two agree
// whichever comes first.
#include <exception>

#ifndef __try
#define __try try
#endif

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_MAXIMUM_PARAMETERS 15

#define EXCEPTION_ACCESS_VIOLATION static_cast<DWORD>(0xC0000005L)
#define EXCEPTION_INT_DIVIDE_BY_ZERO static_cast<DWORD>(0xC0000094L)
#define EXCEPTION_STACK_OVERFLOW static_cast<DWORD>(0xC00000FDL)
// The code under which a C++ exception is seen by a structured-exception guard.
#define EXCEPTION_CPP_CODE static_cast<DWORD>(0xE06D7363L)

// The code of the exception that the running filter or handler deals with (0 outside of them).
DWORD GetExceptionCode();

namespace qvseh {

// The platform's side of a guard. BeginFilter answers the code of the exception in flight and makes it the
// one GetExceptionCode answers (keeping the code it answered before in *previous); the end of the thread is
// passed on at once. EndFilter restores that code and, for a handled exception, hands the exception's code to
// the handler that follows.
DWORD BeginFilter(DWORD* previous);
void EndFilter(bool handled, DWORD previous);
bool TakeHandled(DWORD* code, DWORD* previous);
void LeaveHandler(DWORD previous);

// Runs a guard's filter inside its catch block; an exception the guard does not take is thrown on.
template <class Filter> void Dispatch(Filter&& filter) {
    struct End {
        DWORD previous = 0;
        bool handled = false;
        ~End() { EndFilter(handled, previous); }
    } end;
    BeginFilter(&end.previous);
    end.handled = static_cast<int>(filter()) > 0;
    if (!end.handled)
        throw;
}

// Opens the handler of a guard whose filter took the exception; false when the body ended without one.
class Handler {
public:
    Handler() : m_active(TakeHandled(&m_code, &m_previous)) {}
    ~Handler() {
        if (m_active)
            LeaveHandler(m_previous);
    }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    explicit operator bool() const { return m_active; }

private:
    DWORD m_code = 0;
    DWORD m_previous = 0;
    bool m_active;
};

} // namespace qvseh

// clang-format off
#define __except(...)                                                                                        \
    catch (...) {                                                                                            \
        ::qvseh::Dispatch([&]() -> long { return static_cast<long>((__VA_ARGS__)); });                       \
    }                                                                                                        \
    if (::qvseh::Handler qvseh_handler_{}; qvseh_handler_)
// clang-format on
