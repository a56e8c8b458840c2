// The process-wide table of WMI interfaces. Each test starts with a fresh table, as a new process has.
#include "CommonGIT.h"
#include "brenlow_process.h"

#include <atlbase.h>
#include <sim/com.h>
#include <sim/windows_version.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using Qv::Shared::CommonGIT;

namespace {

constexpr const wchar_t* kWmi = L"root\\wmi";
constexpr const wchar_t* kCimV2 = L"root\\cimv2";
// The instrumented-BIOS namespace, the one that is retried with the maximum wait.
constexpr const wchar_t* kBios = L"root\\qv\\instrumentedbios";
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80041003); // WBEM_E_ACCESS_DENIED

// The table is not connected yet: each test makes its first call itself.
class ComTest : public brenlow_test::BrenlowTest {
protected:
    ComTest() : BrenlowTest(false) {}
};

struct NamespaceCase {
    const char* name;
    std::optional<HRESULT> wmi, cimv2, bios; // a failure of that namespace's connection
    // hr is what Initialize must answer and connected what IsConnected must report.
    HRESULT hr;
    bool connected;
};

void PrintTo(const NamespaceCase& c, std::ostream* os) {
    *os << c.name;
}

class CommonGitNamespaces : public ComTest, public ::testing::WithParamInterface<NamespaceCase> {};

// Initialize answers S_OK whenever any namespace connects, yet IsConnected needs all three. Only
// AllDown fails, with the failure codes ORed together and the severity bit set.
TEST_P(CommonGitNamespaces, AnswerAndConnectedFollowTheNamespaces) {
    const NamespaceCase& c = GetParam();
    auto fail = [](const wchar_t* ns, std::optional<HRESULT> hr) {
        if (hr)
            sim::SetWmiConnectFailure(ns, static_cast<std::uint32_t>(*hr));
    };
    fail(kWmi, c.wmi);
    fail(kCimV2, c.cimv2);
    fail(kBios, c.bios);
    EXPECT_EQ(CommonGIT::Initialize(), c.hr);
    EXPECT_EQ(CommonGIT::IsConnected(), c.connected);
    // The locator is registered whatever the namespaces answered.
    CComPtr<IWbemLocator> locator;
    // The locator is fetched with the same failure when Initialize failed, and with S_OK
    // otherwise.
    EXPECT_EQ(CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&locator), IID_IWbemLocator,
                                             Qv::Shared::g_sGitLocatorName),
              FAILED(c.hr) ? c.hr : S_OK);
    CComPtr<IWbemServices> services;
    // The services fetched here follow root\wmi alone: E_NOINTERFACE when that namespace failed,
    // even if others connected.
    EXPECT_EQ(CommonGIT::GetWbemServicesFromGIT(&services),
              FAILED(c.hr) ? c.hr : (c.wmi ? E_NOINTERFACE : S_OK));
}

constexpr HRESULT kNoNamespace = static_cast<HRESULT>(WBEM_E_INVALID_NAMESPACE);

