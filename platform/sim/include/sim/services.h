// The machine's service control manager as tests see it: the statuses services reported, services whose
// behaviour is scripted, controls sent as the system sends them, and counters.
//
// A new machine has the service "RPCSS" (running, no controls accepted) in its database
// (HKLM\SYSTEM\CurrentControlSet\services). A service whose image path names a program bound to an entry
// point (sim::BindProgram) runs as a process of the machine (LocalSystem, session 0, the image path as its
// command line) when it is started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ServiceStatusRecord {
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
    std::uint64_t machineTimeMs = 0; // when it was reported (machine clock since boot)
};

// Every status the service reported (SetServiceStatus, or the steps of its script) since the machine was
// created, in order. Names compare without regard to case.
std::vector<ServiceStatusRecord> ServiceStatusHistory(const std::wstring& serviceName);
// The status the manager holds now (also changes the manager made itself, such as SERVICE_STOPPED when
// the service's process ended); nothing for a service the manager does not know.
std::optional<ServiceStatusRecord> ServiceStatus(const std::wstring& serviceName);
// The process id of a running service (0 when it does not run), and of the process its last start
// started (0 when none), also after it ended (sim::ProcessExitCode then answers its exit code).
std::uint32_t ServiceProcessId(const std::wstring& serviceName);
std::uint32_t ServiceLastProcessId(const std::wstring& serviceName);

// A service that behaves as scripted when it is started, instead of running a program. Its database entry
// is created when missing (own process, demand start, LocalSystem).
struct ServiceScript {
    std::uint32_t startError = 0; // StartServiceW fails with this Win32 error; the service stays stopped
    std::uint32_t startCheckPoints = 0; // SERVICE_START_PENDING reports with check points 1..n before running
    std::uint32_t stopCheckPoints = 0;  // SERVICE_STOP_PENDING reports with check points 1..n before stopped
    std::uint32_t waitHintMs = 1000; // wait hint of each pending report; each lasts that long (machine clock)
    std::uint32_t controlsAccepted = 1; // SERVICE_ACCEPT_STOP
    // A start that never reaches SERVICE_RUNNING: the check point grows by one each wait hint, forever;
    // or it grows up to this check point and then stays there (a stalled start). Both need a wait hint.
    bool startNeverEnds = false;
    std::uint32_t startStallsAtCheckPoint = 0;
};
void ScriptService(const std::wstring& serviceName, ServiceScript script = {});
// Sets the current state of a scripted service at once (reported like a status of the service).
void SetServiceState(const std::wstring& serviceName, std::uint32_t state);

// Sends a control to a running service as the system does (shutdown, device, power and session events):
// the service's handler runs on its dispatcher thread with the event type and data. Answers the handler's
// result, or ERROR_SERVICE_NOT_ACTIVE when the service has no handler to receive it.
std::uint32_t SendServiceControl(const std::wstring& serviceName, std::uint32_t control,
                                 std::uint32_t eventType = 0, void* eventData = nullptr);

// Sends SERVICE_CONTROL_DEVICEEVENT with `eventType` and a copy of `block` (none when empty) to a running
// service, whatever device notifications it registered: the block is handed to the handler in a buffer of
// the manager, which overwrites every byte with kOverwrittenDeviceEventByte as soon as the handler
// returned. The block is sent as given, but as the system fills dbch_size, a block shorter than the 12-byte
// header or whose dbch_size claims more bytes than it holds is refused with ERROR_INVALID_PARAMETER (the
// handler is not called); a dbch_size below the block's length is sent as it is. Answers as
// SendServiceControl.
inline constexpr std::uint8_t kOverwrittenDeviceEventByte = 0xDD;
std::uint32_t SendDeviceEvent(const std::wstring& serviceName, std::uint32_t eventType,
                              const std::vector<std::uint8_t>& block);

// Power events: sim::Suspend and sim::Resume (sim/session.h) also send SERVICE_CONTROL_POWEREVENT to each
// running service that accepts power events (SERVICE_ACCEPT_POWEREVENT), on its dispatcher thread, waiting
// for its handler; any other power event type reaches one service through
// SendServiceControl(name, SERVICE_CONTROL_POWEREVENT, type).

// The sibling services of the same maker that the system starts by name; a test makes them exist
// (ScriptService) in the state it needs.
inline constexpr wchar_t kWendalServiceName[] = L"Wendal Service";
inline constexpr wchar_t kDekkardServiceName[] = L"Qv Dekkard Service";

// The machine boots: the manager starts every service of its database installed to start automatically
// (Start SERVICE_AUTO_START, not marked for deletion), each after the automatic services it depends on
// (DependOnService), otherwise in the order of their names, one start after the other as StartServiceW
// does it. Answers each service it started or tried, with the start's Win32 error (0: started).
struct ServiceStartResult {
    std::wstring name;
    std::uint32_t error = 0;
};
std::vector<ServiceStartResult> StartAutomaticServices();

// The machine shuts down: every service that runs and accepts SERVICE_ACCEPT_SHUTDOWN gets
// SERVICE_CONTROL_SHUTDOWN (a scripted one stops as its script says); then the manager waits for each to
// report SERVICE_STOPPED. It gives up on a service that reports SERVICE_STOP_PENDING with a wait hint and
// then lets that hint pass without a new report, and on every one still running kShutdownWaitMs (machine
// clock) after the shutdown began (a pending report without a wait hint promises nothing more). Services that
// do not accept shutdown are not told (the system ends their processes). From the shutdown's start until the
// machine boots again (StartAutomaticServices), no service starts: a start (StartServiceW, or the activation
// of a COM server that a service hosts) fails with ERROR_SHUTDOWN_IN_PROGRESS.
inline constexpr std::uint32_t kShutdownWaitMs = 20000;
struct ServiceShutdownResult {
    std::wstring name;
    bool told = false;              // it accepted shutdown and was sent the control
    bool stopped = false;           // it reported SERVICE_STOPPED in time
    bool gaveUp = false;            // the manager stopped waiting for it
    std::uint64_t milliseconds = 0; // machine time from the shutdown's start to its stop (or to giving up)
};
std::vector<ServiceShutdownResult> ShutDownServices();

// Threads of the service that still run: its dispatcher (the thread in StartServiceCtrlDispatcherW) and
// its service-main thread.
std::size_t ServiceThreadsAlive(const std::wstring& serviceName);
// Handles of the service control manager and of services open on the machine.
std::size_t OpenServiceHandleCount();

} // namespace sim
