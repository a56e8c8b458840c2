// Setting a radio's state in the BIOS: from a SetWirelessStateInput document (function 27 only) or for a
// radio named by technology and index (function 27, or function 5 on a legacy BIOS).
#include "Wireless.h"

#include <Madxml.h>
#include <atlbase.h>
#include <comdef.h>
#include <BrenlowTrace.h>
#include <qvlog.h>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

// Only the two canonical VARIANT_BOOL values count. A VT_BOOL holding 1, for example, is refused
// as a bad argument by both set paths.
bool ValidBool(const VARIANT& input) {
    return input.vt == VT_BOOL && (input.boolVal == VARIANT_TRUE || input.boolVal == VARIANT_FALSE);
}

// The text of a node of the input document; a failing selection is 0x1007, a missing node the empty text.
DWORD NodeText(Qv::Shared::CMadXml* document, const wchar_t* path, std::wstring& text) {
    const CComBSTR bstrPath(path);
    CComBSTR value;
    // A path string that could not be allocated counts as a failed selection.
    const HRESULT hr = bstrPath ? document->MADGetTextByXPath(bstrPath, &value) : E_OUTOFMEMORY;
    // The text is copied by the BSTR's length, and a null value gives empty text. text is written
    // even when the selection fails.
    text = value ? std::wstring(value, value.Length()) : std::wstring();
    return FAILED(hr) ? kVoskInputPartMissing : 0;
}

} // namespace

DWORD CWireless::SetWirelessStateFromXml(VARIANT value) {
    static const char* const fn = "QVVOSK::Common::CWireless::SetWirelessStateFromXml";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    // Only a BSTR document is accepted; a null BSTR is loaded as an empty string.
    if (value.vt != VT_BSTR)
        return eRetCode = kVoskBadArgument;
    Qv::Shared::CMadXml document;
    const CComBSTR empty(value.bstrVal ? nullptr : L"");
    document.MADLoadXmlFromString(value.bstrVal ? value.bstrVal : static_cast<BSTR>(empty));
    // The device structures are read first if they are not read yet. A failed read ends the call
    // before any BIOS write.
    if (!m_WirelessDevInfo) {
        eRetCode = RefreshStructsFromDeviceInfo();
        if (eRetCode != 0)
            return eRetCode;
    }
    // A legacy BIOS gets kVoskBadArgument, since the document form is sent only through the W4
    // function. A BIOS with neither function gets kVoskNotHandled.
    eRetCode = kVoskNotHandled;
    if (Wireless4Supported())
        eRetCode = SetWirelessStateFromXmlW4(&document);
    else if (WirelessLegacySupported())
        eRetCode = kVoskBadArgument;
    return eRetCode;
}

DWORD CWireless::SetWirelessStateFromXmlW4(Qv::Shared::CMadXml* document) {
    static const char* const fn = "QVVOSK::Common::CWireless::SetWirelessStateFromXmlW4";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    if (!document)
        return eRetCode = kVoskDataMissing;
    BYTE powerSource = 0;
    bool on = false;
    // Each step runs only after the one before it succeeded: parse, then build the input bytes,
    // then write to the BIOS.
    eRetCode = ParseXMmlData(document, &powerSource, &on);
    std::vector<BYTE> input;
    if (eRetCode == 0)
        eRetCode = ConvertXmlDataToArrayW4(powerSource, on, input);
    if (eRetCode == 0)
        eRetCode = SetDeviceStateInBIOSW4(input);
    return eRetCode;
}

DWORD CWireless::ParseXMmlData(Qv::Shared::CMadXml* document, BYTE* powerSource, bool* on) {
    static const char* const fn = "QVVOSK::Common::CWireless::ParseXMmlData";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    if (!document || !powerSource || !on)
        return eRetCode = kVoskDataMissing;
    *powerSource = 0;
    *on = false;
    std::wstring text;
    eRetCode = NodeText(document, L"//SetWirelessStateInput/Input/Data/RequestedState", text);
    if (eRetCode != 0)
        return eRetCode;
    // Case-sensitive: only "on" and "off" pass. "On", an empty text or a missing node gives
    // kVoskValueNotAllowed.
    if (text == L"on")
        *on = true;
    else if (text != L"off")
        return eRetCode = kVoskValueNotAllowed;
    eRetCode = NodeText(document, L"//SetWirelessStateInput/Input/Data/PowerSource", text);
    if (eRetCode != 0)
        return eRetCode;
    if (text.empty() || text[0] < L'0' || text[0] > L'9')
        return eRetCode = kVoskValueNotAllowed;
    // The power source is one byte: a larger number names no radio and is refused.
    unsigned number = 0;
    // Digits are read up to the first non-digit, so "12abc" gives 12. The check inside the loop
    // stops before the number can wrap: "255" passes, but "256" is refused as soon as its third
    // digit makes it 256.
    for (size_t i = 0; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        number = number * 10 + static_cast<unsigned>(text[i] - L'0');
        if (number > 0xFF)
            return eRetCode = kVoskValueNotAllowed;
    }
    *powerSource = static_cast<BYTE>(number);
    return eRetCode = 0;
}

