// VARIANT: initialisation, clearing, copying, the type conversions of the system and comparison.
#include "oleaut/oleaut_internal.h"

#include <cmath>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string>

namespace qvp {

// Returns the byte size of one element of a base type, or 0 for any type it does not list; callers
// treat 0 as "no fixed-size storage". VT_INT and VT_UINT count as 4 bytes, and the pointer-held
// types (BSTR, interfaces, pointer-sized integers) take the size of a pointer.
ULONG VariantElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        return 4;
    case VT_R8:
    case VT_DATE:
    case VT_CY:
    case VT_I8:
    case VT_UI8:
        return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_INT_PTR:
    case VT_UINT_PTR:
        return sizeof(void*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    case VT_DECIMAL:
        return sizeof(DECIMAL);
    default:
        return 0;
    }
}

} // namespace qvp

namespace {

// VT_BSTR, VT_UNKNOWN and VT_DISPATCH also pass here, because their element size is nonzero. Only
// VT_VARIANT is excluded from the size test, since a bare VARIANT cannot sit in another VARIANT's
// union.
bool IsScalarType(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_ERROR || vt == VT_DECIMAL || vt == VT_CY ||
           (vt != VT_VARIANT && qvp::VariantElementSize(vt) != 0);
}

// Any bit outside the type mask, VT_ARRAY and VT_BYREF makes the type invalid. An array needs an
// element type with a size, so VT_ARRAY|VT_EMPTY fails while VT_ARRAY|VT_VARIANT passes.
bool IsValidType(VARTYPE vt) {
    if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF))
        return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (vt & VT_ARRAY)
        return qvp::VariantElementSize(base) != 0;
    // A bare VT_VARIANT is accepted only by reference, as a pointer to another VARIANT.
    if (base == VT_VARIANT)
        return (vt & VT_BYREF) != 0;
    return IsScalarType(base);
}

// A scalar value on its way from one type to another.
struct Number {
    // Selects which of s, u or r holds the value. Signed is the default, so ToNumber's signed
    // cases depend on being handed a freshly constructed Number.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    long long s = 0;
    unsigned long long u = 0;
    double r = 0;
    // Set only for VT_BOOL sources, so ToUnsigned keeps VARIANT_TRUE's bits instead of rejecting
    // -1 as negative.
    bool fromBool = false;
};

// Strips leading and trailing blanks. Only the first n characters are read, so a BSTR with
// embedded nulls is taken at its full length.
std::wstring Trim(const wchar_t* p, size_t n) {
    size_t b = 0, e = n;
    while (b < e && std::iswspace(p[b]))
        ++b;
    while (e > b && std::iswspace(p[e - 1]))
        --e;
    return std::wstring(p + b, e - b);
}

// Compares case-insensitively one character at a time with towlower; differing lengths are unequal
// at once.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    size_t n = std::wcslen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    return true;
}

