// The controls that the service control manager sends to Brenlow: each is wrapped in a CControlEvent that
// names it and binds the module's handler. Controls mapped to a queue (device events) are copied with their
// data onto the control-event queue and handled in arrival order by a worker thread; all others are handled
// at once on the dispatcher's thread.
#pragma once

#include <windows.h>

#include "CriticalSectionLock.h"

#include <ServiceThreads.h>

#include <cstddef>
#include <list>
#include <map>
#include <string>

class CBrenlowModule;

// A handler of the module for one control, and the handler of controls that have none.
using QvSvcHandler = HRESULT (CBrenlowModule::*)(DWORD eventType, LPVOID eventData);
using QvSvcRequestHandler = HRESULT (CBrenlowModule::*)(DWORD control, DWORD eventType, LPVOID eventData);

// Private control codes that start the maker's sibling services.
constexpr DWORD WNDL_START_SERVICE_COMMAND = 254;
constexpr DWORD JXLSAFLTR_START_JXSERVICE_COMMAND = 255;

class CControlEvent {
public:
    // The control-event queue: copies of the events, handled one at a time by a worker thread that exists
    // only while there is work.
    class Queue {
    public:
        Queue();
        // At process exit: paused, the worker awaited (bounded), the events dropped.
        ~Queue();
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;

        void PushEvent(const CControlEvent& event);
        // Events stay queued until Resume.
        void Pause();
        void Resume();
        static unsigned __stdcall WorkerThread(void* queue);

        // A run of the service begins with an empty queue that is not paused, whose worker may start.
        void Open();
        // A run of the service ends: paused, the worker awaited (at most `timeoutMs`), the events dropped.
        // Answers whether no worker is left.
        bool Close(DWORD timeoutMs);
        // Waits, at most `timeoutMs`, until no worker is left (a worker ends once it finds the queue empty or
        // paused). Answers whether no worker is left.
        bool WaitUntilIdle(DWORD timeoutMs);

        std::size_t Size();
        bool Paused();

    private:
        // Starts a worker when the queue is neither paused nor worked on.
        void StartWorkerIfIdle() QV_REQUIRES(m_cs);

        std::list<CControlEvent> m_events QV_GUARDED_BY(m_cs);
        std::size_t m_size QV_GUARDED_BY(m_cs) = 0;
        // Guards the list, its size and both flags. Never held while a handler runs (the worker leaves it
        // around each handler); no other lock is taken while it is held but the workers' owner's (to start
        // one), and it is not taken while another lock is held.
        CriticalSectionLock m_cs;
        bool m_bPaused QV_GUARDED_BY(m_cs) = false;
        bool m_bThreadActive QV_GUARDED_BY(m_cs) = false;
        // The worker (a second one while the first ends); it ends too when its owner is stopped.
        QVVOSK::Common::ServiceThreads m_workers;
    };

    CControlEvent() = default;
    CControlEvent(const CControlEvent& other);
    CControlEvent& operator=(const CControlEvent& other);
    virtual ~CControlEvent();

    static CControlEvent Factory(CBrenlowModule* module, DWORD control, DWORD eventType, LPVOID eventData);
    HRESULT ProcessEvent();

    // Control codes handled through a queue (device events, mapped by the service main).
    static std::map<DWORD, Queue*> s_mapQueuedControls;

    CBrenlowModule* m_pModule = nullptr;
    DWORD m_dwControl = 0;
    DWORD m_dwEventType = 0;
    LPVOID m_pEventData = nullptr;
    DWORD m_cbEventData = 0; // the size of the owned copy of the data, 0 when the data is not owned
    std::wstring m_wsControl = L"!_uninitialized_!";
    QvSvcHandler m_pfnHandler = nullptr;

private:
    // Takes over a private copy of a device broadcast (nothing when its size is out of bounds).
    void CopyDeviceBroadcast();
    void FreeData();
};

// The one control-event queue of the process.
CControlEvent::Queue& ControlEventQueue();

HRESULT QvSvcInvoke(CBrenlowModule* module, QvSvcHandler handler, DWORD eventType, LPVOID eventData);
HRESULT QvSvcInvoke(CBrenlowModule* module, QvSvcRequestHandler handler, DWORD control, DWORD eventType,
                    LPVOID eventData);

// Starts a service by name and waits, at most `maxWaitMs` in all, while its check point grows. Answers a
// Win32 error code (0: started or already running).
DWORD qvqStartService(const wchar_t* serviceName, DWORD maxWaitMs);
DWORD qvqStartService(const wchar_t* serviceName);
