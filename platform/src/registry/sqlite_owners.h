// Owners of SQLite's objects: a connection is closed and a statement finalized once, when its owner goes.
// Both move but do not copy. sqlite3_close_v2 lets a connection go before its statements: it is closed
// when the last of them is finalized.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

namespace qvp::sqlite {

struct CloseConnection {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Opens `file` into `db` and answers SQLite's result code. A connection that failed to open is held all the
// same, as SQLite hands one out to tell why (sqlite3_errmsg); it is closed with its owner.
inline int Open(const std::string& file, int flags, Connection& db) {
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &opened, flags, nullptr);
    db.reset(opened);
    return rc;
}

// Prepares `sql`: empty when it fails, and sqlite3_extended_errcode(db) tells why.
inline Statement Prepare(sqlite3* db, const char* sql, unsigned int flags = 0) {
    sqlite3_stmt* prepared = nullptr;
    sqlite3_prepare_v3(db, sql, -1, flags, &prepared, nullptr);
    return Statement(prepared);
}

// Rewinds a statement that is kept for later uses when the scope ends (reset, bindings cleared), so that
// every way out of a use leaves it ready for the next and holding no read of the database.
class Rewind {
public:
    explicit Rewind(const Statement& stmt) : m_stmt(stmt.get()) {}
    ~Rewind() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Rewind(const Rewind&) = delete;
    Rewind& operator=(const Rewind&) = delete;

private:
    sqlite3_stmt* m_stmt;
};

} // namespace qvp::sqlite
