// Outside text put into the wireless documents: as element text (escaped) and in a CDATA section that it
// cannot close; characters that XML does not allow are left out.
#include "WirelessXmlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
    const char* name;
    std::wstring before; // what the document already holds
    std::wstring text;
    std::wstring element; // appended as element text
    std::wstring cdata;   // appended in a CDATA section
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class XmlText : public ::testing::TestWithParam<TextCase> {};

TEST_P(XmlText, AppendedAsElementTextAndAsCdata) {
    const TextCase& c = GetParam();
    std::wstring element = c.before, cdata = c.before;
    QVVOSK::Common::AppendXmlElementText(element, c.text);
    QVVOSK::Common::AppendXmlCdataText(cdata, c.text);
    EXPECT_EQ(element, c.before + c.element);
    EXPECT_EQ(cdata, c.before + c.cdata);
    if (c.before.empty()) {
        EXPECT_EQ(QVVOSK::Common::XmlElementText(c.text), c.element);
        EXPECT_EQ(QVVOSK::Common::XmlCdataText(c.text), c.cdata);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlText,
    ::testing::Values(
        TextCase{"Empty", L"", L"", L"", L""},
        TextCase{"Plain", L"<a>", L"Intel(R) WiFi Link 5100", L"Intel(R) WiFi Link 5100",
                 L"Intel(R) WiFi Link 5100"},
        TextCase{"MarkupCharacters", L"", L"a&b<c>d\"e'f", L"a&amp;b&lt;c&gt;d&quot;e&apos;f",
                 L"a&b<c>d\"e'f"},
        TextCase{"SectionEnd", L"", L"x]]>y]]>", L"x]]&gt;y]]&gt;", L"x]]]]><![CDATA[>y]]]]><![CDATA[>"},
        TextCase{"SectionEndJoinedByALeftOutCharacter", L"", L"]]\x01>", L"]]&gt;", L"]]]]><![CDATA[>"},
        TextCase{"ControlCharactersLeftOut", L"",
                 L"\x01"
                 L"a\x1F"
                 L"b\xFFFE",
                 L"ab", L"ab"},
        TextCase{"TabsAndLineEndsKept", L"", L"a\tb\r\n", L"a\tb\r\n", L"a\tb\r\n"},
        TextCase{"GreaterThanAfterEarlierText", L"]]", L">", L"&gt;", L">"},
        TextCase{"CharacterBeyondTheBasicPlane", L"", L"\U0001F4F6", L"\U0001F4F6", L"\U0001F4F6"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
