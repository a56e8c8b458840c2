// The log file sink: one UTF-8 file per module under the application-data folder's "qvqLog", shared
// between processes through a named global mutex, rotated into at most nine numbered archives, and
// optionally written by a writer thread.
#pragma once

#include "qvLogListener.h"

#include <qvlocks.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Qv::Shared {

class CqvLogListenerFile;

// Writes queued entries of one file sink on a thread of its own.
class CqvLogQueuedWriter {
public:
    explicit CqvLogQueuedWriter(CqvLogListenerFile* pListener);
    // Waits a bounded time (twice 100 ms plus 500 ms) for the thread to drain the queue; what is left
    // is dropped and the thread is stopped and joined.
    ~CqvLogQueuedWriter();
    CqvLogQueuedWriter(const CqvLogQueuedWriter&) = delete;
    CqvLogQueuedWriter& operator=(const CqvLogQueuedWriter&) = delete;

    void Enqueue(const CqvLogListener::LogData& entry);

    // The writer's lock, also taken by CqvLog::FlushQueuedWrites.
    CRITICAL_SECTION& Lock() { return m_lock; }

private:
    static unsigned __stdcall WriterThreadProc(void* pParam);
    void Drain();

    std::deque<CqvLogListener::LogData> m_entries;
    CqvLogListenerFile* m_pListener;
    bool m_bThreadRunning;
    HANDLE m_hActiveThread;
    HANDLE m_hStop; // set when the writer goes: the thread stops after the entry in hand
    bool m_bStopping;
    CRITICAL_SECTION m_lock;
};

// An archive of the log file: its name and last-write time.
struct ArchiveEntry {
    std::wstring fileName;
    FILETIME lastWrite;
};

// Paths of one archive while rotation renumbers it.
struct RenameEntry {
    std::wstring currentPath;
    std::wstring tempPath;
    std::wstring newPath;
};

// Orders file times: high part first, then low part.
int CompareFileTimes(const FILETIME& a, const FILETIME& b);

class CqvLogListenerFile : public CqvLogListener {
public:
    static constexpr DWORD kMaxSizeUnset = 0xFFFFFFFFu;
    static constexpr DWORD kDefaultMaxSizeKb = 2048;
    static constexpr int kMaxArchives = 9;
    // The longest wait for the file's mutex, a name that any process can hold: a line that cannot be
    // written within it is dropped whole.
    static constexpr DWORD kMutexWaitMs = 5000;

    // The sink of the factory: the file "<module base name>.log" in the user's "qvqLog" folder.
    CqvLogListenerFile(bool queued, LogLevel level);
    // flags: 1 queue, 2 explicit path (`path` is the file), 4 no registry.
    CqvLogListenerFile(LogLevel level, const wchar_t* productOverride, const wchar_t* levelValueOverride,
                       const wchar_t* path, const wchar_t* sizeValueOverride, DWORD flags);
    ~CqvLogListenerFile() override;

    void Write(const LogData& entry) override;
    LogListenerType GetType() const override;

    // Takes the file's mutex (at most kMutexWaitMs; an abandoned mutex counts as taken) and opens the
    // file. With `hStop`, a signal of that event ends the wait for the mutex (answer false). `timedOut`
    // tells a wait that ran out from other failures.
    bool OpenLogFile(HANDLE hStop = nullptr, bool* timedOut = nullptr);
    // Flushes and closes the file, if open, and releases the mutex when this thread took it.
    void CloseLogFile();
    // The size check and rotation, then the line and a newline; answers the characters written.
    size_t WriteLine(const LogData& entry);
    // Moves the current file to archive number 1 when it is too large (or with `force`).
    bool RotateLogFiles(bool force);
    // True for an empty file or one whose first line has the shape of an entry line.
    bool HasValidFirstLine();

    const wchar_t* GetPath() const { return m_szPath; }
    DWORD GetMaxSizeKb() const { return m_dwMaxSize; }
    const std::wstring& GetMutexName() const { return m_mutexName; }

    // Used by CqvLog::FlushQueuedWrites: detaches the writer and stops queuing.
    std::unique_ptr<CqvLogQueuedWriter> DetachWriter();
    CqvLogQueuedWriter* GetWriter();

private:
    void InitializeLogFile(const wchar_t* fileNameOrPath, const PolicyKeys& keys,
                           const wchar_t* sizeValueName);
    void ReadMaxLogSize(const PolicyKeys& keys, const wchar_t* sizeValueName);
    void ReadQueuedWrites(const PolicyKeys& keys) QV_REQUIRES(m_writerLock);
    bool CreateLogFolder(const wchar_t* path);
    bool ReopenFile();

    WCHAR m_szPath[MAX_PATH];
    DWORD m_dwMaxSize;
    int32_t m_nWriteCounter;
    BYTE m_bQueued QV_GUARDED_BY(m_writerLock);
    ::FILE* m_pFile;
    HANDLE m_hMutex;
    BYTE m_bExplicitPath;
    std::unique_ptr<CqvLogQueuedWriter> m_pWriter QV_GUARDED_BY(m_writerLock);
    std::wstring m_mutexName;
    std::atomic<DWORD> m_mutexOwner; // the thread that holds the mutex through OpenLogFile, or 0
    mutable CRITICAL_SECTION m_writerLock;
};

} // namespace Qv::Shared
