// The WMI client objects: the locator (CLSID_WbemLocator), namespace services, instance enumerators and
// class objects.
#include "com/class_table.h"
#include "com/object_base.h"
#include "text/casing.h"
#include "wmi/wmi_events.h"
#include "wmi/wmi_query.h"
#include "wmi/wmi_store.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/wmi.h>

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

namespace qvp::wmi {
namespace {

// What the members that this machine's clients do not use answer.
constexpr HRESULT kNotBuilt = WBEM_E_NOT_SUPPORTED;

// Wraps one Instance as an IWbemClassObject. The same type stands for a class (isClass true, as
// built by GetObject or GetMethod) and for an instance. Only Get, Put, Clone, SpawnInstance and
// GetMethod do work; the other COM members answer kNotBuilt.
class ClassObject final : public qvp::ComObjectBase<IWbemClassObject> {
public:
    explicit ClassObject(Instance instance) : m_instance(std::move(instance)) {}

    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type,
                                  LONG* flavor) override {
        // A code that sim::detail::Fault answers for this member name is returned before any
        // argument is checked. The other members follow the same pattern.
        if (auto code = sim::detail::Fault("IWbemClassObject::Get"))
            return static_cast<HRESULT>(*code);
        // Only flags 0 are accepted.
        if (!name || flags != 0)
            return WBEM_E_INVALID_PARAMETER;
        // System names are matched before the instance's own properties, and no name compares with
        // case counting. __PATH and __RELPATH both come from Path(), so they give the same
        // relative path.
        if (qvp::CompareNoCase(name, L"__CLASS") == 0)
            return Answer(Value::String(m_instance.className), CIM_STRING, WBEM_FLAVOR_ORIGIN_SYSTEM, value,
                          type, flavor);
        if (qvp::CompareNoCase(name, L"__PATH") == 0 || qvp::CompareNoCase(name, L"__RELPATH") == 0)
            return Answer(Path(), CIM_STRING, WBEM_FLAVOR_ORIGIN_SYSTEM, value, type, flavor);
        // If two properties share a name, the first one in the list wins.
        for (const Property& p : m_instance.properties)
            if (qvp::CompareNoCase(name, p.name) == 0)
                return Answer(p.value, p.type, WBEM_FLAVOR_ORIGIN_LOCAL, value, type, flavor);
        return WBEM_E_NOT_FOUND;
    }
    // Sets a property; a class object (a method's parameters included) may also gain one.
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE type) override {
        if (auto code = sim::detail::Fault("IWbemClassObject::Put"))
            return static_cast<HRESULT>(*code);
        // Empty names and names starting with an underscore are refused, so system properties such
        // as __CLASS can never be written.
        if (!name || !*name || name[0] == L'_')
            return WBEM_E_INVALID_PARAMETER;
        // A null value pointer is treated as VT_NULL, which Fits always accepts. Put(name, 0,
        // nullptr, 0) therefore clears an existing property.
        VARIANT empty;
        VariantInit(&empty);
        empty.vt = VT_NULL;
        const VARIANT& v = value ? *value : empty;
        for (Property& p : m_instance.properties) {
            if (qvp::CompareNoCase(name, p.name) != 0)
                continue;
            // An existing property keeps its declared type. The incoming variant is checked only
            // for array and object shape.
            if (!Fits(v, p.type))
                return WBEM_E_TYPE_MISMATCH;
            p.value = Value(v);
            return WBEM_S_NO_ERROR;
        }
        // An instance can only update properties it already has. A class, including a __PARAMETERS
        // object from GetMethod, may gain a new property.
        if (!m_instance.isClass)
            return WBEM_E_NOT_FOUND;
        // A type of 0 means the CIM type is inferred from the variant by TypeOf.
        CIMTYPE t = type != 0 ? type : TypeOf(v);
        if (!Fits(v, t))
            return WBEM_E_TYPE_MISMATCH;
        m_instance.properties.push_back({name, t, Value(v)});
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return kNotBuilt;
    }
    // Copies the whole Instance, including isClass and nameSpace, so a clone of a class is still a
    // class.
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** copy) override {
        if (!copy)
            return WBEM_E_INVALID_PARAMETER;
        *copy = new ClassObject(m_instance);
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return kNotBuilt; }
    // Only classes spawn. The new instance keeps every property and value of the class, including
    // any added by Put, and has isClass false.
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject** instance) override {
        if (auto code = sim::detail::Fault("IWbemClassObject::SpawnInstance"))
            return static_cast<HRESULT>(*code);
        if (!instance)
            return WBEM_E_INVALID_PARAMETER;
        *instance = nullptr;
        if (!m_instance.isClass)
            return WBEM_E_INVALID_OPERATION;
        Instance spawned = m_instance;
        spawned.isClass = false;
        *instance = new ClassObject(std::move(spawned));
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return kNotBuilt; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, LONG, IWbemClassObject** in,
                                        IWbemClassObject** out) override {
        if (auto code = sim::detail::Fault("IWbemClassObject::GetMethod"))
            return static_cast<HRESULT>(*code);
        // Both outputs are cleared first, so they are null on every failure path.
        if (in)
            *in = nullptr;
        if (out)
            *out = nullptr;
        if (!name)
            return WBEM_E_INVALID_PARAMETER;
        // The method is looked up by this object's namespace and class. A __PARAMETERS object, or
        // one whose class is not registered, finds no method and gets WBEM_E_NOT_FOUND.
        auto def = FindClass(m_instance.nameSpace, m_instance.className);
        std::optional<MethodDef> method;
        if (def && def->method)
            method = def->method(name);
        if (!method)
            return WBEM_E_NOT_FOUND;
        // The parameter objects are classes with no namespace. Callers can Put extra parameters
        // into them or SpawnInstance from them.
        if (in)
            *in = new ClassObject(Instance{L"__PARAMETERS", method->in, true, {}});
        if (out)
            *out = new ClassObject(Instance{L"__PARAMETERS", method->out, true, {}});
        return WBEM_S_NO_ERROR;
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

    // Lets PropertyValue read properties directly, without a VARIANT round trip.
    const Instance& Data() const { return m_instance; }

private:
    // For a class, the path is the class name alone. For an instance, it is built from the
    // registered key property, and only when that key holds a string. For example, DeviceID "0"
    // gives Win32_NetworkAdapter.DeviceID="0".
    Value Path() const {
        if (m_instance.isClass)
            return Value::String(m_instance.className);
        auto def = FindClass(m_instance.nameSpace, m_instance.className);
        if (!def || def->key.empty())
            return Value(); // VT_EMPTY: an instance that no path names
        for (const Property& p : m_instance.properties)
            if (qvp::CompareNoCase(p.name, def->key) == 0 && p.value.get().vt == VT_BSTR)
                return Value::String(InstancePath(m_instance.className, def->key, p.value.get().bstrVal));
        return Value();
    }
    // The CIM type of a value given without one.
    static CIMTYPE TypeOf(const VARIANT& v) {
        // The array bit is removed so the element type picks the case. Only VT_UI1 keeps the array
        // flag in its answer. Any type not listed maps to CIM_SINT32.
        switch (v.vt & ~VT_ARRAY) {
        case VT_UI1:
            return (v.vt & VT_ARRAY) ? (CIM_UINT8 | CIM_FLAG_ARRAY) : CIM_UINT8;
        case VT_BSTR:
            return CIM_STRING;
        case VT_BOOL:
            return CIM_BOOLEAN;
        case VT_UNKNOWN:
            return CIM_OBJECT;
        default:
            return CIM_SINT32;
        }
    }
    // Whether a value may go into a property of the type: VT_NULL always; arrays into arrays; objects into
    // objects.
    static bool Fits(const VARIANT& v, CIMTYPE t) {
        // VT_EMPTY is accepted as well as VT_NULL.
        if (v.vt == VT_NULL || v.vt == VT_EMPTY)
            return true;
        // Only array-ness and object-ness are compared, not the element type. A VT_BSTR therefore
        // fits a CIM_UINT8 property.
        bool array = (t & CIM_FLAG_ARRAY) != 0;
        if (((v.vt & VT_ARRAY) != 0) != array)
            return false;
        return ((t & ~CIM_FLAG_ARRAY) == CIM_OBJECT) == ((v.vt & ~VT_ARRAY) == VT_UNKNOWN);
    }
    // Each output pointer is optional. A VariantCopy failure is reported as WBEM_E_OUT_OF_MEMORY,
    // whatever code it gave.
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
    // `failure` is the provider's answer at creation. The provider is kept so that a
    // kProviderNotAnswering answer can be asked again from Next.
    InstanceEnum(std::vector<Instance> instances, HRESULT failure, qvp::wmi::InstanceProvider provider)
        : m_instances(std::move(instances)), m_failure(failure), m_provider(std::move(provider)) {}

    // Rewinds the position only; the provider is not asked again.
    HRESULT STDMETHODCALLTYPE Reset() override {
        std::lock_guard guard(m_lock);
        m_next = 0;
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                                   ULONG* returned) override {
        if (auto code = sim::detail::Fault("IEnumWbemClassObject::Next"))
            return static_cast<HRESULT>(*code);
        // WBEM_INFINITE is the only negative timeout accepted.
        if (!objects || !returned || (timeout < 0 && timeout != static_cast<LONG>(WBEM_INFINITE)))
            return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        // A count of 0 answers WBEM_S_FALSE without taking the lock or waiting.
        if (count == 0)
            return WBEM_S_FALSE;
        std::unique_lock guard(m_lock);
        // Only the not-answering code leads to waiting. Once the provider answers, AwaitProvider
        // replaces m_instances and m_failure, so later calls do not wait again.
        if (m_failure == qvp::wmi::kProviderNotAnswering && !AwaitProvider(guard, timeout))
            return WBEM_S_TIMEDOUT;
        // Any other provider failure is returned by every call, not only the first.
        if (FAILED(m_failure))
            return m_failure;
        // Each returned object is a new ClassObject copying a stored instance. With 3 instances
        // and count 2, the first call gives 2 objects and WBEM_S_NO_ERROR, the second gives 1 and
        // WBEM_S_FALSE, and later calls give 0 and WBEM_S_FALSE.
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
        // When the timeout is infinite the deadline is never consulted.
        const ULONGLONG deadline = GetTickCount64() + (infinite ? 0 : static_cast<ULONGLONG>(timeout));
        while (true) {
            std::vector<Instance> instances;
            // Having no provider counts as an empty success.
            HRESULT answer = m_provider ? m_provider(instances) : WBEM_S_NO_ERROR;
            if (answer != qvp::wmi::kProviderNotAnswering) {
                m_instances = std::move(instances);
                m_failure = answer;
                return true;
            }
            const ULONGLONG now = GetTickCount64();
            // The provider is always asked at least once before the deadline is checked, so a
            // timeout of 0 still gives it one try.
            if (!infinite && now >= deadline)
                return false;
            // The lock is released while sleeping, so other calls on this enumerator can run.
            // Sleeps are at most 10 ms and shorter near the deadline. For example, a timeout of 25
            // sleeps about 10, 10 and then 5 ms between attempts.
            guard.unlock();
            Sleep(static_cast<DWORD>(infinite ? 10 : std::min<ULONGLONG>(10, deadline - now)));
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::vector<Instance> m_instances;
    HRESULT m_failure;
    qvp::wmi::InstanceProvider m_provider;
    // Index into m_instances of the next instance Next hands out.
    size_t m_next = 0;
};

// Created by ConnectServer for one normalised namespace. Every class lookup, and the namespace
// stamped on returned instances, uses m_namespace.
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
    // A class ("qvqBIntM") or an instance by its key ("qvqBIntM.InstanceName=\"...\"").
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object,
                                        IWbemCallResult**) override {
        if (auto code = sim::detail::Fault("IWbemServices::GetObject"))
            return static_cast<HRESULT>(*code);
        if (!object)
            return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        if (!path)
            return WBEM_E_INVALID_OBJECT_PATH;
        // SplitPath drops any host and namespace prefix. A path with no dot is taken whole as the
        // class name.
        std::wstring className, keyText;
        SplitPath(path, className, keyText);
        auto def = FindClass(m_namespace, className);
        if (!def)
            return WBEM_E_NOT_FOUND;
        // With no key part, the answer is the class object, built from the registered schema with
        // isClass true.
        if (keyText.empty()) {
            *object = new ClassObject(Instance{def->name, def->schema, true, m_namespace});
            return WBEM_S_NO_ERROR;
        }
        Instance found;
        // The full path is passed, because FindInstance compares only its relative part.
        HRESULT hr = FindInstance(*def, path, found);
        if (SUCCEEDED(hr))
            *object = new ClassObject(std::move(found));
        return hr;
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
        // The provider is asked once here. Its failure is not returned by this call; it comes from
        // the enumerator's first Next.
        HRESULT failure = def->instances ? def->instances(instances) : WBEM_S_NO_ERROR;
        // Stamping the namespace lets Path and GetMethod on the returned objects find their class.
        for (Instance& i : instances)
            i.nameSpace = m_namespace;
        *result = new InstanceEnum(std::move(instances), failure, def->instances);
        return WBEM_S_NO_ERROR;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*,
                                                      IWbemObjectSink*) override {
        return kNotBuilt;
    }
    // A WQL data query on one class with at most one condition (wmi_query.h).
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*,
                                        IEnumWbemClassObject** result) override {
        if (auto code = sim::detail::Fault("IWbemServices::ExecQuery"))
            return static_cast<HRESULT>(*code);
        if (!result || !language || !query)
            return WBEM_E_INVALID_PARAMETER;
        *result = nullptr;
        // Only WQL is accepted, compared without regard to case.
        if (qvp::CompareNoCase(language, L"WQL") != 0)
            return WBEM_E_INVALID_QUERY_TYPE;
        auto parsed = ParseDataQuery(query);
        if (!parsed)
            return WBEM_E_INVALID_QUERY;
        auto def = FindClass(m_namespace, parsed->className);
        // Event classes are refused here; they are reached only through notification queries.
        if (!def || def->eventClass)
            return WBEM_E_INVALID_CLASS;
        // A condition on a property outside the schema is rejected, but only for classes
        // registered with a schema. Classes without one accept any property name and leave it to
        // Selects.
        if (!parsed->property.empty() && !def->schema.empty() &&
            std::none_of(def->schema.begin(), def->schema.end(), [&](const Property& p) {
                return qvp::CompareNoCase(p.name, parsed->property) == 0;
            }))
            return WBEM_E_INVALID_QUERY;
        // The parsed condition and the namespace are captured by value. A retry from the
        // enumerator then re-runs the provider and filters its fresh answer the same way.
        InstanceProvider selecting = [def, condition = *parsed,
                                      ns = m_namespace](std::vector<Instance>& out) {
            std::vector<Instance> instances;
            HRESULT hr = def->instances ? def->instances(instances) : WBEM_S_NO_ERROR;
            for (Instance& i : instances) {
                i.nameSpace = ns;
                if (Selects(condition, i))
                    out.push_back(std::move(i));
            }
            return hr;
        };
        std::vector<Instance> selected;
        // The first answer is taken now. The same function is what Next calls again when the
        // answer is kProviderNotAnswering.
        HRESULT failure = selecting(selected);
        *result = new InstanceEnum(std::move(selected), failure, std::move(selecting));
        return WBEM_S_NO_ERROR;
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
    // Runs a method of the instance that the path names.
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR path, const BSTR methodName, LONG, IWbemContext*,
                                         IWbemClassObject* in, IWbemClassObject** out,
                                         IWbemCallResult**) override {
        if (auto code = sim::detail::Fault("IWbemServices::ExecMethod"))
            return static_cast<HRESULT>(*code);
        // The output is cleared first, so it is null on every failure.
        if (out)
            *out = nullptr;
        if (!path || !*path)
            return WBEM_E_INVALID_OBJECT_PATH;
        if (!methodName || !*methodName)
            return WBEM_E_INVALID_METHOD;
        std::wstring className, keyText;
        SplitPath(path, className, keyText);
        auto def = FindClass(m_namespace, className);
        if (!def)
            return WBEM_E_INVALID_CLASS;
        std::optional<MethodDef> method;
        if (def->method)
            method = def->method(methodName);
        if (!method)
            return WBEM_E_INVALID_METHOD;
        Instance target;
        // A path naming only the class is refused: methods here run on an instance.
        if (keyText.empty())
            return WBEM_E_INVALID_METHOD_PARAMETERS; // the class's methods run on an instance
        // The instance is looked up only so a missing one fails. The method itself receives just
        // `in` and the result list.
        if (HRESULT hr = FindInstance(*def, path, target); FAILED(hr))
            return hr;
        // run fills a copy of the declared output parameters. On success they are returned as an
        // instance (isClass false) with no namespace.
        std::vector<Property> results = method->out;
        HRESULT hr = method->run(in, results);
        if (SUCCEEDED(hr) && out)
            *out = new ClassObject(Instance{L"__PARAMETERS", std::move(results), false, {}});
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                              IWbemObjectSink*) override {
        return kNotBuilt;
    }