// Reads decimal text: [sign] digits [. digits] [e [sign] digits], blanks around it allowed.
HRESULT ParseNumber(BSTR text, Number& out) {
    // A null BSTR is read as empty text, which then fails below as having no digits.
    const std::wstring t = Trim(text ? text : L"", SysStringLen(text));
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == L'+' || t[i] == L'-'))
        negative = t[i++] == L'-';
    const size_t digitsStart = i;
    while (i < t.size() && std::iswdigit(t[i]))
        ++i;
    size_t intDigits = i - digitsStart;
    bool real = false;
    size_t fracDigits = 0;
    if (i < t.size() && t[i] == L'.') {
        real = true;
        ++i;
        const size_t f = i;
        while (i < t.size() && std::iswdigit(t[i]))
            ++i;
        fracDigits = i - f;
    }
    // A lone sign or "." has no digits and is rejected. "5." and ".5" are accepted as reals.
    if (intDigits + fracDigits == 0)
        return DISP_E_TYPEMISMATCH;
    if (i < t.size() && (t[i] == L'e' || t[i] == L'E')) {
        real = true;
        ++i;
        if (i < t.size() && (t[i] == L'+' || t[i] == L'-'))
            ++i;
        const size_t e = i;
        while (i < t.size() && std::iswdigit(t[i]))
            ++i;
        // An exponent marker needs at least one digit, so "1e" and "1e+" are mismatches.
        if (i == e)
            return DISP_E_TYPEMISMATCH;
    }
    if (i != t.size())
        return DISP_E_TYPEMISMATCH;
    // Text with no '.' or exponent is first tried as an exact integer, so large values such as
    // "18446744073709551615" keep every digit instead of passing through a double.
    if (!real) {
        unsigned long long v = 0;
        for (size_t k = digitsStart; k < digitsStart + intDigits; ++k) {
            const unsigned d = unsigned(t[k] - L'0');
            // Tests whether v * 10 + d would exceed the 64-bit maximum without computing it. If it
            // would, the text falls through to the real path; for example a 21-digit integer
            // becomes a double.
            if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) {
                real = true;
                break;
            }
            v = v * 10 + d;
        }
        if (!real) {
            if (negative) {
                // The magnitude 2^63 is the only negative value beyond LLONG_MAX that still fits.
                // It is mapped straight to LLONG_MIN because negating it as a long long would
                // overflow.
                if (v > 0x8000000000000000ull)
                    return DISP_E_OVERFLOW;
                out.kind = Number::Signed;
                out.s = v == 0x8000000000000000ull ? std::numeric_limits<long long>::min() : -(long long)v;
            } else {
                out.kind = Number::Unsigned;
                out.u = v;
            }
            return S_OK;
        }
    }
    out.kind = Number::Real;
    // wcstod reads the same trimmed text that was validated above; "1e400" gives infinity and is
    // reported as an overflow.
    out.r = std::wcstod(t.c_str(), nullptr);
    if (!std::isfinite(out.r))
        return DISP_E_OVERFLOW;
    return S_OK;
}

// Maps a VARIANT onto a Number. Booleans become -1 or 0, and VT_DATE is read as its plain double.
// Text is parsed, and VT_NULL, VT_CY, VT_DECIMAL, VT_ERROR and interfaces are mismatches.
HRESULT ToNumber(const VARIANT& v, Number& out) {
    switch (v.vt) {
    case VT_EMPTY:
        out.kind = Number::Signed;
        out.s = 0;
        return S_OK;
    case VT_I1:
        out.s = v.cVal;
        return S_OK;
    case VT_I2:
        out.s = v.iVal;
        return S_OK;
    case VT_I4:
        out.s = v.lVal;
        return S_OK;
    case VT_INT:
        out.s = v.intVal;
        return S_OK;
    case VT_I8:
        out.s = v.llVal;
        return S_OK;
    case VT_BOOL:
        out.s = v.boolVal ? -1 : 0;
        out.fromBool = true;
        return S_OK;
    case VT_UI1:
        out.kind = Number::Unsigned;
        out.u = v.bVal;
        return S_OK;
    case VT_UI2:
        out.kind = Number::Unsigned;
        out.u = v.uiVal;
        return S_OK;
    case VT_UI4:
        out.kind = Number::Unsigned;
        out.u = v.ulVal;
        return S_OK;
    case VT_UINT:
        out.kind = Number::Unsigned;
        out.u = v.uintVal;
        return S_OK;
    case VT_UI8:
        out.kind = Number::Unsigned;
        out.u = v.ullVal;
        return S_OK;
    case VT_R4:
        out.kind = Number::Real;
        out.r = v.fltVal;
        return S_OK;
    case VT_R8:
    case VT_DATE:
        out.kind = Number::Real;
        out.r = v.dblVal;
        return S_OK;
    case VT_BSTR:
        return ParseNumber(v.bstrVal, out);
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// Rounds half to even, as the automation conversions do.
double RoundEven(double x) {
    // Exact halves go to the nearest even whole number: 2.5 gives 2*round(1.25)=2, 3.5 gives
    // 2*round(1.75)=4, and -2.5 (floor -3, remainder 0.5) gives 2*round(-1.25)=-2. Every other
    // value uses ordinary rounding.
    return x - std::floor(x) == 0.5 ? 2.0 * std::round(x / 2.0) : std::round(x);
}

// Checks that a Number lies in [lo, hi] and returns it as a long long. Reals are rounded half to
// even first, so 127.5 becomes 128 and overflows VT_I1.
HRESULT ToSigned(const Number& n, long long lo, long long hi, long long& out) {
    if (n.kind == Number::Signed) {
        if (n.s < lo || n.s > hi)
            return DISP_E_OVERFLOW;
        out = n.s;
    } else if (n.kind == Number::Unsigned) {
        if (n.u > static_cast<unsigned long long>(hi))
            return DISP_E_OVERFLOW;
        out = static_cast<long long>(n.u);
    } else {
        const double r = RoundEven(n.r);
        // For the VT_I8 range, double(hi) rounds up to 2^63, so a rounded value of exactly 2^63
        // would pass the range test. The second test rejects it before the cast to long long. The
        // negated comparison also rejects NaN.
        if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi)) || r >= 9.2233720368547758e18)
            return DISP_E_OVERFLOW;
        out = static_cast<long long>(r);
    }
    return S_OK;
}

