/*
 * Writes log lines to a file that every process logging to the same path can share, with a named
 * global mutex guarding each open-write-close cycle. Setup reads size and queueing settings from
 * the registry and picks the path: either an explicit one or a file under the user's AppData in
 * qvqLog. It then derives the mutex name and rotates the file at once if its first line lacks the
 * expected timestamp prefix. Each write either goes straight through OpenLogFile, WriteLine and
 * CloseLogFile, or is copied into a CqvLogQueuedWriter whose thread drains the queue under a
 * single file open. Rotation renames the current file to _0001, renumbers the older archives and
 * deletes the oldest once the archive limit is reached.
 */
#include "qvLogListenerFile.h"

#include "qvLogTiming.h"

#include <algorithm>
#include <process.h>
#include <shlobj.h>

namespace Qv::Shared {

namespace {

// "a+" lets HasValidFirstLine read from the start while writes still append; ccs=UTF-8 makes the
// wide-character calls encode and decode UTF-8.
constexpr wchar_t kOpenMode[] = L"a+,ccs=UTF-8";
// Length of the line prefix up to and including the first '|': 23 timestamp characters plus the
// separator.
constexpr int kFirstLineChars = 24;

// Splits a full path into its folder (drive and directory) and its name without extension.
void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    WCHAR drive[_MAX_DRIVE] = {};
    WCHAR dir[_MAX_DIR] = {};
    WCHAR fname[_MAX_FNAME] = {};
    WCHAR ext[_MAX_EXT] = {};
    if (_wsplitpath_s(path.c_str(), drive, _countof(drive), dir, _countof(dir), fname, _countof(fname), ext,
                      _countof(ext)) != 0) {
        folder.clear();
        name.clear();
        return;
    }
    folder = std::wstring(drive) + dir;
    name = fname;
}

[[maybe_unused]] std::wstring FileTimeText(const FILETIME& time) {
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&time, &st);
    return FormatString(L"%4d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                        st.wMinute, st.wSecond, st.wMilliseconds);
}

} // namespace

// Orders by the high word first and the low word second, returning -1, 0 or 1 as a sort
// comparison.
int CompareFileTimes(const FILETIME& a, const FILETIME& b) {
    if (a.dwHighDateTime != b.dwHighDateTime)
        return a.dwHighDateTime < b.dwHighDateTime ? -1 : 1;
    if (a.dwLowDateTime != b.dwLowDateTime)
        return a.dwLowDateTime < b.dwLowDateTime ? -1 : 1;
    return 0;
}

// Uses the module base name plus ".log", placed in the AppData folder, and reads limits from the
// default policy keys.
CqvLogListenerFile::CqvLogListenerFile(bool queued, LogLevel level)
    : CqvLogListener(level, nullptr, nullptr, false), m_szPath{}, m_dwMaxSize(kMaxSizeUnset),
      m_nWriteCounter(0), m_bQueued(queued ? 1 : 0), m_pFile(nullptr), m_hMutex(nullptr), m_bExplicitPath(0),
      m_mutexOwner(0) {
    InitializeCriticalSection(&m_writerLock);
    PolicyKeys keys;
    OpenPolicyKeys(nullptr, keys);
    std::wstring path;
    std::wstring baseName;
    GetAppPathAndBaseName(path, baseName);
    std::wstring fileName = baseName + L".log";
    InitializeLogFile(fileName.c_str(), keys, L"MaxLogSize");
}

// Flag bits: 1 asks for queued writes, 2 uses path as given instead of under AppData, and 4 turns
// off registry reading of the level bounds.
CqvLogListenerFile::CqvLogListenerFile(LogLevel level, const wchar_t* productOverride,
                                       const wchar_t* levelValueOverride, const wchar_t* path,
                                       const wchar_t* sizeValueOverride, DWORD flags)
    : CqvLogListener(level, productOverride, levelValueOverride, (flags & 4) != 0), m_szPath{},
      m_dwMaxSize(kMaxSizeUnset), m_nWriteCounter(0), m_bQueued((flags & 1) ? 1 : 0), m_pFile(nullptr),
      m_hMutex(nullptr), m_bExplicitPath((flags & 2) ? 1 : 0), m_mutexOwner(0) {
    if (path == nullptr || *path == L'\0')
        throw CSharedException(L"Invalid parameter value. pszLogFilePath is empty.");
    InitializeCriticalSection(&m_writerLock);
    PolicyKeys keys;
    OpenPolicyKeys(productOverride, keys);
    InitializeLogFile(path, keys,
                      sizeValueOverride != nullptr && *sizeValueOverride != L'\0' ? sizeValueOverride
                                                                                  : L"MaxLogSize");
}

