// ATL objects: the object root, interface maps, class objects (plain and singleton), IDispatchImpl and
// connection points.
#pragma once

#include "atlbase.h"

#include <climits>
#include <vector>

namespace ATL {

// The one signature shared by the creators' CreateInstance functions; CComClassFactory stores a
// pointer of this type and calls it for each creation.
typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);

// One entry of an interface map: the interface's IID and how to reach it from the object.
struct _ATL_INTMAP_ENTRY {
    // Interface maps end with an entry whose piid is null; the lookup loops stop on it.
    const IID* piid;
    // Turns the raw object pointer into the interface through the class's own casts, because each
    // interface sits at its own offset in the object.
    IUnknown* (*locate)(void* pThis);
};

// The hooks below do nothing. A class can declare its own under the same names, and CComObject
// reaches them through this->, so the class's versions win.
class CComObjectRootBase {
public:
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    void SetVoid(void*) {}
    // These two do nothing unless DECLARE_PROTECT_FINAL_CONSTRUCT replaces them.
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}

    // Answers the interface `iid` from the map; IUnknown is the first entry's interface.
    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                 void** ppvObject) {
        // ppvObject is nulled before the search, so a failed query always leaves null behind.
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        for (const _ATL_INTMAP_ENTRY* entry = pEntries; entry->piid; ++entry) {
            // Any request for IUnknown matches on the first entry, so IUnknown always comes back
            // as the first-listed interface, which gives the object one IUnknown identity.
            if (iid == IID_IUnknown || *entry->piid == iid) {
                IUnknown* found = entry->locate(pThis);
                // The returned interface carries a reference; through CComObject this raises the
                // object's own count.
                found->AddRef();
                *ppvObject = found;
                return S_OK;
            }
        }
        // A map holding only its terminator answers nothing, not even IUnknown.
        return E_NOINTERFACE;
    }

    // Starts at 0; CComObject's CreateInstance hands the object out at 0 and the first AddRef
    // brings it to 1.
    LONG m_dwRef = 0;
};

// Adds counting and a lock whose kind comes from the thread model: atomic counts and a recursive
// mutex under the multithreaded model, plain counts and no lock under the single-threaded one.
template <class ThreadModel> class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;
    typedef typename ThreadModel::AutoCriticalSection _CritSec;

    // Both return the count after the change, which CComObject::Release tests for zero.
    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    // The object's lock: re-entrant for its owning thread.
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

private:
    // One lock per object, shared by the object's own code and by its connection points.
    _CritSec m_critsec;
};

typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

// Holds an object's lock for a scope: ObjectLock lock(this);
template <class Base> class CComObjectLock {
public:
    // A null object takes no lock and releases nothing.
    explicit CComObjectLock(Base* p) : m_p(p) {
        if (m_p)
            m_p->Lock();
    }
    ~CComObjectLock() {
        if (m_p)
            m_p->Unlock();
    }
    CComObjectLock(const CComObjectLock&) = delete;
    CComObjectLock& operator=(const CComObjectLock&) = delete;

private:
    Base* m_p;
};

// A creatable COM object of class Base (which declares its interface map).
template <class Base> class CComObject : public Base {
public:
    typedef Base _BaseClass;

    // The void* parameter lets CComCreator build it as T1(pv); it is ignored.
    explicit CComObject(void* = nullptr) { qvp::ComObjectCreated(); }
    virtual ~CComObject() {
        // Before FinalRelease runs, the count is set far below zero. AddRef and Release calls made
        // during cleanup then can never bring it back to 0, so the object is not deleted a second
        // time.
        this->m_dwRef = -(MAXLONG / 2);
        this->FinalRelease();
        qvp::ComObjectDestroyed();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    // The object deletes itself when its count reaches 0; `left` is read before the delete, so the
    // returned value stays valid.
    STDMETHOD_(ULONG, Release)() override {
        ULONG left = this->InternalRelease();
        if (left == 0)
            delete this;
        return left;
    }
    // Delegates to the map that END_COM_MAP gives the class.
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
    template <class Q> HRESULT QueryInterface(Q** pp) {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }

    // Makes an object with a reference count of 0 (FinalConstruct has run).
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) {
        if (!pp)
            return E_POINTER;
        *pp = nullptr;
        // The nothrow new turns allocation failure into E_OUTOFMEMORY instead of an exception.
        auto* p = new (std::nothrow) CComObject<Base>();
        if (!p)
            return E_OUTOFMEMORY;
        p->SetVoid(nullptr);
        // This pair brackets FinalConstruct. With DECLARE_PROTECT_FINAL_CONSTRUCT it raises the
        // count to 1 and back to 0, so a temporary AddRef and Release inside FinalConstruct cannot
        // delete the object early.
        p->InternalFinalConstructAddRef();
        HRESULT hr = p->FinalConstruct();
        p->InternalFinalConstructRelease();
        // A failed FinalConstruct deletes the object directly, since it was never handed out and
        // holds no references.
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *pp = p;
        return S_OK;
    }
};

