// Outside text (from devices, the registry or clients) put into the wireless documents: as element text it is
// escaped, in a CDATA section every "]]>" is split so that it cannot close the section; characters that XML
// 1.0 does not allow are dropped in both.
#pragma once

#include <string>

namespace QVVOSK::Common {

std::wstring XmlElementText(const std::wstring& text);
std::wstring XmlCdataText(const std::wstring& text);

} // namespace QVVOSK::Common
