// Compiler COM support: _bstr_t and _variant_t, and the error raiser of the compiler-COM wrappers.
#pragma once

#include <windows.h>
#include <ole2.h>
#include "qvoledecl.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

// Raises a _com_error for hr (comdef.h).
[[noreturn]] void __stdcall _com_issue_error(HRESULT hr);
[[noreturn]] void __stdcall _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);

class _variant_t;

// Owns m_str and frees it with SysFreeString; null stands for no string. m_narrow caches the ANSI
// text and is reset whenever m_str changes.
class _bstr_t {
public:
    _bstr_t() noexcept = default;
    // Duplicates the string. A failed allocation raises E_OUTOFMEMORY.
    _bstr_t(const _bstr_t& s) : m_str(Duplicate(s.m_str)) {}
    _bstr_t(_bstr_t&& s) noexcept : m_str(s.m_str) { s.m_str = nullptr; }
    // A null pointer gives a null BSTR, not an allocated empty one.
    _bstr_t(const wchar_t* s) : m_str(s ? Allocate(s, std::wcslen(s)) : nullptr) {}
    _bstr_t(const char* s);
    // Takes the BSTR (fCopy false) or a copy of it.
    _bstr_t(BSTR bstr, bool fCopy) : m_str(fCopy ? Duplicate(bstr) : bstr) {}
    _bstr_t(const _variant_t& var);
    ~_bstr_t() { ::SysFreeString(m_str); }

    // The duplicate is made before the old string is freed, so a failed allocation leaves this
    // object unchanged.
    _bstr_t& operator=(const _bstr_t& s) {
        if (this != &s)
            Assign(Duplicate(s.m_str));
        return *this;
    }
    _bstr_t& operator=(_bstr_t&& s) noexcept {
        if (this != &s) {
            ::SysFreeString(m_str);
            m_str = s.m_str;
            s.m_str = nullptr;
            m_narrow.reset();
        }
        return *this;
    }
    _bstr_t& operator=(const wchar_t* s) { return *this = _bstr_t(s); }
    _bstr_t& operator=(const char* s) { return *this = _bstr_t(s); }
    _bstr_t& operator=(const _variant_t& var);

    // Both texts are taken with their SysStringLen lengths, so embedded null characters survive
    // the join.
    _bstr_t& operator+=(const _bstr_t& s) {
        std::wstring joined = Text() + s.Text();
        Assign(Allocate(joined.c_str(), joined.size()));
        return *this;
    }
    friend _bstr_t operator+(const _bstr_t& a, const _bstr_t& b) {
        _bstr_t joined(a);
        joined += b;
        return joined;
    }
    friend _bstr_t operator+(const wchar_t* a, const _bstr_t& b) { return _bstr_t(a) + b; }
    friend _bstr_t operator+(const _bstr_t& a, const wchar_t* b) { return a + _bstr_t(b); }

    // Both conversions hand out the owned buffer, not a copy. The pointer is valid only until the
    // object changes or dies.
    operator const wchar_t*() const noexcept { return m_str; }
    operator wchar_t*() const noexcept { return m_str; }
    // The text in the ANSI code page, kept with the object.
    operator const char*() const;

    bool operator!() const noexcept { return m_str == nullptr; }
    // Comparisons use the full lengths. A null string and an allocated empty string compare equal,
    // because both give an empty wstring.
    bool operator==(const _bstr_t& s) const { return Text() == s.Text(); }
    bool operator!=(const _bstr_t& s) const { return Text() != s.Text(); }
    bool operator<(const _bstr_t& s) const { return Text() < s.Text(); }

