// Yardsticks: the memory traffic of the scans with no arithmetic, over the
// same arrays, on a pinned persistent team: the two-pass scan's two passes,
// and the single copy any scan needs.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"
#include "prefixsum/prefixsum.h"
#include "prefixsum/scan.h"
#include "detail/scan_kernels.h"
#include "detail/scan_kernels_impl.h"
#include "detail/team.h"
#include "detail/tile_scan.h"

using prefixsum::detail::teamPlan;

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

// The ways a pass can be made, each one the scans use: by the calling thread
// alone, by each thread of the pinned team over its own chunk (as the
// two-pass scans split the array, so a chunk stays in its thread's cache from
// call to call), or by the team over tiles taken by ticket, of the
// single-pass scan's size or of the library team's (at 1e8 elements tiles
// were 1.09-1.14 times as fast as one chunk each on 15 threads).
enum CopyWay { CALLER_ALONE, CHUNK_EACH, TILES_BY_TICKET, TEAM_TILES_BY_TICKET, COPY_WAYS };

// A pass over the arrays: a copy (stored as the scans store) or a read
// (summing, as phase 1 reads).
enum Pass { COPY_PASS, READ_PASS };

// How a copy stores: through the cache, streamed as the kernels' copy
// streams (16 bytes a store), or streamed a whole vector of the widest kind
// the CPU has at a time, as the widest scan kernels store.
enum Store { CACHED_STORES, STREAMED_STORES, WIDE_STREAMED_STORES };

__attribute__((target("avx512f"))) void streamCopyAvx512(const TYPE* in, TYPE* out, int64_t n)
{
    int64_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 63) != 0; i++)
        out[i] = in[i];
    for (; i + 8 <= n; i += 8)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i), _mm512_loadu_si512(in + i));
    for (; i < n; i++)
        out[i] = in[i];
    _mm_sfence();
}

__attribute__((target("avx2"))) void streamCopyAvx2(const TYPE* in, TYPE* out, int64_t n)
{
    int64_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; i++)
        out[i] = in[i];
    for (; i + 4 <= n; i += 4)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    for (; i < n; i++)
        out[i] = in[i];
    _mm_sfence();
}

// The widest streaming copy the CPU runs; null where it has neither.
using CopyFn = void (*)(const TYPE*, TYPE*, int64_t);
CopyFn wideStreamCopy()
{
    static const CopyFn chosen = __builtin_cpu_supports("avx512f") ? streamCopyAvx512
                                 : __builtin_cpu_supports("avx2")  ? streamCopyAvx2
                                                                   : nullptr;
    return chosen;
}

void copyRange(const TYPE* in, TYPE* out, int64_t first, int64_t last, Store store)
{
    if (store == WIDE_STREAMED_STORES && wideStreamCopy() != nullptr)
        wideStreamCopy()(in + first, out + first, last - first);
    else
        chunkCopy(in, out, first, last, store != CACHED_STORES);
}

using prefixsum::detail::AheadLines;

// Prefetches the next 64 lines of a (fewer at its end).
void prefetchBlock(AheadLines& a)
{
    for (int l = 0; l < 64; l++)
        a.line();
}

// Copies [0, n) with streamed stores while it prefetches ahead[0..nAhead)
// towards the level-2 cache, a line of it for each line copied, and fences
// once: the engine's scan kernel without the scan.
__attribute__((target("avx512f"))) uint64_t copyReadingAheadAvx512(const uint64_t* in, uint64_t* out,
                                                                    int64_t n, uint64_t carry, bool,
                                                                    const uint64_t* ahead, int64_t nAhead)
{
    AheadLines a(ahead, nAhead * int64_t{sizeof(uint64_t)});
    int64_t i = 0;
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 63) != 0; i++)
        out[i] = in[i];
    for (; i + 8 <= n; i += 8) {
        a.line();
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i), _mm512_loadu_si512(in + i));
    }
    for (; i < n; i++)
        out[i] = in[i];
    a.rest();
    _mm_sfence();
    return carry;
}

// The same without AVX-512, 64 lines at a time.
uint64_t copyReadingAheadBlocks(const uint64_t* in, uint64_t* out, int64_t n, uint64_t carry, bool,
                                const uint64_t* ahead, int64_t nAhead)
{
    constexpr int64_t BLOCK = 512;
    AheadLines a(ahead, nAhead * int64_t{sizeof(uint64_t)});
    const auto* from = reinterpret_cast<const TYPE*>(in);
    auto* to = reinterpret_cast<TYPE*>(out);
    for (int64_t i = 0; i < n; i += BLOCK) {
        prefetchBlock(a);
        copyRange(from, to, i, std::min(n, i + BLOCK), WIDE_STREAMED_STORES);
    }
    a.rest();
    return carry;
}

// The widest of the two this CPU runs, chosen once.
using CopyAheadFn = uint64_t (*)(const uint64_t*, uint64_t*, int64_t, uint64_t, bool,
                                 const uint64_t*, int64_t);
