// Compiler COM support: raising _com_error, its message text, narrow text of _bstr_t.
#include <comdef.h>

// Every HRESULT routed here becomes a thrown _com_error that carries no IErrorInfo object.
void __stdcall _com_issue_error(HRESULT hr) {
    throw _com_error(hr);
}

// With the error object the failing component left on this thread, when the component says that its failing
// calls of `riid` leave one.
void __stdcall _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
    // perrinfo stays null unless punk answers ISupportErrorInfo, reports S_OK for riid, and
    // GetErrorInfo then returns S_OK; only in that case is the thread's error object passed into
    // the thrown _com_error.
    IErrorInfo* perrinfo = nullptr;
    ISupportErrorInfo* support = nullptr;
    if (punk && SUCCEEDED(punk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) {
        if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &perrinfo) != S_OK)
            perrinfo = nullptr;
        support->Release();
    }
    throw _com_error(hr, perrinfo);
}

// The text is built on the first call and kept in m_message, so later calls return the cached
// string without formatting again.
const TCHAR* _com_error::ErrorMessage() const {
    if (!m_message.empty())
        return m_message.c_str();
    // A nonzero WCode selects the IDispatch form, so code 5 gives "IDispatch error #5"; a zero
    // WCode falls through to the system message table.
    if (WORD wCode = WCode()) {
        wchar_t text[40];
        swprintf(text, 40, L"IDispatch error #%u", unsigned(wCode));
        m_message = text;
        return m_message.c_str();
    }
    wchar_t text[512] = {};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(m_hresult), 0, text, 512, nullptr);
    if (length == 0) {
        swprintf(text, 512, L"Unknown error 0x%0X", static_cast<unsigned>(m_hresult));
    } else {
        // System messages end with CR LF; trailing ones are cut so the text ends at its last
        // visible character.
        while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r'))
            text[--length] = L'\0';
    }
    m_message = text;
    return m_message.c_str();
}

// A null BSTR gives a null pointer; otherwise the ANSI copy is converted on first use and cached
// in m_narrow for later calls.
_bstr_t::operator const char*() const {
    if (!m_str)
        return nullptr;
    if (!m_narrow) {
        int needed = WideCharToMultiByte(CP_ACP, 0, m_str, -1, nullptr, 0, nullptr, nullptr);
        auto narrow = std::make_unique<std::string>(needed > 0 ? size_t(needed) : 1, '\0');
        if (needed > 0)
            WideCharToMultiByte(CP_ACP, 0, m_str, -1, narrow->data(), needed, nullptr, nullptr);
        // Cutting at the first zero drops the terminator that WideCharToMultiByte counts in
        // `needed`. When the size query fails, the one-byte buffer shrinks to an empty string.
        narrow->resize(std::strlen(narrow->c_str()));
        m_narrow = std::move(narrow);
    }
    return m_narrow->c_str();
}
