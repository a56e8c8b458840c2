// Stand-in of the framework's event client and of its event service.
//
// The event client keeps its callers' registrations by event name, shared by every object of the machine;
// each event of a name runs each callback of that name on a new thread of the registering thread's process.
// The events come from the framework's event service, a process of the machine that runs while any caller
// is registered: it reaches Brenlow's event container through COM as a local server, connects its sink to
// the container's outgoing interface and registers there for each name its callers registered for.
#include "com/class_table.h"
#include "com/object_base.h"
#include "com/runtime.h"
#include "com/proxy.h"
#include "kernel/waitable.h"
#include "process/context.h"
#include "text/casing.h"

#include <ocidl.h>
#include <sim/faults.h>
#include <sim/framework.h>
#include <sim/machine.h>
#include <sim/registry.h>
#include <sim/services.h>
#include <vosk/VoskEventClient.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using sim::IVoskEventContainerPeer;

constexpr wchar_t kServiceImage[] = L"C:\\Program Files\\Vosk\\VoskEventService.exe";
constexpr wchar_t kServiceClientId[] = L"VoskEventService";

// Brenlow's container is an object of Brenlow's own C++ type with the interface's layout: calls reach it
// through the interface's slots, as calls between modules do, which the sanitizer's check of dynamic types
// cannot follow.
#define QV_BINARY_INTERFACE_CALL __attribute__((no_sanitize("vptr")))

// ---- The event client's registrations ----

struct Registration {
    const void* client; // the object that registered
    std::wstring name;
    VoskEventCallback callback;
    std::shared_ptr<qvp::ProcessContext> process; // callbacks run in the registering thread's process
    bool active = true;
    int inFlight = 0;
};

struct CallbackThread {
    std::thread thread;
    std::shared_ptr<bool> done; // set under the lock when the callback has returned
};

// What the event service is asked to do and what it did; guarded by the events' lock.
struct ServiceState {
    std::shared_ptr<qvp::ProcessContext> process; // while it runs
    bool work = false;                            // the names or the container's class changed
    bool stop = false;                            // the machine goes
    bool busy = false;                            // a pass is running
    std::vector<sim::FrameworkContainerCall> calls;
    std::map<std::wstring, _variant_t> latest; // by upper-cased event name
};

struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<CallbackThread> threads;
    bool multithreaded = false;
    int inFlight = 0;
    ServiceState service;

    // Joins the callback threads that have ended. Called without the lock.
    void JoinEnded(bool all) {
        std::vector<CallbackThread> ended;
        {
            std::unique_lock guard(lock);
            if (all)
                changed.wait(guard, [&] { return inFlight == 0; });
            for (auto it = threads.begin(); it != threads.end();) {
                if (*it->done) {
                    ended.push_back(std::move(*it));
                    it = threads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& t : ended)
            t.thread.join();
    }
};

Events& TheEvents() {
    static Events* e = new Events;
    return *e;
}

// The registration whose callback the current thread runs, if any.
thread_local const Registration* t_running = nullptr;

void RunCallback(std::shared_ptr<Registration> registration, VoskEventCallback callback,
                 std::shared_ptr<qvp::ProcessContext> process, std::wstring sender, _variant_t data,
                 std::shared_ptr<bool> done) {
    Events& e = TheEvents();
    bool mta;
    {
        std::lock_guard guard(e.lock);
        mta = e.multithreaded;
    }
    qvp::SetCurrentProcess(std::move(process));
    bool initialised = mta && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    t_running = registration.get();
    BSTR senderText = ::SysAllocStringLen(sender.data(), static_cast<UINT>(sender.size()));
    VARIANT copy;
    ::VariantInit(&copy);
    ::VariantCopy(&copy, &data);
    callback(senderText, &copy);
    ::VariantClear(&copy);
    ::SysFreeString(senderText);
    t_running = nullptr;
    if (initialised)
        CoUninitialize();
    std::lock_guard guard(e.lock);
    --registration->inFlight;
    --e.inFlight;
    *done = true;
    e.changed.notify_all();
}

// Starts the callbacks of a name's active registrations. Called without the lock.
std::size_t StartCallbacks(std::wstring_view name, std::wstring_view sender, const _variant_t& data) {
    Events& e = TheEvents();
    e.JoinEnded(false);
    std::lock_guard guard(e.lock);
    std::size_t started = 0;
    for (auto& r : e.registrations) {
        if (!r->active || qvp::CompareNoCase(r->name, name) != 0)
            continue;
        ++r->inFlight;
        ++e.inFlight;
        auto done = std::make_shared<bool>(false);
        e.threads.push_back(CallbackThread{
            std::thread(RunCallback, r, r->callback, r->process, std::wstring(sender), data, done), done});
        ++started;
    }
    return started;
}

// ---- The framework's event service ----

DWORD ServiceMain();

// Under the lock: the registered names changed; the service brings the container's in line, started
// when it does not run.
void AskService(Events& e) {
    e.service.work = true;
    e.changed.notify_all();
    if (e.service.process || e.service.stop || e.registrations.empty())
        return;
    e.service.process = qvp::StartProcess({kServiceImage, std::wstring(L"\"") + kServiceImage + L"\"",
                                           sim::Account::LocalSystem, L"SYSTEM", 0, 0},
                                          &ServiceMain);
}

// The names registered now, each once (without regard to case), in the spelling first registered.
std::vector<std::wstring> RegisteredNames(const Events& e) {
    std::vector<std::wstring> names;
    for (const auto& r : e.registrations) {
        bool known = false;
        for (const auto& name : names)
            known = known || qvp::CompareNoCase(name, r->name) == 0;
        if (r->active && !known)
            names.push_back(r->name);
    }
    return names;
}

void Record(const char* method, const std::wstring& name, HRESULT result) {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    e.service.calls.push_back(sim::FrameworkContainerCall{method, name, static_cast<std::int32_t>(result),
                                                          sim::CurrentProcessId(),
                                                          sim::detail::StampRecord()});
}

bool Disconnected(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
}

// The service's sink on the container's outgoing interface: each callback runs the callbacks registered
// for the sender's name. Held by the container's process as long as it likes: it stays allocated for the
// program, since a process that ends from outside never gives its references back.
class ServiceSink final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != sim::kVoskEventContainerEventsDiid)
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info)
            *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if (dispid != sim::kVoskCallbackDispId && dispid != sim::kVoskCallback2DispId)
            return DISP_E_MEMBERNOTFOUND;
        if (!params || params->cArgs != 2 || !params->rgvarg)
            return DISP_E_BADPARAMCOUNT;
        const VARIANT& sender = params->rgvarg[1];
        if (sender.vt != VT_BSTR || !sender.bstrVal)
            return DISP_E_TYPEMISMATCH;
        const std::wstring name(sender.bstrVal, ::SysStringLen(sender.bstrVal));
        _variant_t data;
        if (HRESULT hr = ::VariantCopy(&data, &params->rgvarg[0]); FAILED(hr))
            return hr;
        {
            Events& e = TheEvents();
            std::lock_guard guard(e.lock);
            e.service.latest[qvp::Upper(name)] = data;
        }
        StartCallbacks(name, name, data);
        if (result) {
            ::VariantClear(result);
            result->vt = VT_BOOL;
            result->boolVal = VARIANT_TRUE;
        }
        return S_OK;
    }
};

// The service's registrations with Brenlow's container. It holds no reference to the container between its
// passes (the container is the one object of Brenlow's process and lives as long as it): a Brenlow that
// stops meanwhile frees its container, and its end leaves nothing to undo.
struct Connection {
    DWORD server = 0;                // the process of the container the sink is connected to (0: none)
    DWORD cookie = 0;                // the sink's connection there
    std::vector<std::wstring> names; // registered with that container
};

// The container and its connection point for one pass (a proxy may be one a test supplied, of the test's own
// type).
struct Reach {
    IVoskEventContainerPeer* container = nullptr;
    IConnectionPoint* point = nullptr;

