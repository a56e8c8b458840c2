// ATL basics: smart interface pointers, BSTR and VARIANT wrappers, thread models and critical sections.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <ocidl.h>
#include <oleauto.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <memory>
#include <new>
#include <type_traits>

// ATLASSERT expands to the standard assert, so every check written with it, such as the
// empty-pointer checks in CComPtr, disappears when NDEBUG is defined.
#define ATLASSERT(expr) assert(expr)
#define ATL_NO_VTABLE
#define _ATL_NO_VTABLE

namespace qvp {
// Counting of live COM objects (sim::LiveComObjectCount).
void ComObjectCreated();
// CComObject calls the first of these from its constructor and this one from its destructor, so
// the live count rises and falls once for each COM object.
void ComObjectDestroyed();
} // namespace qvp

namespace ATL {

// ---- Critical sections and thread models -------------------------------------------------------------

class CComCriticalSection {
public:
    // Init and Term do nothing because the mutex is ready as soon as it is constructed; callers
    // may still call them in the usual pair.
    HRESULT Init() { return S_OK; }
    HRESULT Term() { return S_OK; }
    // The mutex is recursive, so a thread that already holds the lock may take it again; it must
    // call Unlock once for each Lock.
    HRESULT Lock() {
        m_mutex.lock();
        return S_OK;
    }
    HRESULT Unlock() {
        m_mutex.unlock();
        return S_OK;
    }

private:
    std::recursive_mutex m_mutex;
};

class CComAutoCriticalSection : public CComCriticalSection {};

// Used by the thread models that need no locking: every call succeeds at once and nothing is held.
class CComFakeCriticalSection {
public:
    HRESULT Init() { return S_OK; }
    HRESULT Term() { return S_OK; }
    HRESULT Lock() { return S_OK; }
    HRESULT Unlock() { return S_OK; }
};

// Holds a lock of the critical-section kinds above for its scope.
template <class TLock> class CComCritSecLock {
public:
    // With bInitialLock false, the caller takes the lock later through Lock.
    explicit CComCritSecLock(TLock& cs, bool bInitialLock = true) : m_cs(cs) {
        if (bInitialLock)
            Lock();
    }
    // Unlocks only when Lock succeeded and no Unlock has run since, so a failed or released lock
    // is never released twice.
    ~CComCritSecLock() {
        if (m_locked)
            Unlock();
    }
    CComCritSecLock(const CComCritSecLock&) = delete;
    CComCritSecLock& operator=(const CComCritSecLock&) = delete;
    // m_locked follows the result of the underlying Lock, so a failing Lock leaves the guard
    // marked as not holding anything.
    HRESULT Lock() {
        HRESULT hr = m_cs.Lock();
        m_locked = SUCCEEDED(hr);
        return hr;
    }
    void Unlock() {
        m_cs.Unlock();
        m_locked = false;
    }

private:
    TLock& m_cs;
    // Tells the destructor whether it still owes an Unlock.
    bool m_locked = false;
};

// Atomic reference counting without a real lock, for objects that guard their state by other
// means.
class CComMultiThreadModelNoCS {
public:
    // Both counters use the GCC atomic builtins with sequentially consistent order and return the
    // new value; for example, a count of 1 decremented returns 0.
    static ULONG WINAPI Increment(LPLONG p) {
        return static_cast<ULONG>(__atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST));
    }
    static ULONG WINAPI Decrement(LPLONG p) {
        return static_cast<ULONG>(__atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST));
    }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

// Atomic counting like the model above, but its critical sections are the recursive-mutex kind.
class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LPLONG p) { return CComMultiThreadModelNoCS::Increment(p); }
    static ULONG WINAPI Decrement(LPLONG p) { return CComMultiThreadModelNoCS::Decrement(p); }
    typedef CComAutoCriticalSection AutoCriticalSection;
    typedef CComCriticalSection CriticalSection;
    typedef CComMultiThreadModelNoCS ThreadModelNoCS;
};

