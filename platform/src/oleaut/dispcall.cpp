// DispCallFunc: a call of a vtable slot or a function address with arguments given as VARIANTs, made through
// libffi so that any signature of automation types is called by the platform's own calling convention.
#include "oleaut/dispcall.h"

#include <oleauto.h>

#include <cstring>
#include <vector>

namespace qvp {

ffi_type* VariantFfiType() {
    // A VARIANT by value: passed as the aggregate it is (its size in pointer-size words).
    static ffi_type* elements[sizeof(VARIANT) / sizeof(void*) + 1] = {};
    static ffi_type type = [] {
        ffi_type t{};
        t.type = FFI_TYPE_STRUCT;
        for (size_t i = 0; i < sizeof(VARIANT) / sizeof(void*); ++i)
            elements[i] = sizeof(void*) == 8 ? &ffi_type_uint64 : &ffi_type_uint32;
        t.elements = elements;
        return t;
    }();
    static_assert(sizeof(VARIANT) % sizeof(void*) == 0);
    return &type;
}

ffi_type* FfiTypeOf(VARTYPE vt) {
    if (vt & (VT_BYREF | VT_ARRAY))
        return &ffi_type_pointer;
    switch (vt) {
    case VT_I1:
        return &ffi_type_sint8;
    case VT_UI1:
        return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL:
        return &ffi_type_sint16;
    case VT_UI2:
        return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT:
        return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT:
        return &ffi_type_uint32;
    case VT_I8:
    case VT_CY:
        return &ffi_type_sint64;
    case VT_UI8:
        return &ffi_type_uint64;
    case VT_R4:
        return &ffi_type_float;
    case VT_R8:
    case VT_DATE:
        return &ffi_type_double;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
    case VT_PTR:
    case VT_SAFEARRAY:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_INT_PTR:
    case VT_UINT_PTR:
        return &ffi_type_pointer;
    case VT_VARIANT:
        return VariantFfiType();
    case VT_EMPTY:
    case VT_VOID:
        return &ffi_type_void;
    default:
        return nullptr;
    }
}

bool FfiAbiOf(CALLCONV cc, ffi_abi& abi) {
    // This platform's methods and exported functions use the C convention of its target; Windows' stdcall
    // and cdecl both name it (the 64-bit convention is one).
    switch (cc) {
    case CC_CDECL:
    case CC_STDCALL:
        abi = FFI_DEFAULT_ABI;
        return true;
    default:
        return false;
    }
}

} // namespace qvp

extern "C" HRESULT WINAPI DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn,
                                       UINT cActuals, VARTYPE* prgvt, VARIANTARG** prgpvarg,
                                       VARIANT* pvargResult) {
    if (cActuals && (!prgvt || !prgpvarg))
        return E_INVALIDARG;
    if (vtReturn != VT_EMPTY && vtReturn != VT_VOID && !pvargResult)
        return E_INVALIDARG;
    ffi_abi abi;
    if (!qvp::FfiAbiOf(cc, abi))
        return E_INVALIDARG;
    void* function = nullptr;
    if (pvInstance) {
        if (oVft % sizeof(void*) != 0)
            return E_INVALIDARG;
        void* const* vtable = *static_cast<void* const* const*>(pvInstance);
        function = vtable[oVft / sizeof(void*)];
    } else {
        function = reinterpret_cast<void*>(oVft);
    }
    if (!function)
        return E_INVALIDARG;
    const UINT count = cActuals + (pvInstance ? 1 : 0);
    std::vector<ffi_type*> types;
    std::vector<void*> values;
    types.reserve(count);
    values.reserve(count);
    if (pvInstance) {
        types.push_back(&ffi_type_pointer);
        values.push_back(&pvInstance);
    }
    for (UINT i = 0; i < cActuals; ++i) {
        const VARTYPE vt = prgvt[i];
        ffi_type* type = qvp::FfiTypeOf(vt);
        if (!type || type == &ffi_type_void || !prgpvarg[i])
            return DISP_E_BADVARTYPE;
        types.push_back(type);
        // A VARIANT by value is the whole VARIANT given; any other value is its part of the union.
        values.push_back(vt == VT_VARIANT ? static_cast<void*>(prgpvarg[i])
                                          : static_cast<void*>(&prgpvarg[i]->llVal));
    }
    ffi_type* returnType = qvp::FfiTypeOf(vtReturn);
    if (!returnType || vtReturn == VT_VARIANT)
        return DISP_E_BADVARTYPE; // a VARIANT comes back through a pointer, never as a return value
    ffi_cif cif;
    if (ffi_prep_cif(&cif, abi, count, returnType, types.data()) != FFI_OK)
        return E_INVALIDARG;
    // Room for the largest scalar, widened to the register size as libffi returns small integers.
    alignas(16) unsigned char returned[16] = {};
    ffi_call(&cif, FFI_FN(function), returned, values.data());
    if (returnType == &ffi_type_void) {
        if (pvargResult)
            VariantInit(pvargResult);
        return S_OK;
    }
    VariantInit(pvargResult);
    pvargResult->vt = vtReturn;
    switch (returnType->size) {
    case 1: {
        const ffi_arg wide = *reinterpret_cast<ffi_arg*>(returned);
        pvargResult->bVal = static_cast<BYTE>(wide);
        break;
    }
    case 2: {
        const ffi_arg wide = *reinterpret_cast<ffi_arg*>(returned);
        pvargResult->iVal = static_cast<SHORT>(wide);
        break;
    }
    case 4:
        if (returnType == &ffi_type_float) {
            std::memcpy(&pvargResult->fltVal, returned, 4);
        } else {
            const ffi_arg wide = *reinterpret_cast<ffi_arg*>(returned);
            pvargResult->lVal = static_cast<LONG>(wide);
        }
        break;
    default:
        std::memcpy(&pvargResult->llVal, returned, returnType->size);
        break;
    }
    return S_OK;
}
