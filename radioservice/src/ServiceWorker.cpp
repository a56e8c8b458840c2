// The radio service's worker: waits for the event service, asks whether the wireless LED is driven by
// software, aligns the radios and subscribes to the framework's wireless event.
#include "RFKill.h"
#include "TarnwellLog.h"
#include "WirelessService.h"

#include <objbase.h>
#include <qvUniqueHandle.h>
#include <qvWinVersion.h>
#include <winver.h>

#include <memory>
#include <new>
#include <string>

namespace Tarnwell {

namespace {

// Key asked of the framework's command object; the alignment and subscription go ahead only when
// its boolean answer is VARIANT_TRUE.
constexpr const wchar_t* kFeatureKey = L"Feature.IsWirelessRFKillLEDBySW.Supported";

// Gives the description of a COM error as a std::wstring for the log lines. An empty description
// yields an empty string without its characters being read.
std::wstring DescriptionOf(const _com_error& e) {
    _bstr_t description = e.Description();
    return description.length() ? std::wstring(static_cast<const wchar_t*>(description)) : std::wstring();
}

} // namespace

// Start queues this on the thread pool with a heap-allocated shared_ptr. `owner` takes that
// allocation, so the service object and its event handles stay alive until this function returns,
// even when EndWork has stopped waiting for it.
DWORD WINAPI CWirelessService::ServiceWorkerThread(LPVOID parameter) {
    static const char fn[] = "CWirelessService::ServiceWorkerThread";
    // The worker's own hold on the service object, let go as it ends.
    std::unique_ptr<std::shared_ptr<CWirelessService>> owner(
        static_cast<std::shared_ptr<CWirelessService>*>(parameter));
    // The raw pointer is valid while `owner` lives, which is the whole function.
    CWirelessService* service = owner->get();
    {
        // The trace sits in an inner block, so its exit line is written before the end event is
        // set.
        CFunctionTrace trace(fn);
        // Windows 6.2 (Windows 8) and later get no subscription, and the worker ends at once.
        if (Qv::Shared::CompareWindowsVersion(6, 2, 0, VER_GREATER_EQUAL)) {
            TWLOG(Information, fn,
                  L"OS is Win8 or higer.  RFKill only supports on Win7.  No subscription to event.");
        } else {
            // The wait for the event service ends when the service stops.
            bool stopped = false;
            // Each pass asks the service control manager once, then waits up to 1000 ms on the
            // stop event. For example, if the event service starts 2.5 s later, the fourth check
            // sees it running.
            while (!IsVoskServiceRunning()) {
                if (WaitForSingleObject(service->m_stopEvent.Get(), 1000) == WAIT_OBJECT_0) {
                    stopped = true;
                    break;
                }
            }
            // Registration happens only after the event service was seen running, never after a
            // stop.
            if (!stopped)
                RegisterWirelessEventByVosk(service);
        }
    }
    // Signals EndWork that the worker is done. `owner` still holds the object here, so the handle
    // is valid. The hold is dropped as the function returns.
    SetEvent(service->m_workerEnded.Get());
    return 0;
}

// Any failure to open the manager, open the service or query it counts as not running, so the
// worker keeps polling.
bool CWirelessService::IsVoskServiceRunning() {
    static const char fn[] = "CWirelessService::IsVoskServiceRunning";
    CFunctionTrace trace(fn);
    bool running = false;
    Qv::Shared::CServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    Qv::Shared::CServiceHandle service;
    if (!manager) {
        TWLOG(Error, fn, L"OpenSCManager failed [Error: %u]", GetLastError());
    } else if (service.Reset(OpenServiceW(manager.Get(), kVoskServiceName, SERVICE_ALL_ACCESS)); !service) {
        TWLOG(Verbose, fn, L"OpenService failed [Error: %u]", GetLastError());
    } else {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                  sizeof(status), &needed)) {
            TWLOG(Information, fn, L"QueryServiceStatusEx failed: %u", GetLastError());
        } else {
            TWLOG(Information, fn, L"%s service state: %d", kVoskServiceName, status.dwCurrentState);
            // Only SERVICE_RUNNING counts. A start-pending service waits for the next poll.
            running = status.dwCurrentState == SERVICE_RUNNING;
        }
    }
    TWLOG(Information, fn, L"Vosk Service %s is %s running", kVoskServiceName, running ? L"" : L"NOT");
    return running;
}

