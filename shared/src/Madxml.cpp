/*
 * Wraps one MSXML 3.0 DOM document that is either loaded from a string or file or read and patched
 * through XPath, and then saved or serialised on demand. CreateDom makes the document synchronous,
 * non-validating, without external resolution and with whitespace kept; every load releases the
 * old document and creates a fresh one. Building works through a table of elements keyed by depth:
 * depth 0 is the root, and MADAddChildElement(depth) appends under the element stored at depth - 1
 * and remembers the new one at depth. MADReleaseNode forgets a depth, so the next call at that
 * depth makes a new sibling. A document with a root element must be loaded before building at
 * depth 1.
 */
#include "Madxml.h"

#include "qvLogTiming.h"

#include <comdef.h>

namespace Qv::Shared {

namespace {

// Traces a failed MSXML call in debug builds.
#define MADXML_TRACE_FAILURE(hr, call)                                                                       \
    QVQ_DEBUG_TRACE(L"%s:%d  HRCALL Failed: %s\n  0x%.8x = %s\n", L"Madxml", __LINE__, L"", (hr), L##call)

// The class CreateDom instantiates, named CLSID_DOMDocument30 in its failure trace.
constexpr CLSID kClsidDomDocument30 = {
    0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};

// Nulls the pointer after releasing it, so a second call, or a later Reset or destructor, does not
// release the same object again.
template <class T> void SafeRelease(T*& p) {
    if (p != nullptr) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

// Members are nulled before Reset because Reset frees both strings and empties the depth table.
CMadXml::CMadXml() : m_bstrXml(nullptr), m_pXMLDom(nullptr), m_bCreated(0), m_bstrNamespace(nullptr) {
    Reset();
}

// Reset releases the elements held in the depth table before the document that owns them is
// released.
CMadXml::~CMadXml() {
    Reset();
    ReleaseDocument();
}

// Each entry holds a reference of its own, taken when it was stored, so it is released here.
void CMadXml::ClearNodeTable() {
    for (auto& [depth, element] : m_nodes)
        SafeRelease(element);
    m_nodes.clear();
}

// Only the flag is cleared here; the document pointer stays until ReleaseDocument.
void CMadXml::Reset() {
    m_bCreated = 0;
    SysFreeString(m_bstrXml);
    m_bstrXml = nullptr;
    ClearNodeTable();
    SysFreeString(m_bstrNamespace);
    m_bstrNamespace = nullptr;
}

void CMadXml::ReleaseDocument() {
    SafeRelease(m_pXMLDom);
    m_bCreated = 0;
}

HRESULT CMadXml::CreateDom() {
    if (m_bCreated)
        ReleaseDocument();
    // Also covers a document left by an earlier CreateDom whose settings failed, where the pointer
    // is set but m_bCreated is 0.
    SafeRelease(m_pXMLDom);
    HRESULT hr = CoCreateInstance(kClsidDomDocument30, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IXMLDOMDocument), reinterpret_cast<void**>(&m_pXMLDom));
    if (FAILED(hr)) {
        MADXML_TRACE_FAILURE(hr, "CoCreateInstance (CLSID_DOMDocument30)");
        m_pXMLDom = nullptr;
        return hr;
    }
    // If a setting fails, m_pXMLDom stays set but m_bCreated stays 0, so LoadDocument reports
    // failure. Synchronous loading lets load and loadXML return the parse result at once.
    if (FAILED(hr = m_pXMLDom->put_async(VARIANT_FALSE))) {
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->put_async (VARIANT_FALSE)");
        return hr;
    }
    if (FAILED(hr = m_pXMLDom->put_validateOnParse(VARIANT_FALSE))) {
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->put_validateOnParse (VARIANT_FALSE)");
        return hr;
    }
    if (FAILED(hr = m_pXMLDom->put_resolveExternals(VARIANT_FALSE))) {
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->put_resolveExternals (VARIANT_FALSE)");
        return hr;
    }
    // Keeps whitespace text nodes, so a loaded and saved text keeps its layout.
    if (FAILED(hr = m_pXMLDom->put_preserveWhiteSpace(VARIANT_TRUE))) {
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->put_preserveWhiteSpace (VARIANT_TRUE)");
        return hr;
    }
    m_bCreated = 1;
    return S_OK;
}

// Without a document this gives S_FALSE and leaves m_bstrXml null; MADGetXml then hands out an
// empty string.
HRESULT CMadXml::SaveDomXmlAsBstr() {
    SysFreeString(m_bstrXml);
    m_bstrXml = nullptr;
    if (m_pXMLDom == nullptr)
        return S_FALSE;
    HRESULT hr = m_pXMLDom->get_xml(&m_bstrXml);
    if (FAILED(hr))
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->get_xml (&m_bstrXml)");
    return hr;
}

// Any remembered namespace and depth elements belong to the old document, so they are dropped
// before it is replaced.
HRESULT CMadXml::LoadDocument(bool fromFile, BSTR bstrSource) {
    // Another document: the namespace and the elements remembered for the old one no longer apply.
    ClearNodeTable();
    SysFreeString(m_bstrNamespace);
    m_bstrNamespace = nullptr;

    ReleaseDocument();
    HRESULT hr = CreateDom();
    if (FAILED(hr) || !m_bCreated)
        return FAILED(hr) ? hr : E_FAIL;
    // Starts false so that a load that never reports success counts as a failure.
    VARIANT_BOOL parsed = VARIANT_FALSE;
    if (fromFile) {
        VARIANT path;
        VariantInit(&path);
        // The VARIANT only borrows bstrSource and is never cleared, so the caller keeps ownership
        // of its string.
        path.vt = VT_BSTR;
        path.bstrVal = bstrSource;
        hr = m_pXMLDom->load(path, &parsed);
        if (FAILED(hr))
            MADXML_TRACE_FAILURE(hr, "m_pXMLDom->load (varPath, &var.boolVal)");
    } else {
        hr = m_pXMLDom->loadXML(bstrSource, &parsed);
        if (FAILED(hr))
            MADXML_TRACE_FAILURE(hr, "m_pXMLDom->loadXML (bstrXmlString, &var.boolVal)");
    }
    if (FAILED(hr))
        return hr;
    // A call that succeeds on a text that did not parse still gives E_FAIL.
    return parsed == VARIANT_TRUE ? S_OK : E_FAIL;
}

HRESULT CMadXml::MADLoadXmlFromString(BSTR bstrXmlString) {
    return LoadDocument(false, bstrXmlString);
}

HRESULT CMadXml::MADLoadXmlFromFile(BSTR bstrPath) {
    return LoadDocument(true, bstrPath);
}

HRESULT CMadXml::MADSaveXmlToFile(BSTR bstrPath) {
    if (m_pXMLDom == nullptr)
        return E_FAIL;
    // Borrows bstrPath as in LoadDocument; the caller keeps ownership of it.
    VARIANT path;
    VariantInit(&path);
    path.vt = VT_BSTR;
    path.bstrVal = bstrPath;
    HRESULT hr = m_pXMLDom->save(path);
    if (FAILED(hr))
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->save (varPath)");
    return hr;
}

// The caller owns the returned BSTR. When nothing matches, selectSingleNode's own result is passed
// back and *pbstrText is left untouched.
HRESULT CMadXml::MADGetTextByXPath(BSTR bstrXPath, BSTR* pbstrText) {
    if (pbstrText == nullptr)
        return E_POINTER;
    HRESULT hr = E_FAIL;
    IXMLDOMNode* pNode = nullptr;
    try {
        if (m_pXMLDom == nullptr)
            return E_FAIL;
        hr = m_pXMLDom->selectSingleNode(bstrXPath, &pNode);
        if (pNode != nullptr) {
            BSTR text = nullptr;
            hr = pNode->get_text(&text);
            if (SUCCEEDED(hr))
                *pbstrText = text;
            else
                MADXML_TRACE_FAILURE(hr, "pNode->get_text (pbstrText)");
        }
    } catch (const _com_error& e) {
        hr = e.Error();
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    SafeRelease(pNode);
    return hr;
}

// Appends one BSTR per matched node to texts without clearing it, and the caller frees each one.
// The HRESULT returned is that of the get_item call that ended the loop.
HRESULT CMadXml::MADGetTextListByXPath(BSTR bstrXPath, std::list<BSTR>& texts) {
    if (bstrXPath == nullptr || SysStringLen(bstrXPath) == 0)
        return E_INVALIDARG;
    HRESULT hr = E_FAIL;
    IXMLDOMNodeList* pList = nullptr;
    try {
        if (m_pXMLDom == nullptr)
            return E_FAIL;
        hr = m_pXMLDom->selectNodes(bstrXPath, &pList);
        if (SUCCEEDED(hr) && pList != nullptr) {
            for (LONG index = 0;; ++index) {
                IXMLDOMNode* pItem = nullptr;
                hr = pList->get_item(index, &pItem);
                // The loop ends at the first index for which get_item does not answer S_OK with a
                // node.
                if (hr != S_OK || pItem == nullptr) {
                    SafeRelease(pItem);
                    break;
                }
                BSTR text = nullptr;
                HRESULT hrText = pItem->get_text(&text);
                if (FAILED(hrText)) {
                    QVQ_DEBUG_TRACE(L"%S: get_text failed: 0x%08X\n",
                                    "Qv::Shared::CMadXml::MADGetTextListByXPath", hrText);
                    // A node whose text cannot be read still adds an empty entry, so the list
                    // stays aligned with the node list.
                    text = SysAllocString(L"");
                }
                texts.push_back(text);
                SafeRelease(pItem);
            }
        }
    } catch (const _com_error& e) {
        QVQ_DEBUG_TRACE(L"%S: Caught COM error: 0x%08X\n", "Qv::Shared::CMadXml::MADGetTextListByXPath",
                        e.Error());
        hr = e.Error();
    } catch (...) {
        QVQ_DEBUG_TRACE(L"%S: Caught unexpected exception!\n", "Qv::Shared::CMadXml::MADGetTextListByXPath");
        hr = E_UNEXPECTED;
    }
    SafeRelease(pList);
    return hr;
}

// Replaces the content of the first matching node with bstrText; with no match nothing changes and
// selectSingleNode's result is returned.
HRESULT CMadXml::MADSetTextByXPath(BSTR bstrXPath, BSTR bstrText) {
    HRESULT hr = E_FAIL;
    IXMLDOMNode* pNode = nullptr;
    try {
        if (m_pXMLDom != nullptr) {
            hr = m_pXMLDom->selectSingleNode(bstrXPath, &pNode);
            if (SUCCEEDED(hr) && pNode != nullptr) {
                hr = pNode->put_text(bstrText);
                if (FAILED(hr))
                    MADXML_TRACE_FAILURE(hr, "pNode->put_text (bstrText)");
            }
        }
    } catch (const _com_error& e) {
        hr = e.Error();
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    SafeRelease(pNode);
    return hr;
}

// The namespace is cached, either from the root element or from a parent in MADAddChildElement,
// and is read again only while the cache is empty. The caller gets its own copy.
HRESULT CMadXml::MADGetNamespace(BSTR* pbstrNamespace) {
    if (pbstrNamespace == nullptr)
        return E_POINTER;
    HRESULT hr = S_OK;
    if (m_bstrNamespace == nullptr || SysStringLen(m_bstrNamespace) == 0) {
        if (!m_bCreated || m_pXMLDom == nullptr)
            return E_FAIL;
        IXMLDOMElement* pRoot = nullptr;
        hr = m_pXMLDom->get_documentElement(&pRoot);
        if (SUCCEEDED(hr) && pRoot != nullptr) {
            SysFreeString(m_bstrNamespace);
            m_bstrNamespace = nullptr;
            hr = pRoot->get_namespaceURI(&m_bstrNamespace);
        } else if (SUCCEEDED(hr)) {
            hr = E_FAIL;
        }
        SafeRelease(pRoot);
    }
    if (SUCCEEDED(hr))
        *pbstrNamespace = SysAllocStringLen(m_bstrNamespace, SysStringLen(m_bstrNamespace));
    return hr;
}

// The document's text is made when it is asked for, not after each change: a document built field by field
// is written out once.
HRESULT CMadXml::MADGetXml(BSTR* pbstrXml) {
    if (pbstrXml == nullptr)
        return E_POINTER;
    HRESULT hr = SaveDomXmlAsBstr();
    if (FAILED(hr))
        return hr;
    *pbstrXml = SysAllocStringLen(m_bstrXml, SysStringLen(m_bstrXml));
    return hr;
}

// Only the parent keeps the child; the reference appendChild returns for the added node is
// released at once.
HRESULT CMadXml::AppendChild(IXMLDOMNode* pChild, IXMLDOMNode* pParent) {
    if (pChild == nullptr || pParent == nullptr)
        return E_POINTER;
    IXMLDOMNode* pAdded = nullptr;
    HRESULT hr = pParent->appendChild(pChild, &pAdded);
    if (FAILED(hr))
        MADXML_TRACE_FAILURE(hr, "pParent->appendChild (pChild, &pAdded)");
    SafeRelease(pAdded);
    return hr;
}

// Example: ("a", "1", 1) puts a under the root, and ("b", "2", 2) puts b under a. After
// MADReleaseNode(2), ("c", "3", 2) adds c as b's sibling.
HRESULT CMadXml::MADAddChildElement(BSTR bstrName, BSTR bstrText, int32_t depth) {
    if (m_pXMLDom == nullptr || bstrName == nullptr || bstrText == nullptr || depth < 1)
        return E_FAIL;
    IXMLDOMElement* pParent = nullptr;
    if (auto it = m_nodes.find(depth - 1); it != m_nodes.end() && it->second != nullptr) {
        pParent = it->second;
        pParent->AddRef();
    } else if (depth == 1) {
        if (SUCCEEDED(m_pXMLDom->get_documentElement(&pParent)) && pParent != nullptr) {
            // get_documentElement already returned one reference; this adds the table's own
            // reference, and the first is released on exit.
            pParent->AddRef();
            m_nodes[0] = pParent;
        }
    }
    if (pParent == nullptr)
        return E_FAIL;

    BSTR parentNamespace = nullptr;
    // A parent with a non-empty namespace passes it on, so the new element is created in the same
    // namespace.
    if (SUCCEEDED(pParent->get_namespaceURI(&parentNamespace)) && SysStringLen(parentNamespace) > 0) {
        SysFreeString(m_bstrNamespace);
        m_bstrNamespace = parentNamespace;
        parentNamespace = nullptr;
    }
    SysFreeString(parentNamespace);

    HRESULT hr = S_OK;
    IXMLDOMElement* pElement = nullptr;
    // An element still stored at this depth is appended again, and bstrName and bstrText are not
    // used.
    if (auto it = m_nodes.find(depth); it != m_nodes.end() && it->second != nullptr) {
        pElement = it->second;
        pElement->AddRef();
    } else {
        VARIANT type;
        VariantInit(&type);
        type.vt = VT_I4;
        type.lVal = NODE_ELEMENT;
        IXMLDOMNode* pNode = nullptr;
        BSTR ns = m_bstrNamespace != nullptr ? m_bstrNamespace : nullptr;
        hr = m_pXMLDom->createNode(type, bstrName, ns, &pNode);
        if (SUCCEEDED(hr) && pNode != nullptr) {
            hr = pNode->QueryInterface(__uuidof(IXMLDOMElement), reinterpret_cast<void**>(&pElement));
            if (SUCCEEDED(hr))
                hr = pElement->put_text(bstrText);
            if (SUCCEEDED(hr)) {
                // The reference from QueryInterface is released on exit; this AddRef is the one
                // the table keeps.
                pElement->AddRef();
                m_nodes[depth] = pElement;
            }
        } else {
            MADXML_TRACE_FAILURE(hr, "m_pXMLDom->createNode (varType, bstrName, bstrNamespace, &pNode)");
            if (SUCCEEDED(hr))
                hr = E_FAIL;
        }
        SafeRelease(pNode);
    }
    if (SUCCEEDED(hr) && pElement != nullptr)
        hr = AppendChild(pElement, pParent);
    SafeRelease(pElement);
    SafeRelease(pParent);
    return hr;
}

HRESULT CMadXml::MADReleaseNode(int32_t depth) {
    if (depth < 0)
        return E_FAIL;
    // With elements stored at depths 0 to 2 (size 3), depth 3 or higher returns S_OK without a
    // lookup.
    if (static_cast<size_t>(depth) >= m_nodes.size())
        return S_OK;
    if (auto it = m_nodes.find(depth); it != m_nodes.end()) {
        SafeRelease(it->second);
        m_nodes.erase(it);
    }
    return S_OK;
}

// Sets the attribute on the element remembered at depth; setAttributeNode replaces any attribute
// of the same name, and the old one is released.
HRESULT CMadXml::MADSetAttribute(BSTR bstrName, BSTR bstrValue, int32_t depth) {
    if (m_pXMLDom == nullptr || bstrName == nullptr || bstrValue == nullptr)
        return E_FAIL;
    auto it = m_nodes.find(depth);
    if (it == m_nodes.end() || it->second == nullptr)
        return E_FAIL;
    IXMLDOMAttribute* pAttribute = nullptr;
    HRESULT hr = m_pXMLDom->createAttribute(bstrName, &pAttribute);
    if (SUCCEEDED(hr) && pAttribute != nullptr) {
        hr = pAttribute->put_text(bstrValue);
        if (SUCCEEDED(hr)) {
            IXMLDOMAttribute* pOld = nullptr;
            hr = it->second->setAttributeNode(pAttribute, &pOld);
            SafeRelease(pOld);
        }
        if (FAILED(hr))
            MADXML_TRACE_FAILURE(hr, "pElement->setAttributeNode (pAttribute, &pOld)");
    } else {
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->createAttribute (bstrName, &pAttribute)");
        if (SUCCEEDED(hr))
            hr = E_FAIL;
    }
    SafeRelease(pAttribute);
    return hr;
}

// The comment is appended to the document node itself, so it follows the top-level nodes already
// there.
HRESULT CMadXml::MADAddComment(BSTR bstrComment) {
    if (m_pXMLDom == nullptr)
        return E_FAIL;
    IXMLDOMComment* pComment = nullptr;
    HRESULT hr = m_pXMLDom->createComment(bstrComment, &pComment);
    if (SUCCEEDED(hr) && pComment != nullptr)
        hr = AppendChild(pComment, m_pXMLDom);
    else
        MADXML_TRACE_FAILURE(hr, "m_pXMLDom->createComment (bstrComment, &pComment)");
    SafeRelease(pComment);
    return hr;
}

// Works on the document and parent the caller passes, not on m_pXMLDom; the text node goes at the
// end of pParent's children.
HRESULT CMadXml::MADAddWhitespace(IXMLDOMDocument* pDocument, BSTR bstrWhitespace, IXMLDOMNode* pParent) {
    if (pDocument == nullptr || pParent == nullptr)
        return E_POINTER;
    IXMLDOMText* pText = nullptr;
    HRESULT hr = pDocument->createTextNode(bstrWhitespace, &pText);
    if (SUCCEEDED(hr) && pText != nullptr)
        hr = AppendChild(pText, pParent);
    SafeRelease(pText);
    return hr;
}

} // namespace Qv::Shared
