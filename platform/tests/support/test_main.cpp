// The main of every test program: the whole program runs on a fresh machine in a temporary folder, and
// tests that need isolation from each other use the SimTest fixture.
#include <gtest/gtest.h>
#include <sim/machine.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    sim::TestMachine machine;
    return RUN_ALL_TESTS();
}
