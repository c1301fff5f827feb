// Yardsticks: the memory traffic of the scans with no arithmetic, over the
// same arrays, on a pinned persistent team: the two-pass scan's two passes,
// and the single copy any scan needs.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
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

// The two phases' traffic as the two-pass scan splits it: read every chunk,
// meet at a barrier, read it again and write it out as the scan does. Not a
// bound (BM_MemLimit is): each pass may go faster another way.
void BM_MemPassesOneTeam(benchmark::State& state)
{
    memoryPasses(state, true, true, true);
}

// The ways a copy can be made: by the calling thread alone, by each thread of
// the pinned team over its own chunk (as the two-pass team splits the array,
// so a chunk stays in its thread's cache from call to call), or by the team
// over the single-pass scan's tiles taken by ticket (at 1e8 elements
// 1.09-1.14 times as fast as one chunk each on 15 threads).
enum CopyWay { CALLER_ALONE, CHUNK_EACH, TILES_BY_TICKET, COPY_WAYS };

// A pass over the arrays: a copy (stored as the scans store) or a read
// (summing, as phase 1 reads).
enum Pass { COPY_PASS, READ_PASS };

// Elements [first, last) of the pass; a read leaves its sum in *sink.
void passOver(Pass pass, const Run& r, int64_t first, int64_t last, bool stream,
              uint64_t* sink)
{
    if (pass == COPY_PASS)
        chunkCopy(r.in, r.out, first, last, stream);
    else
        *sink += chunkSum(r.in, first, last);
}

// One line of sink a thread, so that the reads' sums share no line.
constexpr size_t SINK_STRIDE = 8;

void passBy(Pass pass, CopyWay way, const Run& r, std::atomic<int64_t>& ticket,
            uint64_t* sink)
{
    const bool stream = phase2Streams(r.n);
    if (way == CALLER_ALONE) {
        passOver(pass, r, 0, r.n, stream, sink);
        return;
    }
    if (way == CHUNK_EACH) {
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkBounds(r.n, r.threads, id, &first, &last);
            passOver(pass, r, first, last, stream, sink + static_cast<size_t>(id) * SINK_STRIDE);
        }
        return;
    }
    const int64_t tile = chainedTileElements;
    const int64_t nTiles = (r.n + tile - 1) / tile;
    ticket.store(0, std::memory_order_relaxed);
#pragma omp parallel num_threads(r.threads)
    {
        uint64_t* mine = sink + static_cast<size_t>(omp_get_thread_num()) * SINK_STRIDE;
        for (int64_t t = ticket.fetch_add(1, std::memory_order_relaxed); t < nTiles;
             t = ticket.fetch_add(1, std::memory_order_relaxed))
            passOver(pass, r, t * tile, std::min(r.n, (t + 1) * tile), stream, mine);
    }
}

void copyBy(CopyWay way, const Run& r, std::atomic<int64_t>& ticket)
{
    passBy(COPY_PASS, way, r, ticket, nullptr);
}

// The way that copies this point fastest here: each one tried for a few
// calls (at least 3 and 20 ms), its fastest call counting. Which one wins
// depends on the size, the threads and the machine's caches: alone for the
// smallest arrays, where a team's wake-up costs more than the copy; a chunk
// each while the arrays stay in cache; tiles when they stream.
// The fastest of a few calls of body (at least 3 and 20 ms), in ns.
template <typename Body> int64_t fastestCall(Body body)
{
    int64_t bestNs = INT64_MAX;
    const int64_t until = monotonicNs() + 20000000;
    for (int calls = 0; calls < 3 || monotonicNs() < until; ++calls) {
        const int64_t start = monotonicNs();
        body();
        const int64_t ns = monotonicNs() - start;
        bestNs = ns < bestNs ? ns : bestNs;
    }
    return bestNs;
}

CopyWay fastestWay(Pass pass, const Run& r, std::atomic<int64_t>& ticket, uint64_t* sink)
{
    CopyWay best = CALLER_ALONE;
    int64_t bestNs = INT64_MAX;
    for (int w = 0; w < COPY_WAYS; ++w) {
        const CopyWay way = static_cast<CopyWay>(w);
        const int64_t ns = fastestCall([&] { passBy(pass, way, r, ticket, sink); });
        if (ns < bestNs) {
            bestNs = ns;
            best = way;
        }
    }
    return best;
}

// Keeps the team pinned, or frees it to the system's placement, whichever
// runs body faster here: on a machine that other work shares, the CPUs a
// pinned team holds may be the busiest (every pinned team starts at the
// first), and a bound must hold however the scans are placed.
template <typename Body> bool keepPinnedIfFaster(std::optional<PinnedTeam>& team, int t, Body body)
{
    const int64_t pinnedNs = fastestCall(body);
    team.reset();
    const int64_t freeNs = fastestCall(body);
    if (pinnedNs > freeNs)
        return false;
    team.emplace(t);
    return true;
}

