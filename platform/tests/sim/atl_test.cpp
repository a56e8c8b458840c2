// ATL stand-ins: smart pointers, a COM server class with a singleton class object, connection points.
#include <atlbase.h>
#include <atlcom.h>

#include <sim/com.h>
#include <qv_test.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

struct IWidget : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Ping(LONG* count) = 0;
};

} // namespace
QV_UUID(IWidget, "6B1A9E11-3C4D-4E5F-8A9B-0C1D2E3F4A01");

namespace {

DEFINE_GUID(DIID__IWidgetEvents, 0x6b1a9e12, 0x3c4d, 0x4e5f, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x02);
DEFINE_GUID(CLSID_Widget, 0x6b1a9e13, 0x3c4d, 0x4e5f, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x03);
constexpr DISPID kDispidChanged = 1;

int g_constructed = 0;
int g_released = 0;
HRESULT g_constructResult = S_OK;

// The event proxy: fires Changed(value) to every connected sink, from a snapshot of the connections.
template <class T> class CProxy_IWidgetEvents : public IConnectionPointImpl<T, &DIID__IWidgetEvents> {
public:
    HRESULT Fire_Changed(LONG value) {
        HRESULT hr = S_OK;
        for (CComPtr<IUnknown>& sink : this->GetConnections()) {
            if (!sink)
                continue;
            CComQIPtr<IDispatch> dispatch(sink);
            if (!dispatch)
                continue;
            VARIANT arg;
            arg.vt = VT_I4;
            arg.lVal = value;
            DISPPARAMS params{&arg, nullptr, 1, 0};
            hr = dispatch->Invoke(kDispidChanged, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                  nullptr, nullptr, nullptr);
        }
        return hr;
    }
};

class ATL_NO_VTABLE CWidget : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CWidget, &CLSID_Widget>,
                              public IDispatchImpl<IWidget>,
                              public IConnectionPointContainerImpl<CWidget>,
                              public CProxy_IWidgetEvents<CWidget> {
public:
    DECLARE_CLASSFACTORY_SINGLETON(CWidget)
    DECLARE_NOT_AGGREGATABLE(CWidget)

    BEGIN_COM_MAP(CWidget)
    COM_INTERFACE_ENTRY(IWidget)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    BEGIN_CONNECTION_POINT_MAP(CWidget)
    CONNECTION_POINT_ENTRY(DIID__IWidgetEvents)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct() {
        ++g_constructed;
        return g_constructResult;
    }
    void FinalRelease() { ++g_released; }

    STDMETHOD(Ping)(LONG* count) override {
        if (!count)
            return E_POINTER;
        *count = ++m_pings;
        return S_OK;
    }

private:
    LONG m_pings = 0;
};

// A client's event sink: a dispatch object that answers the event interface and runs `onCall` on each
// event.
class Sink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || (answersEvents && riid == DIID__IWidgetEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        EXPECT_EQ(id, kDispidChanged);
        lastValue = params->rgvarg[0].lVal;
        ++calls;
        if (onCall)
            onCall();
        return S_OK;
    }

    std::atomic<ULONG> refs{1};
    bool answersEvents = true;
    int calls = 0;
    LONG lastValue = 0;
    std::function<void()> onCall;
};

class AtlTest : public SimTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        g_constructed = g_released = 0;
        g_constructResult = S_OK;
        m_liveAtStart = sim::LiveComObjectCount();
    }
    void TearDown() override {
        EXPECT_EQ(sim::LiveComObjectCount(), m_liveAtStart);
        CoUninitialize();
    }

    static CComPtr<IConnectionPoint> EventPoint(IUnknown* object) {
        CComQIPtr<IConnectionPointContainer> container(object);
        CComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(DIID__IWidgetEvents, &point), S_OK);
        return point;
    }

    long m_liveAtStart = 0;
};

} // namespace

TEST_F(AtlTest, CComPtrCountsReferences) {
    Sink sink;
    {
        CComPtr<IDispatch> first(&sink);
        EXPECT_EQ(sink.refs, 2u);
        CComPtr<IDispatch> second = first;
        EXPECT_EQ(sink.refs, 3u);
        CComPtr<IDispatch> moved(std::move(second));
        EXPECT_EQ(sink.refs, 3u);
        EXPECT_TRUE(!second);
        IDispatch* copy = nullptr;
        EXPECT_EQ(moved.CopyTo(&copy), S_OK);
        EXPECT_EQ(sink.refs, 4u);
        copy->Release();
        moved.Release();
        EXPECT_EQ(moved, nullptr);
        EXPECT_TRUE(first.IsEqualObject(&sink));
        CComQIPtr<IConnectionPoint> none(first);
        EXPECT_TRUE(!none);
        CComQIPtr<IDispatch> queried(static_cast<IUnknown*>(&sink));
        EXPECT_EQ(queried, static_cast<IDispatch*>(&sink));
    }
    EXPECT_EQ(sink.refs, 1u);
}

