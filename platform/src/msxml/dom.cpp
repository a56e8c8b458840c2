// The MSXML 3.0 document (DOMDocument30) on libxml2.
//
// One Document object owns a libxml2 tree. Node objects wrap single nodes of it; each keeps its document
// alive, and one node has at most one wrapper at a time, so a node keeps its identity. Nodes taken out of
// the tree (removed, replaced, created and not yet inserted) stay owned by the document and are freed with
// it, so no wrapper ever points at freed memory. A tree replaced by loadXML is kept while wrappers live.
#include "msxml/msxml_internal.h"

#include "com/class_table.h"
#include "text/utf8.h"

#include <libxml/parser.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvp {
// An interface that only the DOM objects of this file answer: it hands out the object behind an interface.
struct INodeImpl : public IUnknown {};
} // namespace qvp
// Gives INodeImpl the identifier that Document::QueryInterface and Node::QueryInterface answer and
// that NodeOf asks for; an object that does not answer it is never treated as a node of this file.
QV_UUID(qvp::INodeImpl, "6B0E4C35-2A0B-4F55-9C6E-0D7E3A51C0A1");

namespace {

using qvp::INodeImpl;

// Bits kept in an element's _private field.
constexpr uintptr_t kEndTag = 1;     // written as <a></a>, not <a/>
constexpr uintptr_t kImplicitNs = 2; // its namespace declaration was made for createNode, not written

// Both flags live in the pointer-sized _private field: OnEndElement stores kEndTag only on parsed
// elements and Create stores kImplicitNs only on created ones.
uintptr_t Flags(const xmlNode* n) {
    return reinterpret_cast<uintptr_t>(n->_private);
}

// ---- text conversions ------------------------------------------------------------------------------

void AppendUtf8(std::string& out, const wchar_t* p, size_t n) {
    qvp::utf8::Append(out, std::wstring_view(p, n));
}

// A null BSTR gives an empty string; the length comes from SysStringLen, so embedded null
// characters are converted too.
std::string Utf8(BSTR s) {
    std::string out;
    if (s)
        AppendUtf8(out, s, SysStringLen(s));
    return out;
}

std::wstring Wide(const char* p, size_t n) {
    return qvp::utf8::ToWide(std::string_view(p, n));
}

// Converts UTF-8 to UTF-16 and hands the new BSTR to the caller, who owns it; an empty string
// still yields an allocated empty BSTR and S_OK.
HRESULT ReturnText(const char* p, size_t n, BSTR* out) {
    const std::wstring w = Wide(p, n);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT ReturnText(const std::string& s, BSTR* out) {
    return ReturnText(s.data(), s.size(), out);
}

HRESULT ReturnText(const xmlChar* s, BSTR* out) {
    // A null libxml2 string answers as an empty BSTR.
    return ReturnText(reinterpret_cast<const char*>(s ? s : BAD_CAST ""), s ? xmlStrlen(s) : 0, out);
}

// Element and attribute names come back as prefix:local when their namespace has a prefix, e.g.
// prefix x and name a give "x:a"; a default namespace adds nothing, and other node types give
// their bare name.
std::string QName(const xmlNode* n) {
    std::string name = reinterpret_cast<const char*>(n->name);
    if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns && n->ns->prefix)
        name = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + name;
    return name;
}

// Only space, tab, CR and LF count as blank; a null or empty string counts as blank.
bool IsBlank(const xmlChar* s) {
    for (; s && *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n')
            return false;
    return true;
}

// ---- serialisation ---------------------------------------------------------------------------------

class Writer {
public:
    // UTF-8 text built up by the calls below, with its line ends written as CR LF.
    std::string out;

    // Writes one node and its subtree; types not listed here, such as the document and the
    // document type, write nothing, so callers handle those themselves.
    void Node(const xmlNode* n) {
        switch (n->type) {
        case XML_ELEMENT_NODE:
            Element(n);
            break;
        case XML_TEXT_NODE:
            Escaped(n->content, false);
            break;
        case XML_CDATA_SECTION_NODE:
            out += "<![CDATA[";
            // CDATA, comment and processing-instruction text is written unescaped, with only its
            // line ends widened.
            Lines(n->content);
            out += "]]>";
            break;
        case XML_COMMENT_NODE:
            out += "<!--";
            Lines(n->content);
            out += "-->";
            break;
        case XML_PI_NODE:
            out += "<?";
            out += reinterpret_cast<const char*>(n->name);
            // The blank between target and data appears only when there is data, so <?t?> is
            // written back without a trailing space.
            if (n->content && *n->content) {
                out += ' ';
                Lines(n->content);
            }
            out += "?>";
            break;
        // Only references that ExpandEntities left in place reach here, and they are written back
        // as a reference.
        case XML_ENTITY_REF_NODE:
            out += '&';
            out += reinterpret_cast<const char*>(n->name);
            out += ';';
            break;
        case XML_ATTRIBUTE_NODE:
            Attribute(n);
            break;
        default:
            break;
        }
    }

    // The document type with its internal subset, so that a saved document loads again.
    void DocumentType(xmlDocPtr doc, xmlNodePtr dtd) {
        xmlBufferPtr buffer = xmlBufferCreate();
        if (!buffer)
            return;
        // libxml2 writes the document type with its internal subset; its LF line ends then go
        // through Lines like the rest of the output. When no buffer can be made, the document type
        // is left out.
        if (xmlNodeDump(buffer, doc, dtd, 0, 0) >= 0)
            Lines(xmlBufferContent(buffer));
        xmlBufferFree(buffer);
    }

private:
    // A stack of declarations already written: Ensure searches it from the top so that the
    // innermost binding of a prefix wins, and Element cuts it back when its element ends.
    std::vector<std::pair<std::string, std::string>> m_scope; // prefix -> namespace URI in scope

    // Every LF becomes CR LF; all other bytes, UTF-8 sequences included, are copied as they are.
    void Lines(const xmlChar* s) {
        for (; s && *s; ++s) {
            if (*s == '\n')
                out += '\r';
            out += static_cast<char>(*s);
        }
    }

    // In an attribute '"' becomes &quot; and LF becomes &#xA;, so a reparse keeps the line end
    // instead of turning it into a blank, while '>' stays. In text '>' becomes &gt; and LF becomes
    // CR LF. Example: a<b"c gives a&lt;b&quot;c in an attribute and a&lt;b"c in text.
    void Escaped(const xmlChar* s, bool attribute) {
        for (; s && *s; ++s) {
            switch (*s) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += attribute ? ">" : "&gt;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\n':
                out += attribute ? "&#xA;" : "\r\n";
                break;
            default:
                out += static_cast<char>(*s);
            }
        }
    }

    // An empty prefix writes the default declaration xmlns=; the binding is pushed on the scope so
    // that later Ensure calls for this element and its descendants find it.
    void Declare(const std::string& prefix, const std::string& uri) {
        out += prefix.empty() ? " xmlns" : " xmlns:" + prefix;
        out += "=\"";
        Escaped(BAD_CAST uri.c_str(), true);
        out += '"';
        m_scope.emplace_back(prefix, uri);
    }

    // Declares the namespace of a name when the scope does not already bind its prefix to it.
    void Ensure(const xmlNs* ns, bool element) {
        const std::string prefix = ns && ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
        const std::string uri = ns && ns->href ? reinterpret_cast<const char*>(ns->href) : "";
        if (prefix == "xml" || (!element && prefix.empty()))
            return;
        std::string current;
        for (auto it = m_scope.rbegin(); it != m_scope.rend(); ++it)
            if (it->first == prefix) {
                current = it->second;
                break;
            }
        if (current != uri)
            Declare(prefix, uri);
    }

    void Attribute(const xmlNode* a) {
        // The value is rebuilt from the attribute's children: text is escaped by attribute rules,
        // entity references are written as &name;, and other child kinds are left out.
        out += QName(a);
        out += "=\"";
        for (const xmlNode* c = a->children; c; c = c->next)
            if (c->type == XML_TEXT_NODE)
                Escaped(c->content, true);
            else if (c->type == XML_ENTITY_REF_NODE)
                Node(c);
        out += '"';
    }

    void Element(const xmlNode* n) {
        const std::string name = QName(n);
        out += '<';
        out += name;
        // Scope depth on entry, restored at the end so that this element's declarations do not
        // reach its siblings.
        const size_t mark = m_scope.size();
        // For an element made by Create the nsDef entry only holds its namespace, so it is not
        // written here; Ensure below writes it only where the scope does not already bind the
        // prefix to that URI.
        if (!(Flags(n) & kImplicitNs))
            for (const xmlNs* ns = n->nsDef; ns; ns = ns->next)
                Declare(ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "",
                        ns->href ? reinterpret_cast<const char*>(ns->href) : "");
        // Declarations come out in this order: those parsed on the element, then one for the
        // element's own name if still needed, then one for each prefixed attribute that needs it,
        // just before that attribute.
        Ensure(n->ns, true);
        for (const xmlAttr* a = n->properties; a; a = a->next) {
            if (a->ns)
                Ensure(a->ns, false);
            out += ' ';
            Attribute(reinterpret_cast<const xmlNode*>(a));
        }
        // An element with no children is written self-closed unless the parser saw a separate end
        // tag (kEndTag), so <a></a> and <a/> each come back as they were loaded.
        if (!n->children && !(Flags(n) & kEndTag)) {
            out += "/>";
        } else {
            out += '>';
            for (const xmlNode* c = n->children; c; c = c->next)
                Node(c);
            out += "</";
            out += name;
            out += '>';
        }
        m_scope.resize(mark);
    }
};

// ---- text of a node --------------------------------------------------------------------------------

void CollectText(const xmlNode* n, std::string& out) {
    // Joins text and CDATA content in document order, descending into elements and entity
    // references; comments and processing instructions add nothing. Example:
    // <a>x<!--c--><b>y</b></a> gives "xy".
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content)
                out += reinterpret_cast<const char*>(c->content);
        } else if (c->type == XML_ELEMENT_NODE || c->type == XML_ENTITY_REF_NODE) {
            CollectText(c, out);
        }
    }
}

