// Loading the wireless device document and selecting one node: through the MSXML document, and the same
// work with libxml2 directly (UTF-8 text, the namespace bound to a prefix).
#include <windows.h>
#include <msxml2.h>

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>

namespace qvp {
// Creates the document object through which DomDocument loads and queries; it returns, through
// ppv, the interface named by riid.
HRESULT CreateDomDocument30(REFIID riid, void** ppv);
}

namespace {

// Builds the document in memory with four Device elements, one for each kind, inside a fixed
// Capabilities/Devices frame, using CRLF line ends and CDATA sections. Only ASCII is used, so the
// narrowing copy in Libxml2Directly keeps the text intact.
std::wstring DeviceDocument() {
    std::wstring devices;
    const wchar_t* kinds[] = {L"WWAN", L"Bluetooth", L"WLAN", L"GPS"};
    for (const wchar_t* kind : kinds) {
        devices +=
            std::wstring(L"        <Device>\r\n          <TechnologyType>") + kind +
            L"</TechnologyType>\r\n          <BusType>PCI</BusType>\r\n          "
            L"<VendorID>8086</VendorID>\r\n"
            L"          <DeviceID>2723</DeviceID>\r\n          <SubVendorID>8086</SubVendorID>\r\n"
            L"          <SubSystemID>0084</SubSystemID>\r\n          <PowerSource>1</PowerSource>\r\n"
            L"          <CurrentState>on</CurrentState>\r\n          <LastRequestedState>\r\n"
            L"            <WMI>on</WMI>\r\n            <F10>on</F10>\r\n"
            L"            <HardwareButton>on</HardwareButton>\r\n          </LastRequestedState>\r\n"
            L"          <DeviceManager>\r\n            <PNPID><![CDATA[PCI\\VEN_8086&DEV_2723]]></PNPID>\r\n"
            L"            <FriendlyName><![CDATA[Adapter]]></FriendlyName>\r\n"
            L"            <PortName><![CDATA[]]></PortName>\r\n          </DeviceManager>\r\n        "
            L"</Device>\r\n";
    }
    // The root declares a default namespace, which puts every element in it; this is why the
    // libxml2 path must bind a prefix.
    return L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           L"<GetWirelessDeviceInfoOutput xmlns=\"schemas-qv-com.vosk\">\r\n  <Output>\r\n    <Data>\r\n"
           L"      <Capabilities>\r\n      <NumberOfPowerSources>3</NumberOfPowerSources>\r\n"
           L"        <GlobalFeatures>\r\n          <WWANAntenna>true</WWANAntenna>\r\n"
           L"          <GPSIncluded>true</GPSIncluded>\r\n        </GlobalFeatures>\r\n      "
           L"</Capabilities>\r\n"
           L"      <Devices>\r\n" +
           devices + L"      </Devices>\r\n    </Data>\r\n  </Output>\r\n</GetWirelessDeviceInfoOutput>\r\n";
}

// Selects the PowerSource of the Device whose TechnologyType is GPS; of the four devices built,
// only the last one matches.
const wchar_t kPath[] = L"//Output/Data/Devices/Device/PowerSource[../TechnologyType='GPS']";
// In libxml2 XPath an unprefixed name matches only elements in no namespace, so each step carries
// the prefix v, which Libxml2Directly binds to the default namespace.
const char kPrefixedPath[] = "//v:Output/v:Data/v:Devices/v:Device/v:PowerSource[../v:TechnologyType='GPS']";

void DomDocument(benchmark::State& state) {
    // The text and the path are turned into BSTRs once, outside the loop, so only creation, load,
    // query and release are timed.
    BSTR text = SysAllocString(DeviceDocument().c_str());
    BSTR path = SysAllocString(kPath);
    for (auto _ : state) {
        IXMLDOMDocument* doc = nullptr;
        qvp::CreateDomDocument30(IID_IXMLDOMDocument, reinterpret_cast<void**>(&doc));
        // A synchronous load makes loadXML return with the tree already built, so the query that
        // follows has something to search.
        doc->put_async(VARIANT_FALSE);
        doc->put_preserveWhiteSpace(VARIANT_TRUE);
        VARIANT_BOOL ok;
        doc->loadXML(text, &ok);
        IXMLDOMNode* node = nullptr;
        doc->selectSingleNode(path, &node);
        BSTR value = nullptr;
        node->get_text(&value);
        benchmark::DoNotOptimize(value);
        SysFreeString(value);
        node->Release();
        doc->Release();
    }
    SysFreeString(path);
    SysFreeString(text);
}
BENCHMARK(DomDocument);

void Libxml2Directly(benchmark::State& state) {
    const std::wstring wide = DeviceDocument();
    // Each wchar_t is narrowed to one char, and the result is then parsed as UTF-8; this holds
    // only while the document stays ASCII.
    const std::string text(wide.begin(), wide.end()); // the document is ASCII
    for (auto _ : state) {
        // Each iteration parses from scratch, with network access off and errors and warnings
        // silenced.
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
        // The prefix must be registered on the context before evaluation, or the v: steps in the
        // path cannot resolve.
        xmlXPathRegisterNs(ctx, BAD_CAST "v", BAD_CAST "schemas-qv-com.vosk");
        xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST kPrefixedPath, ctx);
        // Reads the text of the first node in the result set.
        xmlChar* value = xmlNodeGetContent(result->nodesetval->nodeTab[0]);
        benchmark::DoNotOptimize(value);
        xmlFree(value);
        xmlXPathFreeObject(result);
        xmlXPathFreeContext(ctx);
        xmlFreeDoc(doc);
    }
}
BENCHMARK(Libxml2Directly);

} // namespace

BENCHMARK_MAIN();
