// The namespace and class table of the machine's WMI service, and owned VARIANT values.
#include "wmi/wmi_store.h"

#include "text/casing.h"

#include <map>
#include <mutex>
#include <set>

namespace qvp::wmi {

// A default Value holds VT_NULL, the form for a property without a value; every factory below
// starts from it and then overwrites the type and payload.
Value::Value() {
    VariantInit(&m_v);
    m_v.vt = VT_NULL;
}
Value::Value(const VARIANT& v) {
    VariantInit(&m_v);
    VariantCopy(&m_v, &v);
}
// The copy constructor delegates to the VARIANT constructor, so a copy gets its own BSTR or array
// through VariantCopy rather than sharing the source's.
Value::Value(const Value& other) : Value(other.m_v) {}
Value& Value::operator=(const Value& other) {
    // The self-check matters because clearing first would free the very contents VariantCopy is
    // about to read.
    if (this != &other) {
        VariantClear(&m_v);
        VariantCopy(&m_v, &other.m_v);
    }
    return *this;
}
Value::~Value() {
    VariantClear(&m_v);
}
VARIANT* Value::put() {
    // The old contents are released here so that a caller filling the VARIANT through this pointer
    // does not leak the previous BSTR or array.
    VariantClear(&m_v);
    return &m_v;
}

Value Value::Bool(bool b) {
    Value v;
    v.m_v.vt = VT_BOOL;
    v.m_v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
Value Value::UInt8(BYTE b) {
    Value v;
    v.m_v.vt = VT_UI1;
    v.m_v.bVal = b;
    return v;
}
Value Value::Int32(LONG l) {
    Value v;
    v.m_v.vt = VT_I4;
    v.m_v.lVal = l;
    return v;
}
Value Value::String(const std::wstring& s) {
    Value v;
    v.m_v.vt = VT_BSTR;
    v.m_v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return v;
}
Value Value::UInt8Array(const std::vector<BYTE>& bytes) {
    Value v;
    // The vector's lower bound is zero; if creation fails the result stays a VT_NULL value rather
    // than an empty array.
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array)
        return v;
    for (LONG i = 0; i < static_cast<LONG>(bytes.size()); ++i) {
        BYTE b = bytes[static_cast<size_t>(i)];
        // SafeArrayPutElement takes the index by pointer and copies the byte into the array.
        SafeArrayPutElement(array, &i, &b);
    }
    v.m_v.vt = VT_ARRAY | VT_UI1;
    v.m_v.parray = array;
    return v;
}

namespace {

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text)
        c = qvp::ToLower(c);
    return text;
}

struct Namespace {
    std::map<std::wstring, std::shared_ptr<const ClassDef>> classes; // by lower-case name
};

struct Repository {
    std::mutex lock;
    std::map<std::wstring, Namespace> namespaces; // by lower-case path
    std::set<std::wstring> hung;                  // "namespace:class", lower case: providers not answering
};

Repository& Repo() {
    // The repository is built once on first use and never deleted, so it outlives other statics'
    // destructors; it starts with four namespaces that hold no classes.
    static Repository* repo = [] {
        auto* r = new Repository;
        for (const wchar_t* ns : {L"root", L"root\\wmi", L"root\\cimv2", L"root\\qv\\instrumentedbios"})
            r->namespaces[ns];
        return r;
    }();
    return *repo;
}

} // namespace

bool NamespaceExists(const std::wstring& ns) {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    return r.namespaces.count(Lower(ns)) != 0;
}

void AddNamespace(const std::wstring& ns) {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    r.namespaces[Lower(ns)];
}

void RegisterClass(const std::wstring& ns, ClassDef def) {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    std::wstring key = Lower(def.name);
    // Registering under an existing lower-case name replaces that class, and an unknown namespace
    // is created on the way.
    r.namespaces[Lower(ns)].classes[key] = std::make_shared<const ClassDef>(std::move(def));
}

void UnregisterClass(const std::wstring& ns, const std::wstring& className) {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    auto n = r.namespaces.find(Lower(ns));
    if (n != r.namespaces.end())
        n->second.classes.erase(Lower(className));
}

std::shared_ptr<const ClassDef> FindClass(const std::wstring& ns, const std::wstring& className) {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    auto n = r.namespaces.find(Lower(ns));
    if (n == r.namespaces.end())
        return nullptr;
    auto c = n->second.classes.find(Lower(className));
    if (c == n->second.classes.end())
        return nullptr;
    const std::wstring hungKey = Lower(ns) + L":" + c->first;
    // Event classes are never wrapped, and neither is any class absent from the hung set; those
    // come back as stored.
    if (!r.hung.count(hungKey) || c->second->eventClass)
        return c->second;
    // A provider that does not answer while the class stays hung; asked again, it answers once it is not.
    auto hung = std::make_shared<ClassDef>(*c->second);
    // The wrapper checks the hung set on each call, so a class later unhung answers on the next
    // call. The lock is released before the provider runs, since std::mutex is not recursive and a
    // provider reaching Repo() would otherwise deadlock. An empty provider reports success with no
    // instances.
    hung->instances = [provider = c->second->instances, hungKey](std::vector<Instance>& out) -> HRESULT {
        {
            Repository& repo = Repo();
            std::lock_guard hold(repo.lock);
            if (repo.hung.count(hungKey))
                return kProviderNotAnswering;
        }
        return provider ? provider(out) : WBEM_S_NO_ERROR;
    };
    return hung;
}

void SetClassHung(const std::wstring& ns, const std::wstring& className, bool hung) {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    const std::wstring key = Lower(ns) + L":" + Lower(className);
    if (hung)
        r.hung.insert(key);
    else
        r.hung.erase(key);
}

void ClearHungClasses() {
    Repository& r = Repo();
    std::lock_guard guard(r.lock);
    r.hung.clear();
}

// Trace: "//./ROOT/WMI/" becomes "\\.\ROOT\WMI\"; the server is "."; the rest is "ROOT\WMI\",
// whose trailing backslash is stripped, giving "root\wmi". A server with nothing after it, such as
// "\\.", or a leftover leading backslash gives an empty result.
std::wstring NormaliseNamespace(const std::wstring& path, bool* remote) {
    *remote = false;
    std::wstring p = path;
    for (wchar_t& c : p)
        if (c == L'/')
            c = L'\\';
    if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        size_t end = p.find(L'\\', 2);
        if (end == std::wstring::npos)
            return {};
        std::wstring server = Lower(p.substr(2, end - 2));
        if (server != L"." && server != L"localhost") {
            *remote = true;
            return {};
        }
        p = p.substr(end + 1);
    }
    while (!p.empty() && p.back() == L'\\')
        p.pop_back();
    if (p.empty() || p[0] == L'\\')
        return {};
    return Lower(p);
}

} // namespace qvp::wmi
