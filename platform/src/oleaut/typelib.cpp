// Type libraries: a module's TYPELIB resource 1 loaded as ITypeLib, and its registration under
// HKCR\TypeLib and HKCR\Interface.
#include "com/object_base.h"
#include "text/casing.h"
#include "text/guid_text.h"
#include "text/utf8.h"

#include <libloaderapi.h>
#include <libloaderresources.h>
#include <oleauto.h>
#include <qvguid.h>
#include <winreg.h>

#include <sstream>
#include <string>
#include <vector>

// The platform's own access to what a loaded library describes.
struct QvTypeLibDescription : public IUnknown {
    struct Interface {
        GUID iid;
        std::wstring name;
        bool dispatchOnly;
    };
    virtual const std::vector<Interface>& Interfaces() = 0;
};
QV_UUID(QvTypeLibDescription, "6E1C2B8A-3F0D-4B5C-9E21-7A3D5C4B2F10");

namespace {

// The automation marshaler: the proxy of automation and dual interfaces, and of dispatch interfaces.
constexpr const wchar_t* kOleAutomationProxy = L"{00020424-0000-0000-C000-000000000046}";
constexpr const wchar_t* kDispatchProxy = L"{00020420-0000-0000-C000-000000000046}";

class TypeLib final : public qvp::ComObjectBase<ITypeLib, QvTypeLibDescription> {
public:
    UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(m_interfaces.size()); }
    HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) override {
        if (!ppTLibAttr)
            return E_INVALIDARG;
        *ppTLibAttr = new TLIBATTR(m_attr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override {
        if (index < -1 || index >= static_cast<INT>(m_interfaces.size()))
            return TYPE_E_ELEMENTNOTFOUND;
        if (pBstrName)
            *pBstrName = SysAllocString(index == -1 ? m_name.c_str() : m_interfaces[index].name.c_str());
        if (pBstrDocString)
            *pBstrDocString = index == -1 ? SysAllocString(m_helpString.c_str()) : nullptr;
        if (pdwHelpContext)
            *pdwHelpContext = 0;
        if (pBstrHelpFile)
            *pBstrHelpFile = nullptr;
        return S_OK;
    }
    void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }
    const std::vector<Interface>& Interfaces() override { return m_interfaces; }

    // Reads the library's text; false when it is not well formed.
    bool Parse(const std::wstring& text) {
        std::wistringstream lines(text);
        std::wstring line;
        bool haveLibrary = false;
        while (std::getline(lines, line)) {
            std::wistringstream words(line);
            std::wstring kind, guid;
            if (!(words >> kind))
                continue;
            if (!(words >> guid))
                return false;
            GUID id{};
            if (FAILED(CLSIDFromString(guid.c_str(), &id)))
                return false;
            if (kind == L"library") {
                std::wstring version;
                if (!(words >> version))
                    return false;
                size_t dot = version.find(L'.');
                if (dot == std::wstring::npos)
                    return false;
                m_attr.guid = id;
                m_attr.lcid = 0;
                m_attr.syskind = SYS_WIN32;
                m_attr.wMajorVerNum = static_cast<WORD>(std::stoul(version.substr(0, dot)));
                m_attr.wMinorVerNum = static_cast<WORD>(std::stoul(version.substr(dot + 1)));
                m_attr.wLibFlags = 0;
                std::wstring rest;
                std::getline(words, rest);
                size_t open = rest.find(L'"'), close = rest.rfind(L'"');
                if (open == std::wstring::npos || close == open)
                    return false;
                m_helpString = rest.substr(open + 1, close - open - 1);
                haveLibrary = true;
            } else if (kind == L"interface" || kind == L"dispinterface") {
                std::wstring name;
                if (!(words >> name))
                    return false;
                m_interfaces.push_back({id, name, kind == L"dispinterface"});
            } else {
                return false;
            }
        }
        return haveLibrary;
    }
    std::wstring m_name;

private:
    TLIBATTR m_attr{};
    std::wstring m_helpString;
    std::vector<Interface> m_interfaces;
};

std::wstring VersionText(WORD major, WORD minor) {
    WCHAR text[16] = {};
    swprintf(text, 16, L"%x.%x", major, minor);
    return text;
}

LSTATUS SetDefault(HKEY parent, const std::wstring& subkey, const std::wstring& value,
                   const wchar_t* valueName = nullptr) {
    HKEY key = nullptr;
    LSTATUS status =
        RegCreateKeyExW(parent, subkey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status;
}

HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

} // namespace

