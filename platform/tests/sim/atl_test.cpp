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
// Attaches an interface ID to IWidget, which the connection point test reads back with
// __uuidof(IWidget).
QV_UUID(IWidget, "6B1A9E11-3C4D-4E5F-8A9B-0C1D2E3F4A01");

namespace {

// The ID of the event dispinterface, which is the only entry in the widget's connection point map,
// and the class ID that CComCoClass and the class-object tests create by.
DEFINE_GUID(DIID__IWidgetEvents, 0x6b1a9e12, 0x3c4d, 0x4e5f, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x02);
DEFINE_GUID(CLSID_Widget, 0x6b1a9e13, 0x3c4d, 0x4e5f, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x03);
// Fire_Changed invokes this DISPID and Sink::Invoke expects it. If the two differ, every event
// fails the sink's EXPECT_EQ.
constexpr DISPID kDispidChanged = 1;

// Counts of FinalConstruct and FinalRelease calls over all CWidget objects. AtlTest::SetUp resets
// them, so a test reads only its own objects.
int g_constructed = 0;
int g_released = 0;
// FinalConstruct returns this value. A test sets a failure here to make creation fail, and SetUp
// puts S_OK back.
HRESULT g_constructResult = S_OK;

// The event proxy: fires Changed(value) to every connected sink, from a snapshot of the connections.
template <class T> class CProxy_IWidgetEvents : public IConnectionPointImpl<T, &DIID__IWidgetEvents> {
public:
    // The result is the Invoke HRESULT of the last sink that was actually called. An earlier
    // sink's failure is lost if a later one succeeds, and the result is S_OK when no sink is
    // reached.
    HRESULT Fire_Changed(LONG value) {
        HRESULT hr = S_OK;
        // Each element is a CComPtr. A sink that unadvises itself or others inside Invoke
        // therefore does not change what this loop visits.
        for (CComPtr<IUnknown>& sink : this->GetConnections()) {
            if (!sink)
                continue;
            // A sink that does not answer IDispatch is skipped and leaves hr as it was.
            CComQIPtr<IDispatch> dispatch(sink);
            if (!dispatch)
                continue;
            // Only vt and lVal are set. VT_I4 owns nothing, so the argument needs no VariantClear
            // after the call.
            VARIANT arg;
            arg.vt = VT_I4;
            arg.lVal = value;
            // One positional argument and no named arguments. The fields are in DISPPARAMS order:
            // rgvarg, rgdispidNamedArgs, cArgs, cNamedArgs.
            DISPPARAMS params{&arg, nullptr, 1, 0};
            hr = dispatch->Invoke(kDispidChanged, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                  nullptr, nullptr, nullptr);
        }
        return hr;
    }
};

// A free-threaded server object that is creatable by its class ID. IDispatchImpl supplies the
// dispatch half of IWidget, and the proxy base raises its events.
class ATL_NO_VTABLE CWidget : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CWidget, &CLSID_Widget>,
                              public IDispatchImpl<IWidget>,
                              public IConnectionPointContainerImpl<CWidget>,
                              public CProxy_IWidgetEvents<CWidget> {
public:
    // The class factory hands out one shared instance. Aggregation is refused, which the singleton
    // test sees as CLASS_E_NOAGGREGATION. The COM map lists only these three interfaces, so a
    // query for IClassFactory on the object fails.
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
        // Counting here lets a test see how many objects were really built. For example, two
        // clients of the singleton must leave this at 1.
        ++g_constructed;
        // A failure here makes CreateInstance discard the half-built object and return this
        // HRESULT to the caller.
        return g_constructResult;
    }
    void FinalRelease() { ++g_released; }

