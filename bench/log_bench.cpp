// CqvLog::Write per line to a direct and to a queued file sink, beside the floor of the same design: one
// open, append and close of the file per line under the same named mutex.
#include <qvLogListenerFile.h>
#include <qvlog.h>

#include <benchmark/benchmark.h>
#include <shlobj.h>
#include <sim/machine.h>

#include <memory>

namespace {

using namespace Qv::Shared;

constexpr wchar_t kPath[] = L"C:\\Bench\\bench.log";

struct Machine {
    sim::TestMachine machine;
    Machine() { SHCreateDirectoryExW(nullptr, L"C:\\Bench", nullptr); }
};

std::unique_ptr<CqvLog> MakeLog(bool queued) {
    CqvLogListener* sinks[1] = {
        new CqvLogListenerFile(TraceIn, L"QvBench", nullptr, kPath, nullptr, 2 | 4 | (queued ? 1 : 0))};
    return std::make_unique<CqvLog>(sinks, 1, false, 512);
}

void BM_WriteDirect(benchmark::State& state) {
    Machine m;
    auto log = MakeLog(false);
    int i = 0;
    for (auto _ : state)
        log->Write(Information, "Bench::WriteDirect", L"entry %d of the benchmark, hr: 0x%08X", ++i,
                   0x80004005u);
}
BENCHMARK(BM_WriteDirect);

void BM_WriteQueued(benchmark::State& state) {
    Machine m;
    auto log = MakeLog(true);
    int i = 0;
    for (auto _ : state)
        log->Write(Information, "Bench::WriteQueued", L"entry %d of the benchmark, hr: 0x%08X", ++i,
                   0x80004005u);
    log->FlushQueuedWrites();
}
BENCHMARK(BM_WriteQueued);

// The floor: the same line formatted, then one open, append and close under the file's named mutex.
void BM_Floor(benchmark::State& state) {
    Machine m;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\.Bench.bench.log");
    int i = 0;
    for (auto _ : state) {
        CqvLogListener::LogData entry(
            Information, "Bench::Floor",
            FormatString(L"entry %d of the benchmark, hr: 0x%08X", ++i, 0x80004005u));
        WaitForSingleObject(mutex, INFINITE);
        ::FILE* file = nullptr;
        if (_wfopen_s(&file, kPath, L"a+,ccs=UTF-8") == 0 && file != nullptr) {
            fputws(entry.FormatLine().c_str(), file);
            fputwc(L'\n', file);
            fclose(file);
        }
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}
BENCHMARK(BM_Floor);

} // namespace

BENCHMARK_MAIN();
