// Asynchronous notification queries of the machine's WMI service, the unsecured apartment, and the BIOS
// event class qvqBEvnt in root\wmi.
//
// A subscription holds one reference to its sink until its last call. Where the calls go depends on the
// apartment the sink was handed over from:
// - a sink of a single-threaded apartment (handed to ExecNotificationQueryAsync on a thread that entered
//   one, or an unsecured-apartment stub created on such a thread) is called on that thread: each call is
//   posted to a hidden message-only window of the apartment and runs when the thread dispatches its
//   messages. When the apartment ends (its last CoUninitialize), calls not yet dispatched fail with
//   RPC_E_DISCONNECTED, the sink is not called, and the service drops the subscriptions of that sink.
// - any other sink is called on WMI delivery threads of the machine: by default one call at a time per
//   subscription, in the order the events were raised; sim::SetWmiDeliveryThreads lets several threads
//   call one subscription's sink at once, as Windows may. The final status is made only once no other call
//   of the subscription runs.
// CancelAsyncCall does not wait for a call in flight (running on a WMI thread or already posted to the
// apartment); events not yet handed over are dropped, and the last call is SetStatus(WBEM_STATUS_COMPLETE,
// WBEM_E_CALL_CANCELLED), after which the sink is released.
#include "wmi/wmi_events.h"

#include "com/class_table.h"
#include "com/object_base.h"
#include "com/runtime.h"
#include "kernel/waitable.h"
#include "text/casing.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/wmi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qvp::wmi {
namespace {

constexpr const wchar_t* kBiosNamespace = L"root\\wmi";
constexpr UINT kCallMessage = WM_USER + 0x10;
constexpr const wchar_t* kApartmentWindowClass = L"OleMainThreadWndClass";

struct Apartment;

struct Call {
    bool status = false; // SetStatus, else Indicate
    Instance event;
    bool last = false; // the sink is released after this call
};

struct Subscription {
    std::wstring nameSpace;
    std::wstring className;
    std::wstring query;
    std::optional<std::pair<std::wstring, DWORD>> where; // property = value
    IWbemObjectSink* sink = nullptr;                     // one reference until released
    std::shared_ptr<Apartment> apartment;                // null: called on WMI threads
    bool live = true;
    std::deque<Call> queue;  // calls for WMI threads, not yet started
    std::size_t running = 0; // WMI threads working on the queue
};

// A single-threaded apartment that receives calls through its thread's message loop.
struct Apartment {
    unsigned long long token = 0;
    DWORD threadId = 0;
    HWND window = nullptr;
    bool alive = true;
    std::map<UINT_PTR, std::pair<std::shared_ptr<Subscription>, Call>> posted; // by call number
};

struct Events {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<std::shared_ptr<Subscription>> subscriptions; // live ones
    std::map<unsigned long long, std::shared_ptr<Apartment>> apartments;
    UINT_PTR nextCall = 1;
    std::size_t busy = 0; // calls queued or running on WMI threads
    bool biosClassPresent = true;
    std::size_t deliveryThreads = 1;        // WMI threads that may call one subscription's sink at once
    std::atomic<std::size_t> indicating{0}; // Indicate calls running
};

Events& State() {
    static Events* events = new Events; // WMI threads may outlive static destruction
    return *events;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = qvp::ToLower(c);
    return text;
}

// Runs one call on the calling thread. The sink reference of a last call is released afterwards.
void Run(IWbemObjectSink* sink, const Call& call) {
    if (call.status) {
        sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
    } else {
        IWbemClassObject* object = NewObject(call.event);
        State().indicating.fetch_add(1);
        sink->Indicate(1, &object);
        State().indicating.fetch_sub(1);
        object->Release();
    }
    if (call.last)
        sink->Release();
}

// A WMI delivery thread: works through the subscription's queue until it is empty. The final call is left
// to the last thread still working on the queue.
void Deliver(std::shared_ptr<Subscription> sub) {
    Events& s = State();
    std::unique_lock lock(s.lock);
    while (!sub->queue.empty()) {
        if (sub->queue.front().last && sub->running > 1)
            break;
        Call call = std::move(sub->queue.front());
        sub->queue.pop_front();
        IWbemObjectSink* sink = sub->sink;
        if (call.last)
            sub->sink = nullptr;
        lock.unlock();
        Run(sink, call);
        lock.lock();
        if (--s.busy == 0)
            s.idle.notify_all();
    }
    --sub->running;
}

// Releases what a subscription holds when its apartment is gone: the sink (on the apartment's thread).
IWbemObjectSink* DropLocked(Events& s, const std::shared_ptr<Subscription>& sub) {
    sub->live = false;
    std::erase(s.subscriptions, sub);
    IWbemObjectSink* sink = sub->sink;
    sub->sink = nullptr;
    return sink;
}

// Hands one call to the subscription's sink: posted to its apartment, or queued for a WMI thread.
void QueueLocked(Events& s, const std::shared_ptr<Subscription>& sub, Call call) {
    if (auto apartment = sub->apartment) {
        if (!apartment->alive)
            return;
        UINT_PTR number = s.nextCall++;
        apartment->posted.emplace(number, std::make_pair(sub, std::move(call)));
        if (!PostMessageW(apartment->window, kCallMessage, 0, static_cast<LPARAM>(number))) {
            // The apartment's thread has ended without leaving the apartment: the call cannot be made.
            apartment->posted.erase(number);
            DropLocked(s, sub);
        }
        return;
    }
    sub->queue.push_back(std::move(call));
    ++s.busy;
    if (sub->running < s.deliveryThreads) {
        ++sub->running;
        std::thread(Deliver, sub).detach();
    }
}

LRESULT CALLBACK ApartmentWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != kCallMessage)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    Events& s = State();
    std::shared_ptr<Subscription> sub;
    Call call;
    IWbemObjectSink* sink = nullptr;
    {
        std::lock_guard guard(s.lock);
        unsigned long long token = CurrentStaApartment();
        auto a = s.apartments.find(token);
        if (a == s.apartments.end())
            return 0;
        auto it = a->second->posted.find(static_cast<UINT_PTR>(lParam));
        if (it == a->second->posted.end())
            return 0;
        sub = it->second.first;
        call = std::move(it->second.second);
        a->second->posted.erase(it);
        sink = sub->sink;
        if (call.last)
            sub->sink = nullptr;
    }
    if (sink)
        Run(sink, call);
    return 0;
}

