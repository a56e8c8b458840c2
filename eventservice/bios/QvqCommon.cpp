// Shared helpers of the event service.
#include "QvqCommon.h"

#include "qvqIsUser.h"

#include <devpkey.h>
#include <objbase.h>
#include <processthreadsapi.h>
#include <qvlog.h>
#include <shellapi.h>
#include <shlobj.h>
#include <strsafe.h>

#include <type_traits>
#include <mutex>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// Bounds of the sizing loops: a property that keeps growing between the sizing call and the read is given
// up after this many rounds.
constexpr int kMaxSizeRounds = 4;

// Maps a Win32 error code to an HRESULT, but a code of 0 (no error recorded) becomes E_FAIL rather
// than S_OK, so a failed call whose last error was never set still reads as a failure.
HRESULT HrFromWin32(DWORD code) {
    return code == 0 ? E_FAIL : HRESULT_FROM_WIN32(code);
}

// Accepts only a plain (not by-reference) byte SAFEARRAY with exactly one dimension and one-byte
// elements; any other layout is refused before an element is read.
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
    // The count is computed in 64 bits so that wide bounds cannot overflow; an upper bound below
    // the lower bound (an empty array) gives 0, e.g. lower 0 and upper -1 give 0, lower 2 and
    // upper 5 give 4.
    count = upper < lower ? 0 : static_cast<ULONG>(static_cast<LONGLONG>(upper) - lower + 1);
    return S_OK;
}

// Cached file name and extension of the running executable, filled on the first successful
// IsProcess call and guarded by s_procNameLock.
std::wstring s_sThisProcName;
// Serialises the lazy fill, the read and the reset of s_sThisProcName.
std::mutex s_procNameLock;

} // namespace

