// BIOS events through WMI: notification queries on qvqBEvnt, delivery on WMI threads and through the
// message loop of a single-threaded apartment, cancellation, disconnection, absence and faults.
#include <qv_test.h>

#include <windows.h>
#include <oleauto.h>
#include <sim/wmi.h>
#include <wbemidl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One entry per object passed to Indicate or per SetStatus call. status tells the two apart. id
// and data come with their VARTYPEs, and flags and result come only from SetStatus.
struct Seen {
    bool status = false;
    LONG id = 0, data = 0;
    VARTYPE idType = VT_EMPTY, dataType = VT_EMPTY;
    LONG flags = 0;
    HRESULT result = S_OK;
    DWORD thread = 0;
};

// The reference count is tracked but never frees the sink. Tests read refs to check that WMI's
// AddRef and Release calls balance: 1 is the test's own reference, 2 means a subscription still
// holds one.
class Sink final : public IWbemObjectSink {
public:
    // Only IUnknown and IWbemObjectSink are offered, and a successful query adds a reference as
    // COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IWbemObjectSink) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; } // lives on the test's frame
    // Each delivery first passes the gate. It marks itself waiting so WaitAtGate can see it, then
    // blocks while gateClosed is set. Only after the gate opens does it read the objects.
    HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
        {
            std::unique_lock lock(m);
            gateWaiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !gateClosed; });
            gateWaiting = false;
        }
        // lVal is taken whatever the VARIANT's type. The recorded vt lets tests confirm it really
        // was VT_I4.
        for (LONG i = 0; i < count; ++i) {
            Seen s;
            VARIANT v;
            VariantInit(&v);
            objects[i]->Get(L"EventID", 0, &v, nullptr, nullptr);
            s.idType = v.vt;
            s.id = v.lVal;
            VariantClear(&v);
            objects[i]->Get(L"EventData", 0, &v, nullptr, nullptr);
            s.dataType = v.vt;
            s.data = v.lVal;
            VariantClear(&v);
            // Recorded per object, so tests can tell which delivery thread ran the call.
            s.thread = GetCurrentThreadId();
            Record(s);
        }
        return WBEM_S_NO_ERROR;
    }
    // With WBEM_FLAG_SEND_STATUS, the final status after a cancel arrives here with
    // WBEM_STATUS_COMPLETE.
    HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR, IWbemClassObject*) override {
        Seen s;
        s.status = true;
        s.flags = flags;
        s.result = result;
        s.thread = GetCurrentThreadId();
        Record(s);
        return WBEM_S_NO_ERROR;
    }

    // Notifies under the lock so WaitForCalls wakes on each new entry.
    void Record(const Seen& s) {
        std::lock_guard lock(m);
        seen.push_back(s);
        changed.notify_all();
    }
    // Returns a copy, so tests index it without holding the lock while deliveries go on.
    std::vector<Seen> Calls() {
        std::lock_guard lock(m);
        return seen;
    }
    // Closed: every Indicate waits at the gate until it is opened again.
    void SetGate(bool closed) {
        std::lock_guard lock(m);
        gateClosed = closed;
        changed.notify_all();
    }
    // True once some Indicate waits at the gate within 10 s; false on timeout.
    bool WaitAtGate() {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 10s, [&] { return gateWaiting; });
    }
    bool WaitForCalls(size_t n) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    }

    // Starts at 1 for the reference the test itself holds.
    std::atomic<ULONG> refs{1};
    std::mutex m;
    std::condition_variable changed;
    std::vector<Seen> seen;
    bool gateClosed = false;
    bool gateWaiting = false;
};

// Dispatches every message already queued for this thread and returns without blocking. Calls into
// an STA run only from here.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
}

