// The owners of SQLite connections and statements.
#include "registry/sqlite_owners.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using qvp::sqlite::Connection;
using qvp::sqlite::Statement;

// CREATE lets the first open make the database file in the per-test directory.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class SqliteOwners : public ::testing::Test {
protected:
    // The directory name joins the process id and the test name, so concurrent runs and tests
    // never share a file; TearDown removes the directory with everything in it.
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("qv-sqlite-owners-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string File() const { return (m_dir / "db.sqlite").string(); }

    std::filesystem::path m_dir;
};

// Whether a second connection can write the file now (the first holds an exclusive lock while it is open).
bool Writable(const std::string& file) {
    Connection other;
    // A failed open counts as not writable. The insert assumes table t already exists, and it
    // fails while another connection holds the file's exclusive lock.
    if (qvp::sqlite::Open(file, kOpenFlags, other) != SQLITE_OK)
        return false;
    return sqlite3_exec(other.get(), "INSERT INTO t VALUES(2)", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// In EXCLUSIVE locking mode, the connection keeps its lock after the write until it closes. So the
// file is not writable inside the block and becomes writable only once the owner has closed it.
TEST_F(SqliteOwners, AConnectionIsClosedWhenItsOwnerGoes) {
    {
        Connection db;
        ASSERT_EQ(qvp::sqlite::Open(File(), kOpenFlags, db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db.get(),
                               "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t(x); INSERT INTO t VALUES(1)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        EXPECT_FALSE(Writable(File()));
    }
    EXPECT_TRUE(Writable(File()));
}

// The missing directory makes the open fail, yet the owner still holds a connection, so
// sqlite3_errmsg has something to report.
TEST_F(SqliteOwners, AConnectionThatFailedToOpenStillTellsWhy) {
    Connection db;
    EXPECT_NE(qvp::sqlite::Open((m_dir / "missing" / "db.sqlite").string(), SQLITE_OPEN_READWRITE, db),
              SQLITE_OK);
    ASSERT_TRUE(db);
    EXPECT_STRNE(sqlite3_errmsg(db.get()), "");
}

TEST_F(SqliteOwners, AStatementIsFinalizedWhenItsOwnerGoesAndMoves) {
    Connection db;
    ASSERT_EQ(qvp::sqlite::Open(File(), kOpenFlags, db), SQLITE_OK);
    Statement moved;
    {
        Statement stmt = qvp::sqlite::Prepare(db.get(), "SELECT 42");
        ASSERT_TRUE(stmt);
        // sqlite3_next_stmt with nullptr returns the connection's first prepared statement, which
        // shows the one just prepared is registered there.
        EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), stmt.get());
        // The move leaves stmt empty, so leaving the block finalizes nothing, and moved can still
        // step.
        moved = std::move(stmt);
    }
    ASSERT_EQ(sqlite3_step(moved.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(moved.get(), 0), 42);
    moved.reset();
    // reset finalizes the statement, after which the connection has no prepared statements left.
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

TEST_F(SqliteOwners, AStatementThatFailsToPrepareIsEmpty) {
    Connection db;
    ASSERT_EQ(qvp::sqlite::Open(File(), kOpenFlags, db), SQLITE_OK);
    // The malformed SQL gives an empty owner and SQLITE_ERROR, and no half-prepared statement
    // stays on the connection.
    Statement stmt = qvp::sqlite::Prepare(db.get(), "SELECT FROM WHERE");
    EXPECT_FALSE(stmt);
    EXPECT_EQ(sqlite3_extended_errcode(db.get()), SQLITE_ERROR);
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

// A connection may go before its statements: it closes when the last is finalized.
TEST_F(SqliteOwners, AStatementMayOutliveItsConnectionsOwner) {
    Statement stmt;
    {
        Connection db;
        ASSERT_EQ(qvp::sqlite::Open(File(), kOpenFlags, db), SQLITE_OK);
        // The third argument passes SQLITE_PREPARE_PERSISTENT through to the prepare.
        stmt = qvp::sqlite::Prepare(db.get(), "SELECT 7", SQLITE_PREPARE_PERSISTENT);
        ASSERT_TRUE(stmt);
    }
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt.get(), 0), 7);
}

// A kept statement is rewound whichever way its use ends: it holds no read of the database, and its next
// use starts from the first row with no bindings left over.
TEST_F(SqliteOwners, ARewindLeavesTheStatementReadyForItsNextUse) {
    Connection db;
    ASSERT_EQ(qvp::sqlite::Open(File(), kOpenFlags, db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db.get(), "CREATE TABLE t(x); INSERT INTO t VALUES(1), (2)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    // The ? becomes the second result column, so column 1 shows whether a binding survives the
    // rewind.
    Statement stmt = qvp::sqlite::Prepare(db.get(), "SELECT x, ? FROM t ORDER BY x");
    ASSERT_TRUE(stmt);
    {
        // While the guard lives, the bound 5 is visible and the statement is busy. Once the guard
        // ends, the statement is reset and its bindings cleared, so the next step starts again at
        // x = 1 with the parameter NULL.
        qvp::sqlite::Rewind rewind(stmt);
        sqlite3_bind_int(stmt.get(), 1, 5);
        ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt.get(), 1), 5);
        EXPECT_TRUE(sqlite3_stmt_busy(stmt.get()));
    }
    EXPECT_FALSE(sqlite3_stmt_busy(stmt.get()));
    ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt.get(), 0), 1);
    EXPECT_EQ(sqlite3_column_type(stmt.get(), 1), SQLITE_NULL);
}

} // namespace