    QV_BINARY_INTERFACE_CALL ~Reach() {
        if (point)
            point->Release();
        if (container)
            container->Release();
    }
    // Creates the container as a local server and finds its connection point.
    HRESULT Open() {
        IUnknown* unknown = nullptr;
        IConnectionPointContainer* points = nullptr;
        HRESULT hr = CoCreateInstance(sim::kVoskEventContainerClsid, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IUnknown, reinterpret_cast<void**>(&unknown));
        if (SUCCEEDED(hr))
            hr = unknown->QueryInterface(sim::kVoskEventContainerIid, reinterpret_cast<void**>(&container));
        if (SUCCEEDED(hr))
            hr = unknown->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points));
        if (SUCCEEDED(hr))
            hr = points->FindConnectionPoint(sim::kVoskEventContainerEventsDiid, &point);
        if (points)
            points->Release();
        if (unknown)
            unknown->Release();
        return hr;
    }
    QV_BINARY_INTERFACE_CALL HRESULT Call(bool registering, const std::wstring& name) {
        BSTR text = ::SysAllocString(name.c_str()), id = ::SysAllocString(kServiceClientId);
        const HRESULT hr = registering ? container->Register(text, id) : container->Unregister(text, id);
        ::SysFreeString(text);
        ::SysFreeString(id);
        Record(registering ? "Register" : "Unregister", name, hr);
        return hr;
    }
};

// Whether the service that serves the container's class (its AppID's LocalService) is no longer running.
bool ServerStopping() {
    wchar_t clsid[40] = {};
    ::StringFromGUID2(sim::kVoskEventContainerClsid, clsid, 40);
    auto appId = sim::GetRegistryString(std::wstring(L"HKCR\\CLSID\\") + clsid, L"AppID");
    auto service = appId ? sim::GetRegistryString(L"HKCR\\AppID\\" + *appId, L"LocalService") : std::nullopt;
    if (!service || service->empty())
        return false;
    auto status = sim::ServiceStatus(*service);
    return status && status->currentState != SERVICE_RUNNING;
}

bool Contains(const std::vector<std::wstring>& names, const std::wstring& name) {
    for (const auto& n : names)
        if (qvp::CompareNoCase(n, name) == 0)
            return true;
    return false;
}

// Unregisters the names no longer wanted from the container that serves now; the last one disconnects the
// sink.
void Withdraw(Connection& c, const std::vector<std::wstring>& wanted) {
    std::vector<std::wstring> going;
    for (const auto& name : c.names)
        if (!Contains(wanted, name))
            going.push_back(name);
    if (going.empty())
        return;
    // A container whose service is stopping drops its registrations itself: nothing to undo there.
    if (ServerStopping()) {
        c = Connection{};
        return;
    }
    // A container that cannot be reached now is looked at again in the next pass.
    Reach reach;
    if (FAILED(reach.Open()))
        return;
    for (const auto& name : going) {
        std::erase_if(c.names, [&](const std::wstring& n) { return qvp::CompareNoCase(n, name) == 0; });
        if (Disconnected(reach.Call(false, name)))
            return;
    }
    if (c.names.empty()) {
        reach.point->Unadvise(c.cookie);
        c = Connection{};
    }
}

// Registers the wanted names that are not registered yet, connecting the sink first when it is not
// connected. Answers false when the container's process answered as gone (RPC_E_DISCONNECTED).
bool Extend(Connection& c, IDispatch* sink, const std::vector<std::wstring>& wanted) {
    std::vector<std::wstring> coming;
    for (const auto& name : wanted)
        if (!Contains(c.names, name))
            coming.push_back(name);
    if (coming.empty())
        return true;
    Reach reach;
    HRESULT hr = reach.Open();
    if (SUCCEEDED(hr) && !c.server) {
        hr = reach.point->Advise(sink, &c.cookie);
        if (SUCCEEDED(hr))
            c.server = qvp::LocalServerProcess(sim::kVoskEventContainerClsid);
    }
    if (FAILED(hr)) {
        Record("connect", L"", hr);
        if (!c.server)
            c.cookie = 0;
        return !Disconnected(hr);
    }
    for (const auto& name : coming) {
        hr = reach.Call(true, name);
        if (Disconnected(hr))
            return false;
        if (SUCCEEDED(hr))
            c.names.push_back(name);
    }
    return true;
}

// One pass: brings the container's registrations in line with the names registered now. A container that
// no longer serves (its Brenlow stopped, or another Brenlow serves now) is forgotten without a call, and the
// names are registered with the one that serves; registering is tried once more when the container's
// process answered as gone.
void Align(Connection& c, IDispatch* sink, const std::vector<std::wstring>& wanted) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (c.server && qvp::LocalServerProcess(sim::kVoskEventContainerClsid) != c.server)
            c = Connection{};
        if (c.server)
            Withdraw(c, wanted);
        if (wanted.empty() || Extend(c, sink, wanted))
            return;
    }
}

