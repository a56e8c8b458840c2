// The power-monitoring command object. Every BIOS call goes through the base's qvqExecMethodEx; an object
// keeps what it read for its own lifetime.
#include "Pmc.h"

#include "QvqVariantArrays.h"

#include <BrenlowTrace.h>
#include <Madxml.h>
#include <atlbase.h>
#include <qvlog.h>

#include <boost/format.hpp>

#include <cmath>
#include <locale>
#include <new>
#include <string>

using Qv::Shared::Verbose;

namespace QVVOSK::Common {

namespace {

constexpr const wchar_t* kXmlDeclaration = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr const wchar_t* kCrLf = L"\r\n";
constexpr const wchar_t* kCapabilitiesDataPath = L"/GetPMCCapabilities2Output/Output/Data/";

// One Boost.Format piece with the classic locale (a decimal point whatever the user's locale).
template <class... Args> std::wstring Piece(const wchar_t* format, const Args&... args) {
    // Formats its arguments in the classic locale; a format string that does not match its
    // arguments throws boost::io::format_error, which the XML builders catch and turn into an
    // error code.
    boost::wformat f(format, std::locale::classic());
    (f % ... % args);
    return f.str();
}

// Reads past the end of the buffer as zero, so a short BIOS answer shows as false flags and zero
// values instead of reading out of range. For example, with a 4-byte buffer At(c, 5) is 0.
BYTE At(const std::vector<BYTE>& bytes, size_t index) {
    return index < bytes.size() ? bytes[index] : 0;
}

const wchar_t* Bool(bool value) {
    return value ? L"true" : L"false";
}

// For the entries in kFlags, byteOffset counts from the start of the capabilities. For a record's
// children, it is added to the record's start. For example, ReadSupport in the S0DC record is byte
// 20 + 0, bit 6.
struct CapabilityBit {
    const wchar_t* name;
    unsigned byteOffset; // from the start of the record (or of the capabilities)
    unsigned bit;
};

// Byte 6 and byte 7 of the capabilities.
constexpr CapabilityBit kFlags[] = {
    {L"F10SettingAvailable", 6, 0},
    {L"CalibrationSupport", 6, 1},
    {L"S0ACDataCollectionSupport", 6, 2},
    {L"S3ACDataCollectionSupport", 6, 3},
    {L"S4S5ACDataCollectionSupport", 6, 4},
    {L"S0DCDataCollectionSupport", 6, 5},
    {L"S3DCDataCollectionSupport", 6, 6},
    {L"S4S5DCDataCollectionSupport", 6, 7},
    {L"AccumulatedDataCollectionSupport", 7, 0},
    {L"InstantaneousDataCollectionSupport", 7, 1},
};

// These bits are relative to a record, so one definition serves every record that lists it.
constexpr CapabilityBit kRateChange{L"RateChangeSupport", 0, 2};
constexpr CapabilityBit kBatteryCharge{L"BatteryChargeSupport", 0, 3};
constexpr CapabilityBit kAcDcTransition{L"ACDCTransitionSupport", 0, 4};
constexpr CapabilityBit kTravelAdapter{L"TravelAdapterSupport", 0, 5};
constexpr CapabilityBit kRead{L"ReadSupport", 0, 6};
constexpr CapabilityBit kWiredNic{L"WiredNICWakeOnLANSupport", 0, 7};
constexpr CapabilityBit kWlan{L"WLANWakeOnLANSupport", 1, 0};
constexpr CapabilityBit kWwan{L"WWANWakeOnLANSupport", 1, 1};
constexpr CapabilityBit kAmtMe{L"AMTMESupport", 1, 2};

// start is the record's byte offset in the capabilities. The template and the converter both write
// children in this order.
struct CapabilityRecord {
    const wchar_t* name;
    unsigned start;
    std::vector<CapabilityBit> children;
};

// Built once, on first use. CapabilitiesTemplate and ConvertPMCCapabilities2ArrayToXml both walk
// this list, so every path the converter sets exists in the template.
const std::vector<CapabilityRecord>& Records() {
    static const std::vector<CapabilityRecord> records = {
        {L"S0ACCapabilitiesRecord", 8, {kRateChange, kBatteryCharge, kAcDcTransition, kTravelAdapter, kRead}},
        {L"S3ACCapabilitiesRecord",
         12,
         {kRateChange, kBatteryCharge, kAcDcTransition, kTravelAdapter, kWiredNic, kWlan, kWwan, kAmtMe}},
        {L"S4S5ACCapabilitiesRecord",
         16,
         {kRateChange, kBatteryCharge, kAcDcTransition, kTravelAdapter, kWiredNic, kWlan, kWwan, kAmtMe}},
        {L"S0DCCapabilitiesRecord", 20, {kRateChange, kAcDcTransition, kRead}},
        {L"S3DCCapabilitiesRecord", 24, {kRateChange, kAcDcTransition, kWiredNic, kWlan, kWwan, kAmtMe}},
        {L"S4S5DCCapabilitiesRecord", 28, {kRateChange, kAcDcTransition, kWiredNic, kWlan, kWwan, kAmtMe}},
    };
    return records;
}

// Indents with two spaces per level, so depth 3 gives 6 spaces. That matches the hard-coded
// six-space record tags around children at depth 4, which get 8 spaces.
std::wstring Element(int depth, const std::wstring& name, const std::wstring& text) {
    return std::wstring(2 * depth, L' ') + L"<" + name + L">" + text + L"</" + name + L">" + kCrLf;
}

// The capabilities template: every boolean "false", indented by two spaces per level.
const std::wstring& CapabilitiesTemplate() {
    // Built once. The "150" and every "false" are overwritten by the converter. The template has
    // no XML declaration, so the converter adds one in front.
    static const std::wstring text = [] {
        std::wstring t = L"<GetPMCCapabilities2Output xmlns=\"schemas-qv-com.vosk\">";
        t += kCrLf;
        t += L"  <Output>";
        t += kCrLf;
        t += L"    <Data>";
        t += kCrLf;
        t += Element(3, L"MaximumACValue", L"150");
        for (const CapabilityBit& flag : kFlags)
            t += Element(3, flag.name, L"false");
        for (const CapabilityRecord& record : Records()) {
            t += std::wstring(L"      <") + record.name + L">" + kCrLf;
            for (const CapabilityBit& child : record.children)
                t += Element(4, child.name, L"false");
            t += std::wstring(L"      </") + record.name + L">" + kCrLf;
        }
        t += L"    </Data>";
        t += kCrLf;
        t += L"  </Output>";
        t += kCrLf;
        t += L"</GetPMCCapabilities2Output>";
        t += kCrLf;
        return t;
    }();
    return text;
}

// Prefixes kCapabilitiesDataPath, so "S3ACCapabilitiesRecord/WLANWakeOnLANSupport" addresses that
// child under Data. A BSTR that could not be allocated gives E_OUTOFMEMORY, and no set is
// attempted.
HRESULT SetText(Qv::Shared::CMadXml& xml, const std::wstring& path, const std::wstring& text) {
    CComBSTR bstrPath((std::wstring(kCapabilitiesDataPath) + path).c_str());
    CComBSTR bstrText(text.c_str());
    return !!bstrPath && !!bstrText ? xml.MADSetTextByXPath(bstrPath, bstrText) : E_OUTOFMEMORY;
}

// Hands a text out as VT_BSTR in place of what out held; false when it could not be allocated.
bool AnswerText(const std::wstring& text, VARIANT* out) {
    // A text that could not be copied leaves the variant as something other than VT_BSTR. In that
    // case out is left untouched.
    CComVariant answer(text.c_str());
    if (answer.vt != VT_BSTR)
        return false;
    answer.Detach(out);
    return true;
}

// Clears the severity bit so a failed HRESULT fits the module's DWORD codes; for example,
// 0x80070005 becomes 0x00070005.
DWORD WithoutBit31(HRESULT hr) {
    return static_cast<DWORD>(hr) & 0x7FFFFFFFu;
}

} // namespace

// Calibration data and Capabilities2 are only readable. EventRate is both readable and writable,
// and is written as VT_UI4.
CPmc::CPmc() {
    (*m_pGetTable)[L"PMC.CalibrationData"] = {kPmcCommandCalibrationData, VT_BSTR, VT_NULL};
    (*m_pGetTable)[L"PMC.Capabilities2"] = {kPmcCommandCapabilities2, VT_BSTR, VT_NULL};
    (*m_pGetTable)[L"PMC.EventRate"] = {kPmcCommandEventRate, VT_UI4, VT_NULL};
    (*m_pSetTable)[L"PMC.EventRate"] = {kPmcCommandEventRate, VT_NULL, VT_UI4};
}

CPmc::~CPmc() = default;

// Each branch leaves a module code in code. A non-zero code replaces hr at the end, so hr itself
// is set only for a null out or an unhandled command.
HRESULT CPmc::Get(DWORD command, VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::CPmc::Get";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: 0x%X", command);
    DWORD code = 0;
    if (!out) {
        // Every command answers into out.
        hr = E_POINTER;
    } else if (command == kPmcCommandCalibrationData) {
        // Calls the BIOS only when this object holds no calibration copy yet. Later Gets format
        // the copy held from the first successful read.
        code = GetCalibrationData(nullptr);
        if (code == 0)
            code = ConvertPMCCalibrationDataArrayToXml(out);
    } else if (command == kPmcCommandCapabilities2) {
        // Unlike calibration, the capabilities are read from the BIOS again on every Get,
        // replacing the held copy.
        code = GetCapabilities2(nullptr);
        if (code == 0)
            code = ConvertPMCCapabilities2ArrayToXml(out);
    } else if (command == kPmcCommandEventRate) {
        DWORD seconds = 0;
        // Read from the BIOS on every call; nothing is cached.
        code = GetEventRate(&seconds);
        if (code == 0)
            CComVariant(seconds, VT_UI4).Detach(out);
    } else {
        hr = VoskCodeToHresult(kVoskNotHandled);
    }
    if (code != 0)
        hr = VoskCodeToHresult(code);
    return hr;
}

