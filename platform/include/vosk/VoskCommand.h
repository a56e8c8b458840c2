// The framework's command object "dedezuv.VoskCommand": gets and sets machine values by dotted keys
// ("EDID.Data", "Platform.IsTablet", "HotKeys.LastHotKey" ...). As with an imported type library, the
// interface's own slots are raw_Get and raw_Set; Get and Set wrap them and raise a _com_error with the
// failing HRESULT and the error object the component left for it.
#pragma once

#include <comdef.h>
#include <oaidl.h>
#include <qvuuid.h>
#include <unknwn.h>

struct IVoskCommand : public IUnknown {
    // slot 3: the value of a key.
    virtual HRESULT STDMETHODCALLTYPE raw_Get(BSTR key, VARIANT* value) = 0;
    // slot 4: sets a key's value.
    virtual HRESULT STDMETHODCALLTYPE raw_Set(BSTR key, VARIANT value) = 0;

    _variant_t Get(const _bstr_t& key);
    HRESULT Set(const _bstr_t& key, const _variant_t& value);
};
QV_UUID(IVoskCommand, "24216CA6-7E21-46CC-AAFC-DC87DFB7E03E");

struct VoskCommand; // the class
QV_UUID(VoskCommand, "931CEBEA-D6CC-437B-A514-393DC314B9B5");

inline constexpr IID IID_IVoskCommand = __uuidof(IVoskCommand);
inline constexpr CLSID CLSID_VoskCommand = __uuidof(VoskCommand);
inline constexpr const wchar_t* kVoskCommandProgID = L"dedezuv.VoskCommand";

inline _variant_t IVoskCommand::Get(const _bstr_t& key) {
    VARIANT value;
    ::VariantInit(&value);
    HRESULT hr = raw_Get(key, &value);
    if (FAILED(hr))
        _com_issue_errorex(hr, this, __uuidof(IVoskCommand));
    return _variant_t(value, false);
}

inline HRESULT IVoskCommand::Set(const _bstr_t& key, const _variant_t& value) {
    HRESULT hr = raw_Set(key, value);
    if (FAILED(hr))
        _com_issue_errorex(hr, this, __uuidof(IVoskCommand));
    return hr;
}

_COM_SMARTPTR_TYPEDEF(IVoskCommand, __uuidof(IVoskCommand));

// Command plug-ins: the command object serves the keys of a family ("Wireless" for "Wireless.*") through the
// plug-in registered under HKLM "SOFTWARE\dedezuv\Vosk\Plugins\<family>": the value "Module" names the module
// and "Factory" its exported factory, which answers a command object of the family. A plug-in answers
// DISP_E_UNKNOWNNAME for a key it does not serve; the command object then answers from its own values.
using PFN_VOSK_CREATE_PLUGIN = HRESULT(WINAPI*)(IVoskCommand** plugin);
inline constexpr const wchar_t* kVoskPluginsKey = L"SOFTWARE\\dedezuv\\Vosk\\Plugins";
inline constexpr const wchar_t* kVoskPluginModuleValue = L"Module";
inline constexpr const wchar_t* kVoskPluginFactoryValue = L"Factory";
