// Calls into other processes of the machine through proxies, and the start of local servers.
#include "com/proxy.h"

#include "com/object_base.h"
#include "com/runtime.h"
#include "kernel/waitable.h"
#include "services/services.h"
#include "text/guid_text.h"

#include <ocidl.h>
#include <oleauto.h>

#include <sim/clock.h>
#include <sim/machine.h>
#include <sim/process.h>
#include <sim/registry.h>
#include <sim/services.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

namespace qvp {
namespace {

// Milliseconds ActivateLocalServer waits for the started service to register the class before it
// answers CO_E_SERVER_EXEC_FAILURE.
constexpr std::uint64_t kServerStartMs = 30000;

// makers holds the entries of RegisterInterfaceProxy and is consulted before supplied. supplied
// holds those of sim::RegisterInterfaceMarshaller and is emptied at each machine reset, while
// makers stays.
struct Proxies {
    std::mutex lock;
    std::map<IID, ProxyMaker> makers;
    std::map<IID, ProxyMaker> supplied; // by tests, per machine
};

Proxies& TheProxies() {
    // Created once and never destroyed; the reset hook is installed on first use.
    static Proxies* proxies = [] {
        auto* made = new Proxies;
        sim::detail::OnMachineReset([made] {
            std::lock_guard guard(made->lock);
            made->supplied.clear();
        });
        return made;
    }();
    return *proxies;
}

class ClassFactoryProxy final : public Proxy<IClassFactory> {
public:
    using Proxy::Proxy;
    // The object is created in the callee as IUnknown. RemoteQueryInterface then asks it for riid
    // and builds that interface's proxy, and the creation reference is given back through the
    // channel whether or not that succeeded.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        // Outputs go through shared storage that the call keeps alive, so a callee that is still
        // running after the caller stopped waiting writes into memory that still exists.
        auto out = std::make_shared<IUnknown*>(nullptr);
        const IID iid = riid;
        HRESULT hr = CallTarget(Method("IClassFactory::CreateInstance"), [out](IClassFactory* target) {
            return target->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(out.get()));
        });
        if (FAILED(hr))
            return hr;
        IUnknown* object = *out;
        hr = RemoteQueryInterface(object, iid, m_channel, ppv);
        m_channel->ReleaseTarget(object);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        return CallTarget(Method("IClassFactory::LockServer"),
                          [lock](IClassFactory* target) { return target->LockServer(lock); });
    }
};

} // namespace

// The text of an argument as the call record keeps it.
sim::ProxyArgument RecordedArgument(const VARIANT& value) {
    // vt is always kept. The bytes are kept for a one-dimensional byte array, and the text for a
    // BSTR. Any other type is converted to text, so VT_I4 42 records "42", and a type that cannot
    // be converted records empty text.
    sim::ProxyArgument argument{value.vt, {}, {}};
    if (value.vt == (VT_ARRAY | VT_UI1) && value.parray && value.parray->cDims == 1) {
        const auto* bytes = static_cast<const std::uint8_t*>(value.parray->pvData);
        // cElements bytes are copied from pvData; the lower bound of the array is not used.
        argument.bytes.assign(bytes, bytes + value.parray->rgsabound[0].cElements);
    } else if (value.vt == VT_BSTR) {
        if (value.bstrVal)
            argument.text = value.bstrVal;
    } else {
        VARIANT text;
        VariantInit(&text);
        if (SUCCEEDED(VariantChangeType(&text, &value, 0, VT_BSTR)) && text.bstrVal)
            argument.text = text.bstrVal;
        VariantClear(&text);
    }
    return argument;
}

namespace {

// What an Invoke takes into the callee's process and brings back: its own copies of the arguments, so
// that a call the caller stopped waiting for touches nothing of the caller's.
struct InvokeState {
    std::vector<VARIANT> args;
    std::vector<DISPID> named;
    VARIANT result;
    EXCEPINFO excep{};
    UINT argErr = 0;
    InvokeState() { VariantInit(&result); }
    // Whatever RemoteInvoke moved out to the caller has been reset to empty first, so this frees
    // only what stayed in the state.
    ~InvokeState() {
        for (VARIANT& arg : args)
            VariantClear(&arg);
        VariantClear(&result);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
    }
    InvokeState(const InvokeState&) = delete;
    InvokeState& operator=(const InvokeState&) = delete;
};

} // namespace

