// Outside text (from devices, the registry or clients) put into the wireless documents: as element text it is
// escaped, in a CDATA section every "]]>" is split so that it cannot close the section; characters that XML
// 1.0 does not allow are dropped in both.
#pragma once

#include <string>
#include <string_view>

namespace QVVOSK::Common {

std::wstring XmlElementText(const std::wstring& text);
std::wstring XmlCdataText(const std::wstring& text);
// The same, appended to a text.
void AppendXmlElementText(std::wstring& out, std::wstring_view text);
void AppendXmlCdataText(std::wstring& out, std::wstring_view text);

} // namespace QVVOSK::Common