// Returns S_FALSE when the feature is off or a stop came. It returns the failing HRESULT when the
// command object could not be made or Get threw, and otherwise Subscribe's result.
HRESULT CWirelessService::RegisterWirelessEventByVosk(CWirelessService* service) {
    static const char fn[] = "CWirelessService::RegisterWirelessEventByVosk";
    HRESULT hr = S_OK;
    CFunctionTrace trace(fn, &hr);
    Qv::Shared::CComInitialize com(COINIT_APARTMENTTHREADED);
    bool supported = false;
    {
        // Scoped so that the command object is released before the alignment and the subscription.
        IVoskCommandPtr command;
        try {
            // CreateInstance reports failure through its HRESULT rather than by throwing, and
            // leaves `command` empty.
            hr = command.CreateInstance(CLSID_VoskCommand, nullptr, CLSCTX_ALL);
            if (!command) {
                TWLOG(Error, fn, L"Initialization for VoskCommand failed: 0x%08X", GetLastError());
            } else {
                _variant_t value = command->Get(kFeatureKey);
                // Only the 16-bit boolean value counts, whatever the VARIANT's type.
                supported = value.boolVal == VARIANT_TRUE;
                TWLOG(Information, fn,
                      supported ? L"Feature.IsWirelessRFKillLEDBySW.Supported is TRUE"
                                : L"Feature.IsWirelessRFKillLEDBySW.Supported is FALSE");
            }
        } catch (const _com_error& e) {
            // The HRESULT of the thrown error becomes the result, so the failure is not turned
            // into S_FALSE below.
            hr = e.Error();
            TWLOG(Information, fn, L"Get %s failed.  hr=0x%08X", kFeatureKey, static_cast<unsigned>(hr));
        }
    }
    // For example, a VARIANT_FALSE answer leaves hr at S_OK, so the result becomes S_FALSE. A
    // failed creation keeps its failing hr.
    if (!supported)
        return hr = SUCCEEDED(hr) ? S_FALSE : hr;
    // A stop that came while the framework was asked ends the worker before the alignment.
    if (service->StopRequested())
        return hr = S_FALSE;
    // The radios are aligned before the subscription, so events act on an already aligned state.
    CRFKill::InitWirelessState();
    hr = Subscribe(service);
    return hr;
}

// Publishes the event client under the lock, registers the handler outside it, then records
// m_registered only if no stop came meanwhile. Otherwise it undoes the registration itself.
HRESULT CWirelessService::Subscribe(CWirelessService* service) {
    static const char fn[] = "CWirelessService::RegisterWirelessEventByVosk";
    HRESULT hr = S_OK;
    IVoskEventClientPtr made;
    // A failed creation is not acted on until the client has been published; it is raised in the
    // try below.
    hr = made.CreateInstance(CLSID_VoskEventClient, nullptr, CLSCTX_ALL);
    // A local share of the holder keeps the client alive during Register, even if
    // ReleaseEventClient moves m_pEventClient away.
    std::shared_ptr<IVoskEventClientPtr> client;
    {
        qv::MutexLock guard(service->m_lock);
        if (service->m_stopping) {
            // Stopped meanwhile: no subscription outlives the service.
            return hr = S_FALSE;
        }
        if (!service->m_pEventClient)
            service->m_pEventClient.reset(new (std::nothrow) IVoskEventClientPtr);
        if (!service->m_pEventClient)
            return hr = E_OUTOFMEMORY;
        *service->m_pEventClient = made;
        client = service->m_pEventClient;
    }
    try {
        // Turns a failed creation into a _com_error, so it takes the same logging path as a failed
        // Register.
        if (FAILED(hr))
            _com_issue_error(hr);
        // Called outside the lock, so a stop can set m_stopping while the framework call runs. The
        // check below catches that.
        hr = (*client)->Register(kWirelessEventName, nullptr, &WirelessEventHandler);
    } catch (const _com_error& e) {
        hr = e.Error();
        TWLOG(Verbose, fn, L"Failed to register %s event.  Error=%d.  %s.", kWirelessEventName,
              static_cast<int>(hr), DescriptionOf(e).c_str());
        return hr;
    } catch (...) {
        // Any other exception is reported as E_UNEXPECTED.
        hr = E_UNEXPECTED;
        TWLOG(Verbose, fn, L"Failed to register %s event.  Unexpted Error=%d.  %s.", kWirelessEventName,
              static_cast<int>(E_UNEXPECTED), L"");
        return hr;
    }
    {
        // OnStop and ReleaseEventClient read and clear m_registered under the same lock. Either
        // they see it set, or this path sees m_stopping and unregisters.
        qv::MutexLock guard(service->m_lock);
        if (!service->m_stopping) {
            service->m_registered = true;
            return hr;
        }
    }
    // A stop overtook the registration: it is undone here, since the stop did not see it.
    HRESULT undone = (*client)->raw_Unregister(_bstr_t(kWirelessEventName));
    if (FAILED(undone))
        TWLOG(Information, fn, L"Unregister Wireless.GlobalChanged.2.0 failed.  Error: 0x%08X",
              static_cast<unsigned>(undone));
    return hr = S_FALSE;
}

// The framework calls this for the subscribed event. A BSTR payload from the expected sender goes
// to CRFKill::ProcessData, and 0 is returned in every case.
LONG WINAPI CWirelessService::WirelessEventHandler(BSTR sender, VARIANT* data) {
    static const char fn[] = "CWirelessService::WirelessEventHandler";
    // A null sender or data is logged as empty or zero rather than dereferenced.
    CFunctionTrace trace(fn, nullptr, L"Wireless Change event received.  Sender: %s, data.vt: 0x%4X",
                         sender ? sender : L"", data ? static_cast<unsigned>(data->vt) : 0u);
    // Only the wireless event's own sender is acted on.
    if (!sender || _wcsicmp(sender, kWirelessEventName) != 0)
        return 0;
    // Payloads of any other VARIANT type are ignored.
    if (data && data->vt == VT_BSTR)
        CRFKill::ProcessData(data->bstrVal);
    return 0;
}

} // namespace Tarnwell
