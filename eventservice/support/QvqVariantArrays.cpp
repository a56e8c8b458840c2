// Byte and BSTR conversions to and from SAFEARRAY VARIANTs, and the hex dump of byte arrays.
#include "QvqVariantArrays.h"

#include <BrenlowTrace.h>
#include <atlbase.h>
#include <qvlog.h>

#include <type_traits>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// Only a one-dimensional array of one-byte elements typed exactly VT_ARRAY | VT_UI1 passes, so a
// VT_BYREF array is refused.
bool IsByteArray(const VARIANT* v) {
    return v->vt == (VT_ARRAY | VT_UI1) && v->parray && SafeArrayGetDim(v->parray) == 1 &&
           SafeArrayGetElemsize(v->parray) == 1;
}

// The lower bound and element count of a one-dimensional array.
HRESULT Bounds(SAFEARRAY* array, LONG& lower, ULONG& count) {
    LONG upper = 0;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr))
        hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr))
        return hr;
    // The difference is taken in 64 bits. An empty array, such as bounds 0 and -1, counts 0, and
    // bounds 2 to 5 give 4.
    count = upper < lower ? 0 : static_cast<ULONG>(static_cast<LONGLONG>(upper) - lower + 1);
    return S_OK;
}

} // namespace

// Copies count bytes into a new zero-based VT_UI1 array in *out. A null buffer or a zero count
// gives E_INVALIDARG and leaves *out untouched.
HRESULT ByteArrayToVariant(const BYTE* bytes, ULONG count, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::ByteArrayToVariant";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!bytes || count == 0 || !out)
        return hr = E_INVALIDARG;
    // VariantInit overwrites *out without releasing what it held.
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, count);
    if (!array)
        return hr = E_OUTOFMEMORY;
    // The CComVariant owns the array until Detach, so when a put fails the array is released as
    // filled goes out of scope.
    CComVariant filled;
    filled.vt = VT_ARRAY | VT_UI1;
    filled.parray = array;
    for (LONG i = 0; i < static_cast<LONG>(count) && SUCCEEDED(hr); ++i)
        hr = SafeArrayPutElement(array, &i, const_cast<BYTE*>(&bytes[i]));
    // A half-filled array is not handed out.
    if (SUCCEEDED(hr))
        filled.Detach(out);
    return hr;
}

// On entry *count is the buffer's capacity; on return it is the number of bytes copied, also after
// a failed element read. A capacity of 0, or one below the array's length, is refused before
// anything is copied.
HRESULT VariantToByteArray(VARIANT* in, BYTE* buffer, ULONG* count) {
    static const char* const fn = "QVVOSK::Common::VariantToByteArray";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    LONG lower = 0;
    ULONG elements = 0;
    if (!in || !(in->vt & VT_ARRAY) || !in->parray || !buffer || !count || *count == 0) {
        hr = E_INVALIDARG;
    } else if (!IsByteArray(in)) {
        // Dimensions and element type are checked before anything is read.
        hr = E_INVALIDARG;
    } else if (FAILED(hr = Bounds(in->parray, lower, elements))) {
    } else if (*count < elements) {
        hr = E_INVALIDARG;
    } else {
        ULONG written = 0;
        for (; written < elements; ++written) {
            // Indices start at the array's own lower bound, which need not be zero.
            LONG index = lower + static_cast<LONG>(written);
            hr = SafeArrayGetElement(in->parray, &index, &buffer[written]);
            if (FAILED(hr))
                break;
        }
        *count = written;
    }
    return hr;
}

// An array with no elements gives S_FALSE and an empty out. After a failed element read, out keeps
// the bytes read before it.
HRESULT VariantArrayToVector(VARIANT* in, std::vector<BYTE>& out) {
    static const char* const fn = "QVVOSK::Common::VariantArrayToVector";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    out.clear();
    LONG lower = 0;
    ULONG elements = 0;
    if (!in || !IsByteArray(in)) {
        hr = E_INVALIDARG;
    } else if (FAILED(hr = Bounds(in->parray, lower, elements))) {
    } else if (elements == 0) {
        hr = S_FALSE;
    } else {
        out.reserve(elements);
        for (ULONG i = 0; i < elements; ++i) {
            LONG index = lower + static_cast<LONG>(i);
            BYTE b = 0;
            hr = SafeArrayGetElement(in->parray, &index, &b);
            if (FAILED(hr))
                break;
            out.push_back(b);
        }
    }
    return hr;
}

