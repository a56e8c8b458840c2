// The container's client callbacks: every connected client is called once per event, each on a thread of its
// own, and the pass is bounded.
#include "ContainerInternal.h"

#include <QvqExceptionFilters.h>
#include <comdef.h>
#include <excpt.h>
#include <qvlog.h>

using Qv::Shared::CScopedHandle;
using Qv::Shared::Information;
using Qv::Shared::Verbose;
using Qv::Shared::Warning;

namespace Brenlow {

namespace {

constexpr HRESULT kRpcServerUnavailable = static_cast<HRESULT>(0x800706BA);
constexpr HRESULT kRpcDisconnected = static_cast<HRESULT>(0x80010108);
constexpr LCID kLocaleUserDefault = 0x400;

// The shared arguments start a thread of their own and end it after the client returned.
DWORD WINAPI CallbackThreadStart(LPVOID parameter) {
    std::unique_ptr<std::shared_ptr<CPCallbackThreadParam>> owned(
        static_cast<std::shared_ptr<CPCallbackThreadParam>*>(parameter));
    std::shared_ptr<CPCallbackThreadParam> param = *owned;
    owned.reset();
    const DWORD result = static_cast<DWORD>(CPCallbackThread(param.get()));
    if (param->hDone)
        SetEvent(param->hDone.Get());
    // Events that came while the client was being called were handed to this thread; they follow in order.
    while (std::shared_ptr<CPCallbackThreadParam> next = param->TakeNextOrLeaveMark()) {
        CPCallbackThread(next.get());
        if (next->hDone)
            SetEvent(next->hDone.Get());
    }
    return result;
}

// -1 without a record, -3 without its connection, -4 without the arguments; 0 for a usable record.
HRESULT CheckParam(const CPCallbackThreadParam* param) {
    if (!param)
        return -1;
    if (!param->pConnection)
        return -3;
    if (!param->pDispParams)
        return -4;
    return 0;
}

} // namespace

// The DISPPARAMS point into the array of CComVariants, which have a VARIANT's layout.
static_assert(sizeof(CComVariant) == sizeof(VARIANT));

struct CallbackArguments {
    CComVariant args[2];
    DISPPARAMS params{};

