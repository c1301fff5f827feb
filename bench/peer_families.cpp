// Library peers: the standard library's scans, oneTBB's and OpenMP's.
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_scan.h>

#include <cstdint>
#include <execution>
#include <numeric>

#include "fixture.h"

namespace {

void BM_StdInclusiveScan(benchmark::State& state)
{
    timeRuns(state, CHECK_SCAN,
             [](const Run& r) { std::inclusive_scan(r.in, r.in + r.n, r.out); });
}

void BM_StdInclusiveScanPar(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(threadsOf(state)));
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        std::inclusive_scan(std::execution::par, r.in, r.in + r.n, r.out);
    });
}

void BM_TbbParallelScan(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(threadsOf(state)));
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        const TYPE* in = r.in;
        TYPE* out = r.out;
        tbb::parallel_scan(
            tbb::blocked_range<int64_t>(0, r.n), TYPE{0},
            [in, out](const tbb::blocked_range<int64_t>& range, TYPE sum, bool isFinal) {
                for (int64_t i = range.begin(); i < range.end(); i++) {
                    sum += in[i];
                    if (isFinal)
                        out[i] = sum;
                }
                return sum;
            },
            [](TYPE a, TYPE b) { return a + b; });
    });
}

void BM_OmpScan(benchmark::State& state)
{
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        const TYPE* in = r.in;
        TYPE* out = r.out;
        TYPE s = 0;
#pragma omp parallel for simd reduction(inscan, + : s) num_threads(r.threads)
        for (int64_t i = 0; i < r.n; i++) {
            s += in[i];
#pragma omp scan inclusive(s)
            out[i] = s;
        }
    });
}

} // namespace

void registerPeerFamilies()
{
    using benchmark::RegisterBenchmark;
    // sequential: T means nothing to it
    RegisterBenchmark("BM_StdInclusiveScan", BM_StdInclusiveScan)->Apply(sequential);
    RegisterBenchmark("BM_StdInclusiveScanPar", BM_StdInclusiveScanPar)->Apply(byThreads);
    RegisterBenchmark("BM_TbbParallelScan", BM_TbbParallelScan)->Apply(byThreads);
    RegisterBenchmark("BM_OmpScan", BM_OmpScan)->Apply(byThreads);
}
