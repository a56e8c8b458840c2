// The wireless device document and the wireless state document, built as text line by line (CRLF line ends,
// nesting by tabs that become two blanks each at the end).
#include "Wireless.h"
#include "WirelessDocumentText.h"
#include "WirelessXmlText.h"

#include <qvlog.h>
#include <shlwapi.h>

using Qv::Shared::TraceIn;
using Qv::Shared::TraceOut;
using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace DocumentText {

std::wstring Line(int tabs, const std::wstring& text) {
    return std::wstring(static_cast<size_t>(tabs), L'\t') + text + L"\r\n";
}

std::wstring Element(int tabs, const wchar_t* name, const std::wstring& value) {
    return Line(tabs, std::wstring(L"<") + name + L">" + value + L"</" + name + L">");
}

std::wstring CdataElement(int tabs, const wchar_t* name, const std::wstring& value) {
    return Element(tabs, name, L"<![CDATA[" + XmlCdataText(value) + L"]]>");
}

std::wstring Hex4(unsigned value) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring text;
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (text.size() < 4)
        text.insert(0, 4 - text.size(), L'0');
    return text;
}

std::wstring Decimal(unsigned value, size_t width) {
    std::wstring text = std::to_wstring(value);
    if (text.size() < width)
        text.insert(0, width - text.size(), L'0');
    return text;
}

const wchar_t* OnOff(bool on) {
    return on ? L"on" : L"off";
}

const wchar_t* TrueFalse(bool value) {
    return value ? L"true" : L"false";
}

std::wstring StateLines(const WirelessDeviceIDInfo& record) {
    return Element(5, L"CurrentState", OnOff(record.CurrentState)) + LastRequestedState(record);
}

std::wstring LastRequestedState(const WirelessDeviceIDInfo& record) {
    return Line(5, L"<LastRequestedState>") + Element(6, L"WMI", OnOff(record.WMI)) +
           Element(6, L"F10", OnOff(record.F10)) +
           Element(6, L"HardwareButton", OnOff(record.HardwareButton)) + Line(5, L"</LastRequestedState>");
}

std::wstring WlanFeatures(const WirelessDeviceIDInfo& record) {
    return Line(5, L"<WLANFeatures>") + Element(6, L"LANWANSwitching", TrueFalse(record.Features & 1)) +
           Line(5, L"</WLANFeatures>");
}

std::wstring WwanFeatures(const WirelessDeviceIDInfo& record) {
    return Line(5, L"<WWANFeatures>") + Element(6, L"SIMCardAccess", TrueFalse(record.Features & 1)) +
           Element(6, L"PreferredMobileOperatorSetting", Decimal((record.Features >> 1) & 7, 4)) +
           Line(5, L"</WWANFeatures>");
}

std::wstring Ids(const WirelessDeviceIDInfo& record) {
    return Element(5, L"VendorID", Hex4(record.VendorID)) + Element(5, L"DeviceID", Hex4(record.DeviceID)) +
           Element(5, L"SubVendorID", Hex4(record.SubVendorID)) +
           Element(5, L"SubSystemID", Hex4(record.SubSystemID)) +
           Element(5, L"PowerSource", Decimal(record.PowerSource));
}

} // namespace DocumentText

namespace {

using DocumentText::CdataElement;
using DocumentText::Decimal;
using DocumentText::Element;
using DocumentText::Hex4;
using DocumentText::Line;
using DocumentText::StateLines;
using DocumentText::TrueFalse;

// The features block of a Device element: WLANFeatures for "WLAN" in any case, WWANFeatures for exactly
// "WWAN", none otherwise.
std::wstring FeaturesBlock(const WirelessDeviceIDInfo& record) {
    if (StrCmpIW(record.TechnologyType.c_str(), L"WLAN") == 0)
        return DocumentText::WlanFeatures(record);
    if (record.TechnologyType == L"WWAN")
        return DocumentText::WwanFeatures(record);
    return {};
}

bool LogResult(const char* fn, bool bResult) {
    GetLog()->Write(Verbose, fn, L"bResult = %s", bResult ? L"true" : L"false");
    return bResult;
}

} // namespace

bool CWireless::CreateDeviceNode(WirelessDeviceIDInfo* record, std::wstring* out, bool withDeviceManager) {
    static const char* const fn = "QVVOSK::Common::CWireless::CreateDeviceNode";
    if (!record || !out || !record->bValid)
        return LogResult(fn, false);
    std::wstring node = Line(4, L"<Device>");
    node += Element(5, L"TechnologyType", XmlElementText(record->TechnologyType));
    node += Element(5, L"BusType", XmlElementText(record->BusType));
    node += DocumentText::Ids(*record);
    node += StateLines(*record);
    node += FeaturesBlock(*record);
    if (withDeviceManager) {
        std::wstring part;
        std::wstring pnpId;
        if (record->GetPNPID(pnpId))
            part += CdataElement(6, L"PNPID", pnpId);
        part += CdataElement(6, L"FriendlyName", record->FriendlyName);
        part += CdataElement(6, L"PortName", record->PortName);
        node += Line(5, L"<DeviceManager>") + part + Line(5, L"</DeviceManager>");
    }
    node += Line(4, L"</Device>");
    *out += node;
    return LogResult(fn, true);
}

bool CWireless::CreateDeviceStateNode(WirelessDeviceIDInfo* record, std::wstring* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::CreateDeviceStateNode";
    if (!record || !out || !record->bValid)
        return LogResult(fn, false);
    *out += Line(4, L"<Device>") + Element(5, L"TechnologyType", XmlElementText(record->TechnologyType)) +
            Element(5, L"PowerSource", Decimal(record->PowerSource)) + StateLines(*record) +
            FeaturesBlock(*record) + Line(4, L"</Device>");
    return LogResult(fn, true);
}