// The IDispatch methods carried to `target` (an IDispatch of the channel's process).
HRESULT RemoteGetTypeInfoCount(const Channel& channel, IDispatch* target, UINT* pctinfo) {
    if (!pctinfo)
        return E_POINTER;
    auto count = std::make_shared<UINT>(0);
    HRESULT hr = channel.Call(Method("IDispatch::GetTypeInfoCount"),
                              [target, count] { return target->GetTypeInfoCount(count.get()); });
    *pctinfo = SUCCEEDED(hr) ? *count : 0;
    return hr;
}

HRESULT RemoteGetIDsOfNames(const Channel& channel, IDispatch* target, REFIID riid, LPOLESTR* rgszNames,
                            UINT cNames, LCID lcid, DISPID* rgDispId) {
    // Null arrays are accepted when cNames is 0.
    if ((cNames && (!rgszNames || !rgDispId)))
        return E_POINTER;
    auto names = std::make_shared<std::vector<std::wstring>>();
    // Names are copied into owned strings, and a null name is sent as an empty one, because the
    // callee may still read them after the caller has returned.
    for (UINT i = 0; i < cNames; ++i)
        names->push_back(rgszNames[i] ? rgszNames[i] : L"");
    // Prefilled with DISPID_UNKNOWN so that every slot holds a defined value when it is copied
    // back.
    auto ids = std::make_shared<std::vector<DISPID>>(cNames, DISPID_UNKNOWN);
    const IID iid = riid;
    HRESULT hr = channel.Call(Method("IDispatch::GetIDsOfNames"), [target, names, ids, iid, lcid] {
        // The array of pointers is rebuilt inside the callee from the owned strings.
        std::vector<LPOLESTR> pointers;
        for (std::wstring& name : *names)
            pointers.push_back(name.data());
        return target->GetIDsOfNames(iid, pointers.data(), static_cast<UINT>(pointers.size()), lcid,
                                     ids->data());
    });
    // Outputs are read only from an answer of the callee (a call cut off may still be running there).
    if (hr == S_OK || hr == DISP_E_UNKNOWNNAME)
        std::copy(ids->begin(), ids->end(), rgDispId);
    return hr;
}

HRESULT RemoteInvoke(const Channel& channel, IDispatch* target, DISPID dispIdMember, REFIID riid, LCID lcid,
                     WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                     UINT* puArgErr) {
    auto state = std::make_shared<InvokeState>();
    sim::ProxyCall record = Method("IDispatch::Invoke");
    record.dispid = dispIdMember;
    if (pDispParams) {
        // Null arrays with nonzero counts are rejected before anything is copied or sent.
        if ((pDispParams->cArgs && !pDispParams->rgvarg) ||
            (pDispParams->cNamedArgs && !pDispParams->rgdispidNamedArgs))
            return E_POINTER;
        state->args.resize(pDispParams->cArgs);
        for (VARIANT& arg : state->args)
            VariantInit(&arg);
        for (UINT i = 0; i < pDispParams->cArgs; ++i) {
            // Each argument is deep-copied. On a failed copy, the copies already made are cleared
            // by the state's destructor.
            if (HRESULT hr = VariantCopy(&state->args[i], &pDispParams->rgvarg[i]); FAILED(hr))
                return hr;
        }
        // rgvarg holds arguments last-first, so walking it backwards records them in call order.
        // With cArgs 2, rgvarg[1], the first argument, is recorded first.
        for (UINT i = pDispParams->cArgs; i > 0; --i)
            record.arguments.push_back(RecordedArgument(pDispParams->rgvarg[i - 1]));
        state->named.assign(pDispParams->rgdispidNamedArgs,
                            pDispParams->rgdispidNamedArgs + pDispParams->cNamedArgs);
    }
    const IID iid = riid;
    // Only whether a result is wanted crosses; the callee writes into the state's own VARIANT.
    const bool wantsResult = pVarResult != nullptr;
    HRESULT hr =
        channel.Call(std::move(record), [target, state, dispIdMember, iid, lcid, wFlags, wantsResult] {
            DISPPARAMS params{state->args.data(), state->named.data(), static_cast<UINT>(state->args.size()),
                              static_cast<UINT>(state->named.size())};
            return target->Invoke(dispIdMember, iid, lcid, wFlags, &params,
                                  wantsResult ? &state->result : nullptr, &state->excep, &state->argErr);
        });
    // The result is moved by plain copy and the state's VARIANT is reinitialized, so the state's
    // destructor does not free what the caller now owns. The caller's old value is cleared first.
    if (pVarResult && SUCCEEDED(hr)) {
        VariantClear(pVarResult);
        *pVarResult = state->result;
        VariantInit(&state->result);
    }
    // Exception strings pass to the caller only for DISP_E_EXCEPTION; otherwise they are freed
    // with the state.
    if (hr == DISP_E_EXCEPTION && pExcepInfo) {
        *pExcepInfo = state->excep;
        state->excep = EXCEPINFO{};
    }
    // The argument index is passed back only for the two codes that report which argument failed.
    if (puArgErr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND))
        *puArgErr = state->argErr;
    return hr;
}