CqvLogListenerFile::~CqvLogListenerFile() {
    // The writer goes first: its destructor joins the thread that still uses the file and the
    // mutex, which are closed only after it.
    m_pWriter.reset();
    CloseLogFile();
    m_szPath[0] = L'\0';
    if (m_hMutex != nullptr)
        CloseHandle(m_hMutex);
    m_hMutex = nullptr;
    DeleteCriticalSection(&m_writerLock);
}

// Runs only while the size is unset; a zero registry value is ignored, and the application key
// wins over the product key. The size is in kilobytes, since RotateLogFiles multiplies it by 1024.
void CqvLogListenerFile::ReadMaxLogSize(const PolicyKeys& keys, const wchar_t* sizeValueName) {
    if (m_dwMaxSize != kMaxSizeUnset)
        return;
    DWORD value = 0;
    if ((ReadRegDword(keys.app, sizeValueName, value) && value != 0) ||
        (ReadRegDword(keys.product, sizeValueName, value) && value != 0))
        m_dwMaxSize = value;
    else
        m_dwMaxSize = kDefaultMaxSizeKb;
}

// A value found in either key overrides the queued choice made by the constructor, in both
// directions.
void CqvLogListenerFile::ReadQueuedWrites(const PolicyKeys& keys) {
    DWORD value = 0;
    if (ReadRegDword(keys.app, L"QueuedWrites", value) || ReadRegDword(keys.product, L"QueuedWrites", value))
        m_bQueued = value != 0 ? 1 : 0;
}

bool CqvLogListenerFile::CreateLogFolder(const wchar_t* path) {
    WCHAR drive[_MAX_DRIVE] = {};
    WCHAR dir[_MAX_DIR] = {};
    if (_wsplitpath_s(path, drive, _countof(drive), dir, _countof(dir), nullptr, 0, nullptr, 0) != 0)
        return false;
    std::wstring folder = std::wstring(drive) + dir;
    // SHCreateDirectoryExW also creates missing parent folders, and an existing folder counts as
    // success.
    int result = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS;
}

void CqvLogListenerFile::InitializeLogFile(const wchar_t* fileNameOrPath, const PolicyKeys& keys,
                                           const wchar_t* sizeValueName) {
    m_szPath[0] = L'\0';
    ReadMaxLogSize(keys, sizeValueName);
    // Counted in 64 bits: a large "MaxLogSize" must not wrap the product.
    uint64_t firstCheck = static_cast<uint64_t>(m_dwMaxSize) * 10 + 1;
    m_nWriteCounter = static_cast<int32_t>(std::min<uint64_t>(firstCheck, INT32_MAX));

    bool folderReady = false;
    if (m_bExplicitPath) {
        if (wcscpy_s(m_szPath, _countof(m_szPath), fileNameOrPath) == 0 && CreateLogFolder(m_szPath))
            folderReady = true;
        else
            m_szPath[0] = L'\0';
    } else {
        WCHAR appData[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData))) {
            std::wstring folder = std::wstring(appData) + L"\\qvqLog";
            if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
                std::wstring path = folder + L"\\" + fileNameOrPath;
                // A path too long for m_szPath leaves it empty, and Write then ignores every
                // entry.
                if (path.size() < _countof(m_szPath)) {
                    wcscpy_s(m_szPath, _countof(m_szPath), path.c_str());
                    folderReady = true;
                }
            }
        }
    }

    // The mutex name comes from the path without its drive part and with backslashes turned into
    // dots, so every process writing the same file shares one mutex. For example, "C:\Logs\a.log"
    // becomes "Global\.Logs.a.log".
    std::wstring source = m_szPath[0] != L'\0' ? std::wstring(m_szPath) : std::wstring(fileNameOrPath);
    size_t colon = source.find(L':', 1);
    if (colon != std::wstring::npos)
        source.erase(0, colon + 1);
    std::replace(source.begin(), source.end(), L'\\', L'.');
    m_mutexName = L"Global\\" + source;
    m_hMutex = CreateMutexW(nullptr, FALSE, m_mutexName.c_str());

    if (!folderReady)
        return;
    // Opening takes the mutex; a file whose start is not a line prefix is moved aside at once, so
    // the first line of the log file always has the expected shape.
    if (OpenLogFile()) {
        if (!HasValidFirstLine())
            RotateLogFiles(true);
        {
            // Taken under the lock that Write and DetachWriter use to read m_bQueued and
            // m_pWriter.
            qv::CriticalSectionHolder hold(m_writerLock);
            ReadQueuedWrites(keys);
            if (m_bQueued)
                m_pWriter = std::make_unique<CqvLogQueuedWriter>(this);
        }
        CloseLogFile();
    }
}