CopyAheadFn copyReadingAhead()
{
    static const CopyAheadFn chosen =
        __builtin_cpu_supports("avx512f") ? copyReadingAheadAvx512 : copyReadingAheadBlocks;
    return chosen;
}

// Sums [first, last) of in while it prefetches ahead[0..nAhead) towards the
// level-2 cache, 64 lines of it for each 64 lines summed, as a tile's sum
// is read once the scan before it has prefetched it.
uint64_t sumReadingAhead(const TYPE* in, int64_t first, int64_t last, const TYPE* ahead, int64_t nAhead)
{
    constexpr int64_t BLOCK = 512;
    AheadLines a(ahead, nAhead * int64_t{sizeof(TYPE)});
    uint64_t sum = 0;
    for (int64_t i = first; i < last; i += BLOCK) {
        prefetchBlock(a);
        sum += chunkSum(in, i, std::min(last, i + BLOCK));
    }
    a.rest();
    return sum;
}

// How a pass is made: who makes it, for a copy how it stores (the scans
// stream from thresholds of their own: the library team's is not the
// two-pass scan's), and whether it reads ahead: each tile-sized block of a
// thread's own range copied or read while the next one is read, or by
// ticket, each tile passed while the tile of the thread's next ticket
// (taken before it) is prefetched, as the tile engine takes and reads its
// next tile during a scan.
struct Way {
    CopyWay who;
    Store store;
    bool ahead;
};

// Elements [first, last) of the pass; a read leaves its sum in *sink.
void passOver(Pass pass, const Run& r, int64_t first, int64_t last, Store store,
              uint64_t* sink)
{
    if (pass == COPY_PASS)
        copyRange(r.in, r.out, first, last, store);
    else
        *sink += chunkSum(r.in, first, last);
}

// One line of sink a thread, so that the reads' sums share no line.
constexpr size_t SINK_STRIDE = 8;

// Elements passed between two reads of the next block.
constexpr int64_t AHEAD_STEP = 512;

// passOver [first, last) a block of `block` elements at a time, each block's
// pass in steps of AHEAD_STEP, each step after reading (summing) the same
// part of the next block, so that the next block is in cache when its turn
// comes: the misses of the reads ahead overlap the stores, as in the scans
// that sum their next tile while they scan one.
void passAhead(Pass pass, const Run& r, int64_t first, int64_t last, Store store,
               uint64_t* sink, int64_t block)
{
    const int64_t firstBlockEnd = std::min(last, first + block);
    *sink += chunkSum(r.in, first, firstBlockEnd);
    for (int64_t b0 = first; b0 < last; b0 += block) {
        const int64_t b1 = std::min(last, b0 + block);
        const int64_t nextEnd = std::min(last, b1 + block);
        for (int64_t s = b0; s < b1; s += AHEAD_STEP) {
            const int64_t p = b1 + (s - b0);
            if (p < nextEnd)
                *sink += chunkSum(r.in, p, std::min(nextEnd, p + AHEAD_STEP));
            passOver(pass, r, s, std::min(b1, s + AHEAD_STEP), store, sink);
        }
    }
}

// The library team's tile at T workers, in elements of 8 bytes (read from a
// team made for it once per T).
int64_t teamTileElements(int threads)
{
    static std::map<int, int64_t> known;
    const auto found = known.find(threads);
    if (found != known.end())
        return found->second;
    int64_t tile = chainedTileElements;
    prefixsum_team* team = nullptr;
    if (prefixsum_team_create(&team, threads) == PREFIXSUM_OK) {
        tile = std::max<int64_t>(1, teamPlan(team).tileBytes / 8);
        prefixsum_team_destroy(team);
    }
    known[threads] = tile;
    return tile;
}

void passBy(Pass pass, Way way, const Run& r, std::atomic<int64_t>& ticket, uint64_t* sink)
{
    const auto range = [&](int64_t first, int64_t last, uint64_t* mine) {
        if (way.ahead)
            passAhead(pass, r, first, last, way.store, mine, chainedTileElements);
        else
            passOver(pass, r, first, last, way.store, mine);
    };
    if (way.who == CALLER_ALONE) {
        range(0, r.n, sink);
        return;
    }
    if (way.who == CHUNK_EACH) {
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkBounds(r.n, r.threads, id, &first, &last);
            range(first, last, sink + static_cast<size_t>(id) * SINK_STRIDE);
        }
        return;
    }
    const int64_t tile = way.who == TILES_BY_TICKET ? chainedTileElements : teamTileElements(r.threads);
    const int64_t nTiles = (r.n + tile - 1) / tile;
    const auto take = [&ticket] { return ticket.fetch_add(1, std::memory_order_relaxed); };
    ticket.store(0, std::memory_order_relaxed);
