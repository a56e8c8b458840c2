// One registry write (RegSetValueExW of a DWORD with new data) and one read (RegQueryValueExW) on a machine
// whose registry holds 10, 1,000 or 100,000 values, against their floor in the same run: one transaction of
// an SQLite database like the machine's store (WAL, synchronous=NORMAL) that writes one row of a table
// of as many rows.
// WriteInTurn is the write of a process that another process wrote before (two processes writing in
// turn), to be compared with Write, the write of a process alone; Contention has 8 processes write at
// once and reports the slowest call of any (slowest_ms).
#include <windows.h>

#include <sim/machine.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

bool SetDword(HKEY key, LPCWSTR name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

bool Send(int fd, char mark) {
    return ::write(fd, &mark, 1) == 1;
}

char Receive(int fd) {
    char mark = 0;
    return ::read(fd, &mark, 1) == 1 ? mark : 0;
}

// A process forked from this one on the same machine, told what to do through pipes. The child has read
// the registry whole (as a program does when it starts) before the constructor returns. Nothing here closes
// the store while the child runs: a forked child's connection leans on its parent's locks.
struct Partner {
    // body(in, out) runs in the child.
    template <class Body> explicit Partner(Body body) {
        if (::pipe(toChild) || ::pipe(toParent))
            return;
        pid = ::fork();
        if (pid == 0) {
            HKEY key = BenchKey(); // the first use reads the registry whole
            RegCloseKey(key);
            Send(toParent[1], 1);
            body(toChild[0], toParent[1]);
            ::_exit(0);
        }
        ready = pid > 0 && Receive(toParent[0]) == 1;
    }
    ~Partner() {
        Send(toChild[1], 0);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
            ::close(fd);
    }
    int toChild[2] = {-1, -1};
    int toParent[2] = {-1, -1};
    pid_t pid = -1;
    bool ready = false;
};

using Clock = std::chrono::steady_clock;

// This process's write right after another process's write: it brings its view up to date first.
void WriteInTurn(benchmark::State& state) {
    if (!Use(state))
        return;
    Partner other([](int in, int out) {
        HKEY key = BenchKey();
        DWORD value = 1u << 24;
        while (Receive(in) == 1)
            Send(out, SetDword(key, L"v1", ++value) ? 1 : 2);
    });
    if (!other.ready) {
        state.SkipWithError("the other process did not start");
        return;
    }
    HKEY key = BenchKey();
    DWORD value = 1u << 20;
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = SetDword(key, L"v0", ++value);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ok || !Send(other.toChild[1], 1) || Receive(other.toParent[0]) != 1) {
            state.SkipWithError("a write failed");
            break;
        }
    }
    RegCloseKey(key);
}

// 8 processes writing at once, 100 writes each, each to a value of its own: the slowest single call.
void Contention(benchmark::State& state) {
    if (!Use(state))
        return;
    constexpr int kProcesses = 8;
    constexpr int kWrites = 100;
    double slowest = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<Partner>> writers;
        for (int i = 0; i < kProcesses; ++i) {
            writers.push_back(std::make_unique<Partner>([i](int in, int out) {
                if (Receive(in) != 1)
                    return;
                HKEY key = BenchKey();
                std::wstring name = L"w" + std::to_wstring(i);
                double longest = 0;
                bool ok = true;
                for (DWORD n = 0; n < kWrites; ++n) {
                    auto start = Clock::now();
                    ok = SetDword(key, name.c_str(), n) && ok;
                    longest = std::max(longest, std::chrono::duration<double>(Clock::now() - start).count());
                }
                ok = ok && ::write(out, &longest, sizeof longest) == sizeof longest;
                Receive(in); // the end
                (void)ok;
            }));
        }
        auto start = Clock::now();
        for (auto& writer : writers)
            Send(writer->toChild[1], writer->ready ? 1 : 0);
        bool ok = true;
        for (auto& writer : writers) {
            double longest = 0;
            ok = ok && writer->ready &&
                 ::read(writer->toParent[0], &longest, sizeof longest) == sizeof longest;
            slowest = std::max(slowest, longest);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("a writer failed");
            break;
        }
    }
    state.counters["slowest_ms"] = slowest * 1000;
}

} // namespace

// Each size's write beside its floor, so that the two see the same load of the host; with repetitions,
// the fastest repetition ("min") is the figure least disturbed by other work on the host.
double Fastest(const std::vector<double>& times) {
    return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}

BENCHMARK(Write)->Arg(10)->ComputeStatistics("min", Fastest);
BENCHMARK(WriteInTurn)->Arg(10)->UseManualTime()->ComputeStatistics("min", Fastest);
BENCHMARK(Floor)->Arg(10)->ComputeStatistics("min", Fastest);
BENCHMARK(Write)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(WriteInTurn)->Arg(1000)->UseManualTime()->ComputeStatistics("min", Fastest);
BENCHMARK(Floor)->Arg(1000)->ComputeStatistics("min", Fastest);
BENCHMARK(Write)->Arg(100000)->ComputeStatistics("min", Fastest);
BENCHMARK(WriteInTurn)->Arg(100000)->UseManualTime()->ComputeStatistics("min", Fastest);
BENCHMARK(Floor)->Arg(100000)->ComputeStatistics("min", Fastest);
BENCHMARK(Contention)->Arg(1000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
