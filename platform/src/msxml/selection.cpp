// Selection paths as an MSXML 3.0 document reads them by default: an element name without a prefix matches
// the element by its name, whatever default namespace the element is in. Plain XPath 1.0 would match only
// elements in no namespace, so such name tests are rewritten before libxml2 compiles the path.
#include "msxml/msxml_internal.h"

namespace qvp {

namespace {

// Accepts ASCII letters, the underscore and any byte from 0x80 up. Each byte of a UTF-8 multi-byte
// character therefore counts as a name character without decoding.
bool NameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

// Adds digits, '-' and '.' to the start set. ':' is excluded, so a prefix and its local name are
// scanned as separate parts.
bool NameChar(unsigned char c) {
    return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string RewriteSelectionPath(const std::string& in, const char* prefix) {
    // What came before decides how a name or '*' is read (XPath 1.0, 3.7): after an operand it is an
    // operator, otherwise a name test.
    enum class Prev { Start, Operand, Operator, At, Axis };
    std::string out;
    out.reserve(in.size() * 2);
    Prev prev = Prev::Start;
    bool attributeAxis = false;
    size_t i = 0;
    const size_t n = in.size();
    while (i < n) {
        const char c = in[i];
        if (Space(c)) {
            out += c;
            ++i;
        } else if (c == '\'' || c == '"') {
            // A literal with no closing quote is copied through to the end of the input.
            const size_t end = in.find(c, i + 1);
            const size_t stop = end == std::string::npos ? n : end + 1;
            out.append(in, i, stop - i);
            i = stop;
            prev = Prev::Operand;
        } else if ((c >= '0' && c <= '9') ||
                   (c == '.' && i + 1 < n && in[i + 1] >= '0' && in[i + 1] <= '9')) {
            const size_t start = i;
            while (i < n && ((in[i] >= '0' && in[i] <= '9') || in[i] == '.'))
                ++i;
            out.append(in, start, i - start);
            prev = Prev::Operand;
        } else if (c == '.') {
            // "." and ".." are abbreviated steps. They count as operands, so a name right after
            // them is read as an operator name.
            const size_t len = (i + 1 < n && in[i + 1] == '.') ? 2 : 1;
            out.append(in, i, len);
            i += len;
            prev = Prev::Operand;
        } else if (NameStart(static_cast<unsigned char>(c))) {
            const size_t start = i;
            while (i < n && NameChar(static_cast<unsigned char>(in[i])))
                ++i;
            bool prefixed = false;
            // A single ':' followed by a name start or '*' makes a qualified name such as "p:x" or
            // "p:*". A "::" is left for the axis check below.
            if (i + 1 < n && in[i] == ':' && in[i + 1] != ':' &&
                (NameStart(static_cast<unsigned char>(in[i + 1])) || in[i + 1] == '*')) {
                prefixed = true;
                ++i;
                if (in[i] == '*')
                    ++i;
                else
                    while (i < n && NameChar(static_cast<unsigned char>(in[i])))
                        ++i;
            }
            const std::string name = in.substr(start, i - start);
            size_t look = i;
            while (look < n && Space(in[look]))
                ++look;
            // "and", "or", "div" and "mod" are operators only after an operand. At the start or
            // after '/', the same word is an element name and is rewritten.
            if (prev == Prev::Operand && (name == "and" || name == "or" || name == "div" || name == "mod")) {
                out += name;
                prev = Prev::Operator;
            } else if (look < n && in[look] == '(') {
                out += name; // a function or a node type test
                prev = Prev::Operator;
            } else if (look + 1 < n && in[look] == ':' && in[look + 1] == ':') {
                out += name;
                out += "::";
                // Scanning resumes after the "::". The attribute and namespace axes mark the next
                // name test to be left unchanged.
                i = look + 2;
                attributeAxis = name == "attribute" || name == "namespace";
                prev = Prev::Axis;
            } else {
                // Attribute names, names on the attribute or namespace axis, and already prefixed
                // names are copied as they are. The axis mark lasts for one name test only.
                if (prev == Prev::At || attributeAxis || prefixed)
                    out += name;
                else if (prefix)
                    out += std::string(prefix) + ":" + name;
                else
                    out += "*[name()='" + name + "']";
                attributeAxis = false;
                prev = Prev::Operand;
            }
        } else if (c == '*') {
            out += c;
            ++i;
            // '*' after an operand is multiplication. Otherwise it is a wildcard name test, which
            // already matches any element, so it is not rewritten.
            if (prev == Prev::Operand) {
                prev = Prev::Operator;
            } else {
                attributeAxis = false;
                prev = Prev::Operand;
            }
        } else if (c == '@') {
            out += c;
            ++i;
            prev = Prev::At;
        } else if (c == '$') {
            // A variable reference such as "$v" or "$p:v" is copied whole, colon included.
            const size_t start = i++;
            while (i < n && (NameChar(static_cast<unsigned char>(in[i])) || in[i] == ':'))
                ++i;
            out.append(in, start, i - start);
            prev = Prev::Operand;
        } else if (c == ')' || c == ']') {
            out += c;
            ++i;
            prev = Prev::Operand;
        } else {
            // Any other character, such as '/', '[', '(', ',', '|' or '=', is treated as an
            // operator, so a name after it is read as a name test.
            out += c;
            ++i;
            prev = Prev::Operator;
        }
    }
    return out;
}

} // namespace qvp