namespace {

// IDispatch, and a dispinterface reached through it.
class DispatchProxy final : public Proxy<IDispatch> {
public:
    using Proxy::Proxy;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        return RemoteGetTypeInfoCount(*m_channel, m_target, pctinfo);
    }
    // Type information stays in its process: no proxy carries ITypeInfo.
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo)
            return E_POINTER;
        *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                            DISPID* rgDispId) override {
        return RemoteGetIDsOfNames(*m_channel, m_target, riid, rgszNames, cNames, lcid, rgDispId);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                     UINT* puArgErr) override {
        return RemoteInvoke(*m_channel, m_target, dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult,
                            pExcepInfo, puArgErr);
    }
};

// The way back into the calling thread's process (its single-threaded apartment when it is in one), for
// an interface pointer that a call hands to the callee.
std::shared_ptr<Channel> ChannelToCaller() {
    // OpenStaDoor returns null outside a single-threaded apartment; the channel then has no door,
    // and Run gives each call a new thread of this process.
    return std::make_shared<Channel>(CurrentProcess(), OpenStaDoor());
}

// Declared ahead because the connection-point proxies build proxies of each other.
IUnknown* MakeProxy(REFIID iid, IUnknown* target, const std::shared_ptr<Channel>& channel);

class ConnectionPointProxy final : public Proxy<IConnectionPoint> {
public:
    using Proxy::Proxy;
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
        if (!pIID)
            return E_POINTER;
        auto iid = std::make_shared<IID>();
        HRESULT hr =
            CallTarget(Method("IConnectionPoint::GetConnectionInterface"),
                       [iid](IConnectionPoint* target) { return target->GetConnectionInterface(iid.get()); });
        if (SUCCEEDED(hr))
            *pIID = *iid;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        if (!ppCPC)
            return E_POINTER;
        *ppCPC = nullptr;
        auto out = std::make_shared<IConnectionPointContainer*>(nullptr);
        HRESULT hr = CallTarget(
            Method("IConnectionPoint::GetConnectionPointContainer"),
            [out](IConnectionPoint* target) { return target->GetConnectionPointContainer(out.get()); });
        // A success that hands back no pointer is answered E_UNEXPECTED.
        if (FAILED(hr) || !*out)
            return FAILED(hr) ? hr : E_UNEXPECTED;
        *ppCPC = static_cast<IConnectionPointContainer*>(
            MakeProxy(IID_IConnectionPointContainer, *out, m_channel));
        return S_OK;
    }
    // The sink crosses the other way: the callee holds a proxy into the caller's process.
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        if (!pUnkSink || !pdwCookie)
            return E_POINTER;
        *pdwCookie = 0;
        // This reference is the one the sink proxy takes over, as proxies built by
        // RemoteQueryInterface take over the reference their QueryInterface produced.
        pUnkSink->AddRef();
        IUnknown* sink = MakeUnknownProxy(pUnkSink, ChannelToCaller());
        auto cookie = std::make_shared<DWORD>(0);
        HRESULT hr = CallTarget(Method("IConnectionPoint::Advise"), [sink, cookie](IConnectionPoint* target) {
            return target->Advise(sink, cookie.get());
        });
        // The proxy's creation reference is dropped here; a callee that keeps the sink must have
        // taken its own.
        sink->Release();
        if (SUCCEEDED(hr))
            *pdwCookie = *cookie;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override {
        return CallTarget(Method("IConnectionPoint::Unadvise"),
                          [dwCookie](IConnectionPoint* target) { return target->Unadvise(dwCookie); });
    }
    // No enumerator crosses processes.
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        return E_NOTIMPL;
    }
};

class ConnectionPointContainerProxy final : public Proxy<IConnectionPointContainer> {
public:
    using Proxy::Proxy;
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        auto out = std::make_shared<IConnectionPoint*>(nullptr);
        const IID iid = riid;
        HRESULT hr = CallTarget(Method("IConnectionPointContainer::FindConnectionPoint"),
                                [out, iid](IConnectionPointContainer* target) {
                                    return target->FindConnectionPoint(iid, out.get());
                                });
        if (FAILED(hr) || !*out)
            return FAILED(hr) ? hr : E_UNEXPECTED;
        *ppCP = static_cast<IConnectionPoint*>(MakeProxy(IID_IConnectionPoint, *out, m_channel));
        return S_OK;
    }
};

