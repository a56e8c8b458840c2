// The simulated notebook: the machine folder that holds its persistent state, and the hooks through which
// every area of the platform starts afresh with a new machine or a simulated restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Environment variable that names the machine folder of a program.
inline constexpr const char* kMachineDirVariable = "SIM_MACHINE_DIR";

// The folder of the current machine. Chosen, in order, by UseMachine, by SIM_MACHINE_DIR, or a default
// folder below the host's temporary folder.
std::filesystem::path MachineDir();

// Switches this process to the machine in `dir` (created when missing) and resets every area's
// in-memory state, so that state is read afresh from that folder. Also sets SIM_MACHINE_DIR, so that
// programs started from here share the machine.
void UseMachine(const std::filesystem::path& dir);

// A fresh, empty machine in a new temporary folder for the lifetime of the object (tests). The folder is
// removed on destruction unless SIM_KEEP_MACHINE is set. The folder is named after the process that made it
// ("qv-sim-<process id>-..."; a kept one is not): the first machine a process makes, and each one that ends,
// removes such folders of processes that are gone (a run killed by SIGKILL, a death test's child, which ends
// without its destructors), so no run leaves its machine behind for long.
class TestMachine {
public:
    TestMachine();
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;
    const std::filesystem::path& Dir() const { return m_dir; }
    // For a program that runs on this machine until it ends: when the process is ended by SIGINT, SIGTERM
    // or SIGHUP (its terminal closed), the folder is removed (unless SIM_KEEP_MACHINE is set) and the process
    // exits with 128 plus the signal's number. Made once per process.
    void RemoveWhenKilled();

private:
    std::filesystem::path m_dir;
};

// A simulated restart of the machine: volatile state (volatile registry keys, kernel objects of other
// processes, the clock's boot time) is dropped; what the machine keeps on disk stays.
void Restart();

// Count of open kernel-object handles of this process.
std::size_t OpenHandleCount();

// Where a record of the machine (framework sets, Wi-Fi sets, started programs) stands among all of them:
// `order` grows with each record made on this machine, `timeMs` is the machine time of the record.
struct RecordStamp {
    std::uint64_t order = 0;
    std::uint64_t timeMs = 0;
};

namespace detail {
// A new stamp for a record made now.
RecordStamp StampRecord();
// Areas register what they do when a machine is switched (UseMachine, TestMachine) and on a restart.
// Hooks run in the order of registration; they must not call UseMachine themselves.
void OnMachineReset(std::function<void()> hook);
void OnMachineRestart(std::function<void()> hook);
} // namespace detail

} // namespace sim