    // Returns E_POINTER for a null out parameter. Otherwise it writes the per-object count after
    // incrementing it, so a new object's first Ping yields 1.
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
        // IUnknown and IDispatch are always answered. The event interface is answered only while
        // answersEvents is set, which lets a test build a sink that Advise must reject.
        if (riid == IID_IUnknown || riid == IID_IDispatch || (answersEvents && riid == DIID__IWidgetEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // AddRef and Release only count and never free. Sink lives on the stack, and the tests read
    // refs to prove that each wrapper released exactly what it took.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // Type information and name lookup are not supported. Events arrive by DISPID alone.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        EXPECT_EQ(id, kDispidChanged);
        // Reads the first argument's lVal without checking vt or cArgs, so it relies on
        // Fire_Changed's single VT_I4 argument.
        lastValue = params->rgvarg[0].lVal;
        ++calls;
        // Runs after calls and lastValue are updated, so the callback already sees this event
        // counted.
        if (onCall)
            onCall();
        return S_OK;
    }

    // Starts at 1 for the stack owner. A test expecting 1 at its end means every reference it
    // handed out came back.
    std::atomic<ULONG> refs{1};
    // Cleared by a test to make the sink refuse the event interface in QueryInterface.
    bool answersEvents = true;
    int calls = 0;
    LONG lastValue = 0;
    // Optional hook run inside Invoke. Tests use it to unadvise while an event is being fired.
    std::function<void()> onCall;
};

class AtlTest : public SimTest {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test before its body runs if COM cannot be initialised.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        g_constructed = g_released = 0;
        g_constructResult = S_OK;
        // Remembered so that TearDown can require the same number of live COM objects. Any object
        // a test leaks fails that check.
        m_liveAtStart = sim::LiveComObjectCount();
    }
    void TearDown() override {
        EXPECT_EQ(sim::LiveComObjectCount(), m_liveAtStart);
        CoUninitialize();
    }

    // The object must answer IConnectionPointContainer, because container is used without a null
    // check. A failed lookup returns a null pointer and also fails the expectation.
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
        // Counts here: wrapping the raw pointer gives 2 and copying gives 3. Moving keeps 3 and
        // empties second. CopyTo gives 4, and the two Releases bring it back to 2. The QI at the
        // end adds one more, and leaving the block drops everything back to 1.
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
        // Sink does not answer IConnectionPoint, so the query leaves none null and takes no
        // reference.
        CComQIPtr<IConnectionPoint> none(first);
        EXPECT_TRUE(!none);
        CComQIPtr<IDispatch> queried(static_cast<IUnknown*>(&sink));
        EXPECT_EQ(queried, static_cast<IDispatch*>(&sink));
    }
    EXPECT_EQ(sink.refs, 1u);
}

