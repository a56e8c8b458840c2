// Events and mutexes, and the namespace of named kernel objects.
#include "kernel/threads.h"
#include "kernel/waitable.h"

#include <sim/faults.h>
#include <sim/machine.h>
#include <sim/process.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

namespace qvp {
namespace {

class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signaled(initialState) {}
    bool IsSignaledFor(DWORD) override { return m_signaled; }
    bool Acquire(DWORD) override {
        if (!m_manualReset)
            m_signaled = false;
        return false;
    }
    bool m_manualReset;
    bool m_signaled; // guarded by the wait lock
};

class MutexObject;

// Every mutex of the process, so that a thread's end can abandon what it owns.
struct MutexRegistry {
    std::mutex lock; // taken after the wait lock
    std::unordered_set<MutexObject*> mutexes;
};
MutexRegistry& Registry() {
    static MutexRegistry* registry = new MutexRegistry;
    return *registry;
}

// A mutex. A named one also holds an exclusive lock on its lock file in the machine folder while a thread
// owns it, which excludes the other processes of the machine.
class MutexObject : public Waitable {
public:
    MutexObject(int lockFile, int presenceFile) : m_lockFile(lockFile), m_presenceFile(presenceFile) {
        auto& r = Registry();
        std::lock_guard guard(r.lock);
        r.mutexes.insert(this);
    }
    ~MutexObject() override {
        {
            auto& r = Registry();
            std::lock_guard guard(r.lock);
            r.mutexes.erase(this);
        }
        if (m_lockFile >= 0)
            ::close(m_lockFile); // drops the file lock too
        if (m_presenceFile >= 0)
            ::close(m_presenceFile);
    }

    bool IsSignaledFor(DWORD threadId) override {
        if (m_owner == threadId)
            return true;
        if (m_owner != 0)
            return false;
        if (m_lockFile < 0 || m_fileLocked)
            return true;
        m_fileLocked = ::flock(m_lockFile, LOCK_EX | LOCK_NB) == 0;
        return m_fileLocked;
    }
    bool Acquire(DWORD threadId) override {
        if (m_owner == threadId) {
            m_count++;
            return false;
        }
        m_owner = threadId;
        m_count = 1;
        bool abandoned = m_abandoned;
        m_abandoned = false;
        return abandoned;
    }
    void CancelProbe() override {
        if (m_owner == 0)
            UnlockFile();
    }
    bool NeedsPolling() const override { return m_lockFile >= 0; }

    // With the wait lock held.
    bool Release(DWORD threadId) {
        if (m_owner != threadId || m_count == 0)
            return false;
        if (--m_count == 0) {
            m_owner = 0;
            UnlockFile();
            SignalWaitersLocked();
        }
        return true;
    }
    void Abandon() {
        m_owner = 0;
        m_count = 0;
        m_abandoned = true;
        UnlockFile();
    }
    DWORD Owner() const { return m_owner; }

private:
    void UnlockFile() {
        if (m_fileLocked) {
            ::flock(m_lockFile, LOCK_UN);
            m_fileLocked = false;
        }
    }

