// The WMI client objects: the locator (CLSID_WbemLocator), namespace services, instance enumerators and
// class objects.
#include "com/class_table.h"
#include "com/object_base.h"
#include "text/casing.h"
#include "wmi/wmi_events.h"
#include "wmi/wmi_store.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/wmi.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace qvp::wmi {
namespace {

// What the members that this machine's clients do not use answer.
constexpr HRESULT kNotBuilt = WBEM_E_NOT_SUPPORTED;

class ClassObject final : public qvp::ComObjectBase<IWbemClassObject> {
public:
    explicit ClassObject(Instance instance) : m_instance(std::move(instance)) {}

    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type,
                                  LONG* flavor) override {
        if (auto code = sim::detail::Fault("IWbemClassObject::Get"))
            return static_cast<HRESULT>(*code);
        if (!name || flags != 0)
            return WBEM_E_INVALID_PARAMETER;
        if (qvp::CompareNoCase(name, L"__CLASS") == 0)
            return Answer(Value::String(m_instance.className), CIM_STRING, WBEM_FLAVOR_ORIGIN_SYSTEM, value,
                          type, flavor);
        for (const Property& p : m_instance.properties)
            if (qvp::CompareNoCase(name, p.name) == 0)
                return Answer(p.value, p.type, WBEM_FLAVOR_ORIGIN_LOCAL, value, type, flavor);
        return WBEM_E_NOT_FOUND;
    }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) override {
        if (!copy)
            return WBEM_E_INVALID_PARAMETER;
        *copy = new ClassObject(m_instance);
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return kNotBuilt; }

private:
    static HRESULT Answer(const Value& v, CIMTYPE t, LONG f, VARIANT* value, CIMTYPE* type, LONG* flavor) {
        if (value) {
            VariantInit(value);
            HRESULT hr = VariantCopy(value, &v.get());
            if (FAILED(hr))
                return WBEM_E_OUT_OF_MEMORY;
        }
        if (type)
            *type = t;
        if (flavor)
            *flavor = f;
        return WBEM_S_NO_ERROR;
    }

    Instance m_instance;
};

// A semi-synchronous enumerator over the instances that the provider answered when it was created; a
// provider failure is reported by the first Next.
class InstanceEnum final : public qvp::ComObjectBase<IEnumWbemClassObject> {
public:
    InstanceEnum(std::vector<Instance> instances, HRESULT failure, qvp::wmi::InstanceProvider provider)
        : m_instances(std::move(instances)), m_failure(failure), m_provider(std::move(provider)) {}

    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard guard(m_lock);
        m_next = 0;
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                                   ULONG* returned) override {
        if (auto code = sim::detail::Fault("IEnumWbemClassObject::Next"))
            return static_cast<HRESULT>(*code);
        if (!objects || !returned || (timeout < 0 && timeout != static_cast<LONG>(WBEM_INFINITE)))
            return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        if (count == 0)
            return WBEM_S_FALSE;
        std::unique_lock guard(m_lock);
        if (m_failure == qvp::wmi::kProviderNotAnswering && !AwaitProvider(guard, timeout))
            return WBEM_S_TIMEDOUT;
        if (FAILED(m_failure))
            return m_failure;
        while (*returned < count && m_next < m_instances.size())
            objects[(*returned)++] = new ClassObject(m_instances[m_next++]);
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG) override { return kNotBuilt; }

private:
    // Asks a provider that has not answered again, in steps of the machine's clock, until it answers or
    // `timeout` (milliseconds, or WBEM_INFINITE) has passed; false at the time-out.
    bool AwaitProvider(std::unique_lock<std::mutex>& guard, LONG timeout) {
        const bool infinite = timeout == static_cast<LONG>(WBEM_INFINITE);
        const ULONGLONG deadline = GetTickCount64() + (infinite ? 0 : static_cast<ULONGLONG>(timeout));
        while (true) {
            std::vector<Instance> instances;
            HRESULT answer = m_provider ? m_provider(instances) : WBEM_S_NO_ERROR;
            if (answer != qvp::wmi::kProviderNotAnswering) {
                m_instances = std::move(instances);
                m_failure = answer;
                return true;
            }
            const ULONGLONG now = GetTickCount64();
            if (!infinite && now >= deadline)
                return false;
            guard.unlock();
            Sleep(static_cast<DWORD>(infinite ? 10 : std::min<ULONGLONG>(10, deadline - now)));
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::vector<Instance> m_instances;
    HRESULT m_failure;
    qvp::wmi::InstanceProvider m_provider;
    size_t m_next = 0;
};

class Services final : public qvp::ComObjectBase<IWbemServices> {
public:
    explicit Services(std::wstring ns) : m_namespace(std::move(ns)) {}

    HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**,
                                            IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink* sink) override {
        return qvp::wmi::CancelAsyncCall(sink);
    }
    HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**,
                                        IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*,
                                            IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, LONG, IWbemContext*,
                                              IEnumWbemClassObject**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*,
                                                   IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*,
                                          IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*,
                                               IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*,
                                                  IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR className, LONG, IWbemContext*,
                                                 IEnumWbemClassObject** result) override {
        if (auto code = sim::detail::Fault("IWbemServices::CreateInstanceEnum"))
            return static_cast<HRESULT>(*code);
        if (!result || !className)
            return WBEM_E_INVALID_PARAMETER;
        *result = nullptr;
        auto def = FindClass(m_namespace, className);
        if (!def)
            return WBEM_E_INVALID_CLASS;
        std::vector<Instance> instances;
        HRESULT failure = def->instances ? def->instances(instances) : WBEM_S_NO_ERROR;
        *result = new InstanceEnum(std::move(instances), failure, def->instances);
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                                      IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                        IEnumWbemClassObject**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                             IWbemObjectSink*) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                    IEnumWbemClassObject**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR language, const BSTR query, LONG flags,
                                                         IWbemContext*, IWbemObjectSink* sink) override {
        return qvp::wmi::ExecNotificationQueryAsync(m_namespace, language, query, flags, sink);
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                         IWbemClassObject**, IWbemCallResult**) override {
        return kNotBuilt;
    }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                              IWbemObjectSink*) override {
        return kNotBuilt;
    }

