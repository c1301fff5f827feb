// The project's scans, what their fresh threads cost, and the same two phases
// on a persistent team.
#include <omp.h>

#include <cstdint>
#include <vector>

#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"

namespace {

void BM_ParallelPrefixSumPth(benchmark::State& state)
{
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        ParallelPrefixSumPth(r.in, r.out, r.n, r.threads);
    });
}

// The same scan with its workers placed by the system alone.
void BM_ParallelPrefixSumPthUnpinned(benchmark::State& state)
{
    const int64_t saved = scanPinMinElements;
    scanPinMinElements = INT64_MAX;
    BM_ParallelPrefixSumPth(state);
    scanPinMinElements = saved;
}

// The same two phases and kernels on a persistent OpenMP team, pinned as the
// scan pins its workers: what creating fresh threads in every call costs.
void BM_TwoPhasePersistentTeam(benchmark::State& state)
{
    PinnedTeam pinned(threadsOf(state));
    std::vector<int64_t> sums(static_cast<size_t>(threadsOf(state)));
    timeRuns(state, CHECK_SCAN, [&sums](const Run& r) {
        const bool stream = phase2Streams(r.n);
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkBounds(r.n, r.threads, id, &first, &last);
            sums[static_cast<size_t>(id)] = static_cast<int64_t>(chunkSum(r.in, first, last));
#pragma omp barrier
            scanChunkAfter(sums.data(), id, 0, r.in, r.out, first, last, stream);
        }
    });
}

// The scan over no elements: creating, meeting and joining T workers, the
// least any call of the fresh-thread design costs.
void BM_ThreadFloor(benchmark::State& state)
{
    timeRuns(state, NO_CHECK,
             [](const Run& r) { ParallelPrefixSumPth(r.in, r.out, 0, r.threads); });
}

// The floor and the scan with 64 KiB stacks: what mapping and unmapping 8 MiB
// stacks beyond glibc's stack cache adds to them.
void BM_ThreadFloorSmallStacks(benchmark::State& state)
{
    DefaultStacks small(SMALL_STACK_BYTES);
    BM_ThreadFloor(state);
}

void BM_ParallelPrefixSumPthSmallStacks(benchmark::State& state)
{
    DefaultStacks small(SMALL_STACK_BYTES);
    BM_ParallelPrefixSumPth(state);
}

// The single-pass scan over chained tiles.
void BM_ChainedPrefixSum(benchmark::State& state)
{
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        ChainedPrefixSum(r.in, r.out, r.n, r.threads);
    });
}

// The same with its workers placed by the system alone.
void BM_ChainedPrefixSumUnpinned(benchmark::State& state)
{
    const bool saved = chainedPinWorkers;
    chainedPinWorkers = false;
    BM_ChainedPrefixSum(state);
    chainedPinWorkers = saved;
}

} // namespace

void registerScanFamilies()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_ParallelPrefixSumPth", BM_ParallelPrefixSumPth)->Apply(byThreads);
    RegisterBenchmark("BM_ParallelPrefixSumPthUnpinned", BM_ParallelPrefixSumPthUnpinned)
        ->Apply(byThreads);
    RegisterBenchmark("BM_ParallelPrefixSumPthSmallStacks", BM_ParallelPrefixSumPthSmallStacks)
        ->Apply(byThreads);
    RegisterBenchmark("BM_ChainedPrefixSum", BM_ChainedPrefixSum)->Apply(byThreads);
    RegisterBenchmark("BM_ChainedPrefixSumUnpinned", BM_ChainedPrefixSumUnpinned)
        ->Apply(byThreads);
    RegisterBenchmark("BM_TwoPhasePersistentTeam", BM_TwoPhasePersistentTeam)->Apply(byThreads);
    RegisterBenchmark("BM_ThreadFloor", BM_ThreadFloor)->Apply(floorByThreads);
    RegisterBenchmark("BM_ThreadFloorSmallStacks", BM_ThreadFloorSmallStacks)
        ->Apply(floorByThreads);
}
