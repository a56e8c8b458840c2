// The MSXML 3.0 document as the system's Windows code uses it: loading, selection with unprefixed paths in
// the system's default namespace, patching and serialising.
#include <windows.h>
#include <objbase.h>
#include <msxml2.h>

#include <gtest/gtest.h>

#include "referee.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

// Smart holder for the interfaces of these tests.
template <class T> struct Ptr {
    // The one reference this holder owns; the destructor releases it, and copying is deleted so
    // two holders never release the same reference.
    T* p = nullptr;
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    ~Ptr() {
        if (p)
            p->Release();
    }
    // Hands out the raw slot so an out-parameter fills the holder directly; a holder is meant to
    // be filled once while still empty.
    T** operator&() { return &p; }
    T* operator->() const { return p; }
    operator T*() const { return p; }
};

// Owns one BSTR and frees it on destruction; freeing a null BSTR does nothing, so an unfilled
// holder is fine.
struct Bstr {
    BSTR s;
    explicit Bstr(const wchar_t* text) : s(SysAllocString(text)) {}
    Bstr() : s(nullptr) {}
    ~Bstr() { SysFreeString(s); }
    operator BSTR() const { return s; }
    BSTR* operator&() { return &s; }
    // Uses the stored length instead of the terminator, so text with embedded nulls is kept whole;
    // null gives an empty string.
    std::wstring str() const { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }
};

HRESULT NewDocument(IXMLDOMDocument** doc) {
    // Asks for the version-specific 3.0 document class in process; the result comes back through
    // the caller's holder.
    return CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                            reinterpret_cast<void**>(doc));
}

// Each test runs in the multithreaded apartment, as the system's services do.
template <class Base> class InApartment : public Base {
protected:
    // Requires S_OK, so a thread already initialised for COM (which returns S_FALSE) fails the
    // test; TearDown balances the one successful initialisation.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }
};

using Document = InApartment<::testing::Test>;

// A document configured as the system's XML wrapper configures it.
void Load(Ptr<IXMLDOMDocument>& doc, const std::wstring& text, bool preserve = true) {
    // ASSERT inside a void helper only leaves the helper, so a failure here does not stop the
    // calling test unless the call is wrapped in ASSERT_NO_FATAL_FAILURE. Validation and external
    // resolution are off, and white space is kept unless preserve is false.
    ASSERT_EQ(NewDocument(&doc), S_OK);
    ASSERT_EQ(doc->put_async(VARIANT_FALSE), S_OK);
    ASSERT_EQ(doc->put_validateOnParse(VARIANT_FALSE), S_OK);
    ASSERT_EQ(doc->put_resolveExternals(VARIANT_FALSE), S_OK);
    ASSERT_EQ(doc->put_preserveWhiteSpace(preserve ? VARIANT_TRUE : VARIANT_FALSE), S_OK);
    Bstr xml(text.c_str());
    VARIANT_BOOL ok = VARIANT_FALSE;
    // loadXML reports a parse failure through ok rather than the HRESULT alone, so both are
    // checked.
    ASSERT_EQ(doc->loadXML(xml, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
}

std::wstring TextOf(IXMLDOMNode* node) {
    Bstr text;
    // EXPECT rather than ASSERT so the helper can still return a value; on failure the text is
    // empty.
    EXPECT_EQ(node->get_text(&text), S_OK);
    return text.str();
}

std::wstring XmlOf(IXMLDOMNode* node) {
    Bstr xml;
    EXPECT_EQ(node->get_xml(&xml), S_OK);
    return xml.str();
}

std::vector<std::wstring> SelectTexts(IXMLDOMNode* context, const wchar_t* path) {
    std::vector<std::wstring> texts;
    Ptr<IXMLDOMNodeList> list;
    Bstr query(path);
    // The path is streamed as an address, not as text.
    EXPECT_EQ(context->selectNodes(query, &list), S_OK) << static_cast<const void*>(path);
    // A failed selection leaves no list, and the empty result then compares as no match.
    if (!list)
        return texts;
    // Starts at -1 so a failed length read runs the loop zero times.
    LONG length = -1;
    EXPECT_EQ(list->get_length(&length), S_OK);
    for (LONG i = 0; i < length; ++i) {
        Ptr<IXMLDOMNode> item;
        EXPECT_EQ(list->get_item(i, &item), S_OK);
        texts.push_back(TextOf(item));
    }
    return texts;
}

// Joins with CR LF between lines and none at the end; a trailing empty entry adds a final CR LF,
// e.g. {a, b, empty} gives a CR LF b CR LF.
std::wstring Lines(const std::vector<std::wstring>& lines) {
    std::wstring text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += (i ? L"\r\n" : L"") + lines[i];
    return text;
}

// The wireless device document with device-manager detail, under the given document element.
std::wstring WirelessDocument(const std::wstring& root) {
    // Three top-level devices in order Bluetooth, WLAN, GPS with PowerSource 2, 1, 4. Nested
    // Device elements under DeviceManager repeat TechnologyType, so a path through Devices/Device
    // reaches only the three top-level ones, while //Device also reaches the nested ones. Every
    // element sits in the root's default namespace, and the selection cases depend on unprefixed
    // steps matching them.
    return Lines({
        L"<?xml version=\"1.0\" encoding=\"utf-8\"?>",
        L"<" + root + L" xmlns=\"schemas-qv-com.vosk\">",
        L"  <Output>",
        L"    <Data>",
        L"      <Capabilities>",
        L"      <NumberOfPowerSources>3</NumberOfPowerSources>",
        L"        <GlobalFeatures>",
        L"          <WWANAntenna>false</WWANAntenna>",
        L"          <GPSIncluded>true</GPSIncluded>",
        L"        </GlobalFeatures>",
        L"      </Capabilities>",
        L"      <Devices>",
        L"        <Device>",
        L"          <TechnologyType>Bluetooth</TechnologyType>",
        L"          <BusType>USB</BusType>",
        L"          <VendorID>8087</VendorID>",
        L"          <DeviceID>0A2B</DeviceID>",
        L"          <SubVendorID>0000</SubVendorID>",
        L"          <SubSystemID>0000</SubSystemID>",
        L"          <PowerSource>2</PowerSource>",
        L"          <CurrentState>on</CurrentState>",
        L"          <LastRequestedState>",
        L"            <WMI>on</WMI>",
        L"            <F10>on</F10>",
        L"            <HardwareButton>off</HardwareButton>",
        L"          </LastRequestedState>",
        L"          <DeviceManager>",
        L"            <Device>",
        L"              <TechnologyType>Bluetooth</TechnologyType>",
        L"              <PNPID><![CDATA[USB\\VID_8087&PID_0A2B\\5&1A2B]]></PNPID>",
        L"              <State>on</State>",
        L"              <Parent>true</Parent>",
        L"            </Device>",
        L"            <Device>",
        L"              <TechnologyType>Bluetooth</TechnologyType>",
        L"              <PNPID><![CDATA[BTH\\MS_BTHPAN\\7&2]]></PNPID>",
        L"              <State>off</State>",
        L"              <Parent>false</Parent>",
        L"            </Device>",
        L"          </DeviceManager>",
        L"        </Device>",
        L"        <Device>",
        L"          <TechnologyType>WLAN</TechnologyType>",
        L"          <BusType>PCI</BusType>",
        L"          <VendorID>8086</VendorID>",
        L"          <DeviceID>2723</DeviceID>",
        L"          <SubVendorID>8086</SubVendorID>",
        L"          <SubSystemID>0084</SubSystemID>",
        L"          <PowerSource>1</PowerSource>",
        L"          <CurrentState>on</CurrentState>",
        L"          <LastRequestedState>",
        L"            <WMI>on</WMI>",
        L"            <F10>off</F10>",
        L"            <HardwareButton>on</HardwareButton>",
        L"          </LastRequestedState>",
        L"          <WLANFeatures>",
        L"            <LANWANSwitching>true</LANWANSwitching>",
        L"          </WLANFeatures>",
        L"        </Device>",
        L"        <Device>",
        L"          <TechnologyType>GPS</TechnologyType>",
        L"          <PowerSource>4</PowerSource>",
        L"          <CurrentState>off</CurrentState>",
        L"          <DeviceManager>",
        L"            <Device>",
        L"              <TechnologyType>GPS</TechnologyType>",
        L"              <PNPID><![CDATA[USB\\VID_1546&PID_01A8\\6&9]]></PNPID>",
        L"              <FriendlyName><![CDATA[  u-blox GPS  ]]></FriendlyName>",
        L"              <PortName><![CDATA[COM7]]></PortName>",
        L"            </Device>",
        L"          </DeviceManager>",
        L"        </Device>",
        L"      </Devices>",
        L"    </Data>",
        L"  </Output>",
        L"</" + root + L">",
    });
}

// White space surrounds PowerSource and RequestedState inside Data; it is kept by Load and does
// not change the selected texts.
const wchar_t kSetStateInput[] = L"<?xml version=\"1.0\" encoding=\"utf-8\"?><SetWirelessStateInput "
                                 L"xmlns=\"schemas-qv-com.vosk\"><Input><Data>"
                                 L"  <PowerSource>10</PowerSource>  <RequestedState>on</RequestedState>  "
                                 L"</Data></Input></SetWirelessStateInput>";

struct SelectCase {
    // Selects the loaded document: "set" the input above, "event" and anything else the wireless
    // document under one of two roots.
    const wchar_t* document; // "device", "event" or "set"
    const wchar_t* path;
    // Expected texts in document order; an empty list means no match, so selectSingleNode must
    // answer S_FALSE.
    std::vector<std::wstring> texts;
};

// A case prints as its document and path, and is named by its document and place in the table.
void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::wstring(c.document)) << " "
        << ::testing::PrintToString(std::wstring(c.path));
}