// Returns with the mutex held and the file open, or false with neither. With hStop set, a signaled
// stop event also ends the wait, and that case reports false without setting timedOut.
bool CqvLogListenerFile::OpenLogFile(HANDLE hStop, bool* timedOut) {
    if (timedOut != nullptr)
        *timedOut = false;
    if (m_hMutex == nullptr || m_szPath[0] == L'\0')
        return false;
    DWORD wait;
    if (hStop != nullptr) {
        HANDLE handles[2] = {m_hMutex, hStop};
        wait = WaitForMultipleObjects(2, handles, FALSE, kMutexWaitMs);
    } else {
        wait = WaitForSingleObject(m_hMutex, kMutexWaitMs);
    }
    // An abandoned mutex is owned by this thread now: it counts as taken.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        if (timedOut != nullptr)
            *timedOut = wait == WAIT_TIMEOUT;
        return false;
    }
    const DWORD self = GetCurrentThreadId();
    // A Win32 mutex counts recursive waits, so the wait above added a second hold; releasing one
    // keeps a single hold for CloseLogFile's single release.
    if (m_mutexOwner.load() == self)
        ReleaseMutex(m_hMutex); // already held through an earlier open: one hold, one release
    m_mutexOwner.store(self);
    // A file still open from an earlier open is closed first, so the stream is never leaked and
    // always reopened fresh.
    if (m_pFile != nullptr) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    if (_wfopen_s(&m_pFile, m_szPath, kOpenMode) != 0 || m_pFile == nullptr) {
        m_pFile = nullptr;
        m_mutexOwner.store(0);
        ReleaseMutex(m_hMutex);
        return false;
    }
    return true;
}

