// Type libraries and the type-library marshaller: a library's type information (attributes, functions and
// their slots, names), late binding through ITypeInfo and ATL's IDispatchImpl, and automation interfaces
// of an object in another process of the machine reached through proxies made from their type information:
// every argument kind crosses, outputs come back only from an answer of the callee, failed, held and
// disconnected calls, a callee that ends mid-call, and references back to zero.
#include <windows.h>
#include <atlbase.h>
#include <atlcom.h>
#include <oleauto.h>

#include <sim/com.h>
#include <sim/process.h>
#include <sim/programs.h>

#include "qv_test.h"
#include "qv_typelib.h"

#include <atomic>
#include <cwctype>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Parsed by RegisterTestTypeLibrary. The number after method becomes the member id, for example 3
// for Variants, and a trailing quoted string becomes the documentation. IGauge derives from
// IUnknown, so its five methods fill slots 3 to 7 of an 8-slot vtable. IMeter is dual, so Read
// sits in slot 7, after IDispatch's slots.
constexpr char kLibrary[] =
    "# The test's library\n"
    "library {5F0C0D3A-9B1E-4C51-8E0B-2B7A1D4E6F01} 1.0 \"Marshal Test Library\"\n"
    "interface {5F0C0D3A-9B1E-4C51-8E0B-2B7A1D4E6F02} IGauge oleautomation : IUnknown \"IGauge Interface\"\n"
    "method 1 HRESULT Scalars([in] LONG a, [in] SHORT b, [in] BYTE c, [in] DOUBLE d, [in] LONGLONG e, "
    "[in] VARIANT_BOOL f, [out] DOUBLE* sum)\n"
    "method 2 HRESULT Texts([in] BSTR text, [out] BSTR* upper, [in, out] BSTR* both)\n"
    "method 3 HRESULT Variants([in] VARIANT value, [in] VARIANT* pointed, [in, out] VARIANT* both, "
    "[out] VARIANT* copy)\n"
    "method 4 HRESULT Refuse([in, out] LONG* kept, [out] LONG* value)\n"
    "method 5 HRESULT Wait([out] LONG* value)\n"
    "interface {5F0C0D3A-9B1E-4C51-8E0B-2B7A1D4E6F03} IMeter dual \"IMeter Interface\"\n"
    "method 1 HRESULT Read([in] ULONG scale, [out, retval] ULONG* value) \"method Read\"\n"
    "method 2 HRESULT Bytes([in] ULONG size, [in, out] VARIANT* data)\n";

// Matches the GUID on the library line. kGaugeClsid is not a library id, so the library lookup
// test uses it as an id that is not registered.
constexpr GUID kLibid = {0x5F0C0D3A, 0x9B1E, 0x4C51, {0x8E, 0x0B, 0x2B, 0x7A, 0x1D, 0x4E, 0x6F, 0x01}};
constexpr CLSID kGaugeClsid = {0x5F0C0D3A, 0x9B1E, 0x4C51, {0x8E, 0x0B, 0x2B, 0x7A, 0x1D, 0x4E, 0x6F, 0x10}};

} // namespace

