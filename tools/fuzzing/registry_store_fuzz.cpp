// The machine's registry database ("registry/hive.db") as a damaged file of a machine folder that has run:
// read as a new process reads the machine, then the whole registry walked through the registry API and one
// value written. A store that SQLite's integrity check finds damaged must be refused (ERROR_BADDB) and left
// as it is.
#include "fuzz_support.h"
#include "registry_walk.h"

#include <windows.h>

#include <sim/registry.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void Write(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What SQLite's integrity check says of the file: "ok" for a store it finds whole.
std::string IntegrityCheck(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    std::string answer;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close_v2(db);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::TestMachine& machine = qvfuzz::Machine();
    const auto dir = machine.Dir() / "registry";
    const auto file = dir / "hive.db";
    sim::ReloadRegistry(); // the store of the input before is closed
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    Write(file, data, size);
    const bool whole = IntegrityCheck(file) == "ok";
    const std::string before = Read(file);

    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS)
        RegCloseKey(key);
    if (!whole && (rc != ERROR_BADDB || Read(file) != before))
        std::abort(); // a store SQLite finds damaged was used, or written
    qvfuzz::WalkRegistry(HKEY_LOCAL_MACHINE);
    qvfuzz::WalkRegistry(HKEY_USERS);
    qvfuzz::WriteOneValue();
    return 0;
}
