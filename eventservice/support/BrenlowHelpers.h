// Free value helpers of Brenlow shared by the event container and the wireless code: a tolerant
// text-to-boolean parser, an XML text reader and a VARIANT comparison.
#pragma once

#include <windows.h>
#include <atlbase.h>
#include <msxml2.h>
#include <oleauto.h>

#include <string>

namespace Brenlow {

// *bIdentical: same VARTYPE and VarCmp answers VARCMP_EQ (texts without regard to case); arrays never
// compare equal.
HRESULT CompareVariants(VARIANT a, VARIANT b, bool* bIdentical);

// "TRUE", "ON", "YES", "1", "YUP" and "FALSE", "OFF", "NO", "0", "NOPE" without regard to case; any other
// text answers E_INVALIDARG and leaves *result alone.
HRESULT StringToBool(const wchar_t* text, bool* result);

// The text of the single node at xpath below node; E_INVALIDARG when nothing is selected.
HRESULT GetTextFromXmlNode(IXMLDOMNode* node, BSTR xpath, std::wstring* text);

} // namespace Brenlow
