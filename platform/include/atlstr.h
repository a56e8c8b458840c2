// ATL strings: CStringW (CString), a wide string with the ATL operations the system uses.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cwchar>
#include <string>

namespace ATL {

// CStringW wraps a std::wstring, and its int indices and lengths are converted to size_t. A null
// pointer counts as empty text in the constructors, in assignment, Append, comparison and
// operator+.
class CStringW {
public:
    typedef wchar_t XCHAR;
    typedef const wchar_t* PCXSTR;
    typedef wchar_t* PXSTR;

    CStringW() = default;
    CStringW(const CStringW&) = default;
    CStringW(CStringW&&) noexcept = default;
    CStringW(PCXSTR psz) : m_s(psz ? psz : L"") {}
    // A null pch or a length of zero or less gives an empty string. Otherwise exactly nLength
    // characters are read, embedded terminators included.
    CStringW(PCXSTR pch, int nLength) : m_s(pch ? pch : L"", pch && nLength > 0 ? size_t(nLength) : 0) {}
    CStringW(wchar_t ch, int nRepeat = 1) : m_s(nRepeat > 0 ? size_t(nRepeat) : 0, ch) {}
    // Delegates to operator=(const char*), which does the ANSI conversion.
    CStringW(const char* psz) { *this = psz; }
    CStringW(const std::wstring& s) : m_s(s) {}
    ~CStringW() = default;

    CStringW& operator=(const CStringW&) = default;
    CStringW& operator=(CStringW&&) noexcept = default;
    CStringW& operator=(PCXSTR psz) {
        m_s = psz ? psz : L"";
        return *this;
    }
    CStringW& operator=(wchar_t ch) {
        m_s.assign(1, ch);
        return *this;
    }
    // A narrow text is read in the ANSI code page.
    CStringW& operator=(const char* psz);

    // ---- Size and access
    int GetLength() const noexcept { return static_cast<int>(m_s.size()); }
    bool IsEmpty() const noexcept { return m_s.empty(); }
    void Empty() noexcept { m_s.clear(); }
    PCXSTR GetString() const noexcept { return m_s.c_str(); }
    operator PCXSTR() const noexcept { return m_s.c_str(); }
    // GetAt, SetAt and operator[] go through at(), so an index outside 0..length-1 throws
    // std::out_of_range.
    wchar_t GetAt(int i) const { return m_s.at(size_t(i)); }
    void SetAt(int i, wchar_t ch) { m_s.at(size_t(i)) = ch; }
    wchar_t operator[](int i) const { return m_s.at(size_t(i)); }

    // A writable buffer of at least nMinBufferLength characters (plus the terminator). After writing,
    // ReleaseBuffer sets the length: the given one, or up to the first terminator for -1.
    PXSTR GetBuffer(int nMinBufferLength) {
        // Only grows the string, padding with L'\0' and keeping its content. For example, "abc"
        // with GetBuffer(10) has length 10 until ReleaseBuffer() cuts it back to 3 by wcslen.
        if (nMinBufferLength > GetLength())
            m_s.resize(size_t(nMinBufferLength));
        return m_s.data();
    }
    PXSTR GetBuffer() { return m_s.data(); }
    // Sets the exact length, cutting off text beyond it; a negative length empties the string.
    PXSTR GetBufferSetLength(int nLength) {
        m_s.resize(nLength > 0 ? size_t(nLength) : 0);
        return m_s.data();
    }
    // A new length beyond the current size is ignored.
    void ReleaseBuffer(int nNewLength = -1) {
        if (nNewLength < 0)
            m_s.resize(std::wcslen(m_s.c_str()));
        else if (size_t(nNewLength) <= m_s.size())
            m_s.resize(size_t(nNewLength));
    }
    // Only shortens; a negative length or one at least the current length changes nothing.
    void Truncate(int nNewLength) {
        if (nNewLength >= 0 && nNewLength < GetLength())
            m_s.resize(size_t(nNewLength));
    }

