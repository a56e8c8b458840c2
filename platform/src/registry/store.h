// The machine's registry on disk: one SQLite database in the machine folder ("registry/hive.db", WAL
// journal), shared by every program of the machine. A key is a row of "keys" (its parent's id, its name,
// whether it is volatile, its last-write time); a value is a row of "vals" (its key's id, its name folded
// and as first spelled, type, bytes and when it was written), in order of creation. A key's last-write time
// is the latest of its row's and its values'. The view "registry" shows every key by its path with its
// values.
// A program keeps the tree in memory; a change is written as the few rows it touches, in one transaction,
// which also appends the change to the table "changes" under increasing sequence numbers. A program that
// sees another program's commit (PRAGMA data_version) reads only the changes after the last one it saw;
// the table keeps the latest changes only, and a program that it no longer reaches back to reads the
// whole tree again.
// A new database is set up under a name of its own and put in place whole. Opening one checks it (SQLite's
// integrity check) and needs no more than a read of it, so that a program holding the write lock (a write
// under way, a person in the sqlite3 shell) delays no reader; a step that needs the lock waits for it
// within the busy bound.
// store.cpp opens the store and writes the tree; store_changes.cpp keeps the log of changes; store_columns.h
// says how names and bytes are held in a row.
#pragma once

#include <windows.h>

#include "registry/sqlite_owners.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qvp::reg {

struct Key;

// One change of the tree, in the order it was made.
struct Change {
    enum Kind { AddKey, DropKeys, SetValue, DropValue, DropValues, Touch };
    Change(Kind what) : kind(what) {} // NOLINT: Record({Change::Touch})
    Kind kind;
    std::int64_t key = 0;           // the key changed (AddKey: the new key)
    std::int64_t parent = 0;        // AddKey
    std::wstring name;              // AddKey, SetValue, DropValue
    bool isVolatile = false;        // AddKey
    DWORD type = REG_NONE;          // SetValue
    std::vector<BYTE> data;         // SetValue
    std::vector<std::int64_t> keys; // DropKeys: the keys of the subtree
    std::uint64_t written = 0;      // AddKey, SetValue, Touch: the last-write time
};

class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating when missing) the database; false with the reason when it cannot be used. An empty file
    // is set up as a new database when `emptyIsNew`, and refused otherwise.
    bool Open(const std::filesystem::path& file, bool emptyIsNew, std::wstring& reason);
    bool IsOpen() const { return m_db != nullptr; }
    const std::filesystem::path& File() const { return m_file; }
    void Close();
    // Forgets the connection without closing it: a forked child must not touch its parent's connection.
    void Abandon();

    // The database's data version: it changes when another connection commits.
    bool DataVersion(std::int64_t& version);

    bool Begin(); // an immediate (writing) transaction
    bool Commit();
    void Rollback();
    // A read of its own outside a write (false when a write is open or the read cannot begin), so that the
    // statements of one load see one state of the store; EndRead ends it.
    bool BeginRead();
    void EndRead();

    // Whether the machine's registry has been written into the database.
    bool Initialized(bool& initialized);
    // Reads the whole tree; nullopt, or what is wrong with the rows.
    std::optional<std::wstring> Load(Key& root, std::int64_t& nextId);
    // Writes the whole tree (ids already given) and marks the database as the machine's registry.
    bool WriteAll(const Key& root);
    bool Apply(const std::vector<Change>& changes);
    bool DropVolatileKeys();

    // The changes held: those numbered after `base` up to `head`. A program that has seen the changes up
    // to a number in [base, head] can catch up from them; a write that is not logged (the whole tree
    // written, volatile keys dropped) moves `base` past every number given before.
    bool ChangeLog(std::int64_t& base, std::int64_t& head);
    // Appends a write's changes (after Apply, in the same transaction), dropping the oldest when the
    // table grows long; `head` is then the number of the last.
    bool AppendChanges(const std::vector<Change>& changes, std::int64_t& head);
    // The changes numbered after `after`, in order; false when the rows cannot be read or do not hold
    // changes as this store writes them.
    bool ReadChanges(std::int64_t after, std::vector<Change>& changes);

    std::wstring Error() const; // the last error's text
    // Whether the last failure was the busy bound passing while another connection held the lock.
    bool Busy() const;

    // How long a step waits for a lock another connection holds (every connection of the process); answers
    // the bound it replaces.
    static std::chrono::milliseconds SetBusyBound(std::chrono::milliseconds bound);
    static constexpr std::chrono::milliseconds kBusyBound{60000};

private:
    // The statements kept prepared while the store is open; those of the change log at their first use.
    struct Statements {
        sqlite::Statement version, begin, commit, rollback;
        sqlite::Statement insertKey, dropKey, dropKeyValues, upsertValue, dropValue, touch;
        sqlite::Statement changeLog, appendChange, readChanges;
    };

    // Opens the connection to a database that exists and readies it; false with the reason, if it has one.
    bool Connect(bool made, std::wstring& reason);
    sqlite::Statement Keep(const char* sql); // prepared for many uses
    bool Exec(const char* sql);
    bool ExecWhileBusy(const std::string& sql); // Exec again while busy, within the busy bound
    static int OnBusy(void* store, int count);  // SQLite's busy handler
    bool WaitWhileBusy(int count);              // false once the bound has passed
    bool Check(std::wstring& reason);
    bool Apply(const Change& change);
    bool Run(const sqlite::Statement& stmt);            // steps to the end and rewinds
    bool RunOnce(const char* sql, std::int64_t number); // a statement of one number, not kept
    bool InsertKey(std::int64_t id, std::int64_t parent, const std::wstring& name, bool isVolatile,
                   std::uint64_t written);
    bool UpsertValue(std::int64_t key, const std::wstring& name, DWORD type, const std::vector<BYTE>& data,
                     std::uint64_t written);
    bool SetChangeBase(std::int64_t base);
    bool ForgetChanges(); // no change held reaches back past this point

    std::filesystem::path m_file;
    int m_failure = 0; // the last failure's SQLite code
    std::chrono::steady_clock::time_point m_busySince;
    bool m_retrying = false; // inside ExecWhileBusy: its first attempt started the wait
    sqlite::Connection m_db;
    Statements m_stmts; // after m_db: they go first
};

} // namespace qvp::reg
