// The wireless device document and the wireless state document, built as text line by line (CRLF line ends,
// nesting by two blanks per level).
#include "Wireless.h"
#include "WirelessDocumentText.h"
#include "WirelessXmlText.h"

#include <BrenlowTrace.h>
#include <qvlog.h>
#include <shlwapi.h>

using Qv::Shared::Verbose;
using namespace std::string_view_literals;

namespace QVVOSK::Common {

namespace {
constexpr std::wstring_view kCrLf = L"\r\n"sv;
} // namespace

// Each line is the indentation (two blanks per level), the text exactly as given with no escaping,
// and CRLF. Callers pass fixed markup or text they have already built.
void DocumentWriter::Line(int depth, std::wstring_view text) {
    Indent(depth);
    m_out.append(text);
    m_out.append(kCrLf);
}

// Writes the indentation and start tag with no line end. Close then finishes the same line, so an
// element with a value always stays on one line.
void DocumentWriter::Open(int depth, std::wstring_view name) {
    Indent(depth);
    m_out.push_back(L'<');
    m_out.append(name);
    m_out.push_back(L'>');
}

void DocumentWriter::Close(std::wstring_view name) {
    m_out.append(L"</"sv);
    m_out.append(name);
    m_out.push_back(L'>');
    m_out.append(kCrLf);
}

// The value is appended raw. In this file it only ever receives fixed words (on/off, true/false)
// or digits made by the numeric writers, never outside text.
void DocumentWriter::Element(int depth, std::wstring_view name, std::wstring_view value) {
    Open(depth, name);
    m_out.append(value);
    Close(name);
}

// Outside text goes through AppendXmlElementText, so markup characters in it cannot open or close
// elements.
void DocumentWriter::TextElement(int depth, std::wstring_view name, const std::wstring& text) {
    Open(depth, name);
    AppendXmlElementText(m_out, text);
    Close(name);
}

// The text is wrapped in a CDATA section, and AppendXmlCdataText keeps it from ending that section
// early.
void DocumentWriter::CdataElement(int depth, std::wstring_view name, const std::wstring& text) {
    Open(depth, name);
    m_out.append(L"<![CDATA["sv);
    AppendXmlCdataText(m_out, text);
    m_out.append(L"]]>"sv);
    Close(name);
}

// Fills the buffer from its end, one hex digit per four bits, then pads with '0' up to four
// digits. For example, 0x1A gives "001A" and 0 gives "0000" (the do-while writes one digit even
// for zero). Wider values keep all their digits, e.g. 0x12345 gives "12345"; the nine-character
// buffer holds up to eight digits.
void DocumentWriter::Hex4Element(int depth, std::wstring_view name, unsigned value) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    wchar_t text[9] = {};
    size_t at = 8;
    do {
        text[--at] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (at > 4)
        text[--at] = L'0';
    Element(depth, name, std::wstring_view(text + at, 8 - at));
}

// Left-pads with zeros up to width; a width of 0 means no padding, and longer numbers are never
// cut. For example, 3 with width 4 gives "0003".
void DocumentWriter::DecimalElement(int depth, std::wstring_view name, unsigned value, size_t width) {
    std::wstring text = std::to_wstring(value);
    if (text.size() < width)
        text.insert(0, width - text.size(), L'0');
    Element(depth, name, text);
}

// Depths 5 and 6 place this block inside a Device element opened at depth 4.
void DocumentWriter::LastRequestedState(const WirelessDeviceIDInfo& record) {
    Line(5, L"<LastRequestedState>");
    Element(6, L"WMI", OnOff(record.WMI));
    Element(6, L"F10", OnOff(record.F10));
    Element(6, L"HardwareButton", OnOff(record.HardwareButton));
    Line(5, L"</LastRequestedState>");
}

void DocumentWriter::WlanFeatures(const WirelessDeviceIDInfo& record) {
    Line(5, L"<WLANFeatures>");
    // Only bit 0 of Features is read here.
    Element(6, L"LANWANSwitching", TrueFalse(record.Features & 1));
    Line(5, L"</WLANFeatures>");
}

void DocumentWriter::WwanFeatures(const WirelessDeviceIDInfo& record) {
    Line(5, L"<WWANFeatures>");
    Element(6, L"SIMCardAccess", TrueFalse(record.Features & 1));
    // Bits 1 to 3 of Features, written as four decimal digits. For example, Features 11 (binary
    // 1011) gives SIMCardAccess true and (11>>1)&7 = 5, written "0005".
    DecimalElement(6, L"PreferredMobileOperatorSetting", (record.Features >> 1) & 7, 4);
    Line(5, L"</WWANFeatures>");
}

void DocumentWriter::Ids(const WirelessDeviceIDInfo& record) {
    Hex4Element(5, L"VendorID", record.VendorID);
    Hex4Element(5, L"DeviceID", record.DeviceID);
    Hex4Element(5, L"SubVendorID", record.SubVendorID);
    Hex4Element(5, L"SubSystemID", record.SubSystemID);
    // PowerSource is decimal and unpadded, unlike the four hex ids above it.
    DecimalElement(5, L"PowerSource", record.PowerSource);
}

void ReplaceTabs(std::wstring& text) {
    // With no tab present, the text is left alone and no copy is made.
    if (text.find(L'\t') == std::wstring::npos)
        return;
    std::wstring spaced;
    // The extra 16 is only a first allowance; the string grows further if there are more tabs.
    // Each tab becomes two blanks, and the result is swapped into place.
    spaced.reserve(text.size() + 16);
    for (wchar_t c : text) {
        if (c == L'\t')
            spaced += L"  ";
        else
            spaced += c;
    }
    text.swap(spaced);
}

namespace {

// The features block of a Device element: WLANFeatures for "WLAN" in any case, WWANFeatures for exactly
// "WWAN", none otherwise.
void FeaturesBlock(DocumentWriter& writer, const WirelessDeviceIDInfo& record) {
    // WLAN is matched without regard to case, while WWAN must match exactly.
    if (StrCmpIW(record.TechnologyType.c_str(), L"WLAN") == 0)
        writer.WlanFeatures(record);
    else if (record.TechnologyType == L"WWAN")
        writer.WwanFeatures(record);
}

// Logs the outcome and passes it through, so each return in the node builders is logged.
bool LogResult(const char* fn, bool bResult) {
    GetLog()->Write(Verbose, fn, L"bResult = %s", bResult ? L"true" : L"false");
    return bResult;
}

} // namespace

// Appends to *out without clearing it; a null argument or a record that is not valid appends
// nothing and answers false. The DeviceManager block has a PNPID only when GetPNPID finds one,
// while FriendlyName and PortName are always written, possibly empty.
bool CWireless::CreateDeviceNode(WirelessDeviceIDInfo* record, std::wstring* out, bool withDeviceManager) {
    static const char* const fn = "QVVOSK::Common::CWireless::CreateDeviceNode";
    if (!record || !out || !record->bValid)
        return LogResult(fn, false);
    DocumentWriter writer(*out);
    writer.Line(4, L"<Device>");
    writer.TextElement(5, L"TechnologyType", record->TechnologyType);
    writer.TextElement(5, L"BusType", record->BusType);
    writer.Ids(*record);
    writer.Element(5, L"CurrentState", DocumentWriter::OnOff(record->CurrentState));
    writer.LastRequestedState(*record);
    FeaturesBlock(writer, *record);
    if (withDeviceManager) {
        writer.Line(5, L"<DeviceManager>");
        std::wstring pnpId;
        if (record->GetPNPID(pnpId))
            writer.CdataElement(6, L"PNPID", pnpId);
        writer.CdataElement(6, L"FriendlyName", record->FriendlyName);
        writer.CdataElement(6, L"PortName", record->PortName);
        writer.Line(5, L"</DeviceManager>");
    }
    writer.Line(4, L"</Device>");
    return LogResult(fn, true);
}

// A shorter Device element: no bus type, ids or device manager block, and PowerSource is written
// on its own.
bool CWireless::CreateDeviceStateNode(WirelessDeviceIDInfo* record, std::wstring* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::CreateDeviceStateNode";
    if (!record || !out || !record->bValid)
        return LogResult(fn, false);
    DocumentWriter writer(*out);
    writer.Line(4, L"<Device>");
    writer.TextElement(5, L"TechnologyType", record->TechnologyType);
    writer.DecimalElement(5, L"PowerSource", record->PowerSource);
    writer.Element(5, L"CurrentState", DocumentWriter::OnOff(record->CurrentState));
    writer.LastRequestedState(*record);
    FeaturesBlock(writer, *record);
    writer.Line(4, L"</Device>");
    return LogResult(fn, true);
}

DWORD CWireless::BuildDocument(BSTR* out, bool stateDocument) {
    // Without an output pointer or device data, nothing is built and *out is left as it was.
    if (!out || !m_WirelessDevInfo)
        return kVoskDataMissing;
    const WirelessDevInfo& info = *m_WirelessDevInfo;
    const std::wstring root =
        stateDocument ? L"GetWirelessDeviceStateOutput" : L"GetWirelessDeviceInfoOutput";
    std::wstring text;
    text.reserve(32768);
    DocumentWriter writer(text);
    writer.Line(0, L"<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    // root names both the opening and the closing tag, so the two kinds of document differ only in
    // that name and in the blocks chosen below.
    writer.Line(0, L"<" + root + L" xmlns=\"schemas-qv-com.vosk\">");
    writer.Line(1, L"<Output>");
    writer.Line(2, L"<Data>");
    writer.Line(3, L"<Capabilities>");
    if (stateDocument) {
        writer.DecimalElement(4, L"NumberOfPowerSources", info.NumberOfPowerSources);
    } else {
        writer.DecimalElement(3, L"NumberOfPowerSources", info.NumberOfPowerSources);
        writer.Line(4, L"<GlobalFeatures>");
        writer.Element(5, L"WWANAntenna", DocumentWriter::TrueFalse(info.WWANAntenna));
        writer.Element(5, L"GPSIncluded", DocumentWriter::TrueFalse(info.GPSIncluded));
        writer.Line(4, L"</GlobalFeatures>");
    }
    writer.Line(3, L"</Capabilities>");
    writer.Line(3, L"<Devices>");
    std::wstring node;
    // Devices appear grouped by technology in this order: WWAN, Bluetooth, WLAN, then GPS.
    for (const auto* list : {&info.WWAN, &info.Bluetooth, &info.WLAN, &info.GPS}) {
        for (WirelessDeviceIDInfo* record : *list) {
            // Cleared for each record because the node builders append; a record they refuse adds
            // nothing to the document.
            node.clear();
            const bool made = stateDocument ? CreateDeviceStateNode(record, &node)
                                            : CreateDeviceNode(record, &node, m_bCreateGpsNodeFromDevMgr);
            if (made)
                text += node;
        }
    }
    writer.Line(3, L"</Devices>");
    writer.Line(2, L"</Data>");
    writer.Line(1, L"</Output>");
    writer.Line(0, L"</" + root + L">");
    // Tabs are replaced once, over the whole finished text, so tabs brought in by outside texts in
    // any node are covered.
    ReplaceTabs(text);
    // The text is copied by length into a new BSTR; if that allocation fails, *out is untouched
    // and kVoskAllocationFailed is answered.
    BSTR document = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!document)
        return kVoskAllocationFailed;
    *out = document;
    return 0;
}

DWORD CWireless::BuildDeviceInfoXmlFromStructs(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::BuildDeviceInfoXmlFromStructs";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    // Builds the device document from the structures as they are now, without refreshing them
    // first.
    return eRetCode = BuildDocument(out, false);
}

DWORD CWireless::BuildDeviceStateXmlFromStructs(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::BuildDeviceStateXmlFromStructs";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    return eRetCode = BuildDocument(out, true);
}

// The Wireless4 path is tried first and the legacy path second; when neither is supported, the
// answer is kVoskNotHandled and no document is made.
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
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    return eRetCode = RefreshAndBuild(out, false);
}

DWORD CWireless::GetDeviceStateXml(BSTR* out) {
    static const char* const fn = "QVVOSK::Common::CWireless::GetDeviceStateXml";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.ExitWithRetCode(eRetCode);
    return eRetCode = RefreshAndBuild(out, true);
}

DWORD CWireless::GetDeviceInfoXmlW4(BSTR* out) {
    // A failed refresh is answered as it is, and no document is built from the old structures.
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