INSTANTIATE_TEST_SUITE_P(
    Cases, CommonGitNamespaces,
    ::testing::Values(NamespaceCase{"AllUp", {}, {}, {}, S_OK, true},
                      NamespaceCase{"InstrumentedBiosAbsent", {}, {}, kNoNamespace, S_OK, false},
                      NamespaceCase{"WmiDown", kAccessDenied, {}, {}, S_OK, false},
                      NamespaceCase{"OnlyInstrumentedBios", kAccessDenied, kNoNamespace, {}, S_OK, false},
                      NamespaceCase{"AllDown", kAccessDenied, kAccessDenied, kNoNamespace,
                                    static_cast<HRESULT>(0x80000000u | static_cast<DWORD>(kAccessDenied) |
                                                         static_cast<DWORD>(kNoNamespace)),
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

class CommonGitTable : public ComTest {};

TEST_F(CommonGitTable, InstrumentedBiosIsTriedTenTimesWithTheMaximumWait) {
    sim::SetWmiNamespacePresent(kBios, false);
    // Runs 0 to 10 answer S_OK and run 11 S_FALSE. IsConnected turns true at run 10, once the
    // failures reach kMaxInstrumentedBiosFailures, after which the table stops trying.
    for (int run = 0; run < 12; ++run) {
        EXPECT_EQ(CommonGIT::ConnectWmiNamespaces(), run <= 10 ? S_OK : S_FALSE) << run;
        EXPECT_EQ(CommonGIT::IsConnected(), run >= 10) << run;
    }
    EXPECT_EQ(sim::WmiConnectionCount(kBios), Qv::Shared::kMaxInstrumentedBiosFailures);
    // The other namespaces connected on the first run are not connected again.
    EXPECT_EQ(sim::WmiConnectionCount(kWmi), 1u);
    EXPECT_EQ(sim::WmiConnectionCount(kCimV2), 1u);
    // Only the instrumented-BIOS connections carry WBEM_FLAG_CONNECT_USE_MAX_WAIT; the others pass
    // no flags.
    for (const sim::WmiConnection& w : sim::WmiConnections())
        EXPECT_EQ(w.flags, w.nameSpace == kBios ? WBEM_FLAG_CONNECT_USE_MAX_WAIT : 0) << w.nameSpace;
}

TEST_F(CommonGitTable, AConnectedTableDoesNotTouchWmiAgain) {
    ASSERT_EQ(CommonGIT::Initialize(), S_OK);
    const std::size_t connections = sim::WmiConnections().size();
    // S_FALSE with no new connection means a connected table does no further work.
    EXPECT_EQ(CommonGIT::ConnectWmiNamespaces(), S_FALSE);
    EXPECT_EQ(sim::WmiConnections().size(), connections);
    EXPECT_EQ(sim::GitEntryCount(), 4u);
}

TEST_F(CommonGitTable, AFailedPartIsTriedAgainByTheNextCall) {
    sim::SetWmiConnectFailure(kCimV2, static_cast<std::uint32_t>(kAccessDenied));
    ASSERT_EQ(CommonGIT::Initialize(), S_OK);
    EXPECT_FALSE(CommonGIT::IsConnected());
    sim::SetWmiConnectFailure(kCimV2, std::nullopt);
    CComPtr<IWbemServices> services;
    // Fetching the cimv2 services retries the failed connection, which is why cimv2 shows two
    // connections and root\wmi only one.
    EXPECT_EQ(CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&services), IID_IWbemServices,
                                             Qv::Shared::g_sGitServicesCimV2Name),
              S_OK);
    EXPECT_TRUE(CommonGIT::IsConnected());
    EXPECT_EQ(sim::WmiConnectionCount(kWmi), 1u);
    EXPECT_EQ(sim::WmiConnectionCount(kCimV2), 2u);
}

TEST_F(CommonGitTable, TheBlanketIsSetOnlyBeforeVistaExceptForInstrumentedBios) {
    ASSERT_EQ(CommonGIT::Initialize(), S_OK);
    // On the default simulated version one blanket is set, with call-level authentication and
    // impersonation.
    EXPECT_EQ(sim::ProxyBlanketCalls().size(), 1u);
    for (const sim::ProxyBlanket& b : sim::ProxyBlanketCalls()) {
        EXPECT_EQ(b.authnLevel, static_cast<std::uint32_t>(RPC_C_AUTHN_LEVEL_CALL));
        EXPECT_EQ(b.impLevel, static_cast<std::uint32_t>(RPC_C_IMP_LEVEL_IMPERSONATE));
    }
}

TEST_F(CommonGitTable, BeforeVistaEveryNamespaceGetsTheBlanket) {
    // On 5.1 each of the three namespaces gets a blanket.
    sim::SetWindowsVersion(5, 1, 3, 2600);
    ASSERT_EQ(CommonGIT::Initialize(), S_OK);
    EXPECT_EQ(sim::ProxyBlanketCalls().size(), 3u);
}

TEST_F(CommonGitTable, RegisterGetAndRevokeAnswerTheirErrors) {
    IUnknown* none = nullptr;
    // Null interface, null out pointer and empty name fail before any lookup. An unregistered name
    // answers E_NOINTERFACE, and revoking it answers S_FALSE.
    EXPECT_EQ(CommonGIT::RegisterInterfaceInGIT(&none, IID_IUnknown, L"x"), E_POINTER);
    CComPtr<IUnknown> out;
    EXPECT_EQ(CommonGIT::GetInterfaceFromGIT(nullptr, IID_IUnknown, L"x"), E_POINTER);
    EXPECT_EQ(CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&out), IID_IUnknown, L""),
              E_INVALIDARG);
    EXPECT_EQ(CommonGIT::GetInterfaceFromGIT(reinterpret_cast<void**>(&out), IID_IUnknown,
                                             Qv::Shared::g_sGitObjectSinkName),
              E_NOINTERFACE);
    EXPECT_EQ(CommonGIT::RevokeInterfaceFromGIT(Qv::Shared::g_sGitObjectSinkName), S_FALSE);
    // Revoking a registered name answers S_OK and leaves three entries.
    EXPECT_EQ(CommonGIT::RevokeInterfaceFromGIT(Qv::Shared::g_sGitServicesName), S_OK);
    EXPECT_EQ(sim::GitEntryCount(), 3u);
}