HRESULT CPmc::Set(DWORD command, VARIANT* value) {
    static const char* const fn = "QVVOSK::Common::CPmc::Set";
    HRESULT hr = S_OK;
    CBrenlowFunctionTrace trace(fn, &hr, L"dwCommand: 0x%X", command);
    // Only VT_UI4 is accepted; other integer variant types are refused rather than converted.
    if (command != kPmcCommandEventRate)
        hr = VoskCodeToHresult(kVoskNotHandled);
    else if (!value || value->vt != VT_UI4)
        hr = VoskCodeToHresult(kVoskBadArgument);
    else
        hr = VoskCodeToHresult(SetEventRate(value->ulVal)); // a failed write reads as a failure
    return hr;
}

// Resizes out to kPmcArraySize before the call, so the BIOS always writes into a buffer of that
// size. A failing HRESULT maps to kVoskBaseBiosCallFailed, while a non-zero BIOS code is returned
// as it is.
DWORD CPmc::GetPMCDataArray(DWORD commandType, std::vector<BYTE>& out) {
    static const char* const fn = "QVVOSK::Common::CPmc::GetPMCDataArray";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"dwCmdType: %u, nArraySize: %u", commandType, kPmcArraySize);
    trace.ExitWithRetCode(eRetCode);
    try {
        out.clear();
        out.resize(kPmcArraySize);
    } catch (const std::bad_alloc&) {
        eRetCode = kVoskAllocationFailed;
    }
    if (eRetCode == 0) {
        std::vector<BYTE> input;
        DWORD rc = 0;
        HRESULT hr = qvqExecMethodEx(kPmcBiosCommand, commandType, input, out, &rc);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"qvqExecMethodEx failed: 0x%08X", hr);
            eRetCode = kVoskBaseBiosCallFailed;
        } else if (rc != 0) {
            GetLog()->Write(Verbose, fn, L"Failed BIOS return code: 0x%04hX",
                            static_cast<unsigned short>(rc));
            eRetCode = rc;
        }
    }
    return eRetCode;
}