    CallbackArguments() {
        params.rgvarg = args;
        params.rgdispidNamedArgs = nullptr;
        params.cArgs = 2;
        params.cNamedArgs = 0;
    }
    CallbackArguments(const CallbackArguments&) = delete;
    CallbackArguments& operator=(const CallbackArguments&) = delete;
};

std::shared_ptr<CPCallbackThreadParam> CPCallbackThreadParam::TakeNextOrLeaveMark() {
    if (!running || !connection)
        return nullptr;
    {
        qv::MutexLock guard(running->lock);
        auto it = running->running.find(connection.p);
        if (it != running->running.end()) {
            if (!it->second.waiting.empty()) {
                std::shared_ptr<CPCallbackThreadParam> next = std::move(it->second.waiting.front());
                it->second.waiting.pop_front();
                return next;
            }
            running->running.erase(it);
        }
    }
    connection.Release();
    return nullptr;
}

CPCallbackThreadParam::~CPCallbackThreadParam() {
    // A mark still held here belongs to a thread that never ran: what was handed to it goes with it. That and
    // this call's own connection (with the members, after this body) are let go outside the lock, since
    // letting go of a client may call it.
    std::deque<std::shared_ptr<CPCallbackThreadParam>> handedOver;
    if (running && connection) {
        qv::MutexLock guard(running->lock);
        auto it = running->running.find(connection.p);
        if (it != running->running.end()) {
            handedOver = std::move(it->second.waiting);
            running->running.erase(it);
        }
    }
    for (const auto& handed : handedOver)
        if (handed->hDone)
            SetEvent(handed->hDone.Get()); // a pass waiting for it stops waiting
}

HRESULT CPCallbackThreadHelper(CPCallbackThreadParam* param) {
    static const char* const fn = "Brenlow::CPCallbackThreadHelper";
    if (HRESULT invalid = CheckParam(param))
        return invalid;
    HRESULT hr = E_NOINTERFACE;
    try {
        if (param->vt == (VT_ARRAY | VT_UI1))
            hr = param->pConnection->Invoke(kDispIdCallback2, IID_NULL, kLocaleUserDefault, DISPATCH_METHOD,
                                            param->pDispParams, nullptr, nullptr, nullptr);
        else if (param->vt == VT_BSTR)
            hr = param->pConnection->Invoke(kDispIdCallback, IID_NULL, kLocaleUserDefault, DISPATCH_METHOD,
                                            param->pDispParams, nullptr, nullptr, nullptr);
    } catch (const _com_error& e) {
        hr = e.Error();
        GetLog()->Write(Verbose, fn, L"COM error exception thrown on Callback. Result: 0x%08lX", hr);
    } catch (...) {
        hr = E_UNEXPECTED;
        GetLog()->Write(Verbose, fn, L"Unknown exception thrown on Callback. Result: 0x%08lX", hr);
    }
    GetLog()->Write(Verbose, fn, L"Result: 0x%08lX", hr);
    return hr;
}

int CPCallbackThread(CPCallbackThreadParam* param) {
    static const char* const fn = "Brenlow::CPCallbackThread";
    if (HRESULT invalid = CheckParam(param))
        return invalid;
    HRESULT hr = S_OK;
    for (int attempt = 1; attempt <= kCallbackTries; ++attempt) {
        param->busy.store(1);
        __try {
            hr = CPCallbackThreadHelper(param);
        } __except (QVVOSK::Common::qvqExceptionFilterHr(GetExceptionCode(), &hr)) {
            GetLog()->Write(Verbose, fn, L"Unknown structured exception thrown on Callback. hr: 0x%08lX", hr);
        }
        GetLog()->Write(Verbose, fn, L"Callback Result: 0x%08lX", hr);
        if (SUCCEEDED(hr))
            break;
        if (hr == kRpcServerUnavailable) {
            GetLog()->Write(Verbose, fn, L"Callback failed with RPC_S_SERVER_UNAVAILABLE. Result: 0x%08lX",
                            hr);
            break;
        }
        if (hr != kRpcDisconnected) {
            GetLog()->Write(Verbose, fn, L"Callback failed. Result: 0x%08lX", hr);
            break;
        }
        GetLog()->Write(Verbose, fn, L"Callback failed with RPC_E_DISCONNECTED. Result: 0x%08lX", hr);
        if (attempt < kCallbackTries)
            Sleep(kCallbackRetryPauseMs);
    }
    GetLog()->Write(Verbose, fn, L"Callback final result: 0x%08lX", hr);
    param->busy.store(0);
    GetLog()->Write(Verbose, fn, L"Result: 0x%08lX", hr);
    return hr;
}

namespace {

// The calls are logged under the name of the connection point's fire method.
constexpr const char* kFireFn = "CProxy_IVoskEventContainerEvents::Fire_Callback";

// A connection and the dispatch interface it answered with.
struct Collected {
    CComPtr<IUnknown> connection;
    CComPtr<IDispatch> dispatch;
};

// The calls a pass waits for: those of the threads it started, and those it handed to a thread that still
// runs (unless a pass gave up on that thread: its client hangs).
struct Started {
    std::shared_ptr<CPCallbackThreadParam> param;
    CScopedHandle thread; // none for a call handed to a running thread
    IUnknown* mark;       // the connection's mark
};

struct CallbackPass {
    std::vector<Started> threads;
    size_t startedThreads = 0;
    HRESULT hrStart = S_FALSE;
};

// The connection's dispatch interface: IDispatch, failing that the source interface, failing that its DIID.
CComPtr<IDispatch> QueryCallbackDispatch(IUnknown* punkConnection) {
    const char* const fn = kFireFn;
    CComPtr<IDispatch> pConnection;
    HRESULT hr = punkConnection->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&pConnection));
    GetLog()->Write(Verbose, fn, L"QueryInterface(IID_Dispatch) returns: 0x%08X, pConnection: %p", hr,
                    static_cast<void*>(pConnection.p));
    if (FAILED(hr)) {
        hr = punkConnection->QueryInterface(__uuidof(_IVoskEventContainerEvents),
                                            reinterpret_cast<void**>(&pConnection));
        GetLog()->Write(Verbose, fn,
                        L"QueryInterface(_IVoskEventContainerEvents) returns: 0x%08X, pConnection: %p", hr,
                        static_cast<void*>(pConnection.p));
    }
    if (FAILED(hr)) {
        hr = punkConnection->QueryInterface(DIID__IVoskEventContainerEvents,
                                            reinterpret_cast<void**>(&pConnection));
        GetLog()->Write(Verbose, fn,
                        L"QueryInterface(DIID__IVoskEventContainerEvents) returns: 0x%08X, pConnection: %p",
                        hr, static_cast<void*>(pConnection.p));
    }
    if (FAILED(hr))
        pConnection.Release();
    return pConnection;
}