DWORD CWireless::ConvertXmlDataToArrayW4(BYTE powerSource, bool on, std::vector<BYTE>& out) {
    // The power source goes in the third byte and the requested state in the fourth, the same
    // layout that SetWirelessStateForDeviceW4 builds.
    out = {1, 0, powerSource, static_cast<BYTE>(on ? 1 : 0)};
    return 0;
}

DWORD CWireless::SetWirelessStateForDevice(DWORD command, UINT index, VARIANT input) {
    return Wireless4Supported() ? SetWirelessStateForDeviceW4(command, index, input)
                                : SetWirelessStateForDeviceLegacy(command, index, input);
}

DWORD CWireless::SetWirelessStateForDeviceW4(DWORD command, UINT index, VARIANT input) {
    static const char* const fn = "QVVOSK::Common::CWireless::SetWirelessStateForDeviceW4";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    if (!ValidBool(input))
        return eRetCode = kVoskBadArgument;
    // The input is checked before any refresh, so a bad argument never reads the BIOS.
    std::vector<BYTE> bytes = {1, 0, 0, static_cast<BYTE>(input.boolVal == VARIANT_TRUE ? 1 : 0)};
    if (!m_WirelessDevInfo) {
        eRetCode = RefreshStructsFromDeviceInfo();
        if (!m_WirelessDevInfo)
            return eRetCode = eRetCode != 0 ? eRetCode : kVoskDataMissing;
    }
    if (command == kWirelessAllEnabled) {
        // For all radios at once, the power-source byte names all sources. Otherwise it is the
        // PowerSource of the radio at index in its technology's list.
        bytes[2] = kWirelessAllPowerSources;
    } else {
        std::list<WirelessDeviceIDInfo*>* list = ListOfStateGroup(command);
        // An unknown command gives no list, and an index past the end is refused before the list
        // is walked.
        if (!list || index >= list->size())
            return eRetCode = kVoskBadArgument;
        auto it = list->begin();
        std::advance(it, index);
        if (!*it)
            return eRetCode = kVoskDataMissing;
        bytes[2] = (*it)->PowerSource;
    }
    return eRetCode = SetDeviceStateInBIOSW4(bytes);
}

DWORD CWireless::SetWirelessStateForDeviceLegacy(DWORD command, UINT index, VARIANT input) {
    static const char* const fn = "QVVOSK::Common::CWireless::SetWirelessStateForDeviceLegacy";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    // The legacy function addresses a technology as a whole, so only index 0 is accepted.
    if (index != 0 || !ValidBool(input))
        return eRetCode = kVoskBadArgument;
    BYTE bit = 0;
    switch (command) {
    case kWirelessWlanState:
        bit = 0x01;
        break;
    case kWirelessBluetoothState:
        bit = 0x02;
        break;
    case kWirelessWwanState:
        bit = 0x04;
        break;
    case kWirelessAllEnabled:
        bit = 0x08;
        break;
    default:
        return eRetCode = kVoskBadArgument;
    }
    // The second byte always carries the command's bit, and the first carries it only when turning
    // on. WWAN on gives {0x04, 0x04, 0, 0}; WWAN off gives {0, 0x04, 0, 0}.
    std::vector<BYTE> bytes = {static_cast<BYTE>(input.boolVal == VARIANT_TRUE ? bit : 0), bit, 0, 0};
    return eRetCode = SetDeviceStateInBIOSLegacy(bytes);
}

DWORD CWireless::WriteDeviceState(DWORD function, std::vector<BYTE>& input) {
    static const char* const fn = "QVVOSK::Common::CWireless::SetDeviceStateInBIOS";
    // Starts as kVoskBiosCallFailed, so a failed call or any exception returns that code. On
    // success the BIOS's own return code is passed back, and the output bytes are dropped.
    DWORD eRetCode = kVoskBiosCallFailed;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    // The input must be exactly kWirelessStateSize bytes; both builders in this file produce four.
    if (input.size() != kWirelessStateSize)
        return eRetCode = kVoskBadArgument;
    try {
        std::vector<BYTE> output;
        DWORD rc = 0;
        if (SUCCEEDED(qvqExecMethodEx(2, function, input, output, &rc)))
            eRetCode = rc;
    } catch (const _com_error& e) {
        GetLog()->Write(Verbose, fn, L"Caught _com_error exception (line: %d)! HRESULT:  0x%08X", __LINE__,
                        e.Error());
    } catch (...) {
        GetLog()->Write(Verbose, fn, L"Caught unexpected exception (line: %d)!", __LINE__);
    }
    return eRetCode;
}

DWORD CWireless::SetDeviceStateInBIOSW4(std::vector<BYTE>& input) {
    // The W4 and legacy writes differ only in the BIOS function id they pass.
    return WriteDeviceState(kWirelessFunction4, input);
}

DWORD CWireless::SetDeviceStateInBIOSLegacy(std::vector<BYTE>& input) {
    return WriteDeviceState(kWirelessFunctionState, input);
}

} // namespace QVVOSK::Common
