// Tarnwell's program and service object: command line, installation and removal, the process-wide COM
// security, the service main, control handler and status reports, and the worker that waits for the event
// service and subscribes to the framework's wireless event.
#pragma once

#include <qvUniqueHandle.h>
#include <vosk/VoskEventClient.h>
#include <windows.h>
#include <winsvc.h>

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

    IVoskEventClientPtr* m_pEventClient = nullptr;
    const wchar_t* m_pServiceName = kServiceName;
    SERVICE_STATUS m_status{};
    SERVICE_STATUS_HANDLE m_statusHandle = nullptr;

private:
    std::mutex m_lock;       // the status record, the checkpoint counter and the event client
    bool m_stopping = false; // set by a stop or shutdown: the worker ends and subscribes no more
    bool m_registered = false;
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