class WmiEvents : public SimTest {
protected:
    // m_comOpen is set right after COM starts, so TearDown balances it even if a later ASSERT
    // returns early from Open.
    void Open(DWORD coinit) {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, coinit)));
        m_comOpen = true;
        IWbemLocator* locator = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                         reinterpret_cast<void**>(&locator)));
        BSTR ns = SysAllocString(L"ROOT\\WMI");
        ASSERT_EQ(WBEM_S_NO_ERROR,
                  locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_services));
        SysFreeString(ns);
        locator->Release();
    }
    // Services are released before COM is left on this thread.
    void TearDown() override {
        if (m_services)
            m_services->Release();
        if (m_comOpen)
            CoUninitialize();
    }
    // WBEM_FLAG_SEND_STATUS asks for SetStatus calls. Both BSTRs are freed whatever the result.
    HRESULT Subscribe(const wchar_t* query, IWbemObjectSink* sink, const wchar_t* language = L"WQL") {
        BSTR lang = SysAllocString(language);
        BSTR text = SysAllocString(query);
        HRESULT hr = m_services->ExecNotificationQueryAsync(lang, text, WBEM_FLAG_SEND_STATUS, nullptr, sink);
        SysFreeString(lang);
        SysFreeString(text);
        return hr;
    }

    // Cancels and waits for the final status on a WMI thread (the sink lives on the test's frame).
    void Cancel(IWbemObjectSink* sink) {
        // The wait lets the final SetStatus finish before the sink's frame ends.
        EXPECT_EQ(WBEM_S_NO_ERROR, m_services->CancelAsyncCall(sink));
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    }

    IWbemServices* m_services = nullptr;
    bool m_comOpen = false;
};

TEST_F(WmiEvents, DeliversBiosEventsOnWmiThreadsInOrder) {
    Open(COINIT_MULTITHREADED);
    Sink sink;
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", &sink));
    // The subscription holds one reference to the sink besides the test's.
    EXPECT_EQ(2u, sink.refs.load());
    EXPECT_EQ(1u, sim::BiosEventSubscriptionCount());
    // RaiseBiosEvent returns the number of subscriptions the event reached.
    EXPECT_EQ(1u, sim::RaiseBiosEvent(5, 0x1234));
    EXPECT_EQ(1u, sim::RaiseBiosEvent(0x20000, 7));
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    auto calls = sink.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(5, calls[0].id);
    EXPECT_EQ(0x1234, calls[0].data);
    EXPECT_EQ(VT_I4, calls[0].idType);
    EXPECT_EQ(VT_I4, calls[0].dataType);
    EXPECT_EQ(0x20000, calls[1].id);
    EXPECT_NE(GetCurrentThreadId(), calls[0].thread);
    Cancel(&sink);
}

// Class and property names match without regard to case. Unfiltered subscriptions take every id.
TEST_F(WmiEvents, QueryByEventIdSelectsThatIdOnly) {
    Open(COINIT_MULTITHREADED);
    Sink three, any;
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"select * from QVQBEVNT where eventid=3", &three));
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", &any));
    // Id 3 matches both subscriptions; id 9 matches only the unfiltered one.
    EXPECT_EQ(2u, sim::BiosEventSubscriptionCount(3));
    EXPECT_EQ(1u, sim::BiosEventSubscriptionCount(9));
    auto subs = sim::WmiSubscriptions();
    ASSERT_EQ(2u, subs.size());
    // The first subscription is reported under a lower-case namespace and the class's own
    // spelling, though the query wrote QVQBEVNT. An MTA subscription records apartment thread 0.
    EXPECT_EQ(L"root\\wmi", subs[0].nameSpace);
    EXPECT_EQ(L"qvqBEvnt", subs[0].className);
    ASSERT_TRUE(subs[0].filter.has_value());
    EXPECT_EQ(3u, subs[0].filter->second);
    EXPECT_EQ(0u, subs[0].apartmentThreadId);

    EXPECT_EQ(1u, sim::RaiseBiosEvent(9, 1));
    EXPECT_EQ(2u, sim::RaiseBiosEvent(3, 4));
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    ASSERT_EQ(1u, three.Calls().size());
    EXPECT_EQ(4, three.Calls()[0].data);
    EXPECT_EQ(2u, any.Calls().size());
    Cancel(&three);
    Cancel(&any);
}