// Declared in the library's order, because proxies built from the type information call each
// method by its slot.
struct IGauge : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Scalars(LONG a, SHORT b, BYTE c, DOUBLE d, LONGLONG e, VARIANT_BOOL f,
                                              DOUBLE* sum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Texts(BSTR text, BSTR* upper, BSTR* both) = 0;
    virtual HRESULT STDMETHODCALLTYPE Variants(VARIANT value, VARIANT* pointed, VARIANT* both,
                                               VARIANT* copy) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refuse(LONG* kept, LONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Wait(LONG* value) = 0;
};
QV_UUID(IGauge, "5F0C0D3A-9B1E-4C51-8E0B-2B7A1D4E6F02");

// Deriving from IDispatch puts Read and Bytes after IDispatch's seven slots, as the dual entry in
// the library describes.
struct IMeter : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Read(ULONG scale, ULONG* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE Bytes(ULONG size, VARIANT* data) = 0;
};
QV_UUID(IMeter, "5F0C0D3A-9B1E-4C51-8E0B-2B7A1D4E6F03");

namespace {

// What the object saw of its last call.
struct Seen {
    std::mutex lock;
    // The address of the BSTR the callee received, compared with the caller's pointer to show that
    // the callee got its own copy.
    BSTR textPointer = nullptr;
    // Shows which process ran the method.
    DWORD processId = 0;
    std::wstring text;
};
Seen g_seen;
// Set by the fixture to let a Wait call return. g_waiting counts Wait calls that have started, so
// a test knows a call is running in the server.
HANDLE g_waitRelease = nullptr;
std::atomic<int> g_waiting{0};

// One object serves both interfaces. IDispatchImpl answers IMeter's IDispatch methods from the
// registered library's type information for IMeter.
class Gauge final : public IGauge, public ATL::IDispatchImpl<IMeter, &__uuidof(IMeter), &kLibid> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // IUnknown maps to the IGauge side and IDispatch to the IMeter side, so each interface id
        // gives the same pointer on every query.
        if (riid == IID_IUnknown || riid == __uuidof(IGauge))
            *ppv = static_cast<IGauge*>(this);
        else if (riid == __uuidof(IMeter) || riid == IID_IDispatch)
            *ppv = static_cast<IMeter*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The count starts at 1 for the creator, which releases it after handing the object out by
    // QueryInterface.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    // Example: (1, 20, 3, 0.5, 2^40, VARIANT_TRUE) gives 1024.5 + 2^40; any f other than
    // VARIANT_TRUE adds nothing.
    HRESULT STDMETHODCALLTYPE Scalars(LONG a, SHORT b, BYTE c, DOUBLE d, LONGLONG e, VARIANT_BOOL f,
                                      DOUBLE* sum) override {
        Note(nullptr);
        if (!sum)
            return E_POINTER;
        *sum = a + b + c + d + static_cast<DOUBLE>(e) + (f == VARIANT_TRUE ? 1000 : 0);
        return S_OK;
    }
    // upper receives text in upper case. both becomes its old text, a plus sign and then text, so
    // "old" with "abc" gives "old+abc", and the old string is freed. A null BSTR counts as empty.
    HRESULT STDMETHODCALLTYPE Texts(BSTR text, BSTR* upper, BSTR* both) override {
        Note(text);
        if (!upper || !both)
            return E_POINTER;
        std::wstring up(text ? text : L"");
        for (wchar_t& ch : up)
            ch = static_cast<wchar_t>(std::towupper(ch));
        *upper = SysAllocString(up.c_str());
        std::wstring joined = std::wstring(*both ? *both : L"") + L"+" + (text ? text : L"");
        SysFreeString(*both);
        *both = SysAllocString(joined.c_str());
        return S_OK;
    }
    // copy arrives unset, so it is initialised before VariantCopy, which clears its destination
    // first. copy gets a copy of the pointed value, and both gets a copy of value. A failure of
    // the first copy skips the second.
    HRESULT STDMETHODCALLTYPE Variants(VARIANT value, VARIANT* pointed, VARIANT* both,
                                       VARIANT* copy) override {
        Note(value.vt == VT_BSTR ? value.bstrVal : nullptr);
        if (!pointed || !both || !copy)
            return E_POINTER;
        VariantInit(copy);
        HRESULT hr = VariantCopy(copy, pointed);
        if (SUCCEEDED(hr))
            hr = VariantCopy(both, &value);
        return hr;
    }
    // Writes both outputs and then fails, so the caller can check that outputs written before a
    // failure still come back.
    HRESULT STDMETHODCALLTYPE Refuse(LONG* kept, LONG* value) override {
        Note(nullptr);
        *kept = 99;
        *value = 7;
        return E_ACCESSDENIED;
    }
    // Counts itself in g_waiting, then blocks for up to 30 s until the fixture sets g_waitRelease.
    // After that it writes 5.
    HRESULT STDMETHODCALLTYPE Wait(LONG* value) override {
        ++g_waiting;
        WaitForSingleObject(g_waitRelease, 30000);
        *value = 5;
        return S_OK;
    }
    // Returns 21 times scale, so 2 gives 42 and 3 gives 63. A scale of 0 is refused with
    // E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE Read(ULONG scale, ULONG* value) override {
        if (!value)
            return E_POINTER;
        if (scale == 0)
            return E_INVALIDARG;
        *value = 21 * scale;
        return S_OK;
    }
    // Clears whatever data held, then replaces it with a byte array of size elements holding 1, 2,
    // ... size.
    HRESULT STDMETHODCALLTYPE Bytes(ULONG size, VARIANT* data) override {
        if (!data)
            return E_POINTER;
        VariantClear(data);
        data->vt = VT_ARRAY | VT_UI1;
        data->parray = SafeArrayCreateVector(VT_UI1, 0, size);
        for (ULONG i = 0; i < size; ++i)
            static_cast<BYTE*>(data->parray->pvData)[i] = static_cast<BYTE>(i + 1);
        return S_OK;
    }

private:
    // Records the text, its pointer and the current process under the lock, replacing what the
    // previous call left there.
    static void Note(BSTR text) {
        std::lock_guard guard(g_seen.lock);
        g_seen.textPointer = text;
        g_seen.text = text ? text : L"";
        g_seen.processId = GetCurrentProcessId();
    }
    std::atomic<ULONG> m_refs{1};
};