TEST_F(AtlTest, CComPtrCreatesThroughTheRuntime) {
    CComPtr<IGlobalInterfaceTable> git;
    EXPECT_EQ(git.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<IWidget> widget;
    EXPECT_EQ(widget.CoCreateInstance(CLSID_Widget), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(widget, nullptr);
}

TEST_F(AtlTest, ObjectAnswersItsInterfaceMap) {
    CComObject<CWidget>* raw = nullptr;
    ASSERT_EQ(CComObject<CWidget>::CreateInstance(&raw), S_OK);
    EXPECT_EQ(g_constructed, 1);
    CComPtr<IWidget> widget(raw);
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<IWidget*>(raw)));
    CComQIPtr<IDispatch> dispatch(widget);
    EXPECT_EQ(dispatch, static_cast<IDispatch*>(raw));
    CComQIPtr<IClassFactory> factory(widget);
    EXPECT_EQ(factory, nullptr);
    LONG pings = 0;
    EXPECT_EQ(widget->Ping(&pings), S_OK);
    EXPECT_EQ(pings, 1);
    UINT typeInfos = 9;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&typeInfos), S_OK);
    EXPECT_EQ(typeInfos, 0u);
    unknown.Release();
    dispatch.Release();
    widget.Release();
    EXPECT_EQ(g_released, 1);
}

TEST_F(AtlTest, FailingFinalConstructMakesNoObject) {
    g_constructResult = E_ACCESSDENIED;
    CComObject<CWidget>* raw = nullptr;
    EXPECT_EQ(CComObject<CWidget>::CreateInstance(&raw), E_ACCESSDENIED);
    EXPECT_EQ(raw, nullptr);
    CComPtr<IWidget> widget;
    EXPECT_EQ(CWidget::CreateInstance(&widget), E_ACCESSDENIED);
    EXPECT_EQ(widget, nullptr);
}

TEST_F(AtlTest, SingletonClassObjectServesOneObjectOnceResumed) {
    CComPtr<IClassFactory> factory;
    ASSERT_EQ(CWidget::_ClassFactoryCreatorClass::CreateInstance(
                  reinterpret_cast<void*>(&CWidget::_CreatorClass::CreateInstance), IID_IClassFactory,
                  reinterpret_cast<void**>(&factory)),
              S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    CComPtr<IWidget> first, second;
    EXPECT_EQ(first.CoCreateInstance(CLSID_Widget), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);

    ASSERT_EQ(first.CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(second.CoCreateInstance(CLSID_Widget), S_OK);
        CoUninitialize();
    }).join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(g_constructed, 1);

    Sink outer;
    CComPtr<IUnknown> aggregated;
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, &outer, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    factory.Release();
    EXPECT_EQ(g_released, 0); // the clients still hold it
    first.Release();
    second.Release();
    EXPECT_EQ(g_released, 1);
}

