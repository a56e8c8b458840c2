// Error objects: the description, source, help and interface of a call's failure, kept for the calling
// thread until the caller takes it (GetErrorInfo) or another call replaces it.
#include <windows.h>
#include <oleauto.h>
#include <comdef.h>

#include "com/runtime.h"

#include <atomic>
#include <new>
#include <string>

namespace {

// One error object. It is not counted among the platform's live COM objects: a thread's last one lives until
// the thread ends, as it does on Windows.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    // IUnknown and IErrorInfo both answer through the IErrorInfo base, so every IUnknown request
    // yields the same pointer. On failure *ppv is left null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // The atomic count lets references be added and dropped from any thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is read into a local before delete, so no member is touched after the object
        // is gone.
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID)
            return E_INVALIDARG;
        *pGUID = m_guid;
        return S_OK;
    }
    // An empty field comes back as a null BSTR with S_OK. Otherwise the caller receives a new copy
    // and must free it.
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Text(m_source, out); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Text(m_description, out); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Text(m_helpFile, out); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
        if (!out)
            return E_INVALIDARG;
        *out = m_helpContext;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        m_guid = rguid;
        return S_OK;
    }
    // Setters copy the text. A null pointer is stored as empty, which the getters then report as a
    // null BSTR.
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return Keep(m_source, text); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override { return Keep(m_description, text); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override { return Keep(m_helpFile, text); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        m_helpContext = context;
        return S_OK;
    }

private:
    // The destructor is private, so the object can end only through Release.
    ~ErrorObject() = default;

    static HRESULT Text(const std::wstring& text, BSTR* out) {
        if (!out)
            return E_INVALIDARG;
        *out = nullptr;
        if (text.empty())
            return S_OK;
        *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    static HRESULT Keep(std::wstring& field, LPOLESTR text) {
        field = text ? text : L"";
        return S_OK;
    }

    // The count starts at 1, which is the reference CreateErrorInfo hands to its caller.
    std::atomic<ULONG> m_refs{1};
    GUID m_guid{};
    std::wstring m_source, m_description, m_helpFile;
    DWORD m_helpContext = 0;
};

// The calling thread's error object, released when the thread ends.
struct ThreadErrorObject {
    IErrorInfo* info = nullptr;
    ~ThreadErrorObject() {
        if (info)
            info->Release();
    }
};
// Each thread has its own slot. Its destructor releases the last stored object when the thread
// exits.
thread_local ThreadErrorObject t_error;

} // namespace

extern "C" {

HRESULT WINAPI SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0)
        return E_INVALIDARG;
    // The new object is AddRef'd before the old one is released. Setting the same object again
    // therefore never drops its last reference. A null argument clears the slot.
    if (perrinfo)
        perrinfo->AddRef();
    IErrorInfo* previous = t_error.info;
    t_error.info = perrinfo;
    if (previous)
        previous->Release();
    return S_OK;
}

HRESULT WINAPI GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (dwReserved != 0 || !pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = t_error.info;
    t_error.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}

HRESULT WINAPI CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo)
        return E_INVALIDARG;
    *pperrinfo = new (std::nothrow) ErrorObject;
    return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}

} // extern "C"

namespace qvp {

// Returns hr unchanged, even when no error object could be made, so callers can write "return
// ReportError(...)". A null or empty description falls back to the system message for hr.
HRESULT ReportError(HRESULT hr, REFIID iid, const wchar_t* source, const wchar_t* description) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)))
        return hr;
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(source));
    const _com_error error(hr);
    create->SetDescription(
        const_cast<LPOLESTR>(description && *description ? description : error.ErrorMessage()));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        // The count goes from 1 after creation to 2 after QueryInterface, 3 after SetErrorInfo,
        // then back to 1 after the two releases. From then on, only the thread slot holds the
        // object.
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return hr;
}

} // namespace qvp
