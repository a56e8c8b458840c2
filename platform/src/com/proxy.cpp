// Calls into other processes of the machine through proxies, and the start of local servers.
#include "com/proxy.h"

#include "com/object_base.h"
#include "com/runtime.h"
#include "kernel/waitable.h"
#include "services/services.h"

#include <sim/clock.h>
#include <sim/registry.h>

#include <map>
#include <mutex>
#include <thread>

namespace qvp {
namespace {

constexpr std::uint64_t kServerStartMs = 30000;

struct Proxies {
    std::mutex lock;
    std::map<IID, ProxyMaker> makers;
};

Proxies& TheProxies() {
    static Proxies* proxies = new Proxies;
    return *proxies;
}

// The state of a proxy for `I`: the target in the callee's process and the channel to it.
template <class I> class Proxy : public ComObjectBase<I> {
public:
    Proxy(IUnknown* target, std::shared_ptr<Channel> channel)
        : m_target(static_cast<I*>(target)), m_channel(std::move(channel)) {}
    // The target's reference goes back in its process; once that process has ended, its objects are gone
    // with it and nothing is touched.
    ~Proxy() override {
        I* target = m_target;
        m_channel->Run([target] {
            target->Release();
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(I))
            return ComObjectBase<I>::QueryInterface(riid, ppv);
        return RemoteQueryInterface(m_target, riid, m_channel, ppv);
    }

protected:
    I* m_target;
    std::shared_ptr<Channel> m_channel;
};

class ClassFactoryProxy final : public Proxy<IClassFactory> {
public:
    using Proxy::Proxy;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        auto out = std::make_shared<IUnknown*>(nullptr);
        IClassFactory* target = m_target;
        const IID iid = riid;
        HRESULT hr = m_channel->Run([target, iid, out] {
            return target->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(out.get()));
        });
        if (FAILED(hr))
            return hr;
        IUnknown* object = *out;
        hr = RemoteQueryInterface(object, iid, m_channel, ppv);
        m_channel->Run([object] {
            object->Release();
            return S_OK;
        });
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        IClassFactory* target = m_target;
        return m_channel->Run([target, lock] { return target->LockServer(lock); });
    }
};

const bool g_registered = [] {
    RegisterInterfaceProxy(IID_IUnknown, [](IUnknown* target, std::shared_ptr<Channel> channel) {
        return static_cast<IUnknown*>(new Proxy<IUnknown>(target, std::move(channel)));
    });
    RegisterInterfaceProxy(IID_IClassFactory, [](IUnknown* target, std::shared_ptr<Channel> channel) {
        return static_cast<IUnknown*>(new ClassFactoryProxy(target, std::move(channel)));
    });
    return true;
}();

constexpr UINT kDoorCallMessage = WM_USER + 0x11;
constexpr const wchar_t* kDoorWindowClass = L"OleRpcCallWndClass";

// A call on its way through a channel.
struct Call {
    std::function<HRESULT()> call;
    HRESULT result = RPC_E_DISCONNECTED; // guarded by the wait lock
    std::shared_ptr<OneShotSignal> done = std::make_shared<OneShotSignal>();

    void Finish(HRESULT result_) {
        {
            auto guard = LockWaits();
            result = result_;
        }
        done->Signal();
    }
};

LRESULT CALLBACK DoorWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

} // namespace

class StaDoor {
public:
    explicit StaDoor(HWND window) : m_window(window) {}
    bool Closed() {
        std::lock_guard guard(m_lock);
        return m_closed;
    }
    std::shared_ptr<Waitable> ClosedSignal() const { return m_closedSignal; }
    // Posts a call to the apartment's thread; false when the door is closed.
    bool Post(std::shared_ptr<Call> call) {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return false;
        const LPARAM number = m_next++;
        if (!PostMessageW(m_window, kDoorCallMessage, 0, number))
            return false;
        m_posted[number] = std::move(call);
        return true;
    }
    // On the apartment's thread: runs a posted call.
    void Dispatch(LPARAM number) {
        std::shared_ptr<Call> call;
        {
            std::lock_guard guard(m_lock);
            auto it = m_posted.find(number);
            if (it == m_posted.end())
                return;
            call = std::move(it->second);
            m_posted.erase(it);
        }
        call->Finish(call->call());
    }
    // The apartment ends: calls not yet dispatched are answered as disconnected.
    void Close() {
        std::map<LPARAM, std::shared_ptr<Call>> posted;
        HWND window = nullptr;
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
            posted.swap(m_posted);
            window = m_window;
        }
        for (auto& [number, call] : posted)
            call->Finish(RPC_E_DISCONNECTED);
        m_closedSignal->Signal();
        DestroyWindow(window);
    }

private:
    std::mutex m_lock;
    HWND m_window;
    bool m_closed = false;
    LPARAM m_next = 1;
    std::map<LPARAM, std::shared_ptr<Call>> m_posted;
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

} // namespace

std::shared_ptr<StaDoor> OpenStaDoor() {
    if (!CurrentStaApartment())
        return nullptr;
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
    if (Ended())
        return RPC_E_DISCONNECTED;
    auto state = std::make_shared<Call>();
    state->call = std::move(call);
    std::vector<std::shared_ptr<Waitable>> waits{state->done};
    if (m_door) {
        if (!m_door->Post(state))
            return RPC_E_DISCONNECTED;
        waits.push_back(m_door->ClosedSignal());
    } else {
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
    if (m_process)
        waits.push_back(m_process->Object());
    if (WaitForObjects(waits, false, INFINITE) != WAIT_OBJECT_0)
        return RPC_E_DISCONNECTED;
    auto guard = LockWaits();
    return state->result;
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
    ProxyMaker maker;
    {
        Proxies& p = TheProxies();
        std::lock_guard guard(p.lock);
        auto it = p.makers.find(iid);
        if (it == p.makers.end())
            return E_NOINTERFACE;
        maker = it->second;
    }
    auto out = std::make_shared<IUnknown*>(nullptr);
    const IID wanted = iid;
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
    if (!service || service->empty())
        return REGDB_E_CLASSNOTREG;
    if (DWORD error = services::StartForActivation(*service))
        return HRESULT_FROM_WIN32(error);
    const std::uint64_t deadline = sim::InterruptTime100ns() / 10'000 + kServerStartMs;
    while (!registered()) {
        if (sim::InterruptTime100ns() / 10'000 >= deadline)
            return CO_E_SERVER_EXEC_FAILURE;
        SleepMachine(20);
    }
    return S_OK;
}

} // namespace qvp
