// The XML document wrapper on the system's documents.
#include "Madxml.h"

#include "qv_test.h"

#include <comdef.h>

using namespace Qv::Shared;

namespace {

// The root declares a default namespace without a prefix, and the CRLF and indentation between
// elements let the set-text test check that white space is kept; the two Devices differ only by
// Technology and State.
const wchar_t kWirelessDocument[] =
    L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    L"<GetWirelessDeviceInfoOutput xmlns=\"schemas-qv-com.vosk\">\r\n"
    L"  <Output>\r\n"
    L"    <Data>\r\n"
    L"      <Capabilities>3</Capabilities>\r\n"
    L"      <Devices>\r\n"
    L"        <Device><Technology>1</Technology><State>on</State></Device>\r\n"
    L"        <Device><Technology>2</Technology><State>off</State></Device>\r\n"
    L"      </Devices>\r\n"
    L"    </Data>\r\n"
    L"  </Output>\r\n"
    L"</GetWirelessDeviceInfoOutput>";

// Each test initialises COM in a single-threaded apartment before it runs and uninitialises
// afterwards, since the wrapper works on the system's COM XML documents.
class MadXml : public SimTest {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // Runs one query, checks its HRESULT against the expected one, and returns the text, or
    // "(none)" when no string came back; the string is freed here.
    std::wstring Text(CMadXml& xml, const wchar_t* path, HRESULT expected = S_OK) {
        _bstr_t query(path);
        BSTR text = nullptr;
        EXPECT_EQ(xml.MADGetTextByXPath(query, &text), expected) << path;
        std::wstring answer = text ? std::wstring(text, SysStringLen(text)) : L"(none)";
        SysFreeString(text);
        return answer;
    }
    // Answers the serialized document, or an empty string when no text is returned.
    std::wstring Xml(CMadXml& xml) {
        BSTR text = nullptr;
        xml.MADGetXml(&text);
        std::wstring answer = text ? std::wstring(text, SysStringLen(text)) : L"";
        SysFreeString(text);
        return answer;
    }
};

} // namespace

TEST_F(MadXml, SelectsUnprefixedPathsInTheDefaultNamespace) {
    CMadXml xml;
    ASSERT_EQ(xml.MADLoadXmlFromString(_bstr_t(kWirelessDocument)), S_OK);
    EXPECT_EQ(Text(xml, L"//Output/Data/Capabilities"), L"3");
    EXPECT_EQ(Text(xml, L"//Devices/Device[Technology='2']/State"), L"off");
    EXPECT_EQ(Text(xml, L"//Device[State='on']/Technology"), L"1");
    // A path that matches nothing answers S_FALSE and returns no string.
    EXPECT_EQ(Text(xml, L"//Nothing", S_FALSE), L"(none)");

    std::list<BSTR> states;
    // The list call answers S_FALSE even though it finds two states; they arrive in document
    // order, and the caller frees each string.
    EXPECT_EQ(xml.MADGetTextListByXPath(_bstr_t(L"//Device/State"), states), S_FALSE);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_STREQ(states.front(), L"on");
    EXPECT_STREQ(states.back(), L"off");
    for (BSTR b : states)
        SysFreeString(b);
}

// Setting text changes only the matched node: the CRLF indentation survives serialization, and a
// path that matches nothing answers S_FALSE and leaves the document unchanged.
TEST_F(MadXml, SetTextPatchesTheDocumentAndKeepsWhiteSpace) {
    CMadXml xml;
    ASSERT_EQ(xml.MADLoadXmlFromString(_bstr_t(kWirelessDocument)), S_OK);
    std::wstring before = Xml(xml);
    EXPECT_NE(before.find(L"\r\n      <Capabilities>"), std::wstring::npos);

    EXPECT_EQ(xml.MADSetTextByXPath(_bstr_t(L"//Device[Technology='1']/State"), _bstr_t(L"off")), S_OK);
    EXPECT_EQ(Text(xml, L"//Device[Technology='1']/State"), L"off");
    std::wstring after = Xml(xml);
    EXPECT_NE(after.find(L"<Technology>1</Technology><State>off</State>"), std::wstring::npos);

    EXPECT_EQ(xml.MADSetTextByXPath(_bstr_t(L"//Missing"), _bstr_t(L"x")), S_FALSE);
    EXPECT_EQ(Xml(xml), after);
}

