// The machine's registry: one tree of keys below HKEY_LOCAL_MACHINE and HKEY_USERS, shared by the
// processes of the machine through its store in the machine folder ("registry/hive.db", see store.h).
// Each process keeps the tree in memory, writes each change as the rows it touches, and brings its tree up
// to date with the changes other processes wrote since it last looked (or reads the store whole when the
// store no longer holds them all). A machine folder of an older build holds the tree as text
// ("registry/hive.txt", and "registry/volatile.txt" for volatile keys): it is read once and carried over
// into the store at the first write.
#pragma once

#include <windows.h>
#include <sim/registry.h>

#include "registry/store.h"

#include <qvlocks.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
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
    std::int64_t id = 0;       // the key's row in the store (0: the tree's root)
    std::uint64_t written = 0; // last-write time (FILETIME)
    // Read these freely; change them only through the functions below, which tell the store inside a
    // Hive::Write.
    std::map<std::wstring, std::unique_ptr<Key>> subkeys; // by folded name: enumeration order
    std::vector<Value> values;                            // in order of creation

    Key* Sub(std::wstring_view name) const;
    Key* AddSub(std::wstring_view name, bool isVolatile);
    Value* FindValue(std::wstring_view name);
    // Sets a value (created when missing); false when it held this type and these bytes already.
    bool SetValue(std::wstring_view name, DWORD type, std::vector<BYTE> data);
    bool RemoveValue(std::wstring_view name);
    bool RemoveSub(std::wstring_view name); // with everything below it
    void Clear();                           // every subkey and value goes, the key stays
    FILETIME LastWriteTime() const;

private:
    void Record(Change change); // the change for the store, and this key's last-write time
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
    // Runs f(root) under this process's lock, after reading the store again when another process changed
    // it. A write's f answers a Win32 code; what it changed (through Key's functions) is written in one
    // transaction of the store, which also holds off other writers while f runs (a failure to write answers
    // ERROR_REGISTRY_IO_FAILED and drops the change).
    // While the machine's registry cannot be read whole (a damaged store, or text of an older build), f is
    // not run: a read answers ERROR_BADDB (or an empty answer when it answers no Win32 code), a write
    // ERROR_BADDB, and nothing is written. A store that another program holds longer than the busy bound
    // where this one needs the lock (a write, setting up a new store) answers ERROR_REGISTRY_IO_FAILED.
    template <class F> auto Read(F&& f) {
        qv::MutexLock guard(m_lock);
        using Answer = decltype(f(*m_root));
        if (!Sync()) {
            if constexpr (std::is_same_v<Answer, LONG>)
                return static_cast<LONG>(m_damaged ? ERROR_BADDB : ERROR_REGISTRY_IO_FAILED);
            else
                return Answer{};
        }
        return f(*m_root);
    }
    template <class F> LONG Write(F&& f) {
        qv::MutexLock guard(m_lock);
        if (LONG rc = BeginWrite())
            return rc;
        LONG result;
        try {
            result = f(*m_root);
        } catch (...) {
            EndWrite(false);
            throw;
        }
        if (!EndWrite(true))
            return ERROR_REGISTRY_IO_FAILED;
        return result;
    }

    // Key handles of this process (a lock of their own, so these may be called inside Read and Write).
    HKEY AddHandle(OpenKey key);
    bool LookupHandle(HKEY key, OpenKey& out);
    bool RemoveHandle(HKEY key);
    std::size_t HandleCount();

    static Key* Find(Key& root, const Path& path);

    void Reset();   // a new machine: forget the tree, the store and every handle
    void Restart(); // drop the volatile keys of the machine

private:
    bool Open() QV_REQUIRES(m_lock); // the store of the current machine folder, opened once per process
    bool Sync() QV_REQUIRES(m_lock); // false while the registry cannot be read
    void Load() QV_REQUIRES(m_lock); // the tree from the store, or from the text of an older build
    // Applies the changes other processes wrote since the tree was last brought up to date; false when
    // the tree must be read whole instead (the store holds those changes no longer, or they do not fit).
    bool CatchUp() QV_REQUIRES(m_lock);
    bool Replay(const Change& change) QV_REQUIRES(m_lock);
    Key* ById(std::int64_t id) QV_REQUIRES(m_lock);
    LONG BeginWrite() QV_REQUIRES(m_lock);
    bool EndWrite(bool keep) QV_REQUIRES(m_lock);
    void Damaged(const std::wstring& what) QV_REQUIRES(m_lock);
    void EnsureStandardKeys() QV_REQUIRES(m_lock);
    // Whether the store's machine folder is new: an empty store there is a new machine's.
    bool NewMachineFolder() const QV_REQUIRES(m_lock);

    // Key's functions tell the hive that writes on their thread (t_writer) what they change. That thread
    // holds m_lock, as the hive is t_writer only inside a Write or a load, which the analysis cannot see.
    void WritingThreadHoldsLock() const QV_ASSERT_CAPABILITY(m_lock) {}
    void Index(Key& added);                             // gives a key added to the tree its id
    void Unindex(const std::vector<std::int64_t>& ids); // keys a write removes
    void AddChange(Change change);

    qv::Mutex m_lock;
    std::unique_ptr<Key> m_root QV_GUARDED_BY(m_lock) = std::make_unique<Key>();
    Store m_store QV_GUARDED_BY(m_lock);
    std::string m_dir QV_GUARDED_BY(m_lock);    // registry folder of the open store
    unsigned m_forks QV_GUARDED_BY(m_lock) = 0; // forks of the process when the store was opened
    bool m_loaded QV_GUARDED_BY(m_lock) = false;
    bool m_damaged QV_GUARDED_BY(m_lock) =
        false; // cannot be read whole: read again at every access until mended
    bool m_fresh QV_GUARDED_BY(m_lock) =
        false; // the store holds no registry yet: the tree is written whole at the first change
    bool m_fromText QV_GUARDED_BY(m_lock) = false; // ... and came from the text files of an older build
    std::int64_t m_version QV_GUARDED_BY(m_lock) = 0;
    std::vector<Change>
        m_changes QV_GUARDED_BY(m_lock); // of the write under way (and standard keys the store lacks)
    std::int64_t m_nextId QV_GUARDED_BY(m_lock) = 1;
    std::int64_t m_seq QV_GUARDED_BY(m_lock) = -1; // the store's last change the tree holds (-1: unknown)
    // The tree's keys by id, kept while m_indexed (built at the first catching up after a load).
    std::unordered_map<std::int64_t, Key*> m_byId QV_GUARDED_BY(m_lock);
    bool m_indexed QV_GUARDED_BY(m_lock) = false;
    qv::Mutex m_handleLock;
    std::map<UINT_PTR, OpenKey> m_handles QV_GUARDED_BY(m_handleLock);
    UINT_PTR m_nextHandle QV_GUARDED_BY(m_handleLock) = 0x70000000;

    friend struct Key;
};

Hive& TheHive();

// A value that every new machine has (one whose registry has never been written); areas add theirs during
// static initialisation. The value stays in memory until the machine's registry is first written.
void AddNewMachineValue(Path keyPath, Value value);

} // namespace qvp::reg
