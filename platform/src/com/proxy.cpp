// Calls into other processes of the machine through proxies, and the start of local servers.
#include "com/proxy.h"

#include "com/object_base.h"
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

std::wstring GuidText(REFGUID guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

} // namespace

HRESULT Channel::Run(std::function<HRESULT()> call) const {
    if (Ended())
        return RPC_E_DISCONNECTED;
    struct Call {
        std::function<HRESULT()> call;
        HRESULT result = RPC_E_DISCONNECTED;
        std::shared_ptr<OneShotSignal> done = std::make_shared<OneShotSignal>();
    };
    auto state = std::make_shared<Call>();
    state->call = std::move(call);
    std::thread([state, process = m_process] {
        SetCurrentProcess(process);
        HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT result = state->call();
        if (SUCCEEDED(init))
            CoUninitialize();
        SetCurrentProcess(nullptr);
        {
            auto guard = LockWaits();
            state->result = result;
        }
        state->done->Signal();
    }).detach();
    std::vector<std::shared_ptr<Waitable>> waits{state->done};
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