// The callee's object behind a proxy that a test supplied.
class RemoteTarget final : public sim::RemoteObject {
public:
    // Takes over one reference of target, which the destructor gives back through the channel.
    RemoteTarget(IUnknown* target, std::shared_ptr<Channel> channel)
        : m_target(target), m_channel(std::move(channel)) {}
    ~RemoteTarget() override { m_channel->ReleaseTarget(m_target); }
    // The method name becomes the call record, so supplied proxies are recorded, held and failed
    // like the platform's own.
    HRESULT Call(const char* method, std::function<HRESULT(IUnknown* object)> call) override {
        IUnknown* target = m_target;
        return m_channel->Call(Method(method), [target, call = std::move(call)] { return call(target); });
    }
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
        return RemoteQueryInterface(m_target, iid, m_channel, ppv);
    }

private:
    IUnknown* m_target;
    std::shared_ptr<Channel> m_channel;
};

template <class P> ProxyMaker MakerOf() {
    return [](IUnknown* target, std::shared_ptr<Channel> channel) {
        return static_cast<IUnknown*>(new P(target, std::move(channel)));
    };
}

// Runs at static initialization. Because FindMaker checks makers first, these five interfaces
// always get the platform's proxies, even if a marshaller is supplied for them.
const bool g_registered = [] {
    RegisterInterfaceProxy(IID_IUnknown, [](IUnknown* target, std::shared_ptr<Channel> channel) {
        return static_cast<IUnknown*>(new Proxy<IUnknown>(target, std::move(channel)));
    });
    RegisterInterfaceProxy(IID_IClassFactory, MakerOf<ClassFactoryProxy>());
    RegisterInterfaceProxy(IID_IDispatch, MakerOf<DispatchProxy>());
    RegisterInterfaceProxy(IID_IConnectionPoint, MakerOf<ConnectionPointProxy>());
    RegisterInterfaceProxy(IID_IConnectionPointContainer, MakerOf<ConnectionPointContainerProxy>());
    return true;
}();

constexpr UINT kDoorCallMessage = WM_USER + 0x11;
constexpr const wchar_t* kDoorWindowClass = L"OleRpcCallWndClass";

// A call on its way through a channel.
struct PendingCall {
    std::function<HRESULT()> call;
    // A waiter that reads the result without Finish having run sees RPC_E_DISCONNECTED.
    HRESULT result = RPC_E_DISCONNECTED; // guarded by the wait lock
    std::shared_ptr<OneShotSignal> done = std::make_shared<OneShotSignal>();

    // The result is written under the wait lock, which Run also holds while reading it, and only
    // then is the signal raised.
    void Finish(HRESULT result_) {
        {
            auto guard = LockWaits();
            result = result_;
        }
        done->Signal();
    }
};

LRESULT CALLBACK DoorWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

} // namespace

// Carries calls into one single-threaded apartment: each call is posted as a message to a
// message-only window, keyed by a number in m_posted, and DoorWindowProc runs it on the
// apartment's thread through Dispatch.
class StaDoor {
public:
    explicit StaDoor(HWND window) : m_window(window) {}
    bool Closed() {
        std::lock_guard guard(m_lock);
        return m_closed;
    }
    std::shared_ptr<Waitable> ClosedSignal() const { return m_closedSignal; }
    // Posts a call to the apartment's thread; false when the door is closed.
    bool Post(std::shared_ptr<PendingCall> call) {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return false;
        // The number is taken even when posting fails. The entry is stored while the lock is still
        // held, so Dispatch, which needs the lock, cannot look the number up before it is there.
        const LPARAM number = m_next++;
        if (!PostMessageW(m_window, kDoorCallMessage, 0, number))
            return false;
        m_posted[number] = std::move(call);
        return true;
    }
    // On the apartment's thread: runs a posted call.
    void Dispatch(LPARAM number) {
        std::shared_ptr<PendingCall> call;
        {
            std::lock_guard guard(m_lock);
            auto it = m_posted.find(number);
            // A number Close already answered is not found and is ignored.
            if (it == m_posted.end())
                return;
            call = std::move(it->second);
            m_posted.erase(it);
        }
        // The call runs outside the lock, so it can post further calls through this door.
        call->Finish(call->call());
    }
    // The apartment ends (on its thread): calls not yet dispatched are answered as disconnected, and the
    // references that other processes still hold are given back here.
    void Close() {
        std::map<LPARAM, std::shared_ptr<PendingCall>> posted;
        HWND window = nullptr;
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
            posted.swap(m_posted);
            window = m_window;
        }
        // Pending callers are answered outside the lock; the closed signal also wakes callers
        // whose call was dispatched but that are still waiting on it.
        for (auto& [number, call] : posted)
            call->Finish(RPC_E_DISCONNECTED);
        m_closedSignal->Signal();
        DestroyWindow(window);
    }

