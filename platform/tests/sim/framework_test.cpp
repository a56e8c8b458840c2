// The framework's components as the machine offers them: the command object's values made at each Get,
// and the event client (registrations, a thread per callback, Unregister waiting for callbacks in flight,
// multithreaded callback threads, failures).
#include <windows.h>
#include <ole2.h>

#include <sim/framework.h>
#include <sim/modules.h>
#include <sim/registry.h>
#include <vosk/VoskCommand.h>
#include <vosk/VoskEventClient.h>

#include "qv_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

class Framework : public SimTest {
protected:
    // Every test runs in the multithreaded apartment, and TearDown calls WaitFrameworkCallbacks
    // before CoUninitialize, so the test's apartment is left only after that wait returns.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override {
        sim::WaitFrameworkCallbacks();
        CoUninitialize();
    }
};

// Each failure is caught as the _com_error that the raising wrapper throws. ADD_FAILURE is reached
// only if no exception came.
TEST_F(Framework, FailuresOfTheCommandObjectAreRaisedWithItsDescription) {
    IVoskCommandPtr command;
    ASSERT_EQ(command.CreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL), S_OK);
    try {
        command->Get(L"No.Such.Key");
        ADD_FAILURE();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_INVALIDARG);
        EXPECT_EQ(std::wstring(e.Description()), L"The key No.Such.Key has no value.");
        EXPECT_EQ(e.GUID(), IID_IVoskCommand);
    }
    // This arms an injected failure of VoskCommand.Set with RPC_E_DISCONNECTED. Only the code, the
    // source and a non-empty description are checked, not the text.
    sim::FailCall("VoskCommand.Set", 1, static_cast<std::uint32_t>(RPC_E_DISCONNECTED));
    try {
        command->Set(L"Docked.State", _variant_t(1));
        ADD_FAILURE();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), RPC_E_DISCONNECTED);
        EXPECT_EQ(std::wstring(e.Source()), L"VoskCommand");
        EXPECT_NE(e.Description().length(), 0u);
    }
}

// The value source is asked again on each Get, and a value set for the key takes its place. The
// lambda's counter gives "1", then "2". After SetFrameworkValue the Get answers "fixed" and the
// counter stays at 2.
TEST_F(Framework, ValueSourceIsAskedAtEachGet) {
    int calls = 0;
    sim::SetFrameworkValueSource(L"Wireless.GlobalChanged.2.0",
                                 [&] { return _variant_t(std::to_wstring(++calls).c_str()); });
    IVoskCommandPtr command;
    ASSERT_EQ(command.CreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL), S_OK);
    EXPECT_EQ(std::wstring(_bstr_t(command->Get(L"Wireless.GlobalChanged.2.0"))), L"1");
    EXPECT_EQ(std::wstring(_bstr_t(command->Get(L"Wireless.GlobalChanged.2.0"))), L"2");
    sim::SetFrameworkValue(L"Wireless.GlobalChanged.2.0", _variant_t(L"fixed"));
    EXPECT_EQ(std::wstring(_bstr_t(command->Get(L"Wireless.GlobalChanged.2.0"))), L"fixed");
    EXPECT_EQ(calls, 2);
}

