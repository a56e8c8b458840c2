// WQL data queries (IWbemServices::ExecQuery) on the machine's network adapters, and SWbemDateTime.
#include <qv_test.h>

#include <windows.h>
#include <devguid.h>
#include <oleauto.h>
#include <sim/devices.h>
#include <sim/wifi.h>
#include <wbemdisp.h>
#include <wbemidl.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Registered as the Wi-Fi adapter's GUID in AdapterHasItsGuidOrNone, which expects this value back
// in its braced text form.
const GUID kWifiGuid = {0x1a2b3c4d, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// SimTest gives each test a fresh simulated machine; SetUp adds COM and a root\cimv2 connection,
// which the LIKE and bad-query suites inherit by deriving from this fixture.
class WqlQuery : public SimTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        IWbemLocator* locator = nullptr;
        // Only the connection is kept: the locator is released once ConnectServer has filled
        // m_services.
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                         reinterpret_cast<void**>(&locator)));
        BSTR ns = SysAllocString(L"root\\cimv2");
        ASSERT_EQ(S_OK,
                  locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_services));
        SysFreeString(ns);
        locator->Release();
    }
    void TearDown() override {
        // m_services is still null when an assertion stopped SetUp before it connected.
        if (m_services)
            m_services->Release();
        CoUninitialize();
    }
    // Plugs a present device of the Net setup class, which Win32_NetworkAdapter then lists. The
    // ASSERT returns from this helper only; the calling test goes on.
    static void PlugNet(const std::wstring& id, const std::wstring& description) {
        ASSERT_NE(0u,
                  sim::PlugDevice(sim::Device(id).Description(description).Class(L"Net", GUID_DEVCLASS_NET)));
    }
    // Returns ExecQuery's HRESULT untouched; the language is WQL unless a test passes another.
    // With WBEM_FLAG_FORWARD_ONLY each object is handed out once and the enumerator cannot be
    // reset.
    HRESULT Query(const std::wstring& text, IEnumWbemClassObject** items, const wchar_t* language = L"WQL") {
        BSTR lang = SysAllocString(language);
        BSTR query = SysAllocString(text.c_str());
        HRESULT hr = m_services->ExecQuery(lang, query, WBEM_FLAG_FORWARD_ONLY, nullptr, items);
        SysFreeString(lang);
        SysFreeString(query);
        return hr;
    }
    // The PNPDeviceID of every instance the query answers, in order.
    std::vector<std::wstring> Ids(const std::wstring& text) {
        IEnumWbemClassObject* items = nullptr;
        HRESULT hr = Query(text, &items);
        EXPECT_EQ(S_OK, hr) << text;
        std::vector<std::wstring> ids;
        // A failed query leaves no enumerator to walk; the empty list comes after the expectation
        // above has already failed.
        if (FAILED(hr))
            return ids;
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        // One object per call, with no timeout; the loop stops at WBEM_S_FALSE once the enumerator
        // is exhausted, or at any error.
        while (items->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned) == S_OK &&
               returned == 1) {
            VARIANT v;
            VariantInit(&v);
            EXPECT_EQ(S_OK, object->Get(L"PNPDeviceID", 0, &v, nullptr, nullptr));
            // A value that is not a string, such as VT_NULL, is kept as "?", so the list still has
            // one entry per instance.
            ids.push_back(v.vt == VT_BSTR ? v.bstrVal : L"?");
            VariantClear(&v);
            object->Release();
        }
        items->Release();
        return ids;
    }

    IWbemServices* m_services = nullptr;
};