#pragma omp parallel num_threads(r.threads)
    {
        uint64_t* mine = sink + static_cast<size_t>(omp_get_thread_num()) * SINK_STRIDE;
        if (!way.ahead) {
            for (int64_t t = take(); t < nTiles; t = take())
                passOver(pass, r, t * tile, std::min(r.n, (t + 1) * tile), way.store, mine);
        } else {
            for (int64_t t = take(); t < nTiles;) {
                const int64_t next = take();
                const int64_t first = t * tile, last = std::min(r.n, first + tile);
                const int64_t ahead = std::min(r.n, next * tile);
                const int64_t nAhead = std::min(r.n, ahead + tile) - ahead;
                if (pass == COPY_PASS)
                    copyReadingAhead()(reinterpret_cast<const uint64_t*>(r.in + first),
                                       reinterpret_cast<uint64_t*>(r.out + first), last - first, 0,
                                       true, reinterpret_cast<const uint64_t*>(r.in + ahead), nAhead);
                else
                    *mine += sumReadingAhead(r.in, first, last, r.in + ahead, nAhead);
                t = next;
            }
        }
    }
}

// The fastest call of body (at least 3, for half the trial time), in ns.
template <typename Body> int64_t fastestCall(Body body)
{
    int64_t bestNs = INT64_MAX;
    const int64_t until = monotonicNs() + trialNs / 2;
    for (int calls = 0; calls < 3 || monotonicNs() < until; ++calls) {
        const int64_t start = monotonicNs();
        body();
        const int64_t ns = monotonicNs() - start;
        bestNs = ns < bestNs ? ns : bestNs;
    }
    return bestNs;
}

// Which of the candidates runs fastest here: one call of each in turn, so
// that a burst of other work falls on all of them alike, until each has had
// 3 and the trial time (trialNs) has passed; a candidate whose fastest call
// is more than four times the best's after one or two calls, or 1.5 times
// after three, is dropped, so that the plainly slow ways cost no more than
// their first calls. With bestNs, leaves there each one's fastest call
// (INT64_MAX for one dropped before its first).
template <typename Body> int fastestOf(int count, Body body, std::vector<int64_t>* bestNs = nullptr)
{
    std::vector<int64_t> best(static_cast<size_t>(count), INT64_MAX);
    std::vector<char> dropped(static_cast<size_t>(count), 0);
    const int64_t until = monotonicNs() + trialNs;
    for (int round = 0; round < 3 || monotonicNs() < until; ++round) {
        for (int i = 0; i < count; ++i) {
            if (dropped[static_cast<size_t>(i)])
                continue;
            const int64_t start = monotonicNs();
            body(i);
            const int64_t ns = monotonicNs() - start;
            best[static_cast<size_t>(i)] = std::min(best[static_cast<size_t>(i)], ns);
        }
        // four times as slow is out after one call, half as slow again after
        // three: one call taken by other work must not drop the best way
        const int64_t lead = *std::min_element(best.begin(), best.end());
        const int64_t cut = round < 2 ? 4 * lead : lead + lead / 2;
        for (int i = 0; i < count; ++i)
            dropped[static_cast<size_t>(i)] |= best[static_cast<size_t>(i)] > cut;
    }
    if (bestNs != nullptr)
        *bestNs = best;
    return static_cast<int>(std::min_element(best.begin(), best.end()) - best.begin());
}

// The ways of a pass: each maker, and for a copy each kind of store.
std::vector<Way> waysOf(Pass pass, const Run& r)
{
    std::vector<Way> ways;
    for (int w = 0; w < COPY_WAYS; ++w) {
        const CopyWay who = static_cast<CopyWay>(w);
        if (who != CALLER_ALONE && r.threads == 1)
            continue; // a team of one is the caller alone
        if (who == TEAM_TILES_BY_TICKET && teamTileElements(r.threads) == chainedTileElements)
            continue; // the same tiles as the single-pass scan's
        // a thread's own range reads its next block ahead by summing it; by
        // ticket the next tile is prefetched
        const bool own = who == CALLER_ALONE || who == CHUNK_EACH;
        if (pass == READ_PASS) { // a sum ahead of a sum would read twice
            ways.push_back({who, CACHED_STORES, false});
            if (!own)
                ways.push_back({who, CACHED_STORES, true});
            continue;
        }
        ways.push_back({who, CACHED_STORES, false});
        ways.push_back({who, STREAMED_STORES, false});
        if (wideStreamCopy() != nullptr) {
            ways.push_back({who, WIDE_STREAMED_STORES, false});
            // the reads ahead overlap streamed stores
            ways.push_back({who, WIDE_STREAMED_STORES, true});
        }
    }
    return ways;
}

// Pins the team, or frees it to the system's placement.
void place(std::optional<PinnedTeam>& team, bool pinned, int t)
{
    if (pinned && !team)
        team.emplace(t);
    else if (!pinned && team)
        team.reset();
}

// Keeps the team pinned, or frees it to the system's placement, whichever
// runs body faster here: on a machine that other work shares, the CPUs a
// pinned team holds may be the busiest (every pinned team starts at the
// first), and a bound must hold however the scans are placed.
template <typename Body> bool keepPinnedIfFaster(std::optional<PinnedTeam>& team, int t, Body body)
{
    place(team, true, t);
    const int64_t pinnedNs = fastestCall(body);
    team.reset();
    const int64_t freeNs = fastestCall(body);
    if (pinnedNs > freeNs)
        return false;
    team.emplace(t);
    return true;
}

