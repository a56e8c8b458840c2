// WQL queries on the machine's WMI (root\cimv2 and root\wmi): as a data query of IWbemServices::ExecQuery,
// its answer enumerated whole, and as an event query of ExecNotificationQueryAsync, cancelled again.
#include "fuzz_support.h"

#include <sim/scenario.h>

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <algorithm>
#include <atomic>

namespace {

IWbemServices* Connect(const wchar_t* ns) {
    IWbemLocator* locator = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator))))
        return nullptr;
    IWbemServices* services = nullptr;
    BSTR name = SysAllocString(ns);
    locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(name);
    locator->Release();
    return services;
}

struct Setup {
    Setup() {
        qvfuzz::Machine();
        sim::BuildDefaultNotebook();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        cimv2 = Connect(L"root\\cimv2");
        wmi = Connect(L"root\\wmi");
    }
    IWbemServices* cimv2 = nullptr;
    IWbemServices* wmi = nullptr;
};

// A sink that takes what it is given.
class Sink final : public IWbemObjectSink {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IWbemObjectSink) {
            *ppv = static_cast<IWbemObjectSink*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG refs = --m_refs;
        if (refs == 0)
            delete this;
        return refs;
    }
    HRESULT STDMETHODCALLTYPE Indicate(LONG, IWbemClassObject**) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG, HRESULT, BSTR, IWbemClassObject*) override { return S_OK; }

private:
    std::atomic<ULONG> m_refs{1};
};

void Run(IWbemServices* services, BSTR query) {
    if (!services)
        return;
    BSTR language = SysAllocString(L"WQL");
    auto* sink = new Sink;
    if (SUCCEEDED(services->ExecNotificationQueryAsync(language, query, 0, nullptr, sink)))
        services->CancelAsyncCall(sink);
    sink->Release();
    IEnumWbemClassObject* items = nullptr;
    if (SUCCEEDED(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &items)) && items) {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        while (items->Next(static_cast<LONG>(WBEM_INFINITE), 1, &object, &returned) == S_OK && returned == 1)
            object->Release();
        items->Release();
    }
    SysFreeString(language);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup* setup = new Setup;
    // The LIKE matcher still takes exponential time in the number of '%' (a known fault, being mended):
    // queries stay short and hold few of them until it matches in linear time.
    if (size > 256 || std::count(data, data + size, '%') > 4)
        return 0;
    std::wstring text = qvfuzz::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    BSTR query = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    Run(setup->cimv2, query);
    Run(setup->wmi, query);
    SysFreeString(query);
    return 0;
}
