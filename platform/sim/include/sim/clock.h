// The machine's clock. Tick counts, the interrupt-time clock, the system time and every wait with a
// timeout follow it; tests raise its rate so that long timeouts pass quickly.
#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

// Machine milliseconds per real millisecond (1 = real time). Changing it keeps the clock continuous.
void SetClockRate(double rate);
double ClockRate();

// Moves the machine clock forward at once by `ms` machine milliseconds (wakes timed waits).
void AdvanceClock(std::uint64_t ms);

// Sets the machine's wall-clock time (UTC, 100 ns units since 1601-01-01); the interrupt time and tick
// counts are not affected. A value earlier than the current one sets the clock back.
void SetSystemTimeFileTime(std::uint64_t fileTime);

// Machine time elapsed since boot in 100 ns units (the unbiased interrupt time).
std::uint64_t InterruptTime100ns();

// The machine's wall-clock time (UTC) in 100 ns units since 1601-01-01.
std::uint64_t SystemTimeFileTime();

// Offset of local time from UTC in minutes (local = UTC + bias); default 0.
void SetLocalTimeOffsetMinutes(int minutes);
int LocalTimeOffsetMinutes();

// Converts a machine-time duration into the real time to wait for it at the current rate.
std::chrono::nanoseconds RealDurationFor(std::uint64_t machineMs);

// A counter that changes whenever the clock jumps (AdvanceClock, rate change, new machine), so that
// timed waits can re-evaluate their deadline.
std::uint64_t ClockEpoch();

} // namespace sim
