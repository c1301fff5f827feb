// The library's public face: scans on a persistent team made once per
// benchmark (outside the timing), i64, i32 and f64, inclusive and exclusive,
// over the grid; the participants the call's size chose in a counter.
#include <cstdint>
#include <type_traits>
#include <vector>

#include "fixture.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/prefixsum.h"
#include "detail/team.h"

using namespace prefixsum::detail;

namespace {

template <typename T> int inclusiveOn(prefixsum_team* team, const T* in, T* out, int64_t n)
{
    if constexpr (std::is_same_v<T, double>)
        return prefixsum_inclusive_f64(team, in, out, n, nullptr);
    else if constexpr (sizeof(T) == 8)
        return prefixsum_inclusive_i64(team, in, out, n, nullptr);
    else
        return prefixsum_inclusive_i32(team, in, out, n, nullptr);
}

template <typename T> int exclusiveOn(prefixsum_team* team, const T* in, T* out, int64_t n)
{
    if constexpr (std::is_same_v<T, double>)
        return prefixsum_exclusive_f64(team, in, out, n, 0.0, nullptr);
    else if constexpr (sizeof(T) == 8)
        return prefixsum_exclusive_i64(team, in, out, n, 0, nullptr);
    else
        return prefixsum_exclusive_i32(team, in, out, n, 0, nullptr);
}

template <typename T, ScanKind KIND>
void teamScan(benchmark::State& state, int tilesEach = -1, int ahead = -1)
{
    prefixsum_team* team = nullptr;
    const int st = prefixsum_team_create(&team, threadsOf(state));
    if (st != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(st));
        return;
    }
    if (tilesEach >= 0)
        teamPlan(team).tilesEach = tilesEach;
    if (ahead >= 0)
        teamPlan(team).ahead = static_cast<ReadAhead>(ahead);
    int failed = PREFIXSUM_OK;
    timeScans<T>(state, KIND, [team, &failed](const T* in, T* out, int64_t n, int) {
        const int s = KIND == INCLUSIVE ? inclusiveOn(team, in, out, n) : exclusiveOn(team, in, out, n);
        failed = s != PREFIXSUM_OK ? s : failed;
    });
    if (failed != PREFIXSUM_OK)
        state.SkipWithError(prefixsum_status_text(failed));
    state.counters["participants"] =
        teamParticipants(team, state.range(0), static_cast<int64_t>(sizeof(T)));
    prefixsum_team_destroy(team);
}

void BM_TeamInclusiveI64(benchmark::State& state)
{
    teamScan<int64_t, INCLUSIVE>(state);
}

void BM_TeamExclusiveI64(benchmark::State& state)
{
    teamScan<int64_t, EXCLUSIVE>(state);
}

void BM_TeamInclusiveI32(benchmark::State& state)
{
    teamScan<int32_t, INCLUSIVE>(state);
}

void BM_TeamExclusiveI32(benchmark::State& state)
{
    teamScan<int32_t, EXCLUSIVE>(state);
}

void BM_TeamInclusiveF64(benchmark::State& state)
{
    teamScan<double, INCLUSIVE>(state);
}

void BM_TeamExclusiveF64(benchmark::State& state)
{
    teamScan<double, EXCLUSIVE>(state);
}

// Below the team's tile threshold: one chunk each and two passes (0), or
// tiles by ticket, about that many a participant, in one pass.
void BM_TeamTilesEach(benchmark::State& state)
{
    teamScan<int64_t, INCLUSIVE>(state, static_cast<int>(state.range(2)));
}

// Beyond the cache, what a participant does with the tile after the one it
// scans: nothing (0), prefetch it (1), or prefetch and sum it (2). One
// worker scans without tiles, so only teams of two and more.
void BM_TeamAhead(benchmark::State& state)
{
    teamScan<int64_t, INCLUSIVE>(state, -1, static_cast<int>(state.range(2)));
}