    // ---- Formatting (Windows conventions: %s wide, %S narrow, l = 32 bits, %I64d ...)
    void Format(PCXSTR pszFormat, ...) {
        va_list args;
        va_start(args, pszFormat);
        FormatV(pszFormat, args);
        va_end(args);
    }
    void AppendFormat(PCXSTR pszFormat, ...) {
        va_list args;
        va_start(args, pszFormat);
        AppendFormatV(pszFormat, args);
        va_end(args);
    }
    void FormatV(PCXSTR pszFormat, va_list args);
    void AppendFormatV(PCXSTR pszFormat, va_list args);

    // ---- Building
    void Append(PCXSTR psz) {
        if (psz)
            m_s += psz;
    }
    void Append(PCXSTR psz, int nLength) {
        if (psz && nLength > 0)
            m_s.append(psz, size_t(nLength));
    }
    void Append(const CStringW& s) { m_s += s.m_s; }
    void AppendChar(wchar_t ch) { m_s += ch; }
    CStringW& operator+=(const CStringW& s) {
        m_s += s.m_s;
        return *this;
    }
    CStringW& operator+=(PCXSTR psz) {
        Append(psz);
        return *this;
    }
    CStringW& operator+=(wchar_t ch) {
        m_s += ch;
        return *this;
    }
    // The index is clamped into 0..length, so Insert(99, L"x") on "ab" appends, giving "abx".
    int Insert(int iIndex, PCXSTR psz) {
        iIndex = Clamp(iIndex);
        if (psz)
            m_s.insert(size_t(iIndex), psz);
        return GetLength();
    }
    int Delete(int iIndex, int nCount = 1) {
        // A start outside the string is ignored, and erase caps the count to what is left:
        // Delete(1, 10) on "abc" gives "a".
        if (iIndex >= 0 && iIndex < GetLength() && nCount > 0)
            m_s.erase(size_t(iIndex), size_t(nCount));
        return GetLength();
    }
    // Replaces every occurrence; answers the count. An empty old text replaces nothing.
    int Replace(PCXSTR pszOld, PCXSTR pszNew);
    int Replace(wchar_t chOld, wchar_t chNew);
    int Remove(wchar_t ch);

    // ---- Searching and parts
    int Find(PCXSTR pszSub, int iStart = 0) const {
        // This string search accepts iStart equal to the length, where an empty pszSub matches.
        // The character search below answers -1 there.
        if (!pszSub || iStart < 0 || iStart > GetLength())
            return -1;
        size_t at = m_s.find(pszSub, size_t(iStart));
        return at == std::wstring::npos ? -1 : static_cast<int>(at);
    }
    int Find(wchar_t ch, int iStart = 0) const {
        if (iStart < 0 || iStart >= GetLength())
            return -1;
        size_t at = m_s.find(ch, size_t(iStart));
        return at == std::wstring::npos ? -1 : static_cast<int>(at);
    }
    int ReverseFind(wchar_t ch) const {
        size_t at = m_s.rfind(ch);
        return at == std::wstring::npos ? -1 : static_cast<int>(at);
    }
    CStringW Mid(int iFirst) const { return Mid(iFirst, GetLength()); }
    // iFirst is clamped and substr caps the count: "hello".Mid(3, 10) is "lo", and Mid(9, 2) is
    // empty.
    CStringW Mid(int iFirst, int nCount) const {
        iFirst = Clamp(iFirst);
        if (nCount < 0)
            nCount = 0;
        return CStringW(m_s.substr(size_t(iFirst), size_t(nCount)));
    }
    CStringW Left(int nCount) const { return Mid(0, nCount); }
    CStringW Right(int nCount) const {
        // The count is clamped to 0..length, so the substr start never goes below 0:
        // "hello".Right(9) is "hello".
        nCount = nCount < 0 ? 0 : (nCount > GetLength() ? GetLength() : nCount);
        return CStringW(m_s.substr(m_s.size() - size_t(nCount)));
    }
    // The next token after iStart, delimited by any character of pszTokens (leading delimiters skipped);
    // at the end iStart becomes -1 and the answer is empty.
    CStringW Tokenize(PCXSTR pszTokens, int& iStart) const;