extern "C" {

HRESULT WINAPI LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
    if (!szFile || !pptlib)
        return E_INVALIDARG;
    *pptlib = nullptr;
    HMODULE module = GetModuleHandleW(szFile);
    HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(1), L"TYPELIB") : nullptr;
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!bytes)
        return TYPE_E_CANTLOADLIBRARY;
    auto* lib = new TypeLib; // one reference, the caller's
    std::wstring path = szFile;
    size_t slash = path.find_last_of(L"\\/");
    std::wstring base = slash == std::wstring::npos ? path : path.substr(slash + 1);
    lib->m_name = base.substr(0, base.rfind(L'.'));
    if (!lib->Parse(qvp::utf8::ToWide(std::string_view(bytes, SizeofResource(module, found))))) {
        lib->Release();
        return TYPE_E_CANTLOADLIBRARY;
    }
    *pptlib = lib;
    return S_OK;
}

HRESULT WINAPI RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
    if (!ptlib || !szFullPath)
        return E_INVALIDARG;
    QvTypeLibDescription* description = nullptr;
    if (FAILED(ptlib->QueryInterface(__uuidof(QvTypeLibDescription), reinterpret_cast<void**>(&description))))
        return E_INVALIDARG;
    TLIBATTR* attr = nullptr;
    HRESULT hr = ptlib->GetLibAttr(&attr);
    BSTR helpString = nullptr;
    if (SUCCEEDED(hr))
        hr = ptlib->GetDocumentation(-1, nullptr, &helpString, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        const std::wstring libid = qvp::GuidText(attr->guid);
        const std::wstring version = VersionText(attr->wMajorVerNum, attr->wMinorVerNum);
        const std::wstring libKey = L"TypeLib\\" + libid + L"\\" + version;
        hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, libKey, helpString ? helpString : L""));
        if (SUCCEEDED(hr))
            hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, libKey + L"\\0\\win32", szFullPath));
        if (SUCCEEDED(hr))
            hr = FromStatus(
                SetDefault(HKEY_CLASSES_ROOT, libKey + L"\\FLAGS", std::to_wstring(attr->wLibFlags)));
        if (SUCCEEDED(hr)) {
            std::wstring helpDir = szHelpDir ? szHelpDir : L"";
            if (!szHelpDir) {
                std::wstring path = szFullPath;
                size_t slash = path.find_last_of(L'\\');
                helpDir = slash == std::wstring::npos ? L"" : path.substr(0, slash);
            }
            hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, libKey + L"\\HELPDIR", helpDir));
        }
        for (const auto& itf : description->Interfaces()) {
            if (FAILED(hr))
                break;
            const std::wstring key = L"Interface\\" + qvp::GuidText(itf.iid);
            hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, key, itf.name));
            if (SUCCEEDED(hr))
                hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid32",
                                           itf.dispatchOnly ? kDispatchProxy : kOleAutomationProxy));
            if (SUCCEEDED(hr))
                hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, key + L"\\TypeLib", libid));
            if (SUCCEEDED(hr))
                hr = FromStatus(SetDefault(HKEY_CLASSES_ROOT, key + L"\\TypeLib", version, L"Version"));
        }
    }
    SysFreeString(helpString);
    if (attr)
        ptlib->ReleaseTLibAttr(attr);
    description->Release();
    return hr;
}

HRESULT WINAPI UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID, SYSKIND) {
    const std::wstring libid = qvp::GuidText(libID);
    const std::wstring libRoot = L"TypeLib\\" + libid;
    const std::wstring libKey = libRoot + L"\\" + VersionText(wVerMajor, wVerMinor);
    HKEY probe = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, &probe) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    RegCloseKey(probe);
    // The interfaces that name this library.
    HKEY interfaces = nullptr;
    std::vector<std::wstring> owned;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Interface", 0, KEY_READ, &interfaces) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(interfaces, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            WCHAR value[64] = {};
            DWORD size = sizeof(value);
            std::wstring typeLibKey = std::wstring(name) + L"\\TypeLib";
            if (RegGetValueW(interfaces, typeLibKey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) ==
                    ERROR_SUCCESS &&
                qvp::CompareNoCase(value, libid) == 0)
                owned.push_back(name);
        }
        for (const std::wstring& name : owned)
            RegDeleteTreeW(interfaces, name.c_str());
        RegCloseKey(interfaces);
    }
    LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str());
    // The library's key goes with its last version.
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libRoot.c_str(), 0, KEY_READ, &root) == ERROR_SUCCESS) {
        DWORD subkeys = 0;
        RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
        RegCloseKey(root);
        if (subkeys == 0)
            RegDeleteKeyW(HKEY_CLASSES_ROOT, libRoot.c_str());
    }
    return FromStatus(status);
}

} // extern "C"
