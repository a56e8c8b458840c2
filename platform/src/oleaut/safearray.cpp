// SAFEARRAY: descriptor, data, lock count and the copying rules of BSTR, VARIANT and interface elements.
// As on Windows, the bounds are stored in reverse order of their dimensions (rgsabound[0] is the right-most,
// fastest-varying dimension), and the element type is kept in the 16 bytes before the descriptor.
#include "oleaut/oleaut_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The 16 bytes sit in the same allocation as the descriptor, so the descriptor handed out is block
// + kHeader, and SafeArrayDestroy must step back by kHeader to free the block.
constexpr size_t kHeader = 16; // room for the element type (or an IID) before the descriptor

// An element type is accepted only when its size is known, and that size becomes cbElements.
bool ValidElementType(VARTYPE vt) {
    return qvp::VariantElementSize(vt) != 0;
}

// Product of the counts of all dimensions; a dimension with zero elements makes it 0. For example,
// counts 3 and 4 give 12.
size_t ElementCount(const SAFEARRAY* psa) {
    size_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i)
        n *= psa->rgsabound[i].cElements;
    return n;
}

// True when the array's data stays within 1 TB and what the address space can hold; the count is taken
// dimension by dimension, so that no product of bounds wraps around.
bool FitsInMemory(const SAFEARRAY* psa) {
    // The limit is the smaller of 2^40 bytes and SIZE_MAX, so on a 32-bit target it is the address
    // space that bounds the data.
    constexpr std::uint64_t kMaxBytes = std::min<std::uint64_t>(std::uint64_t(1) << 40, SIZE_MAX);
    std::uint64_t bytes = std::max<ULONG>(psa->cbElements, 1);
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const ULONG count = psa->rgsabound[i].cElements;
        // Dividing before multiplying keeps bytes within range. With 16-byte elements and two
        // dimensions of 2^20, bytes is 2^24 after the first, and 2^24 > 2^40 / 2^20 rejects the
        // second. A zero count skips the test and makes the size 0.
        if (count && bytes > kMaxBytes / count)
            return false;
        bytes *= count;
    }
    return true;
}

// Reads the first two bytes of the DWORD that SafeArrayCreate wrote just before the descriptor; on
// a little-endian machine these hold the VARTYPE.
VARTYPE StoredType(const SAFEARRAY* psa) {
    VARTYPE vt;
    std::memcpy(&vt, reinterpret_cast<const BYTE*>(psa) - sizeof(DWORD), sizeof(vt));
    return vt;
}

// BSTR, VARIANT and plain types record their VARTYPE. Interface arrays set FADF_HAVEIID instead,
// so SafeArrayGetVartype derives their type from the FADF_DISPATCH or FADF_UNKNOWN flag.
USHORT FeaturesFor(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR:
        return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN:
        return FADF_HAVEIID | FADF_UNKNOWN;
    case VT_DISPATCH:
        return FADF_HAVEIID | FADF_DISPATCH;
    case VT_VARIANT:
        return FADF_HAVEVARTYPE | FADF_VARIANT;
    default:
        return FADF_HAVEVARTYPE;
    }
}

// Address of an element, or null when an index lies outside its dimension. rgIndices[i] belongs to
// rgsabound[i].
BYTE* ElementAt(SAFEARRAY* psa, const LONG* rgIndices) {
    // rgsabound[0] varies fastest, and each dimension's stride is the product of the counts before
    // it. With bounds {4, lLbound 0} at [0] and {3, lLbound 1} at [1], indices {2, 2} give rel 2
    // and 1, so offset = 2 + 1 * 4 = 6.
    size_t offset = 0;
    size_t stride = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const SAFEARRAYBOUND& b = psa->rgsabound[i];
        // Widening to long long keeps an index minus a negative lower bound from overflowing LONG.
        const long long rel = static_cast<long long>(rgIndices[i]) - b.lLbound;
        if (rel < 0 || rel >= static_cast<long long>(b.cElements))
            return nullptr;
        offset += static_cast<size_t>(rel) * stride;
        stride *= b.cElements;
    }
    return static_cast<BYTE*>(psa->pvData) + offset * psa->cbElements;
}

// Frees what each element owns, but not the data block, and nulls the freed BSTR and interface
// slots. Elements still zero-filled from calloc hold null pointers or VT_EMPTY variants, so they
// release to nothing.
void ReleaseElements(SAFEARRAY* psa) {
    if (!psa->pvData)
        return;
    const size_t n = ElementCount(psa);
    auto* data = static_cast<BYTE*>(psa->pvData);
    for (size_t i = 0; i < n; ++i) {
        BYTE* e = data + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            BSTR* p = reinterpret_cast<BSTR*>(e);
            SysFreeString(*p);
            *p = nullptr;
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown** p = reinterpret_cast<IUnknown**>(e);
            if (*p)
                (*p)->Release();
            *p = nullptr;
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(reinterpret_cast<VARIANT*>(e));
        }
    }
}

} // namespace

