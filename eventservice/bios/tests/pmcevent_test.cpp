// The power-monitoring event source on the machine clock: the simulated-event thread and its rate, a BIOS
// that raises its own events, first-generation data, start and stop, suspend and resume, and a stop while a
// client holds a raise. The rate and the started flag are per process: each test starts from them as a new
// process has them.
#include "BiosWmiEvents.h"
#include "CommonGIT.h"
#include "host_services.h"
#include "PMCEvent.h"
#include "qvqWmiBiosInterface.h"
#include "brenlow_process.h"

#include <sim/bios.h>
#include <sim/clock.h>
#include <sim/threads.h>
#include <sim/wmi.h>

#include <fake_container_entries.h>
#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Qv::Shared::CommonGIT;
using Qv::Shared::CqvqWmiBiosInterface;

namespace {

using Bytes = std::vector<BYTE>;

// The container as the source sees it: a number of "PMC.Data" clients and the data raised.
class Clients final : public brenlow_test::FakeContainerEntries {
public:
    Clients() : FakeContainerEntries(0) {}

    // Counts the entry before the optional hold, so a test can see a raise that is still blocked
    // inside the callback. With hold set, it waits on release for at most 10000 ms. It then
    // records the caller name, which is empty unless the caller is a BSTR, and the bytes of a byte
    // SAFEARRAY, which are empty for any other data.
    HRESULT NotifyAllClients(VARIANT* caller, VARIANT* data, bool check) override {
        ++entered;
        if (hold)
            WaitForSingleObject(release, 10000);
        std::lock_guard guard(lock);
        callers.push_back(caller && caller->vt == VT_BSTR ? caller->bstrVal : L"");
        Bytes bytes;
        if (data && data->vt == (VT_ARRAY | VT_UI1))
            bytes.assign(static_cast<BYTE*>(data->parray->pvData),
                         static_cast<BYTE*>(data->parray->pvData) + data->parray->rgsabound[0].cElements);
        raised.push_back(bytes);
        // checked stays true once any raise has passed check, so one assertion covers every raise
        // so far.
        checked = checked || check;
        return S_OK;
    }
    size_t Raised() {
        std::lock_guard guard(lock);
        return raised.size();
    }
    // Waits (real time, bounded) until at least n raises came, then a little for one too many.
    size_t RaisedAtLeast(size_t n) {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (Raised() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(2ms);
        // The extra 30 ms lets a raise beyond n arrive, so callers that compare for equality catch
        // one too many. With n of 0 this sleep is the whole wait.
        std::this_thread::sleep_for(30ms);
        return Raised();
    }

    std::atomic<bool> hold{false};
    std::atomic<int> entered{0};
    // Manual-reset and unsignalled: one SetEvent frees the held raise and every later raise, and
    // TearDown closes it.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::mutex lock;
    std::vector<std::wstring> callers;
    std::vector<Bytes> raised;
    bool checked = false;
};

// Polls the future without blocking.
template <class T> bool Ready(std::future<T>& future) {
    return future.wait_for(0s) == std::future_status::ready;
}

// First-generation data is all 0x11 and second-generation data all 0x22, so a raise shows which
// one was read. biosEvents only decides whether byte 7 of capabilities2 is 0x04. The tests pass
// true where they expect a kitchen and a BIOS subscription instead of a thread.
sim::BiosPowerMonitoring Monitoring(bool secondGeneration, bool biosEvents) {
    sim::BiosPowerMonitoring pmc;
    pmc.firstGeneration = true;
    pmc.secondGeneration = secondGeneration;
    pmc.rawData = Bytes(128, 0x11);
    pmc.rawData2 = Bytes(128, 0x22);
    pmc.capabilities2 = Bytes(128, 0);
    pmc.capabilities2[7] = biosEvents ? 0x04 : 0;
    return pmc;
}

class PmcSource : public brenlow_test::BrenlowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        // The host hands the source m_clients as its container. Each test starts on a
        // second-generation machine whose BIOS raises no events, unless it sets another.
        m_host.emplace(Brenlow::HostServices{.containerEntries = &m_clients});
        sim::SetBiosPowerMonitoring(Monitoring(true, false));
    }
    void TearDown() override {
        // The source goes first, so its thread and any raise end before the WMI deliveries are
        // awaited and the host is removed. The release handle closes last, once no raise can wait
        // on it.
        m_source.reset();
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        // Every test, whether or not it stopped the source, must leave no kitchen behind.
        EXPECT_FALSE(BiosWmiKitchen::Exists());
        m_host.reset();
        CloseHandle(m_clients.release);
        BrenlowTest::TearDown();
    }
    // Starts the source's thread for one client, whose callback holds the first raise.
    void StartWithAHeldRaise(PMCEvent& source) {
        m_clients.clients = 1;
        m_clients.hold = true;
        // With one client and a rate, the thread raises at once, so the first raise enters the
        // callback and blocks there.
        ASSERT_EQ(source.Start(), S_OK);
        ASSERT_EQ(source.SetEventRate(5, 0), S_OK);
        // Polls for up to about 5 s of real time for that first entry, and exactly one raise must
        // have entered.
        for (int i = 0; i < 5000 && m_clients.entered == 0; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(m_clients.entered, 1);
    }
    // Counts recorded BIOS calls of command 0x20003, function 6: the calls this fixture treats as
    // rate writes.
    size_t RateWrites() {
        size_t n = 0;
        for (const auto& call : sim::BiosCalls())
            n += call.command == 0x20003 && call.function == 6;
        return n;
    }

    Clients m_clients;
    std::optional<brenlow_test::HostServicesForTest> m_host;
    std::unique_ptr<PMCEvent> m_source = std::make_unique<PMCEvent>(nullptr);
};

} // namespace

