// CStringW operations that need the layer's formatter and text functions.
#include <atlstr.h>

#include "text/format.h"

namespace ATL {

CStringW& CStringW::operator=(const char* psz) {
    m_s.clear();
    if (!psz || !*psz)
        return *this;
    // With a length of -1 the count includes the terminating null, so needed is 1 for an empty
    // conversion and 0 on failure; either way the string stays cleared.
    int needed = MultiByteToWideChar(CP_ACP, 0, psz, -1, nullptr, 0);
    if (needed > 1) {
        m_s.resize(size_t(needed));
        MultiByteToWideChar(CP_ACP, 0, psz, -1, m_s.data(), needed);
        // Drops the null that the second call wrote into the last slot.
        m_s.resize(size_t(needed - 1));
    }
    return *this;
}

void CStringW::FormatV(PCXSTR pszFormat, va_list args) {
    // A null format empties the string, while AppendFormatV leaves it unchanged.
    m_s = pszFormat ? qvp::VFormat(pszFormat, args) : std::wstring();
}

void CStringW::AppendFormatV(PCXSTR pszFormat, va_list args) {
    if (pszFormat)
        m_s += qvp::VFormat(pszFormat, args);
}

int CStringW::Replace(PCXSTR pszOld, PCXSTR pszNew) {
    if (!pszOld || !*pszOld)
        return 0;
    std::wstring from(pszOld);
    std::wstring to(pszNew ? pszNew : L"");
    int count = 0;
    // Searching resumes after the inserted text, so a replacement containing the old text is not
    // rescanned: replacing "a" with "aa" in "aa" gives "aaaa" and returns 2.
    for (size_t at = m_s.find(from); at != std::wstring::npos; at = m_s.find(from, at + to.size())) {
        m_s.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

int CStringW::Replace(wchar_t chOld, wchar_t chNew) {
    int count = 0;
    for (wchar_t& ch : m_s) {
        if (ch == chOld) {
            ch = chNew;
            ++count;
        }
    }
    return count;
}

int CStringW::Remove(wchar_t chRemove) {
    size_t before = m_s.size();
    std::erase(m_s, chRemove);
    return static_cast<int>(before - m_s.size());
}

CStringW CStringW::Tokenize(PCXSTR pszTokens, int& iStart) const {
    if (iStart >= 0 && iStart < GetLength()) {
        if (!pszTokens || !*pszTokens)
            return Mid(iStart);
        // If only delimiters remain, this is npos and the call ends with iStart set to -1.
        size_t first = m_s.find_first_not_of(pszTokens, size_t(iStart));
        if (first != std::wstring::npos) {
            size_t end = m_s.find_first_of(pszTokens, first);
            if (end == std::wstring::npos)
                end = m_s.size();
            // iStart moves past the delimiter. For "a,,b" with ",", the calls return "a" (iStart
            // 2), then "b" (iStart 5), then empty with -1.
            iStart = static_cast<int>(end) + 1;
            return CStringW(m_s.substr(first, end - first));
        }
    }
    iStart = -1;
    return CStringW();
}

CStringW& CStringW::MakeUpper() {
    // The conversion is done in place over exactly size() characters.
    if (!m_s.empty())
        CharUpperBuffW(m_s.data(), static_cast<DWORD>(m_s.size()));
    return *this;
}

CStringW& CStringW::MakeLower() {
    if (!m_s.empty())
        CharLowerBuffW(m_s.data(), static_cast<DWORD>(m_s.size()));
    return *this;
}

} // namespace ATL