// Sets vt and lVal directly, so the variant is VT_I4 no matter which constructor overload a plain
// number would pick.
_variant_t I4(LONG n) {
    _variant_t v;
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// The plug-in's path on the simulated machine. SetUp maps it to the built test plug-in at
// QV_TEST_PLUGIN_PATH.
constexpr const wchar_t* kTestModule = L"C:\\Program Files\\Qv\\Ondrel\\QvTestPlugin.dll";

// The command object with a plug-in registered for the family "Test" in the machine's registry.
class FrameworkPlugin : public Framework {
protected:
    // The base SetUp runs first so COM is initialised before the command object is created. The
    // module is mapped before creation so a registration can find it.
    void SetUp() override {
        Framework::SetUp();
        sim::RegisterModule(kTestModule, QV_TEST_PLUGIN_PATH);
        ASSERT_EQ(m_command.CreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL), S_OK);
    }
    // The command object is released before the base TearDown uninitialises COM.
    void TearDown() override {
        m_command = nullptr;
        Framework::TearDown();
    }
    // Writes the module and factory values under HKLM's plug-in key for the family "Test". A null
    // argument leaves that value unwritten, which the failure cases use for an absent value.
    static void Register(const wchar_t* module, const wchar_t* factory) {
        const std::wstring key = std::wstring(L"HKLM\\") + kVoskPluginsKey + L"\\Test";
        if (module)
            sim::SetRegistryString(key, kVoskPluginModuleValue, module);
        if (factory)
            sim::SetRegistryString(key, kVoskPluginFactoryValue, factory);
    }
    // Calls raw_Get so the HRESULT is returned instead of thrown. _variant_t(out, false) attaches
    // the result, so value owns it and clears it later.
    HRESULT Get(const wchar_t* key, _variant_t& value) {
        VARIANT out;
        HRESULT hr = m_command->raw_Get(_bstr_t(key), &out);
        value = _variant_t(out, false);
        return hr;
    }

    IVoskCommandPtr m_command;
};