// Calls the BIOS only when held is empty. held is replaced only after a successful call, so a
// failed read leaves it empty and the next call tries again. out may be null, to fill the cache
// without answering.
DWORD CPmc::ReadHeld(const char* fn, DWORD command, DWORD commandType, std::vector<BYTE>& held,
                     VARIANT* out) {
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pvarData: %p", out);
    trace.ExitWithRetCode(eRetCode);
    if (held.empty()) {
        std::vector<BYTE> bytes(kPmcArraySize);
        std::vector<BYTE> input;
        DWORD rc = 0;
        HRESULT hr = qvqExecMethodEx(command, commandType, input, bytes, &rc);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"qvqExecMethodEx failed: 0x%08X", hr);
            eRetCode = kVoskBaseBiosCallFailed;
        } else if (rc != 0) {
            GetLog()->Write(Verbose, fn, L"Failed BIOS return code: 0x%04hX",
                            static_cast<unsigned short>(rc));
            eRetCode = rc;
        } else {
            try {
                held = std::move(bytes);
            } catch (const std::bad_alloc&) {
                GetLog()->Write(Verbose, fn, L"Failed to allocate memory for PMC data");
                eRetCode = kVoskAllocationFailed;
            }
        }
    }
    // A copy held from an earlier read is handed out as well.
    if (eRetCode == 0 && out) {
        HRESULT hr = VectorToVariantArray(held, out);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"VectorToVariantArray failed: 0x%08X", hr);
            eRetCode = kVoskBaseBiosCallFailed;
        }
    }
    return eRetCode;
}