TEST_F(WmiEvents, RefusesQueriesItCannotServe) {
    Open(COINIT_MULTITHREADED);
    Sink sink;
    // Refused: two conditions, an unknown property, an id outside the unsigned 32-bit range (one
    // past its maximum, or negative), a column list and a trailing semicolon. A non-event class
    // and an unknown class get their own errors.
    const struct {
        const wchar_t* query;
        HRESULT expected;
    } cases[] = {
        {L"SELECT * FROM qvqBEvnt WHERE EventID = 3 AND EventData = 1", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM qvqBEvnt WHERE Colour = 3", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM qvqBEvnt WHERE EventID = 4294967296", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM qvqBEvnt WHERE EventID = -1", WBEM_E_INVALID_QUERY},
        {L"SELECT EventID FROM qvqBEvnt", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM qvqBEvnt;", WBEM_E_INVALID_QUERY},
        {L"SELECT * FROM WmiMonitorBrightness", WBEM_E_NOT_EVENT_CLASS},
        {L"SELECT * FROM qvqBEvntX", WBEM_E_INVALID_CLASS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Subscribe(c.query, &sink)) << c.query;
    EXPECT_EQ(WBEM_E_INVALID_QUERY_TYPE, Subscribe(L"SELECT * FROM qvqBEvnt", &sink, L"SQL"));
    EXPECT_EQ(WBEM_E_INVALID_PARAMETER, Subscribe(L"SELECT * FROM qvqBEvnt", nullptr));
    // No refused query leaves a subscription or keeps a reference to the sink.
    EXPECT_EQ(0u, sim::BiosEventSubscriptionCount());
    EXPECT_EQ(1u, sink.refs.load());
}

TEST_F(WmiEvents, AbsentClassAndFaultFailTheSubscription) {
    Open(COINIT_MULTITHREADED);
    Sink sink;
    // With the class absent, a subscription fails and events reach no one.
    sim::SetBiosEventClassPresent(false);
    EXPECT_EQ(WBEM_E_INVALID_CLASS, Subscribe(L"SELECT * FROM qvqBEvnt WHERE EventID = 3", &sink));
    EXPECT_EQ(0u, sim::RaiseBiosEvent(3, 2));
    sim::SetBiosEventClassPresent(true);
    sim::FailCall("IWbemServices::ExecNotificationQueryAsync", 1, static_cast<DWORD>(WBEM_E_ACCESS_DENIED));
    EXPECT_EQ(WBEM_E_ACCESS_DENIED, Subscribe(L"SELECT * FROM qvqBEvnt WHERE EventID = 3", &sink));
    // The call right after the faulted one succeeds, so the fault covered one call.
    EXPECT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt WHERE EventID = 3", &sink));
    Cancel(&sink);
}

TEST_F(WmiEvents, CancelEndsWithStatusWithoutWaitingForACallInFlight) {
    Open(COINIT_MULTITHREADED);
    Sink sink;
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", &sink));
    // The first event stops at the gate, and the second stays queued behind it.
    sink.SetGate(true);
    sim::RaiseBiosEvent(1, 1);
    sim::RaiseBiosEvent(2, 2); // still queued when the subscription is cancelled: dropped
    ASSERT_TRUE(sink.WaitAtGate());
    // The cancel removes the subscription at once, so a second cancel finds nothing and new events
    // reach no one.
    EXPECT_EQ(WBEM_S_NO_ERROR, m_services->CancelAsyncCall(&sink)); // returns while Indicate runs
    EXPECT_EQ(0u, sim::BiosEventSubscriptionCount());
    EXPECT_EQ(WBEM_E_NOT_FOUND, m_services->CancelAsyncCall(&sink));
    EXPECT_EQ(0u, sim::RaiseBiosEvent(3, 3));
    sink.SetGate(false);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    auto calls = sink.Calls();
    // Only the event that was already in Indicate is delivered, then the final status. The queued
    // event is gone.
    ASSERT_EQ(2u, calls.size());
    EXPECT_FALSE(calls[0].status);
    EXPECT_EQ(1, calls[0].id);
    EXPECT_TRUE(calls[1].status);
    EXPECT_EQ(WBEM_STATUS_COMPLETE, calls[1].flags);
    EXPECT_EQ(WBEM_E_CALL_CANCELLED, calls[1].result);
    EXPECT_EQ(1u, sink.refs.load());
}

TEST_F(WmiEvents, SeveralThreadsDeliverAtOnceAndTheFinalStatusComesAfterThem) {
    Open(COINIT_MULTITHREADED);
    // Three delivery threads instead of the default one.
    sim::SetWmiDeliveryThreads(3);
    Sink sink;
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", &sink));
    sink.SetGate(true);
    for (std::uint32_t id = 1; id <= 4; ++id)
        sim::RaiseBiosEvent(id, id);
    // Three calls run at once (held at the gate); the fourth waits for a free thread.
    for (int i = 0; i < 2000 && sim::RunningWmiIndicateCalls() < 3; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(3u, sim::RunningWmiIndicateCalls());
    EXPECT_EQ(WBEM_S_NO_ERROR, m_services->CancelAsyncCall(&sink)); // returns while they run
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(sink.Calls().empty()); // no final status while calls are in flight
    // The subscription keeps its reference to the sink until the calls in flight return.
    EXPECT_EQ(2u, sink.refs.load());
    sink.SetGate(false);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_EQ(0u, sim::RunningWmiIndicateCalls());
    auto calls = sink.Calls();
    ASSERT_EQ(4u, calls.size()); // three events, then the final status; the queued one was dropped
    std::set<DWORD> threads;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(calls[i].status);
        threads.insert(calls[i].thread);
    }
    // The three events came from three different threads.
    EXPECT_EQ(3u, threads.size());
    EXPECT_TRUE(calls[3].status);
    EXPECT_EQ(WBEM_E_CALL_CANCELLED, calls[3].result);
    EXPECT_EQ(1u, sink.refs.load());
}

TEST_F(WmiEvents, ByDefaultOneThreadDeliversAtATime) {
    Open(COINIT_MULTITHREADED);
    Sink sink;
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", &sink));
    sink.SetGate(true);
    sim::RaiseBiosEvent(1, 1);
    sim::RaiseBiosEvent(2, 2);
    ASSERT_TRUE(sink.WaitAtGate());
    std::this_thread::sleep_for(20ms);
    // With the default single thread, the second event waits while the first is held.
    EXPECT_EQ(1u, sim::RunningWmiIndicateCalls());
    sink.SetGate(false);
    ASSERT_TRUE(sim::WaitForWmiDeliveries(10s));
    auto calls = sink.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(1, calls[0].id);
    // One thread delivers them in the order raised.
    EXPECT_EQ(2, calls[1].id);
    Cancel(&sink);
}

class StaDelivery : public WmiEvents, public ::testing::WithParamInterface<bool> {
protected:
    // The sink WMI sees: the unsecured apartment's stub (parameter true) or the sink itself.
    IWbemObjectSink* Handed(Sink& sink) {
        if (!GetParam()) {
            sink.AddRef();
            return &sink;
        }
        IUnsecuredApartment* apartment = nullptr;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                                         IID_IUnsecuredApartment, reinterpret_cast<void**>(&apartment)));
        IUnknown* stub = nullptr;
        EXPECT_EQ(S_OK, apartment->CreateObjectStub(&sink, &stub));
        apartment->Release();
        IWbemObjectSink* handed = nullptr;
        EXPECT_EQ(S_OK, stub->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&handed)));
        stub->Release();
        return handed;
    }
};

