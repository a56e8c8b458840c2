// The Global Interface Table: one per process. Interface pointers are direct on this machine, so the
// table keeps the registered pointer and answers its QueryInterface on every thread.
#include "com/class_table.h"
#include "com/object_base.h"
#include "com/runtime.h"

#include <sim/com.h>
#include <sim/faults.h>
#include <sim/machine.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// Each entry holds one reference that the registering QueryInterface took. A lookup adds one more
// for its caller, and revoking or Clear gives the held one back.
class GlobalInterfaceTable final : public IGlobalInterfaceTable {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
            *ppv = static_cast<IGlobalInterfaceTable*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The table lives as long as the process.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid,
                                                        DWORD* pdwCookie) override {
        // The injected fault is checked before the arguments, so a configured fault is returned
        // even for null pointers.
        if (auto code = sim::detail::Fault("RegisterInterfaceInGlobal"))
            return static_cast<HRESULT>(*code);
        if (!pUnk || !pdwCookie)
            return E_INVALIDARG;
        *pdwCookie = 0;
        if (!qvp::ComCallAllowed())
            return CO_E_NOTINITIALIZED;
        IUnknown* held = nullptr;
        // The table keeps the pointer of the asked interface, not pUnk itself. A failed
        // QueryInterface returns its code and leaves the table unchanged.
        HRESULT hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&held));
        if (FAILED(hr))
            return hr;
        std::lock_guard guard(m_lock);
        // Cookies count up from 0x100. When the counter wraps, for example 0xFFFFFFFF is handed
        // out and the next value becomes 0, it is reset to 0x100, so 0 is never a cookie.
        DWORD cookie = m_nextCookie++;
        if (m_nextCookie == 0)
            m_nextCookie = 0x100;
        m_entries[cookie] = held;
        *pdwCookie = cookie;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) override {
        if (!qvp::ComCallAllowed())
            return CO_E_NOTINITIALIZED;
        // Revoking takes the entry out without adding a reference, so the Release below drops the
        // table's own reference. It runs outside the lock.
        IUnknown* held = Hold(dwCookie, true);
        if (!held)
            return E_INVALIDARG;
        held->Release();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) override {
        if (auto code = sim::detail::Fault("GetInterfaceFromGlobal"))
            return static_cast<HRESULT>(*code);
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        if (!qvp::ComCallAllowed())
            return CO_E_NOTINITIALIZED;
        IUnknown* held = Hold(dwCookie, false);
        if (!held)
            return E_INVALIDARG;
        // Hold added a reference; AnswerAs asks for riid and then drops that reference, so the
        // caller ends up with exactly the one that QueryInterface gave.
        return qvp::AnswerAs(held, riid, ppv);
    }

    std::size_t Count() {
        std::lock_guard guard(m_lock);
        return m_entries.size();
    }

    void Clear() {
        std::map<DWORD, IUnknown*> entries;
        {
            std::lock_guard guard(m_lock);
            // The entries are swapped out under the lock and released after it, so a Release that
            // calls back into the table cannot block on m_lock.
            entries.swap(m_entries);
        }
        for (auto& [cookie, held] : entries)
            held->Release();
    }

private:
    // The entry of a cookie with a reference for the caller, taken out of the table when `revoke`; null
    // for an unknown cookie.
    IUnknown* Hold(DWORD cookie, bool revoke) {
        std::lock_guard guard(m_lock);
        auto found = m_entries.find(cookie);
        if (found == m_entries.end())
            return nullptr;
        IUnknown* held = found->second;
        if (revoke)
            m_entries.erase(found);
        else
            held->AddRef();
        return held;
    }

    std::mutex m_lock;
    DWORD m_nextCookie = 0x100;
    std::map<DWORD, IUnknown*> m_entries; // each holds a reference
};

GlobalInterfaceTable& Table() {
    // Created on first use and never destroyed, so every caller reaches the same table.
    static GlobalInterfaceTable* table = new GlobalInterfaceTable;
    return *table;
}

const bool g_registered = [] {
    qvp::RegisterPlatformClass(CLSID_StdGlobalInterfaceTable,
                               [](REFIID riid, void** ppv) { return Table().QueryInterface(riid, ppv); });
    // A machine reset releases every registered pointer and empties the table; the cookie counter
    // is not reset.
    sim::detail::OnMachineReset([] { Table().Clear(); });
    return true;
}();

} // namespace

namespace sim {

std::size_t GitEntryCount() {
    return Table().Count();
}

} // namespace sim
