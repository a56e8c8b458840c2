/*
 * Opens, readies and writes the machine registry's SQLite database for one Store. Open checks the
 * path and has Create set up a missing database under a temporary name and link it in place.
 * Connect then opens the connection, checks a database made elsewhere, switches it to WAL, creates
 * the schema and prepares the kept statements into m_stmts. Each failing step records its SQLite
 * code in m_failure, which Busy reads; Error reads the connection's own message. Lock waits go
 * through OnBusy and WaitWhileBusy against one process-wide bound timed from m_busySince. Load
 * rebuilds the tree from the rows, while WriteAll, Apply and DropVolatileKeys write it.
 */
#include "registry/store.h"

#include "registry/hive.h"
#include "registry/store_columns.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qvp::reg {
namespace {

// Every statement is IF NOT EXISTS, so the same text sets up a new database in SetUp and runs
// again on each Connect without changing one already set up. vals is unique on (key, fold), so two
// spellings of one name share a row. The view builds each path by joining a key's name to its
// parent's path with a backslash, starting from the keys whose parent is 0.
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

// Sets up a new database in `file` whole; its connection is the only one, and closes before this answers,
// so that its journal is in the file.
bool SetUp(const std::filesystem::path& file, std::wstring& reason) {
    // The file is opened with CREATE so that the temporary name is made; the schema runs between
    // BEGIN and COMMIT, so it lands in the file all at once.
    sqlite::Connection db;
    int rc =
        sqlite::Open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, db);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(
            db.get(),
            (std::string("PRAGMA synchronous=NORMAL; PRAGMA journal_mode=WAL; BEGIN;") + kSchema + "COMMIT;")
                .c_str(),
            nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return true;
    // When no handle was opened, only the code's generic text is available; otherwise the
    // connection's message is more specific.
    std::string text = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    // Widening byte by byte keeps ASCII text as it is; other bytes are not decoded as UTF-8.
    reason = std::wstring(text.begin(), text.end());
    return false;
}

// Makes a new database beside `file`, set up whole, and puts it in place, so that no program ever opens one
// that is still being set up; false when another program placed its own first (reason empty) or when it
// cannot be made.
bool Create(const std::filesystem::path& file, std::wstring& reason) {
    // The process id and a counter shared by every thread make each temporary name distinct, e.g.
    // "hive.db.new-4242-0" and then "hive.db.new-4242-1".
    static std::atomic<unsigned> serial{0};
    auto temp = file;
    temp += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const bool setUp = SetUp(temp, reason);
    // link fails with EEXIST instead of replacing a file that appeared after Open looked, so a
    // database another program placed is never overwritten.
    const bool placed = setUp && ::link(temp.c_str(), file.c_str()) == 0;
    // When SetUp failed, reason already holds its text; on EEXIST reason stays empty, which tells
    // Open to connect to the other program's file instead.
    if (setUp && !placed && errno != EEXIST) { // EEXIST: another program placed its own first
        std::string text = std::strerror(errno);
        reason = L"it cannot be made (" + std::wstring(text.begin(), text.end()) + L")";
    }
    std::error_code ec;
    // Removing the temporary name leaves the linked name as the only path to the new database; a
    // side file that does not exist only sets ec.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(temp.string() + suffix, ec);
    return placed;
}

} // namespace

// Close first drops any earlier connection and its statements, so one Store can be opened again;
// m_failure is cleared so that Busy and Error describe this open only.
bool Store::Open(const std::filesystem::path& file, bool emptyIsNew, std::wstring& reason) {
    Close();
    m_file = file;
    m_failure = SQLITE_OK;
    std::error_code ec;
    // The error_code form does not throw; a missing path gives a status that exists() rejects, and
    // a directory or other non-regular file is refused.
    const auto status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        reason = L"it is not a file";
        return false;
    }
    bool made = false;
    if (!std::filesystem::exists(status)) {
        // made is true only when this call placed the file. When another program placed its own
        // first, Connect runs with made false, so that program's database is checked.
        made = Create(file, reason);
        if (!made && !reason.empty())
            return false;
    } else if (!emptyIsNew && std::filesystem::file_size(file, ec) == 0 && !ec) {
        reason = L"it is empty, and the machine folder is not new";
        return false;
    }
    if (Connect(made, reason))
        return true;
    // Check fills reason only for damage it can describe; any other failure takes the connection's
    // message, or the cannot-be-opened text when there is no connection.
    if (reason.empty())
        reason = Error();
    // On every failure the Store is left closed, so IsOpen answers false.
    Close();
    return false;
}

