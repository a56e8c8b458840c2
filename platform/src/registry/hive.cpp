/*
 * Holds the machine's registry in this process as a tree of Key objects and keeps it in step with
 * a store on disk. While a Hive is the writer of the current thread (between BeginWrite and
 * EndWrite, or while standard keys are added), Key's edit methods also queue each edit as a
 * Change. EndWrite then applies, logs and commits those changes. Sync either replays the changes
 * that others logged (CatchUp) or rebuilds the tree (Load) from the store or, when the store has
 * no registry yet, from the two text files. A source that cannot be read leaves the hive damaged
 * with an empty tree.
 */
#include "registry/hive.h"

#include "diag/damage.h"
#include "diag/record_text.h"

#include <sim/machine.h>
#include <sim/process.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>

namespace qvp::reg {
namespace {

// The two text files are read only while the store holds no registry; EndWrite deletes both once a
// tree read from them is committed.
constexpr const char* kHiveFile = "hive.txt";
constexpr const char* kVolatileFile = "volatile.txt";
constexpr const char* kStoreFile = "hive.db";

// The process writing the tree on this thread (inside Hive::Write, or a load adding standard keys).
thread_local Hive* t_writer = nullptr;

// Counts the forks of this process in the child: a connection to the store stays with the process that
// opened it.
std::atomic<unsigned> g_forks{0};

std::filesystem::path RegistryDir() {
    return sim::MachineDir() / "registry";
}

// Where a registry file cannot be read: its line (1 for the first) and what is wrong there.
struct Damage {
    // 0 stands for the file as a whole, and Load then names no line in its report.
    std::size_t line;
    std::wstring reason;
};

bool IsRootName(const std::wstring& name) {
    return Fold(name) == kMachineRoot || Fold(name) == kUsersRoot;
}

// Reads one registry file into the tree; every line must be a whole record, or nothing of the file is
// taken. A key of the volatile file whose parent is gone, or that the hive file also holds, is left out
// with its values (the hive wins).
std::optional<Damage> Parse(Key& root, const std::filesystem::path& file, bool volatilePass) {
    const diag::MachineFileRead read = diag::ReadMachineFile(file);
    // A missing file is no damage and adds nothing; an empty file passes too, since the loop below
    // never runs.
    if (!read.present)
        return std::nullopt;
    if (!read.content) {
        std::error_code ec;
        return Damage{0, std::filesystem::is_regular_file(file, ec) ? L"the file cannot be read"
                                                                    : L"it is not a file"};
    }
    const std::string& content = *read.content;
    Key* current = nullptr;
    bool skipping = false; // the values of a key left out
    std::size_t number = 0;
    for (std::size_t at = 0; at < content.size();) {
        ++number;
        auto end = content.find('\n', at);
        // Every line, the last one included, must end with a newline.
        if (end == std::string::npos)
            return Damage{number, L"the file ends inside the line"};
        std::string_view line(content.data() + at, end - at);
        at = end + 1;
        if (line.find('\r') != std::string_view::npos)
            return Damage{number, L"a carriage return inside the line"};
        auto parts = diag::SplitRecord(line);
        if (parts[0] == "K") {
            if (parts.size() < 2)
                return Damage{number, L"a key without a name"};
            // parts holds the record tag and the root name besides the levels, so "K", a root and
            // 3 names is depth 3. The check above keeps the subtraction from going below zero.
            if (parts.size() - 2 > kMaxKeyDepth)
                return Damage{number, L"a key deeper than 512 levels"};
            std::vector<std::wstring> names;
            for (std::size_t i = 1; i < parts.size(); ++i) {
                auto name = diag::UnescapeToken(parts[i]);
                if (!name)
                    return Damage{number, L"a key name with a bad escape"};
                if (name->empty())
                    return Damage{number, L"a key with an empty name"};
                if (name->front() == L'\0')
                    return Damage{number, L"a key name that starts with NUL"};
                if (name->size() > kMaxKeyNameLength)
                    return Damage{number, L"a key name longer than 255 characters"};
                names.push_back(std::move(*name));
            }
            if (!IsRootName(names[0]))
                return Damage{number, L"a key outside HKEY_LOCAL_MACHINE and HKEY_USERS"};
            // Each key record starts out skipping, so values after a key that is left out are
            // still checked but then dropped.
            current = nullptr;
            skipping = true;
            Key* parent = &root;
            // In the hive pass, missing parents are created as non-volatile keys; in the volatile
            // pass a missing parent ends the walk with null.
            for (std::size_t i = 0; parent && i + 1 < names.size(); ++i) {
                Key* next = parent->Sub(names[i]);
                if (!next && !volatilePass)
                    next = parent->AddSub(names[i], false);
                parent = next;
            }
            // A volatile record that names only a root is left out as well: the volatile pass
            // never adds a root key.
            if (!parent || (volatilePass && parent == &root))
                continue;
            // An existing key is reused only when its volatility matches the pass, so a key
            // repeated within one pass gathers both records' values.
            Key* key = parent->Sub(names.back());
            if (!key)
                key = parent->AddSub(names.back(), volatilePass);
            else if (key->isVolatile != volatilePass)
                continue;
            current = key;
            skipping = false;
        } else if (parts[0] == "V") {
            if (parts.size() != 4)
                return Damage{number, L"a value line without its name, type and data"};
            // Only a value before any key record is damage. A value under a key that was left out
            // gets here with skipping set and is fully checked before it is dropped.
            if (!current && !skipping)
                return Damage{number, L"a value before the first key"};
            auto name = diag::UnescapeToken(parts[1]);
            if (!name)
                return Damage{number, L"a value name with a bad escape"};
            if (name->size() > kMaxValueNameLength)
                return Damage{number, L"a value name longer than 16383 characters"};
            std::string_view typeText = parts[2];
            unsigned long long type = 0;
            // The type must be decimal with at most 10 digits, so the sum cannot overflow, and it
            // must not exceed 0xFFFFFFFF. For example, "4294967296" has 10 digits but is too
            // large.
            bool typeOk = !typeText.empty() && typeText.size() <= 10;
            for (char c : typeText) {
                typeOk = typeOk && c >= '0' && c <= '9';
                type = type * 10 + static_cast<unsigned>(c - '0');
            }
            if (!typeOk || type > 0xFFFFFFFFull)
                return Damage{number, L"a value type that is not a number"};
            auto data = diag::UnhexToken(parts[3]);
            if (!data)
                return Damage{number, L"value data that is not hexadecimal"};
            if (!current)
                continue;
            // A repeated value name, matched without regard to case, replaces the earlier type and
            // data.
            if (Value* existing = current->FindValue(*name)) {
                existing->type = static_cast<DWORD>(type);
                existing->data = std::move(*data);
            } else {
                current->values.push_back({std::move(*name), static_cast<DWORD>(type), std::move(*data)});
            }
        } else {
            return Damage{number, L"not a key or value record"};
        }
    }
    return std::nullopt;
}

} // namespace

// ASCII letters are upper-cased directly and characters from 0x80 up go through towupper; all
// other characters below 0x80 stay as they are.
std::wstring Fold(std::wstring_view name) {
    std::wstring out(name);
    for (auto& c : out) {
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (static_cast<std::uint32_t>(c) >= 0x80)
            c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return out;
}

// Frees the subtree through an explicit list of pending keys, each emptied of its subkeys before
// it is destroyed. This way, tearing down a deep tree does not recurse once per level.
Key::~Key() {
    std::vector<std::unique_ptr<Key>> pending;
    for (auto& [folded, sub] : subkeys)
        pending.push_back(std::move(sub));
    subkeys.clear();
    while (!pending.empty()) {
        std::unique_ptr<Key> key = std::move(pending.back());
        pending.pop_back();
        for (auto& [folded, sub] : key->subkeys)
            pending.push_back(std::move(sub));
        key->subkeys.clear();
    }
}

// subkeys is keyed by the folded name, so any case matches while the key keeps the spelling it was
// added with.
Key* Key::Sub(std::wstring_view name) const {
    auto it = subkeys.find(Fold(name));
    return it == subkeys.end() ? nullptr : it->second.get();
}

Key* Key::AddSub(std::wstring_view name, bool makeVolatile) {
    auto key = std::make_unique<Key>();
    key->name = name;
    key->isVolatile = makeVolatile;
    Key* raw = key.get();
    // Assigning replaces a subkey with the same folded name, so callers look with Sub first.
    subkeys[Fold(name)] = std::move(key);
    // Only with a writer set does the new key get an id and record AddKey on itself and Touch on
    // its parent. Otherwise the caller sets the id, as NumberKeys and Replay do.
    if (t_writer) {
        t_writer->Index(*raw);
        Change change{Change::AddKey};
        change.key = raw->id;
        change.parent = id;
        change.name = raw->name;
        change.isVolatile = makeVolatile;
        raw->Record(std::move(change));
        Record({Change::Touch});
    }
    return raw;
}

Value* Key::FindValue(std::wstring_view name) {
    auto folded = Fold(name);
    for (auto& value : values) {
        if (Fold(value.name) == folded)
            return &value;
    }
    return nullptr;
}

bool Key::SetValue(std::wstring_view name, DWORD type, std::vector<BYTE> data) {
    Value* value = FindValue(name);
    // An identical type and data changes nothing: the answer is false, no change is recorded, and
    // the last-write time is kept.
    if (value && value->type == type && value->data == data)
        return false;
    if (!value) {
        values.push_back({std::wstring(name), type, {}});
        value = &values.back();
    }
    value->type = type;
    value->data = std::move(data);
    if (t_writer) {
        Change change{Change::SetValue};
        change.name = value->name;
        change.type = type;
        change.data = value->data;
        Record(std::move(change));
    }
    return true;
}

bool Key::RemoveValue(std::wstring_view name) {
    auto folded = Fold(name);
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (Fold(it->name) == folded) {
            // The name is taken before erase invalidates the iterator.
            Change change{Change::DropValue};
            change.name = it->name;
            values.erase(it);
            if (t_writer)
                Record(std::move(change));
            return true;
        }
    }
    return false;
}

namespace {

// The ids of a subtree's keys, deepest first.
std::vector<std::int64_t> SubtreeIds(const Key& top) {
    std::vector<std::int64_t> ids;
    std::vector<const Key*> pending{&top};
    while (!pending.empty()) {
        const Key* key = pending.back();
        pending.pop_back();
        ids.push_back(key->id);
        for (auto& [folded, sub] : key->subkeys)
            pending.push_back(sub.get());
    }
    // The stacked walk puts each key before its descendants, and reversing puts every key after
    // all the keys below it. For example, A over B over C gives C, B, A.
    std::reverse(ids.begin(), ids.end());
    return ids;
}

} // namespace

bool Key::RemoveSub(std::wstring_view name) {
    auto it = subkeys.find(Fold(name));
    if (it == subkeys.end())
        return false;
    Change change{Change::DropKeys};
    if (t_writer) {
        // Ids are gathered and unindexed before erase destroys the subtree. The DropKeys change is
        // recorded on this key, the parent, which is where Replay erases.
        change.keys = SubtreeIds(*it->second);
        t_writer->Unindex(change.keys);
    }
    subkeys.erase(it);
    if (t_writer)
        Record(std::move(change));
    return true;
}

void Key::Clear() {
    Change keys{Change::DropKeys};
    if (t_writer) {
        for (auto& [folded, sub] : subkeys) {
            auto ids = SubtreeIds(*sub);
            keys.keys.insert(keys.keys.end(), ids.begin(), ids.end());
        }
        t_writer->Unindex(keys.keys);
    }
    subkeys.clear();
    values.clear();
    if (t_writer) {
        Record(std::move(keys));
        Record({Change::DropValues});
    }
}

FILETIME Key::LastWriteTime() const {
    return FILETIME{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
}

// Stamps this key's last-write time with the system time and hands the change to the writer.
// t_writer must therefore be set, and every caller checks it first.
void Key::Record(Change change) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    written = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // An AddKey change keeps the id AddSub gave the new key; every other kind of change concerns
    // this key.
    if (change.kind != Change::AddKey)
        change.key = id;
    change.written = written;
    // A key's last-write time is also the latest of its values' (a set value writes its own row only).
    bool touch =
        change.kind != Change::AddKey && change.kind != Change::Touch && change.kind != Change::SetValue;
    t_writer->AddChange(std::move(change));
    if (touch) {
        Change stamp{Change::Touch};
        stamp.key = id;
        stamp.written = written;
        t_writer->AddChange(std::move(stamp));
    }
}

std::wstring CurrentUserSid() {
    return sim::CurrentSessionId() == 0 ? kLocalSystemSid : kInteractiveUserSid;
}

// HKEY_CLASSES_ROOT maps only to the machine's SOFTWARE\Classes. Any other handle answers false
// and leaves path untouched.
bool PredefinedPath(HKEY key, Path& path) {
    if (key == HKEY_LOCAL_MACHINE)
        path = {kMachineRoot};
    else if (key == HKEY_USERS)
        path = {kUsersRoot};
    else if (key == HKEY_CLASSES_ROOT)
        path = {kMachineRoot, L"SOFTWARE", L"Classes"};
    else if (key == HKEY_CURRENT_USER)
        path = {kUsersRoot, CurrentUserSid()};
    else
        return false;
    return true;
}

LONG SplitSubKey(LPCWSTR subKey, Path& parts) {
    parts.clear();
    if (!subKey)
        return ERROR_SUCCESS;
    std::wstring_view rest(subKey);
    while (!rest.empty()) {
        auto slash = rest.find(L'\\');
        auto part = rest.substr(0, slash);
        // A leading or doubled backslash gives an empty part, but one trailing backslash is
        // accepted: "A\B\" gives A and B, because the remainder is then empty. A null or empty
        // subkey gives an empty path.
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyNameLength)
            return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (slash == std::wstring_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return ERROR_SUCCESS;
}

LONG CheckDepth(const Path& path) {
    // The path counts its root name too, so kMaxKeyDepth levels are allowed below the root, as in
    // Parse.
    return path.size() > kMaxKeyDepth + 1 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

Key* Hive::Find(Key& root, const Path& path) {
    Key* key = &root;
    for (auto& part : path) {
        key = key->Sub(part);
        if (!key)
            return nullptr;
    }
    return key;
}

HKEY Hive::AddHandle(OpenKey key) {
    qv::MutexLock guard(m_handleLock);
    UINT_PTR value = m_nextHandle;
    // The counter only moves forward, Reset included, so later calls take new values rather than a
    // closed handle's.
    m_nextHandle += 4;
    m_handles.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
}

bool Hive::LookupHandle(HKEY key, OpenKey& out) {
    qv::MutexLock guard(m_handleLock);
    auto it = m_handles.find(reinterpret_cast<UINT_PTR>(key));
    if (it == m_handles.end())
        return false;
    out = it->second;
    return true;
}

bool Hive::RemoveHandle(HKEY key) {
    qv::MutexLock guard(m_handleLock);
    return m_handles.erase(reinterpret_cast<UINT_PTR>(key)) > 0;
}

std::size_t Hive::HandleCount() {
    qv::MutexLock guard(m_handleLock);
    return m_handles.size();
}

namespace {

struct NewMachineValues {
    qv::Mutex lock;
    std::vector<std::pair<Path, Value>> values QV_GUARDED_BY(lock);
};

// Created once and never freed. Its values reach the tree only through a Load that finds neither a
// registry in the store nor the text hive file.
NewMachineValues& Defaults() {
    static NewMachineValues* defaults = new NewMachineValues;
    return *defaults;
}

} // namespace

void AddNewMachineValue(Path keyPath, Value value) {
    NewMachineValues& d = Defaults();
    qv::MutexLock guard(d.lock);
    d.values.emplace_back(std::move(keyPath), std::move(value));
}

namespace {

std::wstring StoreName(const Store& store) {
    return L"Registry database \"" + diag::FromNarrow(store.File().string()) + L"\"";
}

// Gives ids to the keys of a tree read from elsewhere than the store; answers the next free id.
std::int64_t NumberKeys(Key& root) {
    // Ids start at 1 because ById answers the root for 0.
    std::int64_t next = 1;
    std::vector<Key*> pending{&root};
    while (!pending.empty()) {
        Key* key = pending.back();
        pending.pop_back();
        for (auto& [folded, sub] : key->subkeys) {
            sub->id = next++;
            pending.push_back(sub.get());
        }
    }
    return next;
}

} // namespace

// Leaves the hive not loaded, so the next Sync runs Load, and Sync answers false until a Load
// succeeds.
void Hive::Damaged(const std::wstring& what) {
    m_damaged = true;
    m_loaded = false;
    m_root = std::make_unique<Key>();
    m_changes.clear();
    diag::ReportDamage(what + L": the registry answers ERROR_BADDB and the file is left as it is.");
}

bool Hive::Open() {
    // Open until the machine is switched (Reset) or the process forks.
    unsigned generation = g_forks.load(std::memory_order_relaxed);
    if (m_store.IsOpen() && m_forks == generation)
        return true;
    // A child after a fork abandons the connection it inherited rather than closing it.
    if (m_forks != generation)
        m_store.Abandon(); // a forked child opens the store anew
    m_store.Close();
    m_forks = generation;
    auto dir = RegistryDir();
    m_dir = dir.string();
    m_loaded = false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::wstring reason;
    const auto file = dir / kStoreFile;
    const bool empty =
        std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) == 0;
    // NewMachineFolder is asked only for an existing store file of size 0.
    if (!m_store.Open(file, empty && NewMachineFolder(), reason)) {
        // A busy store is not damage: the caller just gets false.
        if (m_store.Busy()) {
            m_damaged = false; // another program holds the store longer than the busy bound
            return false;
        }
        Damaged(StoreName(m_store) + L" cannot be used (" + reason + L")");
        return false;
    }
    return true;
}

bool Hive::NewMachineFolder() const {
    // No file in the machine folder but the store and SQLite's files beside it, with no journal of writes:
    // an empty store there is a machine that has never run. Drive C: does not tell: the machine makes its
    // folders, and the file of each program it runs, as the program starts. (SQLite writes the header of a
    // store before its journal holds anything, so a store another program is setting up is empty only while
    // that holds.)
    std::error_code ec;
    const std::filesystem::path registry(m_dir);
    const std::filesystem::path machine = registry.parent_path();
    const std::string journal = std::string(kStoreFile) + "-wal";
    // Walks the machine folder and skips drive_c with its contents. Files in the registry folder
    // must be named after the store, with an empty -wal journal. Any other file elsewhere, or an
    // error while walking, answers false.
    std::filesystem::recursive_directory_iterator it(machine, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path == machine / "drive_c") {
            it.disable_recursion_pending();
        } else if (path.parent_path() == registry) {
            const std::string name = path.filename().string();
            if (name.rfind(kStoreFile, 0) != 0 ||
                (name == journal && std::filesystem::file_size(path, ec) != 0))
                return false;
        } else if (!it->is_directory(ec)) {
            return false;
        }
    }
    return !ec;
}

bool Hive::Sync() {
    if (!Open())
        return false;
    // Outside a write, the version, the keys and the values are read in one read of the store, so that a
    // write another process commits meanwhile is seen whole or not at all.
    const bool ownRead = m_store.BeginRead();
    std::int64_t version = 0;
    // A failed version read leaves the hive damaged and closes the store, so the next call opens
    // it again.
    if (!m_store.DataVersion(version)) {
        Damaged(StoreName(m_store) + L" cannot be read (" + m_store.Error() + L")");
        m_store.Close();
        return false;
    }
    // A tree that is already loaded first tries to replay the logged changes; Load runs when that
    // fails.
    if (!m_loaded || version != m_version) {
        if (!m_loaded || !CatchUp())
            Load();
        m_version = version;
    }
    if (ownRead)
        m_store.EndRead();
    return !m_damaged;
}

void Hive::Load() {
    m_root = std::make_unique<Key>();
    m_changes.clear();
    m_damaged = false;
    m_fresh = false;
    m_fromText = false;
    m_loaded = true;
    m_indexed = false;
    m_byId.clear();
    std::int64_t base = 0;
    // The log head is kept as the position CatchUp replays from, or -1 when it cannot be read.
    if (!m_store.ChangeLog(base, m_seq))
        m_seq = -1;
    bool initialized = false;
    if (!m_store.Initialized(initialized)) {
        Damaged(StoreName(m_store) + L" cannot be read (" + m_store.Error() + L")");
        return;
    }
    if (initialized) {
        if (auto damage = m_store.Load(*m_root, m_nextId)) {
            Damaged(StoreName(m_store) + L" is damaged (" + *damage + L")");
            return;
        }
        // Standard keys missing from the store become pending changes. Until a write commits them,
        // CatchUp refuses, so every new version of the store is loaded in full.
        t_writer = this; // standard keys the store lacks are written with the next change
        EnsureStandardKeys();
        t_writer = nullptr;
        return;
    }
    // No registry in the store yet: the text of an older build, or a new machine.
    std::filesystem::path dir(m_dir);
    std::error_code ec;
    // Anything at the hive file's path, even a broken link, counts as text to carry over and keeps
    // the new-machine values out.
    bool text =
        std::filesystem::symlink_status(dir / kHiveFile, ec).type() != std::filesystem::file_type::not_found;
    // The hive file is read before the volatile one, whose keys need parents from it. Damage in
    // either file discards the whole tree through Damaged.
    for (bool volatilePass : {false, true}) {
        auto file = dir / (volatilePass ? kVolatileFile : kHiveFile);
        if (auto damage = Parse(*m_root, file, volatilePass)) {
            std::wstring where = damage->line ? L" at line " + std::to_wstring(damage->line) : std::wstring();
            Damaged(L"Registry file \"" + diag::FromNarrow(file.string()) + L"\" is damaged" + where + L" (" +
                    damage->reason + L")");
            return;
        }
    }
    // No writer is set, so nothing here is recorded; m_fresh makes the next kept write store the
    // whole tree.
    EnsureStandardKeys();
    if (!text) {
        NewMachineValues& d = Defaults();
        qv::MutexLock guard(d.lock);
        for (auto& [path, value] : d.values) {
            Key* key = m_root.get();
            for (auto& part : path) {
                Key* next = key->Sub(part);
                key = next ? next : key->AddSub(part, false);
            }
            // A new-machine value replaces a value of the same name from the files or from an
            // earlier entry.
            if (Value* existing = key->FindValue(value.name))
                *existing = value;
            else
                key->values.push_back(value);
        }
    }
    m_nextId = NumberKeys(*m_root);
    m_fresh = true;
    m_fromText = text;
}

LONG Hive::BeginWrite() {
    if (!Open())
        return m_damaged ? ERROR_BADDB : ERROR_REGISTRY_IO_FAILED;
    if (!m_store.Begin()) {
        // A store that cannot be locked for writing may be damaged: a read tells.
        LONG rc = Sync() ? ERROR_REGISTRY_IO_FAILED : ERROR_BADDB;
        return rc;
    }
    // Syncing inside the write transaction brings the tree to the state this write starts from; a
    // failure rolls the transaction back.
    if (!Sync()) {
        m_store.Rollback();
        return ERROR_BADDB;
    }
    t_writer = this;
    return ERROR_SUCCESS;
}

bool Hive::EndWrite(bool keep) {
    t_writer = nullptr;
    bool ok = true;
    if (!keep || m_changes.empty()) {
        m_store.Rollback();
        // A discarded write may leave part of its edits in the tree, so the next Sync loads
        // afresh.
        if (!keep)
            m_loaded = false; // the tree may hold part of the change
    } else {
        std::int64_t base = 0, seq = -1;
        // A fresh tree is written whole and the log head read afterwards; otherwise the queued
        // changes are applied and appended to the log. Keeping the resulting sequence number stops
        // CatchUp from replaying this process's own changes.
        ok = (m_fresh ? m_store.WriteAll(*m_root) && m_store.ChangeLog(base, seq)
                      : m_store.Apply(m_changes) && m_store.AppendChanges(m_changes, seq)) &&
             m_store.Commit();
        if (ok)
            m_seq = seq;
        if (!ok) {
            m_store.Rollback();
            m_loaded = false; // read the machine's state again at the next access
        } else if (m_fresh && m_fromText) {
            std::error_code ec; // carried over: the text of the older build is read no more
            std::filesystem::remove(std::filesystem::path(m_dir) / kHiveFile, ec);
            std::filesystem::remove(std::filesystem::path(m_dir) / kVolatileFile, ec);
        }
        if (ok) {
            m_fresh = false;
            m_fromText = false;
        }
    }
    m_changes.clear();
    return ok;
}

bool Hive::CatchUp() {
    if (m_damaged || m_fresh || !m_changes.empty())
        return false; // a tree of no store, or with standard keys yet to write under ids another may take
    std::int64_t base = 0, head = 0;
    // The replay needs m_seq inside the logged window; below base, the changes it needs are not in
    // the log.
    if (!m_store.ChangeLog(base, head) || m_seq < base || m_seq > head)
        return false;
    if (head == m_seq)
        return true;
    std::vector<Change> changes;
    // Exactly head minus m_seq changes must come back: with m_seq at 10 and head at 13, that is
    // three.
    if (!m_store.ReadChanges(m_seq, changes) || changes.size() != static_cast<std::size_t>(head - m_seq))
        return false;
    // The id index is built on the first replay and afterwards kept up by Index, Unindex and
    // Replay.
    if (!m_indexed) {
        m_byId.clear();
        std::vector<Key*> pending{m_root.get()};
        while (!pending.empty()) {
            Key* key = pending.back();
            pending.pop_back();
            for (auto& [folded, sub] : key->subkeys) {
                m_byId[sub->id] = sub.get();
                pending.push_back(sub.get());
            }
        }
        m_indexed = true;
    }
    for (const Change& change : changes) {
        if (!Replay(change))
            return false; // Load starts the tree afresh
    }
    m_seq = head;
    // As after a load: standard keys another process removed are written with the next change.
    t_writer = this;
    EnsureStandardKeys();
    t_writer = nullptr;
    return true;
}

Key* Hive::ById(std::int64_t id) {
    // Id 0 is the root; any other id is found only while the index is built.
    if (id == 0)
        return m_root.get();
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second;
}

void Hive::Index(Key& added) {
    WritingThreadHoldsLock();
    added.id = m_nextId++;
    if (m_indexed)
        m_byId[added.id] = &added;
}

void Hive::Unindex(const std::vector<std::int64_t>& ids) {
    WritingThreadHoldsLock();
    if (!m_indexed)
        return;
    for (std::int64_t id : ids)
        m_byId.erase(id);
}

void Hive::AddChange(Change change) {
    WritingThreadHoldsLock();
    m_changes.push_back(std::move(change));
}

// One change as the store holds it, applied to the tree as a load of the store would show it: the root's
// own changes (a subkey of HKEY_LOCAL_MACHINE or HKEY_USERS added) are not kept, a key's last-write time is
// the latest of its own and its values'.
bool Hive::Replay(const Change& change) {
    // An AddKey change applies to its parent, and every other kind of change to the key it names.
    Key* key = ById(change.kind == Change::AddKey ? change.parent : change.key);
    if (!key)
        return false;
    // Value changes and touches of the root are skipped without updating its time, as a load of
    // the store shows neither.
    if (key == m_root.get() && change.kind != Change::AddKey && change.kind != Change::DropKeys)
        return true;
    switch (change.kind) {
    case Change::AddKey: {
        // Replay runs with no writer set, so the AddSub and value calls below record nothing. A
        // new id must be positive and unused, and the name must be non-empty and not taken by a
        // sibling.
        if (change.key <= 0 || m_byId.count(change.key) || key->Sub(change.name) || change.name.empty())
            return false;
        Key* added = key->AddSub(change.name, change.isVolatile);
        added->id = change.key;
        added->written = change.written;
        m_byId[added->id] = added;
        // The next local id is raised past each replayed id, so keys this process adds later do
        // not collide with them.
        m_nextId = std::max(m_nextId, change.key + 1);
        return true;
    }
    case Change::DropKeys:
        // Deepest first: a key's subkeys leave the index before it goes with them.
        for (std::int64_t id : change.keys) {
            auto it = m_byId.find(id);
            if (it == m_byId.end())
                return false;
            Key* dropped = it->second;
            m_byId.erase(it);
            // Only the top of the dropped subtree is a direct child; erasing it destroys the
            // deeper keys, which have already left the index.
            auto sub = key->subkeys.find(Fold(dropped->name));
            if (sub != key->subkeys.end() && sub->second.get() == dropped)
                key->subkeys.erase(sub);
        }
        return true;
    case Change::SetValue:
        key->SetValue(change.name, change.type, change.data);
        break;
    case Change::DropValue:
        key->RemoveValue(change.name);
        break;
    case Change::DropValues:
        key->values.clear();
        break;
    case Change::Touch:
        break;
    }
    // Times only move forward, so an older stamp replayed after a newer one keeps the newer one.
    key->written = std::max(key->written, change.written);
    return true;
}

// Creates each missing key along the six paths as a non-volatile key and leaves existing keys
// alone. With a writer set, the additions become pending changes.
void Hive::EnsureStandardKeys() {
    static const std::vector<Path> standard = {
        {kMachineRoot, L"HARDWARE"},
        {kMachineRoot, L"SOFTWARE", L"Classes"},
        {kMachineRoot, L"SYSTEM"},
        {kUsersRoot, L".DEFAULT"},
        {kUsersRoot, kLocalSystemSid, L"Software", L"Classes"},
        {kUsersRoot, kInteractiveUserSid, L"Software", L"Classes"},
    };
    for (auto& path : standard) {
        Key* key = m_root.get();
        for (auto& part : path) {
            Key* next = key->Sub(part);
            key = next ? next : key->AddSub(part, false);
        }
    }
}

void Hive::Reset() {
    {
        qv::MutexLock guard(m_lock);
        // Only the process that opened the connection closes it; a forked child abandons it, as
        // Open does.
        if (m_forks == g_forks.load(std::memory_order_relaxed))
            m_store.Close();
        else
            m_store.Abandon();
        m_dir.clear();
        m_loaded = false;
        m_damaged = false;
        m_fresh = false;
        m_changes.clear();
        m_root = std::make_unique<Key>();
    }
    qv::MutexLock guard(m_handleLock);
    m_handles.clear();
}

void Hive::Restart() {
    qv::MutexLock guard(m_lock);
    // Drops volatile keys from the store in one transaction; a store with no registry yet loses
    // the volatile text file instead. Failures stay silent, and once a transaction has begun, the
    // tree is reloaded at the next access.
    if (!Open() || !m_store.Begin())
        return;
    bool initialized = false;
    if (m_store.Initialized(initialized) && initialized) {
        if (!m_store.DropVolatileKeys() || !m_store.Commit())
            m_store.Rollback();
    } else {
        m_store.Rollback();
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(m_dir) / kVolatileFile, ec);
    }
    m_loaded = false;
}

Hive& TheHive() {
    // The fork handler runs only in the child and bumps the generation that Open and Reset
    // compare.
    static Hive* hive = [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        auto* h = new Hive; // used from static destructors of other modules
        sim::detail::OnMachineReset([h] { h->Reset(); });
        sim::detail::OnMachineRestart([h] { h->Restart(); });
        return h;
    }();
    return *hive;
}

std::vector<std::wstring> MultiTexts(const std::vector<BYTE>& data) {
    // A trailing odd byte is ignored. The first empty text ends the list, and the last text needs
    // no terminator: "a", "b" and then two terminators give a and b.
    std::wstring all(data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(all.data(), data.data(), all.size() * sizeof(WCHAR));
    std::vector<std::wstring> texts;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find(L'\0', at);
        if (end == std::wstring::npos)
            end = all.size();
        if (end == at)
            break; // the empty text that ends the list
        texts.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

} // namespace qvp::reg
