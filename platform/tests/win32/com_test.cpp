// The COM runtime: apartments, activation, class objects, the Global Interface Table, task memory.
#include <windows.h>
#include <ole2.h>
#include <comdef.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Registered by several tests through CoRegisterClassObject; the ProgID test writes its braced
// text into the registry.
const CLSID kClsidTest = {0x5a3b1c10, 0x1111, 0x4a2b, {0x9c, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}};
// Never registered, so activating it gives REGDB_E_CLASSNOTREG.
const CLSID kClsidMissing = {0x5a3b1c10, 0x2222, 0x4a2b, {0x9c, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};

// Runs `body` on a thread of its own and waits for it.
template <class F> void OnThread(F body) {
    // A new thread starts with COM uninitialised, so each body chooses its own model; the join
    // keeps references captured by the body valid while it runs.
    std::thread thread(body);
    thread.join();
}

// A plain object with an observable reference count; optionally runnable.
class Thing : public IRunnableObject {
public:
    // Lives on the stack and Release never deletes it, so refs can be read afterwards: a count
    // back at 1 means every reference handed out was released.
    explicit Thing(bool runnable = false) : m_runnable(runnable) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // IRunnableObject is offered only when constructed runnable; a plain Thing answers only
        // IUnknown, which is how OleRun and the Global Interface Table meet an object lacking the
        // interface.
        if (riid == IID_IUnknown || (m_runnable && riid == IID_IRunnableObject)) {
            *ppv = static_cast<IRunnableObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Run(LPBINDCTX) override {
        ++runs;
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE IsRunning() override { return runs > 0; }
    HRESULT STDMETHODCALLTYPE LockRunning(BOOL, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetContainedObject(BOOL) override { return S_OK; }

    std::atomic<ULONG> refs{1};
    int runs = 0;

private:
    bool m_runnable;
};

// A class object that hands out one shared Thing and counts its requests.
class Factory : public IClassFactory {
public:
    // Every CreateInstance hands out the same member thing, so tests can compare the activated
    // pointer with &factory.thing.
    explicit Factory(bool runnableThing = false) : thing(runnableThing) {}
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
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // Counted before the aggregation check, so a refused aggregation is counted too.
        ++created;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return thing.QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    std::atomic<ULONG> refs{1};
    int created = 0;
    Thing thing;
};

// Keeps COM initialised on the test's thread.
class ComTest : public ::testing::Test {
protected:
    // Each ComTest runs in the multithreaded apartment on the test's thread; TearDown balances the
    // initialisation.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

} // namespace

TEST(CoInitialize, CountsPerThreadAndRefusesTheOtherModel) {
    // Each row runs on a fresh thread: a second call in the same model gives S_FALSE and must be
    // balanced, while the other model gives RPC_E_CHANGED_MODE and counts nothing.
    // COINIT_DISABLE_OLE1DDE leaves the model apartment-threaded, so the last row behaves like the
    // first.
    struct Case {
        DWORD first, second;
        HRESULT expectSecond;
    } cases[] = {
        {COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_FALSE},
        {COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_FALSE},
        {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
        {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
        {COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, COINIT_APARTMENTTHREADED, S_FALSE},
    };
    for (const Case& c : cases) {
        OnThread([&] {
            EXPECT_EQ(CoInitializeEx(nullptr, c.first), S_OK);
            HRESULT second = CoInitializeEx(nullptr, c.second);
            EXPECT_EQ(second, c.expectSecond);
            // Only a successful second call added to the thread's count.
            if (SUCCEEDED(second))
                CoUninitialize();
            CoUninitialize();
            // Balanced: the thread may choose again.
            EXPECT_EQ(CoInitializeEx(nullptr, c.second), S_OK);
            CoUninitialize();
        });
    }
}

// CoInitialize(nullptr) picks the single-threaded apartment, so the multithreaded one is refused
// afterwards; two successes need two CoUninitialize calls.
TEST(CoInitialize, CoInitializeIsApartmentThreaded) {
    OnThread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    });
}

// The inner thread joins the multithreaded apartment while the outer one is apartment-threaded;
// the outer S_FALSE shows the inner choice did not touch the outer count.
TEST(CoInitialize, ThreadsCountIndependently) {
    OnThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        OnThread([] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            CoUninitialize();
        });
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    });
}

TEST(CoInitialize, UninitialisedThreadMayNotActivate) {
    OnThread([] {
        // Preset non-null so the check below shows the failed activation writes nullptr.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &object),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(object, nullptr);
    });
}

// The inner thread never initialises COM, and an apartment-threaded thread elsewhere does not open
// a multithreaded apartment it could fall into, so activation there fails.
TEST(CoInitialize, SingleThreadedApartmentElsewhereDoesNotOpenTheMta) {
    OnThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        OnThread([] {
            IGlobalInterfaceTable* git = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_PPV_ARGS(&git)),
                      CO_E_NOTINITIALIZED);
        });
        CoUninitialize();
    });
}

