// The scan beside library peers, the cost of its threads and the memory limit
// of its two passes, over element counts and thread counts.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <tbb/parallel_scan.h>
#include <tbb/blocked_range.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <execution>
#include <numeric>
#include <vector>

#include "elements.h"
#include "prefixsum.h"
#include "scan_kernels.h"

namespace {

const int64_t SIZES[] = {1000, 10000, 100000, 1000000, 10000000, 100000000};

// The CPUs this process may use (taskset and cgroups included), at most 63.
int allCores()
{
    cpu_set_t set;
    const int n = sched_getaffinity(0, sizeof set, &set) == 0
                      ? CPU_COUNT(&set)
                      : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return std::min(n, MAX_THREADS - 1);
}

std::vector<int64_t> threadCounts()
{
    std::vector<int64_t> t = {1, 2, 4, 8, allCores()};
    std::sort(t.begin(), t.end());
    t.erase(std::unique(t.begin(), t.end()), t.end());
    return t;
}

// One input and one output array of the largest size, shared by every family
// so that all of them scan the same memory, allocated as the program does.
struct Arrays {
    TYPE* in = nullptr;
    TYPE* out = nullptr;
    int64_t capacity = 0;
};

Arrays arrays;

bool ensureArrays(int64_t n)
{
    if (n <= arrays.capacity)
        return true;
    free(arrays.in);
    free(arrays.out);
    const int64_t cap = SIZES[std::size(SIZES) - 1];
    arrays.in = allocElements(cap);
    arrays.out = allocElements(cap);
    if (arrays.in == nullptr || arrays.out == nullptr)
        return false;
    srand(1);
    for (int64_t i = 0; i < cap; i++)
        arrays.in[i] = (rand() % 1000) - 500;
    memset(arrays.out, 0, static_cast<size_t>(cap) * sizeof(TYPE));
    arrays.capacity = cap;
    return true;
}

// The CPUs the process started with.
cpu_set_t startCpus;

// Pins thread k of an OpenMP team of t to the k-th allowed CPU, as the scan
// pins its worker k, for as long as it lives; then frees the whole pool again.
struct PinnedTeam {
    explicit PinnedTeam(int t)
    {
        std::vector<int> cpus;
        for (size_t c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &startCpus))
                cpus.push_back(static_cast<int>(c));
#pragma omp parallel num_threads(t)
        {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<size_t>(cpus[static_cast<size_t>(omp_get_thread_num()) % cpus.size()]), &one);
            sched_setaffinity(0, sizeof one, &one);
        }
    }
    ~PinnedTeam()
    {
#pragma omp parallel num_threads(allCores())
        sched_setaffinity(0, sizeof startCpus, &startCpus);
    }
    PinnedTeam(const PinnedTeam&) = delete;
    PinnedTeam& operator=(const PinnedTeam&) = delete;
};

// The arrays and the grid point of one benchmark.
struct Run {
    int64_t n;
    int threads;
    const TYPE* in;
    TYPE* out;
};

int threadsOf(const benchmark::State& state)
{
    return static_cast<int>(state.range(1));
}

bool scanned(benchmark::State& state, const Run& run)
{
    TYPE s = 0;
    for (int64_t i = 0; i < run.n; i++) {
        s += run.in[i];
        if (run.out[i] != s) {
            state.SkipWithError("wrong prefix sum");
            return false;
        }
    }
    return true;
}

enum Check { CHECK_SCAN, NO_CHECK };

