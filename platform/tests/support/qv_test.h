// Test support: every test that derives from SimTest runs on a fresh simulated machine of its own.
#pragma once

#include <gtest/gtest.h>
#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <chrono>
#include <thread>

class SimTest : public ::testing::Test {
protected:
    sim::TestMachine m_machine;
};

// Polls `holds` until it is true, for at most `bound` of real time: a test waits so for a count or a state
// that another thread brings about. Answers whether it held.
template <class F> bool WaitUntil(F holds, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return holds();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