private:
    std::wstring m_namespace; // normalised, e.g. L"root\\wmi"
};

// What tests set about connections (absent namespaces, failing connections) and what they observe.
struct ConnectionState {
    std::mutex lock;
    std::map<std::wstring, HRESULT> failures; // by normalised namespace
    std::vector<sim::WmiConnection> connections;
};

ConnectionState& Connections() {
    static ConnectionState* state = new ConnectionState;
    return *state;
}

// The failure a test set for a namespace, if any.
std::optional<HRESULT> ConnectFailure(const std::wstring& ns) {
    ConnectionState& c = Connections();
    std::lock_guard guard(c.lock);
    auto found = c.failures.find(ns);
    if (found == c.failures.end())
        return std::nullopt;
    return found->second;
}

class Locator final : public qvp::ComObjectBase<IWbemLocator> {
public:
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR,
                                            LONG flags, const BSTR, IWbemContext*,
                                            IWbemServices** services) override {
        if (auto code = sim::detail::Fault("IWbemLocator::ConnectServer"))
            return Record(resource, flags, static_cast<HRESULT>(*code));
        if (!services || !resource)
            return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        bool remote = false;
        std::wstring ns = NormaliseNamespace(resource, &remote);
        if (remote)
            return Record(resource, flags, HRESULT_FROM_WIN32(1722)); // RPC_S_SERVER_UNAVAILABLE: no peers
        if (ns.empty() || !NamespaceExists(ns))
            return Record(resource, flags, WBEM_E_INVALID_NAMESPACE);
        if (auto failure = ConnectFailure(ns))
            return Record(resource, flags, *failure);
        *services = new Services(ns);
        return Record(resource, flags, WBEM_S_NO_ERROR);
    }

private:
    static HRESULT Record(const BSTR resource, LONG flags, HRESULT hr) {
        bool remote = false;
        std::wstring ns = resource ? NormaliseNamespace(resource, &remote) : std::wstring();
        ConnectionState& c = Connections();
        std::lock_guard guard(c.lock);
        c.connections.push_back(sim::WmiConnection{ns.empty() ? std::wstring(resource ? resource : L"") : ns,
                                                   static_cast<std::int32_t>(flags),
                                                   static_cast<std::uint32_t>(hr)});
        return hr;
    }
};

const bool g_registered = [] {
    sim::detail::OnMachineReset([] {
        ConnectionState& c = Connections();
        std::lock_guard guard(c.lock);
        c.failures.clear();
        c.connections.clear();
    });
    qvp::RegisterPlatformClass(CLSID_WbemLocator,
                               [](REFIID riid, void** ppv) { return qvp::AnswerAs(new Locator, riid, ppv); });
    return true;
}();

} // namespace

IWbemClassObject* NewObject(Instance instance) {
    return new ClassObject(std::move(instance));
}

} // namespace qvp::wmi

namespace sim {

void SetWmiConnectFailure(const std::wstring& nameSpace, std::optional<std::uint32_t> code) {
    bool remote = false;
    std::wstring ns = qvp::wmi::NormaliseNamespace(nameSpace, &remote);
    auto& c = qvp::wmi::Connections();
    std::lock_guard guard(c.lock);
    if (code)
        c.failures[ns] = static_cast<HRESULT>(*code);
    else
        c.failures.erase(ns);
}

void SetWmiNamespacePresent(const std::wstring& nameSpace, bool present) {
    SetWmiConnectFailure(nameSpace, present ? std::nullopt
                                            : std::optional<std::uint32_t>(
                                                  static_cast<std::uint32_t>(WBEM_E_INVALID_NAMESPACE)));
}

std::vector<WmiConnection> WmiConnections() {
    auto& c = qvp::wmi::Connections();
    std::lock_guard guard(c.lock);
    return c.connections;
}

std::size_t WmiConnectionCount(const std::wstring& nameSpace) {
    bool remote = false;
    std::wstring ns = qvp::wmi::NormaliseNamespace(nameSpace, &remote);
    std::size_t n = 0;
    for (const WmiConnection& w : WmiConnections())
        n += w.nameSpace == ns ? 1 : 0;
    return n;
}

} // namespace sim