bool Store::Connect(bool made, std::wstring& reason) {
    // No CREATE flag: the file exists by now, placed by Create or found by Open.
    if (sqlite::Open(m_file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, m_db) != SQLITE_OK)
        return false;
    // The handler is installed before the first statement, so every later step waits within the
    // busy bound.
    sqlite3_busy_handler(m_db.get(), &Store::OnBusy, this);
    // With extended codes, m_failure holds codes such as SQLITE_BUSY_SNAPSHOT; IsBusy masks them
    // back to their primary code.
    sqlite3_extended_result_codes(m_db.get(), 1);
    if (!Exec("PRAGMA synchronous=NORMAL"))
        return false;
    // A database another program made is checked before anything is written to it; then it is put in WAL
    // mode with every table, which takes no more than a read of one that is set up already.
    if (!made && !Check(reason))
        return false;
    if (!ExecWhileBusy("PRAGMA journal_mode=WAL") ||
        !ExecWhileBusy(std::string("BEGIN;") + kSchema + "COMMIT;"))
        return false;
    // Prepared once with the persistent flag and held until Close; the change log's three
    // statements stay empty here and are prepared on first use.
    const std::pair<sqlite::Statement*, const char*> kept[] = {
        {&m_stmts.version, "PRAGMA data_version"},
        {&m_stmts.begin, "BEGIN IMMEDIATE"},
        {&m_stmts.commit, "COMMIT"},
        {&m_stmts.rollback, "ROLLBACK"},
        {&m_stmts.insertKey, "INSERT INTO keys(id, parent, name, volatile, written) VALUES(?, ?, ?, ?, ?)"},
        {&m_stmts.dropKey, "DELETE FROM keys WHERE id = ?"},
        {&m_stmts.dropKeyValues, "DELETE FROM vals WHERE key = ?"},
        {&m_stmts.upsertValue,
         "INSERT INTO vals(key, fold, name, type, data, written) VALUES(?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(key, fold) DO UPDATE "
         "SET type = excluded.type, data = excluded.data, written = excluded.written"},
        {&m_stmts.dropValue, "DELETE FROM vals WHERE key = ? AND fold = ?"},
        {&m_stmts.touch, "UPDATE keys SET written = ? WHERE id = ?"},
    };
    for (const auto& [stmt, sql] : kept) {
        *stmt = Keep(sql);
        // One statement that cannot be prepared fails Connect; Open's Close then releases those
        // already prepared.
        if (!*stmt)
            return false;
    }
    return true;
}

void Store::Close() {
    // The statements are released before the connection, so none outlives the handle it was
    // prepared on.
    m_stmts = {};
    m_db.reset();
}

void Store::Abandon() {
    // Kept where the process can still reach it, and never closed: it is not this process's to close.
    static auto* abandoned = new std::vector<std::pair<sqlite::Connection, Statements>>;
    if (m_db)
        abandoned->emplace_back(std::move(m_db), std::move(m_stmts));
    m_stmts = {};
}

std::wstring Store::Error() const {
    if (!m_db)
        return L"the database cannot be opened";
    std::string text = sqlite3_errmsg(m_db.get());
    return std::wstring(text.begin(), text.end());
}

sqlite::Statement Store::Keep(const char* sql) {
    return sqlite::Prepare(m_db.get(), sql, SQLITE_PREPARE_PERSISTENT);
}

bool Store::Exec(const char* sql) {
    int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        m_failure = rc;
    return rc == SQLITE_OK;
}

