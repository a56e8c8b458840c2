// The layer's formatter (Windows conventions) against glibc's vswprintf on the same log formats, written
// with glibc's conventions. Each pair runs side by side so the ratio reads off one run.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <cwchar>

namespace {

wchar_t g_buffer[256];

// Formats the log-line prefix under Windows conventions: `%s` in a wide format takes a wide
// string, and `_TRUNCATE` is the Windows request to cut output that exceeds the 256-character
// buffer.
void LayerPrefix(benchmark::State& state) {
    for (auto _ : state) {
        int n = _snwprintf_s(g_buffer, 256, _TRUNCATE, L"%04d/%02d/%02d %02d:%02d:%02d.%03d|%08X|%-11s|",
                             2015, 3, 2, 9, 5, 3, 7, 0x1A2Bu, L"Verbose");
        // Passing the character count to DoNotOptimize keeps the formatting call from being
        // dropped as unused.
        benchmark::DoNotOptimize(n);
    }
}
// Formats the same prefix through glibc, where a wide string needs `%ls`.
void GlibcPrefix(benchmark::State& state) {
    for (auto _ : state) {
        int n = std::swprintf(g_buffer, 256, L"%04d/%02d/%02d %02d:%02d:%02d.%03d|%08X|%-11ls|", 2015, 3, 2,
                              9, 5, 3, 7, 0x1A2Bu, L"Verbose");
        benchmark::DoNotOptimize(n);
    }
}

// In a wide format under Windows conventions, `%S` reads the narrow function name and `%s` reads
// the wide message.
void LayerFunctionAndMessage(benchmark::State& state) {
    for (auto _ : state) {
        int n = _snwprintf_s(g_buffer, 256, _TRUNCATE, L"%S|%s", "CVoskEventContainer::NotifyAllClients",
                             L"EventId: 5, EventName: Wireless.GlobalChanged.2.0");
        benchmark::DoNotOptimize(n);
    }
}
// glibc swaps the letters: `%s` takes the narrow string and `%ls` the wide one.
void GlibcFunctionAndMessage(benchmark::State& state) {
    for (auto _ : state) {
        int n = std::swprintf(g_buffer, 256, L"%s|%ls", "CVoskEventContainer::NotifyAllClients",
                              L"EventId: 5, EventName: Wireless.GlobalChanged.2.0");
        benchmark::DoNotOptimize(n);
    }
}

void LayerResult(benchmark::State& state) {
    for (auto _ : state) {
        int n = _snwprintf_s(g_buffer, 256, _TRUNCATE, L"hr: 0x%08lX", static_cast<LONG>(0x80070057));
        benchmark::DoNotOptimize(n);
    }
}
void GlibcResult(benchmark::State& state) {
    for (auto _ : state) {
        int n = std::swprintf(g_buffer, 256, L"hr: 0x%08X", 0x80070057u);
        benchmark::DoNotOptimize(n);
    }
}

// Under Windows conventions `%Lf` accepts this double; glibc uses `%f` instead. 1234.56 at
// precision 1 gives "1234.6", which is padded to width 7 as " 1234.6".
void LayerElapsed(benchmark::State& state) {
    for (auto _ : state) {
        int n = _snwprintf_s(g_buffer, 256, _TRUNCATE, L"Elapsed time = %7.1Lf ms.", 1234.56);
        benchmark::DoNotOptimize(n);
    }
}
void GlibcElapsed(benchmark::State& state) {
    for (auto _ : state) {
        int n = std::swprintf(g_buffer, 256, L"Elapsed time = %7.1f ms.", 1234.56);
        benchmark::DoNotOptimize(n);
    }
}

} // namespace

// Each layer case is registered right before its glibc counterpart, so every pair runs side by
// side.
BENCHMARK(LayerPrefix);
BENCHMARK(GlibcPrefix);
BENCHMARK(LayerFunctionAndMessage);
BENCHMARK(GlibcFunctionAndMessage);
BENCHMARK(LayerResult);
BENCHMARK(GlibcResult);
BENCHMARK(LayerElapsed);
BENCHMARK(GlibcElapsed);

BENCHMARK_MAIN();