private:
    std::mutex m_lock;
    HWND m_window;
    bool m_closed = false;
    // Call numbers start at 1 and increase with every Post, including failed ones.
    LPARAM m_next = 1;
    std::map<LPARAM, std::shared_ptr<PendingCall>> m_posted;
    std::shared_ptr<OneShotSignal> m_closedSignal = std::make_shared<OneShotSignal>();
};

namespace {

struct Doors {
    std::mutex lock;
    std::map<HWND, std::shared_ptr<StaDoor>> byWindow;
};

Doors& TheDoors() {
    static Doors* doors = new Doors;
    return *doors;
}

// Only door messages are handled here. The door is looked up under the map's lock and dispatched
// after it, so the call may open or close doors.
LRESULT CALLBACK DoorWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != kDoorCallMessage)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    std::shared_ptr<StaDoor> door;
    {
        Doors& d = TheDoors();
        std::lock_guard guard(d.lock);
        if (auto it = d.byWindow.find(hwnd); it != d.byWindow.end())
            door = it->second;
    }
    if (door)
        door->Dispatch(lParam);
    return 0;
}

// The machine's controls of calls into each process.
struct CallControl {
    // code and failuresLeft come from FailCallsInto; failuresLeft equal to sim::kEveryCall is
    // never decremented. calls keeps the latest sim::kRecordedProxyCalls records, held counts the
    // callers waiting on hold.
    HRESULT code = S_OK;
    std::size_t failuresLeft = 0;
    std::shared_ptr<OneShotSignal> hold; // set while calls are held; signaled at their release
    std::size_t held = 0;
    std::vector<sim::ProxyCall> calls;
};

struct CallControls {
    std::mutex lock;
    std::map<DWORD, CallControl> byProcess;
    std::map<std::string, HRESULT> failedMethods;
};

CallControls& TheCallControls() {
    static CallControls* controls = [] {
        auto* made = new CallControls;
        // A reset drops every control and signals any hold, so callers held at the reset go on.
        sim::detail::OnMachineReset([made] {
            std::map<DWORD, CallControl> old;
            {
                std::lock_guard guard(made->lock);
                old.swap(made->byProcess);
                made->failedMethods.clear();
            }
            for (auto& [id, control] : old)
                if (control.hold)
                    control.hold->Signal();
        });
        return made;
    }();
    return *controls;
}

// Builds the controls at static initialization, so their reset hook is installed before any call
// is made.
const bool g_controlsReady = (TheCallControls(), true);

// Case-insensitive comparison; strings of different lengths are never equal.
bool SameGuidText(const std::wstring& a, const std::wstring& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The proxy of an interface: the platform's own for COM's interfaces, one a test supplied, the type-library
// marshaller for an automation interface, the dispatch proxy for a dispinterface.
ProxyMaker FindMaker(REFIID iid) {
    {
        Proxies& p = TheProxies();
        std::lock_guard guard(p.lock);
        if (auto it = p.makers.find(iid); it != p.makers.end())
            return it->second;
        if (auto it = p.supplied.find(iid); it != p.supplied.end())
            return it->second;
    }
    // An interface without ProxyStubClsid32, or with another proxy-stub class, has no maker.
    // MakeProxy then falls back to an IUnknown proxy, while RemoteQueryInterface answers
    // E_NOINTERFACE.
    auto proxyStub =
        sim::GetRegistryString(L"HKCR\\Interface\\" + GuidText(iid) + L"\\ProxyStubClsid32", L"");
    if (!proxyStub)
        return nullptr;
    const IID wanted = iid;
    if (SameGuidText(*proxyStub, kAutomationProxyStub))
        return TypeLibraryProxyMaker(iid);
    if (!SameGuidText(*proxyStub, kDispatchProxyStub))
        return nullptr;
    // A dispinterface gets the dispatch proxy, which is told the wanted IID.
    return [wanted](IUnknown* target, std::shared_ptr<Channel> channel) {
        return static_cast<IUnknown*>(new DispatchProxy(target, std::move(channel), wanted));
    };
}

IUnknown* MakeProxy(REFIID iid, IUnknown* target, const std::shared_ptr<Channel>& channel) {
    ProxyMaker maker = FindMaker(iid);
    return maker ? maker(target, channel) : MakeUnknownProxy(target, channel);
}

} // namespace