class CComSingleThreadModel {
public:
    // Plain increment and decrement with no atomicity, for objects reached by only one thread.
    static ULONG WINAPI Increment(LPLONG p) { return static_cast<ULONG>(++*p); }
    static ULONG WINAPI Decrement(LPLONG p) { return static_cast<ULONG>(--*p); }
    typedef CComFakeCriticalSection AutoCriticalSection;
    typedef CComFakeCriticalSection CriticalSection;
    typedef CComSingleThreadModel ThreadModelNoCS;
};

// Objects and globals both use the multithreaded model, so their counts are atomic and their locks
// are real mutexes.
typedef CComMultiThreadModel CComObjectThreadModel;
typedef CComMultiThreadModel CComGlobalsThreadModel;

// ---- Interface pointers -------------------------------------------------------------------------------

template <class T> class CComPtr {
public:
    CComPtr() noexcept = default;
    CComPtr(std::nullptr_t) noexcept {}
    CComPtr(T* lp) noexcept : p(lp) {
        if (p)
            p->AddRef();
    }
    CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
    // Takes the reference from `other` without AddRef and leaves it empty, so the reference count
    // does not change.
    CComPtr(CComPtr&& other) noexcept : p(other.p) { other.p = nullptr; }
    ~CComPtr() {
        if (p)
            p->Release();
    }

    // The new pointer is AddRef'd before the old one is released. If the old object held the last
    // reference to the new one, releasing first could destroy it. Assigning the pointer already
    // held changes nothing.
    T* operator=(T* lp) noexcept {
        if (lp != p) {
            if (lp)
                lp->AddRef();
            T* old = p;
            p = lp;
            if (old)
                old->Release();
        }
        return p;
    }
    CComPtr& operator=(const CComPtr& other) noexcept {
        *this = other.p;
        return *this;
    }
    // Hands over the reference with no AddRef, then releases the old pointer last, so the stored
    // pointer is already updated if that Release re-enters this holder.
    CComPtr& operator=(CComPtr&& other) noexcept {
        if (this != std::addressof(other)) {
            T* old = p;
            p = other.p;
            other.p = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }

    // The conversion hands out the raw pointer without AddRef; the holder still owns its
    // reference.
    operator T*() const noexcept { return p; }
    T& operator*() const {
        ATLASSERT(p != nullptr);
        return *p;
    }
    // The address of the pointer, for out parameters; the pointer must be empty.
    T** operator&() noexcept {
        // Writing through the returned address would overwrite a held pointer without releasing
        // it, which is why the pointer must be empty first.
        ATLASSERT(p == nullptr);
        return &p;
    }
    T* operator->() const noexcept {
        ATLASSERT(p != nullptr);
        return p;
    }
    bool operator!() const noexcept { return p == nullptr; }
    bool operator==(T* other) const noexcept { return p == other; }
    bool operator!=(T* other) const noexcept { return p != other; }
    bool operator==(std::nullptr_t) const noexcept { return p == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return p != nullptr; }

    // p is emptied before Release runs, so code reached from that Release finds this holder
    // already empty.
    void Release() noexcept {
        T* old = p;
        if (old) {
            p = nullptr;
            old->Release();
        }
    }
    // Takes ownership of a reference the caller already holds: no AddRef on `other`, and the old
    // pointer is released.
    void Attach(T* other) noexcept {
        T* old = p;
        p = other;
        if (old)
            old->Release();
    }
    // Gives the caller the reference without Release; the caller must balance it later.
    T* Detach() noexcept {
        T* old = p;
        p = nullptr;
        return old;
    }
    // The copy carries its own AddRef, so the caller releases it. An empty holder writes null and
    // still returns S_OK.
    HRESULT CopyTo(T** ppT) const noexcept {
        if (!ppT)
            return E_POINTER;
        *ppT = p;
        if (p)
            p->AddRef();
        return S_OK;
    }
    template <class Q> HRESULT QueryInterface(Q** pp) const noexcept {
        ATLASSERT(p != nullptr);
        return p->QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }
    // Compares COM identity by asking both sides for IUnknown, which COM makes one pointer per
    // object; two distinct interface pointers on one object compare equal. Two nulls count as
    // equal, and one null as unequal.
    bool IsEqualObject(IUnknown* other) const noexcept {
        if (!p && !other)
            return true;
        if (!p || !other)
            return false;
        CComPtr<IUnknown> mine, theirs;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
        other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&theirs));
        return mine.p == theirs.p;
    }
    // The created interface goes straight into p, so the holder must be empty before the call.
    HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) {
        ATLASSERT(p == nullptr);
        return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, __uuidof(T), reinterpret_cast<void**>(&p));
    }
    // Resolves the ProgID to a CLSID first and returns that lookup's failure without trying
    // creation.
    HRESULT CoCreateInstance(LPCOLESTR szProgID, LPUNKNOWN pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) {
        CLSID clsid;
        HRESULT hr = ::CLSIDFromProgID(szProgID, &clsid);
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, pUnkOuter, dwClsContext);
        return hr;
    }

    T* p = nullptr;
};