// Three present adapters and one absent; each query must pick out exactly the expected ids,
// comparing names and values without regard to case.
TEST_F(WqlQuery, SelectsNetDevicesByEqualityAndLikeWithoutRegardToCase) {
    PlugNet(L"PCI\\VEN_8086&DEV_4229\\4&1A2B&0&00E1", L"Wireless");
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\4&2B3C&0&00E4", L"Ethernet");
    PlugNet(L"USB\\VID_1234&PID_5678\\O'NEIL_1", L"Quoted");
    // A phantom: registered with the Net class GUID but not present, so it must stay out of the
    // listing.
    ASSERT_NE(
        0u,
        sim::PlugDevice(
            sim::Device(L"USB\\VID_8087&PID_07DA\\5&1").Class(L"Bluetooth", GUID_DEVCLASS_NET).NotPresent()));

    EXPECT_EQ(3u, Ids(L"SELECT * FROM Win32_NetworkAdapter").size()); // the phantom is not listed
    // Each "\\\\" in the C++ literal is "\\" in the query text, the WQL escape for one backslash;
    // the lowercase value still matches the uppercase id.
    EXPECT_EQ(std::vector<std::wstring>{L"PCI\\VEN_10EC&DEV_8168\\4&2B3C&0&00E4"},
              Ids(L"select * from win32_networkadapter where PNPDeviceID = "
                  L"'pci\\\\ven_10ec&dev_8168\\\\4&2b3c&0&00e4'"));
    // The trailing % stands for any run of characters, so only the id starting PCI\VEN_8086 is
    // selected.
    EXPECT_EQ(std::vector<std::wstring>{L"PCI\\VEN_8086&DEV_4229\\4&1A2B&0&00E1"},
              Ids(L"select * from Win32_NetworkAdapter where PNPDeviceID like 'PCI\\\\VEN_8086%'"));
    // [_] matches only a literal underscore where a bare "_" takes any one character; \' puts a
    // quote into the string, and % covers the "_1" after O'NEIL.
    EXPECT_EQ(std::vector<std::wstring>{L"USB\\VID_1234&PID_5678\\O'NEIL_1"},
              Ids(L"select * from Win32_NetworkAdapter where PNPDeviceID LIKE "
                  L"'usb\\\\vid[_]1234&pid[_]5678\\\\o\\'neil%'"));
    // Equality compares the whole value, so a prefix of an id selects nothing.
    EXPECT_TRUE(Ids(L"select * from Win32_NetworkAdapter where PNPDeviceID = 'PCI'").empty());
}

// The pattern is WQL string text, escapes included; name becomes the test's suffix.
struct LikeCase {
    const char* name;
    const wchar_t* pattern;
    bool matches; // against "PCI\VEN_8086&DEV_4229"
};

void PrintTo(const LikeCase& c, std::ostream* os) {
    *os << c.name;
}

class WqlLike : public WqlQuery, public ::testing::WithParamInterface<LikeCase> {};

// The pattern goes between the quotes as it stands; with one adapter plugged, a match yields one
// row and a miss none.
TEST_P(WqlLike, MatchesPatterns) {
    PlugNet(L"PCI\\VEN_8086&DEV_4229", L"Wireless");
    std::wstring query = L"select * from Win32_NetworkAdapter where PNPDeviceID like '";
    query += GetParam().pattern;
    query += L"'";
    EXPECT_EQ(GetParam().matches ? 1u : 0u, Ids(query).size());
}

// "_" takes exactly one character: "DEV_422_" matches 4229, "DEV_4229_" needs one more than the
// text has, and "%DEV_____" fits the five characters "_4229" after DEV where six underscores fail.
// "[^0-7]" admits the 8 of 8086 while "[^8]" does not, "[%]" is a literal percent the id lacks,
// and an unclosed set matches nothing.
INSTANTIATE_TEST_SUITE_P(Patterns, WqlLike,
                         ::testing::Values(LikeCase{"Whole", L"pci\\\\ven_8086&dev_4229", true},
                                           LikeCase{"Percent", L"PCI%4229", true},
                                           LikeCase{"PercentEmptyRun", L"PCI\\\\%VEN%", true},
                                           LikeCase{"Underscore", L"PCI\\\\VEN_8086&DEV_422_", true},
                                           LikeCase{"UnderscoreNeedsOne", L"PCI\\\\VEN_8086&DEV_4229_",
                                                    false},
                                           LikeCase{"Set", L"PCI\\\\VEN[_]8086%", true},
                                           LikeCase{"Range", L"PCI\\\\VEN_[0-9]086%", true},
                                           LikeCase{"NegatedSet", L"PCI\\\\VEN_[^8]086%", false},
                                           LikeCase{"EscapedPercentIsLiteral", L"PCI[%]%", false},
                                           LikeCase{"Prefix", L"PCI", false}, LikeCase{"Empty", L"", false},
                                           LikeCase{"OnlyPercents", L"%%%%", true},
                                           LikeCase{"PercentRuns", L"%%PCI%%%4229%%", true},
                                           LikeCase{"PercentTriesLaterPlaces", L"%8%2%9", true},
                                           LikeCase{"PercentThenUnderscores", L"%DEV_____", true},
                                           LikeCase{"PercentThenOneUnderscoreTooMany", L"%DEV______", false},
                                           LikeCase{"PercentsBeforeAMissingEnd", L"%%%%%%%%%%%%%%%%X", false},
                                           LikeCase{"SetWithoutRegardToCase", L"[p]ci%", true},
                                           LikeCase{"NegatedRange", L"PCI\\\\VEN_[^0-7]086%", true},
                                           LikeCase{"SetAfterPercent", L"%DEV_[3-5]%", true},
                                           LikeCase{"UnclosedSetMatchesNothing", L"PCI\\\\VEN[_%", false},
                                           LikeCase{"UnclosedSetAtTheEnd", L"%[", false}),
                         [](const ::testing::TestParamInfo<LikeCase>& info) { return info.param.name; });