// Lives on ServerProgram's stack, so AddRef and Release keep no count.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The new object starts with one reference, QueryInterface adds the caller's, and Release
    // drops the creation reference. On success the caller holds the only reference; on a refused
    // interface the object is deleted.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* gauge = new Gauge;
        HRESULT hr = gauge->QueryInterface(riid, ppv);
        gauge->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// BindProgram ties this image path to ServerProgram, so a launch of the path runs it as a process
// of the machine.
constexpr const wchar_t* kServerImage = L"C:\\Program Files\\Qv\\Gauge.exe";
// g_ready is set once the class is registered. g_stop tells the server to revoke the class and
// end.
HANDLE g_ready = nullptr;
HANDLE g_stop = nullptr;

// The server: a process of the machine that serves the gauge's class until told to stop.
std::uint32_t ServerProgram() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Factory factory;
    DWORD cookie = 0;
    // REGCLS_MULTIPLEUSE lets every activation use this factory. Registering before g_ready is set
    // means StartServer's wait guarantees that Create can find the class.
    CoRegisterClassObject(kGaugeClsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    SetEvent(g_ready);
    WaitForSingleObject(g_stop, INFINITE);
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

class TypeLibMarshal : public SimTest {
protected:
    // The library is registered before any type information is asked for. All three events are
    // manual-reset, so one SetEvent releases every waiter. The baseline object count is taken
    // after this thread joins the apartment, so tests compare against a settled value.
    void SetUp() override {
        RegisterTestTypeLibrary(kLibrary);
        g_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_waitRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_waiting = 0;
        sim::BindProgram(kServerImage, &ServerProgram);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        m_baseline = sim::LiveComObjectCount();
    }
    void TearDown() override {
        // Held Wait calls are released and the server is told to stop before its process is waited
        // on; otherwise the wait could run out its 10 s.
        SetEvent(g_waitRelease);
        SetEvent(g_stop);
        if (m_server) {
            WaitForSingleObject(m_server, 10000);
            CloseHandle(m_server);
        }
        CoUninitialize();
        for (HANDLE h : {g_ready, g_stop, g_waitRelease})
            CloseHandle(h);
    }
    // Quotes the image path as the command line; CreateProcessW receives a writable buffer through
    // line.data(). The wait on g_ready guarantees the class is registered before the call returns.
    // The returned process id is what the sim calls take to name the server.
    DWORD StartServer() {
        std::wstring line = std::wstring(L"\"") + kServerImage + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &info));
        CloseHandle(info.hThread);
        m_server = info.hProcess;
        EXPECT_EQ(WaitForSingleObject(g_ready, 10000), WAIT_OBJECT_0);
        return info.dwProcessId;
    }
    // CLSCTX_LOCAL_SERVER only, so the object comes from the server process and is reached through
    // a proxy.
    template <class I> CComPtr<I> Create() {
        CComPtr<I> object;
        EXPECT_EQ(CoCreateInstance(kGaugeClsid, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(I),
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        return object;
    }

    HANDLE m_server = nullptr;
    long m_baseline = 0;
};

} // namespace