TEST_F(AtlTest, CComPtrCreatesThroughTheRuntime) {
    CComPtr<IGlobalInterfaceTable> git;
    // The standard global interface table comes through the runtime. CLSID_Widget was never
    // registered in this test, so creating it fails with REGDB_E_CLASSNOTREG and leaves the
    // pointer null.
    EXPECT_EQ(git.CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    CComPtr<IWidget> widget;
    EXPECT_EQ(widget.CoCreateInstance(CLSID_Widget), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(widget, nullptr);
}

TEST_F(AtlTest, ObjectAnswersItsInterfaceMap) {
    CComObject<CWidget>* raw = nullptr;
    // CComObject::CreateInstance returns the object with a reference count of zero. The CComPtr on
    // the next line takes the first reference, so once the three smart pointers are released,
    // FinalRelease runs once.
    ASSERT_EQ(CComObject<CWidget>::CreateInstance(&raw), S_OK);
    EXPECT_EQ(g_constructed, 1);
    CComPtr<IWidget> widget(raw);
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(widget->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // ATL answers IUnknown through the first COM map entry, IWidget, so the identity pointer
    // equals the IWidget cast.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<IWidget*>(raw)));
    CComQIPtr<IDispatch> dispatch(widget);
    EXPECT_EQ(dispatch, static_cast<IDispatch*>(raw));
    CComQIPtr<IClassFactory> factory(widget);
    EXPECT_EQ(factory, nullptr);
    LONG pings = 0;
    EXPECT_EQ(widget->Ping(&pings), S_OK);
    EXPECT_EQ(pings, 1);
    // Pre-set to 9 so that the check proves the call actually wrote the count.
    UINT typeInfos = 9;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&typeInfos), S_OK);
    EXPECT_EQ(typeInfos, 1u); // the interface's type information, from the module's library
    unknown.Release();
    dispatch.Release();
    widget.Release();
    EXPECT_EQ(g_released, 1);
}

TEST_F(AtlTest, FailingFinalConstructMakesNoObject) {
    g_constructResult = E_ACCESSDENIED;
    CComObject<CWidget>* raw = nullptr;
    // The E_ACCESSDENIED from FinalConstruct reaches both CComObject::CreateInstance and
    // CComCoClass::CreateInstance. Neither hands out a pointer.
    EXPECT_EQ(CComObject<CWidget>::CreateInstance(&raw), E_ACCESSDENIED);
    EXPECT_EQ(raw, nullptr);
    CComPtr<IWidget> widget;
    EXPECT_EQ(CWidget::CreateInstance(&widget), E_ACCESSDENIED);
    EXPECT_EQ(widget, nullptr);
}

TEST_F(AtlTest, SingletonClassObjectServesOneObjectOnceResumed) {
    CComPtr<IClassFactory> factory;
    // Builds the singleton factory by hand from the creator function that the class declares. It
    // is given the class's creator function and asked for IClassFactory.
    ASSERT_EQ(CWidget::_ClassFactoryCreatorClass::CreateInstance(
                  reinterpret_cast<void*>(&CWidget::_CreatorClass::CreateInstance), IID_IClassFactory,
                  reinterpret_cast<void**>(&factory)),
              S_OK);
    DWORD cookie = 0;
    // REGCLS_SUSPENDED hides the registration until CoResumeClassObjects. That is why the next
    // create still fails with not-registered.
    ASSERT_EQ(CoRegisterClassObject(CLSID_Widget, factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    CComPtr<IWidget> first, second;
    EXPECT_EQ(first.CoCreateInstance(CLSID_Widget), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);

    ASSERT_EQ(first.CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    // A client on a second, apartment-threaded thread still reaches the one shared instance. The
    // pointers compare equal and FinalConstruct ran once.
    std::thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(second.CoCreateInstance(CLSID_Widget), S_OK);
        CoUninitialize();
    }).join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(g_constructed, 1);

    Sink outer;
    CComPtr<IUnknown> aggregated;
    // Passing an outer unknown asks for aggregation, which DECLARE_NOT_AGGREGATABLE refuses.
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, &outer, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);

    // Revoking the registration and dropping the factory does not end the object.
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
    // Only the event interface has a connection point. Asking with the widget's own interface ID
    // gives CONNECT_E_NOCONNECTION.
    EXPECT_EQ(container->FindConnectionPoint(__uuidof(IWidget), &point), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(container->FindConnectionPoint(DIID__IWidgetEvents, nullptr), E_POINTER);
    point = EventPoint(widget);
    ASSERT_NE(point, nullptr);

    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__IWidgetEvents);
    CComPtr<IConnectionPointContainer> back;
    // The point must report the very container the QI gave.
    EXPECT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    EXPECT_EQ(back, container);

    Sink deaf;
    deaf.answersEvents = false;
    // Pre-set to 7 so that the check shows a rejected Advise writes 0.
    DWORD cookie = 7;
    // Advise queries the sink for the event interface. The deaf sink refuses, so the connection
    // fails.
    EXPECT_EQ(point->Advise(&deaf, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
    // Back at 1 because neither failed Advise kept a reference to the sink.
    EXPECT_EQ(deaf.refs, 1u);
}

TEST_F(AtlTest, EventsReachEverySinkAndUnadviseDuringFiringIsSafe) {
    CComPtr<IWidget> widget;
    ASSERT_EQ(CWidget::CreateInstance(&widget), S_OK);
    // CComCoClass::CreateInstance builds a CComObject<CWidget>. The downcast therefore reaches
    // Fire_Changed, which no interface exposes.
    auto* server = static_cast<CComObject<CWidget>*>(widget.p);
    CComPtr<IConnectionPoint> point = EventPoint(widget);

    Sink first, second;
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(point->Advise(&first, &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(&second, &secondCookie), S_OK);
    EXPECT_NE(firstCookie, secondCookie);
    // Each accepted Advise holds one reference on its sink: 1 from the stack plus 1.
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
    // With both cookies gone, this event reaches no one. Both sinks are back to their single stack
    // reference, and a second Unadvise of the same cookie fails.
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
        // The connection holds a reference on the sink. When the block ends and destroys the
        // widget, that reference is dropped without any Unadvise.
        ASSERT_EQ(EventPoint(widget)->Advise(&sink, &cookie), S_OK);
        EXPECT_EQ(sink.refs, 2u);
    }
    EXPECT_EQ(sink.refs, 1u);
}

// ---- CStringW ----------------------------------------------------------------------------------------

#include <atlstr.h>

TEST(CStringW, FormatsWithWindowsConventions) {
    CStringW text;
    // With the Windows conventions in a wide format, %s takes a wide string and %S a narrow one.
    // %I64d on the next call takes a 64-bit integer.
    text.Format(L"%s=%S 0x%08lX %d", L"name", "narrow", 0x1234u, -5);
    EXPECT_EQ(text, L"name=narrow 0x00001234 -5");
    text.AppendFormat(L" %I64d", 1234567890123LL);
    EXPECT_EQ(text, L"name=narrow 0x00001234 -5 1234567890123");
    // CString is the wide type here, so the copy converts to LPCWSTR and compares by text.
    CString alias = text;
    EXPECT_STREQ(static_cast<LPCWSTR>(alias), text.GetString());
}

TEST(CStringW, PartsAndSearches) {
    const CStringW text(L"Wireless.GlobalChanged.2.0");
    // Positions: "Wireless" fills 0-7 and "Global" starts at 9. The dots are at 8, 22 and 24. Left
    // clamps to the length, Mid past the end is empty, and Find from 99 returns -1.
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
    // Trim removes the spaces and the tab at both ends.
    text.Trim();
    EXPECT_EQ(text, L"a-b-c");
    EXPECT_EQ(text.Replace(L"-", L"--"), 2);
    EXPECT_EQ(text, L"a--b--c");
    // An empty search string replaces nothing and reports 0.
    EXPECT_EQ(text.Replace(L"", L"x"), 0);
    EXPECT_EQ(text.Replace(L'-', L'+'), 4);
    text.MakeUpper();
    EXPECT_EQ(text, L"A++B++C");
    // Lowering gives "a++b++c". TrimLeft removes the leading 'a', and TrimRight removes any
    // trailing run of 'c' or '+', which leaves "++b".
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
    // GetBuffer(10) gives room for 10 characters plus a null. ReleaseBuffer without a length takes
    // the length up to the first null, which is 3.
    wchar_t* buffer = text.GetBuffer(10);
    wcscpy(buffer, L"abc");
    text.ReleaseBuffer();
    EXPECT_EQ(text.GetLength(), 3);
    buffer = text.GetBuffer(10);
    buffer[1] = L'X';
    // An explicit length of 2 cuts the text after "aX" and drops the 'c'.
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
        // Tokenize skips runs of delimiters and never yields an empty token. After the last token
        // it sets position to -1 and returns an empty string, so position is tested before each
        // token is stored.
        for (CStringW token = text.Tokenize(c.delimiters, position); position != -1;
             token = text.Tokenize(c.delimiters, position))
            tokens.emplace_back(token.GetString());
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}

// ---- BSTR and VARIANT wrappers -----------------------------------------------------------------------

#include <comdef.h>

#include <string>

namespace {

// The whole text of a BSTR, embedded nulls included.
std::wstring Text(BSTR s) {
    // SysStringLen reads the length prefix, so embedded nulls are kept. For a null BSTR it gives
    // 0, and the empty literal replaces the null pointer.
    return std::wstring(s ? s : L"", SysStringLen(s));
}

} // namespace

TEST(CComBSTR, NullAndEmptyAreDistinctAndCompareEqual) {
    // A length of 0 makes sized null even though text was passed. Only empty(L"") allocates a
    // zero-length BSTR.
    CComBSTR null, empty(L""), sized(0, L"abc"), text(L"abc");
    EXPECT_EQ(null.m_str, nullptr);
    EXPECT_EQ(sized.m_str, nullptr);
    ASSERT_NE(empty.m_str, nullptr);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_TRUE(null == nullptr);
    EXPECT_FALSE(empty == nullptr);
    // CComBSTR comparison treats a null BSTR and an empty one as equal, although their pointers
    // differ.
    EXPECT_TRUE(null == empty);
    EXPECT_TRUE(empty == static_cast<LPCOLESTR>(nullptr));
    EXPECT_TRUE(text == L"abc");
    EXPECT_TRUE(text != L"abC");
    EXPECT_TRUE(CComBSTR(L"abc") < CComBSTR(L"abd"));
    EXPECT_TRUE(text > null);
    EXPECT_FALSE(CComBSTR(4, L"ab\0c") == L"ab"); // compared by length, not up to a null
}

TEST(CComBSTR, CopiesOwnTheirTextAndDetachHandsItOver) {
    CComBSTR a(4, L"a\0bc");
    CComBSTR copy(a);
    EXPECT_NE(copy.m_str, a.m_str);
    EXPECT_EQ(Text(copy), std::wstring(L"a\0bc", 4));
    const CComBSTR& alias = copy;
    // Self-assignment through a reference must keep all four characters, including the embedded
    // null.
    copy = alias;
    EXPECT_EQ(copy.Length(), 4u);
    copy = L"new";
    copy = static_cast<LPCOLESTR>(copy.m_str); // assigning its own text keeps it
    EXPECT_TRUE(copy == L"new");

    BSTR raw = a.Detach();
    EXPECT_EQ(a.m_str, nullptr);
    CComBSTR owner;
    owner.Attach(raw);
    owner.Attach(raw); // attaching what it holds frees nothing
    CComBSTR moved(std::move(owner));
    EXPECT_EQ(moved.m_str, raw);
    EXPECT_EQ(owner.m_str, nullptr);

    BSTR out = nullptr;
    EXPECT_EQ(moved.CopyTo(&out), S_OK);
    EXPECT_NE(out, raw);
    EXPECT_EQ(Text(out), Text(raw));
    SysFreeString(out);
    // Copying a null BSTR succeeds and gives a null out value.
    EXPECT_EQ(CComBSTR().CopyTo(&out), S_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(moved.CopyTo(nullptr), E_POINTER);

    CComBSTR filled;
    *&filled = SysAllocString(L"out parameter");
    EXPECT_TRUE(filled == L"out parameter");
}

TEST(CComBSTR, Append) {
    struct Case {
        const wchar_t* start; // null: a null BSTR
        const wchar_t* add;
        int length;
        HRESULT hr;
        const wchar_t* result; // null: still a null BSTR
    } cases[] = {
        {nullptr, L"ab", 2, S_OK, L"ab"},      {L"x", L"abc", 2, S_OK, L"xab"},
        {nullptr, L"", 0, S_OK, L""},          {L"x", L"", 0, S_OK, L"x"},
        {nullptr, nullptr, 0, S_OK, nullptr},  {L"x", nullptr, 3, E_INVALIDARG, L"x"},
        {L"x", L"ab", -1, E_INVALIDARG, L"x"},
    };
    for (const Case& c : cases) {
        CComBSTR s(c.start);
        // length counts characters taken from add, so "x" plus "abc" with 2 gives "xab". A null
        // add is accepted only with length 0, and a negative length is rejected. Appending "" to a
        // null BSTR allocates an empty one, but appending nothing leaves it null. On E_INVALIDARG
        // the text is unchanged.
        EXPECT_EQ(s.Append(c.add, c.length), c.hr) << c.start << "+" << c.add;
        if (!c.result)
            EXPECT_EQ(s.m_str, nullptr);
        else
            EXPECT_EQ(Text(s), c.result) << c.start << "+" << c.add;
    }

    CComBSTR s(L"Wireless");
    EXPECT_EQ(s.Append(L'.'), S_OK);
    EXPECT_EQ(s.Append(CComBSTR(3, L"G\0x")), S_OK);
    s += L"lobal";
    // 8 + 1 + 3 + 5 = 17 characters. The embedded null from the CComBSTR is kept because it is
    // appended by length.
    EXPECT_EQ(Text(s), std::wstring(L"Wireless.G\0xlobal", 17));
    CComBSTR null;
    // Appending a null or empty BSTR to a null one leaves it null.
    EXPECT_EQ(null.AppendBSTR(nullptr), S_OK);
    EXPECT_EQ(null.Append(CComBSTR(L"")), S_OK);
    EXPECT_EQ(null.m_str, nullptr);
}

TEST(CComVariant, TextsAreCopiedWhole) {
    CComVariant null(static_cast<LPCOLESTR>(nullptr)), empty(L"");
    EXPECT_EQ(null.vt, VT_BSTR);
    EXPECT_EQ(null.bstrVal, nullptr);
    EXPECT_EQ(empty.vt, VT_BSTR);
    ASSERT_NE(empty.bstrVal, nullptr);

    CComBSTR source(3, L"a\0b");
    // Built from a CComBSTR, the variant gets its own copy of all three characters, embedded null
    // included.
    CComVariant v(source);
    EXPECT_NE(v.bstrVal, source.m_str);
    EXPECT_EQ(Text(v.bstrVal), Text(source));
    v = static_cast<LPCOLESTR>(v.bstrVal); // its own text: kept, not freed first
    EXPECT_EQ(SysStringLen(v.bstrVal), 3u);
    CComVariant copy(v);
    EXPECT_NE(copy.bstrVal, v.bstrVal);
    const CComVariant& alias = copy;
    copy = alias;
    EXPECT_EQ(Text(copy.bstrVal), Text(source));
    // Assigning an int frees the string and switches the type to VT_I4.
    copy = 5;
    EXPECT_EQ(copy.vt, VT_I4);
}

TEST(CComVariant, AttachDetachAndInterfaceReferences) {
    VARIANT raw;
    raw.vt = VT_BSTR;
    raw.bstrVal = SysAllocString(L"taken");
    BSTR text = raw.bstrVal;
    CComVariant v(L"dropped");
    // Attach frees the variant's own "dropped" text, takes raw's BSTR and leaves raw as VT_EMPTY.
    EXPECT_EQ(v.Attach(&raw), S_OK);
    EXPECT_EQ(raw.vt, VT_EMPTY);
    EXPECT_EQ(v.bstrVal, text);
    // Attaching itself changes nothing and keeps the text.
    EXPECT_EQ(v.Attach(&v), S_OK);
    EXPECT_EQ(v.bstrVal, text);
    EXPECT_EQ(v.Attach(nullptr), E_INVALIDARG);

    VARIANT out;
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocString(L"freed by Detach");
    // Detach clears whatever out held before moving the value across. The variant ends up empty
    // and out now owns the text.
    EXPECT_EQ(v.Detach(&out), S_OK);
    EXPECT_EQ(out.bstrVal, text);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(VariantClear(&out), S_OK);

    Sink sink;
    {
        CComVariant object(static_cast<IDispatch*>(&sink));
        CComVariant copy(object);
        // Each VT_DISPATCH variant holds one reference: 1 from the stack plus 2.
        EXPECT_EQ(sink.refs, 3u);
        // The conversion to VT_UNKNOWN swaps the held pointer, taking one reference and dropping
        // one, so the count stays at 3.
        EXPECT_EQ(copy.ChangeType(VT_UNKNOWN), S_OK);
        EXPECT_EQ(copy.vt, VT_UNKNOWN);
        EXPECT_EQ(sink.refs, 3u);
        // A failed conversion leaves the variant as it was.
        EXPECT_EQ(object.ChangeType(VT_I4), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(object.vt, VT_DISPATCH);
    }
    EXPECT_EQ(sink.refs, 1u);
}

TEST(CComVariant, ChangeType) {
    struct Case {
        CComVariant from;
        VARTYPE to;
        HRESULT hr;
        CComVariant expected; // the value after the call, converted or not
    } cases[] = {
        {CComVariant(L" 42 "), VT_I4, S_OK, CComVariant(42)},
        {CComVariant(L"abc"), VT_I4, DISP_E_TYPEMISMATCH, CComVariant(L"abc")},
        {CComVariant(L"70000"), VT_I2, DISP_E_OVERFLOW, CComVariant(L"70000")},
        {CComVariant(7), VT_BSTR, S_OK, CComVariant(L"7")},
        {CComVariant(true), VT_I4, S_OK, CComVariant(-1)},
        {CComVariant(0), VT_BOOL, S_OK, CComVariant(false)},
        {CComVariant(L"True"), VT_BOOL, S_OK, CComVariant(true)},
        {CComVariant(L"x"), VT_BSTR, S_OK, CComVariant(L"x")},
    };
    for (Case& c : cases) {
        // Leading and trailing spaces parse. 70000 is beyond VT_I2, which gives DISP_E_OVERFLOW.
        // true becomes -1, and "True" parses to true. On failure the original value remains, which
        // the VarCmp check confirms.
        EXPECT_EQ(c.from.ChangeType(c.to), c.hr) << c.to;
        EXPECT_EQ(c.from.vt, c.expected.vt) << c.to;
        EXPECT_EQ(VarCmp(&c.from, &c.expected, LOCALE_USER_DEFAULT, 0), VARCMP_EQ) << c.to;
    }
    const CComVariant source(L"12");
    CComVariant target(L"replaced");
    // With a source given, the source is converted into the target, replacing "replaced" and
    // leaving the source untouched.
    EXPECT_EQ(target.ChangeType(VT_UI1, &source), S_OK);
    EXPECT_EQ(target.vt, VT_UI1);
    EXPECT_EQ(target.bVal, 12);
    EXPECT_EQ(source.vt, VT_BSTR);
}

TEST(BstrT, NullEmptyAndComparisons) {
    _bstr_t null, empty(L""), abc(L"abc");
    EXPECT_EQ(static_cast<const wchar_t*>(null), nullptr);
    EXPECT_TRUE(!null);
    EXPECT_NE(static_cast<const wchar_t*>(empty), nullptr);
    EXPECT_EQ(empty.length(), 0u);
    // As with CComBSTR, a null and an empty _bstr_t compare equal, and null sorts before "abc".
    EXPECT_TRUE(null == empty);
    EXPECT_TRUE(abc == _bstr_t(L"abc"));
    EXPECT_TRUE(abc != _bstr_t(L"abd"));
    EXPECT_TRUE(abc < _bstr_t(L"abd"));
    EXPECT_TRUE(null < abc);
    const wchar_t* wide = abc;
    EXPECT_STREQ(wide, L"abc");
    // The narrow view is produced on demand and is null for a null _bstr_t.
    EXPECT_STREQ(static_cast<const char*>(abc), "abc");
    EXPECT_EQ(static_cast<const char*>(null), nullptr);
    EXPECT_STREQ(static_cast<const wchar_t*>(L"<" + abc + L">"), L"<abc>");
    _bstr_t narrow("narrow");
    EXPECT_STREQ(static_cast<const wchar_t*>(narrow), L"narrow");
}

TEST(BstrT, OwnershipOfCopiesAttachAndDetach) {
    _bstr_t a(L"first");
    _bstr_t copy(a);
    EXPECT_NE(static_cast<const wchar_t*>(copy), static_cast<const wchar_t*>(a));
    BSTR mine = SysAllocString(L"still mine");
    // Assign copies, so mine still belongs to the caller and is freed here.
    a.Assign(mine); // copies: the caller keeps its BSTR
    EXPECT_NE(static_cast<const wchar_t*>(a), mine);
    EXPECT_TRUE(a == _bstr_t(L"still mine"));
    SysFreeString(mine);

    BSTR given = SysAllocString(L"given");
    a.Attach(given);
    EXPECT_EQ(static_cast<const wchar_t*>(a), given);
    BSTR back = a.Detach();
    EXPECT_EQ(back, given);
    EXPECT_TRUE(!a);
    // Passing false takes over back without copying, so taken now owns the BSTR that Detach
    // returned. Passing true makes an independent copy.
    _bstr_t taken(back, false);
    EXPECT_EQ(static_cast<const wchar_t*>(taken), back);
    _bstr_t copied(back, true);
    EXPECT_NE(static_cast<const wchar_t*>(copied), back);

    // copy() returns a new BSTR that the caller must free.
    BSTR duplicate = taken.copy();
    EXPECT_NE(duplicate, back);
    SysFreeString(duplicate);
    *taken.GetAddress() = SysAllocString(L"out parameter");
    EXPECT_TRUE(taken == _bstr_t(L"out parameter"));
    _bstr_t moved(std::move(taken));
    EXPECT_TRUE(!taken);
    moved += _bstr_t(L"!");
    EXPECT_STREQ(static_cast<const wchar_t*>(moved), L"out parameter!");
}

TEST(VariantT, ConversionsAndErrors) {
    // Text is parsed on conversion, and short widens to LONG.
    EXPECT_EQ(static_cast<LONG>(_variant_t(L"-17")), -17);
    EXPECT_EQ(static_cast<LONG>(_variant_t(short(5))), 5);
    LONG wide = _variant_t(L"123");
    EXPECT_EQ(wide, 123);
    EXPECT_TRUE(static_cast<bool>(_variant_t(L"True")));
    EXPECT_FALSE(static_cast<bool>(_variant_t(LONG(0))));
    EXPECT_TRUE(static_cast<bool>(_variant_t(LONG(2))));
    EXPECT_STREQ(static_cast<const wchar_t*>(static_cast<_bstr_t>(_variant_t(LONG(42)))), L"42");
    EXPECT_STREQ(static_cast<const wchar_t*>(_bstr_t(_variant_t(L"text"))), L"text");
    // A failed conversion throws _com_error, and Error() carries the HRESULT, here
    // DISP_E_TYPEMISMATCH.
    EXPECT_THROW(static_cast<void>(static_cast<LONG>(_variant_t(L"abc"))), _com_error);
    // 70000 does not fit in a short, so the conversion throws.
    EXPECT_THROW(static_cast<void>(static_cast<short>(_variant_t(LONG(70000)))), _com_error);
    try {
        static_cast<void>(static_cast<LONG>(_variant_t(L"abc")));
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
    }

    // Any nonzero LONG becomes VARIANT_TRUE when VT_BOOL is asked for. VT_ERROR stores the value
    // as scode, and VT_UI4 is not accepted from a LONG, so that constructor throws.
    _variant_t flag(LONG(5), VT_BOOL);
    EXPECT_EQ(flag.vt, VT_BOOL);
    EXPECT_EQ(flag.boolVal, VARIANT_TRUE);
    _variant_t error(LONG(E_FAIL), VT_ERROR);
    EXPECT_EQ(error.scode, E_FAIL);
    EXPECT_THROW(_variant_t(LONG(1), VT_UI4), _com_error);

    _variant_t null(static_cast<const wchar_t*>(nullptr));
    EXPECT_EQ(null.vt, VT_BSTR);
    EXPECT_EQ(null.bstrVal, nullptr);
    EXPECT_TRUE(!_bstr_t(null));
}

TEST(VariantT, OwnershipOfCopiesAttachAndDetach) {
    _variant_t text(L"value");
    _variant_t copy(text);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    copy = L"other";
    copy = copy.bstrVal; // its own text
    EXPECT_STREQ(copy.bstrVal, L"other");
    copy = LONG(3);
    EXPECT_EQ(copy.vt, VT_I4);

    // Detach returns the VARIANT and leaves the wrapper empty. Attach takes the value and empties
    // raw, and attaching itself keeps the text.
    VARIANT raw = text.Detach();
    EXPECT_EQ(text.vt, VT_EMPTY);
    _variant_t owner;
    owner.Attach(raw);
    EXPECT_EQ(raw.vt, VT_EMPTY);
    owner.Attach(owner);
    EXPECT_STREQ(owner.bstrVal, L"value");
    // With false, the new object takes over the VARIANT and leaves owner VT_EMPTY.
    _variant_t taken(owner.GetVARIANT(), false);
    EXPECT_EQ(owner.vt, VT_EMPTY);
    EXPECT_STREQ(taken.bstrVal, L"value");

    taken.ChangeType(VT_BSTR); // already that type: nothing happens
    // The throw leaves taken as VT_BSTR.
    EXPECT_THROW(taken.ChangeType(VT_I4), _com_error);
    EXPECT_EQ(taken.vt, VT_BSTR);

    Sink sink;
    {
        _variant_t object(static_cast<IDispatch*>(&sink));
        _variant_t second = object;
        EXPECT_EQ(sink.refs, 3u);
        // Passing false takes no reference. Detach then gives the pointer up without a Release, so
        // the count ends at 1 once object and second are gone.
        _variant_t borrowed(static_cast<IDispatch*>(&sink), false);
        borrowed.Detach();
    }
    EXPECT_EQ(sink.refs, 1u);
}