std::string SelectCaseName(const ::testing::TestParamInfo<SelectCase>& info) {
    const std::wstring document = info.param.document;
    // Copies each wide character into a narrow one, which keeps the ASCII document names as they
    // are; e.g. the fifth event case becomes "event_4" by its index in the table.
    return std::string(document.begin(), document.end()) + "_" + std::to_string(info.index);
}

class Selection : public InApartment<::testing::TestWithParam<SelectCase>> {};

TEST_P(Selection, FindsByUnprefixedNamesInTheDefaultNamespace) {
    const SelectCase& c = GetParam();
    const std::wstring kind = c.document;
    Ptr<IXMLDOMDocument> doc;
    // Picks the document by the case's kind; the event and device documents differ only in their
    // root name.
    Load(doc, kind == L"set"     ? std::wstring(kSetStateInput)
              : kind == L"event" ? WirelessDocument(L"WirelessGlobalDeviceInfoOutput2")
                                 : WirelessDocument(L"GetWirelessDeviceInfoOutput"));
    EXPECT_EQ(SelectTexts(doc, c.path), c.texts) << static_cast<const void*>(c.path);
    Ptr<IXMLDOMNode> first;
    Bstr query(c.path);
    // selectSingleNode agrees with selectNodes: the first match with S_OK, or S_FALSE and a null
    // node when nothing matches.
    EXPECT_EQ(doc->selectSingleNode(query, &first), c.texts.empty() ? S_FALSE : S_OK);
    if (!c.texts.empty())
        EXPECT_EQ(TextOf(first), c.texts.front());
    else
        EXPECT_EQ(first.p, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    SystemPaths, Selection,
    ::testing::Values(
        SelectCase{L"device",
                   L"/GetWirelessDeviceInfoOutput/Output/Data/Capabilities/GlobalFeatures/GPSIncluded",
                   {L"true"}},
        SelectCase{L"device",
                   L"/GetWirelessDeviceInfoOutput/Output/Data/Devices/Device/TechnologyType",
                   {L"Bluetooth", L"WLAN", L"GPS"}},
        SelectCase{L"device",
                   L"GetWirelessDeviceInfoOutput/Output/Data/Devices/Device/TechnologyType[.='GPS']",
                   {L"GPS"}},
        SelectCase{L"device",
                   L"GetWirelessDeviceInfoOutput/Output/Data/Devices/Device/TechnologyType[.='WWAN']",
                   {}},
        SelectCase{L"event",
                   L"/WirelessGlobalDeviceInfoOutput2/Output/Data/Devices/Device/PowerSource",
                   {L"2", L"1", L"4"}},
        SelectCase{L"event", L"//Output/Data/Devices/Device/TechnologyType[.='WLAN']", {L"WLAN"}},
        SelectCase{L"event", L"//Output/Data/Devices/Device/TechnologyType[.='Bluetooth']", {L"Bluetooth"}},
        SelectCase{
            L"event",
            L"//Output/Data/Devices/Device/LastRequestedState/HardwareButton[../../TechnologyType='WLAN']",
            {L"on"}},
        SelectCase{L"event",
                   L"//Output/Data/Devices/Device/LastRequestedState/WMI[../../TechnologyType='WLAN']",
                   {L"on"}},
        SelectCase{L"event", L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='WLAN']", {L"1"}},
        SelectCase{L"event",
                   L"//Output/Data/Devices/Device/WLANFeatures/LANWANSwitching[../../TechnologyType='WLAN']",
                   {L"true"}},
        SelectCase{L"event",
                   L"//Output/Data/Devices/Device/LastRequestedState/HardwareButton[../../"
                   L"TechnologyType='Bluetooth']",
                   {L"off"}},
        SelectCase{
            L"event", L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='Bluetooth']", {L"2"}},
        SelectCase{L"event",
                   L"//Output/Data/Devices/Device/LastRequestedState/WMI[../../TechnologyType='Bluetooth']",
                   {L"on"}},
        SelectCase{
            L"event",
            L"//Output/Data/Devices/Device/DeviceManager/Device/PNPID[../TechnologyType='Bluetooth' and "
            L"../Parent='true']",
            {L"USB\\VID_8087&PID_0A2B\\5&1A2B"}},
        SelectCase{
            L"event",
            L"//Output/Data/Devices/Device/DeviceManager/Device/State[../TechnologyType='Bluetooth' and "
            L"../Parent='true']",
            {L"on"}},
        SelectCase{L"event", L"//Device/DeviceManager/Device/PortName", {L"COM7"}},
        SelectCase{L"set", L"//SetWirelessStateInput/Input/Data/RequestedState", {L"on"}},
        SelectCase{L"set", L"//SetWirelessStateInput/Input/Data/PowerSource", {L"10"}},
        SelectCase{L"set", L"/SetWirelessStateInput/Input/Data/Missing", {}}),
    SelectCaseName);

TEST_F(Selection, PathsRelativeToADeviceElement) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, WirelessDocument(L"GetWirelessDeviceInfoOutput"));
    Ptr<IXMLDOMNodeList> devices;
    Bstr all(L"/GetWirelessDeviceInfoOutput/Output/Data/Devices/Device");
    ASSERT_EQ(doc->selectNodes(all, &devices), S_OK);
    LONG count = 0;
    devices->get_length(&count);
    // Only the three top-level devices match; index 2 is the GPS device.
    ASSERT_EQ(count, 3);
    Ptr<IXMLDOMNode> gps;
    ASSERT_EQ(devices->get_item(2, &gps), S_OK);
    Ptr<IXMLDOMNode> past;
    // One past the end gives S_FALSE and no node, not an error.
    EXPECT_EQ(devices->get_item(3, &past), S_FALSE);
    EXPECT_EQ(past.p, nullptr);
    struct {
        const wchar_t* path;
        const wchar_t* text;
    } cases[] = {{L"TechnologyType", L"GPS"},
                 {L"PowerSource", L"4"},
                 {L"DeviceManager/Device/FriendlyName", L"  u-blox GPS  "},
                 {L"DeviceManager/Device/PortName", L"COM7"},
                 {L"DeviceManager/Device/PNPID", L"USB\\VID_1546&PID_01A8\\6&9"},
                 {L"../Device[TechnologyType='WLAN']/WLANFeatures/LANWANSwitching", L"true"}};
    for (const auto& c : cases) {
        Ptr<IXMLDOMNode> found;
        Bstr path(c.path);
        ASSERT_EQ(gps->selectSingleNode(path, &found), S_OK) << static_cast<const void*>(c.path);
        EXPECT_EQ(TextOf(found), c.text);
    }
    Ptr<IXMLDOMNode> missing;
    Bstr path(L"LastRequestedState/WMI");
    // The GPS device has no LastRequestedState, so the relative path matches nothing.
    EXPECT_EQ(gps->selectSingleNode(path, &missing), S_FALSE);
}