// Whether the two-pass limit keeps its team pinned at each point, found once
// as the ways are.
std::map<std::pair<int64_t, int>, bool> twoPassPinned;

template <typename Body>
bool pinnedChoice(std::optional<PinnedTeam>& team, const benchmark::State& state, Body body)
{
    const std::pair<int64_t, int> key{state.range(0), threadsOf(state)};
    const auto known = twoPassPinned.find(key);
    if (known != twoPassPinned.end()) {
        place(team, known->second, threadsOf(state));
        return known->second;
    }
    const bool pinned = keepPinnedIfFaster(team, threadsOf(state), body);
    twoPassPinned[key] = pinned;
    return pinned;
}

// What a limit family's runs share: the team the passes run on, the ticket
// of the tiles they take, the sums' sink, and the point once the arrays hold it.
struct LimitRun {
    std::optional<PinnedTeam> team;
    std::atomic<int64_t> ticket{0};
    std::vector<uint64_t> sink;
    Run point{};

    explicit LimitRun(int threads)
        : team(std::in_place, threads), sink(static_cast<size_t>(threads) * SINK_STRIDE)
    {
    }

    bool start(benchmark::State& state)
    {
        if (!ensureArrays(state.range(0))) {
            state.SkipWithError("cannot allocate the arrays");
            return false;
        }
        point = Run{state.range(0), threadsOf(state), arrays.in, arrays.out};
        return true;
    }
};

// Whether one pass of the way covers every element: a copy leaves out equal
// to in (out cleared first), a read adds the sum of in to the sinks. A way
// that missed tiles would pass for a faster bound.
bool passIsWhole(Pass pass, Way way, LimitRun& run)
{
    const Run& r = run.point;
    const auto sinks = [&run] {
        uint64_t total = 0;
        for (size_t i = 0; i < run.sink.size(); i += SINK_STRIDE)
            total += run.sink[i];
        return total;
    };
    if (pass == COPY_PASS)
        memset(r.out, 0, static_cast<size_t>(r.n) * sizeof(TYPE));
    const uint64_t before = sinks();
    passBy(pass, way, r, run.ticket, run.sink.data());
    if (pass == COPY_PASS)
        return memcmp(r.in, r.out, static_cast<size_t>(r.n) * sizeof(TYPE)) == 0;
    return sinks() - before == chunkSum(r.in, 0, r.n);
}

// A pass's way, whether its team is pinned, and whether one pass of it was
// found whole.
struct PlacedWay {
    Way way;
    bool pinned;
    bool whole;
};

// A limit whose way left elements out is no bound: the point is an error.
bool skipUnlessWhole(benchmark::State& state, Pass pass, const PlacedWay& placed)
{
    if (!placed.whole)
        state.SkipWithError(pass == COPY_PASS ? "the copy left elements out"
                                              : "the read's sum is wrong");
    return placed.whole;
}

// The way found for each pass at each point (N, T), tried once: Google
// Benchmark calls a point's function several times (while it sets the
// iteration count, and once a repetition), and the trials took most of a
// short run's time. The read pass, the copy limit and the two-pass limit
// share them.
std::map<std::tuple<Pass, int64_t, int>, PlacedWay> passWays;

// The fastest way of the pass at the run's point with the team pinned, then
// of those within half as slow again with it freed, and the faster of the
// two: which way is fastest hangs on the placement (at 1e7 on 4 workers a
// chunk each was the fastest pinned, while tiles by ticket freed ran 1.2
// times as fast). Each placement's calls run together, so that no call pays
// for the move of the team's threads. Leaves the team placed as chosen, and
// checks one pass of the way chosen (passIsWhole).
PlacedWay fastestWay(Pass pass, LimitRun& run)
{
    const Run& r = run.point;
    const auto key = std::make_tuple(pass, r.n, r.threads);
    const auto known = passWays.find(key);
    if (known != passWays.end()) {
        place(run.team, known->second.pinned, r.threads);
        return known->second;
    }
    const std::vector<Way> ways = waysOf(pass, r);
    const auto by = [&](const Way& way) { passBy(pass, way, r, run.ticket, run.sink.data()); };
    const auto fastestOfWays = [&](const std::vector<Way>& of, std::vector<int64_t>* bestNs) {
        return of[static_cast<size_t>(
            fastestOf(static_cast<int>(of.size()), [&](int i) { by(of[static_cast<size_t>(i)]); }, bestNs))];
    };
    std::vector<int64_t> pinnedNsOf;
    place(run.team, true, r.threads);
    const Way pinnedWay = fastestOfWays(ways, &pinnedNsOf);
    const int64_t lead = *std::min_element(pinnedNsOf.begin(), pinnedNsOf.end());
    std::vector<Way> close;
    for (size_t i = 0; i < ways.size(); i++)
        if (pinnedNsOf[i] <= lead + lead / 2)
            close.push_back(ways[i]);
    std::vector<int64_t> freeNsOf;
    place(run.team, false, r.threads);
    const Way freeWay = fastestOfWays(close, &freeNsOf);
    const int64_t freeNs = *std::min_element(freeNsOf.begin(), freeNsOf.end());
    PlacedWay chosen = lead <= freeNs ? PlacedWay{pinnedWay, true, false} : PlacedWay{freeWay, false, false};
    place(run.team, chosen.pinned, r.threads);
    chosen.whole = passIsWhole(pass, chosen.way, run); // once, as the way is found
    passWays[key] = chosen;
    return chosen;
}

