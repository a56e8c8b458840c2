// The store's log of changes: each write appends what it changed under increasing sequence numbers, so that
// another program brings its tree up to date by reading those after the last it saw.
#include "registry/store.h"
#include "registry/store_columns.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace qvp::reg {
namespace {

// How many of the latest changes the store keeps at least, and at most twice as many: enough for programs
// that write in turn to catch up from them, while the table stays small.
constexpr std::int64_t kChangesKept = 1000;

// The change log's statements are kept from their first use on; false when one cannot be prepared.
bool KeepFromFirstUse(sqlite3* db, sqlite::Statement& stmt, const char* sql) {
    // Once prepared, the statement stays in m_stmts until Close, so later calls reuse it.
    if (!stmt)
        stmt = sqlite::Prepare(db, sql, SQLITE_PREPARE_PERSISTENT);
    return stmt != nullptr;
}

} // namespace

bool Store::ChangeLog(std::int64_t& base, std::int64_t& head) {
    // base comes from the "changes" row of machine, 0 when it was never set; head is the highest
    // seq, 0 when the table is empty.
    if (!KeepFromFirstUse(m_db.get(), m_stmts.changeLog,
                          "SELECT coalesce((SELECT value FROM machine WHERE name = 'changes'), 0), "
                          "coalesce((SELECT max(seq) FROM changes), 0)"))
        return false;
    sqlite3_stmt* stmt = m_stmts.changeLog.get();
    const sqlite::Rewind rewind(m_stmts.changeLog);
    if (sqlite3_step(stmt) != SQLITE_ROW)
        return false;
    base = sqlite3_column_int64(stmt, 0);
    // head never falls below base: after ForgetChanges the table is empty, so base 41 with no rows
    // gives head 41.
    head = std::max<std::int64_t>(base, sqlite3_column_int64(stmt, 1));
    return true;
}

bool Store::SetChangeBase(std::int64_t base) {
    return RunOnce("INSERT OR REPLACE INTO machine(name, value) VALUES('changes', ?)", base);
}

bool Store::ForgetChanges() {
    std::int64_t base = 0, head = 0;
    // The base becomes head + 1: with head 40, base is 41, so a program that saw up to 40 finds 40
    // outside [41, 41] and reads the whole tree again.
    return ChangeLog(base, head) && Exec("DELETE FROM changes") && SetChangeBase(head + 1);
}

bool Store::AppendChanges(const std::vector<Change>& changes, std::int64_t& head) {
    std::int64_t base = 0;
    if (!ChangeLog(base, head))
        return false;
    if (!KeepFromFirstUse(
            m_db.get(), m_stmts.appendChange,
            "INSERT INTO changes(seq, kind, key, parent, name, volatile, type, data, written, keys) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"))
        return false;
    sqlite3_stmt* stmt = m_stmts.appendChange.get();
    for (const Change& change : changes) {
        // Numbers continue from the current head, so head ends as the last change's number.
        sqlite3_bind_int64(stmt, 1, ++head);
        sqlite3_bind_int(stmt, 2, change.kind);
        sqlite3_bind_int64(stmt, 3, change.key);
        sqlite3_bind_int64(stmt, 4, change.parent);
        BindName(stmt, 5, change.name);
        sqlite3_bind_int(stmt, 6, change.isVolatile ? 1 : 0);
        sqlite3_bind_int64(stmt, 7, change.type);
        BindBytes(stmt, 8, change.data.data(), change.data.size());
        sqlite3_bind_int64(stmt, 9, static_cast<sqlite3_int64>(change.written));
        // The ids are stored as the raw bytes of the int64 array, in host byte order; ReadChanges
        // copies them back the same way.
        BindBytes(stmt, 10, change.keys.data(), change.keys.size() * sizeof(std::int64_t));
        if (!Run(m_stmts.appendChange))
            return false;
    }
    // The table is trimmed only once it holds more than twice kChangesKept numbers after base, not
    // on every append.
    if (head - base <= 2 * kChangesKept)
        return true;
    // Only the latest kChangesKept remain, and base moves to match: base 0 and head 2001 delete
    // seq 1 to 1001 and set base 1001, which keeps 1002 to 2001.
    return RunOnce("DELETE FROM changes WHERE seq <= ?", head - kChangesKept) &&
           SetChangeBase(head - kChangesKept);
}

bool Store::ReadChanges(std::int64_t after, std::vector<Change>& changes) {
    if (!KeepFromFirstUse(m_db.get(), m_stmts.readChanges,
                          "SELECT seq, kind, key, parent, name, volatile, type, data, written, keys "
                          "FROM changes WHERE seq > ? ORDER BY seq"))
        return false;
    sqlite3_stmt* stmt = m_stmts.readChanges.get();
    const sqlite::Rewind rewind(m_stmts.readChanges);
    sqlite3_bind_int64(stmt, 1, after);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::int64_t seq = sqlite3_column_int64(stmt, 0);
        // Numbers must run without a gap from after + 1: rows 5 and 7 after 4 make this false.
        if (seq != after + 1 + static_cast<std::int64_t>(changes.size()))
            return false;
        sqlite3_int64 kind = sqlite3_column_int64(stmt, 1);
        if (kind < Change::AddKey || kind > Change::Touch)
            return false;
        Change change{static_cast<Change::Kind>(kind)};
        change.key = sqlite3_column_int64(stmt, 2);
        change.parent = sqlite3_column_int64(stmt, 3);
        auto name = ColumnName(stmt, 4);
        if (!name)
            return false;
        change.name = std::move(*name);
        change.isVolatile = sqlite3_column_int64(stmt, 5) != 0;
        sqlite3_int64 type = sqlite3_column_int64(stmt, 6);
        if (type < 0 || type > 0xFFFFFFFFll)
            return false;
        change.type = static_cast<DWORD>(type);
        change.data = ColumnBytes(stmt, 7);
        change.written = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 8));
        const void* keys = sqlite3_column_blob(stmt, 9);
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 9));
        // The ids blob must be a whole number of int64 values, 8 bytes each.
        if (size % sizeof(std::int64_t))
            return false;
        change.keys.resize(size / sizeof(std::int64_t));
        if (size)
            std::memcpy(change.keys.data(), keys, size);
        changes.push_back(std::move(change));
    }
    return rc == SQLITE_DONE;
}

} // namespace qvp::reg
