// Free value helpers of Brenlow.
#include "BrenlowHelpers.h"

#include <BrenlowTrace.h>
#include <qvlog.h>

#include <cwctype>
#include <vector>

using Qv::Shared::Verbose;

namespace Brenlow {

namespace {

// Compares character by character after towupper, stopping at the first mismatch or end. The
// strings are equal only if both end together, so "YE" against "YES" is false.
bool EqualsNoCase(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::towupper(static_cast<wint_t>(*a)) != std::towupper(static_cast<wint_t>(*b)))
            return false;
    }
    return *a == *b;
}

} // namespace

// Different VARTYPEs answer false without calling VarCmp. For the same VARTYPE, case is ignored
// only for BSTR. Any VarCmp answer other than VARCMP_EQ, failures included, counts as not
// identical while hr stays S_OK.
HRESULT CompareVariants(VARIANT a, VARIANT b, bool* bIdentical) {
    static const char* const fn = "Brenlow::CompareVariants";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"a.vt: 0x%4X, b.vt: 0x%4X", a.vt, b.vt);
    if (!bIdentical) {
        hr = E_POINTER;
    } else if (a.vt != b.vt) {
        *bIdentical = false;
    } else {
        ULONG flags = a.vt == VT_BSTR ? NORM_IGNORECASE : 0;
        *bIdentical = VarCmp(&a, &b, LOCALE_SYSTEM_DEFAULT, flags) == static_cast<HRESULT>(VARCMP_EQ);
    }
    return hr;
}

// Both lists are always scanned in full; they share no entry, so at most one match sets *result.
// For example, "yes" matches "YES" and gives true with S_OK. Text that matches nothing leaves hr
// at E_INVALIDARG and *result unchanged.
HRESULT StringToBool(const wchar_t* text, bool* result) {
    static const char* const fn = "Brenlow::StringToBool";
    HRESULT hr = E_INVALIDARG;
    CBrenlowFunctionTrace trace(fn, &hr, L"tf: %s, pResult: %p", text ? text : L"(null)",
                                static_cast<void*>(result));
    static const wchar_t* const kTrue[] = {L"TRUE", L"ON", L"YES", L"1", L"YUP"};
    static const wchar_t* const kFalse[] = {L"FALSE", L"OFF", L"NO", L"0", L"NOPE"};
    // A null text or result answers E_POINTER.
    if (!text || !result) {
        GetLog()->Write(Verbose, fn, L"tf or pResult is NULL. Returning E_POINTER");
        hr = E_POINTER;
    } else {
        for (const wchar_t* t : kTrue) {
            if (EqualsNoCase(text, t)) {
                *result = true;
                hr = S_OK;
            }
        }
        for (const wchar_t* f : kFalse) {
            if (EqualsNoCase(text, f)) {
                *result = false;
                hr = S_OK;
            }
        }
    }
    return hr;
}

// The text is cleared first, so every failure returns empty text. An S_FALSE or null selection
// becomes E_INVALIDARG. An empty node text answers S_OK with empty text.
HRESULT GetTextFromXmlNode(IXMLDOMNode* node, BSTR xpath, std::wstring* text) {
    static const char* const fn = "Brenlow::GetTextFromXmlNode";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"bstrXpath: %s", xpath ? xpath : L"(null)");
    if (text)
        text->clear();
    if (!node || !xpath || SysStringLen(xpath) == 0 || !text) {
        GetLog()->Write(Verbose, fn, L"pxnode is NULL or bstrXpath is an empty string");
        hr = E_INVALIDARG;
    } else {
        CComPtr<IXMLDOMNode> selected;
        hr = node->selectSingleNode(xpath, &selected);
        if (hr == S_FALSE || (SUCCEEDED(hr) && !selected)) {
            hr = E_INVALIDARG;
        } else if (SUCCEEDED(hr)) {
            CComBSTR value;
            hr = selected->get_text(&value);
            if (SUCCEEDED(hr) && value.Length() > 0)
                text->assign(value.m_str, value.Length());
        }
    }
    return hr;
}

} // namespace Brenlow
