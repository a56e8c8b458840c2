// Failure injection: make the n-th call of a named platform function fail with a given code, or wait until
// the test lets it go on.
// The code is what the function reports: a Win32 error (as its result or its last error, as the function
// does), an HRESULT for COM functions, a CONFIGRET for configuration-manager calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// The `nth` call of `function` from now on (1 = the next call) fails with `code`.
void FailCall(std::string_view function, unsigned nth, std::uint32_t code);

// The `nth` call of `function` from now on made by a process of the machine whose program has the file name
// `program` (compared without regard to case, "Tarnwell.exe") fails with `code`; calls of other processes
// neither count nor fail.
void FailCallInProgram(std::string_view function, std::wstring_view program, unsigned nth,
                       std::uint32_t code);

// Every call of `function` fails with `code` until ClearFaults.
void FailAllCalls(std::string_view function, std::uint32_t code);

// The `nth` call of `function` from now on raises the structured exception `code` (RaiseException) at its
// start, before it does anything.
void RaiseOnCall(std::string_view function, unsigned nth, std::uint32_t code);

// Every call of `function` raises the structured exception `code` until ClearFaults.
void RaiseOnAllCalls(std::string_view function, std::uint32_t code);

// The `nth` call of `function` from now on (1 = the next call) waits at its start, before it does anything,
// until ReleaseHeldCall(function); then it goes on as usual (one call of a function is held at a time).
// WaitForHeldCall answers true once that call waits (waiting at most `limit`, real time).
void HoldCall(std::string_view function, unsigned nth);
bool WaitForHeldCall(std::string_view function, std::chrono::milliseconds limit);
// The functions whose held call waits now, by name.
std::vector<std::string> HeldCalls();
// Lets the held call of `function` go on (or the next one armed, when it has not come yet).
void ReleaseHeldCall(std::string_view function);

// Removes every armed failure and lets every held call go on (also done for each new machine).
void ClearFaults();

// How often `function` was called since the machine was created (only counted for functions that
// consult the fault table).
unsigned CallCount(std::string_view function);

namespace detail {
// Called by a platform function at its start: counts the call and answers the injected failure code,
// if this call must fail; raises the armed structured exception, if this call must raise one.
std::optional<std::uint32_t> Fault(std::string_view function);
} // namespace detail

} // namespace sim
