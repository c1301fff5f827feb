// Yardsticks: the memory traffic of the scans with no arithmetic, over the
// same arrays, on a pinned persistent team: the two-pass scan's two passes,
// and the single copy any scan needs.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"

namespace {

// Each thread of a pinned team makes the passes over its chunk: a read
// (summing), a barrier, then a write: zeros streamed, or a copy of the input
// stored as the scan's phase 2 stores (streamed only from the threshold on,
// so that below it the output stays in cache as the scan's does).
void memoryPasses(benchmark::State& state, bool read, bool copy, bool write)
{
    PinnedTeam pinned(threadsOf(state));
    std::vector<uint64_t> sink(static_cast<size_t>(threadsOf(state)) * 8);
    timeRuns(state, NO_CHECK, [&](const Run& r) {
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkBounds(r.n, r.threads, id, &first, &last);
            if (read)
                sink[static_cast<size_t>(id) * 8] = chunkSum(r.in, first, last);
#pragma omp barrier
            if (write)
                chunkCopy(copy ? r.in : nullptr, r.out, first, last,
                          !copy || phase2Streams(r.n));
        }
        benchmark::DoNotOptimize(sink.data());
    });
}

void BM_MemReadPass(benchmark::State& state)
{
    memoryPasses(state, true, false, false);
}

void BM_MemStreamWritePass(benchmark::State& state)
{
    memoryPasses(state, false, false, true);
}

// The traffic the two phases need at least: read every chunk, meet at a
// barrier, read it again and write it out as the scan does.
void BM_MemLimit(benchmark::State& state)
{
    memoryPasses(state, true, true, true);
}

// What any scan must at least do: read each element once and write it once,
// stored as the scans store (streamed from the threshold on, cached below it
// where their output stays in cache). The threads of a pinned persistent
// team take the single-pass scan's tiles by ticket and copy them: measured
// at 1e8 elements, 1.09-1.14 times as fast as copying one chunk each on 15
// threads, within the run-to-run spread of it on 1 and 4; and a persistent
// team creates no threads, which the scans do.
void BM_CopyLimit(benchmark::State& state)
{
    PinnedTeam pinned(threadsOf(state));
    std::atomic<int64_t> ticket{0};
    timeRuns(state, NO_CHECK, [&ticket](const Run& r) {
        const int64_t tile = chainedTileElements;
        const int64_t nTiles = (r.n + tile - 1) / tile;
        const bool stream = phase2Streams(r.n);
        ticket.store(0, std::memory_order_relaxed);
#pragma omp parallel num_threads(r.threads)
        for (int64_t t = ticket.fetch_add(1, std::memory_order_relaxed); t < nTiles;
             t = ticket.fetch_add(1, std::memory_order_relaxed))
            chunkCopy(r.in, r.out, t * tile, std::min(r.n, (t + 1) * tile), stream);
    });
}

} // namespace

void registerMemoryFamilies()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_MemReadPass", BM_MemReadPass)->Apply(byThreads);
    RegisterBenchmark("BM_MemStreamWritePass", BM_MemStreamWritePass)->Apply(byThreads);
    RegisterBenchmark("BM_MemLimit", BM_MemLimit)->Apply(byThreads);
    RegisterBenchmark("BM_CopyLimit", BM_CopyLimit)->Apply(byThreads);
}