// A CComPtr that queries the interface from whatever object it is given.
template <class T, const IID* piid = &__uuidof(T)> class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() noexcept = default;
    CComQIPtr(std::nullptr_t) noexcept {}
    CComQIPtr(T* lp) noexcept : CComPtr<T>(lp) {}
    CComQIPtr(const CComQIPtr& other) noexcept : CComPtr<T>(other.p) {}
    // The constraint removes this constructor when T is IUnknown. Its signature would then be the
    // same as the T* constructor above, which takes plain AddRef semantics.
    template <class U = T>
    requires(!std::is_same_v<U, IUnknown>) CComQIPtr(IUnknown* lp)
    noexcept {
        // A failed query leaves p null, so the holder is empty when the object lacks the
        // interface.
        if (lp)
            lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
    }
    T* operator=(T* lp) noexcept { return CComPtr<T>::operator=(lp); }
    CComQIPtr& operator=(const CComQIPtr& other) noexcept {
        CComPtr<T>::operator=(other.p);
        return *this;
    }
    template <class U = T>
    requires(!std::is_same_v<U, IUnknown>) T* operator=(IUnknown* lp) noexcept {
        // The result of the query is attached as an owned reference. A failed query attaches null,
        // so the holder ends up empty and releases whatever it held.
        T* found = nullptr;
        if (lp)
            lp->QueryInterface(*piid, reinterpret_cast<void**>(&found));
        this->Attach(found);
        return this->p;
    }
};

// ---- BSTR ---------------------------------------------------------------------------------------------

class CComBSTR {
public:
    CComBSTR() noexcept = default;
    CComBSTR(std::nullptr_t) noexcept {}
    // A null text gives a null BSTR rather than an empty string.
    CComBSTR(LPCOLESTR psz) : m_str(psz ? ::SysAllocString(psz) : nullptr) {}
    // A size of 0 (or less) makes a null BSTR, as ATL does.
    CComBSTR(int nSize, LPCOLESTR sz)
        : m_str(nSize > 0 ? ::SysAllocStringLen(sz, static_cast<UINT>(nSize)) : nullptr) {}
    // Copy allocates by length, so the copy keeps embedded nulls.
    CComBSTR(const CComBSTR& src) : m_str(src.Copy()) {}
    CComBSTR(CComBSTR&& src) noexcept : m_str(src.m_str) { src.m_str = nullptr; }
    ~CComBSTR() { ::SysFreeString(m_str); }

    CComBSTR& operator=(const CComBSTR& src) {
        if (this != std::addressof(src))
            Attach(src.Copy());
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& src) noexcept {
        if (this != std::addressof(src)) {
            ::SysFreeString(m_str);
            m_str = src.m_str;
            src.m_str = nullptr;
        }
        return *this;
    }
    // The new string is allocated before Attach frees the old one, so assigning text that points
    // into this BSTR still copies it intact.
    CComBSTR& operator=(LPCOLESTR psz) {
        Attach(psz ? ::SysAllocString(psz) : nullptr);
        return *this;
    }