TEST_F(CommonGitTable, AFailedConnectionFailsEveryRegistration) {
    sim::FailAllCalls("CoCreateInstance", static_cast<std::uint32_t>(REGDB_E_CLASSNOTREG));
    CComPtr<IWbemLocator> locator;
    // Without a locator, Initialize answers the creation failure.
    EXPECT_EQ(CommonGIT::Initialize(), REGDB_E_CLASSNOTREG);
    sim::ClearFaults();
    sim::FailAllCalls("IWbemLocator::ConnectServer", static_cast<std::uint32_t>(kAccessDenied));
    // With faults cleared, a real locator object can be created to register, while every
    // connection still fails.
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    IUnknown* sink = locator;
    // Registration connects first and answers the connection failure rather than registering.
    EXPECT_EQ(CommonGIT::RegisterInterfaceInGIT(&sink, IID_IUnknown, Qv::Shared::g_sGitObjectSinkName),
              kAccessDenied);
}

TEST_F(CommonGitTable, RacingRegistrationsOfOneNameKeepOneCookie) {
    ASSERT_EQ(CommonGIT::Initialize(), S_OK);
    std::vector<CComPtr<IWbemLocator>> objects(8);
    for (auto& o : objects)
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&o)),
                  S_OK);
    std::atomic<int> ok{0}, already{0};
    std::vector<std::thread> threads;
    for (auto& o : objects) {
        // The raw pointer is captured; the CComPtr in objects keeps each object alive until the
        // threads are joined.
        threads.emplace_back([&ok, &already, p = o.p] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IUnknown* unknown = p;
            // Eight distinct objects race under one name. Exactly one S_OK and seven S_FALSE are
            // expected, and any other answer adds 100 so it shows in the totals. Only one extra
            // entry is added, giving 5.
            HRESULT hr =
                CommonGIT::RegisterInterfaceInGIT(&unknown, IID_IUnknown, Qv::Shared::g_sGitObjectSinkName);
            (hr == S_OK ? ok : already).fetch_add(hr == S_OK || hr == S_FALSE ? 1 : 100);
            CoUninitialize();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(already.load(), 7);
    EXPECT_EQ(sim::GitEntryCount(), 5u);
}

TEST_F(CommonGitTable, AfterTheTableIsTakenOutCallsAnswerNotInitialised) {
    ASSERT_EQ(CommonGIT::Initialize(), S_OK);
    // Once the table taken out is released, every call answers CO_E_NOTINITIALIZED, and Initialize
    // does not make a new table.
    std::shared_ptr<CommonGIT> taken = CommonGIT::TakeOut();
    ASSERT_NE(taken, nullptr);
    taken.reset();
    CComPtr<IWbemServices> services;
    EXPECT_EQ(CommonGIT::GetWbemServicesFromGIT(&services), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CommonGIT::Initialize(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CommonGIT::ConnectWmiNamespaces(), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CommonGIT::RevokeInterfaceFromGIT(Qv::Shared::g_sGitServicesName), CO_E_NOTINITIALIZED);
}

} // namespace
