// Brenlow's type library, as its resource holds it (the text the platform's type-library loader reads): the
// event container's interfaces and those of the two legacy classes. Tests that carry the container's
// interfaces across apartments or processes register it too.
#pragma once

// Kept as the text the type-library loader reads: one library line, then each interface or
// dispinterface line followed by its method lines, numbered from 1 in slot order. The container
// interface is oleautomation over IUnknown with seven HRESULT methods. Its event dispinterface has
// two callbacks that answer VARIANT_BOOL. The two legacy interfaces are dual and carry a help
// string on the interface and on each method. Adjacent literals join into one string, so a method
// split over several literals, such as qvqRegisterEvent, is still a single line. Each line ends in
// a newline.
inline constexpr char kBrenlowTypeLibrary[] =
    "library {A3AF4E63-207B-4EC3-AE13-1A418D83B70D} 1.0 \"Brenlow 1.0 Type Library\"\n"
    "interface {3BC7CF8D-342E-4D94-A705-A762B8921C44} IVoskEventContainer oleautomation : IUnknown\n"
    "method 1 HRESULT IsEventSupported([in] BSTR eventName, [out] LONG* pbSupported)\n"
    "method 2 HRESULT Register([in] BSTR eventName, [in] BSTR WindowsEventName)\n"
    "method 3 HRESULT SupportedEvents([out] VARIANT* pEvents)\n"
    "method 4 HRESULT Unregister([in] BSTR eventName, [in] BSTR WindowsEventName)\n"
    "method 5 HRESULT Notify([in] VARIANT Caller, [in] VARIANT Data)\n"
    "method 6 HRESULT GetData([in] BSTR eventName, [in] BSTR DataValueName, [out] VARIANT* pData)\n"
    "method 7 HRESULT SetData([in] BSTR eventName, [in] BSTR DataValueName, [in] VARIANT DataValue)\n"
    "dispinterface {98AE6A34-855A-4B1B-ADF2-984C8BF9A317} _IVoskEventContainerEvents\n"
    "method 1 VARIANT_BOOL Callback([in] BSTR Sender, [in] BSTR CallbackData)\n"
    "method 2 VARIANT_BOOL Callback2([in] BSTR Sender, [in] VARIANT CallbackData)\n"
    "interface {83FD586E-8AE5-40BC-AC5E-CFC7265B2E8F} IqvqWmiEvents dual \"IqvqWmiEvents Interface\"\n"
    "method 1 HRESULT qvqMonitorEvents([in] ULONG ulState) \"method qvqMonitorEvents\"\n"
    "method 2 HRESULT qvqRegisterEvent([in] BSTR bstrEventName, [in] ULONG dwEventID, [out] ULONG* "
    "pulRetCode) "
    "\"method qvqRegisterEvent\"\n"
    "method 3 HRESULT qvqUnRegisterEvent([in] BSTR bstrEventName, [in] ULONG dwEventID, [out] ULONG* "
    "pulRetCode) "
    "\"method qvqUnRegisterEvent\"\n"
    "interface {D9CBB285-1825-4E6F-BE8F-327236041862} IqvqCallBiosEx dual \"IqvqCallBiosEx Interface\"\n"
    "method 1 HRESULT qvqExecMethodEx([in] ULONG dwCmd, [in] ULONG dwType, [in] ULONG dwSizeIn, [in] ULONG "
    "dwSizeOut, [out] ULONG* lpdwRetCode, [in] VARIANT* lpVarDataIn, [in, out] VARIANT* lpVarDataOut) "
    "\"method qvqExecMethodEx\"\n";