    operator BSTR() const noexcept { return m_str; }
    // Gives the address for out parameters without freeing the held string first; a string already
    // held is overwritten, not released.
    BSTR* operator&() noexcept { return &m_str; }
    bool operator!() const noexcept { return m_str == nullptr; }

    unsigned int Length() const noexcept { return ::SysStringLen(m_str); }
    unsigned int ByteLength() const noexcept { return Length() * sizeof(OLECHAR); }
    // Copying with SysStringLen keeps the full length even when the text holds null characters.
    BSTR Copy() const { return m_str ? ::SysAllocStringLen(m_str, ::SysStringLen(m_str)) : nullptr; }
    HRESULT CopyTo(BSTR* pbstr) const {
        if (!pbstr)
            return E_POINTER;
        *pbstr = Copy();
        // E_OUTOFMEMORY is reported only when a non-null source failed to copy; copying a null
        // BSTR gives null with S_OK.
        return (*pbstr || !m_str) ? S_OK : E_OUTOFMEMORY;
    }
    // Takes ownership of `src` without copying; attaching the string already held is a no-op, so
    // it is not freed.
    void Attach(BSTR src) noexcept {
        if (m_str != src) {
            ::SysFreeString(m_str);
            m_str = src;
        }
    }
    BSTR Detach() noexcept {
        BSTR s = m_str;
        m_str = nullptr;
        return s;
    }
    void Empty() noexcept {
        ::SysFreeString(m_str);
        m_str = nullptr;
    }

    // Appends nLen characters (embedded nulls included). Appending nothing to a null BSTR makes it an
    // empty one.
    HRESULT Append(LPCOLESTR lpsz, int nLen) {
        // Early outs: a null source with nLen 0 gives S_OK and a null source with any other length
        // gives E_INVALIDARG. Appending zero characters to an existing string gives S_OK. A null
        // string with a non-null source and nLen 0 falls through and becomes a zero-length BSTR.
        if (!lpsz || (m_str && nLen == 0))
            return nLen == 0 ? S_OK : E_INVALIDARG;
        // A negative length is refused here, after the null and zero cases above have been
        // handled.
        if (nLen < 0)
            return E_INVALIDARG;
        UINT old = Length();
        // A new buffer of the combined length is filled before the old string is freed, so lpsz
        // may point into m_str. For example, appending a 3-character string to itself yields 6
        // characters.
        BSTR joined = ::SysAllocStringLen(nullptr, old + static_cast<UINT>(nLen));
        if (!joined)
            return E_OUTOFMEMORY;
        if (old)
            std::wmemcpy(joined, m_str, old);
        if (nLen)
            std::wmemcpy(joined + old, lpsz, static_cast<size_t>(nLen));
        // The terminator is written explicitly at the combined length, one past the last copied
        // character.
        joined[old + static_cast<UINT>(nLen)] = L'\0';
        Attach(joined);
        return S_OK;
    }
    // A null text appends nothing and leaves a null BSTR null, unlike Append(lpsz, 0) with a
    // non-null lpsz.
    HRESULT Append(LPCOLESTR lpsz) { return lpsz ? Append(lpsz, static_cast<int>(std::wcslen(lpsz))) : S_OK; }
    HRESULT Append(const CComBSTR& src) { return AppendBSTR(src.m_str); }
    HRESULT Append(wchar_t ch) { return Append(&ch, 1); }
    HRESULT AppendBSTR(BSTR p) {
        UINT len = ::SysStringLen(p);
        // An empty or null BSTR appends nothing, so a null string stays null instead of becoming
        // empty.
        return len ? Append(p, static_cast<int>(len)) : S_OK;
    }
    CComBSTR& operator+=(const CComBSTR& src) {
        Append(src);
        return *this;
    }
    CComBSTR& operator+=(LPCOLESTR psz) {
        Append(psz);
        return *this;
    }