HRESULT ToUnsigned(const Number& n, unsigned long long hi, unsigned long long& out) {
    // VARIANT_TRUE is -1, so masking with hi gives 255 for VT_UI1 and 65535 for VT_UI2.
    if (n.fromBool) { // VARIANT_TRUE keeps its bits
        out = static_cast<unsigned long long>(n.s) & hi;
        return S_OK;
    }
    if (n.kind == Number::Signed) {
        if (n.s < 0 || static_cast<unsigned long long>(n.s) > hi)
            return DISP_E_OVERFLOW;
        out = static_cast<unsigned long long>(n.s);
    } else if (n.kind == Number::Unsigned) {
        if (n.u > hi)
            return DISP_E_OVERFLOW;
        out = n.u;
    } else {
        const double r = RoundEven(n.r);
        // Same guard as in ToSigned: double(hi) for the 64-bit range is 2^64, so the value 2^64 is
        // rejected explicitly.
        if (!(r >= 0 && r <= static_cast<double>(hi)) || r >= 1.8446744073709552e19)
            return DISP_E_OVERFLOW;
        out = static_cast<unsigned long long>(r);
    }
    return S_OK;
}

double ToDouble(const Number& n) {
    // Unsigned 64-bit values above 2^53 lose precision here.
    return n.kind == Number::Signed ? double(n.s) : n.kind == Number::Unsigned ? double(n.u) : n.r;
}

HRESULT ToText(const VARIANT& v, USHORT flags, BSTR& out) {
    std::wstring text;
    // VT_EMPTY leaves text empty and so yields an allocated zero-length BSTR.
    if (v.vt == VT_EMPTY) {
    } else if (v.vt == VT_BOOL) {
        // Either flag gives "True"/"False"; otherwise booleans print as the numbers -1 and 0.
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            text = v.boolVal ? L"True" : L"False";
        else
            text = v.boolVal ? L"-1" : L"0";
    } else if (v.vt == VT_DATE) {
        return DISP_E_TYPEMISMATCH; // dates as text are not used on this machine
    } else {
        Number n;
        HRESULT hr = ToNumber(v, n);
        if (FAILED(hr))
            return hr;
        if (n.kind == Number::Signed)
            text = std::to_wstring(n.s);
        else if (n.kind == Number::Unsigned)
            text = std::to_wstring(n.u);
        else {
            wchar_t buf[64];
            // %G with 7 significant digits for VT_R4 and 15 otherwise, so 0.1f prints as "0.1"
            // rather than its widened double digits.
            std::swprintf(buf, 64, L"%.*G", v.vt == VT_R4 ? 7 : 15, n.r);
            text = buf;
        }
    }
    out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return out ? S_OK : E_OUTOFMEMORY;
}