// The registered plug-in answers Test.Answer with 42 and keeps Test.Value. Its own E_INVALIDARG
// for a text value is passed through to the caller.
TEST_F(FrameworkPlugin, KeysOfTheFamilyAreServedByThePluginTheRegistryNames) {
    Register(kTestModule, L"QvTestCommandPlugin");
    _variant_t value;
    ASSERT_EQ(Get(L"Test.Answer", value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 42);
    ASSERT_EQ(m_command->raw_Set(_bstr_t(L"Test.Value"), I4(7)), S_OK);
    ASSERT_EQ(Get(L"Test.Value", value), S_OK);
    EXPECT_EQ(value.lVal, 7) << "the plug-in keeps what was set";
    EXPECT_EQ(m_command->raw_Set(_bstr_t(L"Test.Value"), _variant_t(L"text")), E_INVALIDARG)
        << "the plug-in's own failure is answered";
    // A key the plug-in does not serve is the command object's own; other families are untouched.
    ASSERT_EQ(m_command->raw_Set(_bstr_t(L"Test.Other"), I4(3)), S_OK);
    // Test.Other is not served by the plug-in, so the command object keeps it in its own values.
    EXPECT_EQ(sim::FrameworkValue(L"Test.Other").lVal, 3);
    EXPECT_EQ(Get(L"Platform.IsTablet", value), S_OK);
    const auto sets = sim::FrameworkSets();
    // Only two Sets are recorded: Test.Value taken by the plug-in and Test.Other kept by the
    // command object. The rejected text Set is not among them.
    ASSERT_EQ(sets.size(), 2u) << "the Sets the plug-in took and the one the command object kept";
    EXPECT_EQ(sets[0].key, L"Test.Value");
}

// One broken registration, and the HRESULT that both Get and Set must answer with it. The name
// becomes the instantiated test's suffix.
struct PluginFailure {
    const char* name;
    const wchar_t* module;
    const wchar_t* factory;
    HRESULT expected;
};

class FrameworkPluginFailure : public FrameworkPlugin, public ::testing::WithParamInterface<PluginFailure> {};

// With a broken registration Get fails and leaves value VT_EMPTY. Set fails with the same code,
// and nothing is stored or recorded.
TEST_P(FrameworkPluginFailure, GetAndSetAnswerTheLoadersFailure) {
    Register(GetParam().module, GetParam().factory);
    _variant_t value;
    EXPECT_EQ(Get(L"Test.Answer", value), GetParam().expected);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(m_command->raw_Set(_bstr_t(L"Test.Value"), I4(1)), GetParam().expected);
    EXPECT_TRUE(sim::FrameworkSets().empty());
    EXPECT_EQ(sim::FrameworkValue(L"Test.Value").vt, VT_EMPTY) << "the failed Set is kept nowhere";
}

// A missing module file or no module value answers ERROR_MOD_NOT_FOUND. A factory that is not
// exported or not named answers ERROR_PROC_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Registrations, FrameworkPluginFailure,
    ::testing::Values(PluginFailure{"ModuleNotOnTheMachine", L"C:\\Program Files\\Qv\\Missing.dll",
                                    L"QvTestCommandPlugin", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
                      PluginFailure{"NoModuleNamed", nullptr, L"QvTestCommandPlugin",
                                    HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
                      PluginFailure{"FactoryNotExported", kTestModule, L"NoSuchFactory",
                                    HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
                      PluginFailure{"NoFactoryNamed", kTestModule, nullptr,
                                    HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing registered for "Test", the key has no value and Get answers E_INVALIDARG. Set and
// Get then round-trip through the command object's own values.
TEST_F(FrameworkPlugin, WithoutARegistrationTheCommandObjectAnswersFromItsOwnValues) {
    _variant_t value;
    EXPECT_EQ(Get(L"Test.Answer", value), E_INVALIDARG) << "no such value";
    ASSERT_EQ(m_command->raw_Set(_bstr_t(L"Test.Value"), I4(5)), S_OK);
    ASSERT_EQ(Get(L"Test.Value", value), S_OK);
    EXPECT_EQ(value.lVal, 5);
}

// What the callbacks of a test saw, and a gate that holds them until opened.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::wstring> senders;
    std::vector<std::wstring> data;
    std::set<std::thread::id> threads;
    // running counts the callbacks that are inside Record at the same moment, and maxRunning holds
    // the highest such count.
    int running = 0;
    int maxRunning = 0;
    // Open by default, so callbacks return at once unless a test closes the gate.
    bool gateOpen = true;
    // What CoInitializeEx answered inside TryApartment.
    HRESULT apartment = S_OK;
};
// The callback signature carries no context, so callbacks reach the fixture's Seen through this
// pointer. It is set in SetUp and cleared in TearDown.
Seen* g_seen = nullptr;

// Records the call and raises running, then notifies waiters such as WaitRunning. It then blocks
// until the gate is open, so a test can hold callbacks in flight. Data that is not a BSTR is
// recorded as "(not text)".
LONG WINAPI Record(BSTR sender, VARIANT* data) {
    std::unique_lock guard(g_seen->lock);
    g_seen->senders.push_back(sender ? sender : L"");
    g_seen->data.push_back(data && data->vt == VT_BSTR ? data->bstrVal : L"(not text)");
    g_seen->threads.insert(std::this_thread::get_id());
    ++g_seen->running;
    g_seen->maxRunning = std::max(g_seen->maxRunning, g_seen->running);
    g_seen->changed.notify_all();
    g_seen->changed.wait(guard, [] { return g_seen->gateOpen; });
    --g_seen->running;
    return 0;
}

// The "other:" prefix shows which of the two callbacks ran.
LONG WINAPI RecordOther(BSTR sender, VARIANT*) {
    std::lock_guard guard(g_seen->lock);
    g_seen->senders.push_back(std::wstring(L"other:") + sender);
    return 0;
}

// Asks for a single-threaded apartment on the callback thread. A thread already in the
// multithreaded apartment gets RPC_E_CHANGED_MODE. On success the call is balanced with
// CoUninitialize.
LONG WINAPI TryApartment(BSTR, VARIANT*) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr))
        CoUninitialize();
    std::lock_guard guard(g_seen->lock);
    g_seen->apartment = hr;
    return 0;
}

class EventClient : public Framework {
protected:
    void SetUp() override {
        Framework::SetUp();
        g_seen = &m_seen;
        ASSERT_EQ(m_client.CreateInstance(CLSID_VoskEventClient, nullptr, CLSCTX_ALL), S_OK);
    }
    // The gate is opened before the base TearDown waits for callbacks. Otherwise a Record held at
    // the gate would keep that wait from returning.
    void TearDown() override {
        {
            std::lock_guard guard(m_seen.lock);
            m_seen.gateOpen = true;
        }
        m_seen.changed.notify_all();
        Framework::TearDown();
        m_client = nullptr;
        g_seen = nullptr;
    }
    // Waits until at least n callbacks are inside Record at once.
    void WaitRunning(int n) {
        std::unique_lock guard(m_seen.lock);
        m_seen.changed.wait(guard, [&] { return m_seen.running >= n; });
    }
    void Open() {
        {
            std::lock_guard guard(m_seen.lock);
            m_seen.gateOpen = true;
        }
        m_seen.changed.notify_all();
    }

    Seen m_seen;
    IVoskEventClientPtr m_client;
};

// The gate is closed before raising, so both callbacks stay inside Record. WaitRunning(2)
// returning proves that they overlap: maxRunning is 2, on two distinct threads, neither of them
// the test's. Registrations are looked up by the lowercase name. Each raise returns how many
// callbacks it started, so the unregistered Other.Event gives 0.
TEST_F(EventClient, EachEventRunsEachCallbackOnANewThreadAndEventsOverlap) {
    EXPECT_EQ(m_client->raw_Reserved1(), E_NOTIMPL);
    EXPECT_EQ(m_client->raw_Reserved2(), E_NOTIMPL);
    m_client->Register(L"Wireless.GlobalChanged.2.0", nullptr, Record);
    EXPECT_EQ(sim::FrameworkEventRegistrations(L"wireless.globalchanged.2.0"), 1u);
    m_seen.gateOpen = false;
    EXPECT_EQ(sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"Sender.A", _variant_t(L"<a/>")), 1u);
    EXPECT_EQ(sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"Sender.B", _variant_t(L"<b/>")), 1u);
    EXPECT_EQ(sim::RaiseFrameworkEvent(L"Other.Event", L"Sender.C", _variant_t(L"<c/>")), 0u);
    WaitRunning(2);
    Open();
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(m_seen.maxRunning, 2);
    EXPECT_EQ(m_seen.threads.size(), 2u);
    EXPECT_FALSE(m_seen.threads.count(std::this_thread::get_id()));
    EXPECT_EQ(m_seen.data.size(), 2u);
    EXPECT_EQ(sim::FrameworkCallbacksInFlight(), 0u);
}