    // Compared as automation compares texts: a null BSTR equals an empty one.
    bool operator==(const CComBSTR& other) const noexcept {
        // VarBstrCmp treats a null BSTR as an empty one and compares in the user's default locale
        // with no flags; anything but VARCMP_EQ, including an error code, counts as unequal.
        return ::VarBstrCmp(m_str, other.m_str, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_EQ);
    }
    bool operator!=(const CComBSTR& other) const noexcept { return !(*this == other); }
    bool operator<(const CComBSTR& other) const noexcept {
        return ::VarBstrCmp(m_str, other.m_str, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_LT);
    }
    bool operator>(const CComBSTR& other) const noexcept {
        return ::VarBstrCmp(m_str, other.m_str, LOCALE_USER_DEFAULT, 0) == static_cast<HRESULT>(VARCMP_GT);
    }
    bool operator==(LPCOLESTR psz) const { return *this == CComBSTR(psz); }
    bool operator!=(LPCOLESTR psz) const { return !(*this == psz); }
    // Unlike the comparisons above, this tests the raw pointer, so an empty but allocated BSTR is
    // not equal to nullptr here.
    bool operator==(std::nullptr_t) const noexcept { return m_str == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_str != nullptr; }

    BSTR m_str = nullptr;
};

// ---- VARIANT ------------------------------------------------------------------------------------------