// The apartment ends: calls not yet dispatched fail, and the subscriptions whose sinks live here are
// dropped; their sinks are released on this thread, while it still is in the apartment's state.
void EndApartment(unsigned long long token) {
    Events& s = State();
    std::vector<IWbemObjectSink*> release;
    HWND window = nullptr;
    {
        std::lock_guard guard(s.lock);
        auto a = s.apartments.find(token);
        if (a == s.apartments.end())
            return;
        std::shared_ptr<Apartment> apartment = a->second;
        s.apartments.erase(a);
        apartment->alive = false;
        window = apartment->window;
        for (auto& [number, pending] : apartment->posted) {
            // RPC_E_DISCONNECTED for the caller; a final status still owns the sink reference.
            if (pending.second.last && pending.first->sink) {
                release.push_back(pending.first->sink);
                pending.first->sink = nullptr;
            }
        }
        apartment->posted.clear();
        for (auto& sub : std::vector(s.subscriptions))
            if (sub->apartment == apartment)
                if (IWbemObjectSink* sink = DropLocked(s, sub))
                    release.push_back(sink);
    }
    for (IWbemObjectSink* sink : release)
        sink->Release();
    DestroyWindow(window);
}

// The apartment of the calling thread when it is single-threaded (created on first use), else null.
std::shared_ptr<Apartment> CallingApartment(HRESULT* failure) {
    *failure = S_OK;
    unsigned long long token = CurrentStaApartment();
    if (!token)
        return nullptr;
    Events& s = State();
    {
        std::lock_guard guard(s.lock);
        if (auto a = s.apartments.find(token); a != s.apartments.end())
            return a->second;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ApartmentWindowProc;
    wc.lpszClassName = kApartmentWindowClass;
    RegisterClassExW(&wc); // once per process; later calls find it registered
    HWND window = CreateWindowExW(0, kApartmentWindowClass, L"OleMainThreadWndName", 0, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window) {
        *failure = E_OUTOFMEMORY;
        return nullptr;
    }
    auto apartment = std::make_shared<Apartment>();
    apartment->token = token;
    apartment->threadId = CurrentThreadId();
    apartment->window = window;
    AtStaApartmentEnd([token] { EndApartment(token); });
    std::lock_guard guard(s.lock);
    s.apartments[token] = apartment;
    return apartment;
}

// The stub of the unsecured apartment: forwards the sink's calls to the object it was made for.
class ObjectStub final : public qvp::ComObjectBase<IWbemObjectSink> {
public:
    ObjectStub(IUnknown* object, std::shared_ptr<Apartment> apartment) : m_apartment(std::move(apartment)) {
        object->AddRef();
        m_object = object;
        object->QueryInterface(IID_IWbemObjectSink, reinterpret_cast<void**>(&m_sink));
    }
    ~ObjectStub() override {
        if (m_sink)
            m_sink->Release();
        m_object->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == IID_IWbemObjectSink && !m_sink) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return ComObjectBase::QueryInterface(riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE Indicate(LONG count, IWbemClassObject** objects) override {
        return m_sink->Indicate(count, objects);
    }
    HRESULT STDMETHODCALLTYPE SetStatus(LONG flags, HRESULT result, BSTR param,
                                        IWbemClassObject* object) override {
        return m_sink->SetStatus(flags, result, param, object);
    }
    const std::shared_ptr<Apartment>& Home() const { return m_apartment; }

private:
    IUnknown* m_object = nullptr;
    IWbemObjectSink* m_sink = nullptr;
    std::shared_ptr<Apartment> m_apartment;
};

class UnsecuredApartment final : public qvp::ComObjectBase<IUnsecuredApartment> {
public:
    HRESULT STDMETHODCALLTYPE CreateObjectStub(IUnknown* object, IUnknown** stub) override {
        if (!stub)
            return E_POINTER;
        *stub = nullptr;
        if (!object)
            return E_INVALIDARG;
        HRESULT failure = S_OK;
        auto apartment = CallingApartment(&failure);
        if (FAILED(failure))
            return failure;
        *stub = static_cast<IUnknown*>(new ObjectStub(object, std::move(apartment)));
        return S_OK;
    }
};

// The WQL of notification queries: SELECT * FROM <class> [WHERE <property> = <unsigned number>], keywords
// without regard to case.
struct Query {
    std::wstring className;
    std::optional<std::pair<std::wstring, DWORD>> where;
};

bool IsIdentStart(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_';
}
bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

bool Tokenise(const std::wstring& text, std::vector<std::wstring>& tokens) {
    size_t i = 0;
    while (i < text.size()) {
        wchar_t c = text[i];
        if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
            ++i;
        } else if (c == L'*' || c == L'=') {
            tokens.emplace_back(1, c);
            ++i;
        } else if (IsIdentStart(c) || IsDigit(c)) {
            size_t start = i;
            bool number = IsDigit(c);
            while (i < text.size() && (IsIdentStart(text[i]) || IsDigit(text[i]))) {
                if (number && !IsDigit(text[i]))
                    return false;
                ++i;
            }
            tokens.push_back(text.substr(start, i - start));
        } else {
            return false;
        }
    }
    return true;
}

std::optional<Query> Parse(const std::wstring& text) {
    std::vector<std::wstring> t;
    if (!Tokenise(text, t))
        return std::nullopt;
    auto keyword = [&](size_t i, const wchar_t* word) { return i < t.size() && Lower(t[i]) == word; };
    auto ident = [&](size_t i) { return i < t.size() && IsIdentStart(t[i][0]); };
    if (!keyword(0, L"select") || t.size() < 4 || t[1] != L"*" || !keyword(2, L"from") || !ident(3))
        return std::nullopt;
    Query q{t[3], std::nullopt};
    if (t.size() == 4)
        return q;
    if (t.size() != 8 || !keyword(4, L"where") || !ident(5) || t[6] != L"=" || !IsDigit(t[7][0]) ||
        t[7].size() > 10)
        return std::nullopt;
    unsigned long long value = std::stoull(t[7]);
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    q.where = std::make_pair(t[5], static_cast<DWORD>(value));
    return q;
}

bool Selects(const Subscription& sub, const std::wstring& ns, const Instance& event) {
    if (sub.nameSpace != ns || qvp::CompareNoCase(sub.className, event.className) != 0)
        return false;
    if (!sub.where)
        return true;
    for (const Property& p : event.properties)
        if (qvp::CompareNoCase(p.name, sub.where->first) == 0)
            return p.value.get().vt == VT_I4 && static_cast<DWORD>(p.value.get().lVal) == sub.where->second;
    return false;
}

void RegisterBiosEventClass() {
    ClassDef def(sim::kBiosEventClass);
    def.eventClass = true;
    def.properties = {L"EventID", L"EventData"};
    RegisterClass(kBiosNamespace, std::move(def));
}

const bool g_registered = [] {
    qvp::RegisterPlatformClass(CLSID_UnsecuredApartment, [](REFIID riid, void** ppv) {
        return qvp::AnswerAs(new UnsecuredApartment, riid, ppv);
    });
    RegisterBiosEventClass();
    sim::detail::OnMachineReset([] {
        // A new machine has no subscriptions; sinks of the previous one are not called again.
        Events& s = State();
        {
            std::lock_guard guard(s.lock);
            for (auto& sub : s.subscriptions) {
                sub->live = false;
                sub->queue.clear();
            }
            s.subscriptions.clear();
            for (auto& [token, apartment] : s.apartments) {
                apartment->alive = false;
                apartment->posted.clear();
            }
            s.apartments.clear();
            s.biosClassPresent = true;
            s.deliveryThreads = 1;
        }
        RegisterBiosEventClass();
    });
    return true;
}();

} // namespace

