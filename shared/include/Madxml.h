// Wrapper of one MSXML 3.0 document for the system's XML texts: load, query and patch by XPath, build
// element by element, save. Every operation answers an HRESULT and none throws.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <list>
#include <map>

namespace Qv::Shared {

class CMadXml {
public:
    CMadXml();
    ~CMadXml();
    CMadXml(const CMadXml&) = delete;
    CMadXml& operator=(const CMadXml&) = delete;

    HRESULT CreateDom();
    HRESULT MADLoadXmlFromString(BSTR bstrXmlString);
    HRESULT MADLoadXmlFromFile(BSTR bstrPath);
    HRESULT MADSaveXmlToFile(BSTR bstrPath);
    HRESULT MADGetTextByXPath(BSTR bstrXPath, BSTR* pbstrText);
    HRESULT MADGetTextListByXPath(BSTR bstrXPath, std::list<BSTR>& texts);
    HRESULT MADSetTextByXPath(BSTR bstrXPath, BSTR bstrText);
    HRESULT MADGetNamespace(BSTR* pbstrNamespace);
    HRESULT MADGetXml(BSTR* pbstrXml);
    HRESULT SaveDomXmlAsBstr();

    HRESULT MADAddChildElement(BSTR bstrName, BSTR bstrText, int32_t depth);
    HRESULT MADReleaseNode(int32_t depth);
    HRESULT MADSetAttribute(BSTR bstrName, BSTR bstrValue, int32_t depth);
    HRESULT MADAddComment(BSTR bstrComment);
    HRESULT MADAddWhitespace(IXMLDOMDocument* pDocument, BSTR bstrWhitespace, IXMLDOMNode* pParent);

    // The document itself, for code that works on the DOM directly (not add-refed; null without one).
    IXMLDOMDocument* GetDocument() const { return m_pXMLDom; }

private:
    HRESULT AppendChild(IXMLDOMNode* pChild, IXMLDOMNode* pParent);
    HRESULT LoadDocument(bool fromFile, BSTR bstrSource);
    void ReleaseDocument();
    void ClearNodeTable();
    void Reset();

    BSTR m_bstrXml;
    IXMLDOMDocument* m_pXMLDom;
    BYTE m_bCreated;
    std::map<int32_t, IXMLDOMElement*> m_nodes;
    BSTR m_bstrNamespace;
};

} // namespace Qv::Shared