// What any pass of a scan must at least do, made the fastest way this
// machine has for the point (of waysOf), the team pinned or not, with no
// thread created (which the scans pay for); counters copy_way (or read_way),
// stream and pinned say which.
void passLimit(benchmark::State& state, Pass pass)
{
    LimitRun run(threadsOf(state));
    if (!run.start(state))
        return;
    const PlacedWay placed = fastestWay(pass, run);
    if (!skipUnlessWhole(state, pass, placed))
        return;
    const Way way = placed.way;
    const auto call = [&](const Run& r) { passBy(pass, way, r, run.ticket, run.sink.data()); };
    timeRuns(state, NO_CHECK, [&](const Run& r) {
        call(r);
        benchmark::DoNotOptimize(run.sink.data());
    });
    state.counters[pass == COPY_PASS ? "copy_way" : "read_way"] = way.who;
    state.counters["ahead"] = way.ahead;
    if (pass == COPY_PASS)
        state.counters["stream"] = way.store;
    state.counters["pinned"] = placed.pinned;
}

// The read any scan makes of its input (summing, as phase 1 and the
// single-pass scan's tiles read), the fastest way tried at the point.
void BM_MemReadPass(benchmark::State& state)
{
    passLimit(state, READ_PASS);
}

// What any scan must at least do: read each element once and write it once.
// The bound of the single-pass scan and of every other family.
void BM_CopyLimit(benchmark::State& state)
{
    passLimit(state, COPY_PASS);
}

// The two passes on one team, a chunk each, a barrier between: a read
// (summing) then a copy, as memoryPasses makes them.
void passesOnOneTeam(const Run& r, uint64_t* sink, Store store)
{
#pragma omp parallel num_threads(r.threads)
    {
        const int id = omp_get_thread_num();
        int64_t first, last;
        chunkBounds(r.n, r.threads, id, &first, &last);
        sink[static_cast<size_t>(id) * SINK_STRIDE] = chunkSum(r.in, first, last);
#pragma omp barrier
        copyRange(r.in, r.out, first, last, store);
    }
}

// Whether the two passes run faster on one team than apart, at each point.
std::map<std::pair<int64_t, int>, bool> oneTeamChoices;

// The traffic the two phases need at least, as a bound no two-pass scan can
// pass: a read of every element, then the copy limit (a read and a write),
// each pass made the fastest way tried at the point (as BM_MemReadPass and
// BM_CopyLimit find them), one after the other; or both passes on one team,
// a chunk each, where that is faster still (way: 0 the passes apart, 1 on one
// team); the team pinned or not, whichever is faster (pinned: 1 or 0).
void BM_MemLimit(benchmark::State& state)
{
    LimitRun run(threadsOf(state));
    if (!run.start(state))
        return;
    const PlacedWay readPlaced = fastestWay(READ_PASS, run);
    const PlacedWay copyPlaced = fastestWay(COPY_PASS, run);
    if (!skipUnlessWhole(state, READ_PASS, readPlaced) || !skipUnlessWhole(state, COPY_PASS, copyPlaced))
        return;
    const Way readWay = readPlaced.way;
    const Way copyWay = copyPlaced.way;
    place(run.team, true, run.point.threads); // pinned while the one-team choice is tried
    const auto apart = [&](const Run& r) {
        passBy(READ_PASS, readWay, r, run.ticket, run.sink.data());
        passBy(COPY_PASS, copyWay, r, run.ticket, run.sink.data());
    };
    const std::pair<int64_t, int> key{run.point.n, run.point.threads};
    if (run.point.threads == 1) // one team of one is the passes apart
        oneTeamChoices[key] = false;
    else if (oneTeamChoices.find(key) == oneTeamChoices.end())
        oneTeamChoices[key] = fastestOf(2, [&](int i) {
                                  if (i == 1)
                                      passesOnOneTeam(run.point, run.sink.data(), copyWay.store);
                                  else
                                      apart(run.point);
                              }) == 1;
    const bool oneTeam = oneTeamChoices[key];
    const auto both = [&](const Run& r) {
        if (oneTeam)
            passesOnOneTeam(r, run.sink.data(), copyWay.store);
        else
            apart(r);
    };
    const bool pinned = pinnedChoice(run.team, state, [&] { both(run.point); });
    timeRuns(state, NO_CHECK, [&](const Run& r) {
        both(r);
        benchmark::DoNotOptimize(run.sink.data());
    });
    state.counters["pinned"] = pinned;
    state.counters["read_way"] = readWay.who;
    state.counters["copy_way"] = copyWay.who;
    state.counters["stream"] = copyWay.store;
    state.counters["read_ahead"] = readWay.ahead;
    state.counters["copy_ahead"] = copyWay.ahead;
    state.counters["way"] = oneTeam;
}