std::shared_ptr<StaDoor> OpenStaDoor() {
    if (!CurrentStaApartment())
        return nullptr;
    // Only the procedure and the name are set; the window exists just to receive posted calls.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DoorWindowProc;
    wc.lpszClassName = kDoorWindowClass;
    RegisterClassExW(&wc); // once; later calls find it registered
    HWND window = CreateWindowExW(0, kDoorWindowClass, L"OleRpcCallWnd", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  nullptr, nullptr);
    if (!window)
        return nullptr;
    auto door = std::make_shared<StaDoor>(window);
    {
        Doors& d = TheDoors();
        std::lock_guard guard(d.lock);
        d.byWindow[window] = door;
    }
    // At the apartment's end the window is unmapped first, so no further message reaches the door,
    // and then the door is closed on that thread.
    AtStaApartmentEnd([door, window] {
        {
            Doors& d = TheDoors();
            std::lock_guard guard(d.lock);
            d.byWindow.erase(window);
        }
        door->Close();
    });
    return door;
}

bool Channel::Ended() const {
    return (m_process && m_process->Ended()) || (m_door && m_door->Closed());
}

HRESULT Channel::Run(std::function<HRESULT()> call) const {
    // A process that has ended or a closed door answers at once, without running anything.
    if (Ended())
        return RPC_E_DISCONNECTED;
    auto state = std::make_shared<PendingCall>();
    state->call = std::move(call);
    // The done signal is first in the list, so a wait on several objects that returns
    // WAIT_OBJECT_0 means the call finished. A closed door or an ended process gives another index
    // and RPC_E_DISCONNECTED, while the shared state stays alive for a call still running.
    std::vector<std::shared_ptr<Waitable>> waits{state->done};
    if (m_door) {
        if (!m_door->Post(state))
            return RPC_E_DISCONNECTED;
        waits.push_back(m_door->ClosedSignal());
    } else {
        // Without a door, the call runs on a detached thread that acts as the target process and
        // is in its multithreaded apartment for that call.
        std::thread([state, process = m_process] {
            SetCurrentProcess(process);
            HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            HRESULT result = state->call();
            if (SUCCEEDED(init))
                CoUninitialize();
            SetCurrentProcess(nullptr);
            state->Finish(result);
        }).detach();
    }
    // Without a process, only the call's own completion and the door's closing end the wait.
    if (m_process)
        waits.push_back(m_process->Object());
    if (WaitForObjects(waits, false, INFINITE) != WAIT_OBJECT_0)
        return RPC_E_DISCONNECTED;
    auto guard = LockWaits();
    return state->result;
}

// Objects of ended processes that proxies still referred to: the memory of those processes, which nothing
// touches any more.
struct EndedProcessObjects {
    std::mutex lock;
    std::vector<IUnknown*> objects;
};
EndedProcessObjects& TheEndedProcessObjects() {
    static EndedProcessObjects* kept = new EndedProcessObjects;
    return *kept;
}

void Channel::ReleaseTarget(IUnknown* object) const {
    // If Run reports a disconnection before the release started, the object is kept in the list
    // instead. If the release had started, it is not kept, so it is never released twice.
    auto released = std::make_shared<std::atomic<bool>>(false);
    const HRESULT hr = Run([object, released] {
        released->store(true);
        object->Release();
        return S_OK;
    });
    if (hr == RPC_E_DISCONNECTED && !released->load()) {
        EndedProcessObjects& kept = TheEndedProcessObjects();
        std::lock_guard guard(kept.lock);
        kept.objects.push_back(object);
    }
}

DWORD Channel::ProcessId() const {
    if (m_process)
        return m_process->Id();
    // A channel without a process reports the process id seen inside FirstProcessScope.
    FirstProcessScope first;
    return sim::CurrentProcessId();
}

namespace {
// Per thread, set while an incoming call runs. Nested calls restore the outer one, so
// CoGetCallerTID sees the innermost.
thread_local const IncomingCall* t_incoming = nullptr;
} // namespace

const IncomingCall* CurrentIncomingCall() {
    return t_incoming;
}

