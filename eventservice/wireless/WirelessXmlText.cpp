// Outside text in the wireless documents.
#include "WirelessXmlText.h"

namespace QVVOSK::Common {

namespace {

// Keeps tab, line feed, carriage return and the listed ranges. Other control characters and
// 0xFFFE/0xFFFF are dropped; U+0001, for example, vanishes from the output.
bool XmlAllows(wchar_t c) {
    const auto u = static_cast<unsigned long>(c);
    return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
           (u >= 0x10000 && u <= 0x10FFFF);
}

} // namespace

std::wstring XmlElementText(const std::wstring& text) {
    std::wstring out;
    AppendXmlElementText(out, text);
    return out;
}

std::wstring XmlCdataText(const std::wstring& text) {
    std::wstring out;
    AppendXmlCdataText(out, text);
    return out;
}

void AppendXmlElementText(std::wstring& out, std::wstring_view text) {
    // All five predefined entities are escaped, quotes included, so the result also fits inside an
    // attribute value.
    for (wchar_t c : text) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        default:
            if (XmlAllows(c))
                out += c;
        }
    }
}

void AppendXmlCdataText(std::wstring& out, std::wstring_view text) {
    const size_t start = out.size();
    for (wchar_t c : text) {
        if (!XmlAllows(c))
            continue;
        out += c;
        // Checked on the text as appended, after dropped characters are gone, and only past start,
        // so text already in out is left alone. "a]]>b" becomes "a]]]]><![CDATA[>b", which closes
        // the section after "]]" and reopens it before ">".
        if (c == L'>' && out.size() >= start + 3 && out.compare(out.size() - 3, 3, L"]]>") == 0)
            out.replace(out.size() - 3, 3, L"]]]]><![CDATA[>");
    }
}

} // namespace QVVOSK::Common
