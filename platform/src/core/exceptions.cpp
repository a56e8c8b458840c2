// Structured exceptions: RaiseException throws a StructuredException; the guards of excpt.h classify
// what is in flight, and the process ends on one that no guard takes.
#include <windows.h>

#include <cxxabi.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace {

struct StructuredException {
    DWORD code;
    DWORD flags;
    std::vector<ULONG_PTR> arguments;
};

thread_local DWORD t_current = 0;    // what GetExceptionCode answers
thread_local bool t_handled = false; // a filter took an exception; its handler opens next
thread_local DWORD t_handledCode = 0;

std::terminate_handler g_previousTerminate = nullptr;

// An exception that leaves every guard ends the process, named by its code as Windows does.
[[noreturn]] void EndOnUnhandled() {
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const StructuredException& e) {
            std::fprintf(stderr, "Unhandled exception 0x%08X: the process ends.\n", e.code);
            std::fflush(stderr);
        } catch (...) {
        }
    }
    if (g_previousTerminate)
        g_previousTerminate();
    std::abort();
}

[[maybe_unused]] const bool g_terminateInstalled = [] {
    g_previousTerminate = std::set_terminate(&EndOnUnhandled);
    return true;
}();

} // namespace

extern "C" void WINAPI RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                                      const ULONG_PTR* lpArguments) {
    StructuredException e{dwExceptionCode & ~0x10000000u, dwExceptionFlags & EXCEPTION_NONCONTINUABLE, {}};
    if (lpArguments) {
        DWORD count = nNumberOfArguments < EXCEPTION_MAXIMUM_PARAMETERS ? nNumberOfArguments
                                                                        : EXCEPTION_MAXIMUM_PARAMETERS;
        e.arguments.assign(lpArguments, lpArguments + count);
    }
    throw e;
}

DWORD GetExceptionCode() {
    return t_current;
}

namespace qvseh {

// The forced unwind of an ending thread carries no exception object, so catching it binds a reference to
// null; the undefined-behaviour sanitizer's null check would report that, though nothing reads it.
__attribute__((no_sanitize("null"))) DWORD BeginFilter(DWORD* previous) {
    *previous = t_current;
    DWORD code = EXCEPTION_CPP_CODE;
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw; // the thread ends: no guard may stop that
    } catch (const StructuredException& e) {
        code = e.code;
    } catch (...) {
    }
    t_current = code;
    return code;
}

void EndFilter(bool handled, DWORD previous) {
    if (handled) {
        t_handled = true;
        t_handledCode = t_current;
    }
    t_current = previous;
}

bool TakeHandled(DWORD* code, DWORD* previous) {
    if (!t_handled)
        return false;
    t_handled = false;
    *code = t_handledCode;
    *previous = t_current;
    t_current = t_handledCode;
    return true;
}

void LeaveHandler(DWORD previous) {
    t_current = previous;
}

} // namespace qvseh
