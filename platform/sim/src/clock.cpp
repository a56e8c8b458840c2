/*
 * Keeps one simulated clock shared by the whole process. Interrupt time runs from a real
 * steady-clock base, scaled by a rate; system time is that interrupt time plus a wall offset fixed
 * at boot. Each change first rebases, so time already passed keeps the old rate. Changes to the
 * rate, the time or the wall offset, and resets and restarts, then raise an epoch counter that
 * callers can poll to see that the clock moved. The machine's reset and restart hooks are
 * registered on first use and reinitialise or reboot the clock.
 */
#include <sim/clock.h>
#include <sim/machine.h>

#include <atomic>
#include <cmath>
#include <mutex>

namespace sim {
namespace {

using Steady = std::chrono::steady_clock;

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

struct Clock {
    std::mutex lock;
    double rate = 1.0;
    Steady::time_point realBase = Steady::now();
    std::uint64_t machineBase100ns = 0; // interrupt time at realBase
    std::int64_t wallAtBoot100ns = 0;   // system time when the interrupt time was 0
    int localOffsetMinutes = 0;
    // Raised by rate changes, advances, system-time sets, resets and restarts (not by the local
    // offset); read without the lock by ClockEpoch.
    std::atomic<std::uint64_t> epoch{0};

    // The caller holds lock. Real nanoseconds since realBase, divided by 100 and scaled by rate,
    // are added to the base: 2 ms real at rate 3 adds 20,000 × 3 = 60,000 ticks.
    std::uint64_t NowLocked() const {
        auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - realBase).count();
        return machineBase100ns +
               static_cast<std::uint64_t>(std::llround(static_cast<double>(real) / 100.0 * rate));
    }
    // Folds the time so far into the base. A following rate change or jump then applies only from
    // now; without it, a new rate would rescale time already passed.
    void Rebase() {
        machineBase100ns = NowLocked();
        realBase = Steady::now();
    }
    void Reset() {
        std::lock_guard guard(lock);
        rate = 1.0;
        realBase = Steady::now();
        // The machine booted a little while ago, so that tick counts are not near zero.
        machineBase100ns = 60ull * 10'000'000ull;
        auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() /
                         100;
        // Wall time at boot is host UTC now as FILETIME, minus the 60 s already on the interrupt
        // clock, so SystemTimeFileTime starts at the host's current time.
        wallAtBoot100ns = static_cast<std::int64_t>(kUnixEpochAsFileTime) + sinceUnix -
                          static_cast<std::int64_t>(machineBase100ns);
        localOffsetMinutes = 0;
        epoch++;
    }
};

Clock& TheClock() {
    // Built once on first use and never freed; the hooks capture the raw pointer.
    static Clock* clock = [] {
        auto* c = new Clock;
        c->Reset();
        detail::OnMachineReset([c] { c->Reset(); });
        // A restart keeps wall time continuous. The elapsed interrupt time goes into wallAtBoot,
        // interrupt time restarts at 60 s, and that 60 s is taken back out, so system time is
        // unchanged while interrupt time falls back.
        detail::OnMachineRestart([c] {
            std::lock_guard guard(c->lock);
            std::uint64_t now = c->NowLocked();
            c->wallAtBoot100ns += static_cast<std::int64_t>(now);
            c->machineBase100ns = 60ull * 10'000'000ull;
            c->wallAtBoot100ns -= static_cast<std::int64_t>(c->machineBase100ns);
            c->realBase = Steady::now();
            c->epoch++;
        });
        return c;
    }();
    return *clock;
}

} // namespace

void SetClockRate(double rate) {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    c.Rebase();
    // Zero or negative rates fall back to 1.0, which keeps the divisions in NowLocked's callers
    // and in RealDurationFor finite.
    c.rate = rate > 0 ? rate : 1.0;
    c.epoch++;
}

double ClockRate() {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    return c.rate;
}

void AdvanceClock(std::uint64_t ms) {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    c.Rebase();
    // 1 ms is 10,000 ticks of 100 ns; the rebase just before keeps the jump from being scaled by
    // the rate.
    c.machineBase100ns += ms * 10'000ull;
    c.epoch++;
}

void SetSystemTimeFileTime(std::uint64_t fileTime) {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    // Moves only the boot offset, so interrupt time keeps running and the new system time takes
    // effect from now.
    c.wallAtBoot100ns = static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(c.NowLocked());
    c.epoch++;
}

std::uint64_t InterruptTime100ns() {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    return c.NowLocked();
}

std::uint64_t SystemTimeFileTime() {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    return static_cast<std::uint64_t>(c.wallAtBoot100ns + static_cast<std::int64_t>(c.NowLocked()));
}

void SetLocalTimeOffsetMinutes(int minutes) {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    c.localOffsetMinutes = minutes;
}

int LocalTimeOffsetMinutes() {
    auto& c = TheClock();
    std::lock_guard guard(c.lock);
    return c.localOffsetMinutes;
}

std::chrono::nanoseconds RealDurationFor(std::uint64_t machineMs) {
    double rate = ClockRate();
    // Real time is machine time divided by rate: 1000 ms at rate 4 gives 250,000,000 ns. The 1e18
    // cap keeps the cast to int64 in range for very long waits or tiny rates.
    double ns = static_cast<double>(machineMs) * 1e6 / rate;
    if (ns > 1e18)
        ns = 1e18;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::uint64_t ClockEpoch() {
    return TheClock().epoch.load();
}

} // namespace sim