TEST_F(Selection, InvalidPathFails) {
    QV_SKIP_UNDER_WINE("its msxml3 crashes on an XPath expression that does not parse");
    Ptr<IXMLDOMDocument> doc;
    Load(doc, WirelessDocument(L"WirelessGlobalDeviceInfoOutput2"));
    // A trailing slash, an unclosed predicate and an empty path each fail to parse, and both
    // selection calls must answer E_FAIL with no node.
    for (const wchar_t* bad : {L"/WirelessGlobalDeviceInfoOutput2/Output/Data/", L"//Device[", L""}) {
        Ptr<IXMLDOMNode> node;
        Bstr path(bad);
        EXPECT_EQ(doc->selectSingleNode(path, &node), E_FAIL) << static_cast<const void*>(bad);
        EXPECT_EQ(node.p, nullptr);
        Ptr<IXMLDOMNodeList> list;
        EXPECT_EQ(doc->selectNodes(path, &list), E_FAIL);
    }
}

TEST_F(Selection, AttributesAndWalkingAList) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<r xmlns=\"schemas-qv-com.vosk\"><i k=\"a\">1</i><i k=\"b\">2</i><i>3</i></r>");
    EXPECT_EQ(SelectTexts(doc, L"/r/i[@k='b']"), std::vector<std::wstring>{L"2"});
    // An attribute step selects attribute nodes whose text is their value; the third element has
    // no k and adds nothing.
    EXPECT_EQ(SelectTexts(doc, L"/r/i/@k"), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(SelectTexts(doc, L"//i[not(@k)]"), std::vector<std::wstring>{L"3"});
    Ptr<IXMLDOMNodeList> list;
    Bstr path(L"/r/i");
    ASSERT_EQ(doc->selectNodes(path, &list), S_OK);
    std::wstring seen;
    for (int round = 0; round < 2; ++round) {
        IXMLDOMNode* n = nullptr;
        // nextNode hands out one reference per node, released after reading; at the end it answers
        // S_FALSE and sets the node to null.
        while (list->nextNode(&n) == S_OK) {
            seen += TextOf(n);
            n->Release();
        }
        EXPECT_EQ(n, nullptr);
        // reset rewinds the list, so the second round reads the same three nodes again: "123"
        // twice gives "123123".
        list->reset();
    }
    EXPECT_EQ(seen, L"123123");
}

