// The threads that Brenlow starts while it runs as a service (a wake's resume and reset threads, the sibling
// service starts of controls 254 and 255, the power-monitoring source's simulated-event thread): each closes
// its handle as it ends, so that a service that runs for long keeps no handle of a thread that has ended.
#include "ServiceFixture.h"
#include "VoskEventContainer.h"

#include <sim/bios.h>
#include <sim/faults.h>
#include <sim/session.h>
#include <sim/threads.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

struct RoundCase {
    const char* name;
    // One round: what sets the threads off, run on the test's thread.
    std::function<void(IVoskEventContainer*)> round;
    // The machine clock's rate for the rounds.
    double clockRate;
};

unsigned ThreadStarts() {
    return sim::CallCount("_beginthreadex") + sim::CallCount("CreateThread");
}

void PrintTo(const RoundCase& c, std::ostream* os) {
    *os << c.name;
}

// Brenlow running, with a client of "PMC.Data" registered in its container (the power-monitoring source then
// exists) and a sibling service that the controls can start. The BIOS reads power-monitoring data but raises
// no events of its own, so that a rate runs the source's own thread.
class ServiceThreads : public Service, public ::testing::WithParamInterface<RoundCase> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Service::SetUp());
        sim::BiosPowerMonitoring pmc;
        pmc.firstGeneration = pmc.secondGeneration = true;
        pmc.rawData2 = std::vector<BYTE>(128, 0x22);
        sim::SetBiosPowerMonitoring(pmc);
        sim::ScriptService(sim::kWendalServiceName);
        Register();
        ASSERT_TRUE(StartBrenlow());
        ASSERT_TRUE(WaitFor([] { return InState(SERVICE_RUNNING) && Started(); }));
        ASSERT_EQ(CComObject<CVoskEventContainer>::CreateInstance(&m_object), S_OK);
        m_object->AddRef();
        ASSERT_EQ(m_object->Register(CComBSTR(L"PMC.Data"), CComBSTR(L"client")), S_OK);
    }
    void TearDown() override {
        if (!InState(SERVICE_STOPPED))
            StopAndWait();
        if (m_object)
            m_object->Release();
        CVoskEventContainer::ForceRetrievalOfDataFromSource(FALSE);
        Service::TearDown();
    }

    CComObject<CVoskEventContainer>* m_object = nullptr;
};

TEST_P(ServiceThreads, FiftyRoundsLeaveNoHandleOfAThreadThatEnded) {
    const RoundCase& c = GetParam();
    sim::SetClockRate(c.clockRate);
    const std::size_t handles = sim::OpenThreadHandleCount();
    for (int round = 0; round < 50; ++round) {
        const unsigned starts = ThreadStarts();
        sim::ThreadFollower follower;
        c.round(m_object);
        ASSERT_TRUE(follower.WaitForThreads(10s)) << round;
        ASSERT_GT(ThreadStarts(), starts) << round;
        ASSERT_EQ(sim::OpenThreadHandleCount(), handles) << round;
    }
    // The stop is answered within the service manager's time-out of machine time: at the rounds' rate that
    // can be less real time than a sanitizer build takes for it.
    sim::SetClockRate(20);
    StopAndWait();
    EXPECT_EQ(sim::OpenThreadHandleCount(), handles);
}

HRESULT SetRate(IVoskEventContainer* container, int seconds) {
    return container->SetData(CComBSTR(L"PMC.Data"), CComBSTR(L"EventRate"), CComVariant(seconds));
}

INSTANTIATE_TEST_SUITE_P(Threads, ServiceThreads,
                         ::testing::Values(
                             // A wake's threads wait 20 s and 30 s of machine time.
                             RoundCase{"SleepAndWake",
                                       [](IVoskEventContainer*) {
                                           sim::Suspend();
                                           sim::Resume();
                                       },
                                       2000},
                             // Slow enough that the first start, which waits for the sibling to run, ends
                             // within its 20 s also in a sanitizer build on a busy machine.
                             RoundCase{"SiblingServiceStarts",
                                       [](IVoskEventContainer*) {
                                           EXPECT_EQ(sim::SendServiceControl(kBrenlowServiceName,
                                                                             WNDL_START_SERVICE_COMMAND),
                                                     static_cast<DWORD>(S_OK));
                                       },
                                       20},
                             RoundCase{"PowerMonitoringThreadStartedAndStopped",
                                       [](IVoskEventContainer* container) {
                                           EXPECT_EQ(SetRate(container, 5), S_OK);
                                           EXPECT_EQ(SetRate(container, 0), S_OK);
                                       },
                                       200}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
