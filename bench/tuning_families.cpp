// Tuning: the kernel variants one by one, the scan on both sides of the
// streaming threshold, and the single-pass scan's tile, read-ahead, held
// tiles and cut-over.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"

namespace {

const char* const KERNEL_NAMES[] = {"scalar", "sse2", "avx2", "avx512"};

// One thread, arrays in cache: runs body with the kernel variant of the
// benchmark's second argument, then goes back to the one that was in use.
template <typename Body> void withKernel(benchmark::State& state, Body body)
{
    const int64_t n = state.range(0);
    const char* name = KERNEL_NAMES[state.range(1)];
    const char* saved = scanKernelName();
    if (!ensureArrays(n)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    if (!scanUseKernel(name)) {
        state.SkipWithError((std::string("the CPU lacks the ") + name + " kernel").c_str());
        return;
    }
    for (auto _ : state)
        body(n);
    state.SetItemsProcessed(state.iterations() * n);
    scanUseKernel(saved);
}

void BM_KernelSum(benchmark::State& state)
{
    withKernel(state, [](int64_t n) { benchmark::DoNotOptimize(chunkSum(arrays.in, 0, n)); });
    state.SetLabel(KERNEL_NAMES[state.range(1)]);
}

void BM_KernelScan(benchmark::State& state)
{
    withKernel(state, [](int64_t n) {
        chunkScan(arrays.in, arrays.out, 0, n, 0, false);
        benchmark::ClobberMemory();
    });
    state.SetLabel(KERNEL_NAMES[state.range(1)]);
}

// The single-pass scan's kernels: the first half scanned while the second
// is prefetched (ahead 1) or prefetched and summed (ahead 2), as a worker
// scans a tile while it reads its next.
void BM_KernelScanAhead(benchmark::State& state)
{
    const bool sums = state.range(2) == 2;
    withKernel(state, [sums](int64_t n) {
        if (sums)
            benchmark::DoNotOptimize(
                chunkScanSumAhead(arrays.in, arrays.out, 0, n / 2, 0, false, n / 2, n));
        else
            chunkScanPrefetch(arrays.in, arrays.out, 0, n / 2, 0, false, n / 2, n);
        benchmark::ClobberMemory();
    });
    state.SetLabel(KERNEL_NAMES[state.range(1)]);
}

// Each phase-1 kernel, and each distinct phase-2 kernel once (variants that
// share their scan are not measured twice).
void byKernel(benchmark::internal::Benchmark* b, bool scanPass)
{
    b->ArgNames({"N", "kernel"});
    for (int64_t n : {1000, 10000, 100000})
        for (int64_t k = 0; k < static_cast<int64_t>(std::size(KERNEL_NAMES)); k++) {
            const char* name = KERNEL_NAMES[k];
            if (!scanPass || strcmp(scanKernelPhase2(name), name) == 0)
                b->Args({n, k});
        }
}

void byAheadKernel(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "kernel", "ahead"});
    for (int64_t n : {10000, 100000})
        for (int64_t k = 0; k < static_cast<int64_t>(std::size(KERNEL_NAMES)); k++)
            if (strcmp(scanKernelPhase2(KERNEL_NAMES[k]), KERNEL_NAMES[k]) == 0)
                for (int64_t ahead : {1, 2})
                    b->Args({n, k, ahead});
}

// The scan with streaming stores forced on (1) or off (0), at multiples of the
// threshold the machine's cache gave.
void BM_StreamStores(benchmark::State& state)
{
    const int64_t saved = scanStreamMinElements;
    scanStreamMinElements = state.range(2) != 0 ? 0 : INT64_MAX;
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        ParallelPrefixSumPth(r.in, r.out, r.n, r.threads);
    });
    scanStreamMinElements = saved;
}

void streamSizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T", "stream"});
    std::vector<int64_t> threads = {1};
    if (allCores() > 1)
        threads.push_back(allCores());
    for (int64_t eighths : {1, 2, 4, 6, 8, 12, 16, 32, 64})
        for (int64_t t : threads)
            for (int64_t st = 0; st < 2; st++)
                b->Args({scanStreamMinElements * eighths / 8, t, st});
    b->UseRealTime();
}

void timeChained(benchmark::State& state)
{
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        ChainedPrefixSum(r.in, r.out, r.n, r.threads);
    });
}

