// Activation: class objects registered by the process (CoRegisterClassObject) and the platform's own
// classes (class_table.h), creation by class id and ProgID, running objects.
#include "com/class_table.h"
#include "com/object_base.h"
#include "com/proxy.h"
#include "com/runtime.h"

#include <winreg.h>

#include <sim/com.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kServedContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;

struct Registration {
    CLSID clsid;
    IUnknown* object; // holds a reference
    DWORD contexts;
    DWORD flags;
    bool suspended;
    bool used;                                    // a single-use registration has served its one request
    DWORD processId;                              // the registering process
    std::shared_ptr<qvp::ProcessContext> process; // (null: the first process)
    std::shared_ptr<qvp::StaDoor> door;           // the way into its single-threaded apartment, if any
};

struct PlatformClass {
    qvp::ClassCreator creator;
    DWORD contexts;
};

struct ClassTable {
    std::mutex lock;
    DWORD nextCookie = 1;
    std::map<DWORD, Registration> registrations;
    std::map<CLSID, PlatformClass> platformClasses; // survive machine resets: they belong to the code
    std::vector<std::function<void(REFCLSID)>> availableHooks;
};

ClassTable& Table() {
    static ClassTable* table = new ClassTable;
    return *table;
}

std::atomic<long> g_liveObjects{0};

const bool g_registered = [] {
    sim::detail::OnMachineReset([] {
        std::vector<IUnknown*> released;
        {
            ClassTable& t = Table();
            std::lock_guard guard(t.lock);
            for (auto& [cookie, reg] : t.registrations)
                released.push_back(reg.object);
            t.registrations.clear();
        }
        for (IUnknown* object : released)
            object->Release();
    });
    return true;
}();

// Tells the hooks that these classes were registered or resumed as local servers. Called without the
// table's lock.
void TellAvailable(const std::vector<CLSID>& classes) {
    if (classes.empty())
        return;
    std::vector<std::function<void(REFCLSID)>> hooks;
    {
        ClassTable& t = Table();
        std::lock_guard guard(t.lock);
        hooks = t.availableHooks;
    }
    for (const CLSID& clsid : classes)
        for (auto& hook : hooks)
            hook(clsid);
}

// A class object for a platform class, handed out by CoGetClassObject.
class PlatformFactory final : public qvp::ComObjectBase<IClassFactory> {
public:
    explicit PlatformFactory(qvp::ClassCreator creator) : m_creator(std::move(creator)) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        return m_creator(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    qvp::ClassCreator m_creator;
};

// Finds what serves `clsid` in `contexts`: a registered class object (answered with a reference in
// *object; one of another process's local server comes as a proxy), else a platform class (its creator
// in *creator). Answers false when nothing serves it.
bool FindClass(REFCLSID clsid, DWORD contexts, IUnknown** object, qvp::ClassCreator* creator) {
    const DWORD caller = sim::CurrentProcessId();
    std::shared_ptr<qvp::Channel> channel;
    {
        ClassTable& t = Table();
        std::lock_guard guard(t.lock);
        for (auto& [cookie, reg] : t.registrations) {
            if (reg.clsid != clsid || !(reg.contexts & contexts) || reg.suspended || reg.used)
                continue;
            const bool local = reg.processId == caller;
            if (!local &&
                (!(contexts & reg.contexts & CLSCTX_LOCAL_SERVER) || (reg.process && reg.process->Ended())))
                continue;
            if (!(reg.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)))
                reg.used = true;
            reg.object->AddRef();
            *object = reg.object;
            if (!local)
                channel = std::make_shared<qvp::Channel>(reg.process, reg.door);
            break;
        }
        if (!*object) {
            auto found = t.platformClasses.find(clsid);
            if (found == t.platformClasses.end() || !(found->second.contexts & contexts))
                return false;
            *creator = found->second.creator;
            return true;
        }
    }
    if (channel)
        *object = qvp::MakeUnknownProxy(*object, std::move(channel));
    return true;
}

// Whether a class object of `clsid` is registered for local-server use and resumed, by any process.
bool ServedByLocalServer(REFCLSID clsid) {
    return qvp::LocalServerProcess(clsid) != 0;
}

// FindClass for an activation call: fails as the activation functions do when COM is not initialised,
// the contexts ask for no server this machine serves, or nothing serves the class. A class of a local
// server that is not running starts its service first.
HRESULT LookUpClass(REFCLSID clsid, DWORD contexts, IUnknown** object, qvp::ClassCreator* creator) {
    if (!qvp::ComCallAllowed())
        return CO_E_NOTINITIALIZED;
    if (!(contexts & kServedContexts))
        return E_INVALIDARG;
    if (FindClass(clsid, contexts, object, creator))
        return S_OK;
    if (!(contexts & CLSCTX_LOCAL_SERVER))
        return REGDB_E_CLASSNOTREG;
    if (HRESULT hr = qvp::ActivateLocalServer(clsid, [&] { return ServedByLocalServer(clsid); }); FAILED(hr))
        return hr;
    if (!FindClass(clsid, contexts, object, creator))
        return CO_E_SERVER_EXEC_FAILURE;
    return S_OK;
}

} // namespace

