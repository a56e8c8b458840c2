// Test support: every test that derives from SimTest runs on a fresh simulated machine of its own.
#pragma once

#include <gtest/gtest.h>
#include <sim/clock.h>
#include <sim/faults.h>
#include <sim/machine.h>

class SimTest : public ::testing::Test {
protected:
    sim::TestMachine m_machine;
};