void CqvLogListenerFile::CloseLogFile() {
    if (m_pFile != nullptr) {
        fflush(m_pFile);
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    // Released also when the file is gone already (a rotation that could not reopen it): every other
    // writer of the file waits for this mutex.
    if (m_mutexOwner.load() == GetCurrentThreadId()) {
        m_mutexOwner.store(0);
        ReleaseMutex(m_hMutex);
    }
}

// Reopens without touching the mutex; RotateLogFiles calls it while the caller already holds the
// mutex.
bool CqvLogListenerFile::ReopenFile() {
    if (_wfopen_s(&m_pFile, m_szPath, kOpenMode) != 0)
        m_pFile = nullptr;
    return m_pFile != nullptr;
}

bool CqvLogListenerFile::HasValidFirstLine() {
    if (m_pFile == nullptr)
        return false;
    fseek(m_pFile, 0, SEEK_SET);
    WCHAR first[kFirstLineChars + 1] = {};
    int read = 0;
    while (read < kFirstLineChars) {
        wint_t c = fgetwc(m_pFile);
        if (c == WEOF)
            break;
        first[read++] = static_cast<WCHAR>(c);
    }
    // An empty file counts as valid, but a read error with no characters does not.
    if (read == 0)
        return feof(m_pFile) != 0;
    // Fewer than 24 characters cannot hold a prefix, so the file is treated as foreign and is
    // rotated.
    if (read < kFirstLineChars)
        return false;
    return first[4] == L'/' && first[7] == L'/' && first[10] == L' ' && first[13] == L':' &&
           first[16] == L':' && first[19] == L'.' && first[23] == L'|';
}

size_t CqvLogListenerFile::WriteLine(const LogData& entry) {
    if (m_pFile == nullptr)
        return 0;
    // The counter stays at its largest value instead of wrapping; a limit beyond it is checked at that
    // value, so that a capped counter still reaches the size check.
    int32_t before = m_nWriteCounter;
    if (m_nWriteCounter < INT32_MAX)
        ++m_nWriteCounter;
    // The limit is capped at INT32_MAX - 1 so that a counter stuck at INT32_MAX still exceeds it.
    // After a successful rotation, counting starts again from zero. After a rotation that did not
    // happen, the counter is halved: for a limit of 10240, 10242 becomes 5121, so the size is
    // checked again about 5120 writes later.
    int64_t limit = std::min<int64_t>(static_cast<int64_t>(m_dwMaxSize) * 10, INT32_MAX - 1);
    if (before > limit) {
        if (RotateLogFiles(false))
            m_nWriteCounter = 0;
        else
            m_nWriteCounter /= 2;
        // A rotation whose reopen failed leaves no file, and the line is dropped.
        if (m_pFile == nullptr)
            return 0;
    }
    const std::wstring& line = entry.FormatLine();
    // Positions the stream before writing, as C requires when output follows input on the same
    // stream, for example after HasValidFirstLine has read it.
    fseek(m_pFile, 0, SEEK_END);
    if (fputws(line.c_str(), m_pFile) < 0)
        return 0;
    fputwc(L'\n', m_pFile);
    // Returns the characters written, including the newline, or 0 when nothing was written.
    return line.size() + 1;
}

bool CqvLogListenerFile::RotateLogFiles(bool force) {
    WIN32_FILE_ATTRIBUTE_DATA attributes = {};
    if (!GetFileAttributesExW(m_szPath, GetFileExInfoStandard, &attributes))
        return false;
    uint64_t size = (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    // A nonzero high word means the file is 4 GiB or more, which is always too large; force
    // rotates whatever the size.
    bool tooLarge = m_dwMaxSize >= 1 &&
                    (attributes.nFileSizeHigh != 0 || size > static_cast<uint64_t>(m_dwMaxSize) * 1024);
    if (!tooLarge && !force)
        return false;

    std::wstring folder;
    std::wstring name;
    SplitPath(m_szPath, folder, name);
    std::wstring base = folder + name;

    std::vector<ArchiveEntry> archives;
    WIN32_FIND_DATAW found = {};
    HANDLE hFind = FindFirstFileW((base + L"_*.log").c_str(), &found);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                archives.push_back({found.cFileName, found.ftLastWriteTime});
        } while (FindNextFileW(hFind, &found));
        FindClose(hFind);
    }
    // Oldest first by last-write time; the stable sort keeps the find order for equal times.
    std::stable_sort(archives.begin(), archives.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
        return CompareFileTimes(a.lastWrite, b.lastWrite) < 0;
    });

    // Deletes the oldest only when the count is exactly kMaxArchives, making room for the file
    // about to become _0001.
    if (archives.size() == static_cast<size_t>(kMaxArchives)) {
        std::wstring oldest = folder + archives.front().fileName;
        QVQ_DEBUG_TRACE(L"Deleting %s with timestamp = %s\n", oldest.c_str(),
                        FileTimeText(archives.front().lastWrite).c_str());
        DeleteFileW(oldest.c_str());
        archives.erase(archives.begin());
    }

    // Renumber oldest to newest, each first to a temporary name, so that no archive overwrites another.
    std::vector<RenameEntry> renames;
    // The oldest archive gets the highest number and the newest gets 2. For example, with three
    // archives A, B and C from oldest to newest, A becomes _0004, B _0003, C _0002, and the
    // current file becomes _0001.
    int number = static_cast<int>(archives.size()) + 1;
    bool renumbered = true;
    for (const auto& archive : archives) {
        RenameEntry entry;
        entry.currentPath = folder + archive.fileName;
        entry.newPath = FormatString(L"%s_%04d.log", base.c_str(), number);
        WCHAR temp[MAX_PATH] = {};
        GetTempFileNameW(folder.c_str(), L"_log_", static_cast<UINT>(number % 256), temp);
        entry.tempPath = temp;
        QVQ_DEBUG_TRACE(L"%s %s\n", archive.fileName.c_str(), FileTimeText(archive.lastWrite).c_str());
        // MoveFileW does not replace an existing target, so any file already at the temporary name
        // is removed first.
        DeleteFileW(entry.tempPath.c_str());
        if (!MoveFileW(entry.currentPath.c_str(), entry.tempPath.c_str())) {
            renumbered = false;
            break;
        }
        renames.push_back(std::move(entry));
        --number;
    }
    if (!renumbered) {
        // Put back what was already moved, so that no archive is lost.
        for (auto it = renames.rbegin(); it != renames.rend(); ++it)
            MoveFileW(it->tempPath.c_str(), it->currentPath.c_str());
        renames.clear();
    }
    // An archive whose final name cannot be taken goes back to its old name instead of staying at
    // a temporary name.
    for (const auto& entry : renames) {
        if (!MoveFileW(entry.tempPath.c_str(), entry.newPath.c_str()))
            MoveFileW(entry.tempPath.c_str(), entry.currentPath.c_str());
    }

    if (m_pFile != nullptr) {
        fflush(m_pFile);
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    // The current file must be closed before it can be renamed; ReopenFile then creates a new,
    // empty file at the original path.
    std::wstring first = FormatString(L"%s_%04d.log", base.c_str(), 1);
    bool moved = MoveFileW(m_szPath, first.c_str()) != FALSE;
    ReopenFile();
    return moved;
}

