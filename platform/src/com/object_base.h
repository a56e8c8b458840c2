// A small base for the platform's own COM objects: reference counting, QueryInterface over the listed
// interfaces (IUnknown answers the first), and the live-object count of sim::LiveComObjectCount.
#pragma once

#include "com/runtime.h"

#include <windows.h>

#include <atomic>

namespace qvp {

template <class First, class... Rest> class ComObjectBase : public First, public Rest... {
public:
    ComObjectBase() { ComObjectCreated(); }
    ComObjectBase(const ComObjectBase&) = delete;
    ComObjectBase& operator=(const ComObjectBase&) = delete;
    virtual ~ComObjectBase() { ComObjectDestroyed(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown)
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        else if (riid == __uuidof(First))
            *ppv = static_cast<First*>(this);
        else
            (void)((riid == __uuidof(Rest) ? (*ppv = static_cast<Rest*>(this), true) : false) || ...);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// Hands out `object` (a new object with one reference) as `riid`, then drops the creation reference.
template <class T> HRESULT AnswerAs(T* object, REFIID riid, void** ppv) {
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

} // namespace qvp