TEST_F(Document, TextThatDoesNotParseLeavesAnEmptyDocument) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<a>x</a>");
    Bstr bad(L"<a><b></a>");
    VARIANT_BOOL ok = VARIANT_TRUE;
    // A failed parse answers S_FALSE and discards the tree loaded before, leaving no document
    // element and empty xml.
    EXPECT_EQ(doc->loadXML(bad, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    Ptr<IXMLDOMElement> root;
    EXPECT_EQ(doc->get_documentElement(&root), S_FALSE);
    EXPECT_EQ(root.p, nullptr);
    EXPECT_EQ(XmlOf(doc), L"");
    ok = VARIANT_TRUE;
    // A null BSTR is treated the same way as text that does not parse.
    EXPECT_EQ(doc->loadXML(nullptr, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
}

TEST_F(Document, XmlKeepsWhiteSpaceCdataAndTagsAsWritten) {
    QV_SKIP_UNDER_WINE("its msxml3 indents the xml output, keeps the encoding and writes <A></A> as <A/>");
    const std::wstring source =
        Lines({L"<?xml version=\"1.0\" encoding=\"utf-8\"?>", L"<Root xmlns=\"schemas-qv-com.vosk\">",
               L"  <A></A>", L"  <B/>", L"  <C><![CDATA[x<y]]></C>", L"  <D>a &amp; b</D>", L"</Root>"});
    Ptr<IXMLDOMDocument> doc;
    Load(doc, source);
    // The declaration is kept without its encoding (the text is wide); every top-level node ends with CR LF.
    EXPECT_EQ(XmlOf(doc),
              Lines({L"<?xml version=\"1.0\"?>", L"<Root xmlns=\"schemas-qv-com.vosk\">", L"  <A></A>",
                     L"  <B/>", L"  <C><![CDATA[x<y]]></C>", L"  <D>a &amp; b</D>", L"</Root>", L""}));
}

TEST_F(Document, WhiteSpaceIsDroppedUnlessPreserved) {
    const std::wstring source = L"<a>\r\n  <b> x </b>\r\n</a>";
    Ptr<IXMLDOMDocument> doc;
    // Without preservation the white-space-only text around b is dropped, leaving b as the one
    // child; " x " inside b holds other characters and stays.
    Load(doc, source, false);
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    Ptr<IXMLDOMNodeList> children;
    ASSERT_EQ(root->get_childNodes(&children), S_OK);
    LONG n = 0;
    children->get_length(&n);
    EXPECT_EQ(n, 1);
    Ptr<IXMLDOMDocument> kept;
    // With preservation the root has three children: text, b, text; the xml then returns the
    // source plus the CR LF after the top-level node.
    Load(kept, source, true);
    Ptr<IXMLDOMElement> keptRoot;
    ASSERT_EQ(kept->get_documentElement(&keptRoot), S_OK);
    Ptr<IXMLDOMNodeList> keptChildren;
    keptRoot->get_childNodes(&keptChildren);
    keptChildren->get_length(&n);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(XmlOf(kept), source + L"\r\n");
}

TEST_F(Document, WideTextIsTakenAsItIsWhateverTheDeclaredEncoding) {
    Ptr<IXMLDOMDocument> doc;
    // The BSTR is already UTF-16, so the declared single-byte encoding is not applied; the euro
    // sign, outside that encoding, still comes through unchanged.
    Load(doc, L"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>gr\u00fc\u00df \u20ac</a>");
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    EXPECT_EQ(TextOf(root), L"gr\u00fc\u00df \u20ac");
}

TEST_F(Document, ExternalEntitiesAreNeverFetched) {
    Ptr<IXMLDOMDocument> doc;
    // Configured by hand instead of through Load, because Load would fail the test if this
    // document did not parse.
    ASSERT_EQ(NewDocument(&doc), S_OK);
    doc->put_async(VARIANT_FALSE);
    doc->put_resolveExternals(VARIANT_FALSE);
    Bstr xml(L"<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><a>&x;</a>");
    VARIANT_BOOL ok = VARIANT_FALSE;
    doc->loadXML(xml, &ok);
    Ptr<IXMLDOMElement> root;
    // Checked only if the document loaded; an external entity must then expand to nothing.
    if (doc->get_documentElement(&root) == S_OK) {
        EXPECT_EQ(TextOf(root), L"");
    }
}

// Every node below `node` (children and attributes), depth first.
void Descendants(IXMLDOMNode* node, std::vector<DOMNodeType>& types) {
    // Collects node types in pre-order, each node before its own children; a child that cannot be
    // read is skipped.
    Ptr<IXMLDOMNodeList> children;
    if (node->get_childNodes(&children) != S_OK || !children)
        return;
    LONG n = 0;
    children->get_length(&n);
    for (LONG i = 0; i < n; ++i) {
        Ptr<IXMLDOMNode> child;
        if (children->get_item(i, &child) != S_OK || !child)
            continue;
        DOMNodeType type = NODE_INVALID;
        child->get_nodeType(&type);
        types.push_back(type);
        Descendants(child, types);
    }
}

// bold expands to a b element holding who's value, so the root text reads "hello world, world!"
// and attribute x becomes "world".
const wchar_t* const kWithInternalSubset =
    L"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ENTITY who \"world\"><!ENTITY bold \"<b>&who;</b>\">]>"
    L"<a x=\"&who;\">hello &who;, &bold;!</a>";

TEST_F(Document, InternalEntitiesAreExpandedInText) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, kWithInternalSubset);
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    EXPECT_EQ(TextOf(root), L"hello world, world!");
    VARIANT value;
    VariantInit(&value);
    // The temporary Bstr lives until the end of the full expression, so it stays valid during the
    // call.
    ASSERT_EQ(root->getAttribute(Bstr(L"x"), &value), S_OK);
    EXPECT_EQ(std::wstring(value.bstrVal), L"world");
    VariantClear(&value);
    // Nothing of the document type hangs in the tree, so none of it can be moved into it.
    std::vector<DOMNodeType> types;
    Descendants(root, types);
    for (DOMNodeType type : types) {
        EXPECT_NE(type, NODE_ENTITY);
        EXPECT_NE(type, NODE_DOCUMENT_TYPE);
        EXPECT_NE(type, NODE_NOTATION);
    }
}

TEST_F(Document, DocumentTypeIsKeptWhenSavedAndLoadsAgain) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, kWithInternalSubset);
    const std::wstring xml = XmlOf(doc);
    // The serialised xml keeps the document type with its entity declarations, which is why the
    // reload at 607 expands the references again.
    EXPECT_NE(xml.find(L"<!DOCTYPE a"), std::wstring::npos) << testing::PrintToString(xml);
    EXPECT_NE(xml.find(L"<!ENTITY who \"world\">"), std::wstring::npos) << testing::PrintToString(xml);
    Ptr<IXMLDOMDocument> again;
    Load(again, xml);
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(again->get_documentElement(&root), S_OK);
    EXPECT_EQ(TextOf(root), L"hello world, world!");
}

