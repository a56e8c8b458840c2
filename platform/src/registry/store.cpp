#include "registry/store.h"

#include "registry/hive.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_map>

namespace qvp::reg {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS machine(name TEXT PRIMARY KEY, value) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,
                                volatile INTEGER NOT NULL, written INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);
CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, fold TEXT NOT NULL, name TEXT NOT NULL,
                                type INTEGER NOT NULL, data BLOB NOT NULL, written INTEGER NOT NULL,
                                UNIQUE(key, fold));
CREATE TABLE IF NOT EXISTS changes(seq INTEGER PRIMARY KEY, kind INTEGER NOT NULL, key INTEGER NOT NULL,
                                   parent INTEGER NOT NULL, name TEXT NOT NULL, volatile INTEGER NOT NULL,
                                   type INTEGER NOT NULL, data BLOB NOT NULL, written INTEGER NOT NULL,
                                   keys BLOB NOT NULL);
CREATE VIEW IF NOT EXISTS registry AS
  WITH RECURSIVE paths(id, path) AS (
    SELECT id, name FROM keys WHERE parent = 0
    UNION ALL SELECT keys.id, paths.path || '\' || keys.name FROM keys JOIN paths ON keys.parent = paths.id)
  SELECT paths.path AS key, vals.name AS value, vals.type AS type, hex(vals.data) AS data
  FROM paths LEFT JOIN vals ON vals.key = paths.id ORDER BY paths.path, vals.rowid;
)sql";

// Names as UTF-8, extended to every 32-bit character (a lone surrogate, a value above U+10FFFF), so that
// any name a program gives comes back as it was.
std::string ToText(std::wstring_view name) {
    std::string out;
    out.reserve(name.size());
    for (wchar_t wc : name) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        int extra = c < 0x800        ? 1
                    : c < 0x10000    ? 2
                    : c < 0x200000   ? 3
                    : c < 0x4000000  ? 4
                    : c < 0x80000000 ? 5
                                     : 6;
        static constexpr unsigned char lead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
        out.push_back(static_cast<char>(lead[extra] | (extra < 6 ? c >> (6 * extra) : 0)));
        for (int i = extra - 1; i >= 0; --i)
            out.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
    }
    return out;
}

std::optional<std::wstring> FromText(const unsigned char* text, int size) {
    std::wstring out;
    out.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size;) {
        unsigned char b = text[i++];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            continue;
        }
        int extra = b >= 0xFE   ? 6
                    : b >= 0xFC ? 5
                    : b >= 0xF8 ? 4
                    : b >= 0xF0 ? 3
                    : b >= 0xE0 ? 2
                    : b >= 0xC0 ? 1
                                : 0;
        if (!extra || i + extra > size)
            return std::nullopt;
        std::uint32_t c = extra < 6 ? b & (0x3F >> extra) : 0;
        for (int k = 0; k < extra; ++k) {
            unsigned char next = text[i++];
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::optional<std::wstring> ColumnName(sqlite3_stmt* stmt, int column) {
    return FromText(sqlite3_column_text(stmt, column), sqlite3_column_bytes(stmt, column));
}

// How many of the latest changes the store keeps at least, and at most twice as many: enough for programs
// that write in turn to catch up from them, while the table stays small.
constexpr std::int64_t kChangesKept = 1000;

// Makes a new database beside `file`, set up whole, and puts it in place, so that no program ever opens one
// that is still being set up; false when another program placed its own first (reason empty) or when it
// cannot be made.
bool Create(const std::filesystem::path& file, std::wstring& reason) {
    static std::atomic<unsigned> serial{0};
    auto temp = file;
    temp += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(
            db,
            (std::string("PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL; BEGIN;") + kSchema + "COMMIT;")
                .c_str(),
            nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        reason = std::wstring(text.begin(), text.end());
    }
    sqlite3_close(db); // the last connection: its journal goes into the file
    bool placed = rc == SQLITE_OK && ::link(temp.c_str(), file.c_str()) == 0;
    if (rc == SQLITE_OK && !placed && errno != EEXIST) { // EEXIST: another program placed its own first
        std::string text = std::strerror(errno);
        reason = L"it cannot be made (" + std::wstring(text.begin(), text.end()) + L")";
    }
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(temp.string() + suffix, ec);
    return placed;
}

} // namespace