// IGauge has 5 functions in 8 slots. IMeter's own type information is the dispatch side, and index
// -1 of GetRefTypeOfImplType leads to its vtable side, where Read has member id 1 at slot 7.
// GetNames gives the method and then its parameters. GetIDsOfNames ignores case, gives a parameter
// its index, here 0 for scale, and sets MEMBERID_NIL for a name it does not know.
TEST_F(TypeLibMarshal, TheLibraryDescribesEachInterfaceItsKindSlotsAndNames) {
    CComPtr<ITypeLib> library;
    ASSERT_EQ(LoadRegTypeLib(kLibid, 1, 0, 0, &library), S_OK);
    EXPECT_EQ(library->GetTypeInfoCount(), 2u);
    CComPtr<ITypeInfo> gauge, meter, meterVtable;
    ASSERT_EQ(library->GetTypeInfoOfGuid(__uuidof(IGauge), &gauge), S_OK);
    ASSERT_EQ(library->GetTypeInfoOfGuid(__uuidof(IMeter), &meter), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(gauge->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    EXPECT_EQ(attr->cFuncs, 5);
    EXPECT_EQ(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION, TYPEFLAG_FOLEAUTOMATION);
    EXPECT_EQ(attr->cbSizeVft, 8 * sizeof(void*));
    gauge->ReleaseTypeAttr(attr);
    // A dual interface's GUID names its dispatch side; its vtable side follows IDispatch's slots.
    ASSERT_EQ(meter->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_EQ(attr->wTypeFlags & TYPEFLAG_FDUAL, TYPEFLAG_FDUAL);
    meter->ReleaseTypeAttr(attr);
    HREFTYPE ref = 0;
    ASSERT_EQ(meter->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
    ASSERT_EQ(meter->GetRefTypeInfo(ref, &meterVtable), S_OK);
    FUNCDESC* func = nullptr;
    ASSERT_EQ(meterVtable->GetFuncDesc(0, &func), S_OK);
    EXPECT_EQ(func->memid, 1);
    EXPECT_EQ(func->oVft, static_cast<SHORT>(7 * sizeof(void*)));
    EXPECT_EQ(func->cParams, 2);
    EXPECT_EQ(func->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
    EXPECT_EQ(func->lprgelemdescParam[1].tdesc.vt, VT_PTR);
    EXPECT_EQ(func->lprgelemdescParam[1].tdesc.lptdesc->vt, VT_UI4);
    meterVtable->ReleaseFuncDesc(func);
    BSTR names[3] = {};
    UINT count = 0;
    ASSERT_EQ(meterVtable->GetNames(1, names, 3, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(names[0], L"Read");
    EXPECT_STREQ(names[1], L"scale");
    for (BSTR& name : names)
        SysFreeString(name);
    BSTR doc = nullptr;
    ASSERT_EQ(meterVtable->GetDocumentation(1, nullptr, &doc, nullptr, nullptr), S_OK);
    EXPECT_STREQ(doc, L"method Read");
    SysFreeString(doc);
    LPOLESTR wanted[] = {const_cast<LPOLESTR>(L"READ"), const_cast<LPOLESTR>(L"Scale")};
    MEMBERID ids[2] = {};
    EXPECT_EQ(meter->GetIDsOfNames(wanted, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 0);
    LPOLESTR unknown = const_cast<LPOLESTR>(L"Write");
    EXPECT_EQ(meter->GetIDsOfNames(&unknown, 1, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], MEMBERID_NIL);
}

// The library is found only by its own id and major version 1: version 2, or the class id, is not
// registered.
TEST_F(TypeLibMarshal, ALibraryIsFoundByItsLibidAndMajorVersion) {
    CComPtr<ITypeLib> library;
    EXPECT_EQ(LoadRegTypeLib(kLibid, 2, 0, 0, &library), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(LoadRegTypeLib(kGaugeClsid, 1, 0, 0, &library), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(LoadRegTypeLib(kLibid, 1, 0, 0, &library), S_OK);
}

TEST_F(TypeLibMarshal, IDispatchImplAnswersNamesAndInvokesTheVtableThroughTheTypeInformation) {
    CComPtr<IMeter> meter;
    {
        // The object is made in this process. The query adds meter's reference, and Release drops
        // the creation reference, so meter holds the only one.
        auto* gauge = new Gauge;
        gauge->QueryInterface(__uuidof(IMeter), reinterpret_cast<void**>(&meter));
        gauge->Release();
    }
    UINT infos = 0;
    EXPECT_EQ(meter->GetTypeInfoCount(&infos), S_OK);
    EXPECT_EQ(infos, 1u);
    LPOLESTR name = const_cast<LPOLESTR>(L"Read");
    DISPID id = 0;
    ASSERT_EQ(meter->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
    // A text argument is coerced to the parameter's ULONG; the retval becomes the result.
    CComVariant scale(L"2"), result;
    // The text "2" is coerced to ULONG 2, and Read gives 21 * 2 = 42 as a VT_UI4 result.
    DISPPARAMS params{&scale, nullptr, 1, 0};
    EXPECT_EQ(meter->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_UI4);
    EXPECT_EQ(result.ulVal, 42u);
    // A failing method answers DISP_E_EXCEPTION with its HRESULT.
    CComVariant zero(0);
    params.rgvarg = &zero;
    EXCEPINFO excep{};
    EXPECT_EQ(meter->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep, nullptr),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, E_INVALIDARG);
    // Wrong counts, unknown members and arguments that cannot become the parameter's type.
    params.cArgs = 0;
    EXPECT_EQ(meter->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(meter->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    CComVariant text(L"many");
    params.rgvarg = &text;
    params.cArgs = 1;
    // argErr starts at 9 so that the 0 reported for the only argument is a real answer.
    UINT argErr = 9;
    EXPECT_EQ(meter->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 0u);
    // An [in, out] VARIANT is reached through a by-reference argument.
    CComVariant bytes;
    // DISPPARAMS lists arguments last first, so args[1] is size 3 and args[0] is the by-reference
    // data that Bytes replaces with a 3-byte array.
    VARIANT args[2];
    args[1].vt = VT_UI4;
    args[1].ulVal = 3;
    args[0].vt = VT_BYREF | VT_VARIANT;
    args[0].pvarVal = &bytes;
    DISPPARAMS two{args, nullptr, 2, 0};
    EXPECT_EQ(meter->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &two, nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(bytes.parray->rgsabound[0].cElements, 3u);
}

TEST_F(TypeLibMarshal, EveryArgumentKindCrossesAsACopyAndOutputsComeBack) {
    // Each call below runs in the server, and the record shows the server's process id.
    const DWORD server = StartServer();
    {
        CComPtr<IGauge> gauge = Create<IGauge>();
        ASSERT_TRUE(gauge);
        DOUBLE sum = 0;
        EXPECT_EQ(gauge->Scalars(1, 20, 3, 0.5, 1LL << 40, VARIANT_TRUE, &sum), S_OK);
        EXPECT_DOUBLE_EQ(sum, 1 + 20 + 3 + 0.5 + static_cast<double>(1LL << 40) + 1000);
        {
            std::lock_guard guard(g_seen.lock);
            EXPECT_EQ(g_seen.processId, server);
        }
        CComBSTR text(L"abc"), upper, both(L"old");
        EXPECT_EQ(gauge->Texts(text, &upper, &both), S_OK);
        EXPECT_STREQ(upper, L"ABC");
        EXPECT_STREQ(both, L"old+abc");
        {
            std::lock_guard guard(g_seen.lock);
            EXPECT_EQ(g_seen.text, L"abc");
            // The caller's BSTR pointer is compared with the one the callee recorded.
            EXPECT_NE(g_seen.textPointer, text.m_str); // the callee got a copy of its own
        }
        CComVariant value(L"by value"), pointed, inOut(5), copy;
        pointed.vt = VT_ARRAY | VT_UI1;
        pointed.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
        static_cast<BYTE*>(pointed.parray->pvData)[1] = 0xAB;
        // Left uninitialised on purpose: the proxy must not read or free what an [out] VARIANT
        // holds on the way in.
        VARIANT out; // an [out] VARIANT starts unset
        EXPECT_EQ(gauge->Variants(value, &pointed, &inOut, &out), S_OK);
        EXPECT_EQ(inOut.vt, VT_BSTR);
        EXPECT_STREQ(inOut.bstrVal, L"by value");
        ASSERT_EQ(out.vt, VT_ARRAY | VT_UI1);
        // The returned array is a separate array carrying the same byte 0xAB at index 1.
        EXPECT_NE(out.parray, pointed.parray);
        EXPECT_EQ(static_cast<BYTE*>(out.parray->pvData)[1], 0xAB);
        VariantClear(&out);
        // Each call is recorded with its interface, method and member id.
        const auto calls = sim::CallsInto(server);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().method, "IGauge::Variants");
        EXPECT_EQ(calls.back().dispid, 3);
        EXPECT_EQ(calls.back().arguments.size(), 3u); // the [in] and [in, out] values
    }
    // Once the proxies are released at the end of the block, the count of live COM objects is back
    // at the baseline.
    EXPECT_EQ(sim::LiveComObjectCount(), m_baseline);
}

TEST_F(TypeLibMarshal, OutputsComeFromTheCalleesAnswerAndFromNothingElse) {
    const DWORD server = StartServer();
    CComPtr<IGauge> gauge = Create<IGauge>();
    ASSERT_TRUE(gauge);
    // The callee's failure: what it left in the outputs comes back with it.
    LONG kept = 1, value = 0;
    // A failing callee's outputs still come back: kept 99 and value 7 with E_ACCESSDENIED.
    EXPECT_EQ(gauge->Refuse(&kept, &value), E_ACCESSDENIED);
    EXPECT_EQ(kept, 99);
    EXPECT_EQ(value, 7);
    // A call that never reached the callee: an [out] is empty, an [in, out] stays as it was.
    sim::FailCallsInto(server, RPC_E_DISCONNECTED, 1);
    kept = 1;
    value = 3;
    EXPECT_EQ(gauge->Refuse(&kept, &value), RPC_E_DISCONNECTED);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(value, 0);
    // A method failed by name, wherever it is served.
    sim::FailCallsOf("IGauge::Refuse", RPC_E_SERVERCALL_RETRYLATER);
    EXPECT_EQ(gauge->Refuse(&kept, &value), RPC_E_SERVERCALL_RETRYLATER);
    DOUBLE sum = 0;
    EXPECT_EQ(gauge->Scalars(1, 1, 1, 1, 1, VARIANT_FALSE, &sum), S_OK);
    sim::FailCallsOf("IGauge::Refuse", 0);
    EXPECT_EQ(gauge->Refuse(&kept, &value), E_ACCESSDENIED);
}

TEST_F(TypeLibMarshal, AHeldCallWaitsAndACalleeThatEndsMidCallAnswersDisconnected) {
    const DWORD server = StartServer();
    CComPtr<IGauge> gauge = Create<IGauge>();
    ASSERT_TRUE(gauge);
    // Held: the call waits in the caller's process until released.
    sim::HoldCallsInto(server);
    std::atomic<HRESULT> held{E_PENDING};
    DOUBLE sum = 0;
    std::thread caller([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        held = gauge->Scalars(1, 0, 0, 0, 0, VARIANT_FALSE, &sum);
        CoUninitialize();
    });
    while (sim::HeldCallsInto(server) == 0)
        Sleep(1);
    EXPECT_EQ(held.load(), E_PENDING);
    sim::ReleaseCallsInto(server);
    caller.join();
    EXPECT_EQ(held.load(), S_OK);
    EXPECT_DOUBLE_EQ(sum, 1);
    // The callee's process ends while a call runs there: the caller is answered at once, its output empty.
    LONG value = 42;
    std::atomic<HRESULT> cut{E_PENDING};
    std::thread waiter([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        cut = gauge->Wait(&value);
        CoUninitialize();
    });
    // Spins until Wait is running in the server, so the process is ended mid-call.
    while (g_waiting.load() == 0)
        Sleep(1);
    TerminateProcess(m_server, 1);
    waiter.join();
    EXPECT_EQ(cut.load(), RPC_E_DISCONNECTED);
    // The [out] comes back empty, not the 42 it held on the way in.
    EXPECT_EQ(value, 0);
    SetEvent(g_waitRelease); // the call still running there ends by itself and touches nothing of ours
    // The proxy stays disconnected, so a new call fails at once as well.
    EXPECT_EQ(gauge->Wait(&value), RPC_E_DISCONNECTED);
}

TEST_F(TypeLibMarshal, ADualInterfaceCrossesWithItsDispatchSideAndRefusesInterfacesInVariants) {
    const DWORD server = StartServer();
    {
        // IMeter is asked for directly; the factory's QueryInterface maps it to the object's
        // IMeter side. Read(3) gives 21 * 3 = 63.
        CComPtr<IMeter> meter = Create<IMeter>();
        ASSERT_TRUE(meter);
        ULONG value = 0;
        EXPECT_EQ(meter->Read(3, &value), S_OK);
        EXPECT_EQ(value, 63u);
        // Late binding through the proxy's IDispatch slots reaches the object's IDispatchImpl.
        LPOLESTR name = const_cast<LPOLESTR>(L"Read");
        DISPID id = 0;
        ASSERT_EQ(meter->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
        EXPECT_EQ(id, 1);
        CComVariant scale(1), result;
        // The proxy's IDispatch slots reach the object's IDispatchImpl, so scale 1 gives 21.
        DISPPARAMS params{&scale, nullptr, 1, 0};
        EXPECT_EQ(meter->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
        EXPECT_EQ(result.ulVal, 21u);
        // The type information is the registered library's, read here.
        CComPtr<ITypeInfo> info;
        EXPECT_EQ(meter->GetTypeInfo(0, 0, &info), S_OK);
        // An [in, out] VARIANT comes back replaced.
        CComVariant bytes(L"replaced");
        // The BSTR that came in is replaced by a 4-byte array.
        EXPECT_EQ(meter->Bytes(4, &bytes), S_OK);
        ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
        EXPECT_EQ(bytes.parray->rgsabound[0].cElements, 4u);
        // An interface pointer inside a VARIANT does not cross here: refused, nothing reaches the callee, and
        // the [out] VARIANT comes back empty as after any call without an answer.
        CComPtr<IGauge> gauge;
        ASSERT_EQ(meter->QueryInterface(__uuidof(IGauge), reinterpret_cast<void**>(&gauge)), S_OK);
        CComVariant object(static_cast<IUnknown*>(gauge.p));
        CComVariant pointed(1), inOut(2);
        VARIANT copy;
        // Set to a value before the call, so that its later VT_EMPTY shows the proxy emptied the
        // [out].
        copy.vt = VT_I4; // what an unset [out] VARIANT may hold
        copy.lVal = 7;
        const std::size_t callsBefore = sim::CallsInto(server).size();
        // The interface inside value is refused with DISP_E_BADVARTYPE. The [out] comes back
        // empty, the [in, out] keeps its 2, and no call is recorded into the server.
        EXPECT_EQ(gauge->Variants(object, &pointed, &inOut, &copy), DISP_E_BADVARTYPE);
        EXPECT_EQ(copy.vt, VT_EMPTY);
        EXPECT_EQ(inOut.lVal, 2);
        EXPECT_EQ(sim::CallsInto(server).size(), callsBefore);
    }
    // Every proxy, including the IGauge one queried from the meter, is gone after the block, so
    // the count is back at the baseline.
    EXPECT_EQ(sim::LiveComObjectCount(), m_baseline);
}