// Cuts the four blank characters from both ends; a string of blanks alone gives an empty string.
// Example: " ab \n" gives "ab".
std::string TrimBlanks(const std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// ---- parsing ---------------------------------------------------------------------------------------

void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    // Takes the place of libxml2's end-element handler: ctxt->node is still the element being
    // closed here, because the default handler called at the end is what moves back to its parent.
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlNodePtr n = ctxt->node;
    // A childless element whose input just before the cursor is not "/>" was closed by its own end
    // tag, as in <a></a>, and is marked kEndTag for Writer. The length test keeps the two-byte
    // look-back inside the buffer.
    if (n && !n->children && ctxt->input && ctxt->input->cur - ctxt->input->base >= 2 &&
        !(ctxt->input->cur[-2] == '/' && ctxt->input->cur[-1] == '>'))
        n->_private = reinterpret_cast<void*>(kEndTag);
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

// Removes text nodes made only of blanks at every element level; attribute values and CDATA are
// not touched. The next sibling is taken before a node is freed so that the walk can go on.
void DropBlankText(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c;) {
        xmlNodePtr next = c->next;
        if (c->type == XML_TEXT_NODE && IsBlank(c->content)) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else if (c->type == XML_ELEMENT_NODE) {
            DropBlankText(c);
        }
        c = next;
    }
}

// What the expansion of a document's entity references may add (characters and nodes): a document whose
// entities expand beyond it (references of references, doubling at every level) does not load.
constexpr size_t kExpansionBudget = size_t{1} << 22;

// Counts one per node plus the bytes of its content, over siblings, children and attributes.
// Example: a lone text node "abc" costs 4, and an element holding only it costs 5.
size_t ExpansionCost(const xmlNode* n) {
    size_t cost = 0;
    for (; n; n = n->next) {
        cost += 1 + (n->content ? static_cast<size_t>(xmlStrlen(n->content)) : 0);
        if (n->type == XML_ELEMENT_NODE) {
            cost += ExpansionCost(n->children);
            cost += ExpansionCost(reinterpret_cast<const xmlNode*>(n->properties));
        }
    }
    return cost;
}

// Puts the expansion of every internal entity reference in its place, as an MSXML document shows them:
// the text of an entity is the text of its content. A reference to an external entity stays, empty (it is
// never fetched); no node of the document type is reachable from the tree. False when the expansion
// exceeds the budget.
bool ExpandEntities(xmlDocPtr doc, xmlNodePtr parent, size_t& budget) {
    // parent may be an attribute cast to a node, which is how attribute values are expanded by the
    // same walk.
    for (xmlNodePtr c = parent->children; c;) {
        if (c->type != XML_ENTITY_REF_NODE) {
            if (c->type == XML_ELEMENT_NODE) {
                for (xmlAttrPtr a = c->properties; a; a = a->next)
                    if (!ExpandEntities(doc, reinterpret_cast<xmlNodePtr>(a), budget))
                        return false;
                if (!ExpandEntities(doc, c, budget))
                    return false;
            }
            c = c->next;
            continue;
        }
        xmlNodePtr next = c->next;
        // An unknown name, or an entity that is not internal and general, leaves the reference
        // node in place; its child links are cut so that nothing of the document type can be
        // reached from the tree.
        xmlEntityPtr entity = xmlGetDocEntity(doc, c->name);
        if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY) {
            c->children = c->last = nullptr;
            c = next;
            continue;
        }
        // The copy comes from the entity's parsed nodes when there are any, else it is built from
        // its replacement text; an empty entity gives no nodes and the reference simply
        // disappears.
        xmlNodePtr copy = entity->children  ? xmlDocCopyNodeList(doc, entity->children)
                          : entity->content ? xmlStringGetNodeList(doc, entity->content)
                                            : nullptr;
        const size_t cost = ExpansionCost(copy);
        // Every expansion, nested ones included, is charged to one budget for the whole document,
        // and going over fails the parse. Example: an entity holding two references to the next
        // level doubles the charge at each level until the 4194304 units are spent.
        if (cost > budget) {
            xmlFreeNodeList(copy);
            return false;
        }
        budget -= cost;
        xmlNodePtr last = copy;
        // The copied nodes become children of parent, and last ends on the final one.
        for (xmlNodePtr n = copy; n; n = n->next) {
            n->parent = parent;
            last = n;
        }
        // Splices the copy between the reference's neighbours by hand, updating parent's first and
        // last child where the reference stood at an end; with no copy the two neighbours are
        // linked to each other.
        xmlNodePtr before = c->prev;
        if (copy) {
            copy->prev = before;
            last->next = next;
        }
        xmlNodePtr first = copy ? copy : next;
        if (before)
            before->next = first;
        else
            parent->children = first;
        if (next)
            next->prev = copy ? last : before;
        else
            parent->last = copy ? last : before;
        // All links are cleared first, so xmlFreeNode frees only the reference node itself and
        // neither the entity's nodes nor its former neighbours.
        c->parent = c->next = c->prev = c->children = c->last = nullptr;
        xmlFreeNode(c);
        // Going on from the first inserted node means references inside the expansion are expanded
        // and charged in turn.
        c = first; // the expansion may hold references of its own
    }
    return true;
}

// Joins text nodes that the expansion of references left side by side.
void JoinText(xmlNodePtr parent) {
    // Example: text "a", a reference that expanded to "b", and text "c" end as one text node
    // "abc". The while keeps absorbing followers into the same node, and attribute values are
    // joined the same way.
    for (xmlNodePtr c = parent->children; c; c = c->next) {
        while (c->type == XML_TEXT_NODE && c->next && c->next->type == XML_TEXT_NODE) {
            xmlNodePtr second = c->next;
            xmlNodeAddContent(c, second->content);
            xmlUnlinkNode(second);
            xmlFreeNode(second);
        }
        if (c->type == XML_ELEMENT_NODE) {
            for (xmlAttrPtr a = c->properties; a; a = a->next)
                JoinText(reinterpret_cast<xmlNodePtr>(a));
            JoinText(c);
        }
    }
}

// Parses UTF-8 text as it is: a declared encoding is not looked at, nothing is fetched, no DTD is loaded
// and external entities are never substituted; internal entities are expanded in place. Answers null for
// text that is not well-formed.
xmlDocPtr Parse(const std::string& text, bool preserveWhiteSpace) {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        return nullptr;
    // Hooked before reading, so every element closed during the parse passes through OnEndElement.
    ctxt->sax->endElementNs = OnEndElement;
    // NONET forbids network access, NOERROR and NOWARNING keep libxml2 from printing, and
    // IGNORE_ENC makes the parser read the text as the UTF-8 named below whatever it declares;
    // entity substitution and DTD loading are not asked for, so references arrive as nodes for
    // ExpandEntities.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
    xmlDocPtr doc =
        xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options);
    size_t budget = kExpansionBudget;
    // A document counts only when the parser calls it well-formed and it has a root element, so a
    // prolog alone or empty text fails. Expansion starts at the document node, whose children
    // include any document type.
    const bool ok = doc && ctxt->wellFormed && xmlDocGetRootElement(doc) &&
                    ExpandEntities(doc, reinterpret_cast<xmlNodePtr>(doc), budget);
    xmlFreeParserCtxt(ctxt);
    if (!ok) {
        if (doc)
            xmlFreeDoc(doc);
        return nullptr;
    }
    // Joining comes before dropping blanks so that blank text beside an expanded reference becomes
    // part of the joined text instead of being removed on its own.
    JoinText(reinterpret_cast<xmlNodePtr>(doc));
    if (!preserveWhiteSpace)
        DropBlankText(reinterpret_cast<xmlNodePtr>(doc));
    return doc;
}

// The namespace that all elements of the tree share when none of them has a prefix ("" for no namespace);
// false when the elements differ.
bool UniformNamespace(const xmlNode* n, const xmlChar*& uri, bool& first) {
    // uri and first are carried through the recursion: the first element seen sets uri and every
    // later one must match it, while any prefixed element fails. Example: <a xmlns="u"><b/></a>
    // gives true with "u"; <a><b xmlns="u"/></a> gives false. A tree without elements answers true
    // with uri left null.
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE)
            continue;
        if (c->ns && c->ns->prefix)
            return false;
        const xmlChar* href = c->ns ? c->ns->href : nullptr;
        if (first) {
            uri = href;
            first = false;
        } else if (!xmlStrEqual(uri ? uri : BAD_CAST "", href ? href : BAD_CAST "")) {
            return false;
        }
        if (!UniformNamespace(c, uri, first))
            return false;
    }
    return true;
}