private:
    // "\\\\.\\root\\wmi:Class.Key=\"v\"" or "Class.Key=\"v\"" or "Class" -> class name and key text.
    static std::wstring RelativePath(const std::wstring& path) {
        // rfind searches back from the first quote, so a colon inside a quoted key value is not
        // taken as the namespace separator. For example, \\.\root\wmi:C.K="a:b" gives C.K="a:b".
        // With no quote, the whole string is searched.
        size_t colon = path.rfind(L':', path.find(L'"'));
        return colon == std::wstring::npos ? path : path.substr(colon + 1);
    }
    static void SplitPath(const std::wstring& path, std::wstring& className, std::wstring& keyText) {
        std::wstring rel = RelativePath(path);
        // The first dot splits the path, so dots inside the key value stay in keyText.
        size_t dot = rel.find(L'.');
        className = rel.substr(0, dot);
        keyText = dot == std::wstring::npos ? std::wstring() : rel.substr(dot + 1);
    }
    // The instance of the class whose path is `path` (compared without regard to case).
    HRESULT FindInstance(const ClassDef& def, const std::wstring& path, Instance& found) const {
        // The provider is asked afresh on each lookup. A failure, including kProviderNotAnswering,
        // is returned at once, with no waiting.
        std::vector<Instance> instances;
        HRESULT hr = def.instances ? def.instances(instances) : WBEM_S_NO_ERROR;
        if (FAILED(hr))
            return hr;
        std::wstring rel = RelativePath(path);
        for (Instance& i : instances) {
            for (const Property& p : i.properties) {
                // Only string-valued key properties are compared. A class registered without a key
                // never matches and ends in WBEM_E_NOT_FOUND.
                if (def.key.empty() || qvp::CompareNoCase(p.name, def.key) != 0 ||
                    p.value.get().vt != VT_BSTR)
                    continue;
                // The path is rebuilt with InstancePath's escaping and compared without regard to
                // case. Win32_NetworkAdapter.deviceid="0" therefore finds DeviceID "0".
                if (qvp::CompareNoCase(InstancePath(i.className, def.key, p.value.get().bstrVal), rel) == 0) {
                    found = std::move(i);
                    found.nameSpace = m_namespace;
                    return WBEM_S_NO_ERROR;
                }
            }
        }
        return WBEM_E_NOT_FOUND;
    }

    std::wstring m_namespace; // normalised, e.g. L"root\\wmi"
};

