// The BIOS-check, folio and visible-screen-space sources: one valve per object however often it starts, the
// kitchen count given back by one stop, the names they accept, and what they raise.
#include "BiosEventSources.h"
#include "CommonGIT.h"
#include "host_services.h"
#include "brenlow_process.h"

#include <atlbase.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using Qv::Shared::CommonGIT;

namespace {

// The container's entries: a stored datum per name, and the raised events.
class Entries final : public QVVOSK::Common::IEventContainerEntries {
public:
    // Called from the WMI delivery threads while the test thread reads Raises, so every member is
    // touched only under m_lock. A caller that is not a BSTR is recorded as an empty name, and
    // missing data as VT_NULL.
    HRESULT NotifyAllClients(VARIANT* Caller, VARIANT* Data, bool bCheckIdentical) override {
        std::lock_guard guard(m_lock);
        raised.push_back({Caller && Caller->vt == VT_BSTR ? Caller->bstrVal : L"",
                          Data ? Data->vt : static_cast<VARTYPE>(VT_NULL), bCheckIdentical});
        return S_OK;
    }
    HRESULT SetLatestData(const wchar_t* eventName, VARIANT* data) override {
        std::lock_guard guard(m_lock);
        m_stored[eventName] = *data;
        return S_OK;
    }
    // Returns a copy of the datum stored under that name, or a VT_EMPTY variant when nothing was
    // stored; the caller owns the copy.
    VARIANT GetLatestDataFromMap(BSTR eventName) override {
        std::lock_guard guard(m_lock);
        VARIANT v;
        VariantInit(&v);
        auto found = m_stored.find(eventName);
        if (found != m_stored.end())
            VariantCopy(&v, &found->second);
        return v;
    }
    // Always reports no registered clients.
    HRESULT GetRegisteredClients(const wchar_t*, LONG* count) override {
        *count = 0;
        return S_OK;
    }

    struct Raised {
        std::wstring name;
        VARTYPE vt;
        bool checked;
    };
    // Hands back a copy taken under the lock, so the test can inspect it while deliveries may
    // still append.
    std::vector<Raised> Raises() {
        std::lock_guard guard(m_lock);
        return raised;
    }

private:
    std::mutex m_lock;
    std::map<std::wstring, CComVariant> m_stored;
    std::vector<Raised> raised;
};

class Sources : public brenlow_test::BrenlowTest {
protected:
    // Every source created in a test finds m_entries as its container through these host services.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        m_host.emplace(Brenlow::HostServices{.containerEntries = &m_entries});
    }
    // Pending WMI deliveries are drained before the host services go, so no late delivery looks
    // for a container that has already been removed.
    void TearDown() override {
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
        m_host.reset();
        BrenlowTest::TearDown();
    }
    // Waits after each raise so the assertions that follow see the delivery already handled.
    void Raise(DWORD id, DWORD data) {
        sim::RaiseBiosEvent(id, data);
        EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    }

    Entries m_entries;
    std::optional<brenlow_test::HostServicesForTest> m_host;
};

// Builds a source under its own class name with a null second argument, as every test here does.
template <class T> std::unique_ptr<T> Make() {
    return std::make_unique<T>(T::kClassName, nullptr);
}

TEST_F(Sources, StartedAgainTheyKeepOneValveAndOneStopGivesTheCountBack) {
    auto folio = Make<FolioChangedEvent>();
    EXPECT_EQ(folio->GetClassName(), L"FolioChangedEvent");
    // The first Start subscribes and brings the kitchen count to 2. Later Starts answer S_FALSE
    // and add neither a reference nor a second subscription.
    EXPECT_EQ(folio->Start(), S_OK);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2);
    EXPECT_EQ(folio->Start(), S_FALSE);
    EXPECT_EQ(folio->Start(), S_FALSE);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 2);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    // A single Stop gives back both references however many Starts came before, so the kitchen and
    // its subscription are gone. A second Stop has nothing to undo and answers S_FALSE.
    EXPECT_EQ(folio->Stop(), S_OK);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), 0);
    EXPECT_FALSE(BiosWmiKitchen::Exists());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
    EXPECT_EQ(folio->Stop(), S_FALSE);
}

TEST_F(Sources, BesideAnotherHolderAStopLeavesTheCountWhereItWas) {
    auto check = Make<BiosCheckEvent>();
    ASSERT_EQ(check->Start(), S_OK);
    // The count is read after the first holder starts, so the checks below measure only what the
    // second object adds and gives back.
    const LONG before = BiosWmiKitchen::RefCount();
    auto visible = Make<VisibleScreenSpaceEvent>();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(SUCCEEDED(visible->Start()));
    EXPECT_EQ(BiosWmiKitchen::RefCount(), before + 2);
    EXPECT_EQ(visible->Stop(), S_OK);
    EXPECT_EQ(BiosWmiKitchen::RefCount(), before);
    // The subscription survives this stop because the BIOS-check object still holds the kitchen.
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    check.reset(); // the destructor shuts the valve
    EXPECT_FALSE(BiosWmiKitchen::Exists());
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 0u);
}

TEST_F(Sources, AStopOfAnUnstartedObjectAnswersSFalse) {
    EXPECT_EQ(Make<FolioChangedEvent>()->Stop(), S_FALSE);
    EXPECT_EQ(Make<BiosCheckEvent>()->Stop(), S_FALSE);
    EXPECT_FALSE(BiosWmiKitchen::Exists());
}