DWORD CPmc::GetRawData(VARIANT* out) {
    // Each of the three readers has its own held buffer. The calibration read uses its own command
    // and type.
    return ReadHeld("QVVOSK::Common::CPmc::GetRawData", kPmcBiosCommand, kPmcTypeRawData, m_rawData, out);
}

DWORD CPmc::GetRawData2(VARIANT* out) {
    return ReadHeld("QVVOSK::Common::CPmc::GetRawData2", kPmcBiosCommand, kPmcTypeRawData2, m_rawData2, out);
}

DWORD CPmc::GetCalibrationData(VARIANT* out) {
    return ReadHeld("QVVOSK::Common::CPmc::GetCalibrationData", kPmcCalibrationCommand, kPmcCalibrationType,
                    m_calibration, out);
}

// Unlike ReadHeld, always calls the BIOS. Both capability types write into the one m_capabilities,
// so the converter formats whichever was read last.
DWORD CPmc::ReadCapabilities(const char* fn, DWORD commandType, VARIANT* out) {
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pvarData: %p", out);
    trace.ExitWithRetCode(eRetCode);
    eRetCode = GetPMCDataArray(commandType, m_capabilities);
    if (eRetCode == 0 && out) {
        HRESULT hr = VectorToVariantArray(m_capabilities, out);
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"VectorToVariantArray failed: 0x%08X", hr);
            eRetCode = kVoskBaseBiosCallFailed;
        }
    }
    return eRetCode;
}

DWORD CPmc::GetCapabilities(VARIANT* out) {
    return ReadCapabilities("QVVOSK::Common::CPmc::GetCapabilities", kPmcTypeCapabilities, out);
}

DWORD CPmc::GetCapabilities2(VARIANT* out) {
    return ReadCapabilities("QVVOSK::Common::CPmc::GetCapabilities2", kPmcTypeCapabilities2, out);
}

// Decodes one byte: with bit 7 set, the low seven bits are minutes. For example, 0x85 gives 5 × 60
// = 300 seconds and 0x1E gives 30. On any failure *seconds stays 0.
DWORD CPmc::GetEventRate(DWORD* seconds) {
    static const char* const fn = "QVVOSK::Common::CPmc::GetEventRate";
    DWORD enRetCode = 0;
    CBrenlowFunctionTrace trace(fn);
    trace.OnExit([&](const auto& log) { log(L"enRetCode: 0x%04X", enRetCode); });
    if (!seconds) {
        enRetCode = kVoskDataMissing;
    } else {
        *seconds = 0;
        std::vector<BYTE> input, output(kPmcRateSize);
        DWORD rc = 0;
        HRESULT hr = qvqExecMethodEx(kPmcBiosCommand, kPmcTypeGetEventRate, input, output, &rc);
        if (FAILED(hr)) {
            enRetCode = WithoutBit31(hr);
        } else {
            enRetCode = rc;
            if (rc == 0) {
                BYTE rate = output[0];
                *seconds = (rate & 0x80) ? (rate & 0x7Fu) * 60u : rate;
            }
        }
    }
    return enRetCode;
}

