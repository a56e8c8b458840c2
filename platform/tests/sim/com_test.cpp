// The COM runtime as the machine sees it: single-use class objects, security and proxy blankets
// recorded, table counters, failures injected, a new machine starting clean.
#include <windows.h>
#include <ole2.h>
#include <comdef.h>

#include <qv_test.h>
#include <sim/com.h>

namespace {

// The class id the tests register Factory under and then ask for through Create.
const CLSID kClsidTest = {0x7c2d1e10, 0x3333, 0x4a2b, {0x9c, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x70}};

// A class object that is also every instance it makes: CreateInstance only runs QueryInterface on
// itself, so each successful create hands back the factory and raises refs. It lives on the test's
// stack and Release never frees it, so refs can still be read after the runtime has released what
// it held. refs starts at 1 for the test's own reference.
class Factory : public IClassFactory {
public:
    // IUnknown and IClassFactory get this object plus a reference; any other interface clears *ppv
    // and answers E_NOINTERFACE.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    // The outer object is ignored. In SingleUseClassObjectServesOnce the object released after the
    // first create is this factory, which brings refs back down.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        return QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    // The count the tests compare: 1 means nothing outside the test still holds the factory.
    std::atomic<ULONG> refs{1};
};

// Each test runs inside a multithreaded apartment opened in SetUp and closed in TearDown. A test
// that loses its apartment must open one again, so that TearDown's CoUninitialize stays paired.
class ComSimTest : public SimTest {
protected:
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    // Asks for the test class as a local server. The answer shows whether a registered class
    // object still serves.
    static HRESULT Create(IUnknown** out) {
        return CoCreateInstance(kClsidTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(out));
    }
};

// ---- Compiler COM support: a raised error and the thread's error object ----

// An object whose failing calls of IDispatch (and no other interface) leave an error object.
class ReportsErrors final : public ISupportErrorInfo {
public:
    // Hands out itself without counting a reference, since AddRef and Release return fixed numbers
    // and the object lives on the test's stack.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown || riid == IID_ISupportErrorInfo ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // _com_issue_errorex asks this before taking the thread's error object. Only IID_IDispatch
    // answers S_OK; the last test relies on IID_IUnknown getting S_FALSE.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IID_IDispatch ? S_OK : S_FALSE;
    }
};

// Leaves an error object with the description on the calling thread.
void LeaveErrorObject(const wchar_t* description) {
    ICreateErrorInfo* create = nullptr;
    // ASSERT_EQ returns from this void function on failure, so create is never used when
    // CreateErrorInfo fails.
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    // The fixed source that the raised-error test expects back from Source().
    create->SetSource(const_cast<LPOLESTR>(L"Radio"));
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // SetErrorInfo keeps its own reference, so releasing both local pointers afterwards still
    // leaves the object on the thread.
    EXPECT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    create->Release();
}

} // namespace

// A single-use registration serves one creation. The second create fails as unregistered, yet the
// registration still counts until it is revoked.
TEST_F(ComSimTest, SingleUseClassObjectServesOnce) {
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidTest, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie),
              S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(Create(&object), S_OK);
    object->Release();
    EXPECT_EQ(Create(&object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(sim::RegisteredClassObjectCount(), 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(sim::RegisteredClassObjectCount(), 0u);
    // 1 shows that revoking dropped every reference the runtime had taken on the factory.
    EXPECT_EQ(factory.refs, 1u);
}

// REGCLS_SUSPENDED keeps the class object out of reach: creation fails as unregistered until
// CoResumeClassObjects makes it visible.
TEST_F(ComSimTest, SuspendedClassObjectWaitsForResume) {
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidTest, &factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
              S_OK);
    IUnknown* object = nullptr;
    EXPECT_EQ(Create(&object), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(CoResumeClassObjects(), S_OK);
    ASSERT_EQ(Create(&object), S_OK);
    object->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ComSimTest, NewMachineDropsRegistrationsAndTableEntries) {
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidTest, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)),
        S_OK);
    DWORD gitCookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(&factory, IID_IClassFactory, &gitCookie), S_OK);
    EXPECT_EQ(sim::GitEntryCount(), 1u);
    // 3 counts the test's own reference, one held by the registration and one held by the table
    // entry.
    EXPECT_EQ(factory.refs, 3u);
    {
        // Constructing another machine empties the table and the registrations. It also releases
        // their references, so refs falls back to 1.
        sim::TestMachine next;
        EXPECT_EQ(sim::GitEntryCount(), 0u);
        EXPECT_EQ(sim::RegisteredClassObjectCount(), 0u);
        EXPECT_EQ(factory.refs, 1u);
        // The apartment of this thread belonged to the old machine.
        IUnknown* object = nullptr;
        // The apartment does not carry over, so this thread counts as uninitialized until it
        // initializes again on the new machine.
        EXPECT_EQ(Create(&object), CO_E_NOTINITIALIZED);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }
    // Opens an apartment again after the inner machine's scope, so that TearDown has one to close.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); // balanced by TearDown
}