namespace {

// One bound for every Store of the process, read at each wait; relaxed order is enough because
// only the value itself is shared.
std::atomic<std::int64_t> g_busyBound{Store::kBusyBound.count()};

bool IsBusy(int rc) {
    // The low byte of an extended code is its primary code, so every busy or locked variant
    // counts.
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
    // The wait is measured from m_busySince, not counted per call, so one step's waits together
    // stay within the bound.
    const std::chrono::milliseconds bound(g_busyBound.load(std::memory_order_relaxed));
    const auto waited = std::chrono::steady_clock::now() - m_busySince;
    if (waited >= bound)
        return false;
    // count picks the step and stays at the last entry past the end: count 3 waits 10 ms, count 20
    // waits 100 ms.
    const std::chrono::milliseconds step(
        kSteps[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kSteps) - 1)]);
    // The last sleep is cut short at the bound: with 59,995 ms of a 60,000 ms bound gone it sleeps
    // 5 ms, and the next call answers false.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, bound - waited));
    return true;
}

int Store::OnBusy(void* store, int count) {
    auto* self = static_cast<Store*>(store);
    // count 0 starts a new wait, except inside ExecWhileBusy, whose first attempt already started
    // it, so that all its attempts share one bound. Answering 0 makes SQLite give up with
    // SQLITE_BUSY.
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
        // A failed statement can leave its BEGIN open; rolling back lets the next attempt start
        // again from BEGIN, with the connection back in autocommit.
        if (!sqlite3_get_autocommit(m_db.get()))
            sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        // The loop stops on success, on a failure other than busy or locked, or once the bound has
        // passed; m_failure keeps the last attempt's code.
        if (ok || !Busy() || !WaitWhileBusy(count))
            break;
    }
    m_retrying = false;
    return ok;
}

bool Store::Check(std::wstring& reason) {
    // The argument 1 limits the report to one problem: a single row, "ok" when the database is
    // sound.
    const sqlite::Statement stmt = sqlite::Prepare(m_db.get(), "PRAGMA integrity_check(1)");
    if (!stmt) {
        // A failure to prepare leaves reason empty, so Open reports the connection's message
        // instead.
        m_failure = sqlite3_extended_errcode(m_db.get());
        return false;
    }
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW) {
        m_failure = rc;
        return false;
    }
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    std::string found = text ? text : "";
    if (found == "ok")
        return true;
    // SQLITE_CORRUPT keeps Busy false for a damaged database; newlines are replaced so that the
    // reason stays on one line.
    m_failure = SQLITE_CORRUPT;
    if (!found.empty()) {
        std::replace(found.begin(), found.end(), '\n', ' ');
        reason = L"SQLite's integrity check finds it damaged: " + std::wstring(found.begin(), found.end());
    }
    return false;
}

bool Store::Run(const sqlite::Statement& stmt) {
    // The Rewind resets the statement whichever way Run returns, so it can be bound and stepped
    // again; rows are skipped, and only SQLITE_DONE counts as success.
    const sqlite::Rewind rewind(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE)
        return true;
    m_failure = rc;
    return false;
}

bool Store::RunOnce(const char* sql, std::int64_t number) {
    // Prepared and finalized on each call; a failure to prepare leaves m_failure unchanged.
    const sqlite::Statement stmt = sqlite::Prepare(m_db.get(), sql);
    if (!stmt)
        return false;
    sqlite3_bind_int64(stmt.get(), 1, number);
    return Run(stmt);
}

bool Store::DataVersion(std::int64_t& version) {
    const sqlite::Rewind rewind(m_stmts.version);
    if (sqlite3_step(m_stmts.version.get()) != SQLITE_ROW)
        return false;
    version = sqlite3_column_int64(m_stmts.version.get(), 0);
    return true;
}

bool Store::Begin() {
    // BEGIN IMMEDIATE takes the write lock at once, so any wait for it happens here through OnBusy
    // rather than at a later write.
    return Run(m_stmts.begin);
}

bool Store::Commit() {
    // A failed COMMIT can leave the transaction open; Rollback ends it so the connection is back
    // in autocommit.
    if (Run(m_stmts.commit))
        return true;
    Rollback();
    return false;
}

void Store::Rollback() {
    // With no transaction open this does nothing.
    if (!sqlite3_get_autocommit(m_db.get()))
        Run(m_stmts.rollback);
}

bool Store::BeginRead() {
    // A deferred BEGIN takes no lock until the first read.
    return sqlite3_get_autocommit(m_db.get()) && Exec("BEGIN");
}