class CComVariant : public tagVARIANT {
public:
    // VariantInit leaves the variant VT_EMPTY; constructors that copy or assign need that first,
    // because Clear and VariantCopy release whatever the old value holds.
    CComVariant() noexcept { ::VariantInit(this); }
    CComVariant(const VARIANT& src) {
        ::VariantInit(this);
        InternalCopy(&src);
    }
    CComVariant(const CComVariant& src) : CComVariant(static_cast<const VARIANT&>(src)) {}
    CComVariant(LPCOLESTR psz) {
        ::VariantInit(this);
        *this = psz;
    }
    CComVariant(const CComBSTR& src) {
        ::VariantInit(this);
        *this = src;
    }
    // The scalar constructors set vt and the matching member directly; no VariantInit is needed
    // because nothing is held to release.
    CComVariant(bool b) noexcept {
        vt = VT_BOOL;
        boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    // vtSrc lets the caller label the 32-bit value with another type sharing the lVal storage, the
    // default being VT_I4.
    CComVariant(int n, VARTYPE vtSrc = VT_I4) noexcept {
        vt = vtSrc;
        lVal = n;
    }
    CComVariant(unsigned int n, VARTYPE vtSrc = VT_UI4) noexcept {
        vt = vtSrc;
        ulVal = n;
    }
    CComVariant(BYTE n) noexcept {
        vt = VT_UI1;
        bVal = n;
    }
    CComVariant(short n) noexcept {
        vt = VT_I2;
        iVal = n;
    }
    CComVariant(unsigned short n) noexcept {
        vt = VT_UI2;
        uiVal = n;
    }
    CComVariant(LONGLONG n) noexcept {
        vt = VT_I8;
        llVal = n;
    }
    CComVariant(ULONGLONG n) noexcept {
        vt = VT_UI8;
        ullVal = n;
    }
    CComVariant(float f) noexcept {
        vt = VT_R4;
        fltVal = f;
    }
    // vtSrc lets the caller label the value with another double-based type, such as VT_DATE,
    // instead of VT_R8.
    CComVariant(double d, VARTYPE vtSrc = VT_R8) noexcept {
        vt = vtSrc;
        dblVal = d;
    }
    // The variant keeps its own reference, which Clear releases in the destructor.
    CComVariant(IDispatch* p) noexcept {
        vt = VT_DISPATCH;
        pdispVal = p;
        if (p)
            p->AddRef();
    }
    CComVariant(IUnknown* p) noexcept {
        vt = VT_UNKNOWN;
        punkVal = p;
        if (p)
            p->AddRef();
    }
    ~CComVariant() { Clear(); }

    // Self-assignment is skipped because VariantCopy would clear the source before copying it.
    CComVariant& operator=(const CComVariant& src) {
        if (this != std::addressof(src))
            InternalCopy(&src);
        return *this;
    }
    CComVariant& operator=(const VARIANT& src) {
        if (static_cast<const VARIANT*>(this) != &src)
            InternalCopy(&src);
        return *this;
    }
    // A null text makes a VT_BSTR with a null BSTR, as ATL does.
    CComVariant& operator=(LPCOLESTR psz) {
        // Assigning the BSTR already held returns early; otherwise Clear would free the string
        // before it is copied.
        if (vt == VT_BSTR && bstrVal == psz)
            return *this;
        Clear();
        vt = VT_BSTR;
        // SysAllocString of a null text gives a null bstrVal, which is kept as VT_BSTR; only a
        // failed allocation of real text becomes VT_ERROR with E_OUTOFMEMORY.
        bstrVal = ::SysAllocString(psz);
        if (!bstrVal && psz) {
            vt = VT_ERROR;
            scode = E_OUTOFMEMORY;
        }
        return *this;
    }
    // Copies the whole BSTR, embedded nulls included.
    CComVariant& operator=(const CComBSTR& src) {
        if (vt == VT_BSTR && bstrVal == src.m_str)
            return *this;
        Clear();
        vt = VT_BSTR;
        // Copy allocates by SysStringLen, unlike the text assignment above, so the full length
        // survives.
        bstrVal = src.Copy();
        if (!bstrVal && src.m_str) {
            vt = VT_ERROR;
            scode = E_OUTOFMEMORY;
        }
        return *this;
    }
    CComVariant& operator=(bool b) {
        // Clear first releases any held BSTR or interface before the scalar overwrites it.
        Clear();
        vt = VT_BOOL;
        boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        return *this;
    }
    CComVariant& operator=(int n) {
        Clear();
        vt = VT_I4;
        lVal = n;
        return *this;
    }

    HRESULT Clear() { return ::VariantClear(this); }
    HRESULT Copy(const VARIANT* src) { return ::VariantCopy(this, src); }
    // Moves the source into this variant by a raw copy and marks the source VT_EMPTY, so only this
    // variant will free what it holds. If Clear fails, nothing moves.
    HRESULT Attach(VARIANT* src) {
        if (!src)
            return E_INVALIDARG;
        if (src == this)
            return S_OK;
        HRESULT hr = Clear();
        if (SUCCEEDED(hr)) {
            std::memcpy(static_cast<VARIANT*>(this), src, sizeof(VARIANT));
            src->vt = VT_EMPTY;
        }
        return hr;
    }
    // `dest` must already be a valid VARIANT, because it is cleared before the raw copy;
    // afterwards this variant is VT_EMPTY and no longer owns the value.
    HRESULT Detach(VARIANT* dest) {
        if (!dest)
            return E_POINTER;
        HRESULT hr = ::VariantClear(dest);
        if (SUCCEEDED(hr)) {
            std::memcpy(dest, static_cast<VARIANT*>(this), sizeof(VARIANT));
            vt = VT_EMPTY;
        }
        return hr;
    }
    // With no source the conversion runs in place on this variant.
    HRESULT ChangeType(VARTYPE vtNew, const VARIANT* src = nullptr) {
        return ::VariantChangeType(this, src ? src : this, 0, vtNew);
    }

private:
    // Routes every copy through VariantCopy and turns a failure into VT_ERROR carrying the failing
    // HRESULT in scode.
    void InternalCopy(const VARIANT* src) {
        HRESULT hr = Copy(src);
        if (FAILED(hr)) {
            Clear(); // a copy refused before it began leaves the old value, which must not leak
            vt = VT_ERROR;
            scode = hr;
        }
    }
};

} // namespace ATL

#include "atlregkey.h"

using namespace ATL;
