// Tarnwell's program and service object: command line, installation and removal, the process-wide COM
// security, the service main, control handler and status reports, and the worker that waits for the event
// service and subscribes to the framework's wireless event.
#pragma once

#include <qvUniqueHandle.h>
#include <vosk/VoskEventClient.h>
#include <windows.h>
#include <winsvc.h>

#include <memory>
#include <mutex>

namespace Tarnwell {

inline constexpr const wchar_t* kServiceName = L"Qv Tarnwell";
inline constexpr const wchar_t* kVoskServiceName = L"brenlow";
// How long the uninstaller waits for a service that is stopping, in polls of one second.
inline constexpr int kStopPendingPolls = 60;

class CWirelessService {
public:
    CWirelessService();
    CWirelessService(const CWirelessService&) = delete;
    CWirelessService& operator=(const CWirelessService&) = delete;
    ~CWirelessService();

    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI ServiceCtrlHandler(DWORD control);
    void Start();
    void Stop();
    void OnStop();
    void Shutdown();
    void SetServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint);

    static DWORD WINAPI ServiceWorkerThread(LPVOID service);
    static bool IsVoskServiceRunning();
    static HRESULT RegisterWirelessEventByVosk(CWirelessService* service);
    static LONG WINAPI WirelessEventHandler(BSTR sender, VARIANT* data);

    // Waits until the worker queued by Start has ended (at once when none was queued).
    void WaitForWorker();
    // Unregisters the wireless event when it is still registered and releases the event client.
    void ReleaseEventClient();

    // The event client's holder, made by the worker's subscription (guarded by m_lock). OnStop calls
    // through it outside the lock: only ReleaseEventClient lets it go, after the control dispatcher has
    // returned and the worker has ended.
    std::unique_ptr<IVoskEventClientPtr> m_pEventClient;
    const wchar_t* m_pServiceName = kServiceName;
    SERVICE_STATUS m_status{};                      // guarded by m_lock
    SERVICE_STATUS_HANDLE m_statusHandle = nullptr; // guarded by m_lock

private:
    // Guards the status record and handle, the process-wide checkpoint counter, the event client's
    // holder, m_stopping and m_registered. It is the service object's only lock; of the others only the
    // log's own lock (which calls nothing) is taken under it, and the COM security lock of
    // InitializeComSecurity is taken alone.
    // It is held while calling out in two places, on purpose:
    // - SetServiceStatus reports the record to the service control manager under it, so reports keep the
    //   order of their checkpoints; the report returns without calling the service back.
    // - RegisterWirelessEventByVosk makes the event client and registers the callback under it, so a stop
    //   cannot fall between its look at m_stopping and the subscription. Nothing the event client calls
    //   (WirelessEventHandler, the decision loop) takes it; a stop waits for that one call at most.
    // It is never held while unregistering or releasing the event client (OnStop, ReleaseEventClient),
    // while reading or switching the radios, nor while waiting for the worker.
    std::mutex m_lock;
    bool m_stopping = false;   // set by a stop or shutdown: the worker ends and subscribes no more
    bool m_registered = false; // the wireless event is registered and not yet unregistered
    Qv::Shared::CScopedHandle m_stopEvent;   // signalled by a stop or shutdown
    Qv::Shared::CScopedHandle m_workerEnded; // signalled when the worker has ended (set while none runs)
};

// The process-wide service object while the program runs as the service.
CWirelessService* ServiceObject();

void InstallService();
void UninstallService();
HRESULT InitializeComSecurity();

// The program's entry: command-line switches, or the service.
int TarnwellMain(int argc, wchar_t** argv);

} // namespace Tarnwell