namespace qvp {

void RegisterPlatformClass(REFCLSID clsid, ClassCreator creator) {
    ClassTable& t = Table();
    std::lock_guard guard(t.lock);
    t.platformClasses[clsid] = PlatformClass{std::move(creator), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER};
}

DWORD LocalServerProcess(REFCLSID clsid) {
    ClassTable& t = Table();
    std::lock_guard guard(t.lock);
    for (auto& [cookie, reg] : t.registrations)
        if (reg.clsid == clsid && (reg.contexts & CLSCTX_LOCAL_SERVER) && !reg.suspended && !reg.used &&
            !(reg.process && reg.process->Ended()))
            return reg.processId;
    return 0;
}

void OnLocalServerClassRegistered(std::function<void(REFCLSID clsid)> hook) {
    ClassTable& t = Table();
    std::lock_guard guard(t.lock);
    t.availableHooks.push_back(std::move(hook));
}

void ComObjectCreated() {
    g_liveObjects.fetch_add(1);
}

void ComObjectDestroyed() {
    g_liveObjects.fetch_sub(1);
}

} // namespace qvp

namespace sim {

long LiveComObjectCount() {
    return g_liveObjects.load();
}

std::size_t RegisteredClassObjectCount() {
    ClassTable& t = Table();
    std::lock_guard guard(t.lock);
    return t.registrations.size();
}

} // namespace sim

extern "C" {

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                LPVOID* ppv) {
    if (auto code = sim::detail::Fault("CoGetClassObject"))
        return static_cast<HRESULT>(*code);
    (void)pServerInfo;
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* object = nullptr;
    qvp::ClassCreator creator;
    if (HRESULT hr = LookUpClass(rclsid, dwClsContext, &object, &creator); FAILED(hr))
        return hr;
    if (object)
        return qvp::AnswerAs(object, riid, ppv);
    return qvp::AnswerAs(new PlatformFactory(std::move(creator)), riid, ppv);
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                LPVOID* ppv) {
    if (auto code = sim::detail::Fault("CoCreateInstance")) {
        if (ppv)
            *ppv = nullptr;
        return static_cast<HRESULT>(*code);
    }
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IUnknown* object = nullptr;
    qvp::ClassCreator creator;
    if (HRESULT hr = LookUpClass(rclsid, dwClsContext, &object, &creator); FAILED(hr))
        return hr;
    if (!object) {
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        return creator(riid, ppv);
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    object->Release();
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                     LPDWORD lpdwRegister) {
    if (auto code = sim::detail::Fault("CoRegisterClassObject"))
        return static_cast<HRESULT>(*code);
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    *lpdwRegister = 0;
    if (!qvp::ComCallAllowed())
        return CO_E_NOTINITIALIZED;
    // A multiple-use class object of a local server serves the process's own in-process requests too;
    // a separate-use one serves only out-of-process clients.
    DWORD contexts = dwClsContext;
    if ((contexts & CLSCTX_LOCAL_SERVER) && (flags & REGCLS_MULTIPLEUSE))
        contexts |= CLSCTX_INPROC_SERVER;
    // Calls from other processes reach a local server's single-threaded apartment through its door.
    std::shared_ptr<qvp::StaDoor> door = (contexts & CLSCTX_LOCAL_SERVER) ? qvp::OpenStaDoor() : nullptr;
    pUnk->AddRef();
    {
        ClassTable& t = Table();
        std::lock_guard guard(t.lock);
        DWORD cookie = t.nextCookie++;
        t.registrations[cookie] = Registration{rclsid,
                                               pUnk,
                                               contexts,
                                               flags,
                                               (flags & REGCLS_SUSPENDED) != 0,
                                               false,
                                               sim::CurrentProcessId(),
                                               qvp::CurrentProcess(),
                                               door};
        *lpdwRegister = cookie;
    }
    if (contexts & CLSCTX_LOCAL_SERVER)
        TellAvailable({rclsid});
    return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        ClassTable& t = Table();
        std::lock_guard guard(t.lock);
        auto found = t.registrations.find(dwRegister);
        if (found == t.registrations.end())
            return E_INVALIDARG;
        object = found->second.object;
        t.registrations.erase(found);
    }
    object->Release();
    return S_OK;
}

HRESULT WINAPI CoResumeClassObjects(void) {
    if (!qvp::ComCallAllowed())
        return CO_E_NOTINITIALIZED;
    const DWORD caller = sim::CurrentProcessId();
    std::vector<CLSID> resumed;
    {
        ClassTable& t = Table();
        std::lock_guard guard(t.lock);
        for (auto& [cookie, reg] : t.registrations)
            if (reg.processId == caller) {
                if (reg.suspended && (reg.contexts & CLSCTX_LOCAL_SERVER))
                    resumed.push_back(reg.clsid);
                reg.suspended = false;
            }
    }
    TellAvailable(resumed);
    return S_OK;
}

HRESULT WINAPI CoDisconnectObject(LPUNKNOWN pUnk, DWORD) {
    // Pointers are direct: there are no stubs whose clients could be cut off.
    return pUnk ? S_OK : E_INVALIDARG;
}

HRESULT WINAPI OleRun(LPUNKNOWN pUnknown) {
    if (!pUnknown)
        return E_INVALIDARG;
    IRunnableObject* runnable = nullptr;
    if (FAILED(pUnknown->QueryInterface(IID_IRunnableObject, reinterpret_cast<void**>(&runnable))))
        return S_OK; // not a runnable object: it runs already
    HRESULT hr = runnable->Run(nullptr);
    runnable->Release();
    return hr;
}

HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (auto code = sim::detail::Fault("CLSIDFromProgID"))
        return static_cast<HRESULT>(*code);
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    if (!*lpszProgID)
        return CO_E_CLASSSTRING;
    std::wstring path = std::wstring(lpszProgID) + L"\\CLSID";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    WCHAR text[64] = {};
    DWORD type = 0;
    DWORD size = sizeof(text) - sizeof(WCHAR);
    LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ)
        return CO_E_CLASSSTRING;
    CLSID clsid;
    if (FAILED(CLSIDFromString(text, &clsid)))
        return CO_E_CLASSSTRING;
    *lpclsid = clsid;
    return S_OK;
}

} // extern "C"
