// The lines of the wireless documents, appended to one text: each line with its indentation (two blanks per
// level of nesting) and CRLF, elements with a value on one line, and the blocks the device documents share.
#pragma once

#include "WirelessDevInfo.h"

#include <string>
#include <string_view>

namespace QVVOSK::Common {

class DocumentWriter {
public:
    explicit DocumentWriter(std::wstring& out) : m_out(out) {}

    void Line(int depth, std::wstring_view text);
    void Element(int depth, std::wstring_view name, std::wstring_view value);
    // Outside text: escaped as element text, or in a CDATA section that it cannot close.
    void TextElement(int depth, std::wstring_view name, const std::wstring& text);
    void CdataElement(int depth, std::wstring_view name, const std::wstring& text);
    void Hex4Element(int depth, std::wstring_view name, unsigned value); // "%04lX"
    void DecimalElement(int depth, std::wstring_view name, unsigned value, size_t width = 0);

    // CurrentState, the LastRequestedState block, the features blocks, and the ids with the power source.
    void LastRequestedState(const WirelessDeviceIDInfo& record);
    void WlanFeatures(const WirelessDeviceIDInfo& record);
    void WwanFeatures(const WirelessDeviceIDInfo& record);
    void Ids(const WirelessDeviceIDInfo& record);

    static const wchar_t* OnOff(bool on) { return on ? L"on" : L"off"; }
    static const wchar_t* TrueFalse(bool value) { return value ? L"true" : L"false"; }

private:
    void Open(int depth, std::wstring_view name); // indentation and "<name>"
    void Close(std::wstring_view name);           // "</name>" and the line end
    void Indent(int depth) { m_out.append(static_cast<size_t>(depth) * 2, L' '); }
    std::wstring& m_out;
};

// A finished document: the tabs that outside texts brought in become two blanks each.
void ReplaceTabs(std::wstring& text);

} // namespace QVVOSK::Common
