// GUID texts and the hexadecimal reader.
#include "QvqText.h"

#include <objbase.h>
#include <BrenlowTrace.h>
#include <qvlog.h>
#include <strsafe.h>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

// StringFromGUID2 writes the braced form, 38 characters plus a NUL, and returns 0 if it does not
// fit. text is set only on success.
HRESULT GuidToString(const GUID& guid, CStringW& text) {
    static const char* const fn = "QVVOSK::Common::GuidToString";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    WCHAR buffer[MAX_PATH] = {};
    if (StringFromGUID2(guid, buffer, MAX_PATH) == 0 || buffer[0] == L'\0') {
        GetLog()->Write(Verbose, fn, L"StringFromGUID2 returned 0!");
        hr = E_UNEXPECTED;
    } else {
        text = buffer;
    }
    return hr;
}

// Finds sClassGuid in sDevicePath without regard to case, then takes as many characters as
// sClassGuid has, starting one character past its end. The result is kept only if CLSIDFromString
// parses it. In a path such as \\?\X#{class}#{other}, sGuidData becomes {other}.
HRESULT GetGuidFromDevicePath(const CStringW& sClassGuid, const CStringW& sDevicePath, CStringW& sGuidData) {
    static const char* const fn = "QVVOSK::Common::GetGuidFromDevicePath";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"sClassGuid: %s, sDevicePath: %s", sClassGuid.GetString(),
                                sDevicePath.GetString());
    trace.OnExit([&](const auto& out) { out(L"hr: 0x%08lX, sGuidData: %s", hr, sGuidData.GetString()); });
    sGuidData.Empty();
    if (sDevicePath.IsEmpty()) {
        GetLog()->Write(Verbose, fn,
                        L"NULL value. Returning E_INVALIDARG.  sDevicePath = %s, sClassGuid = %s",
                        sDevicePath.GetString(), sClassGuid.GetString());
        hr = E_INVALIDARG;
    } else {
        // Interface paths write the class GUID in either case (Windows writes it in lower case): the search
        // does not mind case.
        CStringW upper = sClassGuid;
        upper.MakeUpper();
        CStringW upperPath = sDevicePath;
        upperPath.MakeUpper();
        // An empty class GUID counts as not found rather than matching at position 0.
        int found = upper.IsEmpty() ? -1 : upperPath.Find(upper.GetString());
        if (found < 0) {
            hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        } else {
            // The + 1 skips the single separator that follows the class GUID.
            int start = found + upper.GetLength() + 1;
            // Mid stops at the end of the path, so a short tail gives a shorter candidate; a start
            // past the end gives an empty one. Either way CLSIDFromString decides.
            CStringW candidate = start <= sDevicePath.GetLength()
                                     ? sDevicePath.Mid(start, sClassGuid.GetLength())
                                     : CStringW();
            CLSID clsid{};
            hr = CLSIDFromString(candidate.GetString(), &clsid);
            GetLog()->Write(Verbose, fn, L"CLSIDFromString('%s') returned: 0x%08X", candidate.GetString(),
                            hr);
            if (SUCCEEDED(hr))
                sGuidData = candidate;
        }
    }
    return hr;
}

// Parses the text up to its NUL, at most cchMax characters, as hexadecimal digits, with no prefix,
// sign or blanks allowed. "1aF" gives 0x1AF, and an empty text gives 0. *pResult is written only
// on success.
HRESULT xtodw(LPCWSTR szHex, size_t cchMax, DWORD* pResult) {
    static const char* const fn = "QVVOSK::Common::xtodw";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr);
    if (!szHex || !pResult) {
        GetLog()->Write(Verbose, fn, L"NULL value. Returning E_POINTER.  szHex = %p, pResult = %p", szHex,
                        pResult);
        hr = E_POINTER;
    } else if (cchMax >= 0x80000000u) {
        hr = E_INVALIDARG;
    } else {
        size_t length = 0;
        // If no NUL lies within cchMax characters, StringCchLengthW fails and the loop does not
        // run.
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
            // The test comes before the multiply because a value above 0x0FFFFFFF times 16 would
            // pass 32 bits. "100000000" fails at its ninth digit, while leading zeros never trip
            // it.
            if (SUCCEEDED(hr) && i > 0 && value > 0x0FFFFFFFu)
                hr = E_INVALIDARG;
            if (SUCCEEDED(hr))
                value = (i > 0 ? value * 16 : 0) + digit;
        }
        if (SUCCEEDED(hr))
            *pResult = value;
    }
    return hr;
}

} // namespace QVVOSK::Common