DWORD ServiceMain() {
    Events& e = TheEvents();
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static std::vector<std::unique_ptr<ServiceSink>>* sinks = new std::vector<std::unique_ptr<ServiceSink>>;
    ServiceSink* sink;
    {
        std::lock_guard guard(e.lock);
        sink = sinks->emplace_back(std::make_unique<ServiceSink>()).get();
    }
    Connection c;
    const auto self = qvp::CurrentProcess();
    std::unique_lock guard(e.lock);
    for (;;) {
        e.service.busy = false;
        e.changed.notify_all();
        if (e.service.stop)
            break;
        if (RegisteredNames(e).empty() && !c.server) {
            // Nobody is registered and nothing is left to undo: the service ends.
            e.service.work = false;
            if (e.service.process == self)
                e.service.process.reset();
            e.changed.notify_all();
            break;
        }
        if (!e.service.work) {
            e.changed.wait(guard);
            continue;
        }
        const std::vector<std::wstring> wanted = RegisteredNames(e);
        e.service.work = false;
        e.service.busy = true;
        guard.unlock();
        Align(c, sink, wanted);
        guard.lock();
    }
    guard.unlock();
    if (SUCCEEDED(init))
        CoUninitialize();
    return 0;
}

class VoskEventClientObject final : public qvp::ComObjectBase<IVoskEventClient, ISupportErrorInfo> {
public:
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IID_IVoskEventClient ? S_OK : S_FALSE;
    }

    ~VoskEventClientObject() override {
        // Registrations of a released client end (callbacks in flight still return on their own).
        Events& e = TheEvents();
        std::lock_guard guard(e.lock);
        if (std::erase_if(e.registrations, [&](const std::shared_ptr<Registration>& r) {
                if (r->client != this)
                    return false;
                r->active = false;
                return true;
            }))
            AskService(e);
    }

    HRESULT STDMETHODCALLTYPE raw_Reserved1() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_Reserved2() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE raw_Register(BSTR eventName, void*, VoskEventCallback callback) override {
        ::SetErrorInfo(0, nullptr);
        if (auto code = sim::detail::Fault("VoskEventClient.Register"))
            return qvp::ReportError(static_cast<HRESULT>(*code), IID_IVoskEventClient, L"VoskEventClient");
        if (!eventName || !::SysStringLen(eventName) || !callback)
            return qvp::ReportError(E_INVALIDARG, IID_IVoskEventClient, L"VoskEventClient",
                                    L"An event name and a callback are needed to register.");
        std::wstring name(eventName, ::SysStringLen(eventName));
        Events& e = TheEvents();
        std::lock_guard guard(e.lock);
        for (auto& r : e.registrations)
            if (r->client == this && qvp::CompareNoCase(r->name, name) == 0) {
                r->callback = callback;
                r->process = qvp::CurrentProcess();
                return S_OK;
            }
        e.registrations.push_back(
            std::make_shared<Registration>(Registration{this, name, callback, qvp::CurrentProcess()}));
        AskService(e);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE raw_Unregister(BSTR eventName) override {
        ::SetErrorInfo(0, nullptr);
        if (auto code = sim::detail::Fault("VoskEventClient.Unregister"))
            return qvp::ReportError(static_cast<HRESULT>(*code), IID_IVoskEventClient, L"VoskEventClient");
        if (!eventName)
            return qvp::ReportError(E_INVALIDARG, IID_IVoskEventClient, L"VoskEventClient",
                                    L"An event name is needed to unregister.");
        std::wstring name(eventName, ::SysStringLen(eventName));
        Events& e = TheEvents();
        std::unique_lock guard(e.lock);
        std::vector<std::shared_ptr<Registration>> ending;
        std::erase_if(e.registrations, [&](const std::shared_ptr<Registration>& r) {
            if (r->client != this || qvp::CompareNoCase(r->name, name) != 0)
                return false;
            r->active = false;
            ending.push_back(r);
            return true;
        });
        if (ending.empty())
            return qvp::ReportError(E_INVALIDARG, IID_IVoskEventClient, L"VoskEventClient",
                                    (L"No callback of this client is registered for " + name + L".").c_str());
        AskService(e);
        // The component waits for the name's callbacks in flight; asked from inside one of them, that
        // wait never ends and the component ends the process.
        for (auto& r : ending)
            if (t_running && t_running->client == r->client &&
                qvp::CompareNoCase(t_running->name, name) == 0) {
                std::fputs("VoskEventClient: Unregister from inside a callback of the same event\n", stderr);
                std::abort();
            }
        e.changed.wait(guard, [&] {
            for (auto& r : ending)
                if (r->inFlight)
                    return false;
            return true;
        });
        return S_OK;
    }
};

