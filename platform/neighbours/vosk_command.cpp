// Stand-in of the framework's command object: a table of values by dotted key, shared by every object of
// the machine, with a record of the Sets.
#include "com/class_table.h"
#include "com/object_base.h"
#include "com/runtime.h"
#include "registry/hive.h"

#include <sim/display.h>
#include <sim/faults.h>
#include <sim/framework.h>
#include <sim/machine.h>
#include <sim/registry.h>
#include <vosk/VoskCommand.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace {

// Written as the CLSID into both registration keys and the new-machine registry values.
constexpr const wchar_t* kClsidText = L"{931CEBEA-D6CC-437B-A514-393DC314B9B5}";

// Declared ahead of Framework because its constructor fills the table.
void FillDefaults(std::map<std::wstring, _variant_t>& values);

// A machine has the framework installed with its table filled from the start: a process that sets up no
// machine (a program started on a machine folder) sees it as one that does.
struct Framework {
    Framework() { FillDefaults(values); }

    std::mutex lock;
    // False makes Create answer REGDB_E_CLASSNOTREG; objects already created keep working.
    bool installed = true;
    bool edidFollowsPanel = true; // "EDID.Data" answers the panel's EDID until set or removed
    // Owned copies. Each Get hands the caller its own deep copy through VariantCopy.
    std::map<std::wstring, _variant_t> values;
    std::map<std::wstring, std::function<_variant_t()>> sources; // keys whose value is made at each Get
    // One entry per successful Set, including Sets that a plug-in served.
    std::vector<sim::FrameworkSet> sets;
    // Counts VoskCommandObject instances alive; a machine reset does not change it.
    std::atomic<long> live{0};
};

Framework& TheFramework() {
    // The framework is never deleted, so COM objects released late still find it.
    static Framework* f = new Framework;
    return *f;
}

_variant_t Bool(bool b) {
    _variant_t v;
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

_variant_t Int(LONG n) {
    _variant_t v;
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

_variant_t Text(const wchar_t* s) {
    _variant_t v;
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(s);
    return v;
}

// Builds a one-dimensional byte SAFEARRAY with lower bound 0. If the array cannot be created the
// result stays VT_EMPTY, and an empty vector gives a zero-length array.
_variant_t Bytes(const std::vector<unsigned char>& bytes) {
    _variant_t v;
    SAFEARRAY* sa = ::SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!sa)
        return v;
    void* data = nullptr;
    if (SUCCEEDED(::SafeArrayAccessData(sa, &data))) {
        if (!bytes.empty())
            std::memcpy(data, bytes.data(), bytes.size());
        ::SafeArrayUnaccessData(sa);
    }
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = sa;
    return v;
}

// The table is cleared first, so a reset also drops keys that tests added.
void FillDefaults(std::map<std::wstring, _variant_t>& values) {
    values.clear();
    values[L"Platform.IsTablet"] = Bool(true);
    values[L"Platform.MachineID"] = Text(L"QV-TX2");
    values[L"SmartAdapter.Supported"] = Bool(true);
    values[L"SmartAdapter.Status"] = Int(2);
    values[L"Docked.State"] = Int(0);
    values[L"HotKeys.LastHotKey"] = Int(0);
    values[L"HotKeys.LastButton"] = Int(0);
    values[L"Feature.IsWirelessRFKillLEDBySW.Supported"] = Bool(true);
    values[L"Wireless.GlobalChanged.2.0"] = Text(L"");
}

// Installing writes the default values ProgID\CLSID and CLSID\{...}\ProgID, which point at each
// other. Uninstalling deletes both keys with everything under them.
void WriteRegistration(bool installed) {
    std::wstring progId = std::wstring(L"HKCR\\") + kVoskCommandProgID;
    std::wstring clsid = std::wstring(L"HKCR\\CLSID\\") + kClsidText;
    if (installed) {
        sim::SetRegistryString(progId + L"\\CLSID", L"", kClsidText);
        sim::SetRegistryString(clsid + L"\\ProgID", L"", kVoskCommandProgID);
    } else {
        sim::DeleteRegistryKey(progId);
        sim::DeleteRegistryKey(clsid);
    }
}

// "EDID.Data" follows the machine's panel unless a test set it.
_variant_t Lookup(Framework& f, const std::wstring& key, bool& found) {
    // A stored value always wins. Only a missing "EDID.Data" falls back to the panel, and an empty
    // panel EDID counts as not found.
    auto it = f.values.find(key);
    found = it != f.values.end();
    if (found)
        return it->second;
    if (key == L"EDID.Data" && f.edidFollowsPanel) {
        auto edid = sim::InternalPanelEdid();
        found = !edid.empty();
        return found ? Bytes(edid) : _variant_t();
    }
    // Any other missing key reports found=false with a VT_EMPTY value.
    return _variant_t();
}

// Reads a text value of a plug-in's registration; empty when there is none.
std::wstring PluginValue(const std::wstring& family, const wchar_t* name) {
    const std::wstring key = std::wstring(kVoskPluginsKey) + L"\\" + family;
    WCHAR text[MAX_PATH] = {};
    // RegGetValueW takes the size in bytes. A value longer than the buffer makes the call fail,
    // and the plug-in is then treated as having no such value.
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS)
        return {};
    return text;
}

