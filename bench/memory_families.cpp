// Yardsticks: the memory traffic of the scans with no arithmetic, over the
// same arrays, on a pinned persistent team: the two-pass scan's two passes,
// and the single copy any scan needs.
#include <omp.h>

#include <cstdint>
#include <vector>

#include "fixture.h"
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
// each thread of a pinned persistent team copying its chunk with no barrier,
// stored as the scans store (streamed from the threshold on, cached below it
// where their output stays in cache). A persistent team pays no thread
// creation, so it bounds the scans that create theirs.
void BM_CopyLimit(benchmark::State& state)
{
    PinnedTeam pinned(threadsOf(state));
    timeRuns(state, NO_CHECK, [](const Run& r) {
#pragma omp parallel num_threads(r.threads)
        {
            int64_t first, last;
            chunkBounds(r.n, r.threads, omp_get_thread_num(), &first, &last);
            chunkCopy(r.in, r.out, first, last, phase2Streams(r.n));
        }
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
