// Brenlow's wireless command object as a plug-in of the framework's command object: the framework loads the
// module and calls the exported factory, and hands it the "Wireless.*" keys by name; each is looked up in the
// command tables of the wireless command object and run with its command number.
#include "WirelessPlusDM.h"

#include <atlcom.h>
#include <vosk/VoskCommand.h>
#include <windows.h>

#include <memory>
#include <new>

namespace {

using QVVOSK::Common::CWireless;
using QVVOSK::Common::VoskCommandEntry;
using QVVOSK::Common::VoskCommandTable;
using QVVOSK::Common::WirelessPlusDM;

// A command object's tables looked up by key.
template <class Commands> class TablesOf final : public Commands {
public:
    const VoskCommandEntry* FindGet(const std::wstring& key) const { return Find(this->m_pGetTable, key); }
    const VoskCommandEntry* FindSet(const std::wstring& key) const { return Find(this->m_pSetTable, key); }

private:
    static const VoskCommandEntry* Find(const VoskCommandTable* table, const std::wstring& key) {
        if (!table)
            return nullptr;
        auto it = table->find(key);
        return it == table->end() ? nullptr : &it->second;
    }
};

// The wireless command object's keys: its own, then those of the wireless base object, whose commands it
// runs as well.
class WirelessByKey final {
public:
    const VoskCommandEntry* FindGet(const std::wstring& key) const {
        const VoskCommandEntry* entry = m_wireless.FindGet(key);
        return entry ? entry : m_base.FindGet(key);
    }
    const VoskCommandEntry* FindSet(const std::wstring& key) const {
        const VoskCommandEntry* entry = m_wireless.FindSet(key);
        return entry ? entry : m_base.FindSet(key);
    }
    WirelessPlusDM& Commands() { return m_wireless; }

private:
    TablesOf<WirelessPlusDM> m_wireless;
    TablesOf<CWireless> m_base;
};

class ATL_NO_VTABLE WirelessPlugin : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                     public IVoskCommand {
public:
    BEGIN_COM_MAP(WirelessPlugin)
    COM_INTERFACE_ENTRY_IID(IID_IVoskCommand, IVoskCommand)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE raw_Get(BSTR key, VARIANT* value) override {
        if (!value)
            return E_POINTER;
        ::VariantInit(value);
        if (!key)
            return E_INVALIDARG;
        const VoskCommandEntry* entry = m_wireless.FindGet(std::wstring(key, ::SysStringLen(key)));
        return entry ? m_wireless.Commands().Get(entry->dwCommand, value) : DISP_E_UNKNOWNNAME;
    }

    HRESULT STDMETHODCALLTYPE raw_Set(BSTR key, VARIANT value) override {
        if (!key)
            return E_INVALIDARG;
        const VoskCommandEntry* entry = m_wireless.FindSet(std::wstring(key, ::SysStringLen(key)));
        return entry ? m_wireless.Commands().Set(entry->dwCommand, &value) : DISP_E_UNKNOWNNAME;
    }

private:
    WirelessByKey m_wireless;
};

} // namespace

// The factory the framework's plug-in registration names.
extern "C" HRESULT WINAPI VoskCreateWirelessCommand(IVoskCommand** plugin) {
    if (!plugin)
        return E_POINTER;
    *plugin = nullptr;
    ATL::CComObject<WirelessPlugin>* object = nullptr;
    try {
        const HRESULT hr = ATL::CComObject<WirelessPlugin>::CreateInstance(&object);
        if (FAILED(hr))
            return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    *plugin = object;
    return S_OK;
}