void Store::EndRead() {
    // It also does nothing on a closed store.
    if (m_db && !sqlite3_get_autocommit(m_db.get()))
        Exec("COMMIT");
}

bool Store::Initialized(bool& initialized) {
    const sqlite::Statement stmt =
        sqlite::Prepare(m_db.get(), "SELECT value FROM machine WHERE name = 'registry'");
    if (!stmt)
        return false;
    const int rc = sqlite3_step(stmt.get());
    // The marker row is written by WriteAll; any step result other than a row or the end is a
    // failure.
    initialized = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

std::optional<std::wstring> Store::Load(Key& root, std::int64_t& nextId) {
    const sqlite::Statement keys =
        sqlite::Prepare(m_db.get(), "SELECT id, parent, name, volatile, written FROM keys ORDER BY id");
    const sqlite::Statement values =
        sqlite::Prepare(m_db.get(), "SELECT key, name, type, data, written FROM vals ORDER BY rowid");
    if (!keys || !values)
        return Error();
    // Every key with its depth below the root key (HKEY_LOCAL_MACHINE, HKEY_USERS: 0).
    std::unordered_map<std::int64_t, std::pair<Key*, std::size_t>> byId;
    nextId = 1;
    int rc;
    // Keys come in id order, so a parent is found only when its id is lower than its child's;
    // otherwise the child is refused as having a missing parent.
    while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW) {
        std::int64_t id = sqlite3_column_int64(keys.get(), 0);
        std::int64_t parentId = sqlite3_column_int64(keys.get(), 1);
        auto name = ColumnName(keys.get(), 2);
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
        bool isVolatile = sqlite3_column_int64(keys.get(), 3) != 0;
        // A volatile key may hold only volatile subkeys.
        if (parent->isVolatile && !isVolatile)
            return L"key " + std::to_wstring(id) + L" kept below a volatile key";
        Key* key = parent->AddSub(*name, isVolatile);
        key->id = id;
        key->written = static_cast<std::uint64_t>(sqlite3_column_int64(keys.get(), 4));
        byId.emplace(id, std::make_pair(key, depth));
        // nextId ends one past the largest id, or 1 with no keys: ids 1, 2 and 7 give 8.
        nextId = std::max(nextId, id + 1);
    }
    if (rc != SQLITE_DONE)
        return Error();
    // Values come in rowid order, so each key's list keeps their order of creation.
    while ((rc = sqlite3_step(values.get())) == SQLITE_ROW) {
        std::int64_t keyId = sqlite3_column_int64(values.get(), 0);
        auto it = byId.find(keyId);
        if (it == byId.end())
            return L"a value of key " + std::to_wstring(keyId) + L", which is missing";
        auto name = ColumnName(values.get(), 1);
        if (!name || name->size() > kMaxValueNameLength)
            return L"a value of key " + std::to_wstring(keyId) + L" with a bad name";
        sqlite3_int64 type = sqlite3_column_int64(values.get(), 2);
        // The type must fit a DWORD, from 0 to 0xFFFFFFFF.
        if (type < 0 || type > 0xFFFFFFFFll)
            return L"a value of key " + std::to_wstring(keyId) + L" whose type is not a number";
        std::vector<BYTE> data = ColumnBytes(values.get(), 3);
        Key& key = *it->second.first;
        if (key.FindValue(*name))
            return L"a value that key " + std::to_wstring(keyId) + L" has twice";
        key.values.push_back({std::move(*name), static_cast<DWORD>(type), std::move(data)});
        // A value's write is its key's last write: a set value writes its own row only.
        key.written =
            std::max(key.written, static_cast<std::uint64_t>(sqlite3_column_int64(values.get(), 4)));
    }
    if (rc != SQLITE_DONE)
        return Error();
    return std::nullopt;
}

bool Store::InsertKey(std::int64_t id, std::int64_t parent, const std::wstring& name, bool isVolatile,
                      std::uint64_t written) {
    // The kept statement is bound again on each call, which replaces every parameter of the
    // previous use.
    sqlite3_stmt* stmt = m_stmts.insertKey.get();
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_bind_int64(stmt, 2, parent);
    BindName(stmt, 3, name);
    sqlite3_bind_int(stmt, 4, isVolatile ? 1 : 0);
    sqlite3_bind_int64(stmt, 5, static_cast<sqlite3_int64>(written));
    return Run(m_stmts.insertKey);
}