TEST_F(MadXml, ErrorAnswers) {
    CMadXml xml;
    BSTR text = nullptr;
    // Null output pointers answer E_POINTER before any document is needed.
    EXPECT_EQ(xml.MADGetTextByXPath(_bstr_t(L"//a"), nullptr), E_POINTER);
    EXPECT_EQ(xml.MADGetNamespace(nullptr), E_POINTER);
    EXPECT_EQ(xml.MADGetXml(nullptr), E_POINTER);
    EXPECT_EQ(xml.MADGetXml(&text), S_FALSE); // no document yet
    SysFreeString(text);
    std::list<BSTR> none;
    // An empty query answers E_INVALIDARG.
    EXPECT_EQ(xml.MADGetTextListByXPath(_bstr_t(L""), none), E_INVALIDARG);

    // Malformed XML fails with E_FAIL, and afterwards the wrapper serializes to nothing.
    EXPECT_EQ(xml.MADLoadXmlFromString(_bstr_t(L"<a><b></a>")), E_FAIL);
    EXPECT_EQ(Xml(xml), L"");
}

TEST_F(MadXml, NamespaceIsCachedPerDocument) {
    CMadXml xml;
    ASSERT_EQ(xml.MADLoadXmlFromString(_bstr_t(kWirelessDocument)), S_OK);
    BSTR ns = nullptr;
    EXPECT_EQ(xml.MADGetNamespace(&ns), S_OK);
    EXPECT_STREQ(ns, L"schemas-qv-com.vosk");
    SysFreeString(ns);

    // Loading another document starts a new namespace cache.
    ASSERT_EQ(xml.MADLoadXmlFromString(_bstr_t(L"<SetWirelessStateInput xmlns=\"urn:other\"/>")), S_OK);
    EXPECT_EQ(xml.MADGetNamespace(&ns), S_OK);
    EXPECT_STREQ(ns, L"urn:other");
    SysFreeString(ns);
}

// The third argument is the level below the root: Output goes in at level 1 and each Value at
// level 2, under it.
TEST_F(MadXml, BuildsADocumentDepthFirst) {
    CMadXml xml;
    ASSERT_EQ(xml.MADLoadXmlFromString(_bstr_t(L"<Root xmlns=\"schemas-qv-com.vosk\"/>")), S_OK);
    EXPECT_EQ(xml.MADAddChildElement(_bstr_t(L"Output"), _bstr_t(L""), 1), S_OK);
    EXPECT_EQ(xml.MADAddChildElement(_bstr_t(L"Value"), _bstr_t(L"1"), 2), S_OK);
    // Releasing level 2 ends the first Value, so the next level-2 element becomes its sibling
    // under Output.
    EXPECT_EQ(xml.MADReleaseNode(2), S_OK);
    EXPECT_EQ(xml.MADAddChildElement(_bstr_t(L"Value"), _bstr_t(L"2"), 2), S_OK);
    // The attribute goes on the element that now holds level 2, which is the second Value.
    EXPECT_EQ(xml.MADSetAttribute(_bstr_t(L"kind"), _bstr_t(L"x"), 2), S_OK);
    // Level 5 has no parent at level 4, so the add fails with E_FAIL; releasing level -1 fails the
    // same way.
    EXPECT_EQ(xml.MADAddChildElement(_bstr_t(L"Lost"), _bstr_t(L"1"), 5), E_FAIL);
    EXPECT_EQ(xml.MADReleaseNode(-1), E_FAIL);
    // Output was given empty text and so serializes with no text node; the whole document ends
    // with CRLF.
    EXPECT_EQ(Xml(xml), L"<Root xmlns=\"schemas-qv-com.vosk\"><Output><Value>1</Value><Value "
                        L"kind=\"x\">2</Value></Output></Root>"
                        L"\r\n");
    EXPECT_EQ(Text(xml, L"/Root/Output/Value[@kind='x']"), L"2");
}