TEST_F(ComSimTest, SecurityAndProxyBlanketsAreRecorded) {
    // Nothing is recorded before CoInitializeSecurity. Afterwards the levels it was given can be
    // read back.
    EXPECT_FALSE(sim::ComSecuritySettings().has_value());
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    auto settings = sim::ComSecuritySettings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->authnLevel, static_cast<uint32_t>(RPC_C_AUTHN_LEVEL_CONNECT));
    EXPECT_EQ(settings->impLevel, static_cast<uint32_t>(RPC_C_IMP_LEVEL_IMPERSONATE));

    // Any interface pointer will do as the proxy here; the record keeps the pointer itself for
    // comparison.
    Factory proxy;
    EXPECT_EQ(CoSetProxyBlanket(&proxy, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    EXPECT_EQ(CoSetProxyBlanket(nullptr, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_INVALIDARG);
    // Only accepted calls are recorded. The null proxy was refused with E_INVALIDARG, so one entry
    // remains.
    auto blankets = sim::ProxyBlanketCalls();
    ASSERT_EQ(blankets.size(), 1u);
    EXPECT_EQ(blankets[0].proxy, &proxy);
    EXPECT_EQ(blankets[0].authnSvc, static_cast<uint32_t>(RPC_C_AUTHN_WINNT));
    EXPECT_EQ(blankets[0].authnLevel, static_cast<uint32_t>(RPC_C_AUTHN_LEVEL_CALL));
}

TEST_F(ComSimTest, InjectedFailuresAreAnswered) {
    // The next CoCreateInstance answers E_OUTOFMEMORY once and leaves the out pointer null. The
    // call after it succeeds as usual.
    sim::FailCall("CoCreateInstance", 1, static_cast<uint32_t>(E_OUTOFMEMORY));
    IGlobalInterfaceTable* git = nullptr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)),
        E_OUTOFMEMORY);
    EXPECT_EQ(git, nullptr);
    ASSERT_EQ(
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)),
        S_OK);
    Factory factory;
    DWORD cookie = 0;
    sim::FailCall("RegisterInterfaceInGlobal", 1, static_cast<uint32_t>(E_FAIL));
    EXPECT_EQ(git->RegisterInterfaceInGlobal(&factory, IID_IUnknown, &cookie), E_FAIL);
    // A refused registration takes no reference on the factory.
    EXPECT_EQ(factory.refs, 1u);
    sim::FailCall("CoInitializeEx", 1, static_cast<uint32_t>(E_UNEXPECTED));
    // The injected code is answered even though SetUp already opened an apartment on this thread.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_UNEXPECTED);
}

TEST_F(ComSimTest, ARaisedErrorCarriesTheErrorObjectOfAnInterfaceThatLeavesOne) {
    ReportsErrors object;
    LeaveErrorObject(L"The radio is busy.");
    try {
        // _com_issue_errorex throws a _com_error. It takes the thread's error object only when the
        // object reports error info for the given interface.
        _com_issue_errorex(E_FAIL, &object, IID_IDispatch);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_FAIL);
        EXPECT_STREQ(static_cast<const wchar_t*>(e.Description()), L"The radio is busy.");
        EXPECT_STREQ(static_cast<const wchar_t*>(e.Source()), L"Radio");
        // The copy keeps the description, so the error object travels with copies of the
        // exception.
        _com_error copy = e;
        EXPECT_STREQ(static_cast<const wchar_t*>(copy.Description()), L"The radio is busy.");
    }
    // For an interface that leaves none, the thread's error object is not taken.
    LeaveErrorObject(L"Someone else's.");
    try {
        // ReportsErrors answers S_FALSE for IID_IUnknown, so the description stays empty even
        // though an error object was set.
        _com_issue_errorex(E_FAIL, &object, IID_IUnknown);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Description().length(), 0u);
    }
    // Clears the error object left by the second raise, so that it does not reach later code on
    // this thread.
    SetErrorInfo(0, nullptr);
}
