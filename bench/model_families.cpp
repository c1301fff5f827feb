// Terms of the sweep's prediction that no other family measures.
#include <omp.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#include "fixture.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"

namespace {

// The first touch of a fresh output array, as the program's first call
// pays it: each worker of a pinned team writes its chunk of pages mapped
// just before (their faults and the writes; zeros, stored as phase 2
// stores, so that no input array takes memory beside it). The time is that
// of one array, the mapping and unmapping paused out; the sweep spreads it
// over the program's calls. Mapped here rather than allocated, so that no
// freed heap is handed back already touched.
void BM_FirstTouch(benchmark::State& state)
{
    const int threads = threadsOf(state);
    PinnedTeam pinned(threads);
    const int64_t n = state.range(0);
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(TYPE);
    const bool stream = phase2Streams(n);
    for (auto _ : state) {
        state.PauseTiming();
        void* fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (fresh == MAP_FAILED) {
            state.SkipWithError("cannot map a fresh array");
            return;
        }
        TYPE* out = static_cast<TYPE*>(fresh);
        state.ResumeTiming();
#pragma omp parallel num_threads(threads)
        {
            int64_t first, last;
            chunkBounds(n, threads, omp_get_thread_num(), &first, &last);
            chunkCopy(nullptr, out, first, last, stream);
        }
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        munmap(fresh, bytes);
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
}

} // namespace

void registerModelFamilies()
{
    benchmark::RegisterBenchmark("BM_FirstTouch", BM_FirstTouch)->Apply(byThreads);
}