bool Store::Open(const std::filesystem::path& file, bool emptyIsNew, std::wstring& reason) {
    Close();
    m_file = file;
    m_failure = SQLITE_OK;
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        reason = L"it is not a file";
        return false;
    }
    bool made = false;
    if (!std::filesystem::exists(status)) {
        made = Create(file, reason);
        if (!made && !reason.empty())
            return false;
    } else if (!emptyIsNew && std::filesystem::file_size(file, ec) == 0 && !ec) {
        reason = L"it is empty, and the machine folder is not new";
        return false;
    }
    int rc = sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_handler(m_db, &Store::OnBusy, this);
        sqlite3_extended_result_codes(m_db, 1);
    }
    // A database another program made is checked before anything is written to it; then it is put in WAL
    // mode with every table, which takes no more than a read of one that is set up already.
    bool ok = rc == SQLITE_OK && Exec("PRAGMA synchronous=NORMAL") && (made || Check(reason)) &&
              ExecWhileBusy("PRAGMA journal_mode=WAL") &&
              ExecWhileBusy(std::string("BEGIN;") + kSchema + "COMMIT;");
    if (ok) {
        m_version = Prepare("PRAGMA data_version");
        m_begin = Prepare("BEGIN IMMEDIATE");
        m_commit = Prepare("COMMIT");
        m_rollback = Prepare("ROLLBACK");
        m_insertKey = Prepare("INSERT INTO keys(id, parent, name, volatile, written) VALUES(?, ?, ?, ?, ?)");
        m_dropKey = Prepare("DELETE FROM keys WHERE id = ?");
        m_dropKeyValues = Prepare("DELETE FROM vals WHERE key = ?");
        m_upsertValue =
            Prepare("INSERT INTO vals(key, fold, name, type, data, written) VALUES(?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(key, fold) DO UPDATE "
                    "SET type = excluded.type, data = excluded.data, written = excluded.written");
        m_dropValue = Prepare("DELETE FROM vals WHERE key = ? AND fold = ?");
        m_touch = Prepare("UPDATE keys SET written = ? WHERE id = ?");
        ok = m_touch != nullptr;
    }
    if (!ok) {
        if (reason.empty())
            reason = Error();
        Close();
    }
    return ok;
}

void Store::Close() {
    for (sqlite3_stmt* stmt : m_statements)
        sqlite3_finalize(stmt);
    m_statements.clear();
    m_changeLog = m_appendChange = nullptr; // prepared at their first use
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void Store::Abandon() {
    // Kept where the process can still reach it: it is not this process's to close.
    static auto* abandoned = new std::vector<std::pair<sqlite3*, std::vector<sqlite3_stmt*>>>;
    if (m_db)
        abandoned->emplace_back(m_db, std::move(m_statements));
    m_statements.clear();
    m_db = nullptr;
}

std::wstring Store::Error() const {
    if (!m_db)
        return L"the database cannot be opened";
    std::string text = sqlite3_errmsg(m_db);
    return std::wstring(text.begin(), text.end());
}

sqlite3_stmt* Store::Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return nullptr;
    m_statements.push_back(stmt);
    return stmt;
}

bool Store::Exec(const char* sql) {
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        m_failure = rc;
    return rc == SQLITE_OK;
}

namespace {

std::atomic<std::int64_t> g_busyBound{Store::kBusyBound.count()};

bool IsBusy(int rc) {
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

} // namespace

std::chrono::milliseconds Store::SetBusyBound(std::chrono::milliseconds bound) {
    return std::chrono::milliseconds(g_busyBound.exchange(bound.count(), std::memory_order_relaxed));
}

bool Store::Busy() const {
    return IsBusy(m_failure);
}

bool Store::WaitWhileBusy(int count) {
    // SQLite's own steps: short at first, for a lock held a moment, then longer.
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const std::chrono::milliseconds bound(g_busyBound.load(std::memory_order_relaxed));
    const auto waited = std::chrono::steady_clock::now() - m_busySince;
    if (waited >= bound)
        return false;
    const std::chrono::milliseconds step(
        kSteps[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kSteps) - 1)]);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, bound - waited));
    return true;
}