// While another thread holds the multithreaded apartment open, an uninitialised thread can still
// activate in it.
TEST(CoInitialize, OpenMultithreadedApartmentServesEveryThread) {
    OnThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        OnThread([] {
            IGlobalInterfaceTable* git = nullptr;
            ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_PPV_ARGS(&git)),
                      S_OK);
            git->Release();
        });
        CoUninitialize();
    });
}

// A missing output pointer is reported as E_POINTER, and the class object of an unregistered class
// is not found either.
TEST_F(ComTest, CreateInstanceAnswersForWhatIsNotServed) {
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClsidMissing, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(kClsidMissing, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(CoGetClassObject(kClsidMissing, CLSCTX_ALL, nullptr, IID_IClassFactory, &object),
              REGDB_E_CLASSNOTREG);
}

// Registration takes its own reference, 1 to 2, which revoking drops again; CLSCTX_INPROC_SERVER
// and CLSCTX_ALL both reach the registered factory, counted as two creations.
TEST_F(ComTest, RegisteredClassObjectServesUntilRevoked) {
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidTest, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(factory.refs, 2u);

    for (DWORD context : {DWORD(CLSCTX_INPROC_SERVER), DWORD(CLSCTX_ALL)}) {
        IUnknown* object = nullptr;
        ASSERT_EQ(
            CoCreateInstance(kClsidTest, nullptr, context, IID_IUnknown, reinterpret_cast<void**>(&object)),
            S_OK);
        EXPECT_EQ(object, static_cast<IUnknown*>(&factory.thing));
        object->Release();
    }
    EXPECT_EQ(factory.created, 2);

    IClassFactory* classObject = nullptr;
    ASSERT_EQ(CoGetClassObject(kClsidTest, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&classObject)), S_OK);
    // CoGetClassObject hands back the registered factory itself.
    EXPECT_EQ(classObject, &factory);
    classObject->Release();

    Thing outer;
    IUnknown* object = nullptr;
    // Passing an outer unknown reaches Factory::CreateInstance, which refuses aggregation.
    EXPECT_EQ(CoCreateInstance(kClsidTest, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              CLASS_E_NOAGGREGATION);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1u);
    EXPECT_EQ(
        CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&object)),
        REGDB_E_CLASSNOTREG);
    // A cookie is valid only once; the second revoke is refused.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
}

TEST_F(ComTest, LocalServerRegistrationServesInProcessOnlyForMultipleUse) {
    // A local-server registration with REGCLS_MULTIPLEUSE also serves in-process requests, while
    // REGCLS_MULTI_SEPARATE does not; both serve local-server requests. Each row's factory is
    // revoked before the next row registers.
    struct Case {
        DWORD flags;
        HRESULT expectInproc;
    } cases[] = {
        {REGCLS_MULTIPLEUSE, S_OK},
        {REGCLS_MULTI_SEPARATE, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Factory factory;
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(kClsidTest, &factory, CLSCTX_LOCAL_SERVER, c.flags, &cookie), S_OK);
        IUnknown* object = nullptr;
        EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  c.expectInproc);
        if (object)
            object->Release();
        object = nullptr;
        ASSERT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  S_OK);
        object->Release();
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
}

// OleRun succeeds on an object without IRunnableObject without calling anything, and runs a
// runnable one once, leaving its count balanced at 1.
TEST_F(ComTest, OleRunRunsRunnableObjectsOnly) {
    Thing plain;
    EXPECT_EQ(OleRun(&plain), S_OK);
    Thing runnable(true);
    EXPECT_EQ(OleRun(&runnable), S_OK);
    EXPECT_EQ(runnable.runs, 1);
    EXPECT_EQ(runnable.refs, 1u);
}