extern "C" {

// cDims is capped at 0xFFFF because the descriptor stores it in a USHORT. An element type without
// a known size is refused, and so is a null bounds array.
SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (cDims == 0 || cDims > 0xFFFF || !rgsabound || !ValidElementType(vt))
        return nullptr;
    // SAFEARRAY already contains one bound, so only cDims - 1 more are added.
    const size_t descriptor = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    // calloc zeroes the header and the descriptor, leaving cLocks at 0 and pvData null until the
    // data is allocated.
    auto* block = static_cast<BYTE*>(std::calloc(1, kHeader + descriptor));
    if (!block)
        return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
    const DWORD stored = vt;
    // The type goes in the last four bytes of the header, which is where StoredType reads it.
    std::memcpy(block + kHeader - sizeof(DWORD), &stored, sizeof(stored));
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesFor(vt);
    psa->cbElements = qvp::VariantElementSize(vt);
    // The caller's bounds are reversed: its first, left-most dimension lands in the last slot of
    // rgsabound.
    for (UINT i = 0; i < cDims; ++i)
        psa->rgsabound[i] = rgsabound[cDims - 1 - i];
    // The size check needs cbElements and the bounds filled in, and it must pass before any data
    // is allocated.
    if (!FitsInMemory(psa)) {
        std::free(block);
        return nullptr;
    }
    const size_t n = ElementCount(psa);
    // A zero-element array still gets one element's worth of memory, so a null pvData here can
    // only mean the allocation failed.
    psa->pvData = std::calloc(n ? n : 1, psa->cbElements);
    if (!psa->pvData) {
        std::free(block);
        return nullptr;
    }
    return psa;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

// A null array counts as destroyed. A locked array is refused and left untouched.
HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa)
        return S_OK;
    if (psa->cLocks)
        return DISP_E_ARRAYISLOCKED;
    ReleaseElements(psa);
    std::free(psa->pvData);
    std::free(reinterpret_cast<BYTE*>(psa) - kHeader);
    return S_OK;
}

HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    // The count is capped at 0xFFFF; an increment that passes the cap is undone. The atomic
    // operations keep concurrent Lock and Unlock calls from losing updates.
    if (__atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL) > 0xFFFF) {
        __atomic_sub_fetch(&psa->cLocks, 1, __ATOMIC_ACQ_REL);
        return E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa)
        return E_INVALIDARG;
    // The count is decremented only while it is above zero, so it never wraps. A failed exchange
    // reloads cur, and the zero check runs again.
    ULONG cur = __atomic_load_n(&psa->cLocks, __ATOMIC_ACQUIRE);
    do {
        if (cur == 0)
            return E_UNEXPECTED;
    } while (
        !__atomic_compare_exchange_n(&psa->cLocks, &cur, cur - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    return S_OK;
}

// Each successful call must be paired with SafeArrayUnaccessData, because the array stays locked,
// and so cannot be destroyed, until then. On failure *ppvData is null.
HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData)
        return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

