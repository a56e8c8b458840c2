// The machine's WMI service: its namespaces, the classes of each namespace and how their instances are
// made. Areas that model hardware register their classes here; the locator, services, enumerators and
// class objects of wmi_*.cpp serve them.
#pragma once

#include <wbemidl.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvp::wmi {

// An owned VARIANT.
class Value {
public:
    Value();
    explicit Value(const VARIANT& v); // copies
    Value(const Value& other);
    Value& operator=(const Value& other);
    ~Value();
    const VARIANT& get() const { return m_v; }
    VARIANT* put(); // cleared, to be filled

    static Value Bool(bool b);
    static Value UInt8(BYTE b);
    static Value Int32(LONG l); // CIM sint32, uint32, uint16 and sint16 travel as VT_I4
    static Value String(const std::wstring& s);
    static Value UInt8Array(const std::vector<BYTE>& bytes);

private:
    VARIANT m_v;
};

struct Property {
    std::wstring name;
    CIMTYPE type;
    Value value; // VT_NULL when the property has no value
};

// A class instance: its class name and its properties in declaration order. A class object (GetObject of a
// class, a method's parameter classes) is an Instance with isClass set and the properties without values.
struct Instance {
    Instance() = default;
    Instance(std::wstring name, std::vector<Property> props, bool cls = false, std::wstring ns = {})
        : className(std::move(name)), properties(std::move(props)), isClass(cls), nameSpace(std::move(ns)) {}

    std::wstring className;
    std::vector<Property> properties;
    bool isClass = false;
    std::wstring nameSpace; // where the class is registered (for its methods); may be empty
};

// A method of a class: its parameter classes and what it does. `run` gets the input parameters object (null
// when none were given) and fills the output parameters' values.
struct MethodDef {
    std::vector<Property> in;
    std::vector<Property> out;
    std::function<HRESULT(IWbemClassObject* in, std::vector<Property>& out)> run;
};

// Answers the instances of a class as the machine has them now, or a failure code that the enumeration
// reports (for example WBEM_E_NOT_SUPPORTED when the hardware behind the class is missing).
using InstanceProvider = std::function<HRESULT(std::vector<Instance>& out)>;

// Answered by a provider that does not answer now: an enumeration asks it again while its Next waits.
inline constexpr HRESULT kProviderNotAnswering = WBEM_S_TIMEDOUT;

struct ClassDef {
    ClassDef(std::wstring className, InstanceProvider provider = {})
        : name(std::move(className)), instances(std::move(provider)) {}

    std::wstring name;
    InstanceProvider instances; // may be empty: the class has no instances
    bool eventClass = false;    // instances are events, delivered to notification queries (wmi_events.h)
    std::vector<std::wstring> properties; // of an event class: what a query's WHERE may test
    std::vector<Property> schema;         // the properties of the class and of a spawned instance
    std::wstring key;                     // the key property that names an instance in its path
    // The class's method of a name, if it has one.
    std::function<std::optional<MethodDef>(const std::wstring& name)> method;
};

// Namespace names are paths below the machine such as L"root\\wmi"; they compare without regard to case.
bool NamespaceExists(const std::wstring& ns);
void AddNamespace(const std::wstring& ns);
void RegisterClass(const std::wstring& ns, ClassDef def);
void UnregisterClass(const std::wstring& ns, const std::wstring& className);
std::shared_ptr<const ClassDef> FindClass(const std::wstring& ns, const std::wstring& className);
// Makes the provider of a class stop answering (kProviderNotAnswering) or answer again.
void SetClassHung(const std::wstring& ns, const std::wstring& className, bool hung);
void ClearHungClasses();

// Normalises a namespace path ("//./ROOT/WMI", "\\\\.\\root\\wmi", "root\\wmi") to L"root\\wmi" form;
// answers an empty text when the path names another machine or is not a path.
std::wstring NormaliseNamespace(const std::wstring& path, bool* remote);

// A new class object (IWbemClassObject) for an instance, with one reference.
IWbemClassObject* NewObject(Instance instance);

// The value of a property of a class object made by NewObject (VT_EMPTY when it has none).
Value PropertyValue(IWbemClassObject* object, const std::wstring& name);

// The relative path of an instance: Class.Key="value" (the value's backslashes and quotes escaped).
std::wstring InstancePath(const std::wstring& className, const std::wstring& key, const std::wstring& value);

} // namespace qvp::wmi
