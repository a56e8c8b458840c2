// Compiler COM support: smart interface pointers (_com_ptr_t) that raise _com_error.
#pragma once

#include "comutil.h"

#include <memory>

#include <type_traits>

// Ties an interface to its IID for _com_ptr_t.
template <class _Interface, const IID* _IID> class _com_IIID {
public:
    // The interface type that _com_ptr_t exposes through its Interface typedef.
    typedef _Interface Interface;
    // Returns the IID whose address is the template argument, so each interface and IID pair makes
    // a distinct pointer type.
    static const IID& GetIID() noexcept { return *_IID; }
};

// Holds at most one reference, in m_p. Each path that replaces m_p releases the old pointer first,
// except Detach, which hands the reference to the caller.
template <class _IIID> class _com_ptr_t {
public:
    typedef _IIID ThisIIID;
    typedef typename _IIID::Interface Interface;

    static const IID& GetIID() noexcept { return ThisIIID::GetIID(); }

    _com_ptr_t() noexcept = default;
    _com_ptr_t(std::nullptr_t) noexcept {}
    // Adds a reference of its own, so the caller still owns the reference it had.
    _com_ptr_t(Interface* p) noexcept : m_p(p) { _AddRef(); }
    // With fAddRef false it adopts a reference the caller already owns, and releases it on
    // destruction.
    _com_ptr_t(Interface* p, bool fAddRef) noexcept : m_p(p) {
        if (fAddRef)
            _AddRef();
    }
    _com_ptr_t(const _com_ptr_t& other) noexcept : _com_ptr_t(other.m_p) {}
    // The source is left null so that only one object releases the reference.
    _com_ptr_t(_com_ptr_t&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    // From another interface: queried; raises a _com_error for a failure other than E_NOINTERFACE.
    template <class Other>
    requires(!std::is_same_v<Other, Interface> && std::is_base_of_v<IUnknown, Other>) _com_ptr_t(Other* p) {
        // _QueryInterface attaches the found pointer or null. A null argument yields
        // E_NOINTERFACE, which gives an empty pointer without raising.
        HRESULT hr = _QueryInterface(p);
        if (FAILED(hr) && hr != E_NOINTERFACE)
            _com_issue_error(hr);
    }
    // Converts through the other pointer's raw interface, so it reaches the querying constructor
    // above.
    template <class OtherIID>
    _com_ptr_t(const _com_ptr_t<OtherIID>& p) : _com_ptr_t(static_cast<typename OtherIID::Interface*>(p)) {}
    // Creates an object; raises a _com_error for a failure other than E_NOINTERFACE.
    explicit _com_ptr_t(const CLSID& clsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        HRESULT hr = CreateInstance(clsid, pOuter, dwClsContext);
        if (FAILED(hr) && hr != E_NOINTERFACE)
            _com_issue_error(hr);
    }
    explicit _com_ptr_t(LPCWSTR str, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        HRESULT hr = CreateInstance(str, pOuter, dwClsContext);
        if (FAILED(hr) && hr != E_NOINTERFACE)
            _com_issue_error(hr);
    }
    ~_com_ptr_t() { _Release(); }

    // The new pointer gets its reference before the old one is released, so an object reached
    // through both stays alive. Assigning the pointer already held does nothing.
    _com_ptr_t& operator=(Interface* p) {
        if (m_p != p) {
            Interface* old = m_p;
            m_p = p;
            _AddRef();
            if (old)
                old->Release();
        }
        return *this;
    }
    // Copy assignment goes through raw assignment and gets its AddRef-before-Release order.
    _com_ptr_t& operator=(const _com_ptr_t& other) { return *this = other.m_p; }
    _com_ptr_t& operator=(_com_ptr_t&& other) noexcept {
        if (this != std::addressof(other)) { // operator& answers the interface slot
            _Release();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    // Releases the held reference, if any, and leaves the pointer empty.
    _com_ptr_t& operator=(std::nullptr_t) {
        _Release();
        m_p = nullptr;
        return *this;
    }

    // Creates the object. For a local server, as IUnknown, run (OleRun), then queried for the interface.
    HRESULT CreateInstance(const CLSID& rclsid, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        // The held interface is released first, so any failure below leaves the pointer empty.
        _Release();
        m_p = nullptr;
        HRESULT hr;
        if (dwClsContext & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) {
            IUnknown* unknown = nullptr;
            hr = ::CoCreateInstance(rclsid, pOuter, dwClsContext, IID_IUnknown,
                                    reinterpret_cast<void**>(&unknown));
            if (SUCCEEDED(hr)) {
                // The object is put into the running state before it is queried for the wanted
                // interface.
                hr = ::OleRun(unknown);
                if (SUCCEEDED(hr))
                    hr = unknown->QueryInterface(GetIID(), reinterpret_cast<void**>(&m_p));
                // The temporary IUnknown reference is released whatever the query returned,
                // because m_p gets its own reference from QueryInterface.
                unknown->Release();
            }
        } else {
            hr = ::CoCreateInstance(rclsid, pOuter, dwClsContext, GetIID(), reinterpret_cast<void**>(&m_p));
        }
        // Clears whatever a failed call may have left in m_p.
        if (FAILED(hr))
            m_p = nullptr;
        return hr;
    }
    // By a class id in braces or by ProgID.
    HRESULT CreateInstance(LPCWSTR clsidString, IUnknown* pOuter = nullptr, DWORD dwClsContext = CLSCTX_ALL) {
        if (!clsidString)
            return E_INVALIDARG;
        CLSID clsid;
        // A string beginning with '{' is parsed as a class id. Any other string is looked up as a
        // ProgID.
        HRESULT hr = clsidString[0] == L'{' ? ::CLSIDFromString(clsidString, &clsid)
                                            : ::CLSIDFromProgID(clsidString, &clsid);
        // A failed lookup also empties the pointer, as a failed creation does.
        if (FAILED(hr)) {
            _Release();
            m_p = nullptr;
            return hr;
        }
        return CreateInstance(clsid, pOuter, dwClsContext);
    }

    // Takes over the caller's reference without adding one.
    void Attach(Interface* p) noexcept {
        _Release();
        m_p = p;
    }
    void Attach(Interface* p, bool fAddRef) noexcept {
        _Release();
        m_p = p;
        if (fAddRef)
            _AddRef();
    }
    // Hands the reference to the caller, who must release it.
    Interface* Detach() noexcept {
        Interface* p = m_p;
        m_p = nullptr;
        return p;
    }
    // AddRef and Release raise E_POINTER when the pointer is empty. Release also empties it.
    void AddRef() {
        if (!m_p)
            _com_issue_error(E_POINTER);
        m_p->AddRef();
    }
    void Release() {
        if (!m_p)
            _com_issue_error(E_POINTER);
        m_p->Release();
        m_p = nullptr;
    }

    Interface* GetInterfacePtr() const noexcept { return m_p; }
    // The reference lets a caller write m_p directly, with no release of the old value.
    Interface*& GetInterfacePtr() noexcept { return m_p; }
    operator Interface*() const noexcept { return m_p; }
    Interface& operator*() const {
        if (!m_p)
            _com_issue_error(E_POINTER);
        return *m_p;
    }
    // Releases and nulls the pointer so that its slot can be passed as an out parameter. This is
    // why move assignment compares addresses with std::addressof.
    Interface** operator&() noexcept {
        _Release();
        m_p = nullptr;
        return &m_p;
    }
    Interface* operator->() const {
        if (!m_p)
            _com_issue_error(E_POINTER);
        return m_p;
    }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    bool operator!() const noexcept { return m_p == nullptr; }
    bool operator==(Interface* p) const noexcept { return m_p == p; }
    bool operator!=(Interface* p) const noexcept { return m_p != p; }
    bool operator==(std::nullptr_t) const noexcept { return m_p == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_p != nullptr; }

    // Returns E_POINTER when the pointer is empty. Any interface returned belongs to the caller,
    // not to this object.
    template <class Q> HRESULT QueryInterface(const IID& iid, Q*& p) const {
        return m_p ? m_p->QueryInterface(iid, reinterpret_cast<void**>(&p)) : E_POINTER;
    }
    template <class Q> HRESULT QueryInterface(const IID& iid, Q** p) const {
        return m_p ? m_p->QueryInterface(iid, reinterpret_cast<void**>(p)) : E_POINTER;
    }

private:
    void _AddRef() noexcept {
        if (m_p)
            m_p->AddRef();
    }
    void _Release() noexcept {
        if (m_p)
            m_p->Release();
    }
    // Attaches the queried interface, or null on failure, and releases what was held before.
    template <class Other> HRESULT _QueryInterface(Other* p) {
        Interface* found = nullptr;
        HRESULT hr = p ? p->QueryInterface(GetIID(), reinterpret_cast<void**>(&found)) : E_NOINTERFACE;
        Attach(SUCCEEDED(hr) ? found : nullptr);
        return hr;
    }

    Interface* m_p = nullptr;
};

// IFooPtr for IFoo: _COM_SMARTPTR_TYPEDEF(IFoo, __uuidof(IFoo));
#define _COM_SMARTPTR_TYPEDEF(Interface, IID) typedef _com_ptr_t<_com_IIID<Interface, &IID>> Interface##Ptr