// Encodes below 128 as plain seconds, otherwise as whole minutes with bit 7 set. The division
// truncates: 150 seconds becomes 2 minutes (0x82), which GetEventRate reads back as 120.
DWORD CPmc::SetEventRate(DWORD seconds) {
    static const char* const fn = "QVVOSK::Common::CPmc::SetEventRate";
    DWORD enRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"ulEventRateSecs: %u", seconds);
    trace.OnExit([&](const auto& log) { log(L"enRetCode: 0x%04X", enRetCode); });
    if (seconds > kPmcMaximumRateSeconds) {
        enRetCode = kVoskBadArgument;
    } else {
        std::vector<BYTE> input(kPmcRateSize, 0), output;
        input[0] = seconds < 128 ? static_cast<BYTE>(seconds) : static_cast<BYTE>((seconds / 60) | 0x80);
        DWORD rc = 0;
        HRESULT hr = qvqExecMethodEx(kPmcBiosCommand, kPmcTypeSetEventRate, input, output, &rc);
        enRetCode = FAILED(hr) ? WithoutBit31(hr) : rc;
    }
    return enRetCode;
}

// Fills the calibration copy if none is held, then derives Gain and Offset from eight
// little-endian 16-bit words starting at byte 4.
DWORD CPmc::ConvertPMCCalibrationDataArrayToXml(VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::CPmc::ConvertPMCCalibrationDataArrayToXml";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pvarData: %p", out);
    trace.ExitWithRetCode(eRetCode);
    if (m_calibration.empty())
        eRetCode = GetCalibrationData(nullptr);
    if (eRetCode == 0 && !out)
        eRetCode = kVoskDataMissing;
    if (eRetCode == 0) {
        const std::vector<BYTE>& c = m_calibration;
        // w[i] is byte 4+2i plus byte 5+2i shifted up by 8; missing bytes count as zero.
        double w[8];
        for (size_t i = 0; i < 8; ++i)
            w[i] = static_cast<double>(At(c, 4 + 2 * i) | (At(c, 5 + 2 * i) << 8));
        // Computed in double precision, so w0 below w3 gives a negative difference; a value whose divisor
        // is zero is shown as not a number.
        bool pqKnown = w[6] != 0 && w[7] != 0;
        // Worked example: w1 = 10, w2 = 6, w6 = 2 gives p = 30; w4 = 4, w5 = 5, w7 = 2 gives q =
        // 10. With w0 = 1000 and w3 = 200, Gain is 800 / 20 = 40 and Offset is (6000 − 10000) /
        // 800 = −5.
        double p = pqKnown ? w[1] * w[2] / w[6] : 0;
        double q = pqKnown ? w[4] * w[5] / w[7] : 0;
        bool offsetKnown = pqKnown && w[0] != w[3];
        bool gainKnown = pqKnown && p != q;
        try {
            // Uses the numeric format only when the value's divisor is non-zero. Otherwise it puts
            // kPmcNotANumberText through a %s format.
            auto number = [](const wchar_t* format, const wchar_t* textFormat, bool known, double value) {
                return known ? Piece(format, value) : Piece(textFormat, kPmcNotANumberText);
            };
            // The calibration answer indents by three spaces per level, unlike the capabilities
            // template, which uses two.
            std::wstring pieces[] = {
                kXmlDeclaration,
                L"<GetPMCCalibrationDataOutput xmlns=\"schemas-qv-com.vosk\">",
                L"   <Output>",
                L"      <Data>",
                Piece(L"         <F10BIOSStateEnabled>%s</F10BIOSStateEnabled>", Bool(At(c, 2) & 0x01)),
                Piece(L"         <CalibrationStatus>%s</CalibrationStatus>", Bool(At(c, 2) & 0x02)),
                number(L"         <Gain>%.10g</Gain>", L"         <Gain>%s</Gain>", gainKnown,
                       gainKnown ? (w[0] - w[3]) / (p - q) : 0),
                number(L"         <Offset>%.10g</Offset>", L"         <Offset>%s</Offset>", offsetKnown,
                       offsetKnown ? (p * w[3] - q * w[0]) / (w[0] - w[3]) : 0),
                L"      </Data>",
                L"   </Output>",
                L"</GetPMCCalibrationDataOutput>",
            };
            // Joins the pieces with CRLF between them, with none after the last one.
            std::wstring text;
            for (const std::wstring& piece : pieces) {
                if (!text.empty())
                    text += kCrLf;
                text += piece;
            }
            if (!AnswerText(text, out))
                eRetCode = kVoskAllocationFailed;
        } catch (const boost::io::format_error&) {
            GetLog()->Write(Verbose, fn, L"format_error caught");
            eRetCode = kVoskBaseBiosCallFailed;
        } catch (const std::bad_alloc&) {
            eRetCode = kVoskAllocationFailed;
        }
    }
    return eRetCode;
}