    int m_lockFile;
    int m_presenceFile; // held shared while the object lives, so that other processes see the name in use
    // Guarded by the wait lock.
    DWORD m_owner = 0;
    DWORD m_count = 0;
    bool m_abandoned = false;
    bool m_fileLocked = false;
};

// Named objects of this process's machine: full name ("Global\x", "Session\1\x") to the living object.
struct Namespace {
    std::mutex lock;
    std::map<std::wstring, std::weak_ptr<KernelObject>> objects;
};
Namespace& Names() {
    static Namespace* names = [] {
        auto* n = new Namespace;
        sim::detail::OnMachineReset([n] {
            std::lock_guard guard(n->lock);
            n->objects.clear();
        });
        return n;
    }();
    return *names;
}

// The full name of a kernel object; for a name that cannot be one, nothing, with the last error set.
std::optional<std::wstring> FullName(LPCWSTR name) {
    std::wstring text(name);
    if (text.size() >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    std::uint32_t session = sim::CurrentSessionId();
    std::wstring local = session == 0 ? L"Global\\" : L"Session\\" + std::to_wstring(session) + L"\\";
    std::wstring prefix = local;
    std::wstring rest = text;
    if (text.starts_with(L"Global\\")) {
        prefix = L"Global\\";
        rest = text.substr(7);
    } else if (text.starts_with(L"Local\\")) {
        rest = text.substr(6);
    }
    if (rest.find(L'\\') != std::wstring::npos) { // no object directories below the namespaces
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::wstring full = prefix + rest;
    return full;
}

// The lock file of a named mutex: its full name with every character other than letters, digits, '.',
// '-' and '_' written as '%' and four hex digits; long names end in a hash of the whole name.
std::filesystem::path LockFilePath(const std::wstring& fullName, const char* suffix) {
    static const char* hex = "0123456789ABCDEF";
    std::string escaped;
    std::uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : fullName) {
        hash = (hash ^ static_cast<std::uint32_t>(c)) * 1099511628211ull;
        if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
            c == L'-' || c == L'_') {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            for (int shift = 12; shift >= 0; shift -= 4)
                escaped += hex[(static_cast<std::uint32_t>(c) >> shift) & 0xF];
        }
    }
    if (escaped.size() > 180) {
        escaped.resize(160);
        escaped += '~';
        for (int shift = 60; shift >= 0; shift -= 4)
            escaped += hex[(hash >> shift) & 0xF];
    }
    return sim::MachineDir() / "kernel" / "mutex" / (escaped + suffix);
}

int OpenLockFile(const std::wstring& fullName, const char* suffix = ".lock") {
    auto path = LockFilePath(fullName, suffix);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
}

// A named mutex's presence file is held shared by every process that has the mutex open. Claiming it
// answers whether another process had it already.
bool ClaimPresence(int fd) {
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_SH);
        return false;
    }
    ::flock(fd, LOCK_SH);
    return true;
}

bool PresentElsewhere(const std::wstring& fullName) {
    int fd = OpenLockFile(fullName, ".presence");
    if (fd < 0)
        return false;
    bool present = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return present;
}

// A new handle to `object` when it is a T; else null with ERROR_INVALID_HANDLE (the name is in use by an
// object of another type).
template <class T> HANDLE InsertIfType(const std::shared_ptr<KernelObject>& object) {
    auto same = std::dynamic_pointer_cast<T>(object);
    if (!same) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertHandle(same);
}

// Creates an object or opens the one of that name. Answers a new handle or null with the last error set;
// ERROR_ALREADY_EXISTS when the name was in use by an object of the same type, else ERROR_SUCCESS.
template <class T, class Make> HANDLE CreateObject(LPCWSTR name, Make make) {
    if (!name || !*name) {
        bool elsewhere = false;
        HANDLE handle = InsertHandle(make(std::wstring(), elsewhere));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    auto full = FullName(name);
    if (!full)
        return nullptr;
    auto& names = Names();
    std::unique_lock guard(names.lock);
    auto& slot = names.objects[*full];
    if (auto existing = slot.lock()) {
        guard.unlock();
        HANDLE handle = InsertIfType<T>(existing);
        if (handle)
            SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    bool elsewhere = false;
    std::shared_ptr<T> object = make(*full, elsewhere);
    slot = object;
    guard.unlock();
    HANDLE handle = InsertHandle(object);
    SetLastError(elsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Opens a named object. `openElsewhere` (may be null) opens the object of that name that only another
// process of the machine has.
template <class T> HANDLE OpenObject(LPCWSTR name, std::shared_ptr<T> (*openElsewhere)(const std::wstring&)) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto full = FullName(name);
    if (!full)
        return nullptr;
    std::shared_ptr<KernelObject> existing;
    {
        auto& names = Names();
        std::lock_guard guard(names.lock);
        auto& slot = names.objects[*full];
        existing = slot.lock();
        if (!existing && openElsewhere)
            slot = existing = openElsewhere(*full);
    }
    if (!existing) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return InsertIfType<T>(existing);
}

HANDLE CreateEventObject(LPCWSTR name, bool manualReset, bool initialState) {
    return CreateObject<EventObject>(name, [&](const std::wstring&, bool&) {
        return std::make_shared<EventObject>(manualReset, initialState);
    });
}

HANDLE CreateMutexObject(LPCWSTR name, bool initialOwner) {
    std::shared_ptr<MutexObject> created;
    HANDLE handle = CreateObject<MutexObject>(name, [&](const std::wstring& full, bool& elsewhere) {
        if (full.empty())
            return created = std::make_shared<MutexObject>(-1, -1);
        int presence = OpenLockFile(full, ".presence");
        elsewhere = ClaimPresence(presence);
        return created = std::make_shared<MutexObject>(OpenLockFile(full), presence);
    });
    if (handle && created && initialOwner && GetLastError() == ERROR_SUCCESS) {
        // Taking ownership of a named mutex may wait for another process that owns it.
        DWORD last = GetLastError();
        std::shared_ptr<Waitable> object = created;
        WaitForObjects(std::span(&object, 1), false, INFINITE);
        SetLastError(last);
    }
    return handle;
}

std::shared_ptr<MutexObject> OpenMutexOfAnotherProcess(const std::wstring& full) {
    if (!PresentElsewhere(full))
        return nullptr;
    int presence = OpenLockFile(full, ".presence");
    ClaimPresence(presence);
    return std::make_shared<MutexObject>(OpenLockFile(full), presence);
}

std::shared_ptr<EventObject> LookupEvent(HANDLE handle) {
    auto event = LookupHandleAs<EventObject>(handle);
    if (!event)
        SetLastError(ERROR_INVALID_HANDLE);
    return event;
}

} // namespace

void AbandonMutexesOfLocked(DWORD threadId) {
    bool any = false;
    {
        auto& r = Registry();
        std::lock_guard guard(r.lock);
        for (MutexObject* mutex : r.mutexes) {
            if (mutex->Owner() == threadId) {
                mutex->Abandon();
                any = true;
            }
        }
    }
    if (any)
        SignalWaitersLocked();
}

} // namespace qvp

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName) {
    if (auto code = sim::detail::Fault("CreateEventW")) {
        SetLastError(*code);
        return nullptr;
    }
    return qvp::CreateEventObject(lpName, bManualReset != FALSE, bInitialState != FALSE);
}