// ---- Creators -----------------------------------------------------------------------------------------

template <class T1> class CComCreator {
public:
    // Builds T1, runs FinalConstruct between the guard pair, then queries for riid. The query's
    // AddRef gives the caller the first reference, moving the count from 0 to 1.
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        auto* p = new (std::nothrow) T1(pv);
        if (!p)
            return E_OUTOFMEMORY;
        // pv reaches both the constructor and SetVoid; CComClassFactory uses SetVoid to receive
        // its creator function.
        p->SetVoid(pv);
        p->InternalFinalConstructAddRef();
        HRESULT hr = p->FinalConstruct();
        p->InternalFinalConstructRelease();
        if (SUCCEEDED(hr))
            hr = p->QueryInterface(riid, ppv);
        // On any failure the count is still 0, so the object is deleted directly and *ppv stays
        // null.
        if (FAILED(hr))
            delete p;
        return hr;
    }
};

// A creator that always fails with the HRESULT given as its template argument, nulling *ppv first.
template <HRESULT hr> class CFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
        if (ppv)
            *ppv = nullptr;
        return hr;
    }
};

// T1 for a plain creation, T2 when an outer object is given.
template <class T1, class T2> class CComCreator2 {
public:
    // A non-null pv means an outer object was given, which selects T2.
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

} // namespace ATL

// ---- Interface maps ---------------------------------------------------------------------------------------

#define BEGIN_COM_MAP(x)                                                                                     \
public:                                                                                                      \
    typedef x _ComMapClass;                                                                                  \
    static const ATL::_ATL_INTMAP_ENTRY* _GetEntries() {                                                     \
        static const ATL::_ATL_INTMAP_ENTRY _entries[] = {

// Each lambda casts the raw pointer back to the map's class and then to interface x, which applies
// that base's offset.
#define COM_INTERFACE_ENTRY(x)                                                                               \
    {&__uuidof(x), [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(p)); }},

// Lists the interface under an IID other than x's own, while still locating it as x.
#define COM_INTERFACE_ENTRY_IID(iid, x)                                                                      \
    {&(iid), [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(p)); }},

// Casting through x2 first picks one path when x is inherited along several, as with IDispatch
// under two dual interfaces.
#define COM_INTERFACE_ENTRY2(x, x2)                                                                          \
    {&__uuidof(x),                                                                                           \
     [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<x2*>(static_cast<_ComMapClass*>(p))); }},

// Ends the entry array with the null terminator and adds the lookup. GetUnknown returns the first
// entry's pointer without AddRef. The class stays abstract until CComObject supplies AddRef,
// Release and QueryInterface.
#define END_COM_MAP()                                                                                        \
    { nullptr, nullptr }                                                                                     \
    }                                                                                                        \
    ;                                                                                                        \
    return _entries;                                                                                         \
    }                                                                                                        \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {                                          \
        return InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                                  \
    }                                                                                                        \
    IUnknown* GetUnknown() {                                                                                 \
        return _GetEntries()->locate(this);                                                                  \
    }                                                                                                        \
    ULONG STDMETHODCALLTYPE AddRef() override = 0;                                                           \
    ULONG STDMETHODCALLTYPE Release() override = 0;                                                          \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override = 0;