// The connections that answer with a dispatch interface, in order; *anyConnection tells whether any slot
// held a connection at all.
std::vector<Collected> CollectConnections(const std::vector<CComPtr<IUnknown>>& connections,
                                          bool* anyConnection) {
    const char* const fn = kFireFn;
    GetLog()->Write(Verbose, fn, L"cConnections: %d", static_cast<int>(connections.size()));
    std::vector<Collected> vConnectionPtrs;
    *anyConnection = false;
    for (const CComPtr<IUnknown>& punkConnection : connections) {
        if (!punkConnection)
            continue;
        *anyConnection = true;
        GetLog()->Write(Verbose, fn, L"punkConnection: %p", static_cast<void*>(punkConnection.p));
        CComPtr<IDispatch> pConnection = QueryCallbackDispatch(punkConnection);
        if (pConnection)
            vConnectionPtrs.push_back({punkConnection, pConnection});
    }
    GetLog()->Write(Verbose, fn, L"vConnectionPtrs.size: %d", static_cast<int>(vConnectionPtrs.size()));
    return vConnectionPtrs;
}

// The arguments every call of the pass shares: a copy of the data, then the sender's text.
HRESULT BuildCallbackArguments(BSTR sender, const VARIANT* data, std::shared_ptr<CallbackArguments>* out) {
    auto arguments = std::make_shared<CallbackArguments>();
    HRESULT hr = arguments->args[0].Copy(data);
    if (SUCCEEDED(hr)) {
        arguments->args[1] = static_cast<LPCOLESTR>(sender);
        if (arguments->args[1].vt != VT_BSTR)
            hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr))
        *out = std::move(arguments);
    return hr;
}

// A connection whose earlier callback thread still runs gets no second thread: the call is handed to that
// thread, which makes it once the earlier one returned. False when no thread runs for the connection; the
// connection is then marked as this call's.
bool HandToRunningThread(const Collected& target, const std::shared_ptr<CPCallbackThreadParam>& param,
                         const std::shared_ptr<CallbackConnections>& running, CallbackPass& pass) {
    const char* const fn = kFireFn;
    std::shared_ptr<CPCallbackThreadParam> dropped;
    size_t waiting = 0;
    {
        qv::MutexLock guard(running->lock);
        auto [it, marked] = running->running.try_emplace(target.connection.p);
        if (!marked) {
            CallbackConnections::Mark& mark = it->second;
            if (mark.waiting.size() >= kMaxHandedOverCallbacks) {
                dropped = std::move(mark.waiting.front());
                mark.waiting.pop_front();
            }
            if (!mark.givenUp)
                param->hDone.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            mark.waiting.push_back(param);
            waiting = mark.waiting.size();
        }
    }
    if (dropped && dropped->hDone)
        SetEvent(dropped->hDone.Get());
    if (!waiting)
        return false;
    if (param->hDone)
        pass.threads.push_back({param, CScopedHandle(), target.connection.p});
    GetLog()->Write(Information, fn,
                    L"Connection %p still runs an earlier callback; its thread makes this one next "
                    L"(%d waiting).",
                    static_cast<void*>(target.connection.p), static_cast<int>(waiting));
    if (dropped)
        GetLog()->Write(Warning, fn, L"Connection %p has %d callbacks waiting; the oldest is dropped.",
                        static_cast<void*>(target.connection.p), static_cast<int>(waiting));
    return true;
}

// Starts the call on a thread of its own, which holds the connection's mark.
void StartCallbackThread(size_t index, const Collected& target,
                         const std::shared_ptr<CPCallbackThreadParam>& param,
                         const std::shared_ptr<CallbackConnections>& running, CallbackPass& pass) {
    const char* const fn = kFireFn;
    param->running = running;
    param->connection = target.connection;
    param->hDone.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    GetLog()->Write(Verbose, fn, L"pConnection[%d]: %p", static_cast<int>(index),
                    static_cast<void*>(param->pConnection.p));
    CScopedHandle thread;
    if (param->hDone) {
        auto owned = std::make_unique<std::shared_ptr<CPCallbackThreadParam>>(param);
        thread.Reset(CreateThread(nullptr, 0, CallbackThreadStart, owned.get(), 0, nullptr));
        if (thread)
            owned.release(); // the thread owns its share now
    }
    if (!thread) {
        pass.hrStart = HRESULT_FROM_WIN32(GetLastError());
        GetLog()->Write(Warning, fn, L"Failed to start callback thread. hr: 0x%08lX", pass.hrStart);
        return;
    }
    pass.threads.push_back({param, std::move(thread), target.connection.p});
    ++pass.startedThreads;
}

