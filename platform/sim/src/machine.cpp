#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

namespace sim {
namespace {

struct MachineState {
    std::mutex lock;
    std::filesystem::path dir;
    std::vector<std::function<void()>> resetHooks;
    std::vector<std::function<void()>> restartHooks;
};

MachineState& State() {
    static MachineState* state = new MachineState; // used from static destructors of other modules
    return *state;
}

std::filesystem::path DefaultDir() {
    if (const char* env = std::getenv(kMachineDirVariable); env && *env)
        return env;
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec)
        tmp = "/tmp";
    return tmp / "qv-sim-machine";
}

std::filesystem::path NewTempDir() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::random_device rd;
    for (;;) {
        auto dir = base / ("qv-sim-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directories(dir, ec))
            return dir;
    }
}

} // namespace

std::filesystem::path MachineDir() {
    auto& s = State();
    std::lock_guard guard(s.lock);
    if (s.dir.empty()) {
        s.dir = DefaultDir();
        std::error_code ec;
        std::filesystem::create_directories(s.dir, ec);
    }
    return s.dir;
}

void UseMachine(const std::filesystem::path& dir) {
    auto& s = State();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard guard(s.lock);
        s.dir = dir;
        std::error_code ec;
        std::filesystem::create_directories(s.dir, ec);
        hooks = s.resetHooks;
    }
    ::setenv(kMachineDirVariable, dir.c_str(), 1);
    ClearFaults();
    for (auto& hook : hooks)
        hook();
}

TestMachine::TestMachine() : m_dir(NewTempDir()) {
    UseMachine(m_dir);
}

namespace {

// The write end of the pipe through which the signal handler hands a SIGINT or SIGTERM to the thread
// that removes the machine folder (the handler itself may only make async-signal-safe calls).
int g_killPipe[2] = {-1, -1};

void OnKill(int signal) {
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(g_killPipe[1], &number, 1);
}

} // namespace

void TestMachine::RemoveWhenKilled() {
    static std::once_flag once;
    bool installed = false;
    std::call_once(once, [&] { installed = ::pipe(g_killPipe) == 0; });
    if (!installed)
        return;
    std::thread([dir = m_dir] {
        unsigned char number = 0;
        while (::read(g_killPipe[0], &number, 1) < 0 && errno == EINTR) {
        }
        if (!std::getenv("SIM_KEEP_MACHINE")) {
            // The programs of the machine still run. From now on the machine folder they see is a path no
            // folder can be made under, so they cannot make the folder again; a write already on its way
            // can, so the folder is removed until it stays gone for a moment (at most about two seconds).
            {
                auto& s = State();
                std::lock_guard guard(s.lock);
                s.dir = "/dev/null/qv-sim-machine-removed";
            }
            for (int attempt = 0; attempt < 40; ++attempt) {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (!std::filesystem::exists(dir, ec))
                    break;
            }
        }
        ::_exit(128 + number);
    }).detach();
    struct sigaction action = {};
    action.sa_handler = &OnKill;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TestMachine::~TestMachine() {
    if (!std::getenv("SIM_KEEP_MACHINE")) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

void Restart() {
    auto& s = State();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard guard(s.lock);
        hooks = s.restartHooks;
    }
    for (auto& hook : hooks)
        hook();
}

namespace detail {
RecordStamp StampRecord() {
    static std::atomic<std::uint64_t> order{0};
    return RecordStamp{++order, InterruptTime100ns() / 10'000};
}

void OnMachineReset(std::function<void()> hook) {
    auto& s = State();
    std::lock_guard guard(s.lock);
    s.resetHooks.push_back(std::move(hook));
}
void OnMachineRestart(std::function<void()> hook) {
    auto& s = State();
    std::lock_guard guard(s.lock);
    s.restartHooks.push_back(std::move(hook));
}
} // namespace detail

} // namespace sim
