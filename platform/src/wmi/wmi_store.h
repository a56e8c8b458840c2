// The machine's WMI service: its namespaces, the classes of each namespace and how their instances are
// made. Areas that model hardware register their classes here; the locator, services, enumerators and
// class objects of wmi_*.cpp serve them.
#pragma once

#include <wbemidl.h>
#include <windows.h>

#include <functional>
#include <memory>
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

// A class instance: its class name and its properties in declaration order.
struct Instance {
    std::wstring className;
    std::vector<Property> properties;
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
};

// Namespace names are paths below the machine such as L"root\\wmi"; they compare without regard to case.
bool NamespaceExists(const std::wstring& ns);
void AddNamespace(const std::wstring& ns);
void RegisterClass(const std::wstring& ns, ClassDef def);
void UnregisterClass(const std::wstring& ns, const std::wstring& className);
std::shared_ptr<const ClassDef> FindClass(const std::wstring& ns, const std::wstring& className);

// Normalises a namespace path ("//./ROOT/WMI", "\\\\.\\root\\wmi", "root\\wmi") to L"root\\wmi" form;
// answers an empty text when the path names another machine or is not a path.
std::wstring NormaliseNamespace(const std::wstring& path, bool* remote);

// A new class object (IWbemClassObject) for an instance, with one reference.
IWbemClassObject* NewObject(Instance instance);

} // namespace qvp::wmi