xmlDocPtr EmptyDoc() {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    // Xml writes no XML declaration for a document whose standalone is -1, so a new or emptied
    // document is written without one.
    if (doc)
        doc->standalone = -1; // no declaration
    return doc;
}

// ---- compiled selection paths, shared by all documents ---------------------------------------------

std::mutex g_pathLock;
// Keyed by the form letter followed by the query text; the destructor frees the compiled
// expressions when static objects are destroyed.
struct PathCache : std::unordered_map<std::string, xmlXPathCompExprPtr> {
    ~PathCache() {
        for (auto& entry : *this)
            xmlXPathFreeCompExpr(entry.second);
    }
} g_paths;

// The prefix that stands for the one default namespace of a document in rewritten paths.
constexpr char kDefaultPrefix[] = "qvdefaultns";

// Forms of a compiled path: 'n' name tests by name(), 'p' by the default prefix, 'x' as written.
xmlXPathCompExprPtr CompiledPath(const std::string& path) {
    // Lookup, compile and insertion happen under one lock; entries are never removed while
    // running, so a cached pointer stays good after the lock is released.
    std::lock_guard<std::mutex> lock(g_pathLock);
    auto it = g_paths.find(path);
    if (it != g_paths.end())
        return it->second;
    // 'x' compiles the query as written, while 'p' and 'n' pass it through
    // qvp::RewriteSelectionPath, 'p' with kDefaultPrefix. Example: the key "xa/b" compiles "a/b".
    const std::string text = path.substr(1);
    const std::string rewritten = path[0] == 'x'   ? text
                                  : path[0] == 'p' ? qvp::RewriteSelectionPath(text, kDefaultPrefix)
                                                   : qvp::RewriteSelectionPath(text);
    xmlXPathCompExprPtr comp = xmlXPathCompile(BAD_CAST rewritten.c_str());
    // A query that does not compile is not stored, so it is compiled and refused again on each
    // call.
    if (!comp)
        return nullptr;
    // Once 256 paths are stored, further ones are compiled for each use and not kept.
    if (g_paths.size() >= 256) {
        // Compiled paths are only freed when no evaluation can hold one: keep the old ones.
        return comp; // the caller frees an uncached expression
    }
    g_paths.emplace(path, comp);
    return comp;
}

// True only when the map holds this very expression under the key, which tells Select whether it
// must free the expression itself.
bool IsCached(const std::string& path, xmlXPathCompExprPtr comp) {
    std::lock_guard<std::mutex> lock(g_pathLock);
    auto it = g_paths.find(path);
    return it != g_paths.end() && it->second == comp;
}

class Document;
class NodeList;

class Node;

Node* NodeOf(IUnknown* unk);

// ---- the document ----------------------------------------------------------------------------------