TEST_F(Document, EntitiesThatExpandWithoutBoundDoNotLoad) {
    QV_SKIP_UNDER_WINE("its msxml3 takes the document");
    // Each entity e1 to e30 repeats the one before four times, so e30 stands for 4^30 (2^60, about
    // 1.15e18) copies of "lol"; the load must be refused with S_FALSE.
    std::wstring source = L"<!DOCTYPE a [<!ENTITY e0 \"lol\">";
    for (int i = 1; i <= 30; ++i) {
        source += L"<!ENTITY e" + std::to_wstring(i) + L" \"";
        for (int j = 0; j < 4; ++j)
            source += L"&e" + std::to_wstring(i - 1) + L";";
        source += L"\">";
    }
    source += L"]><a>&e30;</a>";
    Ptr<IXMLDOMDocument> doc;
    // Created without Load, since Load asserts that parsing succeeds.
    ASSERT_EQ(NewDocument(&doc), S_OK);
    doc->put_async(VARIANT_FALSE);
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(doc->loadXML(Bstr(source.c_str()), &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
}

TEST_F(Document, NodeTypesAndNames) {
    Ptr<IXMLDOMDocument> doc;
    // r carries prefix p bound to urn:x, while e has no prefix and takes the default namespace
    // declared on r.
    Load(doc, L"<p:r xmlns:p=\"urn:x\" xmlns=\"schemas-qv-com.vosk\"><e a=\"1\">t<!--c--></e></p:r>");
    DOMNodeType type = NODE_INVALID;
    Bstr name;
    EXPECT_EQ(doc->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_DOCUMENT);
    EXPECT_EQ(doc->get_nodeName(&name), S_OK);
    EXPECT_EQ(name.str(), L"#document");
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    Bstr rootName, base, uri;
    root->get_nodeName(&rootName);
    root->get_baseName(&base);
    root->get_namespaceURI(&uri);
    EXPECT_EQ(rootName.str(), L"p:r");
    EXPECT_EQ(base.str(), L"r");
    EXPECT_EQ(uri.str(), L"urn:x");
    Ptr<IXMLDOMNode> e;
    ASSERT_EQ(root->get_firstChild(&e), S_OK);
    Bstr eUri;
    e->get_namespaceURI(&eUri);
    EXPECT_EQ(eUri.str(), L"schemas-qv-com.vosk");
    Ptr<IXMLDOMNode> text, comment;
    ASSERT_EQ(e->get_firstChild(&text), S_OK);
    ASSERT_EQ(text->get_nextSibling(&comment), S_OK);
    struct {
        IXMLDOMNode* node;
        DOMNodeType type;
        const wchar_t* name;
    } cases[] = {{e, NODE_ELEMENT, L"e"}, {text, NODE_TEXT, L"#text"}, {comment, NODE_COMMENT, L"#comment"}};
    for (const auto& c : cases) {
        Bstr n;
        c.node->get_nodeType(&type);
        c.node->get_nodeName(&n);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(n.str(), c.name);
    }
    Ptr<IXMLDOMComment> asComment;
    EXPECT_EQ(comment->QueryInterface(IID_IXMLDOMComment, reinterpret_cast<void**>(&asComment)), S_OK);
    Ptr<IXMLDOMElement> notElement;
    // A text node does not expose the element interface: E_NOINTERFACE and a null result.
    EXPECT_EQ(text->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&notElement)), E_NOINTERFACE);
    EXPECT_EQ(notElement.p, nullptr);
    Ptr<IXMLDOMNode> parent;
    ASSERT_EQ(root->get_parentNode(&parent), S_OK);
    EXPECT_EQ(parent->get_nodeType(&type), S_OK);
    EXPECT_EQ(type, NODE_DOCUMENT);
    // One object, one identity.
    Ptr<IUnknown> a, b;
    e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    Ptr<IXMLDOMElement> eAsElement;
    e->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&eAsElement));
    // COM requires IUnknown from any interface of one object to be the same pointer, so both
    // routes must agree.
    eAsElement->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a.p, b.p);
}

