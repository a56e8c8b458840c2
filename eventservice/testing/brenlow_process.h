// Test support: Brenlow's process-wide state as a new process of Brenlow has it. A test program runs one
// machine after another in one process, while Brenlow keeps some state once per process (its policy values,
// its program name, the WMI interface table, the ACPI device probe, the shared folder, the SMBIOS table, the
// signature verdicts, the power-monitoring rate and permission); each test starts from that state as a new
// process would, on its own fresh machine.
#pragma once

#include "BiosInterfaceGeneric.h"
#include "QvSharedFolder.h"
#include "CommonGIT.h"
#include "PMCEvent.h"
#include "QvqProcess.h"
#include "VoskObject.h"
#include "VoskPolicy.h"
#include "qvqWmiBiosInterface.h"
#include "qvqWmiSmBios.h"

#include <ServiceThreads.h>

#include "qv_test.h"

#include <string>

namespace brenlow_test {

// What a process of this build of Brenlow sees on the machine's 64-bit Windows: a 32-bit build runs under
// WOW64, so it reads "ProgramFiles(x86)" for its shared folder and its program folder is the 32-bit one.
inline constexpr bool kUnderWow64 = sizeof(void*) == 4;
inline const wchar_t* const kProgramFilesVariable = kUnderWow64 ? L"ProgramFiles(x86)" : L"ProgramFiles";
inline const std::wstring kProgramFiles = kUnderWow64 ? L"C:\\Program Files (x86)" : L"C:\\Program Files";

// How long the service's threads together may take to end (real time).
inline constexpr DWORD kServiceThreadsEndMs = 30000;

// Forgets what this process of Brenlow has read, probed and connected; the WMI interface table is a fresh,
// unconnected one; the service's threads are ended and their owners open. True when no thread was left
// running.
inline bool FreshProcessState() {
    bool ended = QVVOSK::Common::ServiceThreads::ResetAllForTests(kServiceThreadsEndMs);
    QVVOSK::Common::VoskPolicy::ResetCachesForTests();
    QVVOSK::Common::ResetProcessNameForTests();
    QVVOSK::Common::VoskObject::ResetSignatureDictionaryForTests();
    Qv::Shared::ResetBiosCallProbesForTests();
    Qv::Shared::CqvqWmiSmBios::ResetForTests();
    Qv::Shared::InitializeWow64Flag();
    PMCEvent::ResetForTests();
    Qv::Shared::CqvqWmiBiosInterface::AllowPmcDataRetrieval(TRUE);
    Qv::Shared::CommonGIT::ResetForTests();
    return ended;
}

// A fresh machine and a fresh process state, with COM (multithreaded) on the test's thread and, unless a test
// asks otherwise, the WMI interface table connected to this machine as the service's start connects it. Each
// test ends with a fresh table too, so that this machine's interfaces are let go while the machine is there.
class BrenlowTest : public SimTest {
protected:
    explicit BrenlowTest(bool connect = true) : m_connect(connect) {}
    void SetUp() override {
        EXPECT_TRUE(FreshProcessState());
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        if (m_connect) {
            ASSERT_EQ(Qv::Shared::CommonGIT::Initialize(), S_OK);
        }
    }
    void TearDown() override {
        Qv::Shared::CommonGIT::ResetForTests();
        CoUninitialize();
    }

private:
    bool m_connect;
};

} // namespace brenlow_test
