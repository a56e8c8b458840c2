// One event raised through Event::SendVoskNotification to N connected clients until every callback
// returned, against its floor in the same run: N threads that each make one direct call of the client,
// waited for, plus the one registry write of the latest data that every raise makes. The threads alone are
// measured too, so that the ratio to them reads off the same run.
// The BIOS rows start at the BIOS event 14 and end when the N clients of "Folio.Changed" returned, through
// the WMI subscription, the sink and the folio source; their floor adds one thread start (the WMI delivery)
// to the array floor, whose registry write carries new data at each raise, as every BIOS event does.
#include <BiosEventSources.h>
#include <CommonGIT.h>
#include <Event.h>
#include <VoskEventContainer.h>
#include <BrenlowRegistryKeys.h>

#include <sim/machine.h>
#include <sim/wmi.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// A client that returns at once.
class QuickSink final : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IVoskEventContainerEvents) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_ref; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_ref; } // owned by the benchmark
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        benchmark::DoNotOptimize(params->rgvarg[0].vt);
        m_calls.fetch_add(1);
        return S_OK;
    }
    std::atomic<long> m_calls{0};

private:
    std::atomic<ULONG> m_ref{1};
};

class BenchEvent final : public Event {
public:
    BenchEvent() : Event(L"BenchEvent", nullptr) {}
    HRESULT InvokeOnEvent(DWORD, const wchar_t*) override { return S_OK; }
    HRESULT Start() override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
};

class NullBackEnd final : public IEventContainerBackEnd {
public:
    HRESULT Register(const CString&) override { return S_OK; }
    HRESULT Unregister(const CString&) override { return S_OK; }
    HRESULT GetData(const CString&, const CString&, VARIANT*) override { return E_FAIL; }
    HRESULT SetData(const CString&, const CString&, VARIANT) override { return E_FAIL; }
};

CComVariant Data(bool text) {
    if (text)
        return CComVariant(std::wstring(4096, L'x').c_str());
    CComVariant v;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 128);
    return v;
}

// A machine with the container, one registration and N connected clients.
struct Setup {
    explicit Setup(int n) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        services = Brenlow::HostServices{CVoskEventContainer::Entries(), &backEnd};
        Brenlow::InstallHostServices(&services);
        CComObject<CVoskEventContainer>::CreateInstance(&object);
        object->AddRef();
        CComPtr<IConnectionPoint> point;
        object->FindConnectionPoint(DIID__IVoskEventContainerEvents, &point);
        sinks.resize(static_cast<size_t>(n));
        for (auto& sink : sinks) {
            sink = std::make_unique<QuickSink>();
            DWORD cookie = 0;
            point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
            cookies.push_back(cookie);
        }
        this->point = point;
        object->Register(CComBSTR(kFolioEventName), CComBSTR(L"bench"));
    }
    ~Setup() {
        for (DWORD cookie : cookies)
            point->Unadvise(cookie);
        point.Release();
        CVoskEventContainer::CleanupStatic();
        object->Release();
        Brenlow::RemoveHostServices();
        CoUninitialize();
    }
    sim::TestMachine machine;
    NullBackEnd backEnd;
    Brenlow::HostServices services;
    CComObject<CVoskEventContainer>* object = nullptr;
    CComPtr<IConnectionPoint> point;
    std::vector<std::unique_ptr<QuickSink>> sinks;
    std::vector<DWORD> cookies;
};

void Raise(benchmark::State& state, bool text) {
    Setup setup(static_cast<int>(state.range(0)));
    BenchEvent source;
    CComVariant data = Data(text);
    for (auto _ : state) {
        HRESULT hr = source.SendVoskNotification(kFolioEventName, &data, false);
        benchmark::DoNotOptimize(hr);
    }
    state.counters["callbacks"] = static_cast<double>(setup.sinks[0]->m_calls.load());
}

struct DirectCall {
    QuickSink* sink;
    DISPPARAMS* params;
};

DWORD WINAPI CallOnce(LPVOID p) {
    auto* call = static_cast<DirectCall*>(p);
    return static_cast<DWORD>(
        call->sink->Invoke(1, IID_NULL, 0x400, DISPATCH_METHOD, call->params, nullptr, nullptr, nullptr));
}

// One thread per client, each one direct call, waited for.
void CallAll(Setup& setup, DISPPARAMS* params) {
    std::vector<DirectCall> calls;
    for (auto& sink : setup.sinks)
        calls.push_back({sink.get(), params});
    std::vector<HANDLE> threads;
    for (auto& call : calls)
        threads.push_back(CreateThread(nullptr, 0, CallOnce, &call, 0, nullptr));
    for (size_t first = 0; first < threads.size(); first += 64)
        WaitForMultipleObjects(static_cast<DWORD>(std::min<size_t>(64, threads.size() - first)),
                               threads.data() + first, TRUE, INFINITE);
    for (HANDLE thread : threads)
        CloseHandle(thread);
}

