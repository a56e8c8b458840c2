// Test support of the event container: a client sink that records its callbacks, a recording back end in
// place of the service module, and a fixture that makes the container on a fresh machine, from the process
// state a new process of Brenlow has.
#pragma once

#include "brenlow_process.h"
#include "VoskEventContainer.h"
#include "client_sink.h"
#include "host_services.h"

#include <sim/clock.h>
#include <sim/com.h>
#include <sim/registry.h>
#include <sim/threads.h>

#include "qv_test.h"

#include <QvqVariantArrays.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <thread>

// Polls `done` until it holds, for at most 10 s of real time (callback threads end just after their client
// returned); answers whether it held.
template <class F> bool WaitUntilDone(F done) {
    return WaitUntil(done, std::chrono::seconds(10));
}

// The module's four operations, recorded; Register and Unregister answer as the module does for the
// supported names (0x80004021 for others) and keep track of which event objects run.
class RecordingBackEnd final : public IEventContainerBackEnd {
public:
    HRESULT Register(const CString& eventName) override {
        std::function<void()> onRegister;
        {
            std::lock_guard guard(m_lock);
            m_calls.push_back(L"Register " + std::wstring(eventName.GetString()));
            if (!Known(eventName))
                return static_cast<HRESULT>(0x80004021);
            m_started[eventName.GetString()] = true;
            onRegister = m_onRegister;
        }
        // What a source does as it starts, on the registering thread.
        if (onRegister)
            onRegister();
        return S_OK;
    }
    HRESULT Unregister(const CString& eventName) override {
        std::lock_guard guard(m_lock);
        m_calls.push_back(L"Unregister " + std::wstring(eventName.GetString()));
        if (!Known(eventName))
            return static_cast<HRESULT>(0x80004021);
        m_started[eventName.GetString()] = false;
        return S_OK;
    }
    HRESULT GetData(const CString& eventName, const CString& dataValueName, VARIANT* data) override {
        std::lock_guard guard(m_lock);
        m_calls.push_back(L"GetData " + std::wstring(eventName.GetString()) + L" " +
                          dataValueName.GetString());
        VariantClear(data);
        data->vt = VT_BSTR;
        data->bstrVal = SysAllocString(m_sourceData.c_str());
        return S_OK;
    }
    HRESULT SetData(const CString& eventName, const CString& dataValueName, VARIANT) override {
        std::lock_guard guard(m_lock);
        m_calls.push_back(L"SetData " + std::wstring(eventName.GetString()) + L" " +
                          dataValueName.GetString());
        return S_OK;
    }

    std::vector<std::wstring> Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    size_t CountOf(const std::wstring& call) {
        std::lock_guard guard(m_lock);
        return static_cast<size_t>(std::count(m_calls.begin(), m_calls.end(), call));
    }
    bool Started(const std::wstring& name) {
        std::lock_guard guard(m_lock);
        return m_started[name];
    }
    void SetSourceData(const std::wstring& text) {
        std::lock_guard guard(m_lock);
        m_sourceData = text;
    }
    // Runs `action` in each later Register of a supported name, after it is recorded.
    void OnRegister(std::function<void()> action) {
        std::lock_guard guard(m_lock);
        m_onRegister = std::move(action);
    }

private:
    static bool Known(const CString& name) {
        for (const wchar_t* known :
             {kWirelessEventName, kPmcEventName, kFolioEventName, kVisibleScreenSpaceEventName})
            if (name == known)
                return true;
        return false;
    }

    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
    std::map<std::wstring, bool> m_started;
    std::wstring m_sourceData = L"<source/>";
    std::function<void()> m_onRegister;
};

// How long a test waits for the container's forced wireless events to end (real time).
inline constexpr DWORD kForcedEventsEndMs = 60000;

class ContainerTest : public brenlow_test::BrenlowTest {
protected:
    ContainerTest() : BrenlowTest(false) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BrenlowTest::SetUp());
        ASSERT_TRUE(CVoskEventContainer::ResetForTests(kForcedEventsEndMs));
        m_host.emplace(Brenlow::HostServices{CVoskEventContainer::Entries(), &m_backEnd});
        ASSERT_EQ(CComObject<CVoskEventContainer>::CreateInstance(&m_object), S_OK);
        m_object->AddRef();
        m_container = m_object;
    }
    void TearDown() override {
        CVoskEventContainer::CleanupStatic();
        EXPECT_TRUE(CVoskEventContainer::WaitForForcedEvents(kForcedEventsEndMs));
        for (TestSink* sink : m_sinks) {
            sink->Disconnect();
            sink->Release();
        }
        m_container.Release();
        m_object->Release();
        // Callback threads of held clients end by themselves.
        for (int i = 0; i < 2000 && sim::RunningThreadCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        m_host.reset();
        BrenlowTest::TearDown();
    }

    TestSink* AddSink(TestSink::Answers answers = TestSink::Answers::Dispatch) {
        auto* sink = new TestSink(answers);
        sink->Connect(m_container);
        m_sinks.push_back(sink);
        return sink;
    }

    HRESULT Register(const wchar_t* name, const wchar_t* id) {
        CComBSTR n(name), i(id);
        return m_container->Register(name ? n.m_str : nullptr, id ? i.m_str : nullptr);
    }
    HRESULT Unregister(const wchar_t* name, const wchar_t* id) {
        CComBSTR n(name), i(id);
        return m_container->Unregister(name ? n.m_str : nullptr, id ? i.m_str : nullptr);
    }
    static HRESULT Raise(const wchar_t* name, VARIANT data, bool bCheckIdentical = false) {
        CComVariant caller(name);
        return CVoskEventContainer::NotifyAllClients(&caller, &data, bCheckIdentical);
    }
    // The container's latest data of a name (the copy it hands out is let go here).
    static CComVariant Latest(const wchar_t* name) {
        CComBSTR text(name);
        VARIANT raw = CVoskEventContainer::GetLatestDataFromMap(text);
        CComVariant copy(raw);
        VariantClear(&raw);
        return copy;
    }
    static CComVariant Bytes(std::vector<BYTE> bytes) {
        CComVariant v;
        QVVOSK::Common::ByteArrayToVariant(bytes.data(), static_cast<ULONG>(bytes.size()), &v);
        return v;
    }

    RecordingBackEnd m_backEnd;
    // The container's entries and the recording back end, installed as the host would.
    std::optional<brenlow_test::HostServicesForTest> m_host;
    CComObject<CVoskEventContainer>* m_object = nullptr;
    CComPtr<IVoskEventContainer> m_container;
    std::vector<TestSink*> m_sinks;
};