    unsigned int length() const noexcept { return ::SysStringLen(m_str); }
    // copy(false) returns the owned string, which the caller must not free.
    BSTR copy(bool fCopy = true) const { return fCopy ? Duplicate(m_str) : m_str; }
    // A string equal to m_str is not freed. The cache is reset in every case.
    void Assign(BSTR s) {
        if (s != m_str) {
            ::SysFreeString(m_str);
            m_str = s;
        }
        m_narrow.reset();
    }
    void Attach(BSTR s) { Assign(s); }
    BSTR Detach() noexcept {
        BSTR s = m_str;
        m_str = nullptr;
        m_narrow.reset();
        return s;
    }
    BSTR& GetBSTR() noexcept { return m_str; }
    // Frees the current string so that a callee writing through the address does not leak it.
    BSTR* GetAddress() {
        Assign(nullptr);
        return &m_str;
    }

private:
    static BSTR Allocate(const wchar_t* s, size_t n) {
        BSTR b = ::SysAllocStringLen(s, static_cast<UINT>(n));
        if (!b)
            _com_issue_error(E_OUTOFMEMORY);
        return b;
    }
    // Copies by SysStringLen, so embedded null characters are kept.
    static BSTR Duplicate(BSTR s) { return s ? Allocate(s, ::SysStringLen(s)) : nullptr; }
    std::wstring Text() const { return m_str ? std::wstring(m_str, ::SysStringLen(m_str)) : std::wstring(); }

    BSTR m_str = nullptr;
    mutable std::unique_ptr<std::string> m_narrow;
};

// Derives from VARIANT, so it can be passed wherever a VARIANT pointer is expected. The
// destructor's VariantClear frees any string or interface it holds.
class _variant_t : public tagVARIANT {
public:
    _variant_t() noexcept { ::VariantInit(this); }
    _variant_t(const VARIANT& var) {
        ::VariantInit(this);
        Check(::VariantCopy(this, &var));
    }
    _variant_t(const VARIANT* pvar) {
        ::VariantInit(this);
        if (!pvar)
            _com_issue_error(E_POINTER);
        Check(::VariantCopy(this, pvar));
    }
    _variant_t(const _variant_t& var) : _variant_t(static_cast<const VARIANT&>(var)) {}
    // Takes the VARIANT (fCopy false, leaving it empty) or a copy of it.
    _variant_t(VARIANT& var, bool fCopy) {
        ::VariantInit(this);
        if (fCopy) {
            Check(::VariantCopy(this, &var));
        } else {
            // This is a bitwise move. The source is set to VT_EMPTY so that clearing it does not
            // free what was moved.
            std::memcpy(static_cast<VARIANT*>(this), &var, sizeof(VARIANT));
            var.vt = VT_EMPTY;
        }
    }
    // The scalar constructors only set vt and one union member. vtSrc is stored as given.
    _variant_t(short s, VARTYPE vtSrc = VT_I2) {
        vt = vtSrc;
        iVal = s;
    }
    _variant_t(LONG l, VARTYPE vtSrc = VT_I4) {
        vt = vtSrc;
        lVal = l;
    }
    _variant_t(ULONG ul) {
        vt = VT_UI4;
        ulVal = ul;
    }
    _variant_t(LONGLONG ll) {
        vt = VT_I8;
        llVal = ll;
    }
    _variant_t(ULONGLONG ull) {
        vt = VT_UI8;
        ullVal = ull;
    }
    _variant_t(BYTE b) {
        vt = VT_UI1;
        bVal = b;
    }
    _variant_t(unsigned short us) {
        vt = VT_UI2;
        uiVal = us;
    }
    _variant_t(float f) {
        vt = VT_R4;
        fltVal = f;
    }
    _variant_t(double d, VARTYPE vtSrc = VT_R8) {
        vt = vtSrc;
        dblVal = d;
    }
    _variant_t(bool b) {
        vt = VT_BOOL;
        boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    }
    // Stores a copy, so s keeps its own string.
    _variant_t(const _bstr_t& s) {
        vt = VT_BSTR;
        bstrVal = s.copy();
    }
    // A null pointer becomes an empty allocated string, unlike _bstr_t(nullptr), which stays null.
    _variant_t(const wchar_t* s) : _variant_t(_bstr_t(s ? s : L"")) {}
    _variant_t(const char* s) : _variant_t(_bstr_t(s ? s : "")) {}
    // With fAddRef false the variant adopts the caller's reference and releases it when cleared.
    _variant_t(IDispatch* p, bool fAddRef = true) {
        vt = VT_DISPATCH;
        pdispVal = p;
        if (p && fAddRef)
            p->AddRef();
    }
    _variant_t(IUnknown* p, bool fAddRef = true) {
        vt = VT_UNKNOWN;
        punkVal = p;
        if (p && fAddRef)
            p->AddRef();
    }
    ~_variant_t() { ::VariantClear(this); }