int Store::OnBusy(void* store, int count) {
    auto* self = static_cast<Store*>(store);
    if (count == 0 && !self->m_retrying)
        self->m_busySince = std::chrono::steady_clock::now();
    return self->WaitWhileBusy(count) ? 1 : 0;
}

bool Store::ExecWhileBusy(const std::string& sql) {
    // A step that SQLite answers "busy" without waiting (a switch of the journal mode while another
    // connection reads, a read turning into a write) runs again from the start.
    m_busySince = std::chrono::steady_clock::now();
    m_retrying = true;
    bool ok = false;
    for (int count = 0;; ++count) {
        ok = Exec(sql.c_str());
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        if (ok || !Busy() || !WaitWhileBusy(count))
            break;
    }
    m_retrying = false;
    return ok;
}

bool Store::Check(std::wstring& reason) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check(1)", -1, &stmt, nullptr);
    std::string found;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            found = text ? text : "";
            rc = found == "ok" ? SQLITE_DONE : SQLITE_CORRUPT;
        }
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_DONE)
        return true;
    m_failure = rc;
    if (!found.empty()) {
        std::replace(found.begin(), found.end(), '\n', ' ');
        reason = L"SQLite's integrity check finds it damaged: " + std::wstring(found.begin(), found.end());
    }
    return false;
}

bool Store::Run(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        m_failure = rc;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE;
}

bool Store::DataVersion(std::int64_t& version) {
    bool ok = sqlite3_step(m_version) == SQLITE_ROW;
    if (ok)
        version = sqlite3_column_int64(m_version, 0);
    sqlite3_reset(m_version);
    return ok;
}

bool Store::Begin() {
    return Run(m_begin);
}

bool Store::Commit() {
    if (Run(m_commit))
        return true;
    Rollback();
    return false;
}

void Store::Rollback() {
    if (!sqlite3_get_autocommit(m_db))
        Run(m_rollback);
}

bool Store::BeginRead() {
    return sqlite3_get_autocommit(m_db) && Exec("BEGIN");
}

void Store::EndRead() {
    if (m_db && !sqlite3_get_autocommit(m_db))
        Exec("COMMIT");
}

bool Store::Initialized(bool& initialized) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT value FROM machine WHERE name = 'registry'", -1, &stmt, nullptr) !=
        SQLITE_OK)
        return false;
    int rc = sqlite3_step(stmt);
    initialized = rc == SQLITE_ROW;
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

