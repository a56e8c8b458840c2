// Compiler COM support: _com_error, _bstr_t, _variant_t and the smart pointers of the common interfaces.
#pragma once

#include "comutil.h"
#include "comip.h"

struct IErrorInfo;

// A failed HRESULT raised as an exception. Error information objects are not kept on this platform:
// Description and Source are empty.
class _com_error {
public:
    _com_error(HRESULT hr, IErrorInfo* perrinfo = nullptr, bool fAddRef = false) noexcept : m_hresult(hr) {
        (void)perrinfo;
        (void)fAddRef;
    }
    _com_error(const _com_error& other) noexcept : m_hresult(other.m_hresult) {}
    _com_error& operator=(const _com_error& other) noexcept {
        m_hresult = other.m_hresult;
        m_message.clear();
        return *this;
    }
    virtual ~_com_error() = default;

    HRESULT Error() const noexcept { return m_hresult; }
    WORD WCode() const noexcept { return HRESULTToWCode(m_hresult); }
    IErrorInfo* ErrorInfo() const noexcept { return nullptr; }
    _bstr_t Description() const { return _bstr_t(); }
    _bstr_t Source() const { return _bstr_t(); }
    DWORD HelpContext() const noexcept { return 0; }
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
    HRESULT m_hresult;
    mutable std::wstring m_message;
};

_COM_SMARTPTR_TYPEDEF(IUnknown, __uuidof(IUnknown));
_COM_SMARTPTR_TYPEDEF(IDispatch, __uuidof(IDispatch));
_COM_SMARTPTR_TYPEDEF(IClassFactory, __uuidof(IClassFactory));
_COM_SMARTPTR_TYPEDEF(IGlobalInterfaceTable, __uuidof(IGlobalInterfaceTable));
_COM_SMARTPTR_TYPEDEF(IConnectionPoint, __uuidof(IConnectionPoint));
_COM_SMARTPTR_TYPEDEF(IConnectionPointContainer, __uuidof(IConnectionPointContainer));