TEST_P(StaDelivery, CallsWaitForTheApartmentsMessageLoop) {
    Open(COINIT_APARTMENTTHREADED);
    Sink sink;
    IWbemObjectSink* handed = Handed(sink);
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt WHERE EventID = 9", handed));
    // A subscription made in an STA records that thread, and calls are sent to it.
    EXPECT_EQ(GetCurrentThreadId(), sim::WmiSubscriptions().at(0).apartmentThreadId);
    EXPECT_EQ(1u, sim::RaiseBiosEvent(9, 3));
    EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    // The delivery thread has finished, but the call waits in this thread's queue until Pump.
    EXPECT_TRUE(sink.Calls().empty()); // the thread has not taken its messages yet
    Pump();
    auto calls = sink.Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(3, calls[0].data);
    EXPECT_EQ(GetCurrentThreadId(), calls[0].thread);

    EXPECT_EQ(WBEM_S_NO_ERROR, m_services->CancelAsyncCall(handed));
    // Pumping after the cancel lets the final status run on this thread. The refs check then shows
    // every reference returned.
    handed->Release();
    Pump();
    calls = sink.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(WBEM_E_CALL_CANCELLED, calls[1].result);
    EXPECT_EQ(1u, sink.refs.load());
}

TEST_P(StaDelivery, LeavingTheApartmentDisconnectsPendingCalls) {
    Open(COINIT_APARTMENTTHREADED);
    Sink sink;
    IWbemObjectSink* handed = Handed(sink);
    ASSERT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", handed));
    // The test gives up its reference right away. Leaving the apartment before pumping must drop
    // the pending event, end the subscription and release the sink.
    handed->Release();
    sim::RaiseBiosEvent(1, 0);
    CoUninitialize();
    // COM is already left, so TearDown must not call CoUninitialize again.
    m_comOpen = false;
    Pump();
    EXPECT_TRUE(sink.Calls().empty());
    EXPECT_EQ(0u, sim::BiosEventSubscriptionCount());
    EXPECT_EQ(1u, sink.refs.load());
    EXPECT_EQ(0u, sim::RaiseBiosEvent(1, 0));
}

