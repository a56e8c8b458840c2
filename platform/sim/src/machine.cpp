#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/types.h>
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

constexpr std::string_view kTempPrefix = "qv-sim-";

std::filesystem::path TempBase() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    return base;
}

bool KeepMachines() {
    return std::getenv("SIM_KEEP_MACHINE") != nullptr;
}

// The process that made a temporary machine folder, from its name; 0 when the name does not say.
pid_t OwnerOf(const std::string& name) {
    if (name.rfind(kTempPrefix, 0) != 0)
        return 0;
    const char* first = name.data() + kTempPrefix.size();
    const char* last = name.data() + name.size();
    pid_t pid = 0;
    auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc() || end == first || end == last || *end != '-' || pid <= 0)
        return 0;
    return pid;
}

// Removes the temporary machine folders whose process is gone. A process that still runs (or whose id
// cannot be asked about) keeps its folders; a folder of a process id used again stays until that one ends.
void RemoveFoldersOfEndedProcesses() {
    std::vector<std::filesystem::path> ended;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(TempBase(), ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t owner = OwnerOf(it->path().filename().string());
        if (owner != 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            ended.push_back(it->path());
    }
    for (const auto& dir : ended) {
        std::error_code removeError;
        std::filesystem::remove_all(dir, removeError);
    }
}

std::filesystem::path NewTempDir() {
    static std::once_flag firstMachine;
    std::call_once(firstMachine, RemoveFoldersOfEndedProcesses);
    const auto base = TempBase();
    // A kept folder is not named after its process, so no later run removes it.
    const std::string owner = KeepMachines() ? std::string() : std::to_string(::getpid()) + "-";
    std::random_device rd;
    std::error_code ec;
    for (;;) {
        auto dir = base / (std::string(kTempPrefix) + owner + std::to_string(rd()) + std::to_string(rd()));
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
        if (!KeepMachines()) {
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
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

TestMachine::~TestMachine() {
    if (!KeepMachines()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    RemoveFoldersOfEndedProcesses();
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