HRESULT ExecNotificationQueryAsync(const std::wstring& ns, const BSTR language, const BSTR query, LONG flags,
                                   IWbemObjectSink* sink) {
    if (auto code = sim::detail::Fault("IWbemServices::ExecNotificationQueryAsync"))
        return static_cast<HRESULT>(*code);
    if (!language || !query || !sink || (flags & ~static_cast<LONG>(WBEM_FLAG_SEND_STATUS)) != 0)
        return WBEM_E_INVALID_PARAMETER;
    if (qvp::CompareNoCase(language, L"WQL") != 0)
        return WBEM_E_INVALID_QUERY_TYPE;
    std::optional<Query> parsed = Parse(query);
    if (!parsed)
        return WBEM_E_INVALID_QUERY;
    auto def = FindClass(ns, parsed->className);
    if (!def)
        return WBEM_E_INVALID_CLASS;
    if (!def->eventClass)
        return WBEM_E_NOT_EVENT_CLASS;
    if (parsed->where) {
        bool known = false;
        for (const std::wstring& p : def->properties)
            known = known || qvp::CompareNoCase(p, parsed->where->first) == 0;
        if (!known)
            return WBEM_E_INVALID_QUERY;
    }
    std::shared_ptr<Apartment> apartment;
    if (auto* stub = dynamic_cast<ObjectStub*>(sink)) {
        apartment = stub->Home();
    } else {
        HRESULT failure = S_OK;
        apartment = CallingApartment(&failure);
        if (FAILED(failure))
            return failure;
    }
    auto sub = std::make_shared<Subscription>();
    sub->nameSpace = ns;
    sub->className = def->name;
    sub->query = query;
    sub->where = parsed->where;
    sub->apartment = apartment;
    Events& s = State();
    std::lock_guard guard(s.lock);
    if (apartment && !apartment->alive)
        return RPC_E_DISCONNECTED; // a stub of an apartment that has ended
    sink->AddRef();
    sub->sink = sink;
    s.subscriptions.push_back(std::move(sub));
    return WBEM_S_NO_ERROR;
}

