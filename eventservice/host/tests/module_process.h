// Test support: the whole process state of Brenlow (its BIOS access, its event container, its service module)
// as a new process of Brenlow has it, and a fixture that starts each test from it on a fresh machine. A test
// program runs the module and its service again and again in one process, where each run of Brenlow on a
// notebook is a process of its own.
#pragma once

#include "brenlow_process.h"
#include "BrenlowModule.h"
#include "VoskEventContainer.h"
#include "Wireless.h"

namespace brenlow_test {

// How long the forced events of an earlier run may take to end (real time).
inline constexpr DWORD kModuleThreadsEndMs = 30000;
// The forced refresh, the container, the control-event queue, the wireless support flags and the module
// (with the services it lends the code below it) as a new process has them, once the service's threads have
// ended; true when no thread of an earlier run was left running.
inline bool FreshModuleState() {
    ForcedWirelessRefresh::ResetForceBiosWirelessForTests();
    bool ended = CVoskEventContainer::ResetForTests(kModuleThreadsEndMs);
    ControlEventQueue().Open();
    CControlEvent::s_mapQueuedControls.clear();
    QVVOSK::Common::CWireless::m_bWireless4Supported.store(QVVOSK::Common::kWirelessSupportUnknown);
    QVVOSK::Common::CWireless::m_bWirelessLegacySupported.store(QVVOSK::Common::kWirelessSupportUnknown);
    _AtlModule.ResetForTests();
    return ended;
}

// A fresh machine and Brenlow's whole process state as a new process has it, with COM (multithreaded) on the
// test's thread; with `connect`, the WMI interface table connected to this machine as the service's start
// connects it.
class ModuleTest : public BrenlowTest {
protected:
    explicit ModuleTest(bool connect = true) : BrenlowTest(connect) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        EXPECT_TRUE(FreshModuleState());
    }
    // The threads a test left (a refresh thread among them) end while its machine is still there.
    void TearDown() override {
        EXPECT_TRUE(QVVOSK::Common::ServiceThreads::ResetAllForTests(kServiceThreadsEndMs));
        ForcedWirelessRefresh::ResetForceBiosWirelessForTests();
        BrenlowTest::TearDown();
    }
};

} // namespace brenlow_test
