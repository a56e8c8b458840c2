// Outside text in the wireless documents.
#include "WirelessXmlText.h"

namespace QVVOSK::Common {

namespace {

bool XmlAllows(wchar_t c) {
    const auto u = static_cast<unsigned long>(c);
    return u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u <= 0xD7FF) || (u >= 0xE000 && u <= 0xFFFD) ||
           (u >= 0x10000 && u <= 0x10FFFF);
}

bool NeedsEscape(wchar_t c) {
    return c == L'&' || c == L'<' || c == L'>' || c == L'"' || c == L'\'';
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
    size_t at = 0;
    while (at < text.size()) {
        // The run of characters that stand as they are goes in at once.
        size_t end = at;
        while (end < text.size() && !NeedsEscape(text[end]) && XmlAllows(text[end]))
            ++end;
        out.append(text.substr(at, end - at));
        if (end == text.size())
            break;
        switch (text[end]) {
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
        default: // a character that XML does not allow is left out
            break;
        }
        at = end + 1;
    }
}

void AppendXmlCdataText(std::wstring& out, std::wstring_view text) {
    const size_t start = out.size();
    size_t at = 0;
    while (at < text.size()) {
        // The run up to the next '>' or character that XML does not allow goes in at once.
        size_t end = at;
        while (end < text.size() && text[end] != L'>' && XmlAllows(text[end]))
            ++end;
        out.append(text.substr(at, end - at));
        if (end == text.size())
            break;
        if (text[end] == L'>') {
            out += L'>';
            // A "]]>" (also one that left-out characters brought together) would end the section.
            if (out.size() >= start + 3 && out.compare(out.size() - 3, 3, L"]]>") == 0)
                out.replace(out.size() - 3, 3, L"]]]]><![CDATA[>");
        }
        at = end + 1;
    }
}

} // namespace QVVOSK::Common