HRESULT CancelAsyncCall(IWbemObjectSink* sink) {
    if (!sink)
        return WBEM_E_INVALID_PARAMETER;
    Events& s = State();
    std::lock_guard guard(s.lock);
    bool found = false;
    for (auto& sub : std::vector(s.subscriptions)) {
        if (sub->sink != sink)
            continue;
        found = true;
        sub->live = false;
        std::erase(s.subscriptions, sub);
        s.busy -= sub->queue.size();
        sub->queue.clear();
        QueueLocked(s, sub, Call{true, {}, true});
    }
    if (s.busy == 0)
        s.idle.notify_all();
    return found ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND;
}

std::size_t RaiseEvent(const std::wstring& ns, const Instance& event) {
    Events& s = State();
    std::lock_guard guard(s.lock);
    std::size_t count = 0;
    for (auto& sub : std::vector(s.subscriptions)) {
        if (!Selects(*sub, ns, event))
            continue;
        QueueLocked(s, sub, Call{false, event, false});
        ++count;
    }
    return count;
}

} // namespace qvp::wmi

namespace sim {

std::size_t RaiseBiosEvent(std::uint32_t eventId, std::uint32_t eventData) {
    {
        auto& s = qvp::wmi::State();
        std::lock_guard guard(s.lock);
        if (!s.biosClassPresent)
            return 0;
    }
    using qvp::wmi::Value;
    qvp::wmi::Instance event{kBiosEventClass,
                             {
                                 {L"EventID", CIM_UINT32, Value::Int32(static_cast<LONG>(eventId))},
                                 {L"EventData", CIM_UINT32, Value::Int32(static_cast<LONG>(eventData))},
                             }};
    return qvp::wmi::RaiseEvent(qvp::wmi::kBiosNamespace, event);
}

void SetBiosEventClassPresent(bool present) {
    {
        auto& s = qvp::wmi::State();
        std::lock_guard guard(s.lock);
        s.biosClassPresent = present;
    }
    if (present)
        qvp::wmi::RegisterBiosEventClass();
    else
        qvp::wmi::UnregisterClass(qvp::wmi::kBiosNamespace, kBiosEventClass);
}

std::vector<WmiSubscription> WmiSubscriptions() {
    auto& s = qvp::wmi::State();
    std::lock_guard guard(s.lock);
    std::vector<WmiSubscription> result;
    for (auto& sub : s.subscriptions) {
        WmiSubscription w;
        w.nameSpace = sub->nameSpace;
        w.className = sub->className;
        w.query = sub->query;
        if (sub->where)
            w.filter = *sub->where;
        w.apartmentThreadId = sub->apartment ? sub->apartment->threadId : 0;
        result.push_back(std::move(w));
    }
    return result;
}

std::size_t BiosEventSubscriptionCount(std::optional<std::uint32_t> eventId) {
    std::size_t count = 0;
    for (const WmiSubscription& w : WmiSubscriptions()) {
        if (w.nameSpace != qvp::wmi::kBiosNamespace || qvp::CompareNoCase(w.className, kBiosEventClass))
            continue;
        if (!eventId || !w.filter ||
            (qvp::CompareNoCase(w.filter->first, L"EventID") == 0 && w.filter->second == *eventId))
            ++count;
    }
    return count;
}

void SetWmiDeliveryThreads(std::size_t count) {
    auto& s = qvp::wmi::State();
    std::lock_guard guard(s.lock);
    s.deliveryThreads = count == 0 ? 1 : count;
}

std::size_t RunningWmiIndicateCalls() {
    return qvp::wmi::State().indicating.load();
}

bool WaitForWmiDeliveries(std::chrono::milliseconds timeout) {
    auto& s = qvp::wmi::State();
    std::unique_lock lock(s.lock);
    return s.idle.wait_for(lock, timeout, [&] { return s.busy == 0; });
}

} // namespace sim