TEST_F(Sources, AFailedStartKeepsNoKitchenAndTheNextStartSubscribes) {
    auto folio = Make<FolioChangedEvent>();
    // Makes the next call of that method fail once with the given HRESULT. Start must pass that
    // HRESULT back, stay unstarted and leave no kitchen; the following Start then subscribes
    // normally.
    sim::FailCall("IWbemServices::ExecNotificationQueryAsync", 1, 0x80041001);
    EXPECT_EQ(folio->Start(), static_cast<HRESULT>(0x80041001));
    EXPECT_FALSE(folio->IsStarted());
    EXPECT_FALSE(BiosWmiKitchen::Exists());
    EXPECT_EQ(folio->Start(), S_OK);
    EXPECT_EQ(sim::BiosEventSubscriptionCount(), 1u);
    EXPECT_EQ(folio->Stop(), S_OK);
}

TEST_F(Sources, TheBiosCheckIsCalledButRaisesNothing) {
    auto check = Make<BiosCheckEvent>();
    ASSERT_EQ(check->Start(), S_OK);
    // Event 513 reaches the started BIOS-check object but nothing appears in the container.
    // Calling its handler directly still answers S_OK.
    Raise(513, 1);
    EXPECT_TRUE(m_entries.Raises().empty());
    EXPECT_EQ(check->InvokeOnEvent(513, L"Bios.Boo.Boo.Event"), S_OK);
    EXPECT_EQ(check->Stop(), S_OK);
}

struct NameCase {
    const char* name;
    const wchar_t* eventName;
    HRESULT hr;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class FolioNames : public Sources, public ::testing::WithParamInterface<NameCase> {};

// The handler is called on an object that was never started. Names match case-insensitively on
// their leading characters, so "Folio.ChangedXY" is accepted. "Folio.Change", another source's
// name, an empty string and null all give E_INVALIDARG. Each accepted call raises exactly one
// event.
TEST_P(FolioNames, AreComparedOverTheLengthOfTheClassName) {
    auto folio = Make<FolioChangedEvent>();
    EXPECT_EQ(folio->InvokeOnEvent(14, GetParam().eventName), GetParam().hr);
    EXPECT_EQ(m_entries.Raises().size(), SUCCEEDED(GetParam().hr) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Names, FolioNames,
                         ::testing::Values(NameCase{"Exact", L"Folio.Changed", S_OK},
                                           NameCase{"LowerCase", L"folio.changed", S_OK},
                                           NameCase{"LongerName", L"Folio.ChangedXY", S_OK},
                                           NameCase{"ShorterName", L"Folio.Change", E_INVALIDARG},
                                           NameCase{"Other", L"VisibleScreenSpace.Changed", E_INVALIDARG},
                                           NameCase{"Empty", L"", E_INVALIDARG},
                                           NameCase{"Null", nullptr, E_INVALIDARG}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RaiseCase {
    const char* name;
    DWORD id;
    const wchar_t* eventName;
};

void PrintTo(const RaiseCase& c, std::ostream* os) {
    *os << c.name;
}

class Raising : public Sources, public ::testing::WithParamInterface<RaiseCase> {
protected:
    // Event id 14 maps to the folio source and any other id to the visible-screen-space source,
    // matching the two cases instantiated below.
    std::unique_ptr<Event> Source() {
        if (GetParam().id == 14)
            return Make<FolioChangedEvent>();
        return Make<VisibleScreenSpaceEvent>();
    }
};

TEST_P(Raising, EveryEventRaisesTheStoredBytesUntilTheSourceStops) {
    auto source = Source();
    ASSERT_EQ(source->Start(), S_OK);
    // Each delivery reaches the container as a byte array with the identical-data check requested.
    // The second, unchanged datum is still raised, giving two raises.
    Raise(GetParam().id, 1);
    Raise(GetParam().id, 1); // identical data is raised again
    auto raises = m_entries.Raises();
    ASSERT_EQ(raises.size(), 2u);
    for (const auto& r : raises) {
        EXPECT_EQ(r.name, GetParam().eventName);
        EXPECT_EQ(r.vt, VT_ARRAY | VT_UI1);
        EXPECT_TRUE(r.checked);
    }
    EXPECT_EQ(source->Stop(), S_OK);
    // After the stop, a raise with new data adds nothing, since the source has given up its
    // subscription.
    Raise(GetParam().id, 2);
    EXPECT_EQ(m_entries.Raises().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sources, Raising,
                         ::testing::Values(RaiseCase{"Folio", 14, L"Folio.Changed"},
                                           RaiseCase{"VisibleScreenSpace", 17,
                                                     L"VisibleScreenSpace.Changed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sources, AnObjectDeletedRightAfterItsStopIsNotCalledAgain) {
    // Four delivery threads let events still be in flight when each object is stopped and
    // destroyed at once. Over 20 rounds the test passes only if no pending delivery calls into an
    // object already deleted, and it ends with no kitchen left.
    sim::SetWmiDeliveryThreads(4);
    for (int round = 0; round < 20; ++round) {
        auto folio = Make<FolioChangedEvent>();
        ASSERT_EQ(folio->Start(), S_OK);
        for (DWORD i = 0; i < 8; ++i)
            sim::RaiseBiosEvent(14, i);
        EXPECT_EQ(folio->Stop(), S_OK);
        folio.reset();
    }
    EXPECT_TRUE(sim::WaitForWmiDeliveries(10s));
    EXPECT_FALSE(BiosWmiKitchen::Exists());
}

} // namespace