std::optional<std::wstring> Store::Load(Key& root, std::int64_t& nextId) {
    struct Finalize {
        sqlite3_stmt* stmt = nullptr;
        ~Finalize() { sqlite3_finalize(stmt); }
    } keys, values;
    if (sqlite3_prepare_v2(m_db, "SELECT id, parent, name, volatile, written FROM keys ORDER BY id", -1,
                           &keys.stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "SELECT key, name, type, data, written FROM vals ORDER BY rowid", -1,
                           &values.stmt, nullptr) != SQLITE_OK)
        return Error();
    // Every key with its depth below the root key (HKEY_LOCAL_MACHINE, HKEY_USERS: 0).
    std::unordered_map<std::int64_t, std::pair<Key*, std::size_t>> byId;
    nextId = 1;
    int rc;
    while ((rc = sqlite3_step(keys.stmt)) == SQLITE_ROW) {
        std::int64_t id = sqlite3_column_int64(keys.stmt, 0);
        std::int64_t parentId = sqlite3_column_int64(keys.stmt, 1);
        auto name = ColumnName(keys.stmt, 2);
        if (id <= 0 || byId.count(id))
            return L"a key id " + std::to_wstring(id) + L" that is not a new positive number";
        if (!name || name->empty() || name->front() == L'\0')
            return L"key " + std::to_wstring(id) + L" without a name";
        if (name->size() > kMaxKeyNameLength)
            return L"key " + std::to_wstring(id) + L" with a name longer than 255 characters";
        Key* parent = &root;
        std::size_t depth = 0;
        if (parentId != 0) {
            auto it = byId.find(parentId);
            if (it == byId.end())
                return L"key " + std::to_wstring(id) + L" whose parent is missing";
            parent = it->second.first;
            depth = it->second.second + 1;
        } else if (Fold(*name) != kMachineRoot && Fold(*name) != kUsersRoot) {
            return L"a key outside HKEY_LOCAL_MACHINE and HKEY_USERS";
        }
        if (depth > kMaxKeyDepth)
            return L"key " + std::to_wstring(id) + L" deeper than 512 levels";
        if (parent->Sub(*name))
            return L"key " + std::to_wstring(id) + L" whose name its parent has twice";
        bool isVolatile = sqlite3_column_int64(keys.stmt, 3) != 0;
        if (parent->isVolatile && !isVolatile)
            return L"key " + std::to_wstring(id) + L" kept below a volatile key";
        Key* key = parent->AddSub(*name, isVolatile);
        key->id = id;
        key->written = static_cast<std::uint64_t>(sqlite3_column_int64(keys.stmt, 4));
        byId.emplace(id, std::make_pair(key, depth));
        nextId = std::max(nextId, id + 1);
    }
    if (rc != SQLITE_DONE)
        return Error();
    while ((rc = sqlite3_step(values.stmt)) == SQLITE_ROW) {
        std::int64_t keyId = sqlite3_column_int64(values.stmt, 0);
        auto it = byId.find(keyId);
        if (it == byId.end())
            return L"a value of key " + std::to_wstring(keyId) + L", which is missing";
        auto name = ColumnName(values.stmt, 1);
        if (!name || name->size() > kMaxValueNameLength)
            return L"a value of key " + std::to_wstring(keyId) + L" with a bad name";
        sqlite3_int64 type = sqlite3_column_int64(values.stmt, 2);
        if (type < 0 || type > 0xFFFFFFFFll)
            return L"a value of key " + std::to_wstring(keyId) + L" whose type is not a number";
        auto* bytes = static_cast<const BYTE*>(sqlite3_column_blob(values.stmt, 3));
        std::vector<BYTE> data(bytes, bytes + sqlite3_column_bytes(values.stmt, 3));
        Key& key = *it->second.first;
        if (key.FindValue(*name))
            return L"a value that key " + std::to_wstring(keyId) + L" has twice";
        key.values.push_back({std::move(*name), static_cast<DWORD>(type), std::move(data)});
        // A value's write is its key's last write: a set value writes its own row only.
        key.written = std::max(key.written, static_cast<std::uint64_t>(sqlite3_column_int64(values.stmt, 4)));
    }
    if (rc != SQLITE_DONE)
        return Error();
    return std::nullopt;
}

bool Store::InsertKey(std::int64_t id, std::int64_t parent, const std::wstring& name, bool isVolatile,
                      std::uint64_t written) {
    sqlite3_bind_int64(m_insertKey, 1, id);
    sqlite3_bind_int64(m_insertKey, 2, parent);
    BindText(m_insertKey, 3, ToText(name));
    sqlite3_bind_int(m_insertKey, 4, isVolatile ? 1 : 0);
    sqlite3_bind_int64(m_insertKey, 5, static_cast<sqlite3_int64>(written));
    return Run(m_insertKey);
}

bool Store::UpsertValue(std::int64_t key, const std::wstring& name, DWORD type, const std::vector<BYTE>& data,
                        std::uint64_t written) {
    sqlite3_bind_int64(m_upsertValue, 1, key);
    BindText(m_upsertValue, 2, ToText(Fold(name)));
    BindText(m_upsertValue, 3, ToText(name));
    sqlite3_bind_int64(m_upsertValue, 4, type);
    sqlite3_bind_blob(m_upsertValue, 5, data.empty() ? "" : static_cast<const void*>(data.data()),
                      static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_upsertValue, 6, static_cast<sqlite3_int64>(written));
    return Run(m_upsertValue);
}