// Replaces the no-op hooks with a real AddRef and Release around FinalConstruct, as
// CComObject::CreateInstance and CComCreator call them.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()                                                                    \
    void InternalFinalConstructAddRef() {                                                                    \
        InternalAddRef();                                                                                    \
    }                                                                                                        \
    void InternalFinalConstructRelease() {                                                                   \
        InternalRelease();                                                                                   \
    }

// Creation with an outer object is routed to CFailCreator, so it fails with CLASS_E_NOAGGREGATION.
#define DECLARE_NOT_AGGREGATABLE(x)                                                                          \
public:                                                                                                      \
    typedef ATL::CComCreator2<ATL::CComCreator<ATL::CComObject<x>>,                                          \
                              ATL::CFailCreator<CLASS_E_NOAGGREGATION>>                                      \
        _CreatorClass;
// Aggregation is not offered on this platform.
#define DECLARE_AGGREGATABLE(x) DECLARE_NOT_AGGREGATABLE(x)

// Names the creator that builds the class object itself, as a CComObject of the factory class cf.
#define DECLARE_CLASSFACTORY_EX(cf)                                                                          \
public:                                                                                                      \
    typedef ATL::CComCreator<ATL::CComObject<cf>> _ClassFactoryCreatorClass;
#define DECLARE_CLASSFACTORY() DECLARE_CLASSFACTORY_EX(ATL::CComClassFactory)
#define DECLARE_CLASSFACTORY_SINGLETON(obj) DECLARE_CLASSFACTORY_EX(ATL::CComClassFactorySingleton<obj>)

namespace ATL {

// ---- Class objects --------------------------------------------------------------------------------------

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    virtual ~CComClassFactory() = default;

    // The outer object is passed on as pv to the stored creator. For classes declared not
    // aggregatable, that creator refuses any non-null outer.
    STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
        if (!ppvObj)
            return E_POINTER;
        *ppvObj = nullptr;
        // Aggregation may only ask for IUnknown; any other interface with an outer object is
        // refused before any creation.
        if (pUnkOuter && riid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        // Without a creator set through SetVoid there is nothing to build, hence E_UNEXPECTED.
        return m_pfnCreateInstance ? m_pfnCreateInstance(pUnkOuter, riid, ppvObj) : E_UNEXPECTED;
    }
    // Server locking is not tracked; every call simply succeeds.
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

    // The creator of the class's objects (the _CreatorClass::CreateInstance of the class).
    void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

    // Null until SetVoid runs, which CComCreator does while building the class object.
    _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

// Every creation through this class object answers the same object of class T, made on first request
// and kept as long as the class object lives.
template <class T> class CComClassFactorySingleton : public CComClassFactory {
public:
    // Creation and storage of the single instance happen under the factory's lock, so two
    // concurrent first requests make one object. The interface query runs after the lock is
    // released, on a local reference.
    STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
        if (!ppvObj)
            return E_POINTER;
        *ppvObj = nullptr;
        // Any outer object is refused, even one asking only for IUnknown, since the instance is
        // shared.
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        CComPtr<IUnknown> object;
        {
            CComObjectLock<CComClassFactorySingleton> lock(this);
            if (!m_spObj) {
                // The creator writes the object's IUnknown straight into m_spObj, which is empty
                // here, as the CComPtr address operator requires. A failure leaves it empty, so a
                // later request tries again.
                HRESULT hr = CComCreator<CComObject<T>>::CreateInstance(nullptr, IID_IUnknown,
                                                                        reinterpret_cast<void**>(&m_spObj));
                if (FAILED(hr))
                    return hr;
            }
            // The local copy keeps a reference of its own for the query made outside the lock.
            object = m_spObj;
        }
        return object->QueryInterface(riid, ppvObj);
    }

    // Keeps the instance alive for as long as the class object lives.
    CComPtr<IUnknown> m_spObj;
};

// Gives a class a plain class factory, a not-aggregatable creator and its CLSID, which defaults to
// CLSID_NULL.
template <class T, const CLSID* pclsid = &CLSID_NULL> class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_AGGREGATABLE(T)

    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    // Creates through the class's creator with no outer object, asking for Q's IID; the caller
    // receives one reference.
    template <class Q> static HRESULT CreateInstance(Q** pp) {
        return T::_CreatorClass::CreateInstance(nullptr, __uuidof(Q), reinterpret_cast<void**>(pp));
    }
};