// Tiles of the level-2 share / k (the rule fits held + 2 tiles in it), or of
// the fallback share where the machine gives none.
void BM_ChainedTiles(benchmark::State& state)
{
    ChainedSettingsKept saved;
    const int64_t share = chainedL2Bytes > 0 ? chainedL2Bytes : int64_t{512} << 10;
    chainedTileElements = share / state.range(2) / int64_t{sizeof(TYPE)} & ~int64_t{7};
    timeChained(state);
    state.counters["tile_elements"] = static_cast<double>(chainedTileElements);
}

// What a worker does with its next tile during a scan: 0 nothing, 1 prefetch
// it, 2 prefetch and sum it (the library's choice).
void BM_ChainedAhead(benchmark::State& state)
{
    ChainedSettingsKept saved;
    chainedAhead = static_cast<ChainedAhead>(state.range(2));
    timeChained(state);
}

// How far the prefetches of the tile ahead run before the loads that sum it,
// in lines (the library's: 64).
void BM_ChainedAheadLines(benchmark::State& state)
{
    const int64_t saved = scanAheadLines;
    scanAheadLines = state.range(2);
    timeChained(state);
    scanAheadLines = saved;
}

// The tiles a worker holds summed before the one it scans (the library
// holds 3).
void BM_ChainedHeldTiles(benchmark::State& state)
{
    ChainedSettingsKept saved;
    chainedHeldTiles = static_cast<int>(state.range(2));
    timeChained(state);
}

// The single-pass scan at every size, the cut-over to the two-pass scan off:
// beside BM_ParallelPrefixSumPth, where tiles pay.
void BM_ChainedNoCutOver(benchmark::State& state)
{
    ChainedSettingsKept saved;
    chainedMinElements = 0;
    timeChained(state);
}

// Above the cut-over: the size the memory goals use and one a tenth of it;
// one worker, four and all of them.
void chainedGrid(benchmark::internal::Benchmark* b, const char* third,
                 std::vector<int64_t> values)
{
    std::vector<int64_t> threads = {1};
    for (int64_t t : {4, allCores()})
        if (t > threads.back() && t <= allCores())
            threads.push_back(t);
    b->ArgNames({"N", "T", third});
    for (int64_t n : {10000000, 100000000})
        for (int64_t t : threads)
            for (int64_t v : values)
                b->Args({n, t, v});
    b->UseRealTime();
}

// The rule's divisor among them, so that its tile is measured beside the rest.
void tileDivisors(benchmark::internal::Benchmark* b)
{
    std::vector<int64_t> ks = {1, 2, 3, 4, 8, 16};
    const int64_t rule = prefixsum::detail::DEFAULT_HELD_TILES + 2;
    if (std::find(ks.begin(), ks.end(), rule) == ks.end())
        ks.insert(std::upper_bound(ks.begin(), ks.end(), rule), rule);
    chainedGrid(b, "k", ks);
}

void aheadModes(benchmark::internal::Benchmark* b)
{
    chainedGrid(b, "ahead", {CHAINED_AHEAD_NONE, CHAINED_AHEAD_PREFETCH, CHAINED_AHEAD_SUM});
}

void aheadDistances(benchmark::internal::Benchmark* b)
{
    chainedGrid(b, "lines", {16, 32, 64, 128, 256, 1024});
}

void heldTileCounts(benchmark::internal::Benchmark* b)
{
    chainedGrid(b, "held", {1, 2, 3, 4, MAX_HELD_TILES});
}

} // namespace

void registerTuningFamilies()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_KernelSum", BM_KernelSum)->Apply([](benchmark::internal::Benchmark* b) {
        byKernel(b, false);
    });
    RegisterBenchmark("BM_KernelScan", BM_KernelScan)->Apply([](benchmark::internal::Benchmark* b) {
        byKernel(b, true);
    });
    RegisterBenchmark("BM_KernelScanAhead", BM_KernelScanAhead)->Apply(byAheadKernel);
    RegisterBenchmark("BM_StreamStores", BM_StreamStores)->Apply(streamSizes);
    RegisterBenchmark("BM_ChainedTiles", BM_ChainedTiles)->Apply(tileDivisors);
    RegisterBenchmark("BM_ChainedAhead", BM_ChainedAhead)->Apply(aheadModes);
    RegisterBenchmark("BM_ChainedAheadLines", BM_ChainedAheadLines)->Apply(aheadDistances);
    RegisterBenchmark("BM_ChainedHeldTiles", BM_ChainedHeldTiles)->Apply(heldTileCounts);
    RegisterBenchmark("BM_ChainedNoCutOver", BM_ChainedNoCutOver)->Apply(byThreads);
}
