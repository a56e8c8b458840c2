// The WMI query object on the machine's network adapters: the query it builds, batches, retries and failures.
#include "CommonGIT.h"
#include "WmiData.h"
#include "brenlow_process.h"

#include <devguid.h>
#include <sim/clock.h>
#include <sim/devices.h>
#include <sim/faults.h>
#include <sim/wifi.h>
#include <sim/wmi.h>

#include "qv_test.h"

#include <chrono>
#include <future>
#include <string>

using QVVOSK::Common::Win32_NetworkAdapter;

namespace {

// Guid() must return this value in its braced, upper-case text form.
const GUID kWifiGuid = {0x0f1e2d3c, 0x4b5a, 0x6978, {0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0}};

class WmiDataTest : public brenlow_test::BrenlowTest {
protected:
    // Plugs a device of the Net class so that it shows up as a Win32_NetworkAdapter. Because the
    // helper is a static void function, a failed ASSERT ends only the helper, not the test.
    static void PlugNet(const std::wstring& id) {
        ASSERT_NE(0u, sim::PlugDevice(
                          sim::Device(id).Description(L"Adapter " + id).Class(L"Net", GUID_DEVCLASS_NET)));
    }
    // Answers empty text for a value that is not a BSTR. A failing GetValue is reported as a test
    // failure but still yields empty text.
    static std::wstring Text(Win32_NetworkAdapter& adapter, const wchar_t* name) {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(S_OK, adapter.GetValue(name, &v));
        std::wstring text = v.vt == VT_BSTR ? v.bstrVal : L"";
        VariantClear(&v);
        return text;
    }
};

// With LIKE, backslashes are doubled and the quote is escaped with a backslash, while [_] and %
// pass through as LIKE syntax, each value escaped just once. An empty operator drops the where
// clause and ignores the value.
TEST_F(WmiDataTest, QueryTextsEscapeTheValueOnce) {
    Win32_NetworkAdapter like(L"PNPDeviceID", L"PCI\\VEN_8086&DEV_4229\\O'NE[_]%", L"LIKE");
    EXPECT_EQ(
        L"select * from Win32_NetworkAdapter where PNPDeviceID LIKE 'PCI\\\\VEN_8086&DEV_4229\\\\O\\'NE[_]%'",
        like.QueryText());
    Win32_NetworkAdapter noOperator(L"PNPDeviceID", L"x", L"");
    EXPECT_EQ(L"select * from Win32_NetworkAdapter", noOperator.QueryText());
}

// The quote survives escaping, and [_] matches only a literal underscore, so only the first device
// matches. Its GUID comes from the wireless adapter record added for its PNP id.
TEST_F(WmiDataTest, FindsTheAdapterGuidByPnpIdWithQuoteAndUnderscore) {
    PlugNet(L"PCI\\VEN_8086&DEV_4229\\O'NE_1");
    PlugNet(L"PCI\\VEN_8086&DEV_4229\\O'NEX1"); // the underscore is no wildcard
    ASSERT_TRUE(sim::AddWifiAdapter({L"PCI\\VEN_8086&DEV_4229\\O'NE_1", kWifiGuid, L"Wireless"}));
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI\\VEN_8086&DEV_4229\\O'NE[_]%", L"LIKE");
    CStringW guid;
    ASSERT_EQ(S_OK, adapter.Guid(guid));
    EXPECT_EQ(std::wstring(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"), std::wstring(guid));
    EXPECT_EQ(L"PCI\\VEN_8086&DEV_4229\\O'NE_1", Text(adapter, L"PNPDeviceID"));
    VARIANT reset;
    VariantInit(&reset);
    ASSERT_EQ(S_OK, adapter.GetValue(L"TimeOfLastReset", &reset));
    EXPECT_EQ(VT_DATE, reset.vt); // the datetime is read as a date
    VARIANT missing;
    VariantInit(&missing);
    EXPECT_EQ(static_cast<HRESULT>(0x80070490), adapter.GetValue(L"NoSuchProperty", &missing));
    EXPECT_EQ(E_POINTER, adapter.GetValue(nullptr, &missing));
}

// A datetime that does not convert is taken as a read that failed: the property keeps its earlier value
// (never the raw text where a date is expected) and the other properties are read as usual.
TEST_F(WmiDataTest, ADatetimeThatDoesNotConvertKeepsItsEarlierValue) {
    PlugNet(L"PCI\\VEN_8086&DEV_4229\\1");
    sim::FailAllCalls("ISWbemDateTime::put_Value", static_cast<std::uint32_t>(WBEM_E_INVALID_SYNTAX));
    // The = operator matches the exact text, with no wildcards.
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI\\VEN_8086&DEV_4229\\1", L"=");
    EXPECT_EQ(L"PCI\\VEN_8086&DEV_4229\\1", Text(adapter, L"PNPDeviceID"));
    VARIANT reset;
    VariantInit(&reset);
    ASSERT_EQ(S_OK, adapter.GetValue(L"TimeOfLastReset", &reset));
    EXPECT_EQ(VT_EMPTY, reset.vt);
}

// The query matches an adapter, but no wireless adapter record exists for it, so Guid fails even
// though an adapter was found.
TEST_F(WmiDataTest, AdapterWithoutGuidIsInvalidData) {
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\1");
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI\\VEN_10EC%", L"LIKE");
    CStringW guid;
    EXPECT_EQ(static_cast<HRESULT>(0x8007000D), adapter.Guid(guid));
}

// No adapter matches the pattern, which answers E_NOINTERFACE and not the error of an adapter
// without a GUID.
TEST_F(WmiDataTest, NoMatchIsNoInterface) {
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\1");
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"USB\\%", L"LIKE");
    CStringW guid;
    EXPECT_EQ(E_NOINTERFACE, adapter.Guid(guid));
}

// The object keeps the values of the last object it enumerates, so with eleven matches the
// eleventh adapter's PNPDeviceID is read.
TEST_F(WmiDataTest, ElevenObjectsGiveTheValuesOfTheEleventh) {
    for (int i = 1; i <= 11; ++i)
        PlugNet(L"PCI\\VEN_10EC&DEV_8168\\" + std::to_wstring(i));
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI\\VEN_10EC%", L"LIKE");
    EXPECT_EQ(L"PCI\\VEN_10EC&DEV_8168\\11", Text(adapter, L"PNPDeviceID"));
}

// The first ExecQuery is denied, so the object sets the proxy blanket once and retries, and the
// retry succeeds. Calls are counted from a baseline because earlier code may have set blankets
// already.
TEST_F(WmiDataTest, AccessDeniedOnceSetsTheBlanketAndRetries) {
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\1");
    sim::FailCall("IWbemServices::ExecQuery", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    const unsigned blankets = sim::CallCount("CoSetProxyBlanket");
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI%", L"LIKE");
    EXPECT_EQ(L"PCI\\VEN_10EC&DEV_8168\\1", Text(adapter, L"PNPDeviceID"));
    EXPECT_EQ(sim::CallCount("CoSetProxyBlanket") - blankets, 1u);
}

// A second denial sets no second blanket and ends in E_UNEXPECTED.
TEST_F(WmiDataTest, AccessDeniedTwiceIsUnexpected) {
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\1");
    sim::FailCall("IWbemServices::ExecQuery", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    sim::FailCall("IWbemServices::ExecQuery", 2, static_cast<std::uint32_t>(E_ACCESSDENIED));
    const unsigned blankets = sim::CallCount("CoSetProxyBlanket");
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI%", L"LIKE");
    CStringW guid;
    EXPECT_EQ(E_UNEXPECTED, adapter.Guid(guid));
    EXPECT_EQ(sim::CallCount("CoSetProxyBlanket") - blankets, 1u);
}

// Failures other than access denial are retried without setting a blanket: after five attempts the
// query answers E_UNEXPECTED.
TEST_F(WmiDataTest, FailingQueryIsUnexpectedAfterFiveAttempts) {
    sim::FailAllCalls("IWbemServices::ExecQuery", static_cast<std::uint32_t>(WBEM_E_FAILED));
    const unsigned before = sim::CallCount("IWbemServices::ExecQuery");
    const unsigned blankets = sim::CallCount("CoSetProxyBlanket");
    Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI%", L"LIKE");
    CStringW guid;
    EXPECT_EQ(E_UNEXPECTED, adapter.Guid(guid));
    EXPECT_EQ(sim::CallCount("IWbemServices::ExecQuery") - before, 5u);
    EXPECT_EQ(sim::CallCount("CoSetProxyBlanket") - blankets, 0u);
}

} // namespace

// The simulated clock runs at rate 1000, so that the query's bound, measured on that clock, can
// pass within the 20 real seconds the test waits.
TEST_F(WmiDataTest, AQueryThatWmiDoesNotAnswerFailsAfterItsBound) {
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\1");
    sim::SetClockRate(1000);
    sim::SetWmiClassHung(L"root\\cimv2", L"Win32_NetworkAdapter", true);
    const std::uint64_t before = sim::InterruptTime100ns();
    // The query runs on its own thread with its own COM initialization, so that the test can wait
    // on it with a limit.
    auto query = std::async(std::launch::async, [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Win32_NetworkAdapter adapter(L"PNPDeviceID", L"PCI\\VEN_10EC%", L"LIKE");
        CStringW guid;
        HRESULT hr = adapter.Guid(guid);
        CoUninitialize();
        return hr;
    });
    const bool ended = query.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Let a query that waits without bound go on, so that the test ends either way.
    sim::SetWmiClassHung(L"root\\cimv2", L"Win32_NetworkAdapter", false);
    // Asserting only after the class is unhung matters: the future of std::async blocks in its
    // destructor until the task ends.
    ASSERT_TRUE(ended) << "the query waits for WMI without bound";
    EXPECT_EQ(query.get(), E_UNEXPECTED);
    // Interrupt time counts in units of 100 ns, so dividing by 10000 gives milliseconds; for
    // example, 50,000,000 units give 5000 ms.
    const std::uint64_t waitedMs = (sim::InterruptTime100ns() - before) / 10000;
    EXPECT_GE(waitedMs, static_cast<std::uint64_t>(QVVOSK::Common::kWmiQueryTimeoutMs));
}
