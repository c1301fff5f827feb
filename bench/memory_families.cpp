// Yardsticks: the memory traffic of the scans with no arithmetic, over the
// same arrays, on a pinned persistent team: the two-pass scan's two passes,
// and the single copy any scan needs.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/chronometer.h"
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

// The ways a copy can be made: by the calling thread alone, by each thread of
// the pinned team over its own chunk (as the two-pass team splits the array,
// so a chunk stays in its thread's cache from call to call), or by the team
// over the single-pass scan's tiles taken by ticket (at 1e8 elements
// 1.09-1.14 times as fast as one chunk each on 15 threads).
enum CopyWay { CALLER_ALONE, CHUNK_EACH, TILES_BY_TICKET, COPY_WAYS };

void copyBy(CopyWay way, const Run& r, std::atomic<int64_t>& ticket)
{
    const bool stream = phase2Streams(r.n);
    if (way == CALLER_ALONE) {
        chunkCopy(r.in, r.out, 0, r.n, stream);
        return;
    }
    if (way == CHUNK_EACH) {
#pragma omp parallel num_threads(r.threads)
        {
            int64_t first, last;
            chunkBounds(r.n, r.threads, omp_get_thread_num(), &first, &last);
            chunkCopy(r.in, r.out, first, last, stream);
        }
        return;
    }
    const int64_t tile = chainedTileElements;
    const int64_t nTiles = (r.n + tile - 1) / tile;
    ticket.store(0, std::memory_order_relaxed);
#pragma omp parallel num_threads(r.threads)
    for (int64_t t = ticket.fetch_add(1, std::memory_order_relaxed); t < nTiles;
         t = ticket.fetch_add(1, std::memory_order_relaxed))
        chunkCopy(r.in, r.out, t * tile, std::min(r.n, (t + 1) * tile), stream);
}

// The way that copies this point fastest here: each one tried for a few
// calls (at least 3 and 20 ms), its fastest call counting. Which one wins
// depends on the size, the threads and the machine's caches: alone for the
// smallest arrays, where a team's wake-up costs more than the copy; a chunk
// each while the arrays stay in cache; tiles when they stream.
CopyWay fastestCopyWay(const Run& r, std::atomic<int64_t>& ticket)
{
    CopyWay best = CALLER_ALONE;
    int64_t bestNs = INT64_MAX;
    for (int w = 0; w < COPY_WAYS; ++w) {
        const CopyWay way = static_cast<CopyWay>(w);
        const int64_t until = monotonicNs() + 20000000;
        for (int calls = 0; calls < 3 || monotonicNs() < until; ++calls) {
            const int64_t start = monotonicNs();
            copyBy(way, r, ticket);
            const int64_t ns = monotonicNs() - start;
            if (ns < bestNs) {
                bestNs = ns;
                best = way;
            }
        }
    }
    return best;
}

// The way found for each point (N, T), tried once: Google Benchmark calls a
// point's function several times (while it sets the iteration count, and
// once a repetition), and the trial took most of a short run's time.
std::map<std::pair<int64_t, int>, CopyWay> copyWays;

// What any scan must at least do: read each element once and write it once,
// stored as the scans store (streamed from the threshold on, cached below it
// where their output stays in cache), in the fastest way this machine has for
// the point, with no thread created (which the scans pay for).
void BM_CopyLimit(benchmark::State& state)
{
    PinnedTeam pinned(threadsOf(state));
    std::atomic<int64_t> ticket{0};
    CopyWay way = CALLER_ALONE;
    const std::pair<int64_t, int> point{state.range(0), threadsOf(state)};
    const auto known = copyWays.find(point);
    if (known != copyWays.end())
        way = known->second;
    else if (ensureArrays(point.first))
        way = copyWays[point] =
            fastestCopyWay(Run{point.first, point.second, arrays.in, arrays.out}, ticket);
    timeRuns(state, NO_CHECK, [&](const Run& r) { copyBy(way, r, ticket); });
    state.counters["copy_way"] = way;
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