// Copies count bytes into a new zero-based VT_UI1 vector owned by out; on failure out is left
// empty, never partly filled.
HRESULT ByteArrayToVariant(const BYTE* bytes, ULONG count, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::ByteArrayToVariant";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    // Empty input is refused rather than producing a zero-length array.
    if (!bytes || count == 0 || !out) {
        hr = E_INVALIDARG;
    } else {
        // out is initialised before anything is stored, so an earlier value in it is overwritten
        // without being cleared.
        VariantInit(out);
        SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, count);
        if (!array) {
            hr = E_OUTOFMEMORY;
        } else {
            out->vt = VT_ARRAY | VT_UI1;
            out->parray = array;
            // Elements are stored one at a time with index i, and the loop stops at the first
            // failing store.
            for (LONG i = 0; i < static_cast<LONG>(count) && SUCCEEDED(hr); ++i)
                hr = SafeArrayPutElement(array, &i, const_cast<BYTE*>(&bytes[i]));
            // A half-filled array is not handed out.
            if (FAILED(hr))
                VariantClear(out);
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// On entry *count is the capacity of buffer; on return it is the number of bytes copied, which is
// less than the array's length only when a read failed part way.
HRESULT VariantToByteArray(VARIANT* in, BYTE* buffer, ULONG* count) {
    static const char* const fn = "QVVOSK::Common::VariantToByteArray";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    LONG lower = 0;
    ULONG elements = 0;
    // A zero capacity is refused even if the array is empty.
    if (!in || !(in->vt & VT_ARRAY) || !in->parray || !buffer || !count || *count == 0) {
        hr = E_INVALIDARG;
    } else if (!IsByteArray(in)) {
        // Dimensions and element type are checked before anything is read.
        hr = E_INVALIDARG;
    } else if (FAILED(hr = Bounds(in->parray, lower, elements))) {
    } else if (*count < elements) {
        // The whole array must fit in the buffer; nothing is copied when it does not.
        hr = E_INVALIDARG;
    } else {
        // The array may have any lower bound, so element k is read at index lower + k while it
        // lands in buffer[k].
        ULONG written = 0;
        for (; written < elements; ++written) {
            LONG index = lower + static_cast<LONG>(written);
            hr = SafeArrayGetElement(in->parray, &index, &buffer[written]);
            if (FAILED(hr))
                break;
        }
        *count = written;
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Fills out with the bytes of a one-dimensional byte array, returning S_FALSE when the array has
// no elements.
HRESULT VariantArrayToVector(VARIANT* in, std::vector<BYTE>& out) {
    static const char* const fn = "QVVOSK::Common::VariantArrayToVector";
    GetLog()->Write(TraceIn, fn, L"");
    // out is cleared first, so after a failed element read it holds only the bytes read before the
    // failure.
    out.clear();
    HRESULT hr = S_OK;
    LONG lower = 0;
    ULONG elements = 0;
    if (!in || !IsByteArray(in)) {
        hr = E_INVALIDARG;
    } else if (FAILED(hr = Bounds(in->parray, lower, elements))) {
    } else if (elements == 0) {
        // S_FALSE is a success code, so callers testing FAILED treat an empty array as fine with
        // an empty vector.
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
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

namespace {

// Builds a zero-based one-dimensional SAFEARRAY of the given VARTYPE from the vector and stores it
// in out; the array is destroyed on any failure, so out is set only on full success.
template <class T> HRESULT ToVariantArray(const std::vector<T>& in, VARTYPE type, VARIANT* out) {
    if (!out || in.empty())
        return E_INVALIDARG;
    // The bound is the element count with lower bound 0, so indices 0 to size-1 map to vector
    // positions one-to-one.
    SAFEARRAYBOUND bound{static_cast<ULONG>(in.size()), 0};
    SAFEARRAY* array = SafeArrayCreate(type, 1, &bound);
    if (!array)
        return E_OUTOFMEMORY;
    void* data = nullptr;
    // The data is locked for the duration of the fill and always unlocked before the array is
    // destroyed or handed out.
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
    SafeArrayUnaccessData(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    // out is written without being cleared first, so anything it held before is not released here.
    out->vt = type | VT_ARRAY;
    out->parray = array;
    return S_OK;
}

} // namespace

// Byte vector to VT_UI1 array; an empty vector gives E_INVALIDARG.
HRESULT VectorToVariantArray(const std::vector<BYTE>& in, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::VectorToVariantArray";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = ToVariantArray(in, VT_UI1, out);
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// The BSTRs stay owned by the caller, since each one is copied into the array.
HRESULT BstrVectorToVariantArray(const std::vector<BSTR>& in, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::BstrVectorToVariantArray";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = ToVariantArray(in, VT_BSTR, out);
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Formats the GUID in braces into text, leaving text untouched on failure.
HRESULT GuidToString(const GUID& guid, CStringW& text) {
    static const char* const fn = "QVVOSK::Common::GuidToString";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    WCHAR buffer[MAX_PATH] = {};
    // StringFromGUID2 returns 0 when the buffer is too small, and an empty result is treated the
    // same way.
    if (StringFromGUID2(guid, buffer, MAX_PATH) == 0 || buffer[0] == L'\0') {
        GetLog()->Write(Verbose, fn, L"StringFromGUID2 returned 0!");
        hr = E_UNEXPECTED;
    } else {
        text = buffer;
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Finds the upper-cased class GUID in the device path and takes the text that starts one character
// after it, with the class GUID's length, as the interface GUID; the result is kept only if it
// parses as a CLSID.
HRESULT GetGuidFromDevicePath(const CStringW& sClassGuid, const CStringW& sDevicePath, CStringW& sGuidData) {
    static const char* const fn = "QVVOSK::Common::GetGuidFromDevicePath";
    GetLog()->Write(TraceIn, fn, L"sClassGuid: %s, sDevicePath: %s", sClassGuid.GetString(),
                    sDevicePath.GetString());
    sGuidData.Empty();
    HRESULT hr = S_OK;
    if (sDevicePath.IsEmpty()) {
        GetLog()->Write(Verbose, fn,
                        L"NULL value. Returning E_INVALIDARG.  sDevicePath = %s, sClassGuid = %s",
                        sDevicePath.GetString(), sClassGuid.GetString());
        hr = E_INVALIDARG;
    } else {
        CStringW upper = sClassGuid;
        upper.MakeUpper();
        // The search is case-sensitive against the path as given, and an empty class GUID is
        // treated as not found.
        int found = upper.IsEmpty() ? -1 : sDevicePath.Find(upper.GetString());
        if (found < 0) {
            hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        } else {
            // With the class GUID found at 10 and 38 characters long, the candidate starts at 10 +
            // 38 + 1 = 49 and spans 38 characters; a path that ends early yields a shorter
            // candidate, which then fails to parse.
            int start = found + upper.GetLength() + 1;
            CStringW candidate = start <= sDevicePath.GetLength()
                                     ? sDevicePath.Mid(start, sClassGuid.GetLength())
                                     : CStringW();
            CLSID clsid{};
            // A successful parse is the only check that the candidate is a GUID.
            hr = CLSIDFromString(candidate.GetString(), &clsid);
            GetLog()->Write(Verbose, fn, L"CLSIDFromString('%s') returned: 0x%08X", candidate.GetString(),
                            hr);
            if (SUCCEEDED(hr))
                sGuidData = candidate;
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX, sGuidData: %s", hr, sGuidData.GetString());
    return hr;
}

// Parses a hexadecimal string of at most cchMax characters into a DWORD, accepting both letter
// cases and no prefix or sign; an empty string yields 0 with S_OK.
HRESULT xtodw(LPCWSTR szHex, size_t cchMax, DWORD* pResult) {
    static const char* const fn = "QVVOSK::Common::xtodw";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    if (!szHex || !pResult) {
        GetLog()->Write(Verbose, fn, L"NULL value. Returning E_POINTER.  szHex = %p, pResult = %p", szHex,
                        pResult);
        hr = E_POINTER;
    } else if (cchMax >= 0x80000000u) {
        hr = E_INVALIDARG;
    } else {
        // StringCchLengthW fails if no terminator is found within cchMax characters, and then
        // nothing is parsed.
        size_t length = 0;
        hr = StringCchLengthW(szHex, cchMax, &length);
        DWORD value = 0;
        for (size_t i = 0; SUCCEEDED(hr) && i < length; ++i) {
            WCHAR c = szHex[i];
            DWORD digit = 0;
            if (c >= L'0' && c <= L'9')
                digit = static_cast<DWORD>(c - L'0');
            else if (c >= L'a' && c <= L'f')
                digit = static_cast<DWORD>(c - L'a' + 10);
            else if (c >= L'A' && c <= L'F')
                digit = static_cast<DWORD>(c - L'A' + 10);
            else
                hr = E_INVALIDARG;
            // The overflow check runs before the shift: a value above 0x0FFFFFFF would lose its
            // top digit when multiplied by 16, so "FFFFFFFF" is accepted but "100000000" is
            // refused, while leading zeros are harmless.
            if (SUCCEEDED(hr) && i > 0 && value > 0x0FFFFFFFu)
                hr = E_INVALIDARG;
            // For "1A" the value goes 1, then 1 * 16 + 10 = 26.
            if (SUCCEEDED(hr))
                value = (i > 0 ? value * 16 : 0) + digit;
        }
        if (SUCCEEDED(hr))
            *pResult = value;
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
    return hr;
}

// Exception filter that always asks for the handler to run.
int qvqExceptionFilter() {
    return EXCEPTION_EXECUTE_HANDLER;
}

// Turns an exception code into an HRESULT for the handler: a code positive as a LONG is folded
// into the Win32 facility using its low 16 bits, e.g. 5 gives 0x80070005; a code with the high bit
// set is passed through as it is, and 0 gives S_OK.
int qvqExceptionFilterHr(DWORD code, HRESULT* phr) {
    static const char* const fn = "QVVOSK::Common::qvqExceptionFilterHr";
    GetLog()->Write(TraceIn, fn, L"code: %d, phr: %p", code, phr);
    if (phr)
        *phr = static_cast<LONG>(code) > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFF))
                                           : static_cast<HRESULT>(code);
    int iResult = EXCEPTION_EXECUTE_HANDLER;
    GetLog()->Write(TraceOut, fn, L"iResult: %d", iResult);
    return iResult;
}

// An empty array succeeds with S_FALSE and reaches the vector overload, which logs that nothing is
// output.
void LogByteArrayData(VARIANT* data) {
    static const char* const fn = "QVVOSK::Common::LogByteArrayData";
    GetLog()->Write(TraceIn, fn, L"");
    std::vector<BYTE> bytes;
    HRESULT hr = VariantArrayToVector(data, bytes);
    if (FAILED(hr))
        GetLog()->Write(Verbose, fn, L"VariantArrayToVector failed: 0x%08X", hr);
    else
        LogByteArrayData(bytes);
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX", hr);
}

// Writes the bytes as upper-case hex to the console, 32 bytes (64 characters) per line; 40 bytes
// print one full line and then a line of 16 characters.
void LogByteArrayData(const std::vector<BYTE>& data) {
    static const char* const fn = "QVVOSK::Common::LogByteArrayData";
    GetLog()->Write(TraceIn, fn, L"vData.size: %u", static_cast<unsigned>(data.size()));
    if (data.empty()) {
        GetLog()->Write(Verbose, fn, L"The input array is empty - nothing output");
    } else {
        // Lines go to the standard output through the console, which keeps wide text as it is.
        auto print = [](const std::wstring& line) {
            // Two extra characters hold the newline and the terminating NUL added by swprintf_s.
            std::vector<WCHAR> text(line.size() + 2);
            swprintf_s(text.data(), text.size(), L"%s\n", line.c_str());
            DWORD written = 0;
            WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), text.data(),
                          static_cast<DWORD>(wcslen(text.data())), &written, nullptr);
        };
        std::wstring line;
        for (size_t i = 0; i < data.size(); ++i) {
            WCHAR hex[3];
            swprintf_s(hex, 3, L"%02hX", static_cast<unsigned short>(data[i]));
            line += hex;
            // A line is flushed as soon as it reaches 64 characters, and the remainder is flushed
            // after the loop.
            if (line.size() == 64) {
                print(line);
                line.clear();
            }
        }
        if (!line.empty())
            print(line);
    }
    GetLog()->Write(TraceOut, fn, L"");
}

// Reads a device registry property into out, returning true only when data was read; on false,
// *error holds ERROR_SUCCESS for a property without data or the failing error code, and out is
// reset.
bool ReadDeviceRegistryProperty(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property,
                                DeviceRegistryProperty& out, DWORD* error) {
    out = DeviceRegistryProperty();
    DWORD required = 0;
    // A sizing call with no buffer that succeeds means the property holds no data.
    if (SetupDiGetDeviceRegistryPropertyW(devices, device, property, &out.type, nullptr, 0, &required)) {
        if (error)
            *error = ERROR_SUCCESS; // a property without data
        return false;
    }
    bool read = false;
    // Each round resizes to the size last reported and retries, so a property that grows between
    // calls is followed for up to kMaxSizeRounds rounds before ERROR_INSUFFICIENT_BUFFER is
    // returned.
    for (int round = 0; !read && round < kMaxSizeRounds && GetLastError() == ERROR_INSUFFICIENT_BUFFER;
         ++round) {
        // out.size keeps the property's real byte size, while data is larger; callers must use
        // size, not data.size().
        out.size = required;
        // Zero-filled, twice the property's size and two wide NULs more, so that texts always end.
        try {
            // For a 10-byte property the buffer is 10 * 2 + 4 = 24 zero bytes, so at least one
            // wide NUL and a second one follow any text written into the first 10 bytes.
            out.data.assign(static_cast<size_t>(required) * 2 + 2 * sizeof(wchar_t), 0);
        } catch (const std::bad_alloc&) {
            out.data.clear();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
        }
        // Only out.size bytes are offered to the call, so the zero bytes beyond it stay as
        // terminators.
        read = SetupDiGetDeviceRegistryPropertyW(devices, device, property, &out.type, out.data.data(),
                                                 out.size, &required);
    }
    // Any failure, including running out of rounds or memory, clears out so that callers never see
    // partial data.
    if (!read) {
        if (error)
            *error = GetLastError();
        out = DeviceRegistryProperty();
    }
    return read;
}

// Renders a device registry property as text in value, and for a REG_DWORD also as a number in
// pdwValue; value is left untouched when the read fails.
HRESULT GetRegistryNetworkInformation(HDEVINFO devices, DWORD property, SP_DEVINFO_DATA* device,
                                      CStringW* value, DWORD* pdwValue) {
    static const char* const fn = "QVVOSK::Common::GetRegistryNetworkInformation";
    GetLog()->Write(TraceIn, fn, L"");
    HRESULT hr = S_OK;
    DeviceRegistryProperty read;
    DWORD error = ERROR_SUCCESS;
    // devices is not checked here and is passed on to SetupAPI.
    if (!device || !value) {
        hr = E_POINTER;
    } else if (!ReadDeviceRegistryProperty(devices, device, property, read, &error)) {
        // A property that exists but holds no data is reported as E_FAIL rather than as success.
        if (error == ERROR_SUCCESS) {
            hr = E_FAIL; // a property without data
        } else {
            if (error == ERROR_INVALID_DATA) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetDeviceRegistryProperty: error, ERROR_INVALID_DATA");
                hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            } else {
                GetLog()->Write(Verbose, fn, L"SetupDiGetDeviceRegistryProperty: error, %d", error);
                // Errors other than ERROR_INVALID_DATA are mapped through HrFromWin32, so an error
                // code of 0 still comes out as E_FAIL.
                hr = HrFromWin32(error == ERROR_INSUFFICIENT_BUFFER ? ERROR_INSUFFICIENT_BUFFER : error);
            }
        }
    } else {
        // Texts are always terminated (see ReadDeviceRegistryProperty); numbers are read only when the data
        // holds them.
        const BYTE* buffer = read.data.data();
        const DWORD size = read.size;
        switch (read.type) {
        // Only REG_DWORD fills pdwValue; for every other type the caller's number is left as it
        // was.
        case REG_DWORD:
            if (size < sizeof(DWORD)) {
                hr = E_FAIL;
            } else {
                DWORD number = 0;
                memcpy(&number, buffer, sizeof(number));
                // Lower-case hex without a prefix or padding, e.g. 0x1A gives "1a".
                value->Format(L"%x", number);
                if (pdwValue)
                    *pdwValue = number;
            }
            break;
        case REG_BINARY:
            // Binary data is accepted only when it is exactly the size of a GUID, and is shown in
            // GUID text form.
            if (size == sizeof(GUID)) {
                GUID guid;
                memcpy(&guid, buffer, sizeof(guid));
                value->Empty();
                hr = GuidToString(guid, *value);
            } else {
                hr = E_FAIL;
            }
            break;
        case REG_QWORD:
            if (size < sizeof(ULONGLONG)) {
                hr = E_FAIL;
            } else {
                ULONGLONG number = 0;
                memcpy(&number, buffer, sizeof(number));
                // The high half is printed before the low half, padded to 16 digits, e.g.
                // 0x100000002 gives "0000000100000002".
                value->Format(L"%08x%08x", static_cast<DWORD>(number >> 32), static_cast<DWORD>(number));
            }
            break;
        case REG_MULTI_SZ: {
            value->Empty();
            // The scan is bounded by the property's real size, and the extra zero bytes stop it
            // even if the list lacks its final NUL.
            const WCHAR* end = reinterpret_cast<const WCHAR*>(buffer) + size / sizeof(WCHAR);
            // Strings are joined with "|": "a\0b\0\0" gives "a|b", and an empty list gives an
            // empty value.
            for (const WCHAR* p = reinterpret_cast<const WCHAR*>(buffer); p < end && *p; p += wcslen(p) + 1) {
                if (!value->IsEmpty())
                    *value += L"|";
                *value += p;
            }
            break;
        }
        // The zero padding guarantees the text ends within the buffer.
        case REG_SZ:
            *value = reinterpret_cast<const WCHAR*>(buffer);
            break;
        default:
            hr = E_FAIL;
            break;
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08X", hr);
    return hr;
}

namespace {

// Names of common SetupAPI errors for the log; any other code is shown as UNKNOWN.
const wchar_t* ErrorName(DWORD error) {
    switch (error) {
    case ERROR_INVALID_PARAMETER:
        return L"ERROR_INVALID_PARAMETER";
    case ERROR_INVALID_REG_PROPERTY:
        return L"ERROR_INVALID_REG_PROPERTY";
    case ERROR_INVALID_DATA:
        return L"ERROR_INVALID_DATA";
    case ERROR_INVALID_USER_BUFFER:
        return L"ERROR_INVALID_USER_BUFFER";
    case ERROR_NOT_ENOUGH_MEMORY:
        return L"ERROR_NOT_ENOUGH_MEMORY";
    case ERROR_ACCESS_DENIED:
        return L"ERROR_ACCESS_DENIED";
    default:
        return L"UNKNOWN";
    }
}

// Signature of SetupDiGetClassPropertyW, which is looked up at run time instead of being linked.
typedef BOOL(WINAPI* SetupDiGetClassPropertyWFn)(const GUID*, const DEVPROPKEY*, DEVPROPTYPE*, PBYTE, DWORD,
                                                 PDWORD, DWORD);

// Whether the device's setup class is one that Device Manager does not show.
bool ClassIsNoDisplay(const GUID& classGuid) {
    // Logs are written under the caller's name, Check_CM_DevNode_Status.
    static const char* const fn = "QVVOSK::Common::Check_CM_DevNode_Status";
    // The library is loaded for each call and freed before returning; a load failure means the
    // class is treated as shown.
    HMODULE hSetupAPI = LoadLibraryW(L"Setupapi.dll");
    if (!hSetupAPI) {
        GetLog()->Write(Verbose, fn, L"LoadLibrary(_T(\"Setupapi.dll\")) FAILED, GetLastError(): %d",
                        GetLastError());
        return false;
    }
    // The double cast passes the address through a plain function pointer type before giving it
    // the real signature.
    auto getClassProperty = reinterpret_cast<SetupDiGetClassPropertyWFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(hSetupAPI, "SetupDiGetClassPropertyW")));
    std::vector<BYTE> buffer;
    if (!getClassProperty) {
        GetLog()->Write(Verbose, fn,
                        L"GetProcAddress(hSetupAPI, \"SetupDiGetClassPropertyW\") FAILED, GetLastError(): %d",
                        GetLastError());
    } else {
        DWORD flags = DICLASSPROP_INSTALLER;
        bool retriedFlags = false, retriedClass = false, retriedInterface = false;
        // The limit of kMaxSizeRounds + 3 = 7 rounds allows four resizes plus each of the three
        // flag switches once.
        for (int round = 0; round < kMaxSizeRounds + 3; ++round) {
            DEVPROPTYPE type = 0;
            DWORD required = 0;
            // The first round passes no buffer to learn the size; only a round that succeeds
            // breaks with the value in buffer.
            if (getClassProperty(&classGuid, &DEVPKEY_DeviceClass_NoDisplayClass, &type,
                                 buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()),
                                 &required, flags))
                break;
            DWORD error = GetLastError();
            bool again = false;
            // A reported size of 0 gives nothing to retry with, so the loop stops.
            if (error == ERROR_INSUFFICIENT_BUFFER) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_INSUFFICIENT_BUFFER, %d",
                                error);
                try {
                    buffer.assign(required, 0);
                    again = required > 0;
                } catch (const std::bad_alloc&) {
                    buffer.clear();
                }
            } else if (error == ERROR_INVALID_FLAGS) {
                // Retries once with no flags.
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_INVALID_FLAGS, %d", error);
                again = !retriedFlags;
                retriedFlags = true;
                flags = 0;
            } else if (error == ERROR_INVALID_CLASS) {
                // Retries once treating the GUID as a device interface class.
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_INVALID_CLASS, %d", error);
                again = !retriedClass;
                retriedClass = true;
                flags = DICLASSPROP_INTERFACE;
            } else if (error == ERROR_INVALID_REFERENCE_STRING || error == ERROR_NO_SUCH_INTERFACE_CLASS) {
                // Switches back to the installer class once if the interface lookup fails.
                GetLog()->Write(Verbose, fn,
                                error == ERROR_INVALID_REFERENCE_STRING
                                    ? L"SetupDiGetClassProperty: ERROR_INVALID_REFERENCE_STRING, %d"
                                    : L"SetupDiGetClassProperty: ERROR_NO_SUCH_INTERFACE_CLASS, %d",
                                error);
                again = !retriedInterface;
                retriedInterface = true;
                flags = DICLASSPROP_INSTALLER;
            } else if (error == ERROR_NOT_FOUND) {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: ERROR_NOT_FOUND, %d", error);
            } else {
                GetLog()->Write(Verbose, fn, L"SetupDiGetClassProperty: Other error, %s, %d",
                                ErrorName(error), error);
            }
            // On a final failure the buffer is cleared unless it was only just resized, and a
            // buffer that was only resized holds zeros, so either way the result is false.
            if (!again) {
                if (error != ERROR_INSUFFICIENT_BUFFER)
                    buffer.clear();
                break;
            }
        }
    }
    FreeLibrary(hSetupAPI);
    // True only when the read succeeded and its first byte is DEVPROP_TRUE.
    return !buffer.empty() && buffer[0] == static_cast<BYTE>(DEVPROP_TRUE);
}

} // namespace

// Sets *pbDisabled from the device's config flags and then its devnode status, and *pbHidden from
// the devnode status, or from its setup class when the status cannot be read; it fails only for
// null pointers or a devnode that no longer exists.
HRESULT Check_CM_DevNode_Status(HDEVINFO devices, SP_DEVINFO_DATA* device, BOOL* pbDisabled, BOOL* pbHidden) {
    static const char* const fn = "QVVOSK::Common::Check_CM_DevNode_Status";
    GetLog()->Write(TraceIn, fn, L"");
    if (!device || !pbDisabled || !pbHidden) {
        GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX, bDisabled: %u, bHidden: %u", E_POINTER, 0u, 0u);
        return E_POINTER;
    }
    *pbDisabled = *pbHidden = FALSE;
    DEVINST devInstance = device->DevInst;
    HRESULT hr = S_OK;

    CStringW text;
    DWORD dwConfigFlags = 0;
    bool consult = false;
    // dwConfigFlags is filled only when the property is a REG_DWORD; otherwise it stays 0, which
    // leads to the branch below that sets consult.
    HRESULT hrFlags =
        GetRegistryNetworkInformation(devices, SPDRP_CONFIGFLAGS, device, &text, &dwConfigFlags);
    // consult marks config flags that are unreadable or zero, which lets a devnode that is not
    // started count as disabled.
    if (hrFlags == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) {
        consult = true;
    } else if (FAILED(hrFlags)) {
        GetLog()->Write(Verbose, fn, L"failed to retrieve SPDRP_CONFIGFLAGS. dwConfigFlags: %d, hr: 0x%08lX",
                        dwConfigFlags, hrFlags);
        consult = true;
    } else if (dwConfigFlags & CONFIGFLAG_DISABLED) {
        *pbDisabled = TRUE;
        GetLog()->Write(
            Verbose, fn,
            L"0 != (dwConfigFlags & CONFIGFLAG_DISABLED) is TRUE, bDisabled = TRUE, dwConfigFlags:  0x%08lX",
            dwConfigFlags);
    } else if (dwConfigFlags & CONFIGFLAG_REMOVED) {
        *pbDisabled = TRUE;
        GetLog()->Write(
            Verbose, fn,
            L"0 != (dwConfigFlags & CONFIGFLAG_REMOVED) is TRUE, bDisabled = TRUE, dwConfigFlags:  0x%08lX",
            dwConfigFlags);
    } else {
        *pbDisabled = FALSE;
        GetLog()->Write(Verbose, fn, L"else clause is TRUE, bDisabled = FALSE, dwConfigFlags:  0x%08lX",
                        dwConfigFlags);
        // Flags of 0 say nothing either way, so the devnode status decides.
        if (dwConfigFlags == 0) {
            GetLog()->Write(Verbose, fn, L"But we will also check with PnpApi value since dwConfigFlags=0");
            consult = true;
        }
    }

    ULONG ulStatus = 0, ulProblem = 0;
    // The live devnode status takes precedence over the stored flags, e.g. CONFIGFLAG_DISABLED
    // with DN_STARTED ends as not disabled.
    CONFIGRET ret = CM_Get_DevNode_Status(&ulStatus, &ulProblem, devInstance, 0);
    // A vanished devnode keeps the flag-derived result but reports ERROR_INVALID_DATA.
    if (ret == CR_NO_SUCH_DEVNODE) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    } else if (ret != CR_SUCCESS) {
        GetLog()->Write(Verbose, fn, L"CM_Get_DevNode_Status FAILED. ret: 0x%08lX. Last error: %d", ret,
                        GetLastError());
        // Without a status, only the class's NoDisplay property can mark the device hidden;
        // disabled keeps its flag-derived value.
        if (ClassIsNoDisplay(device->ClassGuid))
            *pbHidden = TRUE;
    } else {
        // A started device is never reported disabled.
        if (ulStatus & DN_STARTED) {
            *pbDisabled = FALSE;
            GetLog()->Write(Verbose, fn, L"DN_STARTED Is currently configured, ulStatus:  0x%08lX", ulStatus);
        } else {
            GetLog()->Write(Verbose, fn, L"DN_STARTED Is NOT currently configured, ulStatus:  0x%08lX",
                            ulStatus);
            // With readable non-zero flags that were not disabled or removed, a device that is not
            // started stays not disabled.
            if (consult)
                *pbDisabled = TRUE;
        }
        // Hidden comes only from DN_NO_SHOW_IN_DM when the status was read.
        if (ulStatus & DN_NO_SHOW_IN_DM) {
            *pbHidden = TRUE;
            GetLog()->Write(Verbose, fn,
                            L"DN_NO_SHOW_IN_DM: The device is hidden, devInstance: %d, ulStatus:  0x%08lX",
                            devInstance, ulStatus);
        } else {
            *pbHidden = FALSE;
            GetLog()->Write(
                Verbose, fn,
                L"DN_NO_SHOW_IN_DM: The device is NOT hidden, devInstance: %d, ulStatus:  0x%08lX",
                devInstance, ulStatus);
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX, bDisabled: %u, bHidden: %u", hr, *pbDisabled, *pbHidden);
    return hr;
}

// Runs the program through the system's cmd.exe /C without a window, waits up to kCmdExecuteWaitMs
// plus up to five polls of 100 ms, and returns true only if the interpreter has ended by then.
bool QvqCmdExecute(const std::wstring& sAppName, const std::wstring& sParams) {
    static const char* const fn = "QVVOSK::Common::QvqCmdExecute";
    GetLog()->Write(TraceIn, fn, L"sAppName: %s, sParams: %s, pszPath: %s, bUseCmdC: %d, dwProcWaitMs: %d",
                    sAppName.c_str(), sParams.c_str(), L"<nullptr>", 1, static_cast<int>(kCmdExecuteWaitMs));
    bool bResult = false;
    GetLog()->Write(Verbose, fn, L"Is Process Elevated? %s",
                    Qv::Shared::CqvqIsUser().IsProcessElevated() ? L"Yes" : L"No");

    // The interpreter by its full path in the system folder, quoted; the program name quoted and free of
    // quotes, so that it cannot end its quoting.
    static const std::wstring s_sQuote = L"\"";
    static const std::wstring s_sBlank = L" ";
    WCHAR system[MAX_PATH] = {};
    // A program name containing a quote, or a system folder that cannot be found, ends the call
    // with false before anything is started.
    bool usable = sAppName.find(L'"') == std::wstring::npos &&
                  SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, system));
    if (!usable) {
        GetLog()->Write(Verbose, fn, L"CreateProcess failed: %d", ERROR_INVALID_PARAMETER);
    } else {
        // The result has the form "<system>\cmd.exe" /C "x.exe" -a for program x.exe and
        // parameters -a.
        std::wstring sCommandLine = s_sQuote + system + L"\\cmd.exe" + s_sQuote + L" /C ";
        if (!sAppName.empty())
            sCommandLine += s_sQuote + sAppName + s_sQuote;
        // The parameters are appended as given, after one blank; with an empty program name the
        // line holds only the parameters after /C.
        sCommandLine += s_sBlank + sParams;
        GetLog()->Write(Verbose, fn, L"sCommandLine: %s", sCommandLine.c_str());
        // CreateProcessW may write into its command line, so a writable NUL-terminated copy is
        // passed.
        std::vector<WCHAR> pszCmdLine(sCommandLine.begin(), sCommandLine.end());
        pszCmdLine.push_back(L'\0');
        GetLog()->Write(Verbose, fn, L"pszCmdLine: %s", pszCmdLine.data());

        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // Handles are not inherited, and the child gets a copy of this process's environment and
        // current directory.
        BOOL created =
            CreateProcessW(nullptr, pszCmdLine.data(), nullptr, nullptr, FALSE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi);
        GetLog()->Write(Verbose, fn, L"CreateProcess returns: %d, pi.hProcess: %d", created,
                        static_cast<int>(reinterpret_cast<INT_PTR>(pi.hProcess)));
        if (!created || !pi.hProcess) {
            GetLog()->Write(Verbose, fn, L"CreateProcess failed: %d", GetLastError());
            if (pi.hThread)
                CloseHandle(pi.hThread);
        } else {
            GetLog()->Write(Verbose, fn, L"Waiting for PID: %d", pi.dwProcessId);
            // The result of the wait alone does not decide the outcome; the exit code is then
            // polled as well.
            DWORD wait = WaitForSingleObject(pi.hProcess, kCmdExecuteWaitMs);
            GetLog()->Write(Verbose, fn, L"WaitingForsingleObject returns: %d", wait);
            DWORD exitCode = STILL_ACTIVE;
            int nWaits = 0;
            // Polling stops at the first exit code other than STILL_ACTIVE, when the exit code
            // cannot be read, or after five sleeps of 100 ms.
            for (;;) {
                if (!GetExitCodeProcess(pi.hProcess, &exitCode)) {
                    GetLog()->Write(Verbose, fn, L"GetExitCodeProcess failed: %d", GetLastError());
                    break;
                }
                GetLog()->Write(Verbose, fn, L"GetExitCodeProcess returns: %d", exitCode);
                if (exitCode != STILL_ACTIVE || nWaits >= 5)
                    break;
                GetLog()->Write(Verbose, fn, L"STILL_ACTIVE so sleep for 100ms");
                ++nWaits;
                Sleep(100);
            }
            GetLog()->Write(Verbose, fn, L"Process exit code: %d, nWaits: %d", exitCode, nWaits);
            // The process is not terminated on timeout; its handles are closed and it runs on, and
            // the call returns false.
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            // Only an interpreter that has ended counts as run.
            bResult = wait == WAIT_OBJECT_0 || exitCode != STILL_ACTIVE;
        }
    }
    GetLog()->Write(TraceOut, fn, L"bResult = %s", bResult ? L"TRUE" : L"FALSE");
    return bResult;
}

// Sets *pbIsProcess to whether sProcessName equals the running executable's file name with
// extension, compared without regard to ASCII case; it is false on every failure.
HRESULT IsProcess(const std::wstring& sProcessName, bool* pbIsProcess) {
    static const char* const fn = "QVVOSK::Common::IsProcess";
    GetLog()->Write(TraceIn, fn, L"sProcessName = '%s'", sProcessName.c_str());
    HRESULT hr = S_OK;
    if (!pbIsProcess) {
        hr = E_POINTER;
    } else {
        *pbIsProcess = false;
        if (sProcessName.empty())
            hr = E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) {
        std::lock_guard guard(s_procNameLock);
        // The name is derived once and cached; a failed derivation leaves the cache empty so the
        // next call tries again.
        if (s_sThisProcName.empty()) {
            int argc = 0;
            LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
            if (!argv) {
                hr = HrFromWin32(GetLastError());
            } else {
                if (argc < 1) {
                    hr = E_UNEXPECTED;
                } else {
                    GetLog()->Write(Verbose, fn, L"argv[0]: %s", argv[0]);
                    WCHAR drive[3], dir[256], name[256], ext[256];
                    // A path whose parts do not fit is refused rather than cut.
                    if (_wsplitpath_s(argv[0], drive, 3, dir, 256, name, 256, ext, 256) != 0) {
                        hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
                    } else {
                        // For argv[0] of C:\dir\Svc.EXE the cached name is "Svc.EXE", which
                        // matches "svc.exe" but not "svc".
                        s_sThisProcName = std::wstring(name) + ext;
                        GetLog()->Write(Verbose, fn, L"s_sThisProcName: %s", s_sThisProcName.c_str());
                    }
                }
                LocalFree(argv);
            }
            // A path with no file name or extension yields an empty name, which is reported as
            // E_FAIL.
            if (SUCCEEDED(hr) && s_sThisProcName.empty())
                hr = E_FAIL;
        }
        if (SUCCEEDED(hr)) {
            // Only A to Z are folded, so other letters must match exactly.
            auto lower = [](wchar_t c) {
                return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
            };
            *pbIsProcess = s_sThisProcName.size() == sProcessName.size() &&
                           std::equal(s_sThisProcName.begin(), s_sThisProcName.end(), sProcessName.begin(),
                                      [&](wchar_t a, wchar_t b) { return lower(a) == lower(b); });
        }
    }
    GetLog()->Write(TraceOut, fn, L"hr: 0x%08lX, bIsProcess: %d", hr, pbIsProcess && *pbIsProcess ? 1 : 0);
    return hr;
}

// Clears the cached name so that the next IsProcess call derives it again from the command line.
void ResetProcessNameForTests() {
    std::lock_guard guard(s_procNameLock);
    s_sThisProcName.clear();
}

} // namespace QVVOSK::Common

namespace QVVOSK::Common {

// Waits for every handle in threads, taking them one at a time under lock and waiting outside it,
// so that other threads can add handles meanwhile; every handle taken is closed, and the result is
// true only if all ended before the shared deadline.
bool WaitForThreadList(std::mutex& lock, std::vector<HANDLE>& threads, DWORD timeoutMs) {
    // One deadline covers the whole list: with 1000 ms and a first thread ending after 700 ms, the
    // next gets at most 300 ms.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    bool ended = true;
    for (;;) {
        HANDLE thread = nullptr;
        {
            std::lock_guard guard(lock);
            if (threads.empty())
                return ended;
            // Handles are taken from the back, so the most recently added is waited on first,
            // including any added during an earlier wait.
            thread = threads.back();
            threads.pop_back();
        }
        const ULONGLONG now = GetTickCount64();
        // Once the deadline has passed, each remaining handle is still polled with a zero wait and
        // closed.
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        // The wait is done before the && so that every handle is waited on even after one has
        // timed out.
        ended = WaitForSingleObject(thread, left) == WAIT_OBJECT_0 && ended;
        CloseHandle(thread);
    }
}

} // namespace QVVOSK::Common
