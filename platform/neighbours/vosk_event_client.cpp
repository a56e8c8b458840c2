// Stand-in of the framework's event client: registrations of callbacks by event name, shared by every
// object of the machine; each raised event runs each callback of its name on a new thread.
#include "com/class_table.h"
#include "com/object_base.h"
#include "process/context.h"
#include "text/casing.h"

#include <sim/faults.h>
#include <sim/framework.h>
#include <sim/machine.h>
#include <vosk/VoskEventClient.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Registration {
    const void* client; // the object that registered
    std::wstring name;
    VoskEventCallback callback;
    std::shared_ptr<qvp::ProcessContext> process; // callbacks run in the registering thread's process
    bool active = true;
    int inFlight = 0;
};

struct CallbackThread {
    std::thread thread;
    std::shared_ptr<bool> done; // set under the lock when the callback has returned
};

struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<CallbackThread> threads;
    bool multithreaded = false;
    int inFlight = 0;

    // Joins the callback threads that have ended. Called without the lock.
    void JoinEnded(bool all) {
        std::vector<CallbackThread> ended;
        {
            std::unique_lock guard(lock);
            if (all)
                changed.wait(guard, [&] { return inFlight == 0; });
            for (auto it = threads.begin(); it != threads.end();) {
                if (*it->done) {
                    ended.push_back(std::move(*it));
                    it = threads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& t : ended)
            t.thread.join();
    }
};

Events& TheEvents() {
    static Events* e = new Events;
    return *e;
}

// The registration whose callback the current thread runs, if any.
thread_local const Registration* t_running = nullptr;

void RunCallback(std::shared_ptr<Registration> registration, VoskEventCallback callback,
                 std::shared_ptr<qvp::ProcessContext> process, std::wstring sender, _variant_t data,
                 std::shared_ptr<bool> done) {
    Events& e = TheEvents();
    bool mta;
    {
        std::lock_guard guard(e.lock);
        mta = e.multithreaded;
    }
    qvp::SetCurrentProcess(std::move(process));
    bool initialised = mta && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    t_running = registration.get();
    BSTR senderText = ::SysAllocStringLen(sender.data(), static_cast<UINT>(sender.size()));
    VARIANT copy;
    ::VariantInit(&copy);
    ::VariantCopy(&copy, &data);
    callback(senderText, &copy);
    ::VariantClear(&copy);
    ::SysFreeString(senderText);
    t_running = nullptr;
    if (initialised)
        CoUninitialize();
    std::lock_guard guard(e.lock);
    --registration->inFlight;
    --e.inFlight;
    *done = true;
    e.changed.notify_all();
}

class VoskEventClientObject final : public qvp::ComObjectBase<IVoskEventClient> {
public:
    ~VoskEventClientObject() override {
        // Registrations of a released client end (callbacks in flight still return on their own).
        Events& e = TheEvents();
        std::lock_guard guard(e.lock);
        std::erase_if(e.registrations, [&](const std::shared_ptr<Registration>& r) {
            if (r->client != this)
                return false;
            r->active = false;
            return true;
        });
    }

    HRESULT STDMETHODCALLTYPE raw_Reserved1() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE raw_Reserved2() override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE raw_Register(BSTR eventName, void*, VoskEventCallback callback) override {
        if (auto code = sim::detail::Fault("VoskEventClient.Register"))
            return static_cast<HRESULT>(*code);
        if (!eventName || !::SysStringLen(eventName) || !callback)
            return E_INVALIDARG;
        std::wstring name(eventName, ::SysStringLen(eventName));
        Events& e = TheEvents();
        std::lock_guard guard(e.lock);
        for (auto& r : e.registrations)
            if (r->client == this && qvp::CompareNoCase(r->name, name) == 0) {
                r->callback = callback;
                r->process = qvp::CurrentProcess();
                return S_OK;
            }
        e.registrations.push_back(
            std::make_shared<Registration>(Registration{this, name, callback, qvp::CurrentProcess()}));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE raw_Unregister(BSTR eventName) override {
        if (auto code = sim::detail::Fault("VoskEventClient.Unregister"))
            return static_cast<HRESULT>(*code);
        if (!eventName)
            return E_INVALIDARG;
        std::wstring name(eventName, ::SysStringLen(eventName));
        Events& e = TheEvents();
        std::unique_lock guard(e.lock);
        std::vector<std::shared_ptr<Registration>> ending;
        std::erase_if(e.registrations, [&](const std::shared_ptr<Registration>& r) {
            if (r->client != this || qvp::CompareNoCase(r->name, name) != 0)
                return false;
            r->active = false;
            ending.push_back(r);
            return true;
        });
        if (ending.empty())
            return E_INVALIDARG;
        // The component waits for the name's callbacks in flight; asked from inside one of them, that
        // wait never ends and the component ends the process.
        for (auto& r : ending)
            if (t_running && t_running->client == r->client &&
                qvp::CompareNoCase(t_running->name, name) == 0) {
                std::fputs("VoskEventClient: Unregister from inside a callback of the same event\n", stderr);
                std::abort();
            }
        e.changed.wait(guard, [&] {
            for (auto& r : ending)
                if (r->inFlight)
                    return false;
            return true;
        });
        return S_OK;
    }
};

HRESULT Create(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (auto code = sim::detail::Fault("VoskEventClient.Create"))
        return static_cast<HRESULT>(*code);
    return qvp::AnswerAs(new VoskEventClientObject, riid, ppv);
}

const bool g_registered = [] {
    qvp::RegisterPlatformClass(CLSID_VoskEventClient, Create);
    sim::detail::OnMachineReset([] {
        Events& e = TheEvents();
        e.JoinEnded(true);
        std::lock_guard guard(e.lock);
        for (auto& r : e.registrations)
            r->active = false;
        e.registrations.clear();
        e.multithreaded = false;
    });
    return true;
}();

} // namespace

namespace sim {

std::size_t RaiseFrameworkEvent(std::wstring_view name, std::wstring_view sender, const _variant_t& data) {
    Events& e = TheEvents();
    e.JoinEnded(false);
    std::lock_guard guard(e.lock);
    std::size_t started = 0;
    for (auto& r : e.registrations) {
        if (!r->active || qvp::CompareNoCase(r->name, std::wstring(name)) != 0)
            continue;
        ++r->inFlight;
        ++e.inFlight;
        auto done = std::make_shared<bool>(false);
        e.threads.push_back(CallbackThread{
            std::thread(RunCallback, r, r->callback, r->process, std::wstring(sender), data, done), done});
        ++started;
    }
    return started;
}

void WaitFrameworkCallbacks() {
    TheEvents().JoinEnded(true);
}

std::size_t FrameworkCallbacksInFlight() {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    return static_cast<std::size_t>(e.inFlight);
}

std::size_t FrameworkEventRegistrations(std::wstring_view name) {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    std::size_t count = 0;
    for (auto& r : e.registrations)
        if (name.empty() || qvp::CompareNoCase(r->name, std::wstring(name)) == 0)
            ++count;
    return count;
}

void SetFrameworkCallbacksMultithreaded(bool multithreaded) {
    Events& e = TheEvents();
    std::lock_guard guard(e.lock);
    e.multithreaded = multithreaded;
}

} // namespace sim