// Below the device's LastRequestedState, a RadioState element made in the parent's namespace (as the
// system adds one) and one made without a namespace.
struct RadioStateAdded {
    // The document owns the tree; last is the LastRequestedState element, radio and plain the two
    // appended children.
    Ptr<IXMLDOMDocument> doc;
    Ptr<IXMLDOMNode> last, radio;
    Ptr<IXMLDOMElement> plain;

    void Build() {
        Load(doc,
             L"<Root "
             L"xmlns=\"schemas-qv-com.vosk\"><Device><LastRequestedState><WMI>on</WMI></LastRequestedState>"
             L"</Device></Root>");
        Bstr path(L"//Device/LastRequestedState");
        ASSERT_EQ(doc->selectSingleNode(path, &last), S_OK);
        Bstr ns;
        // The parent's namespace is read here and passed to createNode, so RadioState lands in the
        // same namespace as its parent.
        ASSERT_EQ(last->get_namespaceURI(&ns), S_OK);
        VARIANT type;
        VariantInit(&type);
        // createNode takes the node type as a VARIANT holding a 4-byte integer.
        type.vt = VT_I4;
        type.lVal = NODE_ELEMENT;
        Bstr name(L"RadioState"), text(L"on");
        ASSERT_EQ(doc->createNode(type, name, ns, &radio), S_OK);
        ASSERT_EQ(radio->put_text(text), S_OK);
        ASSERT_EQ(last->appendChild(radio, nullptr), S_OK);
        Bstr plainName(L"Plain");
        // createElement gives an element with no namespace, which under a default namespace must
        // be written with xmlns="".
        ASSERT_EQ(doc->createElement(plainName, &plain), S_OK);
        ASSERT_EQ(last->appendChild(plain, nullptr), S_OK);
    }
};

TEST_F(Document, ChildInItsParentsNamespaceIsFoundByUnprefixedName) {
    RadioStateAdded added;
    // Build uses ASSERT, so the wrapper stops this test if building failed.
    ASSERT_NO_FATAL_FAILURE(added.Build());
    EXPECT_EQ(SelectTexts(added.doc, L"//Device/LastRequestedState/RadioState"),
              std::vector<std::wstring>{L"on"});
    // A node serialised alone declares the namespace it needs.
    EXPECT_EQ(XmlOf(added.radio), L"<RadioState xmlns=\"schemas-qv-com.vosk\">on</RadioState>");
}

TEST_F(Document, ChildInItsParentsNamespaceGetsNoDeclaration) {
    QV_SKIP_UNDER_WINE("its msxml3 indents the xml output and misplaces namespace declarations");
    RadioStateAdded added;
    ASSERT_NO_FATAL_FAILURE(added.Build());
    EXPECT_EQ(XmlOf(added.doc),
              L"<Root xmlns=\"schemas-qv-com.vosk\"><Device><LastRequestedState><WMI>on</WMI>"
              L"<RadioState>on</RadioState><Plain xmlns=\"\"/></LastRequestedState></Device>"
              L"</Root>\r\n");
    // A subtree serialised alone declares its namespace; the element made without one stays out of it.
    EXPECT_EQ(XmlOf(added.last), L"<LastRequestedState xmlns=\"schemas-qv-com.vosk\"><WMI>on</WMI>"
                                 L"<RadioState>on</RadioState><Plain xmlns=\"\"/></LastRequestedState>");
}

TEST_F(Document, PutTextIsLiteralAndReplacesTheChildren) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<a><b>old<c>x</c></b></a>");
    Ptr<IXMLDOMNode> b;
    Bstr path(L"/a/b");
    ASSERT_EQ(doc->selectSingleNode(path, &b), S_OK);
    Bstr text(L"1 < 2 & <x/>");
    // put_text replaces all children of b with one text node and does not parse the markup
    // characters, so c is gone.
    ASSERT_EQ(b->put_text(text), S_OK);
    EXPECT_EQ(TextOf(b), L"1 < 2 & <x/>");
    EXPECT_EQ(SelectTexts(doc, L"/a/b/c"), std::vector<std::wstring>{});
}

TEST_F(Document, ChildReplacedByPutTextLivesOnOutOfTheTree) {
    QV_SKIP_UNDER_WINE("its msxml3 empties the replaced child and leaves it its parent");
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<a><b>old<c>x</c></b></a>");
    Ptr<IXMLDOMNode> b;
    Bstr path(L"/a/b");
    ASSERT_EQ(doc->selectSingleNode(path, &b), S_OK);
    Ptr<IXMLDOMNode> c;
    ASSERT_EQ(b->get_lastChild(&c), S_OK);
    Bstr text(L"new");
    ASSERT_EQ(b->put_text(text), S_OK);
    // The replaced child keeps its own content but has no parent any more, shown by
    // get_parentNode's S_FALSE.
    EXPECT_EQ(TextOf(c), L"x");
    Ptr<IXMLDOMNode> parent;
    EXPECT_EQ(c->get_parentNode(&parent), S_FALSE);
}

TEST_F(Document, TextConcatenatesTextAndCdataOfDescendants) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<a>one<b>two<![CDATA[<three>]]></b><!--no--><?pi no?>four</a>");
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    // Text and CDATA content of all descendants are joined in order; the comment and the
    // processing instruction add nothing.
    EXPECT_EQ(TextOf(root), L"onetwo<three>four");
}