// Hands a key to the plug-in of its family. S_FALSE when no plug-in is registered for the family or the
// plug-in does not serve the key (the command object answers from its own values then); the loader's error
// when the registered module or its factory cannot be found.
HRESULT WithPlugin(const std::wstring& key, const std::function<HRESULT(IVoskCommand*)>& call) {
    // The family is the text before the first dot, so "Platform.IsTablet" asks the "Platform"
    // plug-in. A key with no dot, or one that starts with a dot, stays with the local table.
    const auto dot = key.find(L'.');
    if (dot == std::wstring::npos || dot == 0)
        return S_FALSE;
    const std::wstring family = key.substr(0, dot);
    const std::wstring module = PluginValue(family, kVoskPluginModuleValue);
    const std::wstring factory = PluginValue(family, kVoskPluginFactoryValue);
    // A factory without a module is a load error rather than "no plug-in". A module without a
    // factory is loaded, then fails with ERROR_PROC_NOT_FOUND.
    if (module.empty() && factory.empty())
        return S_FALSE;
    if (module.empty())
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // A loaded plug-in stays loaded for the life of the process.
    HMODULE handle = ::LoadLibraryW(module.c_str());
    if (!handle) {
        const DWORD error = ::GetLastError();
        // Falls back to ERROR_MOD_NOT_FOUND when the loader leaves no error, so the result is
        // never a success code.
        return HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND);
    }
    // Each character is narrowed by truncation, so only ASCII factory names can match an export.
    const std::string exportName(factory.begin(), factory.end());
    auto create = factory.empty() ? nullptr
                                  : reinterpret_cast<PFN_VOSK_CREATE_PLUGIN>(reinterpret_cast<void*>(
                                        ::GetProcAddress(handle, exportName.c_str())));
    if (!create)
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    IVoskCommand* plugin = nullptr;
    HRESULT hr = create(&plugin);
    if (FAILED(hr))
        return hr;
    if (!plugin)
        return E_POINTER;
    // A fresh plug-in object is made for every call and released right after it.
    hr = call(plugin);
    plugin->Release();
    // A plug-in that does not know the key hands it back to the local table.
    return hr == DISP_E_UNKNOWNNAME ? S_FALSE : hr;
}

class VoskCommandObject final : public qvp::ComObjectBase<IVoskCommand, ISupportErrorInfo> {
public:
    VoskCommandObject() { TheFramework().live.fetch_add(1); }
    ~VoskCommandObject() { TheFramework().live.fetch_sub(1); }

    // Error info is offered only for IVoskCommand.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return riid == IID_IVoskCommand ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE raw_Get(BSTR key, VARIANT* value) override {
        ::SetErrorInfo(0, nullptr);
        if (auto code = sim::detail::Fault("VoskCommand.Get"))
            return qvp::ReportError(static_cast<HRESULT>(*code), IID_IVoskCommand, L"VoskCommand");
        if (!value)
            return E_POINTER;
        ::VariantInit(value);
        if (!key)
            return E_INVALIDARG;
        Framework& f = TheFramework();
        std::wstring name(key, ::SysStringLen(key));
        // The order is plug-in, then value source, then stored table; anything but S_FALSE from
        // the plug-in is final.
        if (HRESULT hr = WithPlugin(name, [&](IVoskCommand* plugin) { return plugin->raw_Get(key, value); });
            hr != S_FALSE)
            return hr;
        std::unique_lock guard(f.lock);
        if (auto source = f.sources.find(name); source != f.sources.end()) {
            // The function is copied, so it stays valid after unlocking even if the source is
            // replaced meanwhile.
            auto make = source->second;
            guard.unlock(); // the source may look at the machine
            _variant_t v = make();
            return ::VariantCopy(value, &v);
        }
        bool found = false;
        _variant_t v = Lookup(f, name, found);
        // Example: Get("Foo.Bar") with no value fails with E_INVALIDARG and the description "The
        // key Foo.Bar has no value."
        if (!found)
            return qvp::ReportError(E_INVALIDARG, IID_IVoskCommand, L"VoskCommand",
                                    (L"The key " + name + L" has no value.").c_str());
        return ::VariantCopy(value, &v);
    }

    HRESULT STDMETHODCALLTYPE raw_Set(BSTR key, VARIANT value) override {
        ::SetErrorInfo(0, nullptr);
        if (auto code = sim::detail::Fault("VoskCommand.Set"))
            return qvp::ReportError(static_cast<HRESULT>(*code), IID_IVoskCommand, L"VoskCommand");
        // Set rejects an empty key outright, while Get lets it through to the not-found error.
        if (!key || !::SysStringLen(key))
            return E_INVALIDARG;
        Framework& f = TheFramework();
        std::wstring name(key, ::SysStringLen(key));
        if (HRESULT hr = WithPlugin(name, [&](IVoskCommand* plugin) { return plugin->raw_Set(key, value); });
            hr != S_FALSE) {
            // A plug-in Set is recorded only when it succeeds, and it never changes the local
            // table.
            if (SUCCEEDED(hr)) {
                std::lock_guard guard(f.lock);
                f.sets.push_back(sim::FrameworkSet{name, _variant_t(value), sim::detail::StampRecord()});
            }
            return hr;
        }
        std::lock_guard guard(f.lock);
        // The source for this key is not removed, so a key with a source still answers Get from
        // the source.
        f.values[name] = _variant_t(value);
        f.sets.push_back(sim::FrameworkSet{name, _variant_t(value), sim::detail::StampRecord()});
        return S_OK;
    }
};