// Without a rate and without BIOS events, Start succeeds but starts no thread and opens no
// kitchen. A second Start answers S_FALSE, and a Stop after a Stop answers E_FAIL.
TEST_F(PmcSource, WithoutRateOrBiosEventsNothingStarts) {
    EXPECT_EQ(m_source->Start(), S_OK);
    EXPECT_FALSE(m_source->HasEventThread());
    EXPECT_FALSE(BiosWmiKitchen::Exists());
    EXPECT_EQ(m_clients.RaisedAtLeast(0), 0u);
    EXPECT_EQ(m_source->Start(), S_FALSE) << "a second start";
    EXPECT_EQ(m_source->Stop(), S_OK);
    EXPECT_EQ(m_source->Stop(), E_FAIL) << "not started";
}

TEST_F(PmcSource, RateStartsTheThreadWhichRaisesAtOnceAndEachPeriod) {
    ASSERT_EQ(m_source->Start(), S_OK);
    EXPECT_EQ(m_source->SetEventRate(5, 0), S_OK) << "no client yet: nothing starts";
    EXPECT_FALSE(m_source->HasEventThread());
    m_clients.clients = 1;
    EXPECT_EQ(m_source->SetEventRate(5, 0), S_OK);
    EXPECT_TRUE(m_source->HasEventThread());
    EXPECT_EQ(m_clients.RaisedAtLeast(1), 1u) << "at once";
    {
        std::lock_guard guard(m_clients.lock);
        EXPECT_EQ(m_clients.callers[0], L"PMC.Data");
        EXPECT_EQ(m_clients.raised[0], Bytes(128, 0x22)) << "second-generation data";
        EXPECT_FALSE(m_clients.checked) << "never held back as identical";
    }
    // The rate is in seconds. 4000 ms on the machine clock is short of the 5 s period, and the
    // next 1000 ms reaches it and gives the second raise.
    sim::AdvanceClock(4000);
    EXPECT_EQ(m_clients.RaisedAtLeast(1), 1u);
    // New second-generation data written before the period ends shows that each raise reads the
    // BIOS anew.
    sim::SetBiosPowerMonitoringRawData(2, Bytes(128, 0x33));
    sim::AdvanceClock(1000);
    EXPECT_EQ(m_clients.RaisedAtLeast(2), 2u);
    {
        std::lock_guard guard(m_clients.lock);
        EXPECT_EQ(m_clients.raised[1], Bytes(128, 0x33)) << "each raise reads the BIOS";
    }

    EXPECT_EQ(m_source->SetEventRate(0, 0), S_OK);
    EXPECT_FALSE(m_source->HasEventThread());
    DWORD rate = 0;
    EXPECT_EQ(PMCEvent::GetEventRate(&rate), S_OK);
    EXPECT_EQ(rate, 5u) << "rate 0 stops the events and keeps the rate";
    // 20 s on the clock would have been four periods, yet no raise comes once the thread is gone.
    sim::AdvanceClock(20000);
    EXPECT_EQ(m_clients.RaisedAtLeast(2), 2u);
    EXPECT_EQ(RateWrites(), 0u) << "the BIOS raises no events: its rate is not written";
    EXPECT_EQ(m_source->Stop(), S_OK);
}

