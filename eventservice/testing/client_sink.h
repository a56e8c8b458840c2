// A client's sink of the container's outgoing interface, recording each callback (also used by programs of
// the machine that connect to the container from another process).
#pragma once

#include "VoskEventContainer.h"

#include <sim/clock.h>

#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

// One callback a sink received.
struct SinkCall {
    DISPID dispid;
    std::wstring sender;
    VARTYPE vt;
    std::wstring text;
    std::vector<BYTE> bytes;
    DWORD threadId;
    ULONGLONG tick; // machine milliseconds
};

// A client's sink of _IVoskEventContainerEvents. It answers IDispatch, the dispinterface only, or (after it
// was connected) nothing; each Invoke is recorded and answered by `behaviour` (S_OK when unset).
class TestSink final : public IDispatch {
public:
    enum class Answers { Dispatch, DispinterfaceOnly, Nothing };

    explicit TestSink(Answers answers = Answers::Dispatch) : m_answers(answers) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        bool ok = riid == IID_IUnknown;
        if (riid == IID_IDispatch)
            ok = m_answers == Answers::Dispatch;
        if (riid == DIID__IVoskEventContainerEvents)
            ok = m_answers != Answers::Nothing || !m_connected;
        if (!ok)
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_ref); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = --m_ref;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        SinkCall call{dispid, {}, VT_EMPTY, {}, {}, GetCurrentThreadId(), GetTickCount64()};
        if (params && params->cArgs == 2) {
            if (params->rgvarg[1].vt == VT_BSTR && params->rgvarg[1].bstrVal)
                call.sender = params->rgvarg[1].bstrVal;
            const VARIANT& data = params->rgvarg[0];
            call.vt = data.vt;
            if (data.vt == VT_BSTR && data.bstrVal)
                call.text = data.bstrVal;
            if (data.vt == (VT_ARRAY | VT_UI1) && data.parray) {
                const BYTE* bytes = static_cast<const BYTE*>(data.parray->pvData);
                call.bytes.assign(bytes, bytes + data.parray->rgsabound[0].cElements);
            }
        }
        size_t index;
        {
            std::lock_guard guard(m_lock);
            m_calls.push_back(call);
            index = m_calls.size();
        }
        m_changed.notify_all();
        if (m_hold.valid())
            m_hold.wait();
        return m_behaviour ? m_behaviour(index) : S_OK;
    }

    // Connects the sink to the container's connection point.
    void Connect(IUnknown* container) {
        CComPtr<IConnectionPointContainer> points;
        ASSERT_EQ(container->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points)),
                  S_OK);
        ASSERT_EQ(points->FindConnectionPoint(DIID__IVoskEventContainerEvents, &m_point), S_OK);
        ASSERT_EQ(m_point->Advise(static_cast<IDispatch*>(this), &m_cookie), S_OK);
        m_connected = true;
    }
    void Disconnect() {
        if (m_point) {
            m_point->Unadvise(m_cookie);
            m_point.Release();
        }
    }

    // Answers the index-th call (1 = first) with the function's result.
    void SetBehaviour(std::function<HRESULT(size_t)> behaviour) { m_behaviour = std::move(behaviour); }
    // Every call waits until the returned promise is set.
    std::promise<void>& Hold() {
        m_hold = m_release.get_future().share();
        return m_release;
    }

    std::vector<SinkCall> Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    size_t CallCount() {
        std::lock_guard guard(m_lock);
        return m_calls.size();
    }
    // Waits (real time, bounded) until at least n calls came.
    bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
    }

private:
    ~TestSink() = default;

    std::atomic<LONG> m_ref{1};
    Answers m_answers;
    std::atomic<bool> m_connected{false};
    CComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
    std::function<HRESULT(size_t)> m_behaviour;
    std::promise<void> m_release;
    std::shared_future<void> m_hold;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SinkCall> m_calls;
};