// What tests set about connections (absent namespaces, failing connections) and what they observe.
struct ConnectionState {
    std::mutex lock;
    // Keys are normalised namespaces, the same form that SetWmiConnectFailure stores.
    std::map<std::wstring, HRESULT> failures; // by normalised namespace
    // Each ConnectServer outcome that got past the argument check, in call order.
    std::vector<sim::WmiConnection> connections;
};

ConnectionState& Connections() {
    // Built on first call and never destroyed, like the panel state.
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
        // The order of checks decides the answer. An injected fault comes first, then null
        // arguments (not recorded), then remote resources, which fail with RPC unavailable before
        // any existence check. A missing namespace comes next, and a failure set by a test last.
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
    // Logs the normalised namespace, or the raw resource text when normalising gives nothing. The
    // flags and the result are logged as their bit patterns.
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

// A machine reset clears the set failures, the connection log and the hung classes. The locator is
// registered under CLSID_WbemLocator.
const bool g_registered = [] {
    sim::detail::OnMachineReset([] {
        ConnectionState& c = Connections();
        std::lock_guard guard(c.lock);
        c.failures.clear();
        c.connections.clear();
        qvp::wmi::ClearHungClasses();
    });
    qvp::RegisterPlatformClass(CLSID_WbemLocator,
                               [](REFIID riid, void** ppv) { return qvp::AnswerAs(new Locator, riid, ppv); });
    return true;
}();

} // namespace