TEST_F(ComTest, ProgIdThatIsNotRegisteredIsNotAClass) {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(L"Nobody.NoSuchClass.1", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ComTest, RegisteredProgIdLeadsToTheRegisteredClassObject) {
    const wchar_t kProgId[] = L"QvComTest.Thing.1";
    HKEY key = nullptr;
    // A ProgID maps to its class through the default value of its CLSID subkey, as braced text;
    // sizeof(kText) includes the terminating null, as REG_SZ data does.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"QvComTest.Thing.1\\CLSID", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t kText[] = L"{5A3B1C10-1111-4A2B-9C01-102030405060}"; // kClsidTest
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(kText), sizeof(kText)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    CLSID clsid = CLSID_NULL;
    ASSERT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, kClsidTest);

    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(object, static_cast<IUnknown*>(&factory.thing));
    object->Release();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // Once the key is deleted the ProgID is unknown again, so later tests in the process do not
    // find it.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId), ERROR_SUCCESS);
    EXPECT_EQ(CLSIDFromProgID(kProgId, &clsid), CO_E_CLASSSTRING);
}

TEST_F(ComTest, GlobalInterfaceTableRoundTripAcrossThreads) {
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)),
        S_OK);
    Thing thing(true);
    DWORD cookie = 0;
    // The table takes its own reference, so refs stays above 1 until the cookie is revoked.
    ASSERT_EQ(git->RegisterInterfaceInGlobal(&thing, IID_IRunnableObject, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_GT(thing.refs, 1u);

    // Each thread, once multithreaded and once apartment-threaded, gets the interface by cookie
    // through its own table pointer and runs the object, so runs reaches 2.
    for (DWORD model : {DWORD(COINIT_MULTITHREADED), DWORD(COINIT_APARTMENTTHREADED)}) {
        OnThread([&] {
            ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, model)));
            IGlobalInterfaceTable* threadGit = nullptr;
            ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_PPV_ARGS(&threadGit)),
                      S_OK);
            IRunnableObject* runnable = nullptr;
            ASSERT_EQ(threadGit->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&runnable)), S_OK);
            EXPECT_EQ(runnable->Run(nullptr), S_OK);
            runnable->Release();
            threadGit->Release();
            CoUninitialize();
        });
    }
    EXPECT_EQ(thing.runs, 2);

    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    // Revoking drops the table's reference; back at 1, every reference the threads took was
    // released, and afterwards the cookie is unknown to both calls.
    EXPECT_EQ(thing.refs, 1u);
    IUnknown* object = nullptr;
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, reinterpret_cast<void**>(&object)),
              E_INVALIDARG);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    git->Release();
}

TEST_F(ComTest, GlobalInterfaceTableRefusesAnInterfaceTheObjectLacks) {
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&git)),
        S_OK);
    Thing plain;
    DWORD cookie = 0;
    // The refused registration must keep no reference, so refs stays 1.
    EXPECT_EQ(git->RegisterInterfaceInGlobal(&plain, IID_IRunnableObject, &cookie), E_NOINTERFACE);
    EXPECT_EQ(plain.refs, 1u);
    git->Release();
}

TEST_F(ComTest, SecurityIsInitialisedOncePerProcess) {
    // Skipped on a host whose CoInitializeSecurity behaves as the message says.
    QV_SKIP_UNDER_WINE("its CoInitializeSecurity succeeds again instead of RPC_E_TOO_LATE");
    // No other test of this program sets the security, so only this test's first run in the process
    // finds it unset; a later run (a repeated test) finds it set by the first.
    static bool s_setByAnEarlierRun = false;
    // A null descriptor and -1 for the service count leave the choice of authentication services
    // to COM.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              s_setByAnEarlierRun ? RPC_E_TOO_LATE : S_OK);
    // Set before the second call, so a repeated run expects RPC_E_TOO_LATE from its first call
    // too.
    s_setByAnEarlierRun = true;
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
}

TEST(CoTaskMem, AllocatesGrowsAndFrees) {
    auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(4));
    ASSERT_NE(bytes, nullptr);
    for (BYTE i = 0; i < 4; ++i)
        bytes[i] = i;
    // Growing keeps the first four bytes, checked below; the returned pointer may differ from the
    // old one.
    bytes = static_cast<BYTE*>(CoTaskMemRealloc(bytes, 4096));
    ASSERT_NE(bytes, nullptr);
    for (BYTE i = 0; i < 4; ++i)
        EXPECT_EQ(bytes[i], i);
    CoTaskMemFree(bytes);
    CoTaskMemFree(nullptr);
}

// ---- Compiler COM support ---------------------------------------------------------------------------

