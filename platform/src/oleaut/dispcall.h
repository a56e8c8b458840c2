// The libffi description of automation types, shared by DispCallFunc and the proxies of the type-library
// marshaller.
#pragma once

#include <oaidl.h>

#include <ffi.h>

namespace qvp {

// The libffi type of a value of `vt` as a function takes it (VT_BYREF and VT_ARRAY types are pointers, a
// VARIANT is the aggregate); null for a type no automation function takes.
ffi_type* FfiTypeOf(VARTYPE vt);
// The libffi convention of a COM calling convention; false for one this platform has no functions of.
bool FfiAbiOf(CALLCONV cc, ffi_abi& abi);

} // namespace qvp