IWbemClassObject* NewObject(Instance instance) {
    return new ClassObject(std::move(instance));
}

// Reads only objects of this layer; any other IWbemClassObject, or a missing name, gives the
// default Value(). System names such as __CLASS are not found, because they are not stored
// properties.
Value PropertyValue(IWbemClassObject* object, const std::wstring& name) {
    auto* mine = dynamic_cast<ClassObject*>(object);
    if (!mine)
        return Value();
    for (const Property& p : mine->Data().properties)
        if (qvp::CompareNoCase(p.name, name) == 0)
            return p.value;
    return Value();
}

// Backslashes and quotes in the value are escaped with a backslash. For example, the value a"b
// gives Class.Key="a\"b".
std::wstring InstancePath(const std::wstring& className, const std::wstring& key, const std::wstring& value) {
    std::wstring escaped;
    for (wchar_t c : value) {
        if (c == L'\\' || c == L'"')
            escaped.push_back(L'\\');
        escaped.push_back(c);
    }
    return className + L"." + key + L"=\"" + escaped + L"\"";
}

} // namespace qvp::wmi

namespace sim {

// The namespace is normalised, and whether it is remote is ignored. nullopt removes any failure
// set for it.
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

void SetWmiClassHung(const std::wstring& nameSpace, const std::wstring& className, bool hung) {
    bool remote = false;
    qvp::wmi::SetClassHung(qvp::wmi::NormaliseNamespace(nameSpace, &remote), className, hung);
}

// Absence is stored as a connect failure of WBEM_E_INVALID_NAMESPACE. Making a namespace present
// removes any failure for it, including one set through SetWmiConnectFailure.
void SetWmiNamespacePresent(const std::wstring& nameSpace, bool present) {
    SetWmiConnectFailure(nameSpace, present ? std::nullopt
                                            : std::optional<std::uint32_t>(
                                                  static_cast<std::uint32_t>(WBEM_E_INVALID_NAMESPACE)));
}

// Returns a copy taken under the lock.
std::vector<WmiConnection> WmiConnections() {
    auto& c = qvp::wmi::Connections();
    std::lock_guard guard(c.lock);
    return c.connections;
}

void ClearWmiConnections() {
    auto& c = qvp::wmi::Connections();
    std::lock_guard guard(c.lock);
    c.connections.clear();
}

// Counts over a copy of the log. Matching is an exact, case-sensitive comparison with the
// normalised name, so entries logged as raw text match only if identical.
std::size_t WmiConnectionCount(const std::wstring& nameSpace) {
    bool remote = false;
    std::wstring ns = qvp::wmi::NormaliseNamespace(nameSpace, &remote);
    std::size_t n = 0;
    for (const WmiConnection& w : WmiConnections())
        n += w.nameSpace == ns ? 1 : 0;
    return n;
}

} // namespace sim