struct BadQuery {
    const char* name;
    const wchar_t* text;
    HRESULT result;
};

void PrintTo(const BadQuery& c, std::ostream* os) {
    *os << c.name;
}

class WqlBad : public WqlQuery, public ::testing::WithParamInterface<BadQuery> {};

// items starts non-null so the check below shows that a refused query writes nullptr into it.
TEST_P(WqlBad, IsRefused) {
    IEnumWbemClassObject* items = reinterpret_cast<IEnumWbemClassObject*>(1);
    EXPECT_EQ(GetParam().result, Query(GetParam().text, &items));
    EXPECT_EQ(nullptr, items);
}

// Syntax errors and an unknown property give WBEM_E_INVALID_QUERY, an unknown class
// WBEM_E_INVALID_CLASS; "BadEscape" puts a backslash before a letter, where "\\" and "\'" are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Queries, WqlBad,
    ::testing::Values(
        BadQuery{"NoFrom", L"select * Win32_NetworkAdapter", WBEM_E_INVALID_QUERY},
        BadQuery{"Unquoted", L"select * from Win32_NetworkAdapter where Name = x", WBEM_E_INVALID_QUERY},
        BadQuery{"Unterminated", L"select * from Win32_NetworkAdapter where Name = 'x", WBEM_E_INVALID_QUERY},
        BadQuery{"BadEscape", L"select * from Win32_NetworkAdapter where Name = 'a\\b'",
                 WBEM_E_INVALID_QUERY},
        BadQuery{"Trailing", L"select * from Win32_NetworkAdapter where Name = 'x' and",
                 WBEM_E_INVALID_QUERY},
        BadQuery{"UnknownProperty", L"select * from Win32_NetworkAdapter where Colour = 'x'",
                 WBEM_E_INVALID_QUERY},
        BadQuery{"UnknownClass", L"select * from NoSuchClassQv", WBEM_E_INVALID_CLASS}),
    [](const ::testing::TestParamInfo<BadQuery>& info) { return info.param.name; });

// The same text succeeds as WQL; naming SQL as the language gives WBEM_E_INVALID_QUERY_TYPE.
TEST_F(WqlQuery, OtherLanguageIsRefused) {
    IEnumWbemClassObject* items = nullptr;
    EXPECT_EQ(WBEM_E_INVALID_QUERY_TYPE, Query(L"select * from Win32_NetworkAdapter", &items, L"SQL"));
}

