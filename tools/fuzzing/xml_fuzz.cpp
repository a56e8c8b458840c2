// XML loading of the platform's MSXML 3.0 document: a document's text (then, after a byte 0xFF, a
// selection path; none: every element) loaded with loadXML, the selection's nodes read and the document
// written out again.
#include "fuzz_support.h"

#include <msxml2.h>
#include <objbase.h>
#include <oleauto.h>

namespace {

// Frees the string and sets it to null, so the same BSTR variable can take the next out parameter
// of get_nodeName, get_text or get_xml without holding on to an older string.
void Free(BSTR& text) {
    SysFreeString(text);
    text = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Set up once per process; when CoInitializeEx fails, `ready` stays false and every input
    // returns at once.
    static const bool ready = [] {
        qvfuzz::Machine();
        return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }();
    if (!ready)
        return 0;
    qvfuzz::Input input(data, size);
    const std::wstring document = qvfuzz::WideFromUtf8(input.Part());
    std::wstring path = qvfuzz::WideFromUtf8(input.Rest());
    if (path.empty())
        path = L"//*";
    IXMLDOMDocument* dom = nullptr;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument30, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(&dom))))
        return 0;
    BSTR text = SysAllocStringLen(document.data(), static_cast<UINT>(document.size()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    dom->loadXML(text, &ok);
    Free(text);
    // `ok` is left at VARIANT_FALSE unless the parse succeeded, so only parsed documents are
    // queried and written out.
    if (ok == VARIANT_TRUE) {
        BSTR query = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
        IXMLDOMNodeList* nodes = nullptr;
        if (SUCCEEDED(dom->selectNodes(query, &nodes)) && nodes) {
            LONG count = 0;
            nodes->get_length(&count);
            // At most 64 nodes are read however many match: a list of 1000 nodes reads items 0 to
            // 63.
            for (LONG i = 0; i < count && i < 64; ++i) {
                IXMLDOMNode* node = nullptr;
                if (SUCCEEDED(nodes->get_item(i, &node)) && node) {
                    node->get_nodeName(&text);
                    Free(text);
                    node->get_text(&text);
                    Free(text);
                    IXMLDOMNode* single = nullptr;
                    // The same path is run again with each selected node as its context.
                    if (SUCCEEDED(node->selectSingleNode(query, &single)) && single)
                        single->Release();
                    node->Release();
                }
            }
            nodes->Release();
        }
        Free(query);
        dom->get_xml(&text);
        Free(text);
    }
    dom->Release();
    return 0;
}