// Every call goes through these steps in order: it is recorded, waits out a hold, and is checked
// against method and process failures. Only after that does Run carry it to the callee.
HRESULT Channel::Call(sim::ProxyCall record, std::function<HRESULT()> call) const {
    const DWORD callee = ProcessId();
    record.threadId = GetCurrentThreadId();
    record.callerProcessId = sim::CurrentProcessId();
    // The interrupt time in 100 ns units is turned into milliseconds.
    record.tickMs = sim::InterruptTime100ns() / 10'000;
    const std::string method = record.method;
    // In the callee, the call says what it serves while it runs.
    call = [call = std::move(call),
            incoming = IncomingCall{record.method, record.callerProcessId, record.threadId}] {
        const IncomingCall* outer = t_incoming;
        t_incoming = &incoming;
        const HRESULT hr = call();
        t_incoming = outer;
        return hr;
    };
    CallControls& controls = TheCallControls();
    std::shared_ptr<OneShotSignal> hold;
    {
        std::lock_guard guard(controls.lock);
        CallControl& control = controls.byProcess[callee];
        // When the record is full, the oldest call is dropped, so it always holds the latest
        // sim::kRecordedProxyCalls.
        if (control.calls.size() == sim::kRecordedProxyCalls)
            control.calls.erase(control.calls.begin());
        control.calls.push_back(std::move(record));
        hold = control.hold;
        if (hold)
            ++control.held;
    }
    if (hold) {
        std::vector<std::shared_ptr<Waitable>> waits{hold};
        if (m_process)
            waits.push_back(m_process->Object());
        // A held call waits until ReleaseCallsInto or a machine reset signals the hold, or until
        // the callee's process ends, which answers RPC_E_DISCONNECTED.
        const DWORD wait = WaitForObjects(waits, false, INFINITE);
        {
            std::lock_guard guard(controls.lock);
            if (auto it = controls.byProcess.find(callee); it != controls.byProcess.end() && it->second.held)
                --it->second.held;
        }
        if (wait != WAIT_OBJECT_0)
            return RPC_E_DISCONNECTED;
    }
    {
        std::lock_guard guard(controls.lock);
        // A failed method takes precedence over process failures and does not use up failuresLeft.
        if (auto failed = controls.failedMethods.find(method); failed != controls.failedMethods.end())
            return failed->second;
        CallControl& control = controls.byProcess[callee];
        // FailCallsInto(pid, E_FAIL, 2) answers E_FAIL to the next two calls into pid, and the
        // third runs.
        if (control.failuresLeft) {
            if (control.failuresLeft != sim::kEveryCall)
                --control.failuresLeft;
            return control.code;
        }
    }
    return Run(std::move(call));
}

void RegisterInterfaceProxy(REFIID iid, ProxyMaker maker) {
    Proxies& p = TheProxies();
    std::lock_guard guard(p.lock);
    p.makers[iid] = std::move(maker);
}

HRESULT RemoteQueryInterface(IUnknown* target, REFIID iid, const std::shared_ptr<Channel>& channel,
                             void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // The maker is looked up before anything crosses, so an interface without a proxy never
    // reaches the callee.
    ProxyMaker maker = FindMaker(iid);
    if (!maker)
        return E_NOINTERFACE;
    auto out = std::make_shared<IUnknown*>(nullptr);
    const IID wanted = iid;
    // Run, not Call: this QueryInterface is neither recorded, held nor failed by the call
    // controls.
    HRESULT hr = channel->Run([target, wanted, out] {
        return target->QueryInterface(wanted, reinterpret_cast<void**>(out.get()));
    });
    if (FAILED(hr))
        return hr;
    *ppv = maker(*out, channel);
    return S_OK;
}

IUnknown* MakeUnknownProxy(IUnknown* target, std::shared_ptr<Channel> channel) {
    return new Proxy<IUnknown>(target, std::move(channel));
}

HRESULT ActivateLocalServer(REFCLSID clsid, const std::function<bool()>& registered) {
    auto appId = sim::GetRegistryString(L"HKCR\\CLSID\\" + GuidText(clsid), L"AppID");
    if (!appId)
        return REGDB_E_CLASSNOTREG;
    auto service = sim::GetRegistryString(L"HKCR\\AppID\\" + *appId, L"LocalService");
    // A class needs both an AppID and a non-empty LocalService under it; either missing answers
    // REGDB_E_CLASSNOTREG.
    if (!service || service->empty())
        return REGDB_E_CLASSNOTREG;
    // A server whose service is stopping has revoked its class objects for good: the activation is answered
    // at once (also to the stopping server itself, whose own clean-up may create its classes).
    auto stopping = [&service] {
        auto status = sim::ServiceStatus(*service);
        return status && status->currentState == SERVICE_STOP_PENDING;
    };
    if (stopping())
        return CO_E_SERVER_STOPPING;
    // A nonzero error from starting the service is returned as its HRESULT.
    if (DWORD error = services::StartForActivation(*service))
        return HRESULT_FROM_WIN32(error);
    // The deadline is counted in milliseconds of interrupt time, 30000 after the start.
    const std::uint64_t deadline = sim::InterruptTime100ns() / 10'000 + kServerStartMs;
    while (!registered()) {
        if (stopping())
            return CO_E_SERVER_STOPPING;
        if (sim::InterruptTime100ns() / 10'000 >= deadline)
            return CO_E_SERVER_EXEC_FAILURE;
        // The registered callback is polled every 20 ms of machine time. A service that starts
        // stopping while the loop waits ends it with CO_E_SERVER_STOPPING.
        SleepMachine(20);
    }
    return S_OK;
}

} // namespace qvp

