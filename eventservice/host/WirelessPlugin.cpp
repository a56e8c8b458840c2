// Brenlow's wireless command objects as a plug-in of the framework's command object: the framework loads the
// module and calls the exported factory, and hands it the "Wireless.*" keys by name; each key is run, with
// its command number, on a new object of the command object whose table defines it: the wireless command
// object's own keys on `CWireless`, "Wireless.DeviceInfoPlus" on `WirelessPlusGPS`, the device-manager keys
// on `WirelessPlusDM`. So a key never runs the device-manager walk of a command object that does not define
// it. "Wireless.GPS.Present" runs on `WirelessPlusGPS`, whose GPS search it needs.
#include "WirelessPlusDM.h"

#include <atlcom.h>
#include <vosk/VoskCommand.h>
#include <windows.h>

#include <memory>
#include <new>
#include <optional>

namespace {

using QVVOSK::Common::CWireless;
using QVVOSK::Common::VoskCommandEntry;
using QVVOSK::Common::VoskCommandTable;
using QVVOSK::Common::WirelessPlusDM;
using QVVOSK::Common::WirelessPlusGPS;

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

// A key's command and the command object that defines it.
struct Route {
    enum Object { Wireless, Gps, DeviceManager } object;
    DWORD command;
};

// The keys of the three command objects, in the order their tables grew: a key is routed to the first
// object whose table names it.
class Routes final {
public:
    std::optional<Route> ForGet(const std::wstring& key) const {
        std::optional<Route> route = Find([&](const auto& tables) { return tables.FindGet(key); });
        // Whether a GPS radio is present counts the device manager's GPS receivers too, which only the GPS
        // command object looks for: the key runs there, as "Wireless.DeviceInfoPlus" does, so the two agree.
        if (route && route->command == QVVOSK::Common::kWirelessGpsPresent)
            route->object = Route::Gps;
        return route;
    }
    std::optional<Route> ForSet(const std::wstring& key) const {
        return Find([&](const auto& tables) { return tables.FindSet(key); });
    }

    // A new command object of the route's kind for one call; null when it cannot be made.
    static std::unique_ptr<CWireless> Make(Route::Object object) {
        try {
            switch (object) {
            case Route::Wireless:
                return std::make_unique<CWireless>();
            case Route::Gps:
                return std::make_unique<WirelessPlusGPS>();
            case Route::DeviceManager:
                return std::make_unique<WirelessPlusDM>();
            }
        } catch (const std::bad_alloc&) {
        }
        return nullptr;
    }

private:
    template <class Lookup> std::optional<Route> Find(Lookup lookup) const {
        if (const VoskCommandEntry* entry = lookup(m_wireless))
            return Route{Route::Wireless, entry->dwCommand};
        if (const VoskCommandEntry* entry = lookup(m_gps))
            return Route{Route::Gps, entry->dwCommand};
        if (const VoskCommandEntry* entry = lookup(m_deviceManager))
            return Route{Route::DeviceManager, entry->dwCommand};
        return std::nullopt;
    }

    TablesOf<CWireless> m_wireless;
    TablesOf<WirelessPlusGPS> m_gps;
    TablesOf<WirelessPlusDM> m_deviceManager;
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
        const std::optional<Route> route = m_routes.ForGet(std::wstring(key, ::SysStringLen(key)));
        if (!route)
            return DISP_E_UNKNOWNNAME;
        std::unique_ptr<CWireless> commands = Routes::Make(route->object);
        return commands ? commands->Get(route->command, value) : E_OUTOFMEMORY;
    }

    HRESULT STDMETHODCALLTYPE raw_Set(BSTR key, VARIANT value) override {
        if (!key)
            return E_INVALIDARG;
        const std::optional<Route> route = m_routes.ForSet(std::wstring(key, ::SysStringLen(key)));
        if (!route)
            return DISP_E_UNKNOWNNAME;
        std::unique_ptr<CWireless> commands = Routes::Make(route->object);
        return commands ? commands->Set(route->command, &value) : E_OUTOFMEMORY;
    }

private:
    Routes m_routes;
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