// ---- IDispatch ------------------------------------------------------------------------------------------

// The type information of interface `iid` as IDispatchImpl uses it (the vtable side of a dual interface):
// from the registered library `libid` of that version, or, for GUID_NULL, from the type library of the
// module that holds `addressInModule` (its TYPELIB resource 1, which the module registers as its library).
HRESULT AtlGetTypeInfo(const void* addressInModule, const GUID& libid, WORD wMajor, WORD wMinor, REFIID iid,
                       ITypeInfo** ppTInfo);

// A dual interface implemented from its type library: late binding (names to DISPIDs, Invoke) runs through
// the interface's ITypeInfo, which calls the object's vtable. The library is the module's own by default
// (plibid GUID_NULL), as ATL's is the module's LIBID.
template <class T, const IID* piid = &__uuidof(T), const GUID* plibid = &GUID_NULL, WORD wMajor = 1,
          WORD wMinor = 0>
class IDispatchImpl : public T {
public:
    // One type-information object is always reported, the interface's own.
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) override {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    // Index 0 is the only valid one; the caller receives a reference and releases it.
    STDMETHOD(GetTypeInfo)(UINT itinfo, LCID, ITypeInfo** ppTInfo) override {
        if (!ppTInfo)
            return E_POINTER;
        *ppTInfo = nullptr;
        if (itinfo != 0)
            return DISP_E_BADINDEX;
        return TypeInfo(ppTInfo);
    }
    STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgdispid) override {
        // IDispatch requires riid to be IID_NULL here; any other value is refused before the type
        // information is loaded.
        if (riid != IID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        return WithTypeInfo(
            [&](ITypeInfo* info) { return info->GetIDsOfNames(rgszNames, cNames, rgdispid); });
    }
    STDMETHOD(Invoke)
    (DISPID dispidMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pdispparams, VARIANT* pvarResult,
     EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
        if (riid != IID_NULL)
            return DISP_E_UNKNOWNINTERFACE;
        return WithTypeInfo([&](ITypeInfo* info) {
            // ITypeInfo::Invoke receives the object cast to T, the interface the type information
            // describes, and calls the method through that vtable.
            return info->Invoke(static_cast<T*>(this), dispidMember, wFlags, pdispparams, pvarResult,
                                pexcepinfo, puArgErr);
        });
    }

private:
    static HRESULT TypeInfo(ITypeInfo** ppTInfo) {
        // The address of this static function lies in the module that instantiated this template,
        // so AtlGetTypeInfo can find that module's type library when plibid is GUID_NULL.
        return AtlGetTypeInfo(reinterpret_cast<const void*>(&IDispatchImpl::TypeInfo), *plibid, wMajor,
                              wMinor, *piid, ppTInfo);
    }
    // Loads the type information for a single call and releases it afterwards; a failed load
    // returns before `call` runs.
    template <class F> static HRESULT WithTypeInfo(F call) {
        ITypeInfo* info = nullptr;
        HRESULT hr = TypeInfo(&info);
        if (FAILED(hr))
            return hr;
        hr = call(info);
        info->Release();
        return hr;
    }
};

// ---- Connection points ----------------------------------------------------------------------------------