// The copy limit and the library team's inclusive and exclusive i64 scans,
// call by call in each round, so that the ratios between them hold however
// the host's bandwidth drifts: counters copy_over_inclusive,
// copy_over_exclusive and inclusive_over_exclusive (each a time ÷ a time,
// from the fastest of each over the rounds: 1 at the bound, below 1 the
// divisor is slower) and their medians over the rounds' own ratios
// (*_median). Between calls the other's threads are left to sleep (the team
// spins 0 ns), so each call also wakes its workers: some microseconds, hence
// 1e7 elements and more only. The team is called from this thread unpinned,
// as a caller would. The round's time is the three calls'.
// Starts the limit's run and finds the copy limit's way at the point;
// false, the point skipped, if either fails.
bool startBesideCopy(benchmark::State& state, LimitRun& run, PlacedWay* placed)
{
    if (!run.start(state))
        return false;
    *placed = fastestWay(COPY_PASS, run);
    return skipUnlessWhole(state, COPY_PASS, *placed);
}

using TeamPtr = std::unique_ptr<prefixsum_team, void (*)(prefixsum_team*)>;

// A library team of the point's workers that sleeps between calls (it spins
// 0 ns), so that each call also wakes its workers; made before the limit's
// team pins this thread, so that it binds its workers to every CPU allowed,
// as a caller's team would. Null, the point skipped, if it cannot be made.
TeamPtr sleepingTeam(benchmark::State& state)
{
    prefixsum_team_attr attr;
    prefixsum_team_attr_init(&attr);
    attr.workers = threadsOf(state);
    attr.spin_ns = 0;
    prefixsum_team* made = nullptr;
    const int st = prefixsum_team_create_attr(&made, &attr);
    if (st != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(st));
        made = nullptr;
    }
    return TeamPtr(made, prefixsum_team_destroy);
}

// One call timed with the other's threads asleep. unpin: the call places
// workers of its own, and the pinned limit's team holds this thread on one
// CPU, so it runs on every CPU allowed meanwhile.
template <typename F> double timedBesideLimit(F call, bool unpin)
{
    const int ncpus = static_cast<int>(startCpus.size());
    if (unpin)
        runOnCpus(startCpus.data(), ncpus);
    awaitIdleThreads(IDLE_WAIT_MAX_MS);
    const int64_t t0 = monotonicNs();
    call();
    const double s = static_cast<double>(monotonicNs() - t0) * 1e-9;
    if (unpin)
        pinWorker(1, startCpus.data(), ncpus);
    return s;
}

void BM_CopyBesideTeam(benchmark::State& state)
{
    const TeamPtr team = sleepingTeam(state);
    if (team == nullptr)
        return;
    LimitRun run(threadsOf(state));
    PlacedWay placed{};
    if (!startBesideCopy(state, run, &placed))
        return;
    const Way way = placed.way;
    const auto copy = [&] { passBy(COPY_PASS, way, run.point, run.ticket, run.sink.data()); };
    const bool pinned = placed.pinned;
    const int64_t n = run.point.n;
    const int64_t* in = run.point.in;
    int64_t* out = run.point.out;
    int failed = PREFIXSUM_OK;
    std::vector<double> copyS, inclusiveS, exclusiveS;
    const auto timed = [&](auto call, bool caller) { return timedBesideLimit(call, caller && pinned); };
    for (auto _ : state) {
        copyS.push_back(timed(copy, false));
        benchmark::ClobberMemory();
        inclusiveS.push_back(timed([&] {
            const int s = prefixsum_inclusive_i64(team.get(), in, out, n, nullptr);
            failed = s != PREFIXSUM_OK ? s : failed;
        }, true));
        benchmark::ClobberMemory();
        exclusiveS.push_back(timed([&] {
            const int s = prefixsum_exclusive_i64(team.get(), in, out, n, 0, nullptr);
            failed = s != PREFIXSUM_OK ? s : failed;
        }, true));
        benchmark::ClobberMemory();
        state.SetIterationTime(copyS.back() + inclusiveS.back() + exclusiveS.back());
    }
    if (failed != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(failed));
        return;
    }
    if (!checkScanOf<int64_t>(in, out, n, EXCLUSIVE)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    state.counters["copy_over_inclusive"] = fastestRatio(copyS, inclusiveS);
    state.counters["copy_over_exclusive"] = fastestRatio(copyS, exclusiveS);
    state.counters["inclusive_over_exclusive"] = fastestRatio(inclusiveS, exclusiveS);
    state.counters["copy_over_inclusive_median"] = medianRatio(copyS, inclusiveS);
    state.counters["copy_over_exclusive_median"] = medianRatio(copyS, exclusiveS);
    state.counters["inclusive_over_exclusive_median"] = medianRatio(inclusiveS, exclusiveS);
    state.counters["copy_way"] = way.who;
    state.counters["threads"] = run.point.threads;
    state.SetItemsProcessed(state.iterations() * n);
}

