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

// The same peers over 32-bit elements, and the serial exclusive scans.
void BM_StdInclusiveScanI32(benchmark::State& state)
{
    timeScans<int32_t>(state, INCLUSIVE, [](const int32_t* in, int32_t* out, int64_t n, int) {
        std::inclusive_scan(in, in + n, out);
    });
}

void BM_StdExclusiveScan(benchmark::State& state)
{
    timeScans<int64_t>(state, EXCLUSIVE, [](const int64_t* in, int64_t* out, int64_t n, int) {
        std::exclusive_scan(in, in + n, out, int64_t{0});
    });
}

void BM_StdExclusiveScanI32(benchmark::State& state)
{
    timeScans<int32_t>(state, EXCLUSIVE, [](const int32_t* in, int32_t* out, int64_t n, int) {
        std::exclusive_scan(in, in + n, out, int32_t{0});
    });
}

void BM_StdInclusiveScanParI32(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(threadsOf(state)));
    timeScans<int32_t>(state, INCLUSIVE, [](const int32_t* in, int32_t* out, int64_t n, int) {
        std::inclusive_scan(std::execution::par, in, in + n, out);
    });
}

void BM_TbbParallelScanI32(benchmark::State& state)
{
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<size_t>(threadsOf(state)));
    timeScans<int32_t>(state, INCLUSIVE, [](const int32_t* in, int32_t* out, int64_t n, int) {
        tbb::parallel_scan(
            tbb::blocked_range<int64_t>(0, n), uint32_t{0},
            [in, out](const tbb::blocked_range<int64_t>& range, uint32_t sum, bool isFinal) {
                for (int64_t i = range.begin(); i < range.end(); i++) {
                    sum += static_cast<uint32_t>(in[i]);
                    if (isFinal)
                        out[i] = static_cast<int32_t>(sum);
                }
                return sum;
            },
            [](uint32_t a, uint32_t b) { return a + b; });
    });
}

void BM_OmpScanI32(benchmark::State& state)
{
    timeScans<int32_t>(state, INCLUSIVE, [](const int32_t* in, int32_t* out, int64_t n, int t) {
        uint32_t s = 0;
#pragma omp parallel for simd reduction(inscan, + : s) num_threads(t)
        for (int64_t i = 0; i < n; i++) {
            s += static_cast<uint32_t>(in[i]);
#pragma omp scan inclusive(s)
            out[i] = static_cast<int32_t>(s);
        }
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
    RegisterBenchmark("BM_StdInclusiveScanI32", BM_StdInclusiveScanI32)->Apply(sequential);
    RegisterBenchmark("BM_StdExclusiveScan", BM_StdExclusiveScan)->Apply(sequential);
    RegisterBenchmark("BM_StdExclusiveScanI32", BM_StdExclusiveScanI32)->Apply(sequential);
    RegisterBenchmark("BM_StdInclusiveScanParI32", BM_StdInclusiveScanParI32)->Apply(byThreads);
    RegisterBenchmark("BM_TbbParallelScanI32", BM_TbbParallelScanI32)->Apply(byThreads);
    RegisterBenchmark("BM_OmpScanI32", BM_OmpScanI32)->Apply(byThreads);
}