// Both Registers use the same name, so the raise starts one callback, and only RecordOther's
// "other:S" is seen.
TEST_F(EventClient, ASecondRegisterReplacesTheCallback) {
    m_client->Register(L"Wireless.GlobalChanged.2.0", nullptr, Record);
    m_client->Register(L"Wireless.GlobalChanged.2.0", nullptr, RecordOther);
    EXPECT_EQ(sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"S", _variant_t(L"x")), 1u);
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(m_seen.senders, std::vector<std::wstring>{L"other:S"});
}

// Unregister runs on another thread while a callback is held at the gate. It must not return until
// Open lets that callback finish. Afterwards the name reaches nobody and no registrations are
// left.
TEST_F(EventClient, UnregisterReturnsOnceTheCallbacksInFlightHaveReturned) {
    m_client->Register(L"Wireless.GlobalChanged.2.0", nullptr, Record);
    m_seen.gateOpen = false;
    sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"S", _variant_t(L"x"));
    WaitRunning(1);
    std::atomic<bool> returned{false};
    std::thread unregister([&] {
        IVoskEventClient* client = m_client;
        EXPECT_EQ(client->raw_Unregister(_bstr_t(L"Wireless.GlobalChanged.2.0")), S_OK);
        returned = true;
    });
    // The pause gives the thread time to reach the wait. The check shows only that Unregister has
    // not returned within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    Open();
    unregister.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(sim::FrameworkCallbacksInFlight(), 0u);
    EXPECT_EQ(sim::RaiseFrameworkEvent(L"Wireless.GlobalChanged.2.0", L"S", _variant_t(L"x")), 0u);
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
}