// The single-pass program's scan (fresh workers each call) beside the copy
// limit and the same engine on a warm team, one call of each a round, in
// turn first: the rounds' ratios hold however the host's bandwidth drifts.
void BM_SinglePassBesideCopy(benchmark::State& state)
{
    const TeamPtr team = sleepingTeam(state);
    if (team == nullptr)
        return;
    LimitRun run(threadsOf(state));
    PlacedWay placed{};
    if (!startBesideCopy(state, run, &placed))
        return;
    const Way way = placed.way;
    const int64_t n = run.point.n;
    const int threads = run.point.threads;
    const int64_t* in = run.point.in;
    int64_t* out = run.point.out;
    int failed = PREFIXSUM_OK;
    enum { COPY, SINGLE_PASS, TEAM, CALLS };
    const auto call = [&](int c) {
        if (c == COPY) {
            passBy(COPY_PASS, way, run.point, run.ticket, run.sink.data());
        } else if (c == SINGLE_PASS) {
            ChainedPrefixSum(in, out, n, threads);
        } else {
            const int s = prefixsum_inclusive_i64(team.get(), in, out, n, nullptr);
            failed = s != PREFIXSUM_OK ? s : failed;
        }
    };
    std::vector<std::vector<double>> times(CALLS);
    int round = 0;
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < CALLS; i++) {
            const int c = (i + round) % CALLS;
            const double s = timedBesideLimit([&] { call(c); }, c != COPY && placed.pinned);
            times[static_cast<size_t>(c)].push_back(s);
            total += s;
            benchmark::ClobberMemory();
        }
        round++;
        state.SetIterationTime(total);
    }
    if (failed != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(failed));
        return;
    }
    ChainedPrefixSum(in, out, n, threads); // the last output the program's scan's, checked
    if (!checkScanOf<int64_t>(in, out, n, INCLUSIVE)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    const auto quartiles = [&](const std::string& name, int a, int b) {
        const std::vector<double>& ta = times[static_cast<size_t>(a)];
        const std::vector<double>& tb = times[static_cast<size_t>(b)];
        state.counters[name + "_median"] = medianRatio(ta, tb);
        state.counters[name + "_q1"] = ratioQuantile(ta, tb, 0.25);
        state.counters[name + "_q3"] = ratioQuantile(ta, tb, 0.75);
    };
    quartiles("copy_over_single_pass", COPY, SINGLE_PASS);
    quartiles("copy_over_team", COPY, TEAM);
    quartiles("team_over_single_pass", TEAM, SINGLE_PASS);
    state.counters["rounds"] = round;
    state.counters["copy_way"] = way.who;
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * n);
}

// The tile engine taken apart at a point beyond the cache, beside the copy
// limit, call by call on the limit's team: the engine's scan (the team's
// tile, held tiles and read-ahead), the engine with a copy of each tile in
// place of its scan, the same without the tiles' sums, and a copy by
// tickets that prefetches each thread's next tile as the engine does. Each
// one's distance from the next says what that part of the engine costs:
// the scan's arithmetic, the sums' second read of a tile, the engine's
// ring of held tiles and look-backs, the reads ahead. Counters: the copy's
// time over each one's, the median of the rounds' own ratios.
namespace engine_parts {

using U = uint64_t;

// A tile scanned with nothing ahead (a participant's last ones), copied.
U copyOnly(const U* in, U* out, int64_t n, U carry, bool stream)
{
    return copyReadingAhead()(in, out, n, carry, stream, nullptr, 0);
}

U noSum(const U*, int64_t)
{
    return 0;
}

enum Part { SCAN, ENGINE_COPY, ENGINE_COPY_UNSUMMED, PREFETCHING_COPY, PARTS };
const char* const PART_NAMES[PARTS] = {"scan", "engine_copy", "engine_copy_unsummed",
                                       "prefetching_copy"};

} // namespace engine_parts