#define QV_DISPATCH_STUBS                                                                                    \
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {                                     \
        if (!pctinfo)                                                                                        \
            return E_INVALIDARG;                                                                             \
        *pctinfo = 0;                                                                                        \
        return S_OK;                                                                                         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {                                \
        return E_NOTIMPL;                                                                                    \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {               \
        return E_NOTIMPL;                                                                                    \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)   \
        override {                                                                                           \
        return E_NOTIMPL;                                                                                    \
    }

// The IXMLDOMNode members, forwarded to the shared implementation for the object's node.
#define QV_NODE_MEMBERS                                                                                      \
    HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* p) override {                                               \
        return Ops().NodeName(p);                                                                            \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_nodeValue(VARIANT* p) override {                                           \
        return Ops().NodeValue(p);                                                                           \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE put_nodeValue(VARIANT v) override {                                            \
        return Ops().PutNodeValue(v);                                                                        \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* p) override {                                        \
        return Ops().NodeType(p);                                                                            \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_parentNode(IXMLDOMNode** p) override {                                     \
        return Ops().Parent(p);                                                                              \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** p) override {                                 \
        return Ops().Children(p);                                                                            \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_firstChild(IXMLDOMNode** p) override {                                     \
        return Ops().Related(p, 0);                                                                          \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_lastChild(IXMLDOMNode** p) override {                                      \
        return Ops().Related(p, 1);                                                                          \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_previousSibling(IXMLDOMNode** p) override {                                \
        return Ops().Related(p, 2);                                                                          \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_nextSibling(IXMLDOMNode** p) override {                                    \
        return Ops().Related(p, 3);                                                                          \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE removeChild(IXMLDOMNode* c, IXMLDOMNode** p) override {                        \
        return Ops().RemoveChild(c, p);                                                                      \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE appendChild(IXMLDOMNode* c, IXMLDOMNode** p) override {                        \
        return Ops().AppendChild(c, p);                                                                      \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE hasChildNodes(VARIANT_BOOL* p) override {                                      \
        return Ops().HasChildren(p);                                                                         \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_ownerDocument(IXMLDOMDocument** p) override {                              \
        return Ops().Owner(p);                                                                               \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_text(BSTR* p) override {                                                   \
        return Ops().Text(p);                                                                                \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE put_text(BSTR t) override {                                                    \
        return Ops().PutText(t);                                                                             \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_xml(BSTR* p) override {                                                    \
        return Ops().Xml(p);                                                                                 \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE selectNodes(BSTR q, IXMLDOMNodeList** p) override {                            \
        return Ops().SelectNodes(q, p);                                                                      \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE selectSingleNode(BSTR q, IXMLDOMNode** p) override {                           \
        return Ops().SelectSingle(q, p);                                                                     \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_namespaceURI(BSTR* p) override {                                           \
        return Ops().NamespaceUri(p);                                                                        \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_prefix(BSTR* p) override {                                                 \
        return Ops().Prefix(p);                                                                              \
    }                                                                                                        \
    HRESULT STDMETHODCALLTYPE get_baseName(BSTR* p) override {                                               \
        return Ops().BaseName(p);                                                                            \
    }

// The shared IXMLDOMNode implementation: one document and one node of it (the document node itself for
// the document object).
struct NodeOps {
    // Not counted: a NodeOps is made for each call by Ops() and lives no longer than the object
    // that made it.
    Document* doc;
    // For the document object this is the xmlDoc cast to a node, told apart by its
    // XML_DOCUMENT_NODE type.
    xmlNodePtr node;

    HRESULT NodeName(BSTR* p);
    HRESULT NodeValue(VARIANT* p);
    HRESULT PutNodeValue(VARIANT v);
    HRESULT NodeType(DOMNodeType* p);
    HRESULT Parent(IXMLDOMNode** p);
    HRESULT Children(IXMLDOMNodeList** p);
    // which is 0 for first child, 1 for last child, 2 for previous sibling and 3 for next sibling.
    HRESULT Related(IXMLDOMNode** p, int which);
    HRESULT RemoveChild(IXMLDOMNode* child, IXMLDOMNode** p);
    HRESULT AppendChild(IXMLDOMNode* child, IXMLDOMNode** p);
    HRESULT HasChildren(VARIANT_BOOL* p);
    HRESULT Owner(IXMLDOMDocument** p);
    HRESULT Text(BSTR* p);
    HRESULT PutText(BSTR t);
    HRESULT Xml(BSTR* p);
    // Evaluates a selection from node and appends the matches to found; SelectNodes and
    // SelectSingle both use it.
    HRESULT Select(BSTR query, std::vector<xmlNodePtr>& found);
    HRESULT SelectNodes(BSTR q, IXMLDOMNodeList** p);
    HRESULT SelectSingle(BSTR q, IXMLDOMNode** p);
    HRESULT NamespaceUri(BSTR* p);
    HRESULT Prefix(BSTR* p);
    HRESULT BaseName(BSTR* p);
};

class Document final : public IXMLDOMDocument {
public:
    // m_doc stays null if libxml2 cannot make the empty tree; CreateDomDocument30 checks Valid
    // before handing the object out.
    Document() : m_doc(EmptyDoc()) {}
    bool Valid() const { return m_doc != nullptr; }

    // Answers the wrapper of a node (the document itself for the document node); S_FALSE for none.
    HRESULT Wrap(xmlNodePtr n, REFIID riid, void** pp);
    HRESULT Wrap(xmlNodePtr n, IXMLDOMNode** pp) {
        return Wrap(n, IID_IXMLDOMNode, reinterpret_cast<void**>(pp));
    }
    // Called by a wrapper being destroyed; removes the map entry only if it still names that
    // wrapper.
    void Forget(xmlNodePtr n, Node* wrapper);
    // Counts live Node and NodeList objects; loadXML frees the old tree at once only when the
    // count is 0.
    void ObjectCreated() { ++m_liveObjects; }
    void ObjectGone() { --m_liveObjects; }
    // For a node that has left the tree, or was created and not yet inserted: the document owns it
    // and frees it on destruction if it is still detached.
    void Float(xmlNodePtr n) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_floating.insert(n);
    }
    // The node is back in a tree that owns it, so it leaves the floating set.
    void Anchor(xmlNodePtr n) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_floating.erase(n);
    }
    xmlDocPtr Doc() const { return m_doc; }
    bool PreserveWhiteSpace() const { return m_preserve; }
    // One XPath context serves every selection; its document is set on each call because loadXML
    // may have replaced the tree. Callers hold PathLock.
    xmlXPathContextPtr PathContext(xmlDocPtr d) {
        if (!m_pathContext)
            m_pathContext = xmlXPathNewContext(d);
        else
            m_pathContext->doc = d;
        return m_pathContext;
    }
    std::mutex& PathLock() { return m_pathEval; }
    // Invalidates the cached namespace answer after a change to the tree's structure.
    void TreeChanged() { m_nsKnown = false; }
    // Answers whether the tree's elements share one default namespace, and which.
    bool SharedNamespace(std::string& uri) {
        // Computed once per tree state from the document node, then answered from the cache until
        // TreeChanged or loadXML clears m_nsKnown.
        if (!m_nsKnown) {
            const xmlChar* found = nullptr;
            bool first = true;
            m_nsUniform = UniformNamespace(reinterpret_cast<xmlNodePtr>(m_doc), found, first);
            m_nsUri = found ? reinterpret_cast<const char*>(found) : "";
            m_nsKnown = true;
        }
        uri = m_nsUri;
        return m_nsUniform;
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // The INodeImpl identifier is answered too, with the IXMLDOMDocument pointer; NodeOf then
        // uses the node type behind it to tell the document from a node.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode ||
            riid == IID_IXMLDOMDocument || riid == __uuidof(INodeImpl)) {
            *ppv = static_cast<IXMLDOMDocument*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Deletes at 0; every wrapper and list holds a reference, so this can only happen after the
    // last of them is released.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    QV_DISPATCH_STUBS
    QV_NODE_MEMBERS

    // IXMLDOMDocument
    HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** p) override {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        xmlNodePtr root = xmlDocGetRootElement(m_doc);
        // S_FALSE with null when there is no root, as in a new document or after a failed load.
        return root ? Wrap(root, IID_IXMLDOMElement, reinterpret_cast<void**>(p)) : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE createElement(BSTR tagName, IXMLDOMElement** p) override {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        IXMLDOMNode* n = nullptr;
        // Create makes the node and its wrapper; the wrapper reference it returns is dropped once
        // the element interface holds its own.
        HRESULT hr = Create(NODE_ELEMENT, tagName, nullptr, &n);
        if (SUCCEEDED(hr)) {
            hr = n->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(p));
            n->Release();
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE createTextNode(BSTR data, IXMLDOMText** p) override {
        return CreateAs(NODE_TEXT, data, IID_IXMLDOMText, reinterpret_cast<void**>(p));
    }
    HRESULT STDMETHODCALLTYPE createComment(BSTR data, IXMLDOMComment** p) override {
        return CreateAs(NODE_COMMENT, data, IID_IXMLDOMComment, reinterpret_cast<void**>(p));
    }
    HRESULT STDMETHODCALLTYPE createCDATASection(BSTR data, IXMLDOMCDATASection** p) override {
        return CreateAs(NODE_CDATA_SECTION, data, IID_IXMLDOMCDATASection, reinterpret_cast<void**>(p));
    }
    HRESULT STDMETHODCALLTYPE createAttribute(BSTR name, IXMLDOMAttribute** p) override {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        IXMLDOMNode* n = nullptr;
        HRESULT hr = Create(NODE_ATTRIBUTE, name, nullptr, &n);
        if (SUCCEEDED(hr)) {
            hr = n->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(p));
            n->Release();
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE createNode(VARIANT type, BSTR name, BSTR namespaceURI,
                                         IXMLDOMNode** p) override {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        VARIANT t;
        VariantInit(&t);
        LONG kind = 0;
        // A type that converts to a number is used as the node type, e.g. 1 or "1"; otherwise a
        // text is matched exactly against the lower-case names. A 0 or an unknown name fails here,
        // and numbers of kinds Create does not make are refused there.
        if (SUCCEEDED(VariantChangeType(&t, &type, 0, VT_I4))) {
            kind = t.lVal;
        } else if (type.vt == VT_BSTR) {
            static const std::pair<const wchar_t*, LONG> names[] = {{L"element", NODE_ELEMENT},
                                                                    {L"attribute", NODE_ATTRIBUTE},
                                                                    {L"text", NODE_TEXT},
                                                                    {L"cdatasection", NODE_CDATA_SECTION},
                                                                    {L"comment", NODE_COMMENT}};
            for (const auto& [text, value] : names)
                if (type.bstrVal && std::wcscmp(type.bstrVal, text) == 0)
                    kind = value;
        }
        VariantClear(&t);
        if (kind == 0)
            return E_INVALIDARG;
        return Create(static_cast<DOMNodeType>(kind), name, namespaceURI, p);
    }
    HRESULT STDMETHODCALLTYPE load(VARIANT source, VARIANT_BOOL* ok) override;
    HRESULT STDMETHODCALLTYPE save(VARIANT destination) override;
    HRESULT STDMETHODCALLTYPE loadXML(BSTR text, VARIANT_BOOL* ok) override;
    // async, validateOnParse and resolveExternals are only stored and read back; loading consults
    // only preserveWhiteSpace.
    HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* p) override { return GetFlag(m_async, p); }
    HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL v) override { return PutFlag(m_async, v); }
    HRESULT STDMETHODCALLTYPE get_validateOnParse(VARIANT_BOOL* p) override { return GetFlag(m_validate, p); }
    HRESULT STDMETHODCALLTYPE put_validateOnParse(VARIANT_BOOL v) override { return PutFlag(m_validate, v); }
    HRESULT STDMETHODCALLTYPE get_resolveExternals(VARIANT_BOOL* p) override { return GetFlag(m_resolve, p); }
    HRESULT STDMETHODCALLTYPE put_resolveExternals(VARIANT_BOOL v) override { return PutFlag(m_resolve, v); }
    HRESULT STDMETHODCALLTYPE get_preserveWhiteSpace(VARIANT_BOOL* p) override {
        return GetFlag(m_preserve, p);
    }
    // Takes effect on the next load and on the trimming in Text.
    HRESULT STDMETHODCALLTYPE put_preserveWhiteSpace(VARIANT_BOOL v) override {
        return PutFlag(m_preserve, v);
    }

private:
    // The xmlDoc cast to a node: its leading fields (type, children, last) line up with xmlNode's,
    // which the NodeOps code relies on for the document.
    NodeOps Ops() { return NodeOps{this, reinterpret_cast<xmlNodePtr>(m_doc)}; }
    // Floating nodes go first, then the trees that loadXML retired while wrappers or lists lived,
    // then the current tree.
    ~Document() {
        if (m_pathContext)
            xmlXPathFreeContext(m_pathContext);
        FreeFloating();
        for (xmlDocPtr d : m_retired)
            xmlFreeDoc(d);
        if (m_doc)
            xmlFreeDoc(m_doc);
    }

    void FreeFloating() {
        // A node in the set that has gained a parent is freed with that parent instead, so only
        // detached ones are freed here. Callers hold m_lock or are the destructor.
        for (xmlNodePtr n : m_floating)
            if (!n->parent)
                xmlFreeNode(n);
        m_floating.clear();
    }

    static HRESULT GetFlag(bool flag, VARIANT_BOOL* p) {
        if (!p)
            return E_INVALIDARG;
        *p = flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    static HRESULT PutFlag(bool& flag, VARIANT_BOOL v) {
        // Any nonzero VARIANT_BOOL counts as true.
        flag = v != VARIANT_FALSE;
        return S_OK;
    }

    // Creates a node of kind and answers it under riid, dropping the reference Create returned;
    // the text-like creators go through it.
    HRESULT CreateAs(DOMNodeType kind, BSTR data, REFIID riid, void** p) {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        IXMLDOMNode* n = nullptr;
        HRESULT hr = Create(kind, data, nullptr, &n);
        if (SUCCEEDED(hr)) {
            hr = n->QueryInterface(riid, p);
            n->Release();
        }
        return hr;
    }

    HRESULT Create(DOMNodeType kind, BSTR nameOrData, BSTR namespaceUri, IXMLDOMNode** p);

    // Starts at 1 for the object's creator.
    std::atomic<ULONG> m_refs{1};
    std::atomic<int> m_liveObjects{0};
    xmlDocPtr m_doc;
    // Trees replaced by loadXML while wrappers or lists lived; only the destructor frees them.
    std::vector<xmlDocPtr> m_retired;
    std::mutex m_lock; // guards m_wrappers and m_floating
    // One wrapper per libxml2 node; an entry may for a moment name a wrapper whose count has
    // reached 0 but which has not yet called Forget.
    std::unordered_map<xmlNodePtr, Node*> m_wrappers;
    std::unordered_set<xmlNodePtr> m_floating;
    // Serialises compile and evaluation on the shared m_pathContext.
    std::mutex m_pathEval;
    xmlXPathContextPtr m_pathContext = nullptr;
    bool m_async = true;
    bool m_validate = true;
    bool m_resolve = true;
    bool m_preserve = false;
    // Says whether m_nsUniform and m_nsUri describe the current tree.
    bool m_nsKnown = false;
    bool m_nsUniform = false;
    std::string m_nsUri;

    friend struct NodeOps;
};

// ---- a node -----------------------------------------------------------------------------------------

class Node final : public IXMLDOMElement,
                   public IXMLDOMAttribute,
                   public IXMLDOMCDATASection,
                   public IXMLDOMComment {
public:
    // Each node object holds one reference on its document and counts as a live object until its
    // Release.
    Node(Document* doc, xmlNodePtr n) : m_doc(doc), m_node(n) {
        m_doc->AddRef();
        m_doc->ObjectCreated();
    }
    xmlNodePtr Ptr() const { return m_node; }
    Document* Owner() const { return m_doc; }

    // Takes a reference only while the count is above 0, so Wrap never revives a wrapper already
    // being released; compare_exchange_weak reloads cur on failure and the loop retries with the
    // fresh count.
    bool TryAddRef() {
        ULONG cur = m_refs.load();
        while (cur != 0)
            if (m_refs.compare_exchange_weak(cur, cur + 1))
                return true;
        return false;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Interfaces follow the node type: asking an element for IXMLDOMAttribute fails with
        // E_NOINTERFACE, and text and CDATA nodes answer IXMLDOMText and IXMLDOMCharacterData
        // through the IXMLDOMCDATASection base, which derives from IXMLDOMText. The generic
        // interfaces all share the IXMLDOMElement pointer, which NodeOf relies on.
        const xmlElementType t = m_node->type;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode ||
            riid == __uuidof(INodeImpl))
            *ppv = static_cast<IXMLDOMElement*>(this);
        else if (riid == IID_IXMLDOMElement && t == XML_ELEMENT_NODE)
            *ppv = static_cast<IXMLDOMElement*>(this);
        else if (riid == IID_IXMLDOMAttribute && t == XML_ATTRIBUTE_NODE)
            *ppv = static_cast<IXMLDOMAttribute*>(this);
        else if (riid == IID_IXMLDOMCharacterData && t == XML_COMMENT_NODE)
            *ppv = static_cast<IXMLDOMCharacterData*>(static_cast<IXMLDOMComment*>(this));
        else if (riid == IID_IXMLDOMComment && t == XML_COMMENT_NODE)
            *ppv = static_cast<IXMLDOMComment*>(this);
        else if ((riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMText) &&
                 (t == XML_TEXT_NODE || t == XML_CDATA_SECTION_NODE))
            *ppv = static_cast<IXMLDOMText*>(static_cast<IXMLDOMCDATASection*>(this));
        else if (riid == IID_IXMLDOMCDATASection && t == XML_CDATA_SECTION_NODE)
            *ppv = static_cast<IXMLDOMCDATASection*>(this);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // At 0 the map entry goes first, then the live count, then the object; the document is
    // released last because that may delete it, so m_doc is copied out before delete. If Wrap has
    // already replaced the entry, Forget leaves the new wrapper's entry alone.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            m_doc->Forget(m_node, this);
            m_doc->ObjectGone();
            Document* doc = m_doc;
            delete this;
            doc->Release();
        }
        return left;
    }
    QV_DISPATCH_STUBS
    QV_NODE_MEMBERS

    // IXMLDOMElement
    HRESULT STDMETHODCALLTYPE get_tagName(BSTR* p) override { return Ops().NodeName(p); }
    HRESULT STDMETHODCALLTYPE getAttribute(BSTR name, VARIANT* value) override;
    HRESULT STDMETHODCALLTYPE setAttribute(BSTR name, VARIANT value) override;
    HRESULT STDMETHODCALLTYPE removeAttribute(BSTR name) override;
    HRESULT STDMETHODCALLTYPE getAttributeNode(BSTR name, IXMLDOMAttribute** p) override;
    HRESULT STDMETHODCALLTYPE setAttributeNode(IXMLDOMAttribute* attr, IXMLDOMAttribute** old) override;

    // IXMLDOMAttribute
    HRESULT STDMETHODCALLTYPE get_name(BSTR* p) override { return Ops().NodeName(p); }
    HRESULT STDMETHODCALLTYPE get_value(VARIANT* p) override { return Ops().NodeValue(p); }
    HRESULT STDMETHODCALLTYPE put_value(VARIANT v) override { return Ops().PutNodeValue(v); }

    // IXMLDOMCharacterData
    HRESULT STDMETHODCALLTYPE get_data(BSTR* p) override {
        if (!p)
            return E_INVALIDARG;
        // The raw content without trimming; a node without content gives an empty string.
        return ReturnText(m_node->content, p);
    }
    HRESULT STDMETHODCALLTYPE put_data(BSTR data) override { return Ops().PutText(data); }
    HRESULT STDMETHODCALLTYPE get_length(LONG* p) override {
        if (!p)
            return E_INVALIDARG;
        // The length counts UTF-16 units of the converted text, not UTF-8 bytes: "é" takes two
        // bytes here and counts 1.
        const char* s = reinterpret_cast<const char*>(m_node->content ? m_node->content : BAD_CAST "");
        *p = static_cast<LONG>(Wide(s, std::strlen(s)).size());
        return S_OK;
    }

private:
    ~Node() = default;
    NodeOps Ops() { return NodeOps{m_doc, m_node}; }
    // Matches the qualified name as written, so "x:id" finds only an attribute written with prefix
    // x; a node that is not an element has no attributes.
    xmlAttrPtr FindAttribute(const std::string& name) const {
        if (m_node->type != XML_ELEMENT_NODE)
            return nullptr;
        for (xmlAttrPtr a = m_node->properties; a; a = a->next)
            if (QName(reinterpret_cast<xmlNodePtr>(a)) == name)
                return a;
        return nullptr;
    }

    std::atomic<ULONG> m_refs{1};
    Document* m_doc;
    xmlNodePtr m_node;
};

// Answers the Node behind any interface pointer of this file's node objects, or null for other
// objects and for the document.
Node* NodeOf(IUnknown* unk) {
    INodeImpl* impl = nullptr;
    if (!unk || FAILED(unk->QueryInterface(__uuidof(INodeImpl), reinterpret_cast<void**>(&impl))))
        return nullptr;
    // The reference QueryInterface took is dropped at once; the caller's own reference on unk
    // keeps the object alive.
    impl->Release();
    // Both classes answer their first interface; tell them apart by the node type behind it.
    auto* asNode = reinterpret_cast<IXMLDOMNode*>(impl);
    DOMNodeType type = NODE_INVALID;
    // Both classes' first bases derive from IXMLDOMNode, so get_nodeType can be called before
    // knowing which class answered.
    asNode->get_nodeType(&type);
    if (type == NODE_DOCUMENT)
        return nullptr;
    // Back through IXMLDOMElement, the base that Node::QueryInterface returned for INodeImpl.
    return static_cast<Node*>(static_cast<IXMLDOMElement*>(asNode));
}

// ---- a list of nodes ---------------------------------------------------------------------------------

class NodeList final : public IXMLDOMNodeList {
public:
    // The list holds the node pointers taken when it was made, and later changes to the tree do
    // not update it. Its document reference and live count keep the document, and with it removed
    // and retired nodes, from being freed while the list lives.
    NodeList(Document* doc, std::vector<xmlNodePtr> nodes) : m_doc(doc), m_nodes(std::move(nodes)) {
        m_doc->AddRef();
        m_doc->ObjectCreated();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNodeList) {
            *ppv = static_cast<IXMLDOMNodeList*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // The live count drops before delete and the document reference last, as in Node::Release.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            Document* doc = m_doc;
            doc->ObjectGone();
            delete this;
            doc->Release();
        }
        return left;
    }
    QV_DISPATCH_STUBS
    HRESULT STDMETHODCALLTYPE get_item(LONG index, IXMLDOMNode** p) override {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        // An index outside the list gives S_FALSE with null rather than an error.
        if (index < 0 || static_cast<size_t>(index) >= m_nodes.size())
            return S_FALSE;
        // Wrappers are made on demand, so the same item returns the same object while a wrapper of
        // it lives.
        return m_doc->Wrap(m_nodes[index], p);
    }
    HRESULT STDMETHODCALLTYPE get_length(LONG* p) override {
        if (!p)
            return E_INVALIDARG;
        *p = static_cast<LONG>(m_nodes.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE nextNode(IXMLDOMNode** p) override {
        if (!p)
            return E_INVALIDARG;
        *p = nullptr;
        // m_pos moves past each node returned; at the end the answer is S_FALSE until reset.
        if (m_pos >= m_nodes.size())
            return S_FALSE;
        return m_doc->Wrap(m_nodes[m_pos++], p);
    }
    HRESULT STDMETHODCALLTYPE reset() override {
        m_pos = 0;
        return S_OK;
    }

private:
    ~NodeList() = default;
    std::atomic<ULONG> m_refs{1};
    Document* m_doc;
    std::vector<xmlNodePtr> m_nodes;
    size_t m_pos = 0;
};

// ---- Document members --------------------------------------------------------------------------------

HRESULT Document::Wrap(xmlNodePtr n, REFIID riid, void** pp) {
    *pp = nullptr;
    // No node gives S_FALSE with null, and the document node answers the document object itself.
    if (!n)
        return S_FALSE;
    if (n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE)
        return QueryInterface(riid, pp);
    Node* wrapper = nullptr;
    {
        // Lookup and creation share m_lock, so two callers never make two wrappers for one node.
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_wrappers.find(n);
        // A map entry whose wrapper is already being released fails TryAddRef and is overwritten
        // by a new wrapper.
        if (it != m_wrappers.end() && it->second->TryAddRef()) {
            wrapper = it->second;
        } else {
            // A new wrapper starts with one reference, so both paths hold exactly one reference
            // here, which the Release below gives back after QueryInterface has taken its own.
            wrapper = new (std::nothrow) Node(this, n);
            if (!wrapper)
                return E_OUTOFMEMORY;
            m_wrappers[n] = wrapper;
        }
    }
    HRESULT hr = wrapper->QueryInterface(riid, pp);
    // If QueryInterface refused the interface, such as an element interface asked of a text node,
    // this Release destroys a new wrapper again and it removes itself from the map.
    wrapper->Release();
    return hr;
}

void Document::Forget(xmlNodePtr n, Node* wrapper) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_wrappers.find(n);
    if (it != m_wrappers.end() && it->second == wrapper)
        m_wrappers.erase(it);
}

namespace {

// The path of a load or save: a text VARIANT.
const wchar_t* PathOf(const VARIANT& v) {
    // Only a text, or a reference to a text, is a path; any other VARIANT type answers null.
    if (v.vt == VT_BSTR)
        return v.bstrVal;
    if (v.vt == (VT_BSTR | VT_BYREF) && v.pbstrVal)
        return *v.pbstrVal;
    return nullptr;
}

} // namespace

// Reads a file of the machine: UTF-16 with its byte-order mark, else UTF-8 (with or without one).
HRESULT Document::load(VARIANT source, VARIANT_BOOL* ok) {
    if (ok)
        *ok = VARIANT_FALSE;
    const wchar_t* path = PathOf(source);
    if (!path)
        return E_INVALIDARG;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A file that cannot be opened empties the document as a failed loadXML would, and the
        // call answers S_FALSE.
        loadXML(nullptr, nullptr);
        return S_FALSE;
    }
    std::string bytes;
    char buffer[8192];
    DWORD read = 0;
    // Reads to the end; a read error ends the loop and what was read so far is parsed.
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    std::wstring text;
    // Bytes FF FE mark UTF-16 little-endian: each pair is combined low byte first, and an odd last
    // byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8));
    } else if (!bytes.empty()) {
        // Anything else is decoded as UTF-8; a UTF-8 byte-order mark becomes U+FEFF, which loadXML
        // strips. An empty file gives empty text, which fails to parse.
        int chars = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        text.resize(static_cast<size_t>(chars));
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), chars);
    }
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    HRESULT hr = loadXML(b, ok);
    SysFreeString(b);
    return hr;
}

// Writes the document's XML text as UTF-8.
HRESULT Document::save(VARIANT destination) {
    const wchar_t* path = PathOf(destination);
    if (!path)
        return E_INVALIDARG;
    BSTR xml = nullptr;
    // The same text get_xml answers, so its CR LF line ends are written too.
    HRESULT hr = get_xml(&xml);
    if (FAILED(hr))
        return hr;
    std::string utf8;
    AppendUtf8(utf8, xml, SysStringLen(xml));
    SysFreeString(xml);
    // CREATE_ALWAYS replaces any existing file. The error code is taken before CloseHandle can
    // change it, and a short write without an error code reports ERROR_WRITE_FAULT.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(GetLastError());
    DWORD written = 0;
    BOOL wrote = WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    DWORD error = GetLastError();
    CloseHandle(file);
    return wrote && written == utf8.size() ? S_OK : HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
}

HRESULT Document::loadXML(BSTR text, VARIANT_BOOL* ok) {
    if (ok)
        *ok = VARIANT_FALSE;
    std::string utf8;
    if (text) {
        const wchar_t* p = text;
        UINT n = SysStringLen(text);
        // A leading U+FEFF is dropped before parsing, whether it came from load or from the
        // caller.
        if (n && p[0] == 0xFEFF) {
            ++p;
            --n;
        }
        // An estimate of the UTF-8 size to spare regrowth; the append still grows the string as
        // needed.
        utf8.reserve(n + n / 4);
        AppendUtf8(utf8, p, n);
    }
    xmlDocPtr parsed = Parse(utf8, m_preserve);
    // A failed parse still replaces the tree with an empty one, so the earlier content is gone and
    // get_documentElement answers S_FALSE.
    xmlDocPtr fresh = parsed ? parsed : EmptyDoc();
    if (!fresh)
        return E_OUTOFMEMORY;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // With no node or list alive nothing can point into the old tree or at floating nodes, so
        // both are freed now; otherwise the tree is retired and floating nodes stay in the set
        // until destruction.
        if (m_liveObjects.load() == 0) {
            FreeFloating();
            xmlFreeDoc(m_doc);
        } else {
            m_retired.push_back(m_doc); // wrappers may still point into the old tree
        }
        m_doc = fresh;
        // The cached namespace answer belonged to the old tree.
        m_nsKnown = false;
    }
    if (!parsed)
        return S_FALSE;
    if (ok)
        *ok = VARIANT_TRUE;
    return S_OK;
}

HRESULT Document::Create(DOMNodeType kind, BSTR text, BSTR namespaceUri, IXMLDOMNode** p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    const std::string value = Utf8(text);
    xmlNodePtr n = nullptr;
    switch (kind) {
    case NODE_ELEMENT:
    case NODE_ATTRIBUTE: {
        if (value.empty())
            return E_FAIL;
        // Example: "x:a" gives prefix x and local name a; a name without a colon is all local, and
        // only the first colon splits.
        std::string prefix, local = value;
        const size_t colon = value.find(':');
        if (colon != std::string::npos) {
            prefix = value.substr(0, colon);
            local = value.substr(colon + 1);
        }
        if (kind == NODE_ELEMENT) {
            // When a URI or a prefix is given, the element gets its own namespace declaration,
            // marked kImplicitNs so that Writer does not write it as a parsed declaration.
            n = xmlNewDocNode(m_doc, nullptr, BAD_CAST local.c_str(), nullptr);
            const std::string uri = Utf8(namespaceUri);
            if (n && (!uri.empty() || !prefix.empty())) {
                xmlNsPtr ns =
                    xmlNewNs(n, BAD_CAST uri.c_str(), prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
                xmlSetNs(n, ns);
                n->_private = reinterpret_cast<void*>(kImplicitNs);
            }
        } else {
            // An attribute keeps the whole name, colon included, with no namespace and no value.
            n = reinterpret_cast<xmlNodePtr>(xmlNewDocProp(m_doc, BAD_CAST value.c_str(), nullptr));
        }
        break;
    }
    case NODE_TEXT:
        // Text and CDATA take the explicit length, so every converted byte is copied.
        n = xmlNewDocTextLen(m_doc, BAD_CAST value.data(), static_cast<int>(value.size()));
        break;
    case NODE_CDATA_SECTION:
        n = xmlNewCDataBlock(m_doc, BAD_CAST value.data(), static_cast<int>(value.size()));
        break;
    case NODE_COMMENT:
        n = xmlNewDocComment(m_doc, BAD_CAST value.c_str());
        break;
    default:
        return E_INVALIDARG;
    }
    if (!n)
        return E_OUTOFMEMORY;
    // Created nodes start floating: the document owns them until they are inserted and frees them
    // otherwise.
    Float(n);
    return Wrap(n, p);
}

// ---- NodeOps members ---------------------------------------------------------------------------------

HRESULT NodeOps::NodeName(BSTR* p) {
    if (!p)
        return E_INVALIDARG;
    // Elements and attributes answer their qualified name, character data and the document answer
    // the fixed # names, and other types answer libxml2's node name.
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
        return ReturnText(QName(node), p);
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
        return ReturnText(node->name, p);
    case XML_TEXT_NODE:
        return ReturnText(std::string("#text"), p);
    case XML_CDATA_SECTION_NODE:
        return ReturnText(std::string("#cdata-section"), p);
    case XML_COMMENT_NODE:
        return ReturnText(std::string("#comment"), p);
    case XML_DOCUMENT_NODE:
        return ReturnText(std::string("#document"), p);
    default:
        return ReturnText(node->name, p);
    }
}

HRESULT NodeOps::NodeValue(VARIANT* p) {
    if (!p)
        return E_INVALIDARG;
    VariantInit(p);
    // Only attributes and character-data nodes have a value, taken from Text; other types give
    // VT_NULL and S_FALSE.
    switch (node->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: {
        HRESULT hr = Text(&p->bstrVal);
        if (SUCCEEDED(hr))
            p->vt = VT_BSTR;
        return hr;
    }
    default:
        p->vt = VT_NULL;
        return S_FALSE;
    }
}

HRESULT NodeOps::PutNodeValue(VARIANT v) {
    // Elements and the document refuse a value; other types receive it converted to text, e.g. an
    // integer 5 becomes "5", and types PutText does not handle fail there.
    if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE)
        return E_FAIL;
    VARIANT text;
    VariantInit(&text);
    HRESULT hr = VariantChangeType(&text, &v, 0, VT_BSTR);
    if (FAILED(hr))
        return hr;
    hr = PutText(text.bstrVal);
    VariantClear(&text);
    return hr;
}

HRESULT NodeOps::NodeType(DOMNodeType* p) {
    if (!p)
        return E_INVALIDARG;
    switch (node->type) {
    case XML_ELEMENT_NODE:
        *p = NODE_ELEMENT;
        break;
    case XML_ATTRIBUTE_NODE:
        *p = NODE_ATTRIBUTE;
        break;
    case XML_TEXT_NODE:
        *p = NODE_TEXT;
        break;
    case XML_CDATA_SECTION_NODE:
        *p = NODE_CDATA_SECTION;
        break;
    case XML_ENTITY_REF_NODE:
        *p = NODE_ENTITY_REFERENCE;
        break;
    case XML_PI_NODE:
        *p = NODE_PROCESSING_INSTRUCTION;
        break;
    case XML_COMMENT_NODE:
        *p = NODE_COMMENT;
        break;
    case XML_DOCUMENT_NODE:
        *p = NODE_DOCUMENT;
        break;
    case XML_DTD_NODE:
        *p = NODE_DOCUMENT_TYPE;
        break;
    // Any other libxml2 type answers NODE_INVALID, still with S_OK.
    default:
        *p = NODE_INVALID;
    }
    return S_OK;
}

HRESULT NodeOps::Parent(IXMLDOMNode** p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    // Attributes and the document have no parent; a detached node has a null parent, which Wrap
    // answers with S_FALSE, and the root element's parent is the document object.
    if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE)
        return S_FALSE;
    return doc->Wrap(node->parent, p);
}

HRESULT NodeOps::Children(IXMLDOMNodeList** p) {
    if (!p)
        return E_INVALIDARG;
    std::vector<xmlNodePtr> nodes;
    // A snapshot of the children without the document type node; for an attribute these are its
    // value nodes.
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (c->type != XML_DTD_NODE)
            nodes.push_back(c);
    *p = new (std::nothrow) NodeList(doc, std::move(nodes));
    return *p ? S_OK : E_OUTOFMEMORY;
}

HRESULT NodeOps::Related(IXMLDOMNode** p, int which) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    xmlNodePtr r = nullptr;
    const bool sibling = which >= 2;
    if (sibling && (node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE))
        return S_FALSE;
    switch (which) {
    case 0:
        r = node->children;
        break;
    case 1:
        r = node->last;
        break;
    case 2:
        r = node->prev;
        break;
    default:
        r = node->next;
    }
    // The document type is skipped in the direction of travel: forward for first and next,
    // backward for last and previous. Example: in a document holding a document type and then the
    // root, firstChild of the document answers the root.
    while (r && r->type == XML_DTD_NODE)
        r = which == 0 || which == 3 ? r->next : r->prev;
    return doc->Wrap(r, p);
}

HRESULT NodeOps::RemoveChild(IXMLDOMNode* child, IXMLDOMNode** p) {
    if (p)
        *p = nullptr;
    Node* c = NodeOf(child);
    // Only a direct child that is not an attribute can be removed; anything else, including an
    // object from elsewhere, gives E_INVALIDARG.
    if (!c || c->Ptr()->parent != node || c->Ptr()->type == XML_ATTRIBUTE_NODE)
        return E_INVALIDARG;
    xmlUnlinkNode(c->Ptr());
    // The removed node stays owned by the document, so the caller's interface remains usable and
    // the node can be inserted again.
    doc->Float(c->Ptr());
    doc->TreeChanged();
    if (p) {
        // The caller's own pointer is returned with a new reference.
        child->AddRef();
        *p = child;
    }
    return S_OK;
}

HRESULT NodeOps::AppendChild(IXMLDOMNode* child, IXMLDOMNode** p) {
    if (p)
        *p = nullptr;
    if (!child)
        return E_INVALIDARG;
    Node* c = NodeOf(child);
    if (!c)
        return E_INVALIDARG; // not a node of this library, or a document
    xmlNodePtr n = c->Ptr();
    if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE)
        return E_FAIL;
    // Attributes go through setAttributeNode, and a node whose libxml2 tree differs from this
    // node's, such as one from another document object or a tree that loadXML replaced, is
    // refused.
    if (n->type == XML_ATTRIBUTE_NODE || n->doc != node->doc)
        return E_FAIL;
    // The walk from this node up to the top refuses a child that is this node or one of its
    // ancestors.
    for (xmlNodePtr a = node; a; a = a->parent)
        if (a == n)
            return E_FAIL; // a node cannot go below itself
    if (node->type == XML_DOCUMENT_NODE) {
        // At the document level text is refused, and a second element is refused while a root
        // exists; appending the current root again passes and moves it to the end.
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE)
            return E_FAIL;
        xmlNodePtr root = xmlDocGetRootElement(node->doc);
        if (n->type == XML_ELEMENT_NODE && root && root != n)
            return E_FAIL; // one document element only
    }
    // A node already in a tree is taken out of its place; a detached one leaves the floating set
    // because its new parent now owns it.
    if (n->parent)
        xmlUnlinkNode(n);
    else
        doc->Anchor(n);
    doc->TreeChanged();
    // Linked by hand: libxml2's own insertion merges adjacent text nodes and frees the one inserted.
    n->parent = node;
    n->next = nullptr;
    n->prev = node->last;
    if (node->last)
        node->last->next = n;
    else
        node->children = n;
    node->last = n;
    if (p) {
        child->AddRef();
        *p = child;
    }
    return S_OK;
}

HRESULT NodeOps::HasChildren(VARIANT_BOOL* p) {
    if (!p)
        return E_INVALIDARG;
    *p = node->children ? VARIANT_TRUE : VARIANT_FALSE;
    // S_FALSE when there are none; an element's attributes do not count as children.
    return node->children ? S_OK : S_FALSE;
}

HRESULT NodeOps::Owner(IXMLDOMDocument** p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    // The document has no owner document.
    if (node->type == XML_DOCUMENT_NODE)
        return S_FALSE;
    return doc->QueryInterface(IID_IXMLDOMDocument, reinterpret_cast<void**>(p));
}

HRESULT NodeOps::Text(BSTR* p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    // Character-data nodes answer their raw content.
    switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return ReturnText(node->content, p);
    default: {
        std::string text;
        CollectText(node, text);
        // Other nodes answer all their descendant text, trimmed at both ends unless
        // preserveWhiteSpace is set, and never trimmed for an attribute. Example: <a> x <b>y</b>
        // </a> gives "x y".
        if (!doc->PreserveWhiteSpace() && node->type != XML_ATTRIBUTE_NODE)
            text = TrimBlanks(text);
        return ReturnText(text, p);
    }
    }
}

HRESULT NodeOps::PutText(BSTR t) {
    const std::string text = Utf8(t);
    switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        // Character-data nodes take the text as their content, with the explicit length.
        xmlNodeSetContentLen(node, BAD_CAST text.data(), static_cast<int>(text.size()));
        return S_OK;
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
        // The old children leave the tree (wrappers may still hold them); one text node takes their place.
        xmlNodePtr fresh = xmlNewDocTextLen(node->doc, BAD_CAST text.data(), static_cast<int>(text.size()));
        // Made before any child is removed, so on failure the tree is unchanged.
        if (!fresh)
            return E_OUTOFMEMORY;
        // Each old child is unlinked and floated so that wrappers holding it stay usable; for an
        // element this removes child elements too.
        while (xmlNodePtr c = node->children) {
            xmlUnlinkNode(c);
            doc->Float(c);
        }
        fresh->parent = node;
        node->children = node->last = fresh;
        return S_OK;
    }
    default:
        // The document, entity references and other types refuse text.
        return E_FAIL;
    }
}

HRESULT NodeOps::Xml(BSTR* p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    Writer w;
    if (node->type == XML_DOCUMENT_NODE) {
        xmlDocPtr d = reinterpret_cast<xmlDocPtr>(node);
        // A declaration is written unless standalone is -1, with the standalone pseudo-attribute
        // only for 0 (no) or 1 (yes).
        if (d->standalone != -1) {
            w.out += "<?xml version=\"";
            w.out += d->version ? reinterpret_cast<const char*>(d->version) : "1.0";
            w.out += '"';
            if (d->standalone >= 0)
                w.out += d->standalone ? " standalone=\"yes\"" : " standalone=\"no\"";
            w.out += "?>\r\n";
        }
        for (xmlNodePtr c = node->children; c; c = c->next) {
            if (c->type == XML_DTD_NODE)
                w.DocumentType(d, c);
            else
                w.Node(c);
            // Each top-level node, the document type included, is followed by CR LF.
            w.out += "\r\n";
        }
    } else {
        // Any other node is written alone with a Writer whose scope starts empty, so a child
        // element in default namespace u is written with xmlns="u" even though its ancestor
        // declared it.
        w.Node(node);
    }
    return ReturnText(w.out, p);
}

HRESULT NodeOps::Select(BSTR query, std::vector<xmlNodePtr>& found) {
    if (!query)
        return E_INVALIDARG;
    // In a tree whose elements share one default namespace, a name test can stay a plain name test (in no
    // namespace) or take a prefix bound to that namespace; elsewhere it compares names.
    std::lock_guard<std::mutex> lock(doc->PathLock());
    // Climbs to the top of this node's tree; only a node of the current tree may use the
    // shared-namespace forms, so detached and retired nodes always take 'n'.
    const xmlNode* top = node;
    while (top->parent)
        top = top->parent;
    std::string uri;
    const bool shared = top == reinterpret_cast<xmlNodePtr>(doc->Doc()) && doc->SharedNamespace(uri);
    // 'n' when elements differ in namespace or the node is outside the tree, 'x' when every
    // element is in no namespace, 'p' when all share one default URI. The letter leads the cache
    // key, so one query has a separate compiled form for each case.
    const char form = !shared ? 'n' : uri.empty() ? 'x' : 'p';
    const std::string path = form + Utf8(query);
    xmlXPathCompExprPtr comp = CompiledPath(path);
    if (!comp)
        return E_FAIL;
    HRESULT hr = S_OK;
    {
        xmlXPathContextPtr ctx = doc->PathContext(node->doc ? node->doc : reinterpret_cast<xmlDocPtr>(node));
        if (!ctx) {
            hr = E_OUTOFMEMORY;
        } else {
            // The context is shared, so the start node is set afresh on each call.
            ctx->node = node;
            // For the 'p' form kDefaultPrefix is bound to the tree's URI on the shared context,
            // e.g. to "u" when every element sits under xmlns="u".
            if (form == 'p')
                xmlXPathRegisterNs(ctx, BAD_CAST kDefaultPrefix, BAD_CAST uri.c_str());
            xmlXPathObjectPtr result = xmlXPathCompiledEval(comp, ctx);
            // A result that is not a node-set, such as the number from count(), fails with E_FAIL.
            if (!result || result->type != XPATH_NODESET) {
                hr = E_FAIL;
            } else if (result->nodesetval) {
                for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
                    xmlNodePtr n = result->nodesetval->nodeTab[i];
                    // Namespace nodes in the result are not nodes of the tree and could not be
                    // wrapped, so they are left out.
                    if (n->type != XML_NAMESPACE_DECL)
                        found.push_back(n);
                }
            }
            if (result)
                xmlXPathFreeObject(result);
        }
    }
    // Expressions CompiledPath did not store are freed here, once evaluation is over.
    if (!IsCached(path, comp))
        xmlXPathFreeCompExpr(comp);
    return hr;
}

HRESULT NodeOps::SelectNodes(BSTR q, IXMLDOMNodeList** p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    std::vector<xmlNodePtr> found;
    HRESULT hr = Select(q, found);
    if (FAILED(hr))
        return hr;
    *p = new (std::nothrow) NodeList(doc, std::move(found));
    return *p ? S_OK : E_OUTOFMEMORY;
}

HRESULT NodeOps::SelectSingle(BSTR q, IXMLDOMNode** p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    std::vector<xmlNodePtr> found;
    HRESULT hr = Select(q, found);
    if (FAILED(hr))
        return hr;
    // The first match, or S_FALSE when nothing matched.
    return found.empty() ? S_FALSE : doc->Wrap(found.front(), p);
}

HRESULT NodeOps::NamespaceUri(BSTR* p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    // An empty URI counts as no namespace; both give an empty string.
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns && node->ns->href &&
        *node->ns->href)
        return ReturnText(node->ns->href, p);
    return ReturnText(BAD_CAST "", p);
}

HRESULT NodeOps::Prefix(BSTR* p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns && node->ns->prefix)
        return ReturnText(node->ns->prefix, p);
    return ReturnText(BAD_CAST "", p);
}

HRESULT NodeOps::BaseName(BSTR* p) {
    if (!p)
        return E_INVALIDARG;
    *p = nullptr;
    // For parsed names name holds the local part, the prefix living in the namespace; other node
    // types give an empty string.
    if (node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE || node->type == XML_PI_NODE ||
        node->type == XML_ENTITY_REF_NODE)
        return ReturnText(node->name, p);
    return ReturnText(BAD_CAST "", p);
}

// ---- Node members (element) --------------------------------------------------------------------------

HRESULT Node::getAttribute(BSTR name, VARIANT* value) {
    if (!name || !value)
        return E_INVALIDARG;
    VariantInit(value);
    xmlAttrPtr a = FindAttribute(Utf8(name));
    // A missing attribute gives VT_NULL and S_FALSE.
    if (!a) {
        value->vt = VT_NULL;
        return S_FALSE;
    }
    // The value is the attribute's untrimmed text, gathered by NodeOps::Text.
    HRESULT hr = NodeOps{m_doc, reinterpret_cast<xmlNodePtr>(a)}.Text(&value->bstrVal);
    if (SUCCEEDED(hr))
        value->vt = VT_BSTR;
    return hr;
}

HRESULT Node::setAttribute(BSTR name, VARIANT value) {
    if (!name || m_node->type != XML_ELEMENT_NODE)
        return E_INVALIDARG;
    const std::string qname = Utf8(name);
    if (qname.empty())
        return E_FAIL;
    VARIANT text;
    VariantInit(&text);
    // A value that is not text is converted first, e.g. an integer 7 becomes "7"; a value that
    // cannot be converted fails with the conversion's error.
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr))
        return hr;
    // An existing attribute keeps its node and any wrapper and only has its children replaced;
    // otherwise a new one is appended with the name unsplit.
    if (xmlAttrPtr a = FindAttribute(qname)) {
        hr = NodeOps{m_doc, reinterpret_cast<xmlNodePtr>(a)}.PutText(text.bstrVal);
    } else {
        const std::string v = Utf8(text.bstrVal);
        hr = xmlNewProp(m_node, BAD_CAST qname.c_str(), BAD_CAST v.c_str()) ? S_OK : E_OUTOFMEMORY;
    }
    VariantClear(&text);
    return hr;
}