// Copies an element out under its ownership rules: a new BSTR the caller frees, an AddRef'd
// interface, a deep-copied VARIANT, or raw bytes for other types. The lock held during the copy
// makes SafeArrayDestroy refuse the array meanwhile.
HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv)
        return E_INVALIDARG;
    BYTE* e = ElementAt(psa, rgIndices);
    if (!e)
        return DISP_E_BADINDEX;
    HRESULT hr = S_OK;
    SafeArrayLock(psa);
    if (psa->fFeatures & FADF_BSTR) {
        BSTR src = *reinterpret_cast<BSTR*>(e);
        BSTR copy = nullptr;
        if (src) {
            // Copying by byte length keeps embedded nulls and odd byte counts.
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
            if (!copy)
                hr = E_OUTOFMEMORY;
        }
        // On allocation failure the caller's BSTR slot is left as it was.
        if (SUCCEEDED(hr))
            *static_cast<BSTR*>(pv) = copy;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* p = *reinterpret_cast<IUnknown**>(e);
        if (p)
            p->AddRef();
        *static_cast<IUnknown**>(pv) = p;
    } else if (psa->fFeatures & FADF_VARIANT) {
        // pv is initialised first so that VariantCopy does not clear whatever the caller's memory
        // held.
        VariantInit(static_cast<VARIANT*>(pv));
        hr = VariantCopy(static_cast<VARIANT*>(pv), reinterpret_cast<VARIANT*>(e));
    } else {
        std::memcpy(pv, e, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

// The slot's old value is freed only after the new copy exists, so a failed allocation leaves the
// element unchanged. A null pv stores a null BSTR or a null interface, but is refused for VARIANT
// and plain elements.
HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices)
        return E_INVALIDARG;
    BYTE* e = ElementAt(psa, rgIndices);
    if (!e)
        return DISP_E_BADINDEX;
    HRESULT hr = S_OK;
    SafeArrayLock(psa);
    if (psa->fFeatures & FADF_BSTR) {
        BSTR src = static_cast<BSTR>(pv);
        BSTR copy = nullptr;
        if (src) {
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src));
            if (!copy)
                hr = E_OUTOFMEMORY;
        }
        if (SUCCEEDED(hr)) {
            BSTR* slot = reinterpret_cast<BSTR*>(e);
            SysFreeString(*slot);
            *slot = copy;
        }
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* p = static_cast<IUnknown*>(pv);
        // The new pointer is AddRef'd before the old one is released, so storing the pointer
        // already in the slot never drops its count to zero.
        if (p)
            p->AddRef();
        IUnknown** slot = reinterpret_cast<IUnknown**>(e);
        if (*slot)
            (*slot)->Release();
        *slot = p;
    } else if (psa->fFeatures & FADF_VARIANT) {
        if (!pv)
            hr = E_INVALIDARG;
        else
            hr = VariantCopy(reinterpret_cast<VARIANT*>(e), static_cast<VARIANT*>(pv));
    } else if (!pv) {
        hr = E_INVALIDARG;
    } else {
        std::memcpy(e, pv, psa->cbElements);
    }
    SafeArrayUnlock(psa);
    return hr;
}

// nDim counts from 1 at the left-most dimension. Because the bounds are stored reversed, it lives
// at cDims - nDim; for example, with three dimensions, nDim 1 reads rgsabound[2].
HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound)
        return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound)
        return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims)
        return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
    return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt)
        return E_INVALIDARG;
    if (psa->fFeatures & FADF_HAVEVARTYPE)
        *pvt = StoredType(psa);
    else if (psa->fFeatures & FADF_DISPATCH)
        *pvt = VT_DISPATCH;
    else if (psa->fFeatures & FADF_UNKNOWN)
        *pvt = VT_UNKNOWN;
    else
        return E_INVALIDARG;
    return S_OK;
}

// Builds an array with the same type and bounds, then copies each element under the same ownership
// rules as SafeArrayGetElement. A failure destroys the partial copy and leaves *ppsaOut null. A
// null source gives a null copy and S_OK.
HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa)
        return S_OK;
    VARTYPE vt;
    if (FAILED(SafeArrayGetVartype(psa, &vt)))
        return E_INVALIDARG;
    // The stored bounds are turned back into caller order, because SafeArrayCreate reverses them
    // again.
    SAFEARRAYBOUND bounds[64];
    if (psa->cDims > 64)
        return E_INVALIDARG;
    for (USHORT i = 0; i < psa->cDims; ++i)
        bounds[i] = psa->rgsabound[psa->cDims - 1 - i];
    SAFEARRAY* out = SafeArrayCreate(vt, psa->cDims, bounds);
    if (!out)
        return E_OUTOFMEMORY;
    // The new array's data is zero-filled, so a null BSTR in the source needs no write and stays
    // null in the copy.
    const size_t n = ElementCount(psa);
    auto* src = static_cast<BYTE*>(psa->pvData);
    auto* dst = static_cast<BYTE*>(out->pvData);
    for (size_t i = 0; i < n; ++i) {
        BYTE* s = src + i * psa->cbElements;
        BYTE* d = dst + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            BSTR b = *reinterpret_cast<BSTR*>(s);
            if (b) {
                BSTR copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
                if (!copy) {
                    SafeArrayDestroy(out);
                    return E_OUTOFMEMORY;
                }
                *reinterpret_cast<BSTR*>(d) = copy;
            }
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* p = *reinterpret_cast<IUnknown**>(s);
            if (p)
                p->AddRef();
            *reinterpret_cast<IUnknown**>(d) = p;
        } else if (psa->fFeatures & FADF_VARIANT) {
            HRESULT hr = VariantCopy(reinterpret_cast<VARIANT*>(d), reinterpret_cast<VARIANT*>(s));
            if (FAILED(hr)) {
                SafeArrayDestroy(out);
                return hr;
            }
        } else {
            std::memcpy(d, s, psa->cbElements);
        }
    }
    *ppsaOut = out;
    return S_OK;
}

} // extern "C"