// The connected sinks of one connection point: slots that hold a sink (with a reference) or are empty,
// each connection known by its cookie.
class CComDynamicUnkArray {
public:
    // Cookies come from a counter that starts at 1. A freed slot is reused, but always with a new
    // cookie: add A (1) and B (2), remove 1, then add C, and C takes slot 0 with cookie 3. The
    // array takes over the caller's reference without AddRef.
    DWORD Add(IUnknown* pUnk) {
        DWORD cookie = m_nextCookie++;
        for (size_t i = 0; i < m_unk.size(); ++i) {
            if (!m_unk[i]) {
                m_unk[i] = pUnk;
                m_cookies[i] = cookie;
                return cookie;
            }
        }
        // No free slot was found, so both parallel vectors grow together, keeping slot i's sink
        // and cookie at index i.
        m_unk.push_back(pUnk);
        m_cookies.push_back(cookie);
        return cookie;
    }
    // Only the slot is cleared; the sink's reference is not released here, which is left to the
    // caller.
    BOOL Remove(DWORD dwCookie) {
        for (size_t i = 0; i < m_unk.size(); ++i) {
            // Empty slots are skipped, so a cookie already removed no longer matches.
            if (m_unk[i] && m_cookies[i] == dwCookie) {
                m_unk[i] = nullptr;
                m_cookies[i] = 0;
                return TRUE;
            }
        }
        return FALSE;
    }
    IUnknown* GetUnknown(DWORD dwCookie) const {
        for (size_t i = 0; i < m_unk.size(); ++i) {
            if (m_unk[i] && m_cookies[i] == dwCookie)
                return m_unk[i];
        }
        return nullptr;
    }
    // Counts slots, including empty ones; GetAt gives null for those and for any index out of
    // range.
    int GetSize() const { return static_cast<int>(m_unk.size()); }
    IUnknown* GetAt(int nIndex) const {
        return nIndex >= 0 && nIndex < GetSize() ? m_unk[static_cast<size_t>(nIndex)] : nullptr;
    }
    // Iteration runs over every slot, so loops must skip null entries.
    IUnknown* const* begin() const { return m_unk.data(); }
    IUnknown* const* end() const { return m_unk.data() + m_unk.size(); }

private:
    std::vector<IUnknown*> m_unk;
    std::vector<DWORD> m_cookies;
    // Stays nonzero until the counter wraps, so a real cookie differs from the 0 left in freed
    // slots.
    DWORD m_nextCookie = 1;
};

// Finds the connection point of one outgoing interface inside an object.
template <const IID* piid> class _ICPLocator {
public:
    // Set by IConnectionPointImpl to its point. Because each IID gives a distinct base type,
    // CONNECTION_POINT_ENTRY can cast to the right one when a class has several connection points.
    IConnectionPoint* m_pLocCP = nullptr;
};

// The connection point of the outgoing interface *piid of class T. T's lock guards the connections.
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl : public _ICPLocator<piid> {
public:
    // The inner point keeps a pointer back to this object, and the object publishes the point's
    // address through the locator base.
    IConnectionPointImpl() : m_point(this) { this->m_pLocCP = &m_point; }
    // Copying is deleted because the copy's point would still point back to the original object.
    IConnectionPointImpl(const IConnectionPointImpl&) = delete;
    IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;
    // Releases the reference held for each sink still connected.
    ~IConnectionPointImpl() {
        for (IUnknown* sink : m_vec) {
            if (sink)
                sink->Release();
        }
    }

    // The connected sinks at this moment, each with a reference, taken under the object's lock; empty
    // slots stay as null entries. Fire events from this copy, outside the lock, so that a sink may
    // Advise or Unadvise while it is called.
    std::vector<CComPtr<IUnknown>> GetConnections() {
        T* pT = static_cast<T*>(this);
        pT->Lock();
        // Building each CComPtr AddRefs its sink, so the copy keeps the sinks alive after the lock
        // is dropped.
        std::vector<CComPtr<IUnknown>> sinks(m_vec.begin(), m_vec.end());
        pT->Unlock();
        return sinks;
    }

    CDV m_vec;

private:
    // The IConnectionPoint handed to clients. It has no reference count of its own and lives
    // inside the owning object.
    class Point final : public IConnectionPoint {
    public:
        explicit Point(IConnectionPointImpl* impl) : m_impl(impl) {}

        STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
            if (!ppv)
                return E_POINTER;
            // Only IUnknown and IConnectionPoint are answered; the AddRef goes to the owning
            // object.
            if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
                *ppv = static_cast<IConnectionPoint*>(this);
                AddRef();
                return S_OK;
            }
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Counting is delegated to the owning object, so a client holding the point keeps the
        // whole object alive.
        STDMETHOD_(ULONG, AddRef)() override { return Owner()->AddRef(); }
        STDMETHOD_(ULONG, Release)() override { return Owner()->Release(); }

        STDMETHOD(GetConnectionInterface)(IID* pIID) override {
            if (!pIID)
                return E_POINTER;
            *pIID = *piid;
            return S_OK;
        }
        STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) override {
            if (!ppCPC)
                return E_POINTER;
            // The container is found by querying the owner, so T must answer
            // IConnectionPointContainer through its own QueryInterface.
            return Owner()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
        }
        STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
            if (!pdwCookie)
                return E_POINTER;
            *pdwCookie = 0;
            // *pdwCookie is already zeroed at this point, so every failure returns with a cookie
            // of 0.
            if (!pUnkSink)
                return E_POINTER;
            IUnknown* sink = nullptr;
            // The sink must support the outgoing interface; the reference this query returns is
            // the one stored with the connection.
            if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))))
                return CONNECT_E_CANNOTCONNECT;
            T* pT = Owner();
            // Only adding the sink needs the object's lock; the query above runs outside it.
            pT->Lock();
            *pdwCookie = m_impl->m_vec.Add(sink);
            pT->Unlock();
            return S_OK;
        }
        STDMETHOD(Unadvise)(DWORD dwCookie) override {
            T* pT = Owner();
            pT->Lock();
            // The sink is found and removed under the lock but released after it, so code run by
            // the sink's Release cannot contend with this lock.
            IUnknown* sink = m_impl->m_vec.GetUnknown(dwCookie);
            if (sink)
                m_impl->m_vec.Remove(dwCookie);
            pT->Unlock();
            // An unknown cookie, or one already removed, changes nothing.
            if (!sink)
                return CONNECT_E_NOCONNECTION;
            sink->Release();
            return S_OK;
        }
        STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) override {
            if (ppEnum)
                *ppEnum = nullptr;
            return E_NOTIMPL;
        }

    private:
        // Casts the implementation back to T, which must derive from IConnectionPointImpl for the
        // cast to hold.
        T* Owner() { return static_cast<T*>(m_impl); }
        IConnectionPointImpl* m_impl;
    };

    // Declared after m_vec, so it is constructed after the sink array and destroyed before it.
    Point m_point;
};