HRESULT Node::removeAttribute(BSTR name) {
    if (!name)
        return E_INVALIDARG;
    xmlAttrPtr a = FindAttribute(Utf8(name));
    if (!a)
        return S_FALSE;
    // The removed attribute floats, so a wrapper of it stays usable.
    xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(a));
    m_doc->Float(reinterpret_cast<xmlNodePtr>(a));
    return S_OK;
}

HRESULT Node::getAttributeNode(BSTR name, IXMLDOMAttribute** p) {
    if (!name || !p)
        return E_INVALIDARG;
    *p = nullptr;
    xmlAttrPtr a = FindAttribute(Utf8(name));
    return a ? m_doc->Wrap(reinterpret_cast<xmlNodePtr>(a), IID_IXMLDOMAttribute, reinterpret_cast<void**>(p))
             : S_FALSE;
}

HRESULT Node::setAttributeNode(IXMLDOMAttribute* attr, IXMLDOMAttribute** old) {
    if (old)
        *old = nullptr;
    Node* a = NodeOf(attr);
    if (!a || m_node->type != XML_ELEMENT_NODE || a->Ptr()->type != XML_ATTRIBUTE_NODE)
        return E_INVALIDARG;
    xmlNodePtr n = a->Ptr();
    // The attribute is already on this element: nothing changes.
    if (n->parent == m_node)
        return S_OK;
    // Only a detached attribute of the same libxml2 tree can be attached.
    if (n->parent || n->doc != m_node->doc)
        return E_FAIL; // the attribute belongs to another element
    // An attribute with the same qualified name is detached and floated, and when old is given it
    // receives a wrapper of that attribute.
    if (xmlAttrPtr existing = FindAttribute(QName(n))) {
        xmlUnlinkNode(reinterpret_cast<xmlNodePtr>(existing));
        m_doc->Float(reinterpret_cast<xmlNodePtr>(existing));
        if (old)
            m_doc->Wrap(reinterpret_cast<xmlNodePtr>(existing), IID_IXMLDOMAttribute,
                        reinterpret_cast<void**>(old));
    }
    // The new attribute leaves the floating set and is linked at the end of the attribute list by
    // hand.
    m_doc->Anchor(n);
    auto* at = reinterpret_cast<xmlAttrPtr>(n);
    at->parent = m_node;
    at->next = nullptr;
    at->prev = nullptr;
    if (!m_node->properties) {
        m_node->properties = at;
    } else {
        xmlAttrPtr last = m_node->properties;
        while (last->next)
            last = last->next;
        last->next = at;
        at->prev = last;
    }
    return S_OK;
}

// ---- the class -------------------------------------------------------------------------------------

struct Registration {
    // Constructed with the module's statics, it hands the class identifier and CreateDomDocument30
    // to qvp::RegisterPlatformClass.
    Registration() { qvp::RegisterPlatformClass(CLSID_DOMDocument30, qvp::CreateDomDocument30); }
} g_registration;

} // namespace

namespace qvp {

HRESULT CreateDomDocument30(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Initialises libxml2 before any document is made; libxml2 allows this call to repeat.
    xmlInitParser();
    auto* doc = new (std::nothrow) Document();
    if (!doc)
        return E_OUTOFMEMORY;
    // A document whose empty tree could not be made is released, which deletes it, and reported as
    // out of memory.
    if (!doc->Valid()) {
        doc->Release();
        return E_OUTOFMEMORY;
    }
    // QueryInterface adds the caller's reference and Release drops the creation one, so a refused
    // interface deletes the document and returns the error.
    HRESULT hr = doc->QueryInterface(riid, ppv);
    doc->Release();
    return hr;
}

} // namespace qvp