    // ---- Case and comparison
    CStringW& MakeUpper();
    CStringW& MakeLower();
    // Compare is ordinal and stops at the first terminator; CompareNoCase uses _wcsicmp.
    int Compare(PCXSTR psz) const { return std::wcscmp(m_s.c_str(), psz ? psz : L""); }
    int CompareNoCase(PCXSTR psz) const { return _wcsicmp(m_s.c_str(), psz ? psz : L""); }

    // ---- Trimming (white space, or the given characters)
    CStringW& Trim() { return TrimRight().TrimLeft(); }
    CStringW& Trim(wchar_t ch) { return TrimRight(ch).TrimLeft(ch); }
    CStringW& Trim(PCXSTR pszTargets) { return TrimRight(pszTargets).TrimLeft(pszTargets); }
    CStringW& TrimLeft() { return TrimLeft(kWhiteSpace); }
    CStringW& TrimLeft(wchar_t ch) {
        const wchar_t set[2] = {ch, 0};
        return TrimLeft(set);
    }
    CStringW& TrimLeft(PCXSTR pszTargets) {
        // When every character is a target, npos makes the whole string erased. A null pszTargets
        // is an empty set, so nothing is trimmed.
        size_t first = m_s.find_first_not_of(pszTargets ? pszTargets : L"");
        m_s.erase(0, first == std::wstring::npos ? m_s.size() : first);
        return *this;
    }
    CStringW& TrimRight() { return TrimRight(kWhiteSpace); }
    CStringW& TrimRight(wchar_t ch) {
        const wchar_t set[2] = {ch, 0};
        return TrimRight(set);
    }
    CStringW& TrimRight(PCXSTR pszTargets) {
        // npos, meaning all characters are targets, empties the string; otherwise it keeps text
        // through the last character that is not a target.
        size_t last = m_s.find_last_not_of(pszTargets ? pszTargets : L"");
        m_s.erase(last == std::wstring::npos ? 0 : last + 1);
        return *this;
    }

    friend CStringW operator+(const CStringW& a, const CStringW& b) { return CStringW(a.m_s + b.m_s); }
    friend CStringW operator+(const CStringW& a, PCXSTR b) { return CStringW(a.m_s + (b ? b : L"")); }
    friend CStringW operator+(PCXSTR a, const CStringW& b) { return CStringW((a ? a : L"") + b.m_s); }
    friend CStringW operator+(const CStringW& a, wchar_t b) { return CStringW(a.m_s + b); }
    friend CStringW operator+(wchar_t a, const CStringW& b) { return CStringW(a + b.m_s); }
    // Between two CStringW objects, comparison covers embedded terminators. Against a PCXSTR, it
    // goes through wcscmp and stops at the first terminator.
    friend bool operator==(const CStringW& a, const CStringW& b) { return a.m_s == b.m_s; }
    friend bool operator==(const CStringW& a, PCXSTR b) { return a.Compare(b) == 0; }
    friend bool operator==(PCXSTR a, const CStringW& b) { return b.Compare(a) == 0; }
    friend bool operator!=(const CStringW& a, const CStringW& b) { return a.m_s != b.m_s; }
    friend bool operator!=(const CStringW& a, PCXSTR b) { return a.Compare(b) != 0; }
    friend bool operator!=(PCXSTR a, const CStringW& b) { return b.Compare(a) != 0; }
    // Ordinal ordering by character value, so the class can serve as a key of ordered containers.
    friend bool operator<(const CStringW& a, const CStringW& b) { return a.m_s < b.m_s; }

private:
    static constexpr const wchar_t* kWhiteSpace = L" \t\n\v\f\r";
    // Clamp bounds an index to 0..length, e.g. -3 becomes 0 and 99 on "ab" becomes 2.
    int Clamp(int i) const { return i < 0 ? 0 : (i > GetLength() ? GetLength() : i); }

    std::wstring m_s;
};

// CString is the same type as CStringW, so the two names mix freely.
typedef CStringW CString;

} // namespace ATL

using namespace ATL;
