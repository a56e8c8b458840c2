// Calls from one process of the machine into an object of another: the callee's side (a channel into
// its process) and the proxies that carry calls over it.
#pragma once

#include <windows.h>

#include "com/object_base.h"
#include "process/context.h"

#include <oaidl.h>
#include <sim/com.h>

#include <functional>
#include <memory>
#include <string>

namespace qvp {

// The way into a single-threaded apartment: calls are posted to a window of its thread and run when its
// message loop dispatches them. Opened on the apartment's thread; closed when the apartment ends.
class StaDoor;
// Opens the door of the calling thread's single-threaded apartment; null when the thread is in none.
std::shared_ptr<StaDoor> OpenStaDoor();

// The way into a process of the machine (null: the first process). A call runs in the callee's
// single-threaded apartment through its door, else on a thread of that process in its multithreaded
// apartment, while the caller waits.
class Channel {
public:
    explicit Channel(std::shared_ptr<ProcessContext> process, std::shared_ptr<StaDoor> door = nullptr)
        : m_process(std::move(process)), m_door(std::move(door)) {}
    bool Ended() const;
    // Runs `call` in the callee's process; RPC_E_DISCONNECTED once that process has ended (also while the
    // call is in flight: the caller does not wait for a process that is gone). `call` must own what it
    // touches, since it may outlive the caller's wait.
    HRESULT Run(std::function<HRESULT()> call) const;
    // A method call of an interface (IUnknown's own go through Run): recorded as a call into the callee's
    // process, held or answered with a failure there when the machine's controls say so, else run as Run
    // runs it. `record` names the method; the caller's thread, process and the time are filled in here.
    HRESULT Call(sim::ProxyCall record, std::function<HRESULT()> call) const;
    // The callee's process id.
    DWORD ProcessId() const;
    // Gives a proxy's reference to an object of the callee back in the callee's process. Once that process
    // has ended, its objects are gone with it and nothing is touched (the object is kept as the ended
    // process's memory).
    void ReleaseTarget(IUnknown* object) const;

private:
    std::shared_ptr<ProcessContext> m_process;
    std::shared_ptr<StaDoor> m_door;
};

// A method call through a proxy that the calling thread runs now (null when it runs none): the method
// ("IqvqCallBiosEx::qvqExecMethodEx"), the calling process (another one, or this one for a proxy of another
// apartment) and the calling thread.
struct IncomingCall {
    std::string method;
    DWORD callerProcessId = 0;
    DWORD callerThreadId = 0;
};
const IncomingCall* CurrentIncomingCall();

// The proxy/stub classes an interface's registration names (HKCR\Interface\{iid}\ProxyStubClsid32): the
// dispatch proxy/stub of a dispinterface and the automation marshaller of a dual or oleautomation interface,
// which a type library's registration writes.
inline constexpr const wchar_t* kDispatchProxyStub = L"{00020420-0000-0000-C000-000000000046}";
inline constexpr const wchar_t* kAutomationProxyStub = L"{00020424-0000-0000-C000-000000000046}";

// Makes a proxy for an interface pointer of another process; the maker takes over the target's reference.
// Interfaces without a maker whose registration names the dispatch proxy/stub (dispinterfaces) cross as
// IDispatch.
using ProxyMaker = std::function<IUnknown*(IUnknown* target, std::shared_ptr<Channel> channel)>;
void RegisterInterfaceProxy(REFIID iid, ProxyMaker maker);

// Asks `target` (in the channel's process) for `iid` and answers a proxy for it in *ppv. E_NOINTERFACE
// when the object lacks it or no proxy exists for that interface (as without a registered proxy/stub).
HRESULT RemoteQueryInterface(IUnknown* target, REFIID iid, const std::shared_ptr<Channel>& channel,
                             void** ppv);

// A proxy of the object's identity (IUnknown) whose QueryInterface goes to the callee; takes over `target`.
IUnknown* MakeUnknownProxy(IUnknown* target, std::shared_ptr<Channel> channel);

// The state of a proxy for `I`: the target in the callee's process and the channel to it.
// Proxies of particular interfaces derive from it and carry each method with CallTarget.
template <class I> class Proxy : public ComObjectBase<I> {
public:
    // `iid`: the interface the proxy was asked for (a dispinterface crosses as IDispatch).
    // `target` is what the object answered for the interface; an object of another module may be of a C++
    // type of its own with the interface's layout, so it is taken as that binary interface.
    Proxy(IUnknown* target, std::shared_ptr<Channel> channel, const IID& iid = __uuidof(I))
        : m_object(target), m_target(reinterpret_cast<I*>(target)), m_channel(std::move(channel)),
          m_iid(iid) {}
    // The target's reference goes back in its process.
    ~Proxy() override { m_channel->ReleaseTarget(m_object); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(I) || riid == m_iid)
            return ComObjectBase<I>::QueryInterface(IID_IUnknown, ppv);
        return RemoteQueryInterface(m_object, riid, m_channel, ppv);
    }

protected:
    // Runs a method of the target in the callee's process under the machine's call controls.
    template <class F> HRESULT CallTarget(sim::ProxyCall record, F method) {
        I* target = m_target;
        return m_channel->Call(std::move(record), [target, method] { return method(target); });
    }

    IUnknown* m_object;
    I* m_target;
    std::shared_ptr<Channel> m_channel;
    IID m_iid;
};

// The record of a call of the method `name` ("IDispatch::Invoke").
inline sim::ProxyCall Method(const char* name) {
    sim::ProxyCall record;
    record.method = name;
    return record;
}

// The text of an argument as the call record keeps it.
sim::ProxyArgument RecordedArgument(const VARIANT& value);

// The IDispatch methods carried to `target` (an IDispatch of the channel's process) as a proxy of IDispatch
// carries them: copies of the arguments go, outputs come back only from an answer of the callee.
HRESULT RemoteGetTypeInfoCount(const Channel& channel, IDispatch* target, UINT* pctinfo);
HRESULT RemoteGetIDsOfNames(const Channel& channel, IDispatch* target, REFIID riid, LPOLESTR* rgszNames,
                            UINT cNames, LCID lcid, DISPID* rgDispId);
HRESULT RemoteInvoke(const Channel& channel, IDispatch* target, DISPID dispIdMember, REFIID riid, LCID lcid,
                     WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                     UINT* puArgErr);

// The proxy of an interface that a registered type library describes as an automation interface (dual or
// oleautomation; HKCR\Interface\{iid}\ProxyStubClsid32 the automation marshaller), made from its type
// information; null when the interface has no such description or one a proxy cannot carry.
ProxyMaker TypeLibraryProxyMaker(REFIID iid);

// COM activation of a class served by a local server of the machine: starts the service named by the
// class's AppID ("LocalService") and waits up to 30 s of machine time until `registered` answers true.
// Answers S_OK, REGDB_E_CLASSNOTREG (no such service registered for the class), HRESULT_FROM_WIN32 of a
// failed start, CO_E_SERVER_STOPPING while the service is stopping (at once, also when it begins to stop
// during the wait), or CO_E_SERVER_EXEC_FAILURE when no class object came in time.
HRESULT ActivateLocalServer(REFCLSID clsid, const std::function<bool()>& registered);

} // namespace qvp