// Times body(run) once per iteration; a scan's last result is then checked.
template <typename Body> void timeRuns(benchmark::State& state, Check check, Body body)
{
    const int64_t n = state.range(0);
    if (!ensureArrays(n)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    const Run run{n, threadsOf(state), arrays.in, arrays.out};
    for (auto _ : state) {
        body(run);
        benchmark::ClobberMemory();
    }
    if (check == CHECK_SCAN && !scanned(state, run))
        return;
    state.SetItemsProcessed(state.iterations() * run.n);
    state.counters["threads"] = run.threads;
}

void chunkOf(int64_t n, int t, int id, int64_t& first, int64_t& last)
{
    const int64_t chunk = n / t, extra = n % t;
    first = id * chunk + std::min<int64_t>(id, extra);
    last = first + chunk + (id < extra ? 1 : 0);
}

// --- the scans ---------------------------------------------------------------

void BM_ParallelPrefixSumPth(benchmark::State& state)
{
    timeRuns(state, CHECK_SCAN, [](const Run& r) {
        ParallelPrefixSumPth(r.in, r.out, r.n, r.threads);
    });
}

// The same scan with its workers placed by the system alone.
void BM_ParallelPrefixSumPthUnpinned(benchmark::State& state)
{
    const int64_t saved = scanPinMinElements;
    scanPinMinElements = INT64_MAX;
    BM_ParallelPrefixSumPth(state);
    scanPinMinElements = saved;
}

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

// The same two phases and kernels on a persistent OpenMP team, pinned as the
// scan pins its workers: what creating fresh threads in every call costs.
void BM_TwoPhasePersistentTeam(benchmark::State& state)
{
    PinnedTeam pinned(threadsOf(state));
    std::vector<int64_t> sums(static_cast<size_t>(threadsOf(state)));
    timeRuns(state, CHECK_SCAN, [&sums](const Run& r) {
        const bool stream = scanStreams(r.n);
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkOf(r.n, r.threads, id, first, last);
            sums[static_cast<size_t>(id)] = static_cast<int64_t>(chunkSum(r.in, first, last));
#pragma omp barrier
            uint64_t offset = 0;
            for (int k = 0; k < id; k++)
                offset += static_cast<uint64_t>(sums[static_cast<size_t>(k)]);
            chunkScan(r.in, r.out, first, last, offset, stream);
        }
    });
}

// --- the cost of fresh threads -------------------------------------------------

pthread_barrier_t floorBarrier;

void* floorWorker(void*)
{
    pthread_barrier_wait(&floorBarrier);
    return nullptr;
}

// Create T threads that only meet the caller at a barrier, then join them: the
// least any call of the fresh-thread design can cost. N does not matter.
void BM_ThreadFloor(benchmark::State& state)
{
    const int t = static_cast<int>(state.range(1));
    pthread_t threads[MAX_THREADS];
    for (auto _ : state) {
        pthread_barrier_init(&floorBarrier, nullptr, static_cast<unsigned>(t) + 1);
        for (int k = 0; k < t; k++)
            if (pthread_create(&threads[k], nullptr, floorWorker, nullptr) != 0) {
                state.SkipWithError("pthread_create failed");
                return;
            }
        pthread_barrier_wait(&floorBarrier);
        for (int k = 0; k < t; k++)
            pthread_join(threads[k], nullptr);
        pthread_barrier_destroy(&floorBarrier);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["threads"] = static_cast<double>(t);
}

// --- memory passes over the same arrays, on a pinned persistent team -----------

// Streams in[first..last) to out, or zeros where in is null.
void streamOut(const TYPE* in, TYPE* out, int64_t first, int64_t last)
{
    int64_t i = first;
    for (; i < last && (reinterpret_cast<uintptr_t>(out + i) & 15) != 0; i++)
        out[i] = in != nullptr ? in[i] : 0;
    for (; i + 2 <= last; i += 2)
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i),
                         in != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))
                                       : _mm_setzero_si128());
    for (; i < last; i++)
        out[i] = in != nullptr ? in[i] : 0;
    _mm_sfence();
}