_COM_SMARTPTR_TYPEDEF(IGlobalInterfaceTable, __uuidof(IGlobalInterfaceTable));
// Defines IRunnableObjectPtr, as the line above defines IGlobalInterfaceTablePtr: smart pointers
// that query, add and release references themselves and raise _com_error on misuse.
_COM_SMARTPTR_TYPEDEF(IRunnableObject, __uuidof(IRunnableObject));

// _com_issue_error must throw a _com_error carrying hr, so a return reaches FAIL; the message is
// compared as text.
void ExpectComError(HRESULT hr, const wchar_t* message) {
    try {
        _com_issue_error(hr);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), hr);
        EXPECT_STREQ(e.ErrorMessage(), message);
    }
}

// Leaves an error object with the description on the calling thread.
void LeaveErrorObject(const wchar_t* description) {
    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(const_cast<LPOLESTR>(description));
    create->SetSource(const_cast<LPOLESTR>(L"Radio"));
    create->SetGUID(IID_IDispatch);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    EXPECT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();
    create->Release();
}

// GetErrorInfo hands the thread's error object over and clears it, so the second call gives
// S_FALSE and null.
TEST_F(ComTest, TheThreadsErrorObjectIsHandedOverOnce) {
    LeaveErrorObject(L"The radio is busy.");
    IErrorInfo* taken = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
    ASSERT_NE(taken, nullptr);
    BSTR text = nullptr;
    EXPECT_EQ(taken->GetDescription(&text), S_OK);
    EXPECT_STREQ(text, L"The radio is busy.");
    SysFreeString(text);
    GUID guid{};
    EXPECT_EQ(taken->GetGUID(&guid), S_OK);
    EXPECT_EQ(guid, IID_IDispatch);
    taken->Release();
    EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
    EXPECT_EQ(taken, nullptr);

    LeaveErrorObject(L"Cleared before it was read.");
    // SetErrorInfo with nullptr discards an error object no one has read.
    EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
    EXPECT_EQ(GetErrorInfo(0, &taken), S_FALSE);
}

TEST(ComError, CarriesItsCodeAndMessage) {
    // _com_error names codes from 0x80040200 upward by their offset, so 0x80040201 reads as
    // IDispatch error #1.
    ExpectComError(static_cast<HRESULT>(0x80040201), L"IDispatch error #1");
}

TEST(ComError, MessageOfASystemCode) {
    // System codes take their text from the system message table; skipped on a host whose table
    // lacks these two texts.
    QV_SKIP_UNDER_WINE("its system message table has no texts for E_POINTER and E_NOINTERFACE");
    ExpectComError(E_POINTER, L"Invalid pointer");
    ExpectComError(E_NOINTERFACE, L"No such interface supported");
}

TEST_F(ComTest, SmartPointerRaisesOnNullAndFailedCreation) {
    // An empty smart pointer tests false, and calling through it throws _com_error with E_POINTER.
    IGlobalInterfaceTablePtr empty;
    EXPECT_FALSE(empty);
    try {
        empty->RevokeInterfaceFromGlobal(1);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_POINTER);
    }
    // CreateInstance reports failure as an HRESULT, by CLSID or by ProgID, while the constructor
    // below throws instead.
    EXPECT_EQ(empty.CreateInstance(kClsidMissing), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(empty.CreateInstance(L"Nobody.NoSuchClass.1"), CO_E_CLASSSTRING);
    try {
        IGlobalInterfaceTablePtr created(kClsidMissing);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), REGDB_E_CLASSNOTREG);
    }
    IGlobalInterfaceTablePtr git(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER);
    ASSERT_TRUE(git);
    DWORD cookie = 0;
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
}

// For a local-server context the smart pointer creates the object and runs it through OleRun, so
// thing.runs is 1 right after creation.
TEST_F(ComTest, SmartPointerCreatesLocalServersThroughOleRun) {
    Factory factory(true);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidTest, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    {
        IRunnableObjectPtr runnable;
        ASSERT_EQ(runnable.CreateInstance(kClsidTest, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
        EXPECT_EQ(factory.thing.runs, 1);
        // Constructing from another smart pointer queries for IUnknown; Thing answers with the
        // same this pointer, so the two compare equal.
        IUnknownPtr unknown(runnable);
        EXPECT_EQ(unknown, static_cast<IUnknown*>(runnable));
    }
    EXPECT_EQ(factory.thing.refs, 1u);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}