TEST_F(PmcSource, ALongRateWaitsItsWholePeriod) {
    ASSERT_EQ(m_source->Start(), S_OK);
    m_clients.clients = 1;
    // In milliseconds the period is 704 more than 32 bits hold.
    ASSERT_EQ(m_source->SetEventRate(4294968, 0), S_OK);
    EXPECT_EQ(m_clients.RaisedAtLeast(1), 1u);
    // 4294968 s is 4294968000 ms, 704 ms over 2^32 (4294967296). Cut to 32 bits, the period would
    // be 704 ms and each 1000 ms step would raise again, so the count must stay at 1 through all 5
    // s.
    for (int i = 0; i < 5; ++i) {
        sim::AdvanceClock(1000);
        EXPECT_EQ(m_clients.RaisedAtLeast(1), 1u);
    }
    EXPECT_EQ(m_source->Stop(), S_OK);
}

TEST_F(PmcSource, BiosRaisingItsOwnEventsGetsTheRateAndEachEventIsRaised) {
    sim::SetBiosPowerMonitoring(Monitoring(true, true));
    m_clients.clients = 1;
    EXPECT_EQ(m_source->SetEventRate(5, 0), S_OK); // before the start: the BIOS gets it then
    // When the BIOS raises its own events, Start opens the kitchen and one subscription instead of
    // a thread, and hands the BIOS the rate set before it.
    ASSERT_TRUE(SUCCEEDED(m_source->Start()));
    EXPECT_FALSE(m_source->HasEventThread());
    EXPECT_TRUE(BiosWmiKitchen::Exists());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    EXPECT_EQ(sim::BiosPowerMonitoringState().rateByte, 5);
    // At rate 5 the simulated BIOS raises every 5000 ms, and each of its events reaches the
    // clients. An event raised directly on the BIOS adds one more.
    sim::AdvanceClock(5000);
    EXPECT_EQ(m_clients.RaisedAtLeast(1), 1u);
    sim::AdvanceClock(5000);
    EXPECT_EQ(m_clients.RaisedAtLeast(2), 2u);
    sim::RaiseBiosEvent(0x20000, 0);
    EXPECT_EQ(m_clients.RaisedAtLeast(3), 3u);

    // Stop writes rate 0 to the BIOS and removes both the kitchen and the subscription.
    EXPECT_EQ(m_source->Stop(), S_OK);
    EXPECT_EQ(sim::BiosPowerMonitoringState().rateByte, 0) << "the BIOS stops its events";
    EXPECT_FALSE(BiosWmiKitchen::Exists()) << "the valve is shut";
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
}

