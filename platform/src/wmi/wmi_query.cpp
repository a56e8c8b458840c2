// WQL data queries: the parse of "select * from C [where P = 'v' | P like 'v']" and the match of a
// condition against an instance.
#include "wmi/wmi_query.h"

#include "text/casing.h"

#include <algorithm>
#include <cwctype>
#include <vector>

namespace qvp::wmi {
namespace {

class Reader {
public:
    explicit Reader(const std::wstring& text) : m_text(text) {}

    void SkipSpace() {
        while (m_at < m_text.size() && std::iswspace(m_text[m_at]))
            ++m_at;
    }
    bool AtEnd() {
        SkipSpace();
        return m_at == m_text.size();
    }
    // A keyword or symbol, compared without regard to case; a keyword must end at a word boundary.
    bool Take(std::wstring_view word) {
        SkipSpace();
        if (m_text.size() - m_at < word.size() ||
            qvp::CompareNoCase(std::wstring_view(m_text).substr(m_at, word.size()), word) != 0)
            return false;
        const std::size_t end = m_at + word.size();
        if (IsNameChar(word.back()) && end < m_text.size() && IsNameChar(m_text[end]))
            return false;
        m_at = end;
        return true;
    }
    std::optional<std::wstring> Name() {
        SkipSpace();
        std::size_t start = m_at;
        while (m_at < m_text.size() && IsNameChar(m_text[m_at]))
            ++m_at;
        if (m_at == start)
            return std::nullopt;
        return m_text.substr(start, m_at - start);
    }
    // A single-quoted text with \\ and \' escaped.
    std::optional<std::wstring> Quoted() {
        SkipSpace();
        if (m_at >= m_text.size() || m_text[m_at] != L'\'')
            return std::nullopt;
        std::wstring value;
        for (++m_at; m_at < m_text.size(); ++m_at) {
            wchar_t c = m_text[m_at];
            if (c == L'\'') {
                ++m_at;
                return value;
            }
            if (c == L'\\') {
                if (m_at + 1 >= m_text.size())
                    return std::nullopt;
                wchar_t next = m_text[m_at + 1];
                if (next != L'\\' && next != L'\'')
                    return std::nullopt;
                c = next;
                ++m_at;
            }
            value.push_back(c);
        }
        return std::nullopt;
    }

private:
    static bool IsNameChar(wchar_t c) { return std::iswalnum(c) || c == L'_'; }

    const std::wstring& m_text;
    std::size_t m_at = 0;
};

// Whether the pattern's element at `p` (a character, "_" or a "[...]" set) takes the character `tc` (upper
// case); `next` is set to the element's end. An unclosed "[" takes no character.
bool ElementTakes(const std::wstring& pattern, std::size_t p, wchar_t tc, std::size_t& next) {
    const wchar_t pc = pattern[p];
    next = p + 1;
    if (pc == L'_')
        return true;
    if (pc != L'[')
        return tc == qvp::ToUpper(pc);
    const std::size_t close = pattern.find(L']', p + 2);
    if (close == std::wstring::npos) {
        next = pattern.size();
        return false;
    }
    next = close + 1;
    std::size_t q = p + 1;
    const bool negate = pattern[q] == L'^';
    if (negate)
        ++q;
    bool in = false;
    for (; q < close; ++q) {
        if (q + 2 < close && pattern[q + 1] == L'-') {
            if (tc >= qvp::ToUpper(pattern[q]) && tc <= qvp::ToUpper(pattern[q + 2]))
                in = true;
            q += 2;
        } else if (tc == qvp::ToUpper(pattern[q])) {
            in = true;
        }
    }
    return in != negate;
}

// The match of the whole pattern against the whole text, one pass over the text that carries the set of
// pattern positions reached so far (at most one per position), so the work is bounded by the text's length
// times the pattern's, whatever runs of "%" the pattern holds.
bool LikeWhole(const std::wstring& text, const std::wstring& pattern) {
    const std::size_t end = pattern.size();
    std::vector<char> reached(end + 1, 0), next(end + 1, 0);
    // A "%" is passed over at once as well: it may take no character.
    auto close = [&](std::vector<char>& set) {
        for (std::size_t p = 0; p < end; ++p)
            if (set[p] && pattern[p] == L'%')
                set[p + 1] = 1;
    };
    reached[0] = 1;
    close(reached);
    for (wchar_t c : text) {
        const wchar_t tc = qvp::ToUpper(c);
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t p = 0; p < end; ++p) {
            if (!reached[p])
                continue;
            if (pattern[p] == L'%') {
                next[p] = 1; // the run goes on
                any = true;
                continue;
            }
            std::size_t after = 0;
            if (ElementTakes(pattern, p, tc, after)) {
                next[after] = 1;
                any = true;
            }
        }
        if (!any)
            return false;
        close(next);
        reached.swap(next);
    }
    return reached[end] != 0;
}

// The text form of a property value; nullopt for no value.
std::optional<std::wstring> TextOf(const VARIANT& v) {
    if (v.vt == VT_NULL || v.vt == VT_EMPTY)
        return std::nullopt;
    if (v.vt == VT_BSTR)
        return std::wstring(v.bstrVal ? v.bstrVal : L"", v.bstrVal ? SysStringLen(v.bstrVal) : 0);
    if (v.vt == VT_BOOL)
        return std::wstring(v.boolVal ? L"TRUE" : L"FALSE");
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR)))
        return std::nullopt;
    std::wstring out(text.bstrVal ? text.bstrVal : L"");
    VariantClear(&text);
    return out;
}

} // namespace

std::optional<DataQuery> ParseDataQuery(const std::wstring& text) {
    Reader r(text);
    DataQuery q;
    if (!r.Take(L"select") || !r.Take(L"*") || !r.Take(L"from"))
        return std::nullopt;
    auto cls = r.Name();
    if (!cls)
        return std::nullopt;
    q.className = *cls;
    if (r.AtEnd())
        return q;
    if (!r.Take(L"where"))
        return std::nullopt;
    auto property = r.Name();
    if (!property)
        return std::nullopt;
    q.property = *property;
    if (r.Take(L"="))
        q.like = false;
    else if (r.Take(L"like"))
        q.like = true;
    else
        return std::nullopt;
    auto value = r.Quoted();
    if (!value || !r.AtEnd())
        return std::nullopt;
    q.value = *value;
    return q;
}

bool LikeMatch(const std::wstring& text, const std::wstring& pattern) {
    return LikeWhole(text, pattern);
}

bool Selects(const DataQuery& query, const Instance& instance) {
    if (query.property.empty())
        return true;
    for (const Property& p : instance.properties) {
        if (qvp::CompareNoCase(p.name, query.property) != 0)
            continue;
        auto text = TextOf(p.value.get());
        if (!text)
            return false;
        return query.like ? LikeMatch(*text, query.value) : qvp::CompareNoCase(*text, query.value) == 0;
    }
    return false;
}

} // namespace qvp::wmi