LogListenerType CqvLogListenerFile::GetType() const {
    // m_bQueued can be changed by DetachWriter, so it is read under the same lock.
    qv::CriticalSectionHolder hold(m_writerLock);
    return m_bQueued ? QUEUED_FILE : FILE;
}

void CqvLogListenerFile::Write(const LogData& entry) {
    if (m_szPath[0] == L'\0')
        return;
    // The writer is read once, and handed the entry, under the lock under which DetachWriter takes it
    // away: it cannot go while it is in use here.
    {
        qv::CriticalSectionHolder hold(m_writerLock);
        if (CqvLogQueuedWriter* writer = m_bQueued ? m_pWriter.get() : nullptr) {
            writer->Enqueue(entry);
            return;
        }
    }
    // A line whose turn at the file does not come in time is dropped, never written half.
    if (OpenLogFile()) {
        WriteLine(entry);
        CloseLogFile();
    }
}

// Clears m_bQueued so that later writes go straight to the file, and hands ownership of the writer
// to the caller; destroying it drains or drops its queue and joins its thread. The writer's own
// lock is taken inside m_writerLock, the same order that Write followed by Enqueue uses.
std::unique_ptr<CqvLogQueuedWriter> CqvLogListenerFile::DetachWriter() {
    qv::CriticalSectionHolder hold(m_writerLock);
    std::unique_ptr<CqvLogQueuedWriter> writer;
    if (m_pWriter) {
        EnterCriticalSection(&m_pWriter->Lock());
        m_bQueued = 0;
        writer = std::move(m_pWriter);
        LeaveCriticalSection(&writer->Lock());
    }
    return writer;
}

CqvLogQueuedWriter* CqvLogListenerFile::GetWriter() {
    qv::CriticalSectionHolder hold(m_writerLock);
    return m_pWriter.get();
}

// The stop event is manual-reset and starts unsignaled, so once set it stays set for any later
// wait.
CqvLogQueuedWriter::CqvLogQueuedWriter(CqvLogListenerFile* pListener)
    : m_pListener(pListener), m_bThreadRunning(false), m_hActiveThread(nullptr),
      m_hStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_bStopping(false) {
    InitializeCriticalSection(&m_lock);
}