// By default the callback thread accepts a single-threaded apartment (S_OK). Once callbacks are
// made multithreaded, the same request answers RPC_E_CHANGED_MODE.
TEST_F(EventClient, CallbackThreadsCanBeMultithreaded) {
    m_client->Register(L"E", nullptr, TryApartment);
    sim::RaiseFrameworkEvent(L"E", L"S", _variant_t());
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(m_seen.apartment, S_OK);
    sim::SetFrameworkCallbacksMultithreaded(true);
    sim::RaiseFrameworkEvent(L"E", L"S", _variant_t());
    sim::WaitFrameworkCallbacks();
    EXPECT_EQ(m_seen.apartment, RPC_E_CHANGED_MODE);
}

// Each failure comes back as an HRESULT and is thrown by the wrapper with the component's error
// object. The injected E_ACCESSDENIED carries the system's message for that code.
TEST_F(EventClient, FailuresAreAnsweredAndRaisedByTheWrappersWithTheComponentsDescription) {
    try {
        m_client->Unregister(L"Never.Registered");
        ADD_FAILURE();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_INVALIDARG);
        EXPECT_EQ(std::wstring(e.Description()),
                  L"No callback of this client is registered for Never.Registered.");
        EXPECT_EQ(std::wstring(e.Source()), L"VoskEventClient");
        EXPECT_EQ(e.GUID(), IID_IVoskEventClient);
    }
    sim::FailCall("VoskEventClient.Register", 1, static_cast<std::uint32_t>(E_ACCESSDENIED));
    try {
        m_client->Register(L"E", nullptr, Record);
        ADD_FAILURE();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_ACCESSDENIED);
        EXPECT_EQ(std::wstring(e.Description()), L"Access is denied.");
    }
    // The error object went with the exception: the thread keeps none.
    IErrorInfo* left = nullptr;
    // S_FALSE means no error object is set on this thread.
    EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
    // An injected creation failure reaches CreateInstance's result and leaves the smart pointer
    // empty.
    sim::FailCall("VoskEventClient.Create", 1, static_cast<std::uint32_t>(E_OUTOFMEMORY));
    IVoskEventClientPtr second;
    EXPECT_EQ(second.CreateInstance(CLSID_VoskEventClient, nullptr, CLSCTX_ALL), E_OUTOFMEMORY);
    EXPECT_FALSE(second);
}

// Lets UnregisterItself reach the client, since the callback signature carries no context.
IVoskEventClient* g_unregistering = nullptr;

LONG WINAPI UnregisterItself(BSTR, VARIANT*) {
    g_unregistering->raw_Unregister(_bstr_t(L"E"));
    return 0;
}

// The component waits for the name's callbacks in flight, so an Unregister from inside one never returns:
// the component ends the process.
TEST_F(EventClient, UnregisterFromInsideItsOwnCallbackEndsTheProcess) {
    // The "threadsafe" style re-runs the test binary for the death test instead of forking a
    // process that has threads. The child's stderr must match "Unregister from inside a callback".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            g_unregistering = m_client;
            m_client->Register(L"E", nullptr, UnregisterItself);
            sim::RaiseFrameworkEvent(L"E", L"S", _variant_t());
            sim::WaitFrameworkCallbacks();
        },
        "Unregister from inside a callback");
}

// Releasing the last reference removes the client's registrations, so raising the name starts no
// callback.
TEST_F(EventClient, ReleasingTheClientEndsItsRegistrations) {
    m_client->Register(L"E", nullptr, Record);
    m_client = nullptr;
    EXPECT_EQ(sim::FrameworkEventRegistrations(), 0u);
    EXPECT_EQ(sim::RaiseFrameworkEvent(L"E", L"S", _variant_t()), 0u);
}

} // namespace