// Each thread of a pinned team makes the passes over its chunk: a read
// (summing), a barrier, then streaming (a copy of the input, or zeros).
void memoryPasses(benchmark::State& state, bool read, bool copy, bool stream)
{
    PinnedTeam pinned(threadsOf(state));
    std::vector<uint64_t> sink(static_cast<size_t>(threadsOf(state)) * 8);
    timeRuns(state, NO_CHECK, [&](const Run& r) {
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkOf(r.n, r.threads, id, first, last);
            if (read)
                sink[static_cast<size_t>(id) * 8] = chunkSum(r.in, first, last);
#pragma omp barrier
            if (stream)
                streamOut(copy ? r.in : nullptr, r.out, first, last);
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
// barrier, read it again and stream it out.
void BM_MemLimit(benchmark::State& state)
{
    memoryPasses(state, true, true, true);
}

// --- tuning: the kernel variants and the streaming threshold --------------------

const char* const KERNEL_NAMES[] = {"scalar", "sse2", "avx2"};

// One thread, arrays in cache: phase 1 and phase 2 of each kernel variant.
// Runs body with the kernel variant of the benchmark's second argument, then
// goes back to the one that was in use.
template <typename Body> void withKernel(benchmark::State& state, Body body)
{
    const int64_t n = state.range(0);
    const char* saved = scanKernelName();
    if (!ensureArrays(n) || !scanUseKernel(KERNEL_NAMES[state.range(1)])) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    for (auto _ : state)
        body(n);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(scanKernelName());
    scanUseKernel(saved);
}

void BM_KernelSum(benchmark::State& state)
{
    withKernel(state, [](int64_t n) { benchmark::DoNotOptimize(chunkSum(arrays.in, 0, n)); });
}

void BM_KernelScan(benchmark::State& state)
{
    withKernel(state, [](int64_t n) {
        chunkScan(arrays.in, arrays.out, 0, n, 0, false);
        benchmark::ClobberMemory();
    });
}

void byKernel(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "kernel"});
    for (int64_t n : {1000, 10000, 100000})
        for (int64_t k = 0; k < 3; k++)
            b->Args({n, k});
}

// The scan with streaming stores forced on (1) or off (0), around the sizes
// where the arrays stop fitting in cache.
void BM_StreamStores(benchmark::State& state)
{
    const int64_t saved = scanStreamMinElements;
    scanStreamMinElements = state.range(2) != 0 ? 0 : INT64_MAX;
    BM_ParallelPrefixSumPth(state);
    scanStreamMinElements = saved;
}

void streamSizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T", "stream"});
    for (int64_t n : {250000, 500000, 1000000, 2000000, 4000000, 8000000, 16000000})
        for (int64_t t : {int64_t{1}, static_cast<int64_t>(allCores())})
            for (int64_t st = 0; st < 2; st++)
                b->Args({n, t, st});
    b->UseRealTime();
}

void byThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T"});
    for (int64_t n : SIZES)
        for (int64_t t : threadCounts())
            b->Args({n, t});
    b->UseRealTime();
}

void sequential(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T"});
    for (int64_t n : SIZES)
        b->Args({n, 1});
    b->UseRealTime();
}

void floorByThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T"});
    for (int64_t t : threadCounts())
        b->Args({0, t});
    b->UseRealTime();
}

} // namespace

BENCHMARK(BM_ParallelPrefixSumPth)->Apply(byThreads);
BENCHMARK(BM_ParallelPrefixSumPthUnpinned)->Apply(byThreads);
BENCHMARK(BM_StdInclusiveScan)->Apply(sequential);
BENCHMARK(BM_StdInclusiveScanPar)->Apply(byThreads);
BENCHMARK(BM_TbbParallelScan)->Apply(byThreads);
BENCHMARK(BM_OmpScan)->Apply(byThreads);
BENCHMARK(BM_TwoPhasePersistentTeam)->Apply(byThreads);
BENCHMARK(BM_ThreadFloor)->Apply(floorByThreads);
BENCHMARK(BM_MemReadPass)->Apply(byThreads);
BENCHMARK(BM_MemStreamWritePass)->Apply(byThreads);
BENCHMARK(BM_MemLimit)->Apply(byThreads);
BENCHMARK(BM_KernelSum)->Apply(byKernel);
BENCHMARK(BM_KernelScan)->Apply(byKernel);
BENCHMARK(BM_StreamStores)->Apply(streamSizes);

int main(int argc, char** argv)
{
    sched_getaffinity(0, sizeof startCpus, &startCpus);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::AddCustomContext("scan_kernel", scanKernelName());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
