// The module's status record when a report to the service control manager fails, and the counted COM
// initialisation of a thread undone by UninitializeCom. Each test starts from the process state a new
// process of Brenlow has.
#include "BrenlowModule.h"
#include "module_process.h"

#include <sim/faults.h>
#include <sim/services.h>

#include "qv_test.h"

#include <optional>
#include <string>
#include <thread>

namespace {

// A failed report keeps the state the manager holds for the service, when it can be read; a report that
// failed for a bad handle keeps the state asked for.
struct FailedReportCase {
    const char* name;
    DWORD error;                       // the report's failure
    std::optional<DWORD> managerHolds; // the service's state in the manager (none: the service is unknown)
    DWORD stored;
};
void PrintTo(const FailedReportCase& c, std::ostream* os) {
    *os << c.name;
}
class FailedReport : public brenlow_test::ModuleTest,
                     public ::testing::WithParamInterface<FailedReportCase> {};

TEST_P(FailedReport, StoresTheServicesRealState) {
    const FailedReportCase& c = GetParam();
    if (c.managerHolds) {
        sim::ScriptService(L"brenlow");
        sim::SetServiceState(L"brenlow", *c.managerHolds);
    }
    sim::FailCall("SetServiceStatus", 1, c.error);
    EXPECT_FALSE(_AtlModule.SetServiceStatus(SERVICE_STOP_PENDING));
    EXPECT_EQ(_AtlModule.ReportedState(), c.stored);
    sim::ClearFaults();
    _AtlModule.SetServiceStatus(SERVICE_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedReport,
    ::testing::Values(FailedReportCase{"ManagerHoldsRunning", ERROR_INVALID_DATA, SERVICE_RUNNING,
                                       SERVICE_RUNNING},
                      FailedReportCase{"ManagerHoldsStartPending", ERROR_INVALID_DATA, SERVICE_START_PENDING,
                                       SERVICE_START_PENDING},
                      FailedReportCase{"BadHandleKeepsTheAskedState", ERROR_INVALID_HANDLE, SERVICE_RUNNING,
                                       SERVICE_STOP_PENDING},
                      FailedReportCase{"UnknownServiceKeepsTheAskedState", ERROR_INVALID_DATA, std::nullopt,
                                       SERVICE_STOP_PENDING}),
    [](const auto& info) { return std::string(info.param.name); });

// UninitializeCom leaves the thread's apartment whether or not the module counted the thread's
// initialisation: a new initialisation afterwards is the thread's first again (S_OK, not S_FALSE).
struct UninitializeCase {
    const char* name;
    bool counted; // initialised through the module's InitializeCom, else by CoInitializeEx directly
};
void PrintTo(const UninitializeCase& c, std::ostream* os) {
    *os << c.name;
}
class Uninitialize : public brenlow_test::ModuleTest,
                     public ::testing::WithParamInterface<UninitializeCase> {};

TEST_P(Uninitialize, LeavesTheThreadsApartment) {
    const UninitializeCase& c = GetParam();
    HRESULT first = E_FAIL, again = E_FAIL;
    std::thread worker([&] {
        first = c.counted ? CBrenlowModule::InitializeCom() : CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CBrenlowModule::UninitializeCom();
        again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(again))
            CoUninitialize();
        if (again == S_FALSE)
            CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(first, S_OK);
    EXPECT_EQ(again, S_OK);
}

INSTANTIATE_TEST_SUITE_P(Threads, Uninitialize,
                         ::testing::Values(UninitializeCase{"Counted", true},
                                           UninitializeCase{"NotCounted", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