TEST_F(PmcSource, FirstGenerationBiosRaisesFirstGenerationData) {
    // On a first-generation-only machine, the latest data is the 0x11 bytes, and support reports
    // level 1 without events. events starts at 1 so the test shows it is written.
    sim::SetBiosPowerMonitoring(Monitoring(false, false));
    VARIANT data;
    VariantInit(&data);
    ASSERT_EQ(m_source->GetLatestData(&data), S_OK);
    ASSERT_EQ(data.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(static_cast<BYTE*>(data.parray->pvData)[0], 0x11);
    VariantClear(&data);
    DWORD level = 0, events = 1;
    EXPECT_EQ(m_source->GetPMCSupport(&level, &events), S_OK);
    EXPECT_EQ(level, 1u);
    EXPECT_EQ(events, 0u);
}

TEST_F(PmcSource, NoPowerMonitoringRefusesEachRead) {
    // With an empty monitoring state, the data read and the PMC.Data event both answer 0x80000003,
    // and no client is raised.
    sim::SetBiosPowerMonitoring(sim::BiosPowerMonitoring{});
    VARIANT data;
    VariantInit(&data);
    EXPECT_EQ(m_source->GetLatestData(&data), static_cast<HRESULT>(0x80000003));
    EXPECT_EQ(m_source->InvokeOnEvent(0, L"pmc.data"), static_cast<HRESULT>(0x80000003))
        << "the name matches without regard to case; the event is suppressed";
    // Any other name, an empty name and a null name each answer with their own code.
    EXPECT_EQ(m_source->InvokeOnEvent(0, L"Other"), E_FAIL);
    EXPECT_EQ(m_source->InvokeOnEvent(0, L""), E_INVALIDARG);
    EXPECT_EQ(m_source->InvokeOnEvent(0, nullptr), E_POINTER);
    EXPECT_EQ(m_clients.Raised(), 0u);
}

// driver selects a working ACPI device, and rate 0 means no rate is ever set.
struct SuspendCase {
    const char* name;
    bool driver;
    DWORD rate;
};
void PrintTo(const SuspendCase& c, std::ostream* os) {
    *os << c.name;
}

class PmcSuspend : public PmcSource, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(PmcSuspend, ReadsAreRefusedUntilTheResumeHasWaited) {
    // Suspend stops the thread. While suspended, the reads fail on the WMI carrier, but the driver
    // carrier still answers.
    const SuspendCase& c = GetParam();
    if (c.driver)
        sim::SetAcpiDevice(sim::AcpiDevice::Working);
    m_clients.clients = 1;
    ASSERT_EQ(m_source->Start(), S_OK);
    if (c.rate) {
        ASSERT_EQ(m_source->SetEventRate(c.rate, 0), S_OK);
    }
    EXPECT_EQ(m_clients.RaisedAtLeast(c.rate ? 1 : 0), c.rate ? 1u : 0u);
    EXPECT_EQ(m_source->OnSuspend(), S_OK);
    EXPECT_FALSE(m_source->HasEventThread());
    VARIANT data;
    VariantInit(&data);
    EXPECT_EQ(SUCCEEDED(m_source->GetLatestData(&data)), c.driver) << "only the WMI carrier refuses";
    VariantClear(&data);

    // The clock runs 1000 times fast during the resume, so its 20 s wait takes about 20 ms of real
    // time.
    sim::SetClockRate(1000);
    std::uint64_t before = sim::InterruptTime100ns();
    EXPECT_EQ(m_source->OnResume(), S_OK);
    sim::SetClockRate(1);
    // 20 s is 20000 ms, which is 200000000 units of 100 ns.
    EXPECT_GE(sim::InterruptTime100ns() - before, 20000ull * 10000) << "the resume waited its 20 s first";
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed()) << "whatever the rate";
    // The thread comes back only for a source that had a rate.
    EXPECT_EQ(m_source->HasEventThread(), c.rate != 0);
    // The check is at least, not exactly, since the fast clock may have let extra periods pass.
    EXPECT_GE(m_clients.RaisedAtLeast(c.rate ? 2 : 0), c.rate ? 2u : 0u) << "the events start again";
    ASSERT_EQ(m_source->GetLatestData(&data), S_OK);
    VariantClear(&data);
    EXPECT_EQ(m_source->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Carriers, PmcSuspend,
                         ::testing::Values(SuspendCase{"WmiWithRate", false, 5},
                                           SuspendCase{"WmiWithoutRate", false, 0},
                                           SuspendCase{"DriverWithRate", true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmcSource, ARateThatAClientSetsDuringTheResumeWaitIsKept) {
    m_clients.clients = 1;
    ASSERT_EQ(m_source->Start(), S_OK);
    EXPECT_FALSE(m_source->HasEventThread()) << "no rate yet";
    EXPECT_EQ(m_source->OnSuspend(), S_OK);
    // The resume runs on its own thread, and at clock rate 1 it is still waiting after 50 ms.
    auto resumed = std::async(std::launch::async, [&] { return m_source->OnResume(); });
    EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout) << "the resume waits its 20 s";
    // A rate set during that wait starts the thread at once, without waiting for the resume.
    ASSERT_EQ(m_source->SetEventRate(5, 0), S_OK);
    EXPECT_TRUE(m_source->HasEventThread());
    // Each step moves the clock 1 s, for up to 100 s, until the resume returns. The resume must
    // not then undo the client's rate.
    for (int i = 0; i < 100 && resumed.wait_for(10ms) != std::future_status::ready; ++i)
        sim::AdvanceClock(1000);
    ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
    resumed.get();
    DWORD rate = 0;
    EXPECT_EQ(PMCEvent::GetEventRate(&rate), S_OK);
    EXPECT_EQ(rate, 5u) << "the client's rate stays";
    EXPECT_TRUE(m_source->HasEventThread()) << "and so do its events";
    EXPECT_EQ(m_source->Stop(), S_OK);
}

// A client sets a rate just after a resume's wait, while the resume restarts the events (its write of the
// rate to the BIOS is held there): the rate set last is the one kept, by the BIOS, by GetEventRate and by the
// next resume.
TEST_F(PmcSource, ARateSetWhileTheResumeRestartsTheEventsIsTheOneKept) {
    // The hold stops the first ExecMethod call. The resume reaches that call when it writes the
    // rate after its wait.
    constexpr const char* kBiosCall = "IWbemServices::ExecMethod";
    sim::SetBiosPowerMonitoring(Monitoring(true, true));
    m_clients.clients = 1;
    ASSERT_EQ(m_source->Start(), S_OK);
    ASSERT_EQ(m_source->OnSuspend(), S_OK);
    sim::HoldCall(kBiosCall, 1);
    // The fast clock lets the 20 s wait pass in about 20 ms.
    sim::SetClockRate(1000);
    auto resumed = std::async(std::launch::async, [&] { return m_source->OnResume(); });
    ASSERT_TRUE(sim::WaitForHeldCall(kBiosCall, 10s)) << "the resume writes the rate after its wait";
    sim::SetClockRate(1);
    // A snapshot of critical-section waits, so a rise shows that the client's SetEventRate is
    // blocked behind the restart.
    const std::size_t lockWaits = sim::CriticalSectionWaitCount();
    auto set = std::async(std::launch::async, [&] { return m_source->SetEventRate(5, 0); });
    // The client's set is done, or waits for the resume's restart to end.
    EXPECT_TRUE(WaitUntil([&] { return Ready(set) || sim::CriticalSectionWaitCount() > lockWaits; }));
    // Releasing the call lets the resume finish its write before the client's set goes on, so 5 is
    // the rate set last.
    sim::ReleaseHeldCall(kBiosCall);
    ASSERT_EQ(resumed.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(set.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(set.get(), S_OK);
    DWORD rate = 0;
    EXPECT_EQ(PMCEvent::GetEventRate(&rate), S_OK);
    EXPECT_EQ(rate, 5u) << "the rate set last";
    EXPECT_EQ(sim::BiosPowerMonitoringState().rateByte, 5) << "the BIOS runs at it";

    // The next sleep and wake restart the events at that rate.
    ASSERT_EQ(m_source->OnSuspend(), S_OK);
    sim::SetClockRate(1000);
    EXPECT_EQ(m_source->OnResume(), S_OK);
    sim::SetClockRate(1);
    EXPECT_EQ(PMCEvent::GetEventRate(&rate), S_OK);
    EXPECT_EQ(rate, 5u);
    EXPECT_EQ(sim::BiosPowerMonitoringState().rateByte, 5);
    EXPECT_EQ(m_source->Stop(), S_OK);
}

// The machine sleeps again while a resume still waits: that resume leaves the reads refused, and they are
// allowed again only when the resume after the second sleep has waited its 20 s.
TEST_F(PmcSource, ASleepDuringTheResumeWaitKeepsTheReadsRefusedUntilTheNextResumeHasWaited) {
    m_clients.clients = 1;
    ASSERT_EQ(m_source->Start(), S_OK);
    ASSERT_EQ(m_source->OnSuspend(), S_OK);
    // The hold stops the first resume in WaitForMultipleObjects, before its 20 s can pass.
    sim::HoldCall("WaitForMultipleObjects", 1);
    auto first = std::async(std::launch::async, [&] { return m_source->OnResume(); });
    ASSERT_TRUE(sim::WaitForHeldCall("WaitForMultipleObjects", 10s)) << "the first resume begins its wait";
    // A second sleep arrives while the first resume still waits.
    ASSERT_EQ(m_source->OnSuspend(), S_OK);
    sim::SetClockRate(1000);
    // With the clock fast and the call released, the first resume ends without allowing reads.
    sim::ReleaseHeldCall("WaitForMultipleObjects");
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed()) << "the first resume's wait is over";
    CComVariant data;
    EXPECT_TRUE(FAILED(m_source->GetLatestData(&data)));

    // This resume must wait its own full 20 s, 200000000 units of 100 ns, before reads are
    // allowed.
    std::uint64_t before = sim::InterruptTime100ns();
    EXPECT_EQ(m_source->OnResume(), S_OK);
    sim::SetClockRate(1);
    EXPECT_GE(sim::InterruptTime100ns() - before, 20000ull * 10000);
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
    data.Clear();
    EXPECT_EQ(m_source->GetLatestData(&data), S_OK);
    EXPECT_EQ(m_source->Stop(), S_OK);
}

TEST_F(PmcSource, AStartWhoseRateTheBiosRefusesLeavesNoValveOpen) {
    sim::SetBiosPowerMonitoring(Monitoring(true, true));
    m_clients.clients = 1;
    // A rate the BIOS refuses, which any client can set.
    EXPECT_TRUE(FAILED(m_source->SetEventRate(8000, 0)));
    // Two failed starts in a row: the first must leave no kitchen, reference or subscription that
    // would change the second.
    for (int start = 0; start < 2; ++start) {
        EXPECT_TRUE(FAILED(m_source->Start())) << start;
        EXPECT_FALSE(BiosWmiKitchen::Exists()) << start;
        EXPECT_EQ(BiosWmiKitchen::RefCount(), 0) << start;
        EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u) << start;
    }
    ASSERT_EQ(m_source->SetEventRate(5, 0), S_OK) << "no start yet: only the BIOS rate is written";
    ASSERT_EQ(m_source->Start(), S_OK);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2) << "one hold and one valve";
    EXPECT_EQ(m_source->Stop(), S_OK);
    EXPECT_FALSE(BiosWmiKitchen::Exists());
}

TEST_F(PmcSource, StopWaitsForARaiseThatAClientHolds) {
    ASSERT_NO_FATAL_FAILURE(StartWithAHeldRaise(*m_source));
    // Stop runs on another thread and stays blocked for 100 ms while the raise is held.
    auto stopped = std::async(std::launch::async, [&] { return m_source->Stop(); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "the raise is still held";
    // Releasing the raise lets Stop return S_OK with the thread gone.
    SetEvent(m_clients.release);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), S_OK);
    EXPECT_FALSE(m_source->HasEventThread());
    // After the source is destroyed, the count is still 1: no raise came after Stop.
    m_source.reset();
    EXPECT_EQ(m_clients.Raised(), 1u);
}

TEST_F(PmcSource, AStopOfASharedOwnedSourceDoesNotWaitForARaiseThatAClientHolds) {
    // As the module holds it: a client's call from inside its callback may stop it.
    std::shared_ptr<PMCEvent> source(new PMCEvent(nullptr));
    // SetOwner hands the source its own shared_ptr.
    source->SetOwner(source);
    ASSERT_NO_FATAL_FAILURE(StartWithAHeldRaise(*source));
    // Stop must answer within 2 s although the raise is still held.
    auto stopped = std::async(std::launch::async, [&] { return source->Stop(); });
    const bool answered = stopped.wait_for(2s) == std::future_status::ready;
    std::weak_ptr<PMCEvent> watch = source;
    if (answered) {
        EXPECT_EQ(stopped.get(), S_OK);
        EXPECT_FALSE(source->HasEventThread());
        // Dropping the test's pointer leaves the source alive while the raise holds it.
        source.reset();
        EXPECT_FALSE(watch.expired()) << "the raise in flight holds the source";
    }
    // The raise is released either way, so it ends and so does a Stop that did wait.
    SetEvent(m_clients.release);
    EXPECT_TRUE(answered) << "the stop waited for the raise";
    if (!answered)
        stopped.get();
    source.reset();
    // Once the event threads end within 10000 ms, the raise's hold on the source is gone and the
    // source is destroyed.
    EXPECT_TRUE(PMCEvent::WaitForEventThreads(10000));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(m_clients.Raised(), 1u);
}

struct SupportCase {
    const char* name;
    std::optional<DWORD> capabilities2Code; // injected answer of type 3 (nullopt: the BIOS answers)
    std::optional<DWORD> capabilitiesCode;  // injected answer of type 0
    // eventBit is passed to Monitoring as biosEvents.
    bool eventBit;
    DWORD level, events;
};
void PrintTo(const SupportCase& c, std::ostream* os) {
    *os << c.name;
}

class PmcSupport : public PmcSource, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(PmcSupport, LevelFollowsTheReturnCodesAndTheEventBit) {
    const SupportCase& c = GetParam();
    sim::SetBiosPowerMonitoring(Monitoring(true, c.eventBit));
    // An injected code replaces the BIOS reply for command 0x20003: type 3 for function 3, type 0
    // for function 0.
    if (c.capabilities2Code)
        sim::InjectBiosReply(0x20003, 3, 0, *c.capabilities2Code);
    if (c.capabilitiesCode)
        sim::InjectBiosReply(0x20003, 0, 0, *c.capabilitiesCode);
    // Both outputs start at 99, so a value left unwritten fails the check.
    DWORD level = 99, events = 99;
    EXPECT_EQ(m_source->GetPMCSupport(&level, &events), S_OK);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(events, c.events);
}

// With the BIOS answering, level is 2 and events is 0, or 4 when byte 7 of capabilities2 holds
// 0x04. A type-3 code of 4 falls back to level 1 without events, and a type-0 code of 4 as well
// gives 0. Code 7 gives 0 although the BIOS still answers type 0, so only code 4 falls back.
INSTANTIATE_TEST_SUITE_P(
    Codes, PmcSupport,
    ::testing::Values(SupportCase{"SecondGeneration", std::nullopt, std::nullopt, false, 2, 0},
                      SupportCase{"SecondGenerationRaisesEvents", std::nullopt, std::nullopt, true, 2, 4},
                      SupportCase{"OnlyFirstGeneration", 4, std::nullopt, true, 1, 0},
                      SupportCase{"NeitherGeneration", 4, 4, false, 0, 0},
                      SupportCase{"OtherCode", 7, std::nullopt, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });
