// The MSXML 3.0 document: DOMDocument30 and the DOM interfaces that the system uses.
#pragma once

#include "winnt.h"
#include "winerror.h"
#include "oaidl.h"

// Answered by get_nodeType and passed as the VARIANT Type of createNode; the numbers follow the
// DOM's node types.
typedef enum tagDOMNodeType {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12
} DOMNodeType;

// Declared ahead so the node interfaces can name one another before each is defined.
struct IXMLDOMDocument;
struct IXMLDOMNodeList;
struct IXMLDOMElement;
struct IXMLDOMText;
struct IXMLDOMComment;
struct IXMLDOMAttribute;
struct IXMLDOMCDATASection;

// Callers and implementations reach these methods by vtable position after IDispatch's, so
// reordering or inserting a member changes which one every call lands on.
struct IXMLDOMNode : public IDispatch {
    virtual HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) = 0;
    // For elements and the document nodeValue is null (VT_NULL); for text, comments and attributes
    // it holds the string.
    virtual HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_nodeValue(VARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) = 0;
    // Each node handed out through an out pointer carries a reference the caller must Release.
    virtual HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** parent) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** childList) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** firstChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** lastChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** previousSibling) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** nextSibling) = 0;
    // Appending a node that already has a parent moves it; removeChild hands back the detached
    // node through oldChild.
    virtual HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* hasChild) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** XMLDOMDocument) = 0;
    // text joins the text of the node and every descendant; put_text replaces all children with
    // one text node.
    virtual HRESULT STDMETHODCALLTYPE get_text(BSTR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_text(BSTR text) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_xml(BSTR* xmlString) = 0;
    // selectNodes answers every match, selectSingleNode only the first.
    virtual HRESULT STDMETHODCALLTYPE selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) = 0;
    virtual HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) = 0;
    // For the name x:item, prefix is x and baseName is item; namespaceURI is the URI bound to x.
    virtual HRESULT STDMETHODCALLTYPE get_namespaceURI(BSTR* namespaceURI) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_prefix(BSTR* prefixString) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_baseName(BSTR* nameString) = 0;
};
QV_UUID(IXMLDOMNode, "2933BF80-7B36-11d2-B20E-00C04F983E60");

struct IXMLDOMNodeList : public IDispatch {
    // get_item counts from zero below get_length; nextNode walks its own cursor, which reset puts
    // before the first node.
    virtual HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** listItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* listLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** nextItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE reset() = 0;
};
QV_UUID(IXMLDOMNodeList, "2933BF82-7B36-11d2-B20E-00C04F983E60");

// Text, comment and CDATA nodes share these; data is the node's characters without markup.
struct IXMLDOMCharacterData : public IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_data(BSTR* data) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_data(BSTR data) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_length(LONG* dataLength) = 0;
};
QV_UUID(IXMLDOMCharacterData, "2933BF84-7B36-11d2-B20E-00C04F983E60");

struct IXMLDOMAttribute : public IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_name(BSTR* attributeName) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_value(VARIANT* attributeValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_value(VARIANT attributeValue) = 0;
};
QV_UUID(IXMLDOMAttribute, "2933BF85-7B36-11d2-B20E-00C04F983E60");

// A missing attribute gives a VT_NULL value, not an empty string, so check the type before reading
// a string.
struct IXMLDOMElement : public IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_tagName(BSTR* tagName) = 0;
    virtual HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE setAttribute(BSTR name, VARIANT value) = 0;
    virtual HRESULT STDMETHODCALLTYPE removeAttribute(BSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) = 0;
    virtual HRESULT STDMETHODCALLTYPE setAttributeNode(IXMLDOMAttribute* DOMAttribute,
                                                       IXMLDOMAttribute** attributeNode) = 0;
};
QV_UUID(IXMLDOMElement, "2933BF86-7B36-11d2-B20E-00C04F983E60");

// These add no methods; they differ from their bases only by interface id.
struct IXMLDOMText : public IXMLDOMCharacterData {};
QV_UUID(IXMLDOMText, "2933BF87-7B36-11d2-B20E-00C04F983E60");

struct IXMLDOMComment : public IXMLDOMCharacterData {};
QV_UUID(IXMLDOMComment, "2933BF88-7B36-11d2-B20E-00C04F983E60");

// Derives from text, so a CDATA node serves wherever IXMLDOMText is expected.
struct IXMLDOMCDATASection : public IXMLDOMText {};
QV_UUID(IXMLDOMCDATASection, "2933BF8A-7B36-11d2-B20E-00C04F983E60");

// create* methods make nodes owned by this document but outside its tree; each must be appended
// before it appears in get_xml.
struct IXMLDOMDocument : public IXMLDOMNode {
    virtual HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** DOMElement) = 0;
    virtual HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, IXMLDOMElement** element) = 0;
    virtual HRESULT STDMETHODCALLTYPE createTextNode(BSTR data, IXMLDOMText** text) = 0;
    virtual HRESULT STDMETHODCALLTYPE createComment(BSTR data, IXMLDOMComment** comment) = 0;
    virtual HRESULT STDMETHODCALLTYPE createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) = 0;
    virtual HRESULT STDMETHODCALLTYPE createAttribute(BSTR name, IXMLDOMAttribute** attribute) = 0;
    virtual HRESULT STDMETHODCALLTYPE createNode(VARIANT Type, BSTR name, BSTR namespaceURI,
                                                 IXMLDOMNode** node) = 0;
    // A parse failure shows as VARIANT_FALSE in isSuccessful while the HRESULT need not be a
    // failure code, so both are checked.
    virtual HRESULT STDMETHODCALLTYPE load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* isAsync) = 0;
    // With async true, load may return before parsing ends; set it false before load for a
    // document ready on return.
    virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL isAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
    virtual HRESULT STDMETHODCALLTYPE save(VARIANT destination) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* isValidating) = 0;
    // validateOnParse checks the document against its DTD while loading; resolveExternals lets the
    // parser fetch external entities.
    virtual HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL isValidating) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* isResolving) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL isResolving) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) = 0;
    // Takes effect on the next load: it decides whether whitespace-only text nodes are kept.
    virtual HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL isPreserving) = 0;
};
QV_UUID(IXMLDOMDocument, "2933BF81-7B36-11d2-B20E-00C04F983E60");

// Declared only to carry the class id for creating the document.
struct DOMDocument30;
QV_UUID(DOMDocument30, "F5078F32-C551-11D3-89B9-0000F81FE221");

// Read from the ids given by QV_UUID, so each constant agrees with its type.
inline constexpr IID IID_IXMLDOMNode = __uuidof(IXMLDOMNode);
inline constexpr IID IID_IXMLDOMNodeList = __uuidof(IXMLDOMNodeList);
inline constexpr IID IID_IXMLDOMCharacterData = __uuidof(IXMLDOMCharacterData);
inline constexpr IID IID_IXMLDOMAttribute = __uuidof(IXMLDOMAttribute);
inline constexpr IID IID_IXMLDOMElement = __uuidof(IXMLDOMElement);
inline constexpr IID IID_IXMLDOMText = __uuidof(IXMLDOMText);
inline constexpr IID IID_IXMLDOMComment = __uuidof(IXMLDOMComment);
inline constexpr IID IID_IXMLDOMCDATASection = __uuidof(IXMLDOMCDATASection);
inline constexpr IID IID_IXMLDOMDocument = __uuidof(IXMLDOMDocument);
inline constexpr CLSID CLSID_DOMDocument30 = __uuidof(DOMDocument30);
