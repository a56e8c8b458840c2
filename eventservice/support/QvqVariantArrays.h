// Byte and BSTR conversions to and from SAFEARRAY VARIANTs, and the hex dump of byte arrays.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <vector>

namespace QVVOSK::Common {

// A byte array VARIANT is VT_ARRAY|VT_UI1 with a one-dimensional SAFEARRAY.
HRESULT ByteArrayToVariant(const BYTE* bytes, ULONG count, VARIANT* out);
// *count: the buffer's capacity on entry, the number of bytes written on exit.
HRESULT VariantToByteArray(VARIANT* in, BYTE* buffer, ULONG* count);
HRESULT VariantArrayToVector(VARIANT* in, std::vector<BYTE>& out);
HRESULT VectorToVariantArray(const std::vector<BYTE>& in, VARIANT* out);
HRESULT BstrVectorToVariantArray(const std::vector<BSTR>& in, VARIANT* out);

// Hex dump of byte arrays to the standard output.
void LogByteArrayData(VARIANT* data);
void LogByteArrayData(const std::vector<BYTE>& data);

} // namespace QVVOSK::Common
