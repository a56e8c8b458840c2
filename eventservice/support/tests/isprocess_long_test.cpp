// The own-process-name test refuses a program path whose parts it cannot hold whole.
#include "QvqProcess.h"
#include "brenlow_process.h"

#include <sim/process.h>

#include "qv_test.h"

namespace {

// The program name is read once per process: the test starts from a process that has not read it.
class IsProcessLongPath : public brenlow_test::BrenlowTest {
protected:
    IsProcessLongPath() : BrenlowTest(false) {}
};

TEST_F(IsProcessLongPath, AFolderTooLongForItsBufferFailsTheCheck) {
    sim::SetCommandLine(L"C:\\" + std::wstring(300, L'd') + L"\\Brenlow.exe");
    bool is = true;
    EXPECT_EQ(QVVOSK::Common::IsProcess(L"Brenlow.exe", &is), HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_FALSE(is);
    // A later call with a usable command line succeeds.
    sim::SetCommandLine(L"C:\\Brenlow.exe");
    EXPECT_EQ(QVVOSK::Common::IsProcess(L"Brenlow.exe", &is), S_OK);
    EXPECT_TRUE(is);
}

} // namespace