namespace sim {

void RegisterInterfaceMarshaller(REFIID iid,
                                 std::function<IUnknown*(std::shared_ptr<RemoteObject> object)> maker) {
    qvp::Proxies& p = qvp::TheProxies();
    std::lock_guard guard(p.lock);
    // A supplied marshaller receives a RemoteTarget, which owns the callee's reference and routes
    // calls through the channel.
    p.supplied[iid] = [maker](IUnknown* target, std::shared_ptr<qvp::Channel> channel) {
        return maker(std::make_shared<qvp::RemoteTarget>(target, std::move(channel)));
    };
}

std::vector<ProxyCall> CallsInto(std::uint32_t processId) {
    qvp::CallControls& controls = qvp::TheCallControls();
    std::lock_guard guard(controls.lock);
    auto it = controls.byProcess.find(processId);
    // A process no call has reached yet has no records and answers an empty list.
    return it == controls.byProcess.end() ? std::vector<ProxyCall>{} : it->second.calls;
}

void FailCallsInto(std::uint32_t processId, std::int32_t code, std::size_t count) {
    qvp::CallControls& controls = qvp::TheCallControls();
    std::lock_guard guard(controls.lock);
    qvp::CallControl& control = controls.byProcess[processId];
    control.code = static_cast<HRESULT>(code);
    control.failuresLeft = count;
}

void FailCallsOf(const std::string& method, std::int32_t code) {
    qvp::CallControls& controls = qvp::TheCallControls();
    std::lock_guard guard(controls.lock);
    // Code 0 removes the method's failure; any other code replaces it.
    if (code == 0)
        controls.failedMethods.erase(method);
    else
        controls.failedMethods[method] = static_cast<HRESULT>(code);
}

void HoldCallsInto(std::uint32_t processId) {
    qvp::CallControls& controls = qvp::TheCallControls();
    std::lock_guard guard(controls.lock);
    qvp::CallControl& control = controls.byProcess[processId];
    // Holding again keeps the existing signal, so one ReleaseCallsInto frees every caller held so
    // far.
    if (!control.hold)
        control.hold = std::make_shared<qvp::OneShotSignal>();
}

void ReleaseCallsInto(std::uint32_t processId) {
    std::shared_ptr<qvp::OneShotSignal> hold;
    {
        qvp::CallControls& controls = qvp::TheCallControls();
        std::lock_guard guard(controls.lock);
        qvp::CallControl& control = controls.byProcess[processId];
        // The hold is taken out under the lock and signaled after it, so the freed callers can
        // take the lock for the failure checks that follow.
        hold.swap(control.hold);
    }
    if (hold)
        hold->Signal();
}

HRESULT MakeInProcessProxy(IUnknown* object, REFIID iid, void** ppv) {
    if (!object || !ppv)
        return E_POINTER;
    // A channel into the calling thread's own process: each call runs on another thread of it.
    return qvp::RemoteQueryInterface(object, iid, std::make_shared<qvp::Channel>(qvp::CurrentProcess()), ppv);
}

std::size_t HeldCallsInto(std::uint32_t processId) {
    qvp::CallControls& controls = qvp::TheCallControls();
    std::lock_guard guard(controls.lock);
    auto it = controls.byProcess.find(processId);
    // A process no call has reached yet has none held.
    return it == controls.byProcess.end() ? 0 : it->second.held;
}

} // namespace sim

extern "C" HRESULT WINAPI CoGetCallerTID(LPDWORD lpdwTID) {
    if (!lpdwTID)
        return E_INVALIDARG;
    const qvp::IncomingCall* incoming = qvp::CurrentIncomingCall();
    if (!incoming)
        return RPC_E_NO_CONTEXT;
    *lpdwTID = incoming->callerThreadId;
    // The result is S_FALSE when the caller is in this same process and S_OK when it is in
    // another; the thread id is filled in both cases.
    return incoming->callerProcessId == sim::CurrentProcessId() ? S_FALSE : S_OK;
}