// Size of an integer type, 0 for any other type.
ULONG IntegerSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
        return qvp::VariantElementSize(vt);
    default:
        return 0;
    }
}

// Converts a scalar (never by reference, never an array) into `result`.
HRESULT ConvertScalar(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& result) {
    // result.vt is set only on success, so it stays VT_EMPTY on every failure path and the
    // caller's VariantClear on it is harmless.
    VariantInit(&result);
    if (src.vt == VT_NULL)
        return vt == VT_NULL ? (result.vt = VT_NULL, S_OK) : DISP_E_TYPEMISMATCH;
    switch (vt) {
    // Any non-null source converts to VT_EMPTY successfully, with nothing carried over.
    case VT_EMPTY:
        return S_OK;
    case VT_NULL:
        return DISP_E_TYPEMISMATCH;
    case VT_BSTR: {
        if (src.vt == VT_BSTR) {
            // Copying by byte length keeps embedded nulls and an odd byte count exactly.
            result.bstrVal =
                SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src.bstrVal), SysStringByteLen(src.bstrVal));
            if (!result.bstrVal)
                return E_OUTOFMEMORY;
        } else {
            HRESULT hr = ToText(src, flags, result.bstrVal);
            if (FAILED(hr))
                return hr;
        }
        result.vt = VT_BSTR;
        return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        // A null interface pointer survives only when the type is unchanged; a null VT_UNKNOWN
        // cannot become VT_DISPATCH.
        if (!src.punkVal)
            return vt == src.vt ? (result.vt = vt, S_OK) : DISP_E_TYPEMISMATCH;
        void* p = nullptr;
        // QueryInterface adds the reference that result now owns, so the result is independent of
        // the source.
        if (FAILED(src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p)))
            return DISP_E_TYPEMISMATCH;
        result.vt = vt;
        result.punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    default:
        break;
    }
    if (src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    // Between signed and unsigned integers of one size the bits carry over unchecked: VariantChangeType
    // reinterprets where VarI4FromUI4 and its kin would report an overflow.
    if (const ULONG size = IntegerSize(vt); size && size == IntegerSize(src.vt)) {
        // Zeroing first leaves the union's unused upper bytes clear after a narrower copy.
        result.llVal = 0;
        __builtin_memcpy(&result.llVal, &src.llVal, size);
        result.vt = vt;
        return S_OK;
    }
    Number n;
    // The words True, False, #TRUE# and #FALSE# are matched in any case. Other text falls through
    // to number parsing, so "2" gives VARIANT_TRUE and "abc" a mismatch.
    if (vt == VT_BOOL && src.vt == VT_BSTR) {
        const std::wstring t = Trim(src.bstrVal ? src.bstrVal : L"", SysStringLen(src.bstrVal));
        if (EqualsNoCase(t, L"True") || EqualsNoCase(t, L"#TRUE#")) {
            result.vt = VT_BOOL;
            result.boolVal = VARIANT_TRUE;
            return S_OK;
        }
        if (EqualsNoCase(t, L"False") || EqualsNoCase(t, L"#FALSE#")) {
            result.vt = VT_BOOL;
            result.boolVal = VARIANT_FALSE;
            return S_OK;
        }
    }
    HRESULT hr = ToNumber(src, n);
    if (FAILED(hr))
        return hr;
    long long s = 0;
    unsigned long long u = 0;
    switch (vt) {
    case VT_I1:
        // Each case stores even when hr failed (s or u is still 0). The failure is returned after
        // the switch, before result.vt is set.
        hr = ToSigned(n, -128, 127, s);
        result.cVal = static_cast<CHAR>(s);
        break;
    case VT_I2:
        hr = ToSigned(n, -32768, 32767, s);
        result.iVal = static_cast<SHORT>(s);
        break;
    case VT_I4:
    case VT_INT:
        hr = ToSigned(n, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max(), s);
        result.lVal = static_cast<LONG>(s);
        break;
    case VT_I8:
        hr = ToSigned(n, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), s);
        result.llVal = s;
        break;
    case VT_UI1:
        hr = ToUnsigned(n, 0xFF, u);
        result.bVal = static_cast<BYTE>(u);
        break;
    case VT_UI2:
        hr = ToUnsigned(n, 0xFFFF, u);
        result.uiVal = static_cast<USHORT>(u);
        break;
    case VT_UI4:
    case VT_UINT:
        hr = ToUnsigned(n, 0xFFFFFFFFull, u);
        result.ulVal = static_cast<ULONG>(u);
        break;
    case VT_UI8:
        hr = ToUnsigned(n, std::numeric_limits<unsigned long long>::max(), u);
        result.ullVal = u;
        break;
    case VT_BOOL:
        // Any nonzero value is true, including 0.4, which is not rounded first.
        result.boolVal = ToDouble(n) != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_R4: {
        const double d = ToDouble(n);
        // Values beyond the float range overflow. Values that are too small in magnitude quietly
        // become 0 or denormals.
        if (std::fabs(d) > std::numeric_limits<float>::max())
            return DISP_E_OVERFLOW;
        result.fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8:
    case VT_DATE:
        result.dblVal = ToDouble(n);
        break;
    // VT_CY, VT_DECIMAL, VT_ERROR and the remaining types have no numeric conversion here.
    default:
        return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr))
        return hr;
    result.vt = vt;
    return S_OK;
}