HRESULT Create(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (auto code = sim::detail::Fault("VoskEventClient.Create"))
        return static_cast<HRESULT>(*code);
    return qvp::AnswerAs(new VoskEventClientObject, riid, ppv);
}

// Ends the event service (without calling the container) and waits until its process has ended.
void StopService() {
    Events& e = TheEvents();
    std::shared_ptr<qvp::ProcessContext> process;
    {
        std::lock_guard guard(e.lock);
        e.service.stop = true;
        process = e.service.process;
        e.changed.notify_all();
    }
    if (process) {
        const std::shared_ptr<qvp::Waitable> ended[] = {process->Object()};
        qvp::WaitForObjects(ended, false, INFINITE);
    }
    std::lock_guard guard(e.lock);
    e.service = ServiceState{};
}

const bool g_registered = [] {
    qvp::RegisterPlatformClass(CLSID_VoskEventClient, Create);
    // A Brenlow started (again) serves the container: the service registers its names with it.
    qvp::OnLocalServerClassRegistered([](REFCLSID clsid) {
        if (clsid != sim::kVoskEventContainerClsid)
            return;
        Events& e = TheEvents();
        std::lock_guard guard(e.lock);
        if (e.service.process) {
            e.service.work = true;
            e.changed.notify_all();
        }
    });
    // A process that ends takes its registrations with it.
    qvp::OnProcessEnd([](DWORD processId) {
        Events& e = TheEvents();
        std::lock_guard guard(e.lock);
        if (std::erase_if(e.registrations, [&](const std::shared_ptr<Registration>& r) {
                if (!r->process || r->process->Id() != processId)
                    return false;
                r->active = false;
                return true;
            }))
            AskService(e);
    });
    sim::detail::OnMachineReset([] {
        StopService();
        Events& e = TheEvents();
        e.JoinEnded(true);
        std::lock_guard guard(e.lock);
        for (auto& r : e.registrations)
            r->active = false;
        e.registrations.clear();
        e.multithreaded = false;
    });
    return true;
}();

} // namespace

namespace sim {

std::size_t RaiseFrameworkEvent(std::wstring_view name, std::wstring_view sender, const _variant_t& data) {
    return StartCallbacks(name, sender, data);
}

void WaitFrameworkCallbacks() {
    TheEvents().JoinEnded(true);
}

std::size_t FrameworkCallbacksInFlight() {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    return static_cast<std::size_t>(e.inFlight);
}

std::size_t FrameworkEventRegistrations(std::wstring_view name) {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    std::size_t count = 0;
    for (auto& r : e.registrations)
        if (name.empty() || qvp::CompareNoCase(r->name, std::wstring(name)) == 0)
            ++count;
    return count;
}

void SetFrameworkCallbacksMultithreaded(bool multithreaded) {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    e.multithreaded = multithreaded;
}

void WaitFrameworkEventService() {
    Events& e = TheEvents();
    std::unique_lock guard(e.lock);
    e.changed.wait(
        guard, [&] { return !e.service.process || (!e.service.busy && !e.service.work) || e.service.stop; });
}

std::uint32_t FrameworkEventServiceProcess() {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    return e.service.process ? e.service.process->Id() : 0;
}

std::vector<FrameworkContainerCall> FrameworkContainerCalls() {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    return e.service.calls;
}

_variant_t FrameworkEventData(std::wstring_view name) {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    auto found = e.service.latest.find(qvp::Upper(std::wstring(name)));
    return found == e.service.latest.end() ? _variant_t() : found->second;
}

} // namespace sim
