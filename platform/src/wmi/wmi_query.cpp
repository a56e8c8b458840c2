// WQL data queries: the parse of "select * from C [where P = 'v' | P like 'v']" and the match of a
// condition against an instance.
#include "wmi/wmi_query.h"

#include "text/casing.h"

#include <cwctype>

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

// The match of pattern[p..] against text[t..].
bool LikeFrom(const std::wstring& text, std::size_t t, const std::wstring& pattern, std::size_t p) {
    while (p < pattern.size()) {
        wchar_t pc = pattern[p];
        if (pc == L'%') {
            while (p < pattern.size() && pattern[p] == L'%')
                ++p;
            if (p == pattern.size())
                return true;
            for (std::size_t from = t; from <= text.size(); ++from)
                if (LikeFrom(text, from, pattern, p))
                    return true;
            return false;
        }
        if (t >= text.size())
            return false;
        const wchar_t tc = qvp::ToUpper(text[t]);
        if (pc == L'_') {
            ++p;
        } else if (pc == L'[') {
            std::size_t close = pattern.find(L']', p + 2);
            if (close == std::wstring::npos)
                return false;
            std::size_t q = p + 1;
            bool negate = pattern[q] == L'^';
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
            if (in == negate)
                return false;
            p = close + 1;
        } else {
            if (tc != qvp::ToUpper(pc))
                return false;
            ++p;
        }
        ++t;
    }
    return t == text.size();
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
    return LikeFrom(text, 0, pattern, 0);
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
