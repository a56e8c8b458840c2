// Stand-in of the audio driver's service: answers driver function requests on "\\.\pipe\stacsv".
#include "pipes/pipe_servers.h"

#include <sim/machine.h>
#include <sim/neighbours.h>
#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

namespace {

constexpr char kPipeName[] = "\\\\.\\pipe\\stacsv";
// Kept as a signed long, so replies print it in decimal as -2147024809.
constexpr long kInvalidArg = static_cast<long>(E_INVALIDARG);

// All state is shared between the pipe's serving thread and the AudioServiceControl methods, and
// is only touched under lock.
struct ServiceState {
    mutable std::mutex lock;
    std::condition_variable modeChanged; // ends the wait of hung requests
    sim::AudioServiceMode mode = sim::AudioServiceMode::Normal;
    // Function number to its current value; Reset seeds function 1 with value 0.
    std::map<int, int> functions;
    // When set, GETFUNCTION replies with only this code and SETFUNCTION reports it without storing
    // the value.
    std::optional<long> resultCode;
    // requests and levels grow together, with one entry for each request served, whatever the
    // mode.
    std::vector<std::string> requests;
    std::vector<int> levels;
};

ServiceState& State() {
    // The state is never deleted, so late callers never find it destroyed.
    static ServiceState* state = new ServiceState;
    return *state;
}

// One reply per request: "<command> <result code>[ <value>]".
std::string Answer(ServiceState& s, const std::string& request) {
    std::istringstream in(request);
    std::string command;
    in >> command;
    // Trace with functions {1:0}: "GETFUNCTION 1" gives "GETFUNCTION 0 0", and "SETFUNCTION 1 5"
    // gives "SETFUNCTION 0" and stores 5. "FOO 1", an unknown function or a missing number gives
    // "<command> -2147024809".
    int function = 0;
    // A missing or non-numeric function number leaves known at end, which ends in the
    // invalid-argument reply.
    bool hasFunction = static_cast<bool>(in >> function);
    auto known = hasFunction ? s.functions.find(function) : s.functions.end();
    std::ostringstream out;
    out << (command.empty() ? "?" : command) << ' ';
    if (command == "GETFUNCTION" && known != s.functions.end()) {
        if (s.resultCode)
            out << *s.resultCode;
        else
            out << 0 << ' ' << known->second;
    } else if (command == "SETFUNCTION" && known != s.functions.end()) {
        int value = 0;
        if (in >> value) {
            // A preset result code suppresses the store but is still reported as the result.
            if (!s.resultCode)
                known->second = value;
            out << s.resultCode.value_or(0);
        } else {
            out << kInvalidArg;
        }
    } else {
        out << kInvalidArg;
    }
    return out.str();
}

std::optional<std::string> Serve(const qvp::PipeRequest& message) {
    ServiceState& s = State();
    std::unique_lock guard(s.lock);
    // Drops everything from the first NUL on, so a request sent with its terminator matches the
    // bare command.
    std::string request = message.message.substr(0, message.message.find('\0'));
    // Recording happens before the mode is checked, so hung, silent and malformed requests are
    // still logged.
    s.requests.push_back(request);
    s.levels.push_back(static_cast<int>(message.impersonationLevel));
    if (s.mode == sim::AudioServiceMode::Hung) {
        // The wait releases the lock while the request hangs, so the control methods keep working.
        // Once the mode leaves Hung, the request gets no reply at all.
        s.modeChanged.wait(guard, [&s] { return s.mode != sim::AudioServiceMode::Hung; });
        return std::nullopt;
    }
    switch (s.mode) {
    case sim::AudioServiceMode::Silent:
        return std::string();
    case sim::AudioServiceMode::Malformed:
        // 128 characters with no space, so the reply has no command or code field.
        return std::string(128, 'X');
    default:
        return Answer(s, request);
    }
}

// Restores Normal mode, function {1:0} and empty logs. The pipe is then served again and marked
// not busy, which undoes an earlier Absent or Busy.
void Reset() {
    {
        ServiceState& s = State();
        std::lock_guard guard(s.lock);
        s.mode = sim::AudioServiceMode::Normal;
        s.functions = {{1, 0}};
        s.resultCode.reset();
        s.requests.clear();
        s.levels.clear();
    }
    // Notified after the lock is released, so requests hung on the old mode wake up and see
    // Normal.
    State().modeChanged.notify_all();
    qvp::ServePipe(kPipeName, Serve);
    qvp::SetPipeBusy(kPipeName, false);
}

// Runs during static initialisation, so the pipe is served before any test code. Reset runs again
// at each machine reset.
const bool g_registered = [] {
    Reset();
    sim::detail::OnMachineReset(Reset);
    return true;
}();

} // namespace

namespace sim {

// The mode is changed first and waiters are woken, so a request that was hanging ends even when
// the pipe then stops. Absent stops serving; every other mode serves, and only Busy marks the pipe
// busy.
void AudioServiceControl::SetMode(AudioServiceMode mode) {
    {
        ServiceState& s = State();
        std::lock_guard guard(s.lock);
        s.mode = mode;
    }
    State().modeChanged.notify_all();
    if (mode == AudioServiceMode::Absent) {
        qvp::StopServingPipe(kPipeName);
    } else {
        qvp::ServePipe(kPipeName, Serve);
        qvp::SetPipeBusy(kPipeName, mode == AudioServiceMode::Busy);
    }
}

AudioServiceMode AudioServiceControl::Mode() const {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    return s.mode;
}

void AudioServiceControl::SetFunction(int function, int value) {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    s.functions[function] = value;
}

void AudioServiceControl::RemoveFunction(int function) {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    s.functions.erase(function);
}

std::optional<int> AudioServiceControl::Function(int function) const {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    auto found = s.functions.find(function);
    return found == s.functions.end() ? std::nullopt : std::optional<int>(found->second);
}

std::vector<std::string> AudioServiceControl::Requests() const {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    return s.requests;
}

std::vector<int> AudioServiceControl::RequestImpersonationLevels() const {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    return s.levels;
}

// nullopt brings back the normal replies that come from the function table.
void AudioServiceControl::SetResultCode(std::optional<long> code) {
    ServiceState& s = State();
    std::lock_guard guard(s.lock);
    s.resultCode = code;
}

AudioServiceControl& AudioService() {
    static AudioServiceControl control;
    return control;
}

} // namespace sim