// Only the first adapter is registered as a Wi-Fi adapter; the second must report no GUID.
TEST_F(WqlQuery, AdapterHasItsGuidOrNone) {
    PlugNet(L"PCI\\VEN_8086&DEV_4229\\1", L"Wireless");
    PlugNet(L"PCI\\VEN_10EC&DEV_8168\\2", L"Ethernet");
    ASSERT_TRUE(sim::AddWifiAdapter({L"PCI\\VEN_8086&DEV_4229\\1", kWifiGuid, L"Wireless"}));
    IEnumWbemClassObject* items = nullptr;
    ASSERT_EQ(S_OK, Query(L"select * from Win32_NetworkAdapter", &items));
    IWbemClassObject* objects[10] = {};
    ULONG returned = 0;
    // Asking for ten while two exist gives WBEM_S_FALSE with returned set to 2; objects come in
    // plug order, so objects[0] is the Wi-Fi adapter.
    EXPECT_EQ(WBEM_S_FALSE, items->Next(static_cast<LONG>(WBEM_INFINITE), 10, objects, &returned));
    items->Release();
    ASSERT_EQ(2u, returned);
    VARIANT guid;
    VariantInit(&guid);
    ASSERT_EQ(S_OK, objects[0]->Get(L"GUID", 0, &guid, nullptr, nullptr));
    ASSERT_EQ(VT_BSTR, guid.vt);
    EXPECT_EQ(std::wstring(L"{1A2B3C4D-1111-2222-3333-444455556666}"), guid.bstrVal);
    VariantClear(&guid);
    ASSERT_EQ(S_OK, objects[1]->Get(L"GUID", 0, &guid, nullptr, nullptr));
    // With no Wi-Fi registration GUID is VT_NULL, not an empty string.
    EXPECT_EQ(VT_NULL, guid.vt);
    CIMTYPE type = 0;
    VARIANT reset;
    VariantInit(&reset);
    // TimeOfLastReset is typed CIM_DATETIME while its value arrives as a BSTR of datetime text.
    ASSERT_EQ(S_OK, objects[1]->Get(L"TimeOfLastReset", 0, &reset, &type, nullptr));
    EXPECT_EQ(CIM_DATETIME, type);
    EXPECT_EQ(VT_BSTR, reset.vt);
    VariantClear(&reset);
    for (ULONG i = 0; i < returned; ++i)
        objects[i]->Release();
}

// put_Value takes CIM datetime text: yyyymmddHHMMSS.mmmmmm, then the offset from UTC in minutes.
TEST_F(WqlQuery, DateTimeTurnsCimTextIntoAutomationDate) {
    ISWbemDateTime* dt = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SWbemDateTime, nullptr, CLSCTX_INPROC_SERVER, IID_ISWbemDateTime,
                                     reinterpret_cast<void**>(&dt)));
    BSTR text = SysAllocString(L"20000101120000.000000+060");
    EXPECT_EQ(S_OK, dt->put_Value(text));
    SysFreeString(text);
    DATE date = 0;
    // VARIANT_FALSE asks for UTC: 12:00 at +060 minutes is 11:00 UTC; DATE 36526 is the day
    // 2000-01-01, and 11 hours add 11/24 of a day.
    ASSERT_EQ(S_OK, dt->GetVarDate(VARIANT_FALSE, &date));
    EXPECT_DOUBLE_EQ(36526.0 + 11.0 / 24.0, date); // 2000-01-01 11:00 UTC
    BSTR bad = SysAllocString(L"2000-01-01");
    // Dash-separated text is not CIM datetime form, and the refused put leaves the earlier value
    // in place.
    EXPECT_EQ(WBEM_E_INVALID_SYNTAX, dt->put_Value(bad));
    SysFreeString(bad);
    BSTR value = nullptr;
    ASSERT_EQ(S_OK, dt->get_Value(&value));
    EXPECT_EQ(std::wstring(L"20000101120000.000000+060"), value); // kept
    SysFreeString(value);
    dt->Release();
}

} // namespace

// Runs of "%" each followed by "_" can be placed in the text in more ways than can be tried one by one (a
// match that tries them takes minutes here); the match must take time in proportion to the text and the
// pattern, so the bound below is generous for any host, sanitizers included.
TEST_F(WqlQuery, ALikePatternOfManyRunsIsMatchedInBoundedTime) {
    // A long id gives each "%" of the pattern many places to try.
    PlugNet(L"PCI\\VEN_8086&DEV_4229&SUBSYS_11118086\\4&1A2B3C&0&00E1", L"Wireless");
    std::wstring runs;
    for (int i = 0; i < 10; ++i)
        runs += L"%_";
    const auto start = std::chrono::steady_clock::now();
    // "!" never occurs in the id, so this match fails only after every placement is ruled out; the
    // E1 query below must match the id's last two characters.
    EXPECT_TRUE(Ids(L"select * from Win32_NetworkAdapter where PNPDeviceID like '" + runs + L"!'").empty());
    EXPECT_EQ(1u, Ids(L"select * from Win32_NetworkAdapter where PNPDeviceID like '" + runs + L"E1'").size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
