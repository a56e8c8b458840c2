// The event objects' base: the callback binding, the road into the event container, and the power-monitoring
// read switch.
#include "Event.h"
#include "host_services.h"
#include "qvqWmiBiosInterface.h"

#include <fake_container_entries.h>
#include "qv_test.h"

#include <atlbase.h>

#include <optional>
#include <thread>

namespace {

// Records how often it was called and the last id and name it got. It answers S_FALSE so the tests
// can see the target's own result passed back unchanged, not a generic S_OK.
class Counter {
public:
    HRESULT OnEvent(DWORD eventId, const wchar_t* name) {
        lastId = eventId;
        // A null name is stored as an empty string, so the comparisons in the tests never read
        // through a null pointer.
        lastName = name ? name : L"";
        ++calls;
        return S_FALSE;
    }
    int calls = 0;
    DWORD lastId = 0;
    std::wstring lastName;
};

TEST(EventerIntf, AnUnboundCallbackAnswersNoInterfaceAndCallsNothing) {
    Counter counter;
    // A default-constructed binding has no target and answers E_NOINTERFACE. One bound to a null
    // object answers E_POINTER. Neither reaches the Counter, which the zero count below confirms.
    TEventerIntf<Counter> unbound;
    EXPECT_EQ(unbound.Invoke(5, L"x"), E_NOINTERFACE);
    TEventerIntf<Counter> noTarget(nullptr, &Counter::OnEvent);
    EXPECT_EQ(noTarget.Invoke(5, L"x"), E_POINTER);
    EXPECT_EQ(counter.calls, 0);
    TEventerIntf<Counter> bound(&counter, &Counter::OnEvent);
    // The call goes through the base reference, so it relies on the template's Invoke override;
    // the S_FALSE it returns comes straight from Counter::OnEvent.
    CEventerIntf& callback = bound;
    EXPECT_EQ(callback.Invoke(14, L"Folio"), S_FALSE);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(counter.lastId, 14u);
    EXPECT_EQ(counter.lastName, L"Folio");
}

TEST(EventerIntf, BindingTheBoundCallbackAgainWhileItIsInvokedChangesNothing) {
    Counter counter;
    TEventerIntf<Counter> bound(&counter, &Counter::OnEvent);
    // One thread invokes 1000 times while this thread rebinds the same target 1000 times. A final
    // count of exactly 1000 shows that no invocation was dropped or doubled while the binding was
    // being replaced.
    std::thread events([&] {
        for (int i = 0; i < 1000; ++i)
            bound.Invoke(5, L"x");
    });
    for (int i = 0; i < 1000; ++i)
        bound.Bind(&counter, &Counter::OnEvent);
    events.join();
    EXPECT_EQ(counter.calls, 1000);
}

// A source whose bound invoker reaches its own handler.
class TestEvent final : public Event {
public:
    // Passing false leaves the invoker unbound, so one class can show both the bound and the
    // unbound state.
    explicit TestEvent(bool bind) : Event(L"TestEvent", nullptr) {
        if (bind)
            BindEventInvoker();
    }
    HRESULT InvokeOnEvent(DWORD eventId, const wchar_t*) override {
        handled = eventId;
        return S_OK;
    }
    HRESULT Start() override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    DWORD handled = 0;
};

// Records what reaches the container.
class RecordingEntries final : public brenlow_test::FakeContainerEntries {
public:
    RecordingEntries() : FakeContainerEntries(0) {}

    // Keeps only what the tests check: the number of notifications, the caller text when it came
    // as a BSTR (empty otherwise), the data's variant type (VT_NULL for no data) and the
    // identical-check flag.
    HRESULT NotifyAllClients(VARIANT* Caller, VARIANT* Data, bool bCheckIdentical) override {
        ++calls;
        caller = Caller && Caller->vt == VT_BSTR ? Caller->bstrVal : L"";
        dataVt = Data ? Data->vt : static_cast<VARTYPE>(VT_NULL);
        checked = bCheckIdentical;
        return S_OK;
    }
    int calls = 0;
    std::wstring caller;
    VARTYPE dataVt = VT_EMPTY;
    bool checked = false;
};

TEST(EventBase, TheBoundInvokerDispatchesToTheSourcesHandler) {
    TestEvent unbound(false);
    // Without BindEventInvoker the object's invoker answers E_NOINTERFACE. Once bound, Invoke
    // lands in TestEvent::InvokeOnEvent, which stores the id.
    EXPECT_EQ(unbound.GetEventInvoker()->Invoke(3, L"x"), E_NOINTERFACE);
    TestEvent bound(true);
    EXPECT_EQ(bound.GetEventInvoker()->Invoke(3, L"x"), S_OK);
    EXPECT_EQ(bound.handled, 3u);
    EXPECT_EQ(bound.GetClassName(), L"TestEvent");
}

TEST(EventBase, SendVoskNotificationRaisesThroughTheContainer) {
    RecordingEntries entries;
    // Holding the host services in an optional lets the test reset them part way through, taking
    // the container away while the source still exists.
    auto host = std::make_optional<brenlow_test::HostServicesForTest>(
        Brenlow::HostServices{.containerEntries = &entries});
    TestEvent source(true);
    CComVariant data(L"text");
    // A null event name is refused with E_POINTER before the container is reached, so the call
    // count stays at zero.
    EXPECT_EQ(source.SendVoskNotification(nullptr, &data, true), E_POINTER);
    EXPECT_EQ(entries.calls, 0);
    // The name reaches the container as a BSTR caller, the text datum keeps its VT_BSTR type, and
    // the bCheckIdentical flag passes through unchanged.
    EXPECT_EQ(source.SendVoskNotification(L"Folio.Changed", &data, true), S_OK);
    EXPECT_EQ(entries.calls, 1);
    EXPECT_EQ(entries.caller, L"Folio.Changed");
    EXPECT_EQ(entries.dataVt, VT_BSTR);
    EXPECT_TRUE(entries.checked);
    host.reset();
    // Without a container nobody has registered.
    EXPECT_EQ(source.SendVoskNotification(L"Folio.Changed", &data, false), E_NOINTERFACE);
}

TEST(PmcPermission, OnlyZeroOrOneIsAccepted) {
    // The permission is process-wide static state. It starts allowed, and a value of 2 is refused
    // with E_INVALIDARG without changing it. The test ends by setting TRUE again, so later tests
    // see the default.
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
    EXPECT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(2), E_INVALIDARG);
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
    EXPECT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(FALSE), S_OK);
    EXPECT_FALSE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
    EXPECT_EQ(CqvqWmiBiosInterface::AllowPmcDataRetrieval(TRUE), S_OK);
    EXPECT_TRUE(CqvqWmiBiosInterface::IsPmcDataRetrievalAllowed());
}

} // namespace