extern "C" HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD) {
    if (auto code = sim::detail::Fault("CreateEventExW")) {
        SetLastError(*code);
        return nullptr;
    }
    return qvp::CreateEventObject(lpName, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                                  (dwFlags & CREATE_EVENT_INITIAL_SET) != 0);
}

extern "C" HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    if (auto code = sim::detail::Fault("OpenEventW")) {
        SetLastError(*code);
        return nullptr;
    }
    return qvp::OpenObject<qvp::EventObject>(lpName, nullptr);
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto event = qvp::LookupEvent(hEvent);
    if (!event)
        return FALSE;
    auto guard = qvp::LockWaits();
    event->m_signaled = true;
    qvp::SignalWaitersLocked();
    return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = qvp::LookupEvent(hEvent);
    if (!event)
        return FALSE;
    auto guard = qvp::LockWaits();
    event->m_signaled = false;
    return TRUE;
}

extern "C" BOOL WINAPI PulseEvent(HANDLE hEvent) {
    if (auto code = sim::detail::Fault("PulseEvent")) {
        SetLastError(*code);
        return FALSE;
    }
    auto event = qvp::LookupEvent(hEvent);
    if (!event)
        return FALSE;
    // Releases the threads waiting right now (a manual-reset event all of them, an auto-reset event one),
    // then leaves the event reset.
    auto guard = qvp::LockWaits();
    event->m_signaled = true;
    qvp::SignalWaitersLocked();
    event->m_signaled = false;
    return TRUE;
}

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    if (auto code = sim::detail::Fault("CreateMutexW")) {
        SetLastError(*code);
        return nullptr;
    }
    return qvp::CreateMutexObject(lpName, bInitialOwner != FALSE);
}

extern "C" HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD) {
    if (auto code = sim::detail::Fault("CreateMutexExW")) {
        SetLastError(*code);
        return nullptr;
    }
    return qvp::CreateMutexObject(lpName, (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0);
}

extern "C" HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
    if (auto code = sim::detail::Fault("OpenMutexW")) {
        SetLastError(*code);
        return nullptr;
    }
    return qvp::OpenObject<qvp::MutexObject>(lpName, qvp::OpenMutexOfAnotherProcess);
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto mutex = qvp::LookupHandleAs<qvp::MutexObject>(hMutex);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD self = qvp::CurrentThreadId();
    auto guard = qvp::LockWaits();
    if (!mutex->Release(self)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}