    // VariantCopy clears the destination before copying into it.
    _variant_t& operator=(const _variant_t& var) {
        if (this != &var)
            Check(::VariantCopy(this, &var));
        return *this;
    }
    _variant_t& operator=(const VARIANT& var) {
        if (static_cast<const VARIANT*>(this) != &var)
            Check(::VariantCopy(this, &var));
        return *this;
    }
    // The new value is built before this one is cleared, so a throwing conversion leaves this
    // object unchanged. Its bits are then taken, and made is emptied so its destructor frees
    // nothing.
    template <class V>
    requires std::is_constructible_v<_variant_t, V> _variant_t& operator=(V value) {
        _variant_t made(value);
        Clear();
        std::memcpy(static_cast<VARIANT*>(this), static_cast<VARIANT*>(&made), sizeof(VARIANT));
        made.vt = VT_EMPTY;
        return *this;
    }

    void Clear() { Check(::VariantClear(this)); }
    // Converts in place (or from pSrc); raises a _com_error when the value cannot be converted.
    void ChangeType(VARTYPE vartype, const _variant_t* pSrc = nullptr) {
        const VARIANT* src = pSrc ? static_cast<const VARIANT*>(pSrc) : this;
        // Converting in place to the type already held is skipped.
        if (!(src == this && vt == vartype))
            Check(::VariantChangeType(this, src, 0, vartype));
    }
    void Attach(VARIANT& var) {
        Clear();
        std::memcpy(static_cast<VARIANT*>(this), &var, sizeof(VARIANT));
        var.vt = VT_EMPTY;
    }
    // The caller receives ownership of the contents, and this object is left empty.
    VARIANT Detach() {
        VARIANT var;
        std::memcpy(&var, static_cast<VARIANT*>(this), sizeof(VARIANT));
        vt = VT_EMPTY;
        return var;
    }
    VARIANT& GetVARIANT() noexcept { return *this; }
    // Clears the current value so that a callee writing a new VARIANT into it does not leak the
    // old one.
    VARIANT* GetAddress() {
        Clear();
        return this;
    }

    // Extraction: the value converted to the type, raising a _com_error when it cannot be.
    operator short() const { return As(VT_I2).iVal; }
    // Each extraction converts a copy and leaves this object unchanged. For example, a VT_BSTR
    // holding "42" extracts as the LONG 42.
    operator LONG() const { return As(VT_I4).lVal; }
    operator ULONG() const { return As(VT_UI4).ulVal; }
    operator LONGLONG() const { return As(VT_I8).llVal; }
    operator BYTE() const { return As(VT_UI1).bVal; }
    operator double() const { return As(VT_R8).dblVal; }
    operator bool() const { return As(VT_BOOL).boolVal != VARIANT_FALSE; }
    // A string is copied directly. Any other type is first converted to VT_BSTR.
    operator _bstr_t() const {
        if (vt == VT_BSTR)
            return _bstr_t(bstrVal, true);
        _variant_t copy = As(VT_BSTR);
        return _bstr_t(copy.bstrVal, true);
    }

private:
    static void Check(HRESULT hr) {
        if (FAILED(hr))
            _com_issue_error(hr);
    }
    // Converts into a fresh variant and raises when VariantChangeType fails.
    _variant_t As(VARTYPE type) const {
        _variant_t result;
        Check(::VariantChangeType(&result, this, 0, type));
        return result;
    }
};

// A null pointer leaves m_str null.
inline _bstr_t::_bstr_t(const char* s) {
    if (!s)
        return;
    // The length of -1 makes needed count the terminator. If conversion fails, needed is 0 and
    // wide holds one L'\0', giving an allocated empty string.
    int needed = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    std::wstring wide(needed > 0 ? size_t(needed) : 1, L'\0');
    if (needed > 0)
        MultiByteToWideChar(CP_ACP, 0, s, -1, wide.data(), needed);
    // wcslen drops the terminator from the BSTR's length.
    m_str = Allocate(wide.c_str(), std::wcslen(wide.c_str()));
}

inline _bstr_t::_bstr_t(const _variant_t& var) {
    // The converted string is detached rather than copied a second time.
    _bstr_t converted = var.operator _bstr_t();
    m_str = converted.Detach();
}

inline _bstr_t& _bstr_t::operator=(const _variant_t& var) {
    return *this = _bstr_t(var);
}