// The exclusive scan beside the inclusive one, call by call on one team, so
// that the host's drift between repetitions stays out of their ratio: each
// round one call of each, in turn first. The team spins between calls as it
// would for a caller that scans again at once. Counters: inclusive ÷
// exclusive time from the fastest call of each, and the median of the
// rounds' own ratios (below 1: the exclusive scan is slower).
template <typename T> void exclusiveBesideInclusive(benchmark::State& state)
{
    const int64_t n = state.range(0);
    const T* in = nullptr;
    T* out = nullptr;
    if (!scanArrays<T>(n, &in, &out)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    prefixsum_team* team = nullptr;
    const int st = prefixsum_team_create(&team, threadsOf(state));
    if (st != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(st));
        return;
    }
    awaitIdleThreads(IDLE_WAIT_MAX_MS);
    int failed = PREFIXSUM_OK;
    const auto timed = [&](ScanKind kind) {
        const int64_t t0 = ::monotonicNs();
        const int s = kind == INCLUSIVE ? inclusiveOn(team, in, out, n) : exclusiveOn(team, in, out, n);
        const double seconds = static_cast<double>(::monotonicNs() - t0) * 1e-9;
        failed = s != PREFIXSUM_OK ? s : failed;
        benchmark::ClobberMemory();
        return seconds;
    };
    std::vector<double> inclusiveS, exclusiveS;
    // which call goes first in a round; after the loop, whether the last was exclusive
    bool exclusiveFirst = false;
    for (auto _ : state) {
        double e = 0, i = 0;
        if (exclusiveFirst)
            e = timed(EXCLUSIVE);
        i = timed(INCLUSIVE);
        if (!exclusiveFirst)
            e = timed(EXCLUSIVE);
        exclusiveFirst = !exclusiveFirst;
        inclusiveS.push_back(i);
        exclusiveS.push_back(e);
        state.SetIterationTime(i + e);
    }
    const int participants = teamParticipants(team, n, static_cast<int64_t>(sizeof(T)));
    prefixsum_team_destroy(team);
    if (failed != PREFIXSUM_OK) {
        state.SkipWithError(prefixsum_status_text(failed));
        return;
    }
    if (!checkScanOf<T>(in, out, n, exclusiveFirst ? EXCLUSIVE : INCLUSIVE)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    state.counters["inclusive_over_exclusive"] = fastestRatio(inclusiveS, exclusiveS);
    state.counters["inclusive_over_exclusive_median"] = medianRatio(inclusiveS, exclusiveS);
    state.counters["participants"] = participants;
    state.counters["threads"] = threadsOf(state);
    state.SetItemsProcessed(state.iterations() * 2 * n);
}

void BM_ExclusiveBesideInclusive(benchmark::State& state)
{
    switch (state.range(2)) {
    case 0:
        exclusiveBesideInclusive<int64_t>(state);
        break;
    case 1:
        exclusiveBesideInclusive<int32_t>(state);
        break;
    default:
        exclusiveBesideInclusive<double>(state);
        break;
    }
}

} // namespace

void registerTeamFamilies()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_TeamInclusiveI64", BM_TeamInclusiveI64)->Apply(byThreads);
    RegisterBenchmark("BM_TeamExclusiveI64", BM_TeamExclusiveI64)->Apply(byThreads);
    RegisterBenchmark("BM_TeamInclusiveI32", BM_TeamInclusiveI32)->Apply(byThreads);
    RegisterBenchmark("BM_TeamExclusiveI32", BM_TeamExclusiveI32)->Apply(byThreads);
    RegisterBenchmark("BM_TeamInclusiveF64", BM_TeamInclusiveF64)->Apply(byThreads);
    RegisterBenchmark("BM_TeamExclusiveF64", BM_TeamExclusiveF64)->Apply(byThreads);
    // kind 0: i64, 1: i32, 2: f64
    RegisterBenchmark("BM_ExclusiveBesideInclusive", BM_ExclusiveBesideInclusive)->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"N", "T", "kind"});
        for (int64_t n : gridSizes)
            for (int64_t t : gridThreads)
                for (int64_t kind : {0, 1, 2})
                    b->Args({n, t, kind});
        b->UseManualTime();
    });
    RegisterBenchmark("BM_TeamTilesEach", BM_TeamTilesEach)->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"N", "T", "tilesEach"});
        for (int64_t n : {100000, 1000000})
            for (int64_t t : gridThreads)
                for (int64_t each : {0, 4, 16})
                    b->Args({n, t, each});
        b->UseRealTime();
    });
    RegisterBenchmark("BM_TeamAhead", BM_TeamAhead)->Apply([](benchmark::internal::Benchmark* b) {
        b->ArgNames({"N", "T", "ahead"});
        for (int64_t n : {10000000, 100000000})
            for (int64_t t : gridThreads)
                for (int64_t mode : {0, 1, 2})
                    if (t >= 2)
                        b->Args({n, t, mode});
        b->UseRealTime();
    });
}