TEST_F(AtlTest, ConnectionPointAnswersItsErrors) {
    CComPtr<IWidget> widget;
    ASSERT_EQ(CWidget::CreateInstance(&widget), S_OK);
    CComQIPtr<IConnectionPointContainer> container(widget);
    CComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(__uuidof(IWidget), &point), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(container->FindConnectionPoint(DIID__IWidgetEvents, nullptr), E_POINTER);
    point = EventPoint(widget);
    ASSERT_NE(point, nullptr);

    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IWidgetEvents);
    CComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    EXPECT_EQ(back, container);

    Sink deaf;
    deaf.answersEvents = false;
    DWORD cookie = 7;
    EXPECT_EQ(point->Advise(&deaf, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(deaf.refs, 1u);
}

TEST_F(AtlTest, EventsReachEverySinkAndUnadviseDuringFiringIsSafe) {
    CComPtr<IWidget> widget;
    ASSERT_EQ(CWidget::CreateInstance(&widget), S_OK);
    auto* server = static_cast<CComObject<CWidget>*>(widget.p);
    CComPtr<IConnectionPoint> point = EventPoint(widget);

    Sink first, second;
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(point->Advise(&first, &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(&second, &secondCookie), S_OK);
    EXPECT_NE(firstCookie, secondCookie);
    EXPECT_EQ(first.refs, 2u);

    EXPECT_EQ(server->Fire_Changed(5), S_OK);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.lastValue, 5);

    // The first sink disconnects both while it is called: the second still gets this event (it was
    // connected when the event was raised), and no later one.
    first.onCall = [&] {
        EXPECT_EQ(point->Unadvise(secondCookie), S_OK);
        EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
    };
    server->Fire_Changed(6);
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(second.lastValue, 6);
    server->Fire_Changed(7);
    EXPECT_EQ(first.calls, 2);
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(first.refs, 1u);
    EXPECT_EQ(second.refs, 1u);
    EXPECT_EQ(point->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
}

TEST_F(AtlTest, ReleasingTheObjectReleasesItsSinks) {
    Sink sink;
    {
        CComPtr<IWidget> widget;
        ASSERT_EQ(CWidget::CreateInstance(&widget), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(EventPoint(widget)->Advise(&sink, &cookie), S_OK);
        EXPECT_EQ(sink.refs, 2u);
    }
    EXPECT_EQ(sink.refs, 1u);
}

// ---- CStringW ----------------------------------------------------------------------------------------

#include <atlstr.h>

TEST(CStringW, FormatsWithWindowsConventions) {
    CStringW text;
    text.Format(L"%s=%S 0x%08lX %d", L"name", "narrow", 0x1234u, -5);
    EXPECT_EQ(text, L"name=narrow 0x00001234 -5");
    text.AppendFormat(L" %I64d", 1234567890123LL);
    EXPECT_EQ(text, L"name=narrow 0x00001234 -5 1234567890123");
    CString alias = text;
    EXPECT_STREQ(static_cast<LPCWSTR>(alias), text.GetString());
}

TEST(CStringW, PartsAndSearches) {
    const CStringW text(L"Wireless.GlobalChanged.2.0");
    EXPECT_EQ(text.GetLength(), 26);
    EXPECT_EQ(text.Find(L"Global"), 9);
    EXPECT_EQ(text.Find(L'.', 9), 22);
    EXPECT_EQ(text.Find(L"absent"), -1);
    EXPECT_EQ(text.Find(L'W', 99), -1);
    EXPECT_EQ(text.ReverseFind(L'.'), 24);
    EXPECT_EQ(text.Left(8), L"Wireless");
    EXPECT_EQ(text.Right(3), L"2.0");
    EXPECT_EQ(text.Mid(9, 6), L"Global");
    EXPECT_EQ(text.Mid(23), L"2.0");
    EXPECT_EQ(text.Left(100), text);
    EXPECT_EQ(text.Mid(100), L"");
    EXPECT_EQ(text.CompareNoCase(L"WIRELESS.globalchanged.2.0"), 0);
    EXPECT_NE(text.Compare(L"WIRELESS.globalchanged.2.0"), 0);
    EXPECT_TRUE(CStringW().IsEmpty());
}

TEST(CStringW, EditsInPlace) {
    CStringW text(L"  a-b-c \t");
    text.Trim();
    EXPECT_EQ(text, L"a-b-c");
    EXPECT_EQ(text.Replace(L"-", L"--"), 2);
    EXPECT_EQ(text, L"a--b--c");
    EXPECT_EQ(text.Replace(L"", L"x"), 0);
    EXPECT_EQ(text.Replace(L'-', L'+'), 4);
    text.MakeUpper();
    EXPECT_EQ(text, L"A++B++C");
    text.MakeLower().TrimLeft(L'a').TrimRight(L"c+");
    EXPECT_EQ(text, L"++b");
    text.Append(L"!");
    text += L'?';
    EXPECT_EQ(L"<" + text + L">", L"<++b!?>");
    text.Empty();
    EXPECT_TRUE(text.IsEmpty());
}

TEST(CStringW, BufferAccess) {
    CStringW text;
    wchar_t* buffer = text.GetBuffer(10);
    wcscpy(buffer, L"abc");
    text.ReleaseBuffer();
    EXPECT_EQ(text.GetLength(), 3);
    buffer = text.GetBuffer(10);
    buffer[1] = L'X';
    text.ReleaseBuffer(2);
    EXPECT_EQ(text, L"aX");
}

TEST(CStringW, TokenizeWalksTokens) {
    struct Case {
        const wchar_t* text;
        const wchar_t* delimiters;
        std::vector<std::wstring> tokens;
    } cases[] = {
        {L"a|bb||c|", L"|", {L"a", L"bb", L"c"}},
        {L"||", L"|", {}},
        {L"", L"|", {}},
        {L" one, two ", L", ", {L"one", L"two"}},
    };
    for (const Case& c : cases) {
        CStringW text(c.text);
        std::vector<std::wstring> tokens;
        int position = 0;
        for (CStringW token = text.Tokenize(c.delimiters, position); position != -1;
             token = text.Tokenize(c.delimiters, position))
            tokens.emplace_back(token.GetString());
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}
