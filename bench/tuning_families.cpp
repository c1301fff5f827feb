// Tuning: the kernel variants one by one, the scan on both sides of the
// streaming threshold, and the single-pass scan's tile, read-ahead, held
// tiles and cut-over; every rule beside its candidates call by call.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "detail/team.h"
#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/kernels.h"
#include "prefixsum/prefixsum.h"
#include "prefixsum/scan.h"

namespace {

using prefixsum::detail::ReadAhead;
using prefixsum::detail::TeamPlan;
using prefixsum::detail::teamPlan;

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

// The L2 share the single-pass scan's tiles divide, or the fallback share
// where the machine gives none, and one such tile: share / k in whole lines.
int64_t chainedShareBytes()
{
    return chainedL2Bytes > 0 ? chainedL2Bytes : int64_t{512} << 10;
}

int64_t tileOfShare(int64_t shareBytes, int64_t k)
{
    return shareBytes / k / int64_t{sizeof(TYPE)} & ~int64_t{7};
}

const int64_t TILE_DIVISORS[] = {1, 2, 3, 4, 8, 16};

// Above the cut-over: the size the memory goals use and one a tenth of it;
// one worker, four and all of them.
const int64_t BEYOND_CACHE_SIZES[] = {10000000, 100000000};

std::vector<int64_t> oneFourAll()
{
    std::vector<int64_t> threads = {1};
    for (int64_t t : {4, allCores()})
        if (t > threads.back() && t <= allCores())
            threads.push_back(t);
    return threads;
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
    chainedTileElements = tileOfShare(chainedShareBytes(), state.range(2));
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

void chainedGrid(benchmark::internal::Benchmark* b, const char* third,
                 std::vector<int64_t> values)
{
    b->ArgNames({"N", "T", third});
    for (int64_t n : BEYOND_CACHE_SIZES)
        for (int64_t t : oneFourAll())
            for (int64_t v : values)
                b->Args({n, t, v});
    b->UseRealTime();
}

// The rule's divisor among them, so that its tile is measured beside the rest.
void tileDivisors(benchmark::internal::Benchmark* b)
{
    std::vector<int64_t> ks(std::begin(TILE_DIVISORS), std::end(TILE_DIVISORS));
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

// The rules beside their candidates call by call: each round one call with
// each value of one knob, the first in turn, so that the host's drift
// between repetitions (tens of per cent here) stays out of the ratios a
// family of repetitions can only give as a spread.
enum Knob {
    KNOB_CHAINED_TILES,    // single-pass scan: tile elements
    KNOB_CHAINED_HELD,     // single-pass scan: held tiles
    KNOB_CHAINED_AHEAD,    // single-pass scan: ChainedAhead mode
    KNOB_AHEAD_LINES,      // the kernels' prefetch distance, in lines
    KNOB_CUT_OVER,         // single-pass entry: 0 two passes, 1 tiles
    KNOB_TEAM_TILES_EACH,  // team below its tile threshold: tiles a participant (0: chunks)
    KNOB_TEAM_AHEAD,       // team beyond it: ReadAhead mode
    KNOB_TEAM_TILES,       // team beyond it: tile elements
    KNOB_TEAM_HELD,        // team beyond it: held tiles
    KNOB_COUNT
};

const char* const KNOB_NAMES[KNOB_COUNT] = {
    "chained_tiles", "chained_held", "chained_ahead", "ahead_lines", "cut_over",
    "team_tiles_each", "team_ahead", "team_tiles", "team_held"};

bool teamKnob(int knob)
{
    return knob >= KNOB_TEAM_TILES_EACH;
}

// The tiles of the share ÷ each of TILE_DIVISORS.
void tileCandidates(int64_t shareBytes, std::vector<int64_t>* values)
{
    for (int64_t k : TILE_DIVISORS)
        values->push_back(tileOfShare(shareBytes, k));
}

// The rule's value first, then the other candidates, each once.
std::vector<int64_t> knobValues(int knob, int64_t n, int threads, const TeamPlan& plan)
{
    std::vector<int64_t> v;
    switch (knob) {
    case KNOB_CHAINED_TILES:
        v.push_back(chainedTileElements);
        tileCandidates(chainedShareBytes(), &v);
        break;
    case KNOB_CHAINED_HELD:
        v = {chainedHeldTiles, 1, 2, 3, 4, MAX_HELD_TILES};
        break;
    case KNOB_CHAINED_AHEAD:
        v = {chainedAhead, CHAINED_AHEAD_NONE, CHAINED_AHEAD_PREFETCH, CHAINED_AHEAD_SUM};
        break;
    case KNOB_AHEAD_LINES:
        v = {scanAheadLines, 16, 32, 64, 128, 256, 1024};
        break;
    case KNOB_CUT_OVER: {
        const bool twoPasses = n < chainedMinElements && threads <= chainedCutOverThreads;
        v = {twoPasses ? 0 : 1, twoPasses ? 1 : 0};
        break;
    }
    case KNOB_TEAM_TILES_EACH:
        v = {plan.tilesEach, 0, 4, 16};
        break;
    case KNOB_TEAM_AHEAD:
        v = {static_cast<int64_t>(plan.ahead), 0, 1, 2};
        break;
    case KNOB_TEAM_TILES:
        // the share the rule divides: its tile is share / (held + 2)
        v.push_back(plan.tileBytes / int64_t{sizeof(TYPE)});
        tileCandidates(plan.tileBytes * (plan.heldTiles + 2), &v);
        break;
    default:
        v = {plan.heldTiles, 1, 2, 3, 4, MAX_HELD_TILES};
        break;
    }
    std::vector<int64_t> once;
    for (int64_t x : v)
        if (std::find(once.begin(), once.end(), x) == once.end())
            once.push_back(x);
    return once;
}

void setKnob(int knob, int64_t value, TeamPlan* plan)
{
    switch (knob) {
    case KNOB_CHAINED_TILES:
        chainedTileElements = value;
        break;
    case KNOB_CHAINED_HELD:
        chainedHeldTiles = static_cast<int>(value);
        break;
    case KNOB_CHAINED_AHEAD:
        chainedAhead = static_cast<ChainedAhead>(value);
        break;
    case KNOB_AHEAD_LINES:
        scanAheadLines = value;
        break;
    case KNOB_CUT_OVER:
        chainedMinElements = value != 0 ? 0 : INT64_MAX;
        chainedCutOverThreads = MAX_THREADS;
        break;
    case KNOB_TEAM_TILES_EACH:
        plan->tilesEach = static_cast<int>(value);
        break;
    case KNOB_TEAM_AHEAD:
        plan->ahead = static_cast<ReadAhead>(value);
        break;
    case KNOB_TEAM_TILES:
        plan->tileBytes = value * int64_t{sizeof(TYPE)};
        break;
    default:
        plan->heldTiles = static_cast<int>(value);
        break;
    }
}

// Counters: rule (its value), v<c> and r<c> for each other candidate c (its
// value, and the median of the rounds' rule ÷ candidate times: above 1 the
// candidate is faster), best and rule_over_best (the candidate of the
// largest median, the rule itself where none is above 1), best_q1 and
// best_q3 (that ratio's quartiles), rounds. The single-pass scan's knobs run
// its fresh workers; the team's a team made once.
void BM_TuningCallByCall(benchmark::State& state)
{
    const int64_t n = state.range(0);
    const int threads = threadsOf(state);
    const int knob = static_cast<int>(state.range(2));
    state.SetLabel(KNOB_NAMES[knob]);
    if (!ensureArrays(n)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    ChainedSettingsKept saved;
    const int64_t savedLines = scanAheadLines;
    const int32_t savedCutOver = chainedCutOverThreads;
    prefixsum_team* team = nullptr;
    if (teamKnob(knob)) {
        const int st = prefixsum_team_create(&team, threads);
        if (st != PREFIXSUM_OK) {
            state.SkipWithError(prefixsum_status_text(st));
            return;
        }
    }
    TeamPlan unused{};
    TeamPlan* plan = team != nullptr ? &teamPlan(team) : &unused;
    const TeamPlan rulePlan = *plan;
    const std::vector<int64_t> values = knobValues(knob, n, threads, rulePlan);
    const size_t k = values.size();
    int failed = PREFIXSUM_OK;
    const auto call = [&](int64_t value) {
        setKnob(knob, value, plan);
        if (team != nullptr) {
            const int s = prefixsum_inclusive_i64(team, arrays.in, arrays.out, n, nullptr);
            failed = s != PREFIXSUM_OK ? s : failed;
        } else {
            ChainedPrefixSum(arrays.in, arrays.out, n, threads);
        }
        benchmark::ClobberMemory();
    };
    // In cache, where a call leaves the data decides the next one's speed:
    // each timed call follows an untimed one of its own, as in a run of calls.
    const bool settle = n < scanStreamMinElements;
    awaitIdleThreads(IDLE_WAIT_MAX_MS);
    std::vector<std::vector<double>> times(k);
    size_t first = 0;
    for (auto _ : state) {
        double round = 0;
        for (size_t j = 0; j < k; j++) {
            const size_t c = (first + j) % k;
            if (settle)
                call(values[c]);
            const int64_t t0 = ::monotonicNs();
            call(values[c]);
            const double s = static_cast<double>(::monotonicNs() - t0) * 1e-9;
            times[c].push_back(s);
            round += s;
        }
        first = (first + 1) % k;
        state.SetIterationTime(round);
    }
    // every candidate's own output, over a cleared one
    bool right = true;
    for (size_t c = 0; c < k && right; c++) {
        std::fill(arrays.out, arrays.out + n, TYPE{-1});
        call(values[c]);
        right = checkScan(arrays.in, arrays.out, n);
        if (!right) {
            char what[96];
            snprintf(what, sizeof what, "wrong prefix sum with %s %ld", KNOB_NAMES[knob],
                     static_cast<long>(values[c]));
            state.SkipWithError(what);
        }
    }
    *plan = rulePlan;
    if (team != nullptr)
        prefixsum_team_destroy(team);
    scanAheadLines = savedLines;
    chainedCutOverThreads = savedCutOver;
    if (!right)
        return;
    if (failed != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(failed));
        return;
    }
    size_t best = 0;
    double bestRatio = 1;
    state.counters["rule"] = static_cast<double>(values[0]);
    for (size_t c = 1; c < k; c++) {
        const double r = medianRatio(times[0], times[c]);
        char name[32];
        snprintf(name, sizeof name, "v%zu", c);
        state.counters[name] = static_cast<double>(values[c]);
        snprintf(name, sizeof name, "r%zu", c);
        state.counters[name] = r;
        if (r > bestRatio) {
            best = c;
            bestRatio = r;
        }
    }
    state.counters["best"] = static_cast<double>(values[best]);
    state.counters["rule_over_best"] = bestRatio;
    state.counters["best_q1"] = best > 0 ? ratioQuantile(times[0], times[best], 0.25) : 1;
    state.counters["best_q3"] = best > 0 ? ratioQuantile(times[0], times[best], 0.75) : 1;
    state.counters["rounds"] = static_cast<double>(times[0].size());
    state.counters["threads"] = threads;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(k) * n);
}

// The repetition families' points: the single-pass and team knobs beyond the
// cache at 1e7 and 1e8 on one worker, four and all (the team from two); the
// cut-over over the grid; the team's tiles each over the grid's sizes that
// give it two participants and stay below its tile threshold.
void knobGrid(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T", "knob"});
    const std::vector<int64_t> few = oneFourAll();
    const std::vector<int64_t> beyondCache(std::begin(BEYOND_CACHE_SIZES),
                                           std::end(BEYOND_CACHE_SIZES));
    const TeamPlan plan = prefixsum::detail::defaultTeamPlan();
    std::vector<int64_t> belowTiles;
    for (int64_t n : gridSizes)
        if (n * 8 >= 2 * plan.workerBytes && n * 8 < plan.chainedBytes)
            belowTiles.push_back(n);
    for (int knob = 0; knob < KNOB_COUNT; knob++) {
        const bool grid = knob == KNOB_CUT_OVER || knob == KNOB_TEAM_TILES_EACH;
        const std::vector<int64_t> sizes = knob == KNOB_CUT_OVER          ? gridSizes
                                           : knob == KNOB_TEAM_TILES_EACH ? belowTiles
                                                                          : beyondCache;
        for (int64_t n : sizes)
            for (int64_t t : grid ? gridThreads : few)
                if (!teamKnob(knob) || t >= 2)
                    b->Args({n, t, knob});
    }
    b->UseManualTime();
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
    // a point is a few calls a round: its medians need seconds, not the quick look's 10 ms
    if (!quickLook)
        RegisterBenchmark("BM_TuningCallByCall", BM_TuningCallByCall)->Apply(knobGrid);
}