// Without a name generator the instances are named by index: 0 for the sink, 1 for the stub.
INSTANTIATE_TEST_SUITE_P(SinkOrStub, StaDelivery, ::testing::Bool());

TEST_F(WmiEvents, ApartmentThreadSinkOfAnotherThreadIsCalledThere) {
    Open(COINIT_MULTITHREADED);
    Sink sink;
    std::atomic<DWORD> staThread{0};
    std::atomic<bool> stop{false};
    // A second thread enters an STA and subscribes the plain sink there. It keeps pumping so calls
    // sent to it can run.
    std::thread sta([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        staThread = GetCurrentThreadId();
        EXPECT_EQ(WBEM_S_NO_ERROR, Subscribe(L"SELECT * FROM qvqBEvnt", &sink));
        MSG msg;
        while (!stop) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            Sleep(1);
        }
        EXPECT_EQ(WBEM_S_NO_ERROR, m_services->CancelAsyncCall(&sink));
        CoUninitialize(); // the final status was not taken: released here
    });
    // Raising earlier could reach no subscription, so the test waits until the STA thread has
    // subscribed.
    while (sim::BiosEventSubscriptionCount() == 0)
        std::this_thread::yield();
    sim::RaiseBiosEvent(4, 8553);
    ASSERT_TRUE(sink.WaitForCalls(1));
    // The event runs on the thread that subscribed, not on a WMI thread or the test thread.
    EXPECT_EQ(staThread.load(), sink.Calls()[0].thread);
    stop = true;
    sta.join();
    // After the STA thread leaves COM, every reference to the sink is returned.
    EXPECT_EQ(1u, sink.refs.load());
}

} // namespace