TEST_F(Document, BuildsADocumentWithCommentsAndAttributes) {
    Ptr<IXMLDOMDocument> doc;
    // Built without Load, so the document keeps its default properties.
    ASSERT_EQ(NewDocument(&doc), S_OK);
    Bstr rootName(L"root"), comment(L" made here "), attrName(L"id"), childName(L"child");
    Ptr<IXMLDOMComment> c;
    ASSERT_EQ(doc->createComment(comment, &c), S_OK);
    ASSERT_EQ(doc->appendChild(c, nullptr), S_OK);
    Ptr<IXMLDOMElement> root;
    ASSERT_EQ(doc->createElement(rootName, &root), S_OK);
    ASSERT_EQ(doc->appendChild(root, nullptr), S_OK);
    Ptr<IXMLDOMElement> second;
    ASSERT_EQ(doc->createElement(childName, &second), S_OK);

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 7;
    // The integer value is stored as a string, so reading it back gives a BSTR "7".
    ASSERT_EQ(root->setAttribute(attrName, value), S_OK);
    VARIANT read;
    // read is filled by getAttribute here and cleared by VariantClear before the next call reuses
    // it.
    ASSERT_EQ(root->getAttribute(attrName, &read), S_OK);
    EXPECT_EQ(read.vt, VT_BSTR);
    EXPECT_STREQ(read.bstrVal, L"7");
    VariantClear(&read);
    Bstr missing(L"nope");
    // A missing attribute answers S_FALSE and a VT_NULL value.
    EXPECT_EQ(root->getAttribute(missing, &read), S_FALSE);
    EXPECT_EQ(read.vt, VT_NULL);

    Ptr<IXMLDOMAttribute> attr;
    Bstr kind(L"kind");
    ASSERT_EQ(doc->createAttribute(kind, &attr), S_OK);
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    // The value holds a quote, which serialising has to escape as &quot;.
    text.bstrVal = SysAllocString(L"a\"b");
    ASSERT_EQ(attr->put_value(text), S_OK);
    VariantClear(&text);
    ASSERT_EQ(root->setAttributeNode(attr, nullptr), S_OK);
    ASSERT_EQ(root->appendChild(second, nullptr), S_OK);
    // An empty element selects with empty text, so one empty string is expected.
    EXPECT_EQ(SelectTexts(doc, L"/root/child"), std::vector<std::wstring>{L""});

    Ptr<IXMLDOMNode> removed;
    ASSERT_EQ(root->removeChild(second, &removed), S_OK);
    EXPECT_EQ(removed.p, static_cast<IXMLDOMNode*>(second.p));
    // Once removed, second is no child of root, so removing it again answers E_INVALIDARG.
    EXPECT_EQ(root->removeChild(second, nullptr), E_INVALIDARG);
    // With its only child removed, root serialises as an empty element carrying both attributes in
    // the order they were set.
    EXPECT_EQ(XmlOf(root), L"<root id=\"7\" kind=\"a&quot;b\"/>");
}

TEST_F(Document, TakesOneDocumentElementOnly) {
    QV_SKIP_UNDER_WINE("its msxml3 lets a document take a second document element");
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<root/>");
    Ptr<IXMLDOMElement> second;
    Bstr name(L"second");
    ASSERT_EQ(doc->createElement(name, &second), S_OK);
    // A document with a document element refuses a second one with E_FAIL and keeps its tree as it
    // was.
    EXPECT_EQ(doc->appendChild(second, nullptr), E_FAIL);
    EXPECT_EQ(XmlOf(doc), L"<root/>\r\n");
}

// The xml of a document holds its nodes as they are, without indentation, each top-level node ending
// with CR LF.
TEST_F(Document, XmlIsNotIndented) {
    // The four documents cover a plain load, dropped white space, literal text set with put_text
    // and a tree built by calls.
    QV_SKIP_UNDER_WINE("its msxml3 indents the xml output of a document without white space");
    Ptr<IXMLDOMDocument> plain;
    Load(plain, L"<a><b>1</b></a>");
    EXPECT_EQ(XmlOf(plain), L"<a><b>1</b></a>\r\n");

    Ptr<IXMLDOMDocument> dropped;
    Load(dropped, L"<a>\r\n  <b> x </b>\r\n</a>", false);
    EXPECT_EQ(XmlOf(dropped), L"<a><b> x </b></a>\r\n");

    Ptr<IXMLDOMDocument> literal;
    Load(literal, L"<a><b>old<c>x</c></b></a>");
    Ptr<IXMLDOMNode> b;
    Bstr path(L"/a/b"), text(L"1 < 2 & <x/>");
    ASSERT_EQ(literal->selectSingleNode(path, &b), S_OK);
    ASSERT_EQ(b->put_text(text), S_OK);
    // The literal text is escaped on output: < becomes &lt;, & becomes &amp; and > becomes &gt;.
    EXPECT_EQ(XmlOf(literal), L"<a><b>1 &lt; 2 &amp; &lt;x/&gt;</b></a>\r\n");

    Ptr<IXMLDOMDocument> built;
    ASSERT_EQ(NewDocument(&built), S_OK);
    Bstr comment(L" made here "), rootName(L"root"), childName(L"child"), attrName(L"kind");
    Ptr<IXMLDOMComment> c;
    ASSERT_EQ(built->createComment(comment, &c), S_OK);
    ASSERT_EQ(built->appendChild(c, nullptr), S_OK);
    Ptr<IXMLDOMElement> root, child;
    ASSERT_EQ(built->createElement(rootName, &root), S_OK);
    ASSERT_EQ(built->appendChild(root, nullptr), S_OK);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(L"a\"b");
    ASSERT_EQ(root->setAttribute(attrName, value), S_OK);
    VariantClear(&value);
    ASSERT_EQ(built->createElement(childName, &child), S_OK);
    ASSERT_EQ(root->appendChild(child, nullptr), S_OK);
    // The comment and the root are both top-level nodes, so each ends with CR LF.
    EXPECT_EQ(XmlOf(built), L"<!-- made here -->\r\n<root kind=\"a&quot;b\"><child/></root>\r\n");
}

