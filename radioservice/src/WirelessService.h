// Tarnwell's program and service object: command line, installation and removal, the process-wide COM
// security, the service main, control handler and status reports, and the worker that waits for the event
// service and subscribes to the framework's wireless event.
#pragma once

#include <qvUniqueHandle.h>
#include <qvlocks.h>
#include <vosk/VoskEventClient.h>
#include <windows.h>
#include <winsvc.h>

#include <memory>

namespace Tarnwell {

inline constexpr const wchar_t* kServiceName = L"Qv Tarnwell";
inline constexpr const wchar_t* kVoskServiceName = L"brenlow";
// How long the uninstaller waits for a service that is stopping, in polls of one second.
inline constexpr int kStopPendingPolls = 60;
// How long a stop or shutdown waits for the worker and for a switch under way (machine time), and the
// wait hint of the stop's pending report, which covers it. A worker that has not ended by then (held in a
// call of the framework) is given up: it ends on its own and then acts no more.
inline constexpr DWORD kWorkerStopWaitMs = 10000;
inline constexpr DWORD kStopWaitHintMs = 15000;

class CWirelessService : public std::enable_shared_from_this<CWirelessService> {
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

    // The work item's argument is a std::shared_ptr<CWirelessService> made for it, which the worker deletes
    // when it ends: the worker holds the service object, so a worker that ends after the program keeps what
    // it uses.
    static DWORD WINAPI ServiceWorkerThread(LPVOID service);
    static bool IsVoskServiceRunning();
    static HRESULT RegisterWirelessEventByVosk(CWirelessService* service);
    static LONG WINAPI WirelessEventHandler(BSTR sender, VARIANT* data);

    // Tells the worker and the radio switching to stop, then waits (bounded) until the worker has ended and
    // no switch is under way; only the first call waits.
    void EndWork();
    // Whether a stop or shutdown has come.
    bool StopRequested();
    // Unregisters the wireless event when it is still registered and releases the event client.
    void ReleaseEventClient();

    // The event client's holder, made by the worker's subscription. Whoever calls through it holds a copy,
    // so a worker that is still registering when the program ends keeps it.
    std::shared_ptr<IVoskEventClientPtr> m_pEventClient QV_GUARDED_BY(m_lock);
    const wchar_t* m_pServiceName = kServiceName;
    SERVICE_STATUS m_status QV_GUARDED_BY(m_lock) = {};
    SERVICE_STATUS_HANDLE m_statusHandle QV_GUARDED_BY(m_lock) = nullptr;

private:
    // The subscription's last steps: makes the event client and registers the callback, unless the service
    // stops meanwhile.
    static HRESULT Subscribe(CWirelessService* service);

    // Guards the status record and handle, the process-wide checkpoint counter, the event client's
    // holder, m_stopping, m_registered and m_workEnded. It is the service object's only lock; of the others
    // only the log's own lock (which calls nothing) is taken under it, and the COM security lock of
    // InitializeComSecurity is taken alone.
    // It is held while calling out in one place, on purpose: SetServiceStatus reports the record to the
    // service control manager under it, so reports keep the order of their checkpoints; the report returns
    // without calling the service back.
    // It is never held while calling the event client (creating, registering, unregistering, releasing),
    // while reading or switching the radios, nor while waiting for the worker: a worker held in such a call
    // never holds up a stop. The worker looks at m_stopping before it stores the event client and after it
    // registered; a registration that a stop overtook is undone by the worker itself.
    qv::Mutex m_lock;
    // Set by a stop or shutdown: the worker ends and subscribes no more.
    bool m_stopping QV_GUARDED_BY(m_lock) = false;
    // The wireless event is registered and not yet unregistered.
    bool m_registered QV_GUARDED_BY(m_lock) = false;
    bool m_workEnded QV_GUARDED_BY(m_lock) = false; // EndWork has waited
    Qv::Shared::CScopedHandle m_stopEvent;          // signalled by a stop or shutdown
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
