// The machine's registry: one tree of keys below HKEY_LOCAL_MACHINE and HKEY_USERS, shared by the
// processes of the machine through two files in the machine folder ("registry/hive.txt" for what the
// machine keeps, "registry/volatile.txt" for volatile keys, which a restart drops). A generation stamp in
// "registry/hive.lock" (the file that is also locked around every access) tells a process when another
// one changed the files, so that it reads them again before it looks at the tree.
#pragma once

#include <windows.h>
#include <sim/registry.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qvp::reg {

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key(); // takes the subtree down without recursion

    std::wstring name; // the first spelling
    bool isVolatile = false;
    std::map<std::wstring, std::unique_ptr<Key>> subkeys; // by folded name: enumeration order
    std::vector<Value> values;                            // in order of creation

    Key* Sub(std::wstring_view name) const;
    Key* AddSub(std::wstring_view name, bool isVolatile);
    Value* FindValue(std::wstring_view name);
    bool RemoveValue(std::wstring_view name);
};

// Names of keys and values compare without regard to case: this is the form they are compared in.
std::wstring Fold(std::wstring_view name);

// The texts of REG_MULTI_SZ data, in order, up to the empty text that ends the list (or the data's end).
std::vector<std::wstring> MultiTexts(const std::vector<BYTE>& data);

// A key's path from the tree's root; the first element is "HKEY_LOCAL_MACHINE" or "HKEY_USERS".
using Path = std::vector<std::wstring>;

inline constexpr const wchar_t* kMachineRoot = L"HKEY_LOCAL_MACHINE";
inline constexpr const wchar_t* kUsersRoot = L"HKEY_USERS";

// The SID whose hive is HKEY_CURRENT_USER for this process: LocalSystem for services (session 0), the
// interactive user otherwise.
std::wstring CurrentUserSid();
inline constexpr const wchar_t* kInteractiveUserSid = sim::kInteractiveUserSid;
inline constexpr const wchar_t* kLocalSystemSid = L"S-1-5-18";

// The path behind a predefined key (HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes); false for
// other handles.
bool PredefinedPath(HKEY key, Path& path);

// Windows' limits: a key name of at most 255 characters, a value name of at most 16383, and keys at most
// 512 levels below the root key (HKEY_LOCAL_MACHINE or HKEY_USERS).
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr std::size_t kMaxKeyDepth = 512;

// Splits a subkey text at backslashes (null or empty: no parts); ERROR_BAD_PATHNAME for an empty
// part other than a trailing one, ERROR_INVALID_PARAMETER for a name longer than 255 characters.
LONG SplitSubKey(LPCWSTR subKey, Path& parts);

// ERROR_INVALID_PARAMETER for a key path deeper than the registry holds (its first element is the root).
LONG CheckDepth(const Path& path);

// A key handle of this process.
struct OpenKey {
    Path path;
    REGSAM access = 0;
};

class Hive {
public:
    // Runs f(root) under this process's lock and a lock of the machine's registry (shared for reads,
    // exclusive for writes), after reading the files again when another process changed them. A write's
    // f answers a Win32 code and sets `changed` when it changed the tree; the files are then rewritten
    // (a failure to write answers ERROR_REGISTRY_IO_FAILED and drops the change).
    // While a file of the machine's registry cannot be read whole, f is not run: a read answers
    // ERROR_BADDB (or an empty answer when it answers no Win32 code), a write ERROR_BADDB, and the files
    // stay as they are.
    template <class F> auto Read(F&& f) {
        std::lock_guard guard(m_lock);
        HostLock host(*this, false);
        using Answer = decltype(f(*m_root));
        if (m_damaged) {
            if constexpr (std::is_same_v<Answer, LONG>)
                return static_cast<LONG>(ERROR_BADDB);
            else
                return Answer{};
        }
        return f(*m_root);
    }
    template <class F> LONG Write(F&& f) {
        std::lock_guard guard(m_lock);
        HostLock host(*this, true);
        if (m_damaged)
            return ERROR_BADDB;
        bool changed = false;
        LONG result = f(*m_root, changed);
        if (changed && !Save())
            return ERROR_REGISTRY_IO_FAILED;
        return result;
    }

    // Key handles of this process (a lock of their own, so these may be called inside Read and Write).
    HKEY AddHandle(OpenKey key);
    bool LookupHandle(HKEY key, OpenKey& out);
    bool RemoveHandle(HKEY key);
    std::size_t HandleCount();

    static Key* Find(Key& root, const Path& path);

    void Reset();   // a new machine: forget the tree, the files and every handle
    void Restart(); // drop the volatile keys of the machine

private:
    struct HostLock {
        HostLock(Hive& hive, bool exclusive);
        ~HostLock();
        int fd;
    };
    friend struct HostLock;

    void Refresh(); // with the host lock held
    void Load();
    bool Save();
    void EnsureStandardKeys();
    std::string ReadStamp();

    std::mutex m_lock;
    std::unique_ptr<Key> m_root = std::make_unique<Key>();
    std::string m_dir; // registry folder of the loaded machine
    int m_lockFd = -1;
    int m_lockPid = 0;
    bool m_loaded = false;
    bool m_damaged = false; // a file could not be read whole: read again at every access until mended
    std::string m_stamp;
    std::mutex m_handleLock;
    std::map<UINT_PTR, OpenKey> m_handles;
    UINT_PTR m_nextHandle = 0x70000000;
};

Hive& TheHive();

// A value that every new machine has (one whose registry has never been written); areas add theirs during
// static initialisation. The value stays in memory until the machine's registry is first written.
void AddNewMachineValue(Path keyPath, Value value);

} // namespace qvp::reg