// N threads, each one direct call of its client, waited for; with `write`, the latest data's registry write.
void Floor(benchmark::State& state, bool text, bool write) {
    Setup setup(static_cast<int>(state.range(0)));
    CComVariant data = Data(text);
    CComVariant sender(kFolioEventName);
    VARIANT args[2] = {data, sender};
    DISPPARAMS params{args, nullptr, 2, 0};
    std::vector<BYTE> bytes(128);
    for (auto _ : state) {
        if (write) {
            CRegKey key;
            key.Create(HKEY_LOCAL_MACHINE, Brenlow::kLatestDataCacheKeyPath, nullptr, REG_OPTION_NON_VOLATILE,
                       KEY_ALL_ACCESS);
            if (text)
                key.SetStringValue(kFolioEventName, data.bstrVal);
            else
                key.SetBinaryValue(kFolioEventName, bytes.data(), 128);
        }
        CallAll(setup, &params);
    }
}

// The machine of the BIOS rows: the container with 64 clients that the rows connect as they need, and the
// started folio source. Made once: the process-wide table of WMI interfaces belongs to one machine.
struct BiosRig {
    BiosRig() : setup(64) {
        for (DWORD cookie : setup.cookies)
            setup.point->Unadvise(cookie);
        setup.cookies.clear();
        ok = SUCCEEDED(Qv::Shared::CommonGIT::Initialize()) && SUCCEEDED(source.Start()) &&
             sim::BiosEventSubscriptionCount() == 1;
    }
    Setup setup;
    FolioChangedEvent source{FolioChangedEvent::kClassName, nullptr};
    bool ok = false;
};

void RaiseBios(benchmark::State& state) {
    static BiosRig* rig = new BiosRig; // kept to the end of the process
    if (!rig->ok) {
        state.SkipWithError("the folio source did not subscribe");
        return;
    }
    const auto n = static_cast<size_t>(state.range(0));
    for (size_t i = 0; i < n; ++i) {
        DWORD cookie = 0;
        rig->setup.point->Advise(static_cast<IDispatch*>(rig->setup.sinks[i].get()), &cookie);
        rig->setup.cookies.push_back(cookie);
    }
    const long before = rig->setup.sinks[0]->m_calls.load();
    DWORD data = 0;
    for (auto _ : state) {
        sim::RaiseBiosEvent(14, ++data);
        sim::WaitForWmiDeliveries(std::chrono::seconds(60)); // the delivery returns after every client
    }
    state.counters["callbacks"] = static_cast<double>(rig->setup.sinks[0]->m_calls.load() - before);
    for (DWORD cookie : rig->setup.cookies)
        rig->setup.point->Unadvise(cookie);
    rig->setup.cookies.clear();
}

// The array floor's work on a thread of its own, started and waited for.
void FloorBios(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    CComVariant data = Data(false);
    CComVariant sender(kFolioEventName);
    VARIANT args[2] = {data, sender};
    DISPPARAMS params{args, nullptr, 2, 0};
    struct Work {
        Setup* setup;
        DISPPARAMS* params;
        DWORD data; // new data at every raise, as the BIOS rows raise: the registry writes it
    } work{&setup, &params, 0};
    auto delivery = [](LPVOID p) -> DWORD {
        auto* w = static_cast<Work*>(p);
        ++w->data;
        CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, Brenlow::kLatestDataCacheKeyPath, nullptr, REG_OPTION_NON_VOLATILE,
                   KEY_ALL_ACCESS);
        key.SetBinaryValue(kFolioEventName, &w->data, sizeof w->data);
        CallAll(*w->setup, w->params);
        return 0;
    };
    for (auto _ : state) {
        HANDLE thread = CreateThread(nullptr, 0, delivery, &work, 0, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

void RaiseText(benchmark::State& state) {
    Raise(state, true);
}
void FloorText(benchmark::State& state) {
    Floor(state, true, true);
}
void ThreadsText(benchmark::State& state) {
    Floor(state, true, false);
}
void RaiseArray(benchmark::State& state) {
    Raise(state, false);
}
void FloorArray(benchmark::State& state) {
    Floor(state, false, true);
}
void ThreadsArray(benchmark::State& state) {
    Floor(state, false, false);
}

} // namespace

BENCHMARK(RaiseText)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(FloorText)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(ThreadsText)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(RaiseArray)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(FloorArray)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(ThreadsArray)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(RaiseBios)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(FloorBios)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK_MAIN();