// A byte vector (VT_ARRAY | VT_UI1) becomes a BSTR holding its bytes, and a BSTR a byte vector holding
// the BSTR's bytes; any other array converts only to its own type.
HRESULT ConvertArray(const VARIANT& src, VARTYPE vt, VARIANT& result) {
    constexpr VARTYPE kBytes = VT_ARRAY | VT_UI1;
    // Equal types, including equal array types, go through VariantCopy, which deep-copies the
    // SAFEARRAY.
    if (src.vt == vt)
        return VariantCopy(&result, &src);
    if (src.vt == kBytes && vt == VT_BSTR) {
        const SAFEARRAY* psa = src.parray;
        // Only a one-dimensional vector is accepted. Its lower bound is ignored and cElements
        // bytes are copied from pvData.
        if (!psa || psa->cDims != 1)
            return E_INVALIDARG;
        const ULONG n = psa->rgsabound[0].cElements;
        result.bstrVal = SysAllocStringByteLen(static_cast<LPCSTR>(psa->pvData), n);
        if (!result.bstrVal)
            return E_OUTOFMEMORY;
        result.vt = VT_BSTR;
        return S_OK;
    }
    if (src.vt == VT_BSTR && vt == kBytes) {
        // The vector gets one element per byte of the string: the two-character BSTR "AB" becomes
        // a 4-element vector with lower bound 0.
        const UINT n = SysStringByteLen(src.bstrVal);
        SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, n);
        if (!psa)
            return E_OUTOFMEMORY;
        if (n)
            __builtin_memcpy(psa->pvData, src.bstrVal, n);
        result.parray = psa;
        result.vt = kBytes;
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

// A shallow VARIANT holding what a by-reference VARIANT points at.
HRESULT Dereference(const VARIANT& v, VARIANT& out) {
    // The output never owns anything: it aliases the source's BSTR, interface or array. Callers
    // copy it and must not clear it.
    if (!(v.vt & VT_BYREF)) {
        out = v;
        return S_OK;
    }
    if (!v.byref)
        return E_INVALIDARG;
    const VARTYPE base = v.vt & ~VT_BYREF;
    // A reference to a VARIANT is followed recursively, so that VARIANT's own by-reference value
    // is resolved too.
    if (base == VT_VARIANT)
        return Dereference(*v.pvarVal, out);
    out = VARIANT{};
    out.vt = base;
    if (base & VT_ARRAY) {
        out.parray = *v.pparray;
        return S_OK;
    }
    const ULONG size = qvp::VariantElementSize(base);
    if (!size)
        return DISP_E_BADVARTYPE;
    // The pointed-at value is copied into the start of the union. For BSTR and interface types
    // that is just the pointer.
    __builtin_memcpy(&out.llVal, v.byref, size);
    return S_OK;
}

// Compares UTF-16 code units in order, lowering both sides only when case is ignored; when one
// text is a prefix of the other, the shorter is less, so "ab" < "abc". A null BSTR has length 0
// and equals an empty one.
int CompareText(BSTR a, BSTR b, bool ignoreCase) {
    const UINT na = SysStringLen(a), nb = SysStringLen(b);
    for (UINT i = 0; i < na && i < nb; ++i) {
        wint_t ca = a[i], cb = b[i];
        if (ignoreCase) {
            ca = std::towlower(ca);
            cb = std::towlower(cb);
        }
        if (ca != cb)
            return ca < cb ? VARCMP_LT : VARCMP_GT;
    }
    return na == nb ? VARCMP_EQ : na < nb ? VARCMP_LT : VARCMP_GT;
}

} // namespace