HRESULT Create(REFIID riid, void** ppv) {
    *ppv = nullptr;
    if (auto code = sim::detail::Fault("VoskCommand.Create"))
        return static_cast<HRESULT>(*code);
    {
        Framework& f = TheFramework();
        std::lock_guard guard(f.lock);
        if (!f.installed)
            return REGDB_E_CLASSNOTREG;
    }
    return qvp::AnswerAs(new VoskCommandObject, riid, ppv);
}

// The ProgID and the class registration as a new machine's registry has them.
void AddRegistrationToNewMachines() {
    // Bytes include the terminating NUL, as REG_SZ data carries it.
    auto text = [](const std::wstring& t) {
        const auto* bytes = reinterpret_cast<const BYTE*>(t.c_str());
        return std::vector<BYTE>(bytes, bytes + (t.size() + 1) * sizeof(WCHAR));
    };
    const std::wstring root = qvp::reg::kMachineRoot;
    qvp::reg::AddNewMachineValue({root, L"SOFTWARE", L"Classes", kVoskCommandProgID, L"CLSID"},
                                 {L"", REG_SZ, text(kClsidText)});
    qvp::reg::AddNewMachineValue({root, L"SOFTWARE", L"Classes", L"CLSID", kClsidText, L"ProgID"},
                                 {L"", REG_SZ, text(kVoskCommandProgID)});
}

const bool g_registered = [] {
    (void)sim::OpenRegistryKeyCount(); // the registry starts afresh before the framework registers in it
    AddRegistrationToNewMachines();
    qvp::RegisterPlatformClass(CLSID_VoskCommand, Create);
    // Restores installation, panel-following EDID, default values, no sources and no Sets, then
    // rewrites the registration. Loaded plug-ins and the live count are left alone.
    sim::detail::OnMachineReset([] {
        Framework& f = TheFramework();
        {
            std::lock_guard guard(f.lock);
            f.installed = true;
            f.edidFollowsPanel = true;
            FillDefaults(f.values);
            f.sources.clear();
            f.sets.clear();
        }
        WriteRegistration(true);
    });
    return true;
}();

} // namespace

namespace sim {

// The flag changes before the registry, and only new Creates see it.
void SetFrameworkInstalled(bool installed) {
    Framework& f = TheFramework();
    {
        std::lock_guard guard(f.lock);
        f.installed = installed;
    }
    WriteRegistration(installed);
}

// Dropping the key's source makes the stored value the one Get returns.
void SetFrameworkValue(std::wstring_view key, const _variant_t& value) {
    Framework& f = TheFramework();
    std::lock_guard guard(f.lock);
    f.values[std::wstring(key)] = value;
    f.sources.erase(std::wstring(key));
}

void SetFrameworkValueSource(std::wstring_view key, std::function<_variant_t()> source) {
    Framework& f = TheFramework();
    std::lock_guard guard(f.lock);
    if (source)
        f.sources[std::wstring(key)] = std::move(source);
    else
        f.sources.erase(std::wstring(key));
}

void SetFrameworkBytes(std::wstring_view key, const std::vector<unsigned char>& bytes) {
    SetFrameworkValue(key, Bytes(bytes));
}

// Removing "EDID.Data" also stops it following the panel, so it has no value until it is set again
// or the machine resets.
void RemoveFrameworkValue(std::wstring_view key) {
    Framework& f = TheFramework();
    std::lock_guard guard(f.lock);
    f.values.erase(std::wstring(key));
    f.sources.erase(std::wstring(key));
    if (key == L"EDID.Data")
        f.edidFollowsPanel = false;
}

// Reads only the stored table and the panel EDID, skipping sources and plug-ins; a missing key
// gives VT_EMPTY.
_variant_t FrameworkValue(std::wstring_view key) {
    Framework& f = TheFramework();
    std::lock_guard guard(f.lock);
    bool found = false;
    return Lookup(f, std::wstring(key), found);
}

// Returns a copy, so the caller can read it while Sets continue.
std::vector<FrameworkSet> FrameworkSets() {
    Framework& f = TheFramework();
    std::lock_guard guard(f.lock);
    return f.sets;
}

long LiveFrameworkObjects() {
    return TheFramework().live.load();
}

} // namespace sim
