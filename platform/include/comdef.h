// Compiler COM support: _com_error, _bstr_t, _variant_t and the smart pointers of the common interfaces.
#pragma once

#include "comutil.h"
#include "comip.h"

// A failed HRESULT raised as an exception, with the error object the failing component left for it, if any
// (_com_issue_errorex takes it from the thread): Description, Source, HelpFile, HelpContext and GUID read it,
// and are empty without one.
class _com_error {
public:
    // Takes over the caller's reference to perrinfo, or adds one of its own when fAddRef is true.
    _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept
        : m_hresult(hr), m_perrinfo(perrinfo) {
        if (m_perrinfo && fAddRef)
            m_perrinfo->AddRef();
    }
    _com_error(const _com_error& other) noexcept : m_hresult(other.m_hresult), m_perrinfo(other.m_perrinfo) {
        if (m_perrinfo)
            m_perrinfo->AddRef();
    }
    _com_error& operator=(const _com_error& other) noexcept {
        if (this != &other) {
            if (other.m_perrinfo)
                other.m_perrinfo->AddRef();
            if (m_perrinfo)
                m_perrinfo->Release();
            m_hresult = other.m_hresult;
            m_perrinfo = other.m_perrinfo;
            m_message.clear();
        }
        return *this;
    }
    virtual ~_com_error() {
        if (m_perrinfo)
            m_perrinfo->Release();
    }

    HRESULT Error() const noexcept { return m_hresult; }
    WORD WCode() const noexcept { return HRESULTToWCode(m_hresult); }
    // The error object with a reference for the caller, or null.
    IErrorInfo* ErrorInfo() const noexcept {
        if (m_perrinfo)
            m_perrinfo->AddRef();
        return m_perrinfo;
    }
    _bstr_t Description() const { return Read(&IErrorInfo::GetDescription); }
    _bstr_t Source() const { return Read(&IErrorInfo::GetSource); }
    _bstr_t HelpFile() const { return Read(&IErrorInfo::GetHelpFile); }
    DWORD HelpContext() const noexcept {
        DWORD context = 0;
        if (m_perrinfo)
            m_perrinfo->GetHelpContext(&context);
        return context;
    }
    // The interface that failed, as the error object names it (GUID_NULL without one).
    ::GUID GUID() const noexcept {
        ::GUID guid{};
        if (m_perrinfo)
            m_perrinfo->GetGUID(&guid);
        return guid;
    }
    // The system's text for the code (without the line end), "IDispatch error #n" for a dispatch
    // error code, else "Unknown error 0x...". Kept with the object.
    const TCHAR* ErrorMessage() const;

    static HRESULT WCodeToHRESULT(WORD wCode) noexcept {
        return wCode >= 0xFE00 ? static_cast<HRESULT>(0x80040200u)
                               : static_cast<HRESULT>(0x80040200u + wCode);
    }
    static WORD HRESULTToWCode(HRESULT hr) noexcept {
        DWORD code = static_cast<DWORD>(hr);
        return code >= 0x80040200u && code <= 0x8004FFFFu ? static_cast<WORD>(code - 0x80040200u) : 0;
    }

private:
    _bstr_t Read(HRESULT (STDMETHODCALLTYPE IErrorInfo::*get)(BSTR*)) const {
        BSTR text = nullptr;
        if (!m_perrinfo || FAILED((m_perrinfo->*get)(&text)))
            return _bstr_t();
        return _bstr_t(text, false);
    }

    HRESULT m_hresult;
    IErrorInfo* m_perrinfo;
    mutable std::wstring m_message;
};

_COM_SMARTPTR_TYPEDEF(IUnknown, __uuidof(IUnknown));
_COM_SMARTPTR_TYPEDEF(IDispatch, __uuidof(IDispatch));
_COM_SMARTPTR_TYPEDEF(IClassFactory, __uuidof(IClassFactory));
_COM_SMARTPTR_TYPEDEF(IGlobalInterfaceTable, __uuidof(IGlobalInterfaceTable));
_COM_SMARTPTR_TYPEDEF(IConnectionPoint, __uuidof(IConnectionPoint));
_COM_SMARTPTR_TYPEDEF(IConnectionPointContainer, __uuidof(IConnectionPointContainer));
