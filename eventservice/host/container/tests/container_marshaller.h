// The proxy of IVoskEventContainer between processes of the machine, which Windows derives from the type
// library (an oleautomation interface): here the test supplies it. Each call carries copies of its
// arguments into the container's process and brings the outputs back.
#pragma once

#include "BrenlowContainerIds.h"

#include <atlbase.h>
#include <sim/com.h>

#include <atomic>
#include <memory>
#include <utility>

// A copy of each argument goes into a shared_ptr that the lambda captures by value, so the remote
// call can outlive this stack frame. Each output comes back through a local holder that is copied
// to the caller's pointer only after the call succeeds.
class VoskEventContainerProxy final : public IVoskEventContainer {
public:
    // The new proxy starts with one reference (m_refs is 1), and that reference belongs to whoever
    // created it.
    explicit VoskEventContainerProxy(std::shared_ptr<sim::RemoteObject> object)
        : m_object(std::move(object)) {}

    // Supplies the proxy for the machine.
    static void Install() {
        // The factory hands the machine a bare IUnknown that carries the initial reference, so the
        // machine owns the first Release.
        sim::RegisterInterfaceMarshaller(
            IID_IVoskEventContainer, [](std::shared_ptr<sim::RemoteObject> object) {
                return static_cast<IUnknown*>(new VoskEventContainerProxy(std::move(object)));
            });
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // Any other interface is answered by the remote object itself, so the proxy only ever
        // stands for IUnknown and IVoskEventContainer.
        if (riid != IID_IUnknown && riid != IID_IVoskEventContainer)
            return m_object->QueryInterface(riid, ppv);
        *ppv = static_cast<IVoskEventContainer*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // The count is read from the decrement's own result, so nothing touches the object after a
    // delete on another thread.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE IsEventSupported(BSTR eventName, LONG* pbSupported) override {
        auto name = Copy(eventName);
        auto supported = std::make_shared<LONG>(0);
        // A null output is passed on as null, so the container gives its own answer for it instead
        // of the proxy refusing.
        const bool wanted = pbSupported != nullptr;
        HRESULT hr =
            Call("IVoskEventContainer::IsEventSupported", [name, supported, wanted](auto* container) {
                return container->IsEventSupported(name->m_str, wanted ? supported.get() : nullptr);
            });
        // When the call fails, the caller gets 0 and never whatever the remote side may have
        // written into the shared holder.
        if (wanted)
            *pbSupported = SUCCEEDED(hr) ? *supported : 0; // a call cut off may still run there
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Register(BSTR eventName, BSTR WindowsEventName) override {
        auto name = Copy(eventName), id = Copy(WindowsEventName);
        return Call("IVoskEventContainer::Register",
                    [name, id](auto* container) { return container->Register(name->m_str, id->m_str); });
    }
    HRESULT STDMETHODCALLTYPE SupportedEvents(VARIANT* pEvents) override {
        auto events = std::make_shared<CComVariant>();
        const bool wanted = pEvents != nullptr;
        HRESULT hr = Call("IVoskEventContainer::SupportedEvents", [events, wanted](auto* container) {
            return container->SupportedEvents(wanted ? events.get() : nullptr);
        });
        return wanted ? Out(hr, *events, pEvents) : hr;
    }
    HRESULT STDMETHODCALLTYPE Unregister(BSTR eventName, BSTR WindowsEventName) override {
        auto name = Copy(eventName), id = Copy(WindowsEventName);
        return Call("IVoskEventContainer::Unregister",
                    [name, id](auto* container) { return container->Unregister(name->m_str, id->m_str); });
    }
    HRESULT STDMETHODCALLTYPE Notify(VARIANT Caller, VARIANT Data) override {
        // The VARIANTs passed by value are copied into CComVariants, so the remote side reads its
        // own copies.
        auto caller = std::make_shared<CComVariant>(Caller), data = std::make_shared<CComVariant>(Data);
        return Call("IVoskEventContainer::Notify",
                    [caller, data](auto* container) { return container->Notify(*caller, *data); });
    }
    HRESULT STDMETHODCALLTYPE GetData(BSTR eventName, BSTR DataValueName, VARIANT* pData) override {
        auto name = Copy(eventName), value = Copy(DataValueName);
        auto data = std::make_shared<CComVariant>();
        const bool wanted = pData != nullptr;
        HRESULT hr = Call("IVoskEventContainer::GetData", [name, value, data, wanted](auto* container) {
            return container->GetData(name->m_str, value->m_str, wanted ? data.get() : nullptr);
        });
        return wanted ? Out(hr, *data, pData) : hr;
    }
    HRESULT STDMETHODCALLTYPE SetData(BSTR eventName, BSTR DataValueName, VARIANT DataValue) override {
        auto name = Copy(eventName), value = Copy(DataValueName);
        auto data = std::make_shared<CComVariant>(DataValue);
        return Call("IVoskEventContainer::SetData", [name, value, data](auto* container) {
            return container->SetData(name->m_str, value->m_str, *data);
        });
    }

private:
    // CComBSTR built from a BSTR allocates its own copy of the text, and a null BSTR stays null,
    // so null names still reach the container as null.
    static std::shared_ptr<CComBSTR> Copy(BSTR text) { return std::make_shared<CComBSTR>(text); }
    // The output is reset to VT_EMPTY before the copy, so a failed call leaves an empty VARIANT
    // rather than whatever the caller passed in.
    static HRESULT Out(HRESULT hr, const CComVariant& value, VARIANT* out) {
        VariantInit(out);
        if (SUCCEEDED(hr))
            VariantCopy(out, &value);
        return hr;
    }
    // The typed lambda is wrapped into the IUnknown form that RemoteObject::Call takes, and the
    // method string names the call for it.
    template <class F> HRESULT Call(const char* method, F call) {
        return m_object->Call(
            method, [call](IUnknown* object) { return call(static_cast<IVoskEventContainer*>(object)); });
    }

    // Atomic, so AddRef and Release may come from different threads.
    std::atomic<ULONG> m_refs{1};
    std::shared_ptr<sim::RemoteObject> m_object;
};