bool Store::WriteAll(const Key& root) {
    if (!ForgetChanges() || !Exec("DELETE FROM vals; DELETE FROM keys;"))
        return false;
    std::vector<const Key*> pending{&root};
    while (!pending.empty()) {
        const Key* key = pending.back();
        pending.pop_back();
        for (auto& [folded, sub] : key->subkeys) {
            if (!InsertKey(sub->id, key->id, sub->name, sub->isVolatile, sub->written))
                return false;
            for (auto& value : sub->values) {
                if (!UpsertValue(sub->id, value.name, value.type, value.data, sub->written))
                    return false;
            }
            pending.push_back(sub.get());
        }
    }
    return Exec("INSERT OR REPLACE INTO machine(name, value) VALUES('registry', 1)");
}

bool Store::Apply(const std::vector<Change>& changes) {
    for (const Change& change : changes) {
        bool ok = true;
        switch (change.kind) {
        case Change::AddKey:
            ok = InsertKey(change.key, change.parent, change.name, change.isVolatile, change.written);
            break;
        case Change::DropKeys:
            for (std::int64_t id : change.keys) {
                sqlite3_bind_int64(m_dropKeyValues, 1, id);
                sqlite3_bind_int64(m_dropKey, 1, id);
                ok = ok && Run(m_dropKeyValues) && Run(m_dropKey);
            }
            break;
        case Change::SetValue:
            ok = UpsertValue(change.key, change.name, change.type, change.data, change.written);
            break;
        case Change::DropValue:
            sqlite3_bind_int64(m_dropValue, 1, change.key);
            BindText(m_dropValue, 2, ToText(Fold(change.name)));
            ok = Run(m_dropValue);
            break;
        case Change::DropValues:
            sqlite3_bind_int64(m_dropKeyValues, 1, change.key);
            ok = Run(m_dropKeyValues);
            break;
        case Change::Touch:
            sqlite3_bind_int64(m_touch, 1, static_cast<sqlite3_int64>(change.written));
            sqlite3_bind_int64(m_touch, 2, change.key);
            ok = Run(m_touch);
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool Store::DropVolatileKeys() {
    return ForgetChanges() && Exec("DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile != 0);"
                                   "DELETE FROM keys WHERE volatile != 0;");
}

bool Store::ChangeLog(std::int64_t& base, std::int64_t& head) {
    if (!m_changeLog)
        m_changeLog = Prepare("SELECT coalesce((SELECT value FROM machine WHERE name = 'changes'), 0), "
                              "coalesce((SELECT max(seq) FROM changes), 0)");
    if (!m_changeLog || sqlite3_step(m_changeLog) != SQLITE_ROW) {
        if (m_changeLog)
            sqlite3_reset(m_changeLog);
        return false;
    }
    base = sqlite3_column_int64(m_changeLog, 0);
    head = std::max<std::int64_t>(base, sqlite3_column_int64(m_changeLog, 1));
    sqlite3_reset(m_changeLog);
    return true;
}

bool Store::SetChangeBase(std::int64_t base) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO machine(name, value) VALUES('changes', ?)", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(stmt, 1, base);
    bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok;
}

bool Store::ForgetChanges() {
    std::int64_t base = 0, head = 0;
    return ChangeLog(base, head) && Exec("DELETE FROM changes") && SetChangeBase(head + 1);
}

bool Store::AppendChanges(const std::vector<Change>& changes, std::int64_t& head) {
    std::int64_t base = 0;
    if (!ChangeLog(base, head))
        return false;
    if (!m_appendChange)
        m_appendChange = Prepare("INSERT INTO changes(seq, kind, key, parent, name, volatile, type, data, "
                                 "written, keys) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!m_appendChange)
        return false;
    for (const Change& change : changes) {
        sqlite3_bind_int64(m_appendChange, 1, ++head);
        sqlite3_bind_int(m_appendChange, 2, change.kind);
        sqlite3_bind_int64(m_appendChange, 3, change.key);
        sqlite3_bind_int64(m_appendChange, 4, change.parent);
        BindText(m_appendChange, 5, ToText(change.name));
        sqlite3_bind_int(m_appendChange, 6, change.isVolatile ? 1 : 0);
        sqlite3_bind_int64(m_appendChange, 7, change.type);
        sqlite3_bind_blob(m_appendChange, 8,
                          change.data.empty() ? "" : static_cast<const void*>(change.data.data()),
                          static_cast<int>(change.data.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_appendChange, 9, static_cast<sqlite3_int64>(change.written));
        sqlite3_bind_blob(m_appendChange, 10,
                          change.keys.empty() ? "" : static_cast<const void*>(change.keys.data()),
                          static_cast<int>(change.keys.size() * sizeof(std::int64_t)), SQLITE_STATIC);
        if (!Run(m_appendChange))
            return false;
    }
    if (head - base <= 2 * kChangesKept)
        return true;
    sqlite3_stmt* trim = nullptr;
    if (sqlite3_prepare_v2(m_db, "DELETE FROM changes WHERE seq <= ?", -1, &trim, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_int64(trim, 1, head - kChangesKept);
    bool ok = sqlite3_step(trim) == SQLITE_DONE;
    sqlite3_finalize(trim);
    return ok && SetChangeBase(head - kChangesKept);
}

std::optional<std::wstring> Store::ReadChanges(std::int64_t after, std::vector<Change>& changes) {
    struct Finalize {
        sqlite3_stmt* stmt = nullptr;
        ~Finalize() { sqlite3_finalize(stmt); }
    } rows;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT seq, kind, key, parent, name, volatile, type, data, written, keys "
                           "FROM changes WHERE seq > ? ORDER BY seq",
                           -1, &rows.stmt, nullptr) != SQLITE_OK)
        return Error();
    sqlite3_bind_int64(rows.stmt, 1, after);
    int rc;
    while ((rc = sqlite3_step(rows.stmt)) == SQLITE_ROW) {
        std::int64_t seq = sqlite3_column_int64(rows.stmt, 0);
        const std::wstring where = L"change " + std::to_wstring(seq);
        if (seq != after + 1 + static_cast<std::int64_t>(changes.size()))
            return where + L" out of sequence";
        sqlite3_int64 kind = sqlite3_column_int64(rows.stmt, 1);
        if (kind < Change::AddKey || kind > Change::Touch)
            return where + L" of no known kind";
        Change change{static_cast<Change::Kind>(kind)};
        change.key = sqlite3_column_int64(rows.stmt, 2);
        change.parent = sqlite3_column_int64(rows.stmt, 3);
        auto name = ColumnName(rows.stmt, 4);
        if (!name)
            return where + L" with a bad name";
        change.name = std::move(*name);
        change.isVolatile = sqlite3_column_int64(rows.stmt, 5) != 0;
        sqlite3_int64 type = sqlite3_column_int64(rows.stmt, 6);
        if (type < 0 || type > 0xFFFFFFFFll)
            return where + L" whose type is not a number";
        change.type = static_cast<DWORD>(type);
        auto* bytes = static_cast<const BYTE*>(sqlite3_column_blob(rows.stmt, 7));
        change.data.assign(bytes, bytes + sqlite3_column_bytes(rows.stmt, 7));
        change.written = static_cast<std::uint64_t>(sqlite3_column_int64(rows.stmt, 8));
        const void* keys = sqlite3_column_blob(rows.stmt, 9);
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(rows.stmt, 9));
        if (size % sizeof(std::int64_t))
            return where + L" with a bad list of keys";
        change.keys.resize(size / sizeof(std::int64_t));
        if (size)
            std::memcpy(change.keys.data(), keys, size);
        changes.push_back(std::move(change));
    }
    if (rc != SQLITE_DONE)
        return Error();
    return std::nullopt;
}

} // namespace qvp::reg