namespace {

// Builds a zero-based one-dimensional array of in's elements; a SAFEARRAYBOUND is the element
// count, then the lower bound. *out is overwritten, not cleared.
template <class T> HRESULT ToVariantArray(const std::vector<T>& in, VARTYPE type, VARIANT* out) {
    if (!out || in.empty())
        return E_INVALIDARG;
    SAFEARRAYBOUND bound{static_cast<ULONG>(in.size()), 0};
    SAFEARRAY* array = SafeArrayCreate(type, 1, &bound);
    if (!array)
        return E_OUTOFMEMORY;
    void* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, &data);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    for (LONG i = 0; i < static_cast<LONG>(in.size()) && SUCCEEDED(hr); ++i) {
        T element = in[static_cast<size_t>(i)];
        // A BSTR element is passed as the text itself, which the array copies.
        void* pv;
        if constexpr (std::is_same_v<T, BSTR>)
            pv = element;
        else
            pv = &element;
        hr = SafeArrayPutElement(array, &i, pv);
    }
    // The array is unlocked before it is destroyed or handed out, since SafeArrayDestroy refuses a
    // locked array. The caller keeps ownership of in's BSTRs.
    SafeArrayUnaccessData(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    // vt and parray are set only after every element went in; on any failure *out is unchanged.
    out->vt = type | VT_ARRAY;
    out->parray = array;
    return S_OK;
}

} // namespace

HRESULT VectorToVariantArray(const std::vector<BYTE>& in, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::VectorToVariantArray";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    return hr = ToVariantArray(in, VT_UI1, out);
}

HRESULT BstrVectorToVariantArray(const std::vector<BSTR>& in, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::BstrVectorToVariantArray";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    return hr = ToVariantArray(in, VT_BSTR, out);
}

// A conversion failure is logged rather than returned. An empty array gives S_FALSE, which is not
// FAILED, so it reaches the empty-array message.
void LogByteArrayData(VARIANT* data) {
    static const char* const fn = "QVVOSK::Common::LogByteArrayData";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    std::vector<BYTE> bytes;
    hr = VariantArrayToVector(data, bytes);
    if (FAILED(hr))
        GetLog()->Write(Verbose, fn, L"VariantArrayToVector failed: 0x%08X", hr);
    else
        LogByteArrayData(bytes);
}

// Prints upper-case hex, two digits per byte and 32 bytes to a line: 70 bytes make two full lines
// and one line of 6 bytes.
void LogByteArrayData(const std::vector<BYTE>& data) {
    static const char* const fn = "QVVOSK::Common::LogByteArrayData";
    CBrenlowFunctionTrace trace(fn, nullptr, L"vData.size: %u", static_cast<unsigned>(data.size()));
    if (data.empty()) {
        GetLog()->Write(Verbose, fn, L"The input array is empty - nothing output");
    } else {
        // Lines go to the standard output through the console, which keeps wide text as it is.
        auto print = [](const std::wstring& line) {
            // The two extra characters hold the newline and the NUL that swprintf_s writes.
            std::vector<WCHAR> text(line.size() + 2);
            swprintf_s(text.data(), text.size(), L"%s\n", line.c_str());
            DWORD written = 0;
            WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.data(),
                          static_cast<DWORD>(wcslen(text.data())), &written, nullptr);
        };
        std::wstring line;
        for (size_t i = 0; i < data.size(); ++i) {
            WCHAR hex[3];
            // hex holds two digits and the NUL, and %02hX gives each byte exactly two digits.
            swprintf_s(hex, 3, L"%02hX", static_cast<unsigned short>(data[i]));
            line += hex;
            if (line.size() == 64) {
                print(line);
                line.clear();
            }
        }
        if (!line.empty())
            print(line);
    }
}

} // namespace QVVOSK::Common