// The way found for each point (N, T), tried once: Google Benchmark calls a
// point's function several times (while it sets the iteration count, and
// once a repetition), and the trial took most of a short run's time.
// With the way, whether the team stays pinned for it.
std::map<std::pair<int64_t, int>, std::pair<CopyWay, bool>> copyWays;

// What any scan must at least do: read each element once and write it once,
// stored as the scans store (streamed from the threshold on, cached below it
// where their output stays in cache), in the fastest way this machine has for
// the point, the team pinned or not, with no thread created (which the scans
// pay for).
void BM_CopyLimit(benchmark::State& state)
{
    std::optional<PinnedTeam> team(std::in_place, threadsOf(state));
    std::atomic<int64_t> ticket{0};
    CopyWay way = CALLER_ALONE;
    bool pinned = true;
    const std::pair<int64_t, int> point{state.range(0), threadsOf(state)};
    const auto known = copyWays.find(point);
    if (known != copyWays.end()) {
        way = known->second.first;
        pinned = known->second.second;
        if (!pinned)
            team.reset();
    } else if (ensureArrays(point.first)) {
        const Run r{point.first, point.second, arrays.in, arrays.out};
        way = fastestWay(COPY_PASS, r, ticket, nullptr);
        pinned = keepPinnedIfFaster(team, point.second, [&] { copyBy(way, r, ticket); });
        copyWays[point] = {way, pinned};
    }
    timeRuns(state, NO_CHECK, [&](const Run& r) { copyBy(way, r, ticket); });
    state.counters["copy_way"] = way;
    state.counters["pinned"] = pinned;
}

// The two passes on one team, a chunk each, a barrier between: a read
// (summing) then a copy, as memoryPasses makes them.
void passesOnOneTeam(const Run& r, uint64_t* sink)
{
    const bool stream = phase2Streams(r.n);
#pragma omp parallel num_threads(r.threads)
    {
        const int id = omp_get_thread_num();
        int64_t first, last;
        chunkBounds(r.n, r.threads, id, &first, &last);
        sink[static_cast<size_t>(id) * SINK_STRIDE] = chunkSum(r.in, first, last);
#pragma omp barrier
        chunkCopy(r.in, r.out, first, last, stream);
    }
}

// The traffic the two phases need at least, as a bound no two-pass scan can
// pass: a read of every element, then the copy limit (a read and a write),
// each pass made the fastest way tried at the point (as BM_CopyLimit tries
// its ways), one after the other; or both passes on one team, a chunk each,
// where that is faster still (way: 0 the passes apart, 1 on one team); the
// team pinned or not, whichever is faster (pinned: 1 or 0).
void BM_MemLimit(benchmark::State& state)
{
    std::optional<PinnedTeam> team(std::in_place, threadsOf(state));
    std::atomic<int64_t> ticket{0};
    std::vector<uint64_t> sink(static_cast<size_t>(threadsOf(state)) * SINK_STRIDE);
    CopyWay readWay = CALLER_ALONE, copyWay = CALLER_ALONE;
    bool oneTeam = false, pinned = true;
    const auto apart = [&](const Run& r) {
        passBy(READ_PASS, readWay, r, ticket, sink.data());
        passBy(COPY_PASS, copyWay, r, ticket, nullptr);
    };
    if (ensureArrays(state.range(0))) {
        const Run r{state.range(0), threadsOf(state), arrays.in, arrays.out};
        readWay = fastestWay(READ_PASS, r, ticket, sink.data());
        copyWay = fastestWay(COPY_PASS, r, ticket, nullptr);
        oneTeam = fastestCall([&] { passesOnOneTeam(r, sink.data()); }) <
                  fastestCall([&] { apart(r); });
    }
    const auto both = [&](const Run& r) {
        if (oneTeam)
            passesOnOneTeam(r, sink.data());
        else
            apart(r);
    };
    if (ensureArrays(state.range(0)))
        pinned = keepPinnedIfFaster(team, threadsOf(state), [&] {
            both(Run{state.range(0), threadsOf(state), arrays.in, arrays.out});
        });
    timeRuns(state, NO_CHECK, [&](const Run& r) {
        both(r);
        benchmark::DoNotOptimize(sink.data());
    });
    state.counters["pinned"] = pinned;
    state.counters["read_way"] = readWay;
    state.counters["copy_way"] = copyWay;
    state.counters["way"] = oneTeam;
}

} // namespace

void registerMemoryFamilies()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_MemReadPass", BM_MemReadPass)->Apply(byThreads);
    RegisterBenchmark("BM_MemStreamWritePass", BM_MemStreamWritePass)->Apply(byThreads);
    RegisterBenchmark("BM_MemLimit", BM_MemLimit)->Apply(byThreads);
    RegisterBenchmark("BM_MemPassesOneTeam", BM_MemPassesOneTeam)->Apply(byThreads);
    RegisterBenchmark("BM_CopyLimit", BM_CopyLimit)->Apply(byThreads);
}
