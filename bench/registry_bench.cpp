// One registry write (RegSetValueExW of a DWORD with new data) and one read (RegQueryValueExW) on a machine
// whose registry holds 10, 1,000 or 100,000 values, against their floor in the same run: one transaction of
// an SQLite database like the machine's store (WAL, synchronous=NORMAL) that writes one row of a table
// of as many rows.
#include <windows.h>

#include <sim/machine.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr DWORD kValuesPerKey = 100;

// A machine whose registry holds `values` values of the bench, 100 to a key, and a database of the floor
// beside it with as many rows.
struct Filled {
    explicit Filled(DWORD values) {
        sim::UseMachine(machine.Dir());
        for (DWORD i = 0; i < values; ++i) {
            HKEY key = nullptr;
            std::wstring path = L"SOFTWARE\\Bench\\K" + std::to_wstring(i / kValuesPerKey);
            std::wstring name = L"v" + std::to_wstring(i % kValuesPerKey);
            if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr) != ERROR_SUCCESS ||
                RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i),
                               sizeof i) != ERROR_SUCCESS)
                return;
            RegCloseKey(key);
        }
        auto file = machine.Dir() / "floor.db";
        std::string sql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                          "CREATE TABLE rows(id INTEGER PRIMARY KEY, value INTEGER NOT NULL);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
                          "INSERT INTO rows SELECT i, i FROM n LIMIT " +
                          std::to_string(values) + ";";
        ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
             sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Filled() { sqlite3_close(db); }
    sim::TestMachine machine;
    sqlite3* db = nullptr;
    bool ok = false;
};

std::map<DWORD, std::unique_ptr<Filled>>& Machines() {
    static std::map<DWORD, std::unique_ptr<Filled>> machines;
    return machines;
}

// The machine of the benchmark's size, made at its first use; this process then works on it.
Filled* Use(benchmark::State& state) {
    auto values = static_cast<DWORD>(state.range(0));
    auto& slot = Machines()[values];
    if (!slot)
        slot = std::make_unique<Filled>(values);
    sim::UseMachine(slot->machine.Dir());
    if (!slot->ok) {
        state.SkipWithError("the machine could not be filled");
        return nullptr;
    }
    return slot.get();
}

HKEY BenchKey() {
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\K0", 0, KEY_ALL_ACCESS, &key);
    return key;
}

void Write(benchmark::State& state) {
    if (!Use(state))
        return;
    HKEY key = BenchKey();
    DWORD value = 1u << 20;
    for (auto _ : state) {
        ++value;
        if (RegSetValueExW(key, L"v0", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS)
            state.SkipWithError("RegSetValueExW failed");
    }
    RegCloseKey(key);
}

void Read(benchmark::State& state) {
    if (!Use(state))
        return;
    HKEY key = BenchKey();
    for (auto _ : state) {
        DWORD value = 0, size = sizeof value;
        if (RegQueryValueExW(key, L"v0", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            state.SkipWithError("RegQueryValueExW failed");
        benchmark::DoNotOptimize(value);
    }
    RegCloseKey(key);
}

// One transaction that writes one row.
void Floor(benchmark::State& state) {
    Filled* filled = Use(state);
    if (!filled)
        return;
    sqlite3_stmt *begin = nullptr, *update = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(filled->db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(filled->db, "UPDATE rows SET value = ? WHERE id = 1", -1, &update, nullptr);
    sqlite3_prepare_v2(filled->db, "COMMIT", -1, &commit, nullptr);
    sqlite3_int64 value = 1 << 20;
    for (auto _ : state) {
        sqlite3_bind_int64(update, 1, ++value);
        bool ok = sqlite3_step(begin) == SQLITE_DONE && sqlite3_step(update) == SQLITE_DONE &&
                  sqlite3_step(commit) == SQLITE_DONE;
        sqlite3_reset(begin);
        sqlite3_reset(update);
        sqlite3_reset(commit);
        if (!ok)
            state.SkipWithError("the floor's transaction failed");
    }
    sqlite3_finalize(begin);
    sqlite3_finalize(update);
    sqlite3_finalize(commit);
}

} // namespace

// Each size's write beside its floor, so that the two see the same load of the host; with repetitions,
// the fastest repetition ("min") is the figure least disturbed by other work on the host.
double Fastest(const std::vector<double>& times) {
    return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}

BENCHMARK(Write)->Arg(10)->ComputeStatistics("min", Fastest);
BENCHMARK(Floor)->Arg(10)->ComputeStatistics("min", Fastest);
BENCHMARK(Write)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(Floor)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(Write)->Arg(100000)->ComputeStatistics("min", Fastest);
BENCHMARK(Floor)->Arg(100000)->ComputeStatistics("min", Fastest);
BENCHMARK(Read)->Arg(10)->Arg(1000)->Arg(100000)->ComputeStatistics("min", Fastest);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Machines().clear(); // the machine folders go
    return 0;
}