// Reads Capabilities2 if no capabilities are held. It loads the all-false template, sets each node
// from the bytes, then serialises the document.
DWORD CPmc::ConvertPMCCapabilities2ArrayToXml(VARIANT* out) {
    static const char* const fn = "QVVOSK::Common::CPmc::ConvertPMCCapabilities2ArrayToXml";
    DWORD eRetCode = 0;
    CBrenlowFunctionTrace trace(fn, nullptr, L"pvarData: %p", out);
    trace.OnExit([&](const auto& log) { log(L"eRetCode: 0x%04X", eRetCode); });
    if (m_capabilities.empty())
        eRetCode = GetCapabilities2(nullptr);
    if (eRetCode == 0 && !out)
        eRetCode = kVoskDataMissing;
    if (eRetCode == 0) {
        Qv::Shared::CMadXml xml;
        CComBSTR bstrTemplate(CapabilitiesTemplate().c_str());
        // An unloadable template, including one whose BSTR could not be allocated, is reported as
        // kVoskValueNotAllowed.
        HRESULT hr = !!bstrTemplate ? xml.MADLoadXmlFromString(bstrTemplate) : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            GetLog()->Write(Verbose, fn, L"MADLoadXmlFromString failed: 0x%08X", hr);
            eRetCode = kVoskValueNotAllowed;
        } else {
            try {
                const std::vector<BYTE>& c = m_capabilities;
                // Twelve bits: the low nibble of byte 5 is the high part, byte 4 the low part. For
                // example, byte 5 = 0x01 and byte 4 = 0x2C gives 256 + 44 = 300; the largest
                // possible value is 4095.
                unsigned maximum = ((At(c, 5) & 0x0Fu) * 256u) + At(c, 4);
                hr = SetText(xml, L"MaximumACValue", Piece(L"%u", maximum));
                // Each set runs only while every earlier one succeeded, so the first failure skips
                // the rest and reaches the error mapping below.
                for (const CapabilityBit& flag : kFlags)
                    if (SUCCEEDED(hr))
                        hr = SetText(xml, flag.name, Bool(At(c, flag.byteOffset) & (1u << flag.bit)));
                for (const CapabilityRecord& record : Records())
                    for (const CapabilityBit& child : record.children)
                        if (SUCCEEDED(hr))
                            hr = SetText(xml, std::wstring(record.name) + L"/" + child.name,
                                         Bool(At(c, record.start + child.byteOffset) & (1u << child.bit)));
                CComBSTR bstrXml;
                if (SUCCEEDED(hr))
                    hr = xml.MADGetXml(&bstrXml);
                if (SUCCEEDED(hr)) {
                    // The serialised template carries no declaration, so one is prepended. A null
                    // BSTR from MADGetXml yields only the declaration.
                    std::wstring text =
                        std::wstring(kXmlDeclaration) + kCrLf + (!!bstrXml ? bstrXml.m_str : L"");
                    if (!AnswerText(text, out))
                        hr = E_OUTOFMEMORY;
                }
            } catch (const boost::io::format_error&) {
                hr = E_FAIL;
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
            // Every HRESULT failure in building the answer is reported as kVoskBaseBiosCallFailed.
            if (FAILED(hr)) {
                GetLog()->Write(Verbose, fn, L"Failed HRESULT: 0x%08X", hr);
                eRetCode = kVoskBaseBiosCallFailed;
            }
        }
    }
    return eRetCode;
}

} // namespace QVVOSK::Common