// One call per collected connection, in order.
void StartCallbacks(const std::vector<Collected>& vConnectionPtrs,
                    const std::shared_ptr<CallbackArguments>& arguments, VARTYPE vt,
                    const std::shared_ptr<CallbackConnections>& running, CallbackPass& pass) {
    for (size_t i = 0; i < vConnectionPtrs.size(); ++i) {
        const Collected& target = vConnectionPtrs[i];
        auto param = std::make_shared<CPCallbackThreadParam>();
        param->pDispParams = &arguments->params;
        param->pConnection = target.dispatch;
        param->vt = vt;
        param->arguments = arguments;
        if (!HandToRunningThread(target, param, running, pass))
            StartCallbackThread(i, target, param, running, pass);
    }
}

// One deadline for the pass; the calls are waited for in chunks of the wait function's limit. Each call is
// waited for by the pass it belongs to, not by the pass that started its thread. True when the pass timed
// out.
bool WaitForCallbacks(const std::vector<Started>& threads) {
    const char* const fn = kFireFn;
    const ULONGLONG deadline = GetTickCount64() + kCallbackPassTimeoutMs;
    bool timedOut = false;
    for (size_t first = 0; first < threads.size(); first += kMaxWaitHandles) {
        const size_t count = std::min<size_t>(kMaxWaitHandles, threads.size() - first);
        std::vector<HANDLE> handles;
        for (size_t i = first; i < first + count; ++i)
            handles.push_back(threads[i].param->hDone.Get());
        const ULONGLONG now = GetTickCount64();
        const DWORD wait = timedOut || now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
        DWORD dwWaitResult = WaitForMultipleObjects(static_cast<DWORD>(count), handles.data(), TRUE, wait);
        GetLog()->Write(Verbose, fn, L"dwWaitResult: 0x%08lX", dwWaitResult);
        if (dwWaitResult == WAIT_TIMEOUT)
            timedOut = true;
        else if (dwWaitResult == WAIT_FAILED)
            GetLog()->Write(Verbose, fn, L"GetLastError: %d", GetLastError());
    }
    return timedOut;
}

// A thread still calling its client is left to end by itself when the client returns: ending it here could
// leave a lock of the heap or the log held. The pass stops waiting and lets go of its share. Later passes
// hand their calls to such a thread without waiting for them.
void GiveUpOnLateCallbacks(const std::vector<Started>& threads,
                           const std::shared_ptr<CallbackConnections>& running) {
    const char* const fn = kFireFn;
    for (const Started& started : threads) {
        if (WaitForSingleObject(started.param->hDone.Get(), 0) != WAIT_TIMEOUT)
            continue;
        {
            qv::MutexLock guard(running->lock);
            auto it = running->running.find(started.mark);
            if (it != running->running.end())
                it->second.givenUp = true;
        }
        if (started.thread)
            GetLog()->Write(Information, fn,
                            L"Terminated callback thread (0x%08lX) due to timeout waiting for it to stop.",
                            GetThreadId(started.thread.Get()));
    }
}

} // namespace

HRESULT FireCallbacks(const std::vector<CComPtr<IUnknown>>& connections, BSTR* Sender, VARIANT* Data,
                      const std::shared_ptr<CallbackConnections>& running) {
    const char* const fn = kFireFn;
    GetLog()->Write(Verbose, fn, L"Caller: %s, CallbacData.vt: 0x%4X", Sender && *Sender ? *Sender : L"",
                    Data ? Data->vt : 0);
    if (!Sender || !*Sender || !Data || Data->vt == VT_NULL)
        return E_POINTER;

    bool anyConnection = false;
    const std::vector<Collected> vConnectionPtrs = CollectConnections(connections, &anyConnection);
    if (!anyConnection)
        return E_FAIL;
    if (vConnectionPtrs.empty())
        return E_NOINTERFACE;

    std::shared_ptr<CallbackArguments> arguments;
    if (HRESULT hr = BuildCallbackArguments(*Sender, Data, &arguments); FAILED(hr))
        return hr;

    CallbackPass pass;
    StartCallbacks(vConnectionPtrs, arguments, Data->vt, running, pass);
    if (WaitForCallbacks(pass.threads))
        GiveUpOnLateCallbacks(pass.threads, running);
    return pass.startedThreads == 0 ? pass.hrStart : S_OK;
}

} // namespace Brenlow