void BM_TileEngineParts(benchmark::State& state)
{
    using namespace engine_parts;
    using prefixsum::detail::ReadAhead;
    using prefixsum::detail::ScanKernels;
    using prefixsum::detail::TileBoard;
    using prefixsum::detail::TileJob;
    prefixsum_team* made = nullptr;
    const int st = prefixsum_team_create(&made, threadsOf(state));
    if (st != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(st));
        return;
    }
    const prefixsum::detail::TeamPlan plan = teamPlan(made); // the team's choices, read once
    prefixsum_team_destroy(made);
    LimitRun run(threadsOf(state));
    PlacedWay placed{};
    if (!startBesideCopy(state, run, &placed))
        return;
    const Way way = placed.way;
    const auto copy = [&] { passBy(COPY_PASS, way, run.point, run.ticket, run.sink.data()); };
    const int64_t n = run.point.n;
    const int threads = run.point.threads;
    const U* in = reinterpret_cast<const U*>(run.point.in);
    U* out = reinterpret_cast<U*>(run.point.out);
    const int64_t tile = std::max<int64_t>(8, plan.tileBytes / int64_t{sizeof(U)} & ~int64_t{7});
    const int64_t nTiles = (n + tile - 1) / tile;
    TileBoard board{nullptr, 0, 0};
    if (!prefixsum::detail::reserveTileWords(&board, nTiles)) {
        state.SkipWithError("cannot allocate the tiles' status words");
        return;
    }
    const ScanKernels<U>& kernels = prefixsum::detail::bestScanKernels<U>();
    ScanKernels<U> copying = kernels;
    copying.scan[0] = copyOnly;
    copying.scanPrefetch[0] = copyReadingAhead();
    copying.scanSumAhead[0] = nullptr; // read ahead by prefetching only
    ScanKernels<U> unsummed = copying;
    unsummed.sum = noSum;
    std::atomic<int64_t>& ticket = run.ticket; // the copy's too; the calls take turns
    const auto engine = [&](const ScanKernels<U>* k) {
        board.epoch++;
        ticket.store(0, std::memory_order_relaxed);
        TileJob<U> job{};
        job.in = in;
        job.out = out;
        job.n = n;
        job.tileElements = tile;
        job.nTiles = nTiles;
        job.kernels = k;
        job.words = board.words;
        job.ticket = &ticket;
        job.epoch = board.epoch;
        job.held = std::clamp(plan.heldTiles, 1, prefixsum::detail::MAX_HELD_TILES);
        job.stealSpins = plan.stealSpins;
        job.ahead = ReadAhead::Prefetch;
        job.stream = true;
#pragma omp parallel num_threads(threads)
        prefixsum::detail::runTiles<U, false>(job, nullptr);
    };
    // the copy limit's way by tickets that prefetches each next tile
    const Way prefetching{TEAM_TILES_BY_TICKET, WIDE_STREAMED_STORES, true};
    const auto prefetchingCopy = [&] { passBy(COPY_PASS, prefetching, run.point, ticket, run.sink.data()); };
    const auto part = [&](int p) {
        if (p == SCAN)
            engine(&kernels);
        else if (p == ENGINE_COPY)
            engine(&copying);
        else if (p == ENGINE_COPY_UNSUMMED)
            engine(&unsummed);
        else
            prefetchingCopy();
    };
    const auto timed = [](auto call) {
        awaitIdleThreads(IDLE_WAIT_MAX_MS);
        const int64_t t0 = monotonicNs();
        call();
        return static_cast<double>(monotonicNs() - t0) * 1e-9;
    };
    std::vector<double> copyS;
    std::vector<std::vector<double>> partS(PARTS);
    int round = 0;
    for (auto _ : state) {
        double total = timed(copy);
        copyS.push_back(total);
        for (int i = 0; i < PARTS; i++) { // in turn first, so that no part always follows another
            const int p = (i + round) % PARTS;
            const double s = timed([&] { part(p); });
            partS[static_cast<size_t>(p)].push_back(s);
            total += s;
        }
        benchmark::ClobberMemory();
        round++;
        state.SetIterationTime(total);
    }
    engine(&kernels); // the last output a scan's, checked
    prefixsum::detail::releaseTileWords(&board);
    if (!checkScanOf<int64_t>(run.point.in, run.point.out, n, INCLUSIVE)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    for (int p = 0; p < PARTS; p++)
        state.counters[std::string("copy_over_") + PART_NAMES[p] + "_median"] =
            medianRatio(copyS, partS[static_cast<size_t>(p)]);
    state.counters["tile_elements"] = static_cast<double>(tile);
    state.counters["copy_way"] = way.who;
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * n);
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
    RegisterBenchmark("BM_CopyBesideTeam", BM_CopyBesideTeam)->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"N", "T"});
        for (int64_t n : gridSizes)
            for (int64_t t : gridThreads)
                if (n >= 10000000)
                    b->Args({n, t});
        b->UseManualTime();
    });
    // its medians need many rounds, not the quick look's 10 ms a point
    if (!quickLook) {
        RegisterBenchmark("BM_SinglePassBesideCopy", BM_SinglePassBesideCopy)->Apply([](benchmark::internal::Benchmark* b) {
            b->ArgNames({"N", "T"});
            for (int64_t n : gridSizes)
                for (int64_t t : gridThreads)
                    if (n >= 10000000)
                        b->Args({n, t});
            b->UseManualTime();
        });
    }
    // tiles on two workers and more, beyond the cache
    RegisterBenchmark("BM_TileEngineParts", BM_TileEngineParts)->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"N", "T"});
        for (int64_t n : gridSizes)
            for (int64_t t : gridThreads)
                if (n >= 10000000 && t >= 2)
                    b->Args({n, t});
        b->UseManualTime();
    });
}