TEST_F(Document, NodeKeepsItsDocumentAlive) {
    // A raw pointer that outlives the document's holder; its own reference keeps the document
    // alive, and it is released by hand at the end.
    IXMLDOMNode* node = nullptr;
    {
        Ptr<IXMLDOMDocument> doc;
        Load(doc, WirelessDocument(L"GetWirelessDeviceInfoOutput"));
        Bstr path(L"//Device/TechnologyType[.='WLAN']/../PowerSource");
        ASSERT_EQ(doc->selectSingleNode(path, &node), S_OK);
    }
    EXPECT_EQ(TextOf(node), L"1");
    Ptr<IXMLDOMDocument> owner;
    // The node still reaches its document, and selection through it works after the original
    // holder released its reference.
    ASSERT_EQ(node->get_ownerDocument(&owner), S_OK);
    Bstr again(L"/GetWirelessDeviceInfoOutput/Output/Data/Capabilities/NumberOfPowerSources");
    Ptr<IXMLDOMNode> count;
    ASSERT_EQ(owner->selectSingleNode(again, &count), S_OK);
    EXPECT_EQ(TextOf(count), L"3");
    node->Release();
}

TEST_F(Document, NodesOfAReplacedTreeStayUsable) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<a><b>first</b></a>");
    Ptr<IXMLDOMNode> b;
    Bstr path(L"/a/b");
    ASSERT_EQ(doc->selectSingleNode(path, &b), S_OK);
    Bstr next(L"<x/>");
    VARIANT_BOOL ok;
    // Loading new text replaces the tree, yet b keeps the old subtree and its text.
    ASSERT_EQ(doc->loadXML(next, &ok), S_OK);
    EXPECT_EQ(TextOf(b), L"first");
    EXPECT_EQ(XmlOf(doc), L"<x/>\r\n");
}

TEST_F(Document, Properties) {
    Ptr<IXMLDOMDocument> doc;
    ASSERT_EQ(NewDocument(&doc), S_OK);
    VARIANT_BOOL v = VARIANT_FALSE;
    doc->get_async(&v);
    // A new document defaults to asynchronous loading and to dropping white space, which is why
    // Load sets both.
    EXPECT_EQ(v, VARIANT_TRUE);
    doc->get_preserveWhiteSpace(&v);
    EXPECT_EQ(v, VARIANT_FALSE);
    doc->put_async(VARIANT_FALSE);
    doc->get_async(&v);
    EXPECT_EQ(v, VARIANT_FALSE);
    doc->put_preserveWhiteSpace(VARIANT_TRUE);
    doc->get_preserveWhiteSpace(&v);
    EXPECT_EQ(v, VARIANT_TRUE);
}

} // namespace

namespace {

// Each case is loaded with Load, so white space is kept.
TEST_F(Selection, NamesMatchInEveryDefaultNamespace) {
    struct {
        const wchar_t* document;
        const wchar_t* path;
        std::vector<std::wstring> texts;
    } cases[] = {
        {L"<a><b>1</b></a>", L"/a/b", {L"1"}},
        {L"<a xmlns=\"u1\"><b xmlns=\"u2\">2</b><b>3</b></a>", L"/a/b", {L"2", L"3"}},
        {L"<p:a xmlns:p=\"u1\"><b>4</b></p:a>", L"/*/b", {L"4"}},
        {L"<a xmlns=\"u1\"><b>5</b></a>", L"count(/a/b)", {}},
    };
    for (const auto& c : cases) {
        Ptr<IXMLDOMDocument> doc;
        Load(doc, c.document);
        if (c.texts.empty()) { // not a node set
            Ptr<IXMLDOMNodeList> list;
            Bstr path(c.path);
            EXPECT_EQ(doc->selectNodes(path, &list), E_FAIL);
            continue;
        }
        EXPECT_EQ(SelectTexts(doc, c.path), c.texts) << static_cast<const void*>(c.document);
    }
}

TEST_F(Selection, FollowsChangesOfTheTree) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<a xmlns=\"u1\"><b>1</b></a>");
    Ptr<IXMLDOMElement> root, plain;
    ASSERT_EQ(doc->get_documentElement(&root), S_OK);
    Bstr name(L"b"), text(L"2");
    // createElement gives b no namespace, unlike the existing b in u1, yet both match /a/b.
    ASSERT_EQ(doc->createElement(name, &plain), S_OK);
    plain->put_text(text);
    ASSERT_EQ(root->appendChild(plain, nullptr), S_OK);
    EXPECT_EQ(SelectTexts(doc, L"/a/b"), (std::vector<std::wstring>{L"1", L"2"}));
    ASSERT_EQ(root->removeChild(plain, nullptr), S_OK);
    EXPECT_EQ(SelectTexts(doc, L"/a/b"), std::vector<std::wstring>{L"1"});
    // Once removed, the element can still be selected relative to itself with ".".
    EXPECT_EQ(SelectTexts(plain, L"."), std::vector<std::wstring>{L"2"});
}

} // namespace

TEST_F(Document, SavesToAFileAndLoadsItBack) {
    Ptr<IXMLDOMDocument> doc;
    Load(doc, L"<Root xmlns=\"schemas-qv-com.vosk\"><Value>caf\u00e9</Value></Root>");
    wchar_t folder[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    // A fixed name in the temp folder, deleted at the end of the test.
    std::wstring path = std::wstring(folder) + L"qv-msxml-saved.xml";
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_BSTR;
    // The path is passed as a BSTR in a VARIANT and is freed by VariantClear at the end of the
    // test.
    target.bstrVal = SysAllocString(path.c_str());
    EXPECT_EQ(doc->save(target), S_OK);

    Ptr<IXMLDOMDocument> again;
    ASSERT_EQ(NewDocument(&again), S_OK);
    ASSERT_EQ(again->put_async(VARIANT_FALSE), S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(again->load(target, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Save and load must round-trip the tree, including the non-ASCII character, so both documents
    // serialise alike.
    EXPECT_EQ(XmlOf(again), XmlOf(doc));
    DeleteFileW(path.c_str());

    ok = VARIANT_TRUE;
    // Loading the deleted file answers S_FALSE with ok set to false, not an error code.
    EXPECT_EQ(again->load(target, &ok), S_FALSE); // the file is gone
    EXPECT_EQ(ok, VARIANT_FALSE);
    VariantClear(&target);
}
