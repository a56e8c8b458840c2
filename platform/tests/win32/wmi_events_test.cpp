// WMI notification queries as any machine answers them (no machine-specific event class needed), and the
// unsecured apartment's object stub.
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <gtest/gtest.h>

#include "referee.h"

namespace {

const HRESULT kInvalidClass = WBEM_E_INVALID_CLASS;
const HRESULT kInvalidQuery = WBEM_E_INVALID_QUERY;
const HRESULT kInvalidQueryType = WBEM_E_INVALID_QUERY_TYPE;
const HRESULT kNotFound = WBEM_E_NOT_FOUND;

// A sink that only counts: it lives on the test's stack and never deletes itself, so refs
// returning to 1 shows WMI released every reference it took.
class CountingSink final : public IWbemObjectSink {
public:
    // Answers only IUnknown and IWbemObjectSink, both with this object and one more reference.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IWbemObjectSink) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IWbemObjectSink*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
    // Adds the number of objects delivered, whatever the objects are.
    HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject**) override {
        indicated += count;
        return WBEM_S_NO_ERROR;
    }
    // Keeps the last result reported, for tests that check what reached the sink.
    HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT result, BSTR, IWbemClassObject*) override {
        lastStatus = result;
        return WBEM_S_NO_ERROR;
    }

    // Starts at 1 for the stack owner.
    LONG refs = 1;
    LONG indicated = 0;
    HRESULT lastStatus = S_OK;
};

class WmiEvents : public ::testing::Test {
protected:
    // Each test gets its own apartment and a connection to ROOT\WMI; the locator and the namespace
    // string are released once connected, and only m_services stays for the test.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        IWbemLocator* locator = nullptr;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                         reinterpret_cast<void**>(&locator)));
        BSTR ns = SysAllocString(L"ROOT\\WMI");
        HRESULT hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_services);
        SysFreeString(ns);
        locator->Release();
        ASSERT_EQ(WBEM_S_NO_ERROR, hr);
    }
    void TearDown() override {
        if (m_services)
            m_services->Release();
        CoUninitialize();
    }
    // WBEM_FLAG_SEND_STATUS asks for SetStatus reports; the result is only what the subscription
    // answered at once, and both strings are freed whatever it was.
    HRESULT Subscribe(const wchar_t* language, const wchar_t* query, IWbemObjectSink* sink) {
        BSTR lang = SysAllocString(language);
        BSTR text = SysAllocString(query);
        HRESULT hr = m_services->ExecNotificationQueryAsync(lang, text, WBEM_FLAG_SEND_STATUS, nullptr, sink);
        SysFreeString(lang);
        SysFreeString(text);
        return hr;
    }

    IWbemServices* m_services = nullptr;
};

TEST_F(WmiEvents, UnknownEventClassIsRefused) {
    QV_SKIP_UNDER_WINE("ExecNotificationQueryAsync accepts any event class and keeps the sink");
    CountingSink sink;
    EXPECT_EQ(kInvalidClass, Subscribe(L"WQL", L"SELECT * FROM QvNoSuchEventClass", &sink));
    EXPECT_EQ(kInvalidClass, Subscribe(L"WQL", L"SELECT * FROM QvNoSuchEventClass WHERE EventID = 3", &sink));
    // Neither refused subscription kept a reference to the sink.
    EXPECT_EQ(1, sink.refs);
}

TEST_F(WmiEvents, MalformedQueriesAreRefused) {
    QV_SKIP_UNDER_WINE("ExecNotificationQueryAsync accepts any query text without parsing it");
    CountingSink sink;
    // Each text breaks off or skips a part: it ends after SELECT, ends after FROM, lacks FROM,
    // ends after WHERE, or has a WHERE with no operands.
    for (const wchar_t* query :
         {L"SELECT", L"SELECT * FROM", L"SELECT * QvNoSuchEventClass",
          L"SELECT * FROM QvNoSuchEventClass WHERE", L"SELECT * FROM QvNoSuchEventClass WHERE ="})
        EXPECT_EQ(kInvalidQuery, Subscribe(L"WQL", query, &sink)) << query;
    // A language other than WQL is a wrong query type, not a wrong query.
    EXPECT_EQ(kInvalidQueryType, Subscribe(L"SQL", L"SELECT * FROM QvNoSuchEventClass", &sink));
    // No refused query delivered anything to the sink.
    EXPECT_EQ(0, sink.indicated);
}

TEST_F(WmiEvents, CancellingAnUnknownSinkIsNotFound) {
    QV_SKIP_UNDER_WINE("CancelAsyncCall answers WBEM_E_INVALID_PARAMETER for a sink it does not know");
    CountingSink sink;
    // The sink was never subscribed, so there is no call to cancel.
    EXPECT_EQ(kNotFound, m_services->CancelAsyncCall(&sink));
}

TEST_F(WmiEvents, UnsecuredApartmentStubForwardsToTheSink) {
    QV_SKIP_UNDER_WINE("the unsecured apartment is not registered as a local server (unsecapp.exe)");
    IUnsecuredApartment* apartment = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_UnsecuredApartment, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID_IUnsecuredApartment, reinterpret_cast<void**>(&apartment)));
    CountingSink sink;
    IUnknown* stub = nullptr;
    // The stub wraps the sink so that calls on it reach CountingSink; SetStatus made through the
    // stub must arrive as lastStatus.
    ASSERT_EQ(S_OK, apartment->CreateObjectStub(&sink, &stub));
    IWbemObjectSink* forwarded = nullptr;
    ASSERT_EQ(S_OK, stub->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&forwarded)));
    EXPECT_EQ(WBEM_S_NO_ERROR, forwarded->Indicate(0, nullptr));
    EXPECT_EQ(WBEM_S_NO_ERROR,
              forwarded->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr));
    EXPECT_EQ(WBEM_E_CALL_CANCELLED, sink.lastStatus);
    forwarded->Release();
    stub->Release();
    apartment->Release();
    // Releasing the interface, the stub and the apartment hands back every reference the stub took
    // on the sink.
    EXPECT_EQ(1, sink.refs);
}

} // namespace