extern "C" {

// Only the tag and reserved words are reset; the value union is left as it was.
void WINAPI VariantInit(VARIANTARG* pvarg) {
    if (pvarg) {
        pvarg->vt = VT_EMPTY;
        pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    }
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
    if (!pvarg)
        return E_INVALIDARG;
    const VARTYPE vt = pvarg->vt;
    // A by-reference VARIANT owns nothing, so only its tag and value are reset.
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            // An array tag carrying any bit besides VT_ARRAY and the base type is rejected, and
            // the VARIANT is left untouched.
            if (vt & ~(VT_ARRAY | VT_TYPEMASK))
                return DISP_E_BADVARTYPE;
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr))
                return hr;
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (pvarg->punkVal)
                pvarg->punkVal->Release();
        } else if (!IsScalarType(vt)) {
            // An unknown type returns before the reset, so the VARIANT keeps its contents.
            return DISP_E_BADVARTYPE;
        }
    }
    pvarg->vt = VT_EMPTY;
    // Zeroing the first 8 bytes of the union also clears pointer-sized values.
    pvarg->llVal = 0;
    return S_OK;
}

HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (!pvarDest || !pvargSrc)
        return E_INVALIDARG;
    // Copying into a temporary first leaves the destination unchanged when dereferencing or
    // copying fails.
    VARIANT shallow;
    HRESULT hr = Dereference(*pvargSrc, shallow);
    if (FAILED(hr))
        return hr;
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, &shallow);
    if (FAILED(hr))
        return hr;
    VariantClear(pvarDest);
    *pvarDest = copy;
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    // Copying a VARIANT onto itself is a no-op; otherwise the clear below would free the very data
    // to be copied.
    if (pvargDest == pvargSrc)
        return S_OK;
    const VARTYPE vt = pvargSrc->vt;
    // The source type is checked before the destination is cleared. Failures after the clear leave
    // the destination as VT_EMPTY.
    if (!(vt & VT_BYREF) && !(vt & VT_ARRAY) && !IsScalarType(vt))
        return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr))
        return hr;
    // The struct copy carries the tag and scalar bits. By-reference values keep only the pointer,
    // and a null BSTR or interface is copied as null.
    VARIANT copy = *pvargSrc;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr))
                return hr;
        } else if (vt == VT_BSTR && pvargSrc->bstrVal) {
            copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                 SysStringByteLen(pvargSrc->bstrVal));
            if (!copy.bstrVal)
                return E_OUTOFMEMORY;
        } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && pvargSrc->punkVal) {
            pvargSrc->punkVal->AddRef();
        }
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID, USHORT wFlags,
                                   VARTYPE vt) {
    if (!pvargDest || !pvarSrc)
        return E_INVALIDARG;
    // The target may not be by reference. Both tags must pass IsValidType, and the locale argument
    // is never used.
    if ((vt & VT_BYREF) || !IsValidType(vt) || !IsValidType(pvarSrc->vt))
        return DISP_E_BADVARTYPE;
    VARIANT src;
    HRESULT hr = Dereference(*pvarSrc, src);
    if (FAILED(hr))
        return hr;
    VARIANT result;
    VariantInit(&result);
    // Any conversion to or from an array goes to ConvertArray, so an array never converts to a
    // scalar other than BSTR.
    if ((src.vt & VT_ARRAY) || (vt & VT_ARRAY)) {
        hr = ConvertArray(src, vt, result);
    } else {
        hr = ConvertScalar(src, wFlags, vt, result);
    }
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // The result already owns its own copy of the data, so clearing the destination is safe even
    // when it is the source variant; this is how in-place conversion works.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                 VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

HRESULT WINAPI VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID, ULONG dwFlags) {
    // The locale is ignored and only NORM_IGNORECASE in dwFlags has an effect, giving an ordinal
    // comparison.
    return CompareText(bstrLeft, bstrRight, (dwFlags & NORM_IGNORECASE) != 0);
}