DWORD CWireless::BuildDocument(BSTR* out, bool stateDocument) {
    if (!out || !m_WirelessDevInfo)
        return kVoskDataMissing;
    const WirelessDevInfo& info = *m_WirelessDevInfo;
    const wchar_t* root = stateDocument ? L"GetWirelessDeviceStateOutput" : L"GetWirelessDeviceInfoOutput";
    std::wstring text = Line(0, L"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    text += Line(0, std::wstring(L"<") + root + L" xmlns=\"schemas-qv-com.vosk\">");
    text += Line(1, L"<Output>") + Line(2, L"<Data>") + Line(3, L"<Capabilities>");
    if (stateDocument) {
        text += Element(4, L"NumberOfPowerSources", Decimal(info.NumberOfPowerSources));
    } else {
        text += Element(3, L"NumberOfPowerSources", Decimal(info.NumberOfPowerSources));
        text += Line(4, L"<GlobalFeatures>") + Element(5, L"WWANAntenna", TrueFalse(info.WWANAntenna)) +
                Element(5, L"GPSIncluded", TrueFalse(info.GPSIncluded)) + Line(4, L"</GlobalFeatures>");
    }
    text += Line(3, L"</Capabilities>") + Line(3, L"<Devices>");
    for (const auto* list : {&info.WWAN, &info.Bluetooth, &info.WLAN, &info.GPS}) {
        for (WirelessDeviceIDInfo* record : *list) {
            std::wstring node;
            const bool made = stateDocument ? CreateDeviceStateNode(record, &node)
                                            : CreateDeviceNode(record, &node, m_bCreateGpsNodeFromDevMgr);
            if (made)
                text += node;
        }
    }
    text += Line(3, L"</Devices>") + Line(2, L"</Data>") + Line(1, L"</Output>") +
            Line(0, std::wstring(L"</") + root + L">");
    std::wstring spaced;
    spaced.reserve(text.size() + text.size() / 4);
    for (wchar_t c : text) {
        if (c == L'\t')
            spaced += L"  ";
        else
            spaced += c;
    }
    BSTR document = SysAllocStringLen(spaced.data(), static_cast<UINT>(spaced.size()));
    if (!document)
        return kVoskAllocationFailed;
    *out = document;
    return 0;
}

DWORD CWireless::BuildDeviceInfoXmlFromStructs(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::BuildDeviceInfoXmlFromStructs";
    GetLog()->Write(TraceIn, fn, L"");
    const DWORD eRetCode = BuildDocument(out, false);
    GetLog()->Write(TraceOut, fn, L"eRetCode: 0x%08X", eRetCode);
    return eRetCode;
}

DWORD CWireless::BuildDeviceStateXmlFromStructs(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::BuildDeviceStateXmlFromStructs";
    GetLog()->Write(TraceIn, fn, L"");
    const DWORD eRetCode = BuildDocument(out, true);
    GetLog()->Write(TraceOut, fn, L"eRetCode: 0x%08X", eRetCode);
    return eRetCode;
}

DWORD CWireless::RefreshAndBuild(BSTR* out, bool stateDocument) {
    if (!out)
        return kVoskDataMissing;
    DWORD eRetCode = kVoskNotHandled;
    if (Wireless4Supported())
        eRetCode = stateDocument ? GetDeviceStateXmlW4(out) : GetDeviceInfoXmlW4(out);
    else if (WirelessLegacySupported())
        eRetCode = stateDocument ? GetDeviceStateXmlLegacy(out) : GetDeviceInfoXmlLegacy(out);
    return eRetCode;
}

DWORD CWireless::GetDeviceInfoXml(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetDeviceInfoXml";
    GetLog()->Write(TraceIn, fn, L"");
    const DWORD eRetCode = RefreshAndBuild(out, false);
    GetLog()->Write(TraceOut, fn, L"eRetCode: 0x%08X", eRetCode);
    return eRetCode;
}

DWORD CWireless::GetDeviceStateXml(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetDeviceStateXml";
    GetLog()->Write(TraceIn, fn, L"");
    const DWORD eRetCode = RefreshAndBuild(out, true);
    GetLog()->Write(TraceOut, fn, L"eRetCode: 0x%08X", eRetCode);
    return eRetCode;
}

DWORD CWireless::GetDeviceInfoXmlW4(BSTR* out) {
    const DWORD eRetCode = RefreshStructsFromDeviceInfoW4();
    return eRetCode != 0 ? eRetCode : BuildDeviceInfoXmlFromStructs(out);
}

DWORD CWireless::GetDeviceInfoXmlLegacy(BSTR* out) {
    const DWORD eRetCode = RefreshStructsFromDeviceInfoLegacy();
    return eRetCode != 0 ? eRetCode : BuildDeviceInfoXmlFromStructs(out);
}

DWORD CWireless::GetDeviceStateXmlW4(BSTR* out) {
    const DWORD eRetCode = RefreshStructsFromDeviceInfoW4();
    return eRetCode != 0 ? eRetCode : BuildDeviceStateXmlFromStructs(out);
}

DWORD CWireless::GetDeviceStateXmlLegacy(BSTR* out) {
    const DWORD eRetCode = RefreshStructsFromDeviceInfoLegacy();
    return eRetCode != 0 ? eRetCode : BuildDeviceStateXmlFromStructs(out);
}

} // namespace QVVOSK::Common