CqvLogQueuedWriter::~CqvLogQueuedWriter() {
    EnterCriticalSection(&m_lock);
    // At most two rounds, each of about 600 ms, give a running thread time to empty the queue; the
    // lock is released during the wait so that Drain can take entries.
    for (int i = 0; i < 2 && m_bThreadRunning && !m_entries.empty() && m_hActiveThread != nullptr; ++i) {
        Sleep(100);
        LeaveCriticalSection(&m_lock);
        WaitForSingleObject(m_hActiveThread, 500);
        EnterCriticalSection(&m_lock);
    }
    // What is still queued is dropped; the thread stops after the entry in hand and is joined, so that it
    // never writes after the sink is gone.
    m_entries.clear();
    m_bStopping = true;
    HANDLE thread = m_hActiveThread;
    m_hActiveThread = nullptr;
    LeaveCriticalSection(&m_lock);
    if (m_hStop != nullptr)
        SetEvent(m_hStop);
    if (thread != nullptr) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    if (m_hStop != nullptr)
        CloseHandle(m_hStop);
    DeleteCriticalSection(&m_lock);
}

// The entry is copied into the deque, so the caller's object can go away once this returns;
// entries sent after stopping has begun are dropped.
void CqvLogQueuedWriter::Enqueue(const CqvLogListener::LogData& entry) {
    EnterCriticalSection(&m_lock);
    if (m_bStopping) {
        LeaveCriticalSection(&m_lock);
        return;
    }
    m_entries.push_back(entry);
    // At most one drain thread runs at a time. A new one starts only after the previous thread,
    // whose last step is CloseLogFile and takes no queue lock, has ended.
    if (!m_bThreadRunning) {
        if (m_hActiveThread != nullptr) {
            // The earlier thread has left its loop; wait for its last steps before its handle goes.
            WaitForSingleObject(m_hActiveThread, INFINITE);
            CloseHandle(m_hActiveThread);
            m_hActiveThread = nullptr;
        }
        unsigned threadId = 0;
        m_hActiveThread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &CqvLogQueuedWriter::WriterThreadProc, this, 0, &threadId));
        m_bThreadRunning = m_hActiveThread != nullptr;
        QVQ_DEBUG_TRACE(L"m_bThreadRunning: %s, nThreadId: 0x%X, m_hActiveThread: 0x%X\n",
                        m_bThreadRunning ? L"true" : L"false", threadId,
                        static_cast<unsigned>(reinterpret_cast<UINT_PTR>(m_hActiveThread)));
    }
    LeaveCriticalSection(&m_lock);
}

unsigned __stdcall CqvLogQueuedWriter::WriterThreadProc(void* pParam) {
    static_cast<CqvLogQueuedWriter*>(pParam)->Drain();
    return 0;
}

void CqvLogQueuedWriter::Drain() {
    bool timedOut = false;
    if (!m_pListener->OpenLogFile(m_hStop, &timedOut)) {
        // A file that did not open keeps its entries for the next thread; entries that waited the
        // whole bound for the file's mutex are dropped, so that a held mutex cannot pile them up.
        EnterCriticalSection(&m_lock);
        if (timedOut)
            m_entries.clear();
        m_bThreadRunning = false;
        LeaveCriticalSection(&m_lock);
        return;
    }
    EnterCriticalSection(&m_lock);
    // Each entry is popped under the lock and written without it, so Enqueue is not blocked by
    // file I/O.
    while (!m_entries.empty() && !m_bStopping) {
        CqvLogListener::LogData entry = m_entries.front();
        m_entries.pop_front();
        LeaveCriticalSection(&m_lock);
        m_pListener->WriteLine(entry);
        EnterCriticalSection(&m_lock);
    }
    // Marked as not running before the file is closed, so an Enqueue arriving now starts a new
    // thread; that thread first waits for this one to end.
    m_bThreadRunning = false;
    LeaveCriticalSection(&m_lock);
    m_pListener->CloseLogFile();
}

} // namespace Qv::Shared