HRESULT WINAPI VarCmp(LPVARIANT pvarLeft, LPVARIANT pvarRight, LCID lcid, ULONG dwFlags) {
    if (!pvarLeft || !pvarRight)
        return E_INVALIDARG;
    VARIANT l, r;
    HRESULT hr = Dereference(*pvarLeft, l);
    if (SUCCEEDED(hr))
        hr = Dereference(*pvarRight, r);
    if (FAILED(hr))
        return hr;
    // VT_CY, VT_DECIMAL and VT_ERROR pass this check but fail in ToNumber below, so they also end
    // as mismatches.
    for (const VARIANT* v : {&l, &r})
        if ((v->vt & VT_ARRAY) || v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH || !IsScalarType(v->vt))
            return DISP_E_TYPEMISMATCH;
    // A null on either side gives VARCMP_NULL before any text or number rule is applied.
    if (l.vt == VT_NULL || r.vt == VT_NULL)
        return VARCMP_NULL;
    const bool lText = l.vt == VT_BSTR, rText = r.vt == VT_BSTR;
    if (lText || rText) {
        if (lText && rText)
            return VarBstrCmp(l.bstrVal, r.bstrVal, lcid, dwFlags);
        // Empty counts as the empty text; a number is less than any text.
        if (l.vt == VT_EMPTY)
            return VarBstrCmp(nullptr, r.bstrVal, lcid, dwFlags);
        if (r.vt == VT_EMPTY)
            return VarBstrCmp(l.bstrVal, nullptr, lcid, dwFlags);
        // Text is greater than any number, even one that parses as text: VT_I4 5 against "1" is
        // VARCMP_LT.
        return lText ? VARCMP_GT : VARCMP_LT;
    }
    Number a, b;
    if (FAILED(ToNumber(l, a)) || FAILED(ToNumber(r, b)))
        return DISP_E_TYPEMISMATCH;
    // Integers are compared without converting to double, so 64-bit values stay exact. Booleans
    // take part as -1 and 0, and VT_EMPTY as 0.
    if (a.kind != Number::Real && b.kind != Number::Real) {
        const bool aNeg = a.kind == Number::Signed && a.s < 0, bNeg = b.kind == Number::Signed && b.s < 0;
        // A negative and a non-negative value are ordered by sign alone: VT_I8 -1 against VT_UI8
        // 0xFFFFFFFFFFFFFFFF is VARCMP_LT.
        if (aNeg != bNeg)
            return aNeg ? VARCMP_LT : VARCMP_GT;
        // With equal signs the unsigned view keeps the order: -2 and -1 become 0xFF…FE and
        // 0xFF…FF, so -2 stays less.
        const unsigned long long x = a.kind == Number::Signed ? (unsigned long long)a.s : a.u;
        const unsigned long long y = b.kind == Number::Signed ? (unsigned long long)b.s : b.u;
        return x == y ? VARCMP_EQ : x < y ? VARCMP_LT : VARCMP_GT;
    }
    // A NaN makes both tests false and so compares as VARCMP_GT.
    const double x = ToDouble(a), y = ToDouble(b);
    return x == y ? VARCMP_EQ : x < y ? VARCMP_LT : VARCMP_GT;
}

} // extern "C"