// One entry of a connection-point map.
struct _ATL_CONNMAP_ENTRY {
    const IID* piid;
    IConnectionPoint* (*locate)(void* pThis);
};

// Finds connection points through the class's connection-point map. T must supply GetConnMap,
// which BEGIN_CONNECTION_POINT_MAP provides.
template <class T> class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
        if (ppEnum)
            *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP)
            return E_POINTER;
        *ppCP = nullptr;
        T* pT = static_cast<T*>(this);
        // A linear search of the map up to its null terminator; the entry count is not needed, so
        // null is passed.
        for (const _ATL_CONNMAP_ENTRY* entry = T::GetConnMap(nullptr); entry->piid; ++entry) {
            if (*entry->piid == riid) {
                IConnectionPoint* point = entry->locate(pT);
                // The point's AddRef raises the owning object's count, so the caller holds the
                // object through the point.
                point->AddRef();
                *ppCP = point;
                return S_OK;
            }
        }
        // Any IID absent from the map yields this code with *ppCP left null.
        return CONNECT_E_NOCONNECTION;
    }
};

} // namespace ATL

#define BEGIN_CONNECTION_POINT_MAP(x)                                                                        \
public:                                                                                                      \
    typedef x _atl_conn_classtype;                                                                           \
    static const ATL::_ATL_CONNMAP_ENTRY* GetConnMap(int* pnEntries) {                                       \
        static const ATL::_ATL_CONNMAP_ENTRY _entries[] = {

// Casts the object to the _ICPLocator base for this IID and returns the point that
// IConnectionPointImpl stored there.
#define CONNECTION_POINT_ENTRY(iid)                                                                          \
    {&(iid), [](void* p) -> IConnectionPoint* {                                                              \
         return static_cast<ATL::_ICPLocator<&(iid)>*>(static_cast<_atl_conn_classtype*>(p))->m_pLocCP;      \
     }},

// The count written to pnEntries leaves out the terminator; two entries plus the terminator give 3
// - 1 = 2.
#define END_CONNECTION_POINT_MAP()                                                                           \
    { nullptr, nullptr }                                                                                     \
    }                                                                                                        \
    ;                                                                                                        \
    if (pnEntries)                                                                                           \
        *pnEntries = static_cast<int>(sizeof(_entries) / sizeof(_entries[0])) - 1;                           \
    return _entries;                                                                                         \
    }