bool Store::UpsertValue(std::int64_t key, const std::wstring& name, DWORD type, const std::vector<BYTE>& data,
                        std::uint64_t written) {
    sqlite3_stmt* stmt = m_stmts.upsertValue.get();
    sqlite3_bind_int64(stmt, 1, key);
    // The folded name is the conflict column, so a name differing only in case updates the
    // existing row; the update does not set name, so the row keeps its first spelling.
    BindName(stmt, 2, Fold(name));
    BindName(stmt, 3, name);
    sqlite3_bind_int64(stmt, 4, type);
    BindBytes(stmt, 5, data.data(), data.size());
    sqlite3_bind_int64(stmt, 6, static_cast<sqlite3_int64>(written));
    return Run(m_stmts.upsertValue);
}

bool Store::WriteAll(const Key& root) {
    // ForgetChanges moves the log's base past every number given before, because this write is not
    // logged; then all the rows go.
    if (!ForgetChanges() || !Exec("DELETE FROM vals; DELETE FROM keys;"))
        return false;
    // A stack walk from the root: each key's row is written before its subkeys are pushed. The
    // root gets no row; its subkeys take root.id as their parent, which Load reads as the root
    // only when it is 0.
    std::vector<const Key*> pending{&root};
    while (!pending.empty()) {
        const Key* key = pending.back();
        pending.pop_back();
        for (auto& [folded, sub] : key->subkeys) {
            if (!InsertKey(sub->id, key->id, sub->name, sub->isVolatile, sub->written))
                return false;
            for (auto& value : sub->values) {
                // Values take their key's time, since Load reads a key's time as the latest of its
                // row's and its values'.
                if (!UpsertValue(sub->id, value.name, value.type, value.data, sub->written))
                    return false;
            }
            pending.push_back(sub.get());
        }
    }
    return Exec("INSERT OR REPLACE INTO machine(name, value) VALUES('registry', 1)");
}

bool Store::Apply(const std::vector<Change>& changes) {
    // The first failure stops the loop; the changes already applied remain in the open
    // transaction.
    for (const Change& change : changes) {
        if (!Apply(change))
            return false;
    }
    return true;
}

bool Store::Apply(const Change& change) {
    switch (change.kind) {
    case Change::AddKey:
        return InsertKey(change.key, change.parent, change.name, change.isVolatile, change.written);
    case Change::DropKeys:
        // change.keys holds every key of the subtree, so each key's values and then its own row
        // are deleted.
        for (std::int64_t id : change.keys) {
            sqlite3_bind_int64(m_stmts.dropKeyValues.get(), 1, id);
            if (!Run(m_stmts.dropKeyValues))
                return false;
            sqlite3_bind_int64(m_stmts.dropKey.get(), 1, id);
            if (!Run(m_stmts.dropKey))
                return false;
        }
        return true;
    case Change::SetValue:
        return UpsertValue(change.key, change.name, change.type, change.data, change.written);
    case Change::DropValue:
        sqlite3_bind_int64(m_stmts.dropValue.get(), 1, change.key);
        BindName(m_stmts.dropValue.get(), 2, Fold(change.name));
        return Run(m_stmts.dropValue);
    case Change::DropValues:
        sqlite3_bind_int64(m_stmts.dropKeyValues.get(), 1, change.key);
        return Run(m_stmts.dropKeyValues);
    case Change::Touch:
        sqlite3_bind_int64(m_stmts.touch.get(), 1, static_cast<sqlite3_int64>(change.written));
        sqlite3_bind_int64(m_stmts.touch.get(), 2, change.key);
        return Run(m_stmts.touch);
    }
    // A kind outside the listed ones writes nothing and answers true.
    return true;
}

bool Store::DropVolatileKeys() {
    // Dropping volatile keys is not logged, so ForgetChanges runs first. The values go before the
    // keys so that the subquery still finds the volatile ids.
    return ForgetChanges() && Exec("DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile != 0);"
                                   "DELETE FROM keys WHERE volatile != 0;");
}

} // namespace qvp::reg
