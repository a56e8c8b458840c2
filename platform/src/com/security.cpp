// Process-wide COM security, proxy blankets and the task memory allocator.
#include "com/runtime.h"
#include "process/context.h"
#include "security/descriptor.h"

#include <sim/com.h>
#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <cstdlib>
#include <mutex>

namespace {

// Proxy blankets from every process of the machine go into one shared list, in call order, until
// the machine resets.
struct SecurityState {
    std::mutex lock;
    std::vector<sim::ProxyBlanket> blankets;
};

SecurityState& State() {
    // The state is never destroyed, so it stays valid for calls made during static destruction.
    static SecurityState* state = new SecurityState;
    return *state;
}

// The COM security of one process: set once.
struct ProcessSecurity {
    std::mutex lock;
    std::optional<sim::ComSecurity> settings;
};

// Id 0 or the caller's own id gives the calling process's state. A live process found by id gives
// its own. Otherwise the id is checked again inside the first process's scope: it answers that
// process's state only if the id is the first process's, else null.
std::shared_ptr<ProcessSecurity> SecurityOf(std::uint32_t processId) {
    if (processId == 0 || processId == sim::CurrentProcessId())
        return qvp::ProcessLocal<ProcessSecurity>();
    auto process = qvp::FindProcess(processId);
    if (process)
        return process->Local<ProcessSecurity>();
    qvp::FirstProcessScope first;
    return processId == sim::CurrentProcessId() ? qvp::ProcessLocal<ProcessSecurity>() : nullptr;
}

const bool g_registered = [] {
    // At machine reset the blankets are cleared and the first process's settings are dropped, so
    // CoInitializeSecurity can succeed there again.
    sim::detail::OnMachineReset([] {
        {
            SecurityState& s = State();
            std::lock_guard guard(s.lock);
            s.blankets.clear();
        }
        qvp::FirstProcessScope first;
        auto security = qvp::ProcessLocal<ProcessSecurity>();
        std::lock_guard guard(security->lock);
        security->settings.reset();
    });
    return true;
}();

} // namespace

namespace sim {

std::optional<ComSecurity> ComSecuritySettings() {
    // Id 0 maps to the calling process in SecurityOf.
    return ComSecuritySettings(0);
}

std::optional<ComSecurity> ComSecuritySettings(std::uint32_t processId) {
    auto security = SecurityOf(processId);
    if (!security)
        return std::nullopt;
    std::lock_guard guard(security->lock);
    return security->settings;
}

std::vector<ProxyBlanket> ProxyBlanketCalls() {
    SecurityState& s = State();
    std::lock_guard guard(s.lock);
    return s.blankets;
}

} // namespace sim

extern "C" {

// Checks run in order: injected fault, COM initialised, argument checks, then once-only storage. A
// cAuthSvc of -1 is accepted.
HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc,
                                    SOLE_AUTHENTICATION_SERVICE*, void*, DWORD dwAuthnLevel, DWORD dwImpLevel,
                                    void*, DWORD dwCapabilities, void*) {
    if (auto code = sim::detail::Fault("CoInitializeSecurity"))
        return static_cast<HRESULT>(*code);
    if (!qvp::ComCallAllowed())
        return CO_E_NOTINITIALIZED;
    if (cAuthSvc < -1)
        return E_INVALIDARG;
    if (pSecDesc && !qvp::ValidSecurityDescriptor(pSecDesc))
        return E_INVALIDARG;
    auto security = qvp::ProcessLocal<ProcessSecurity>();
    std::lock_guard guard(security->lock);
    // The check and the store happen under one lock, so of two racing calls exactly one stores and
    // the other gets RPC_E_TOO_LATE. A later call with different arguments leaves the first
    // settings in place.
    if (security->settings)
        return RPC_E_TOO_LATE;
    sim::ComSecurity settings{pSecDesc != nullptr, dwAuthnLevel, dwImpLevel, dwCapabilities, false, {}};
    if (pSecDesc) {
        // The SE_DACL_PRESENT bit is read from the descriptor's control word.
        settings.daclPresent =
            (static_cast<const SECURITY_DESCRIPTOR*>(pSecDesc)->Control & SE_DACL_PRESENT) != 0;
        settings.dacl = qvp::DaclEntries(pSecDesc);
    }
    security->settings = std::move(settings);
    return S_OK;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR*,
                                 DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE,
                                 DWORD dwCapabilities) {
    if (auto code = sim::detail::Fault("CoSetProxyBlanket"))
        return static_cast<HRESULT>(*code);
    if (!pProxy)
        return E_INVALIDARG;
    SecurityState& s = State();
    std::lock_guard guard(s.lock);
    // Every call is appended, even a repeat for the same pointer.
    s.blankets.push_back(
        sim::ProxyBlanket{pProxy, dwAuthnSvc, dwAuthzSvc, dwAuthnLevel, dwImpLevel, dwCapabilities});
    return S_OK;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
    // A zero-byte request still gets a 1-byte block, so success always answers non-null.
    return std::malloc(cb ? cb : 1);
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    // A null pointer with size 0 falls through and allocates 1 byte, as CoTaskMemAlloc(0) does.
    if (pv && cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb ? cb : 1);
}

void WINAPI CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

} // extern "C"
