// Where a call of each scan spends its time, from the scans' own phase
// records: user counters in us a call, averaged over the iterations.
#include <cstdint>

#include "fixture.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/scan.h"

namespace {

double usPerCall(int64_t ns, int64_t calls)
{
    return calls > 0 ? static_cast<double>(ns) / 1e3 / static_cast<double>(calls) : 0;
}

// The two-pass scan's parts (create, phase1, barrier, phase2, join), as
// PREFIXSUM_PHASES=1 prints them, and the workers' own phase 1.
void BM_ParallelPrefixSumPthPhases(benchmark::State& state)
{
    scanPhases_t record;
    int64_t sums[8] = {};
    int64_t calls = 0;
    scanPhaseRecord = &record;
    timeRuns(state, CHECK_SCAN, [&](const Run& r) {
        ParallelPrefixSumPth(r.in, r.out, r.n, r.threads);
        sums[0] += record.created - record.start;
        sums[1] += record.summed - record.created;
        sums[2] += record.met - record.summed;
        sums[3] += record.written - record.offset;
        sums[4] += record.end - record.written;
        sums[5] += record.end - record.start;
        sums[6] += record.phase1SlowestNs;
        sums[7] += record.phase1MedianNs;
        calls++;
    });
    scanPhaseRecord = nullptr;
    const char* names[8] = {"create_us", "phase1_us", "barrier_us", "phase2_us", "join_us",
                            "call_us", "phase1_slowest_us", "phase1_median_us"};
    for (int i = 0; i < 8; i++)
        state.counters[names[i]] = usPerCall(sums[i], calls);
}

// The single-pass scan's: creation (until the last worker started), the
// workers (until the last one finished) and join add up to the call; a
// worker's own time splits into its first tiles (read and summed before its
// first scan), look-back waits and streaming (scanning tiles), each the mean
// over the workers.
void BM_ChainedPrefixSumPhases(benchmark::State& state)
{
    chainedPhases_t record;
    int64_t sums[7] = {};
    int64_t calls = 0, workerCalls = 0;
    chainedPhaseRecord = &record;
    timeRuns(state, CHECK_SCAN, [&](const Run& r) {
        ChainedPrefixSum(r.in, r.out, r.n, r.threads);
        sums[0] += record.created - record.start;
        sums[1] += record.finished - record.created;
        sums[2] += record.end - record.finished;
        sums[3] += record.end - record.start;
        sums[4] += record.firstTileNs;
        sums[5] += record.waitNs;
        sums[6] += record.streamNs;
        calls++;
        workerCalls += record.workers;
    });
    chainedPhaseRecord = nullptr;
    const char* names[4] = {"create_us", "workers_us", "join_us", "call_us"};
    for (int i = 0; i < 4; i++)
        state.counters[names[i]] = usPerCall(sums[i], calls);
    // workerCalls is 0 where the call ran the two-pass scan (below its cut-over)
    state.counters["first_tile_us"] = usPerCall(sums[4], workerCalls);
    state.counters["lookback_wait_us"] = usPerCall(sums[5], workerCalls);
    state.counters["stream_us"] = usPerCall(sums[6], workerCalls);
    state.counters["single_pass"] = workerCalls > 0;
}

} // namespace

void registerPhaseFamilies()
{
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_ParallelPrefixSumPthPhases", BM_ParallelPrefixSumPthPhases)
        ->Apply(byThreads);
    RegisterBenchmark("BM_ChainedPrefixSumPhases", BM_ChainedPrefixSumPhases)->Apply(byThreads);
}
