// The scan beside library peers, the cost of its threads and the memory limit
// of its two passes, over element counts and thread counts.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <omp.h>
#include <pthread.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_scan.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execution>
#include <numeric>
#include <string>
#include <vector>

#include "cache_info.h"
#include "cpus.h"
#include "driver.h"
#include "elements.h"
#include "prefixsum.h"
#include "scan_kernels.h"

namespace {

// The grid of the families that run over N and T; --sizes and --threads
// replace it.
std::vector<int64_t> gridSizes = {1000, 10000, 100000, 1000000, 10000000, 100000000};
std::vector<int64_t> gridThreads;

// The CPUs the process may use at start-up (taskset and cgroups included).
std::vector<int> startCpus;

// Thread counts above the CPUs the process may use would measure oversubscription.
int allCores()
{
    return std::min(static_cast<int>(startCpus.size()), MAX_THREADS - 1);
}

std::vector<int64_t> defaultThreadCounts()
{
    std::vector<int64_t> t;
    for (int64_t c : {1, 2, 4, 8})
        if (c < allCores())
            t.push_back(c);
    t.push_back(allCores());
    return t;
}

// One input and one output array, shared by every family so that all of them
// scan the same memory, allocated as the program does. They grow to the
// largest N run so far, so a filtered run allocates only what it needs.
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
    arrays.in = allocElements(n);
    arrays.out = allocElements(n);
    arrays.capacity = 0;
    if (arrays.in == nullptr || arrays.out == nullptr)
        return false;
    srand(1); // the program's input: the stream rand() gives unseeded
    fillInput(arrays.in, 0, n);
    memset(arrays.out, 0, static_cast<size_t>(n) * sizeof(TYPE));
    arrays.capacity = n;
    return true;
}

// Pins thread k of an OpenMP team of t as the scan pins its worker k + 1, for
// as long as it lives; then frees the whole pool again.
struct PinnedTeam {
    explicit PinnedTeam(int t)
    {
#pragma omp parallel num_threads(t)
        pinWorker(omp_get_thread_num() + 1, startCpus.data(), static_cast<int>(startCpus.size()));
    }
    ~PinnedTeam()
    {
#pragma omp parallel num_threads(allCores())
        runOnCpus(startCpus.data(), static_cast<int>(startCpus.size()));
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

// Threads created while it lives get stacks of `bytes` instead of the
// system's default (8 MiB), which glibc caches only five of.
struct DefaultStacks {
    pthread_attr_t saved;
    bool changed = false;
    explicit DefaultStacks(size_t bytes)
    {
        pthread_attr_t small;
        if (pthread_getattr_default_np(&saved) != 0 || pthread_attr_init(&small) != 0)
            return;
        changed = pthread_attr_setstacksize(&small, bytes) == 0 &&
                  pthread_setattr_default_np(&small) == 0;
        pthread_attr_destroy(&small);
    }
    ~DefaultStacks()
    {
        if (changed)
            pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
    DefaultStacks(const DefaultStacks&) = delete;
    DefaultStacks& operator=(const DefaultStacks&) = delete;
};

constexpr size_t SMALL_STACK_BYTES = 64 << 10;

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
        const bool stream = phase2Streams(r.n);
#pragma omp parallel num_threads(r.threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkBounds(r.n, r.threads, id, &first, &last);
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

// The scan over no elements: creating, meeting and joining T workers, the
// least any call of the fresh-thread design costs.
void BM_ThreadFloor(benchmark::State& state)
{
    timeRuns(state, NO_CHECK,
             [](const Run& r) { ParallelPrefixSumPth(r.in, r.out, 0, r.threads); });
}

// The floor and the scan with 64 KiB stacks: what mapping and unmapping 8 MiB
// stacks beyond glibc's stack cache adds to them.
void BM_ThreadFloorSmallStacks(benchmark::State& state)
{
    DefaultStacks small(SMALL_STACK_BYTES);
    BM_ThreadFloor(state);
}

void BM_ParallelPrefixSumPthSmallStacks(benchmark::State& state)
{
    DefaultStacks small(SMALL_STACK_BYTES);
    BM_ParallelPrefixSumPth(state);
}

// --- memory passes over the same arrays, on a pinned persistent team -----------

// Streams in[first..last) to out, or zeros where in is null, eight elements a
// step like the scan's phase 2, so that the bound is not held back by its loop.
void streamOut(const TYPE* in, TYPE* out, int64_t first, int64_t last)
{
    auto load = [in](int64_t i) {
        return in != nullptr ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))
                             : _mm_setzero_si128();
    };
    auto store = [out](int64_t i, __m128i v) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), v);
    };
    int64_t i = first;
    for (; i < last && (reinterpret_cast<uintptr_t>(out + i) & 15) != 0; i++)
        out[i] = in != nullptr ? in[i] : 0;
    for (; i + 8 <= last; i += 8) {
        const __m128i a = load(i), b = load(i + 2), c = load(i + 4), d = load(i + 6);
        store(i, a);
        store(i + 2, b);
        store(i + 4, c);
        store(i + 6, d);
    }
    for (; i < last; i++)
        out[i] = in != nullptr ? in[i] : 0;
    _mm_sfence();
}

// Each thread of a pinned team makes the passes over its chunk: a read
// (summing), a barrier, then a write: zeros streamed, or a copy of the input
// stored as the scan's phase 2 stores (streamed only from the threshold on,
// so that below it the output stays in cache as the scan's does).
void memoryPasses(benchmark::State& state, bool read, bool copy, bool stream)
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
            if (stream && copy && !phase2Streams(r.n))
                memcpy(r.out + first, r.in + first, static_cast<size_t>(last - first) * sizeof(TYPE));
            else if (stream)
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
// barrier, read it again and write it out as the scan does.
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

// Each phase-1 kernel, and each distinct phase-2 kernel once (variants that
// share their scan are not measured twice).
void byKernel(benchmark::internal::Benchmark* b, bool scanPass)
{
    b->ArgNames({"N", "kernel"});
    for (int64_t n : {1000, 10000, 100000})
        for (int64_t k = 0; k < 3; k++) {
            const char* name = KERNEL_NAMES[k];
            if (!scanPass || strcmp(scanKernelPhase2(name), name) == 0)
                b->Args({n, k});
        }
}

// The scan with streaming stores forced on (1) or off (0), at multiples of the
// threshold the machine's cache gave.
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
    std::vector<int64_t> threads = {1};
    if (allCores() > 1)
        threads.push_back(allCores());
    for (int64_t eighths : {1, 2, 4, 6, 8, 12, 16, 32, 64})
        for (int64_t t : threads)
            for (int64_t st = 0; st < 2; st++)
                b->Args({scanStreamMinElements * eighths / 8, t, st});
    b->UseRealTime();
}

void byThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T"});
    for (int64_t n : gridSizes)
        for (int64_t t : gridThreads)
            b->Args({n, t});
    b->UseRealTime();
}

void sequential(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T"});
    for (int64_t n : gridSizes)
        b->Args({n, 1});
    b->UseRealTime();
}

void floorByThreads(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"N", "T"});
    for (int64_t t : gridThreads)
        b->Args({0, t});
    b->UseRealTime();
}

// "1000,20000" -> counts in lo..hi; false if any is not.
bool parseList(const char* text, int64_t lo, int64_t hi, std::vector<int64_t>& out)
{
    out.clear();
    const char* p = text;
    while (*p != '\0') {
        char* end = nullptr;
        const long long v = strtoll(p, &end, 10);
        if (end == p || v < lo || v > hi || (*end != ',' && *end != '\0'))
            return false;
        out.push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return !out.empty();
}

// Takes --sizes=LIST and --threads=LIST out of argv; false after a message
// when one does not read.
bool gridArguments(int* argc, char** argv)
{
    int kept = 1;
    for (int i = 1; i < *argc; i++) {
        const char* a = argv[i];
        if (strncmp(a, "--sizes=", 8) == 0) {
            if (!parseList(a + 8, 0, MAX_TOTAL_ELEMENTS, gridSizes)) {
                fprintf(stderr, "prefixsum_bench: --sizes takes counts 0..%d, comma-separated\n",
                        MAX_TOTAL_ELEMENTS);
                return false;
            }
        } else if (strncmp(a, "--threads=", 10) == 0) {
            if (!parseList(a + 10, 1, MAX_THREADS - 1, gridThreads)) {
                fprintf(stderr, "prefixsum_bench: --threads takes counts 1..%d, comma-separated\n",
                        MAX_THREADS - 1);
                return false;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    startCpus = allowedCpuList();
    const int nCpus = static_cast<int>(startCpus.size());
    if (startCpus.empty())
        startCpus.push_back(0); // the mask cannot be read: one CPU, so the grid is not empty
    gridThreads = defaultThreadCounts();
    if (!gridArguments(&argc, argv))
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    using benchmark::RegisterBenchmark;
    RegisterBenchmark("BM_ParallelPrefixSumPth", BM_ParallelPrefixSumPth)->Apply(byThreads);
    RegisterBenchmark("BM_ParallelPrefixSumPthUnpinned", BM_ParallelPrefixSumPthUnpinned)
        ->Apply(byThreads);
    RegisterBenchmark("BM_ParallelPrefixSumPthSmallStacks", BM_ParallelPrefixSumPthSmallStacks)
        ->Apply(byThreads);
    RegisterBenchmark("BM_StdInclusiveScan", BM_StdInclusiveScan)->Apply(sequential);
    RegisterBenchmark("BM_StdInclusiveScanPar", BM_StdInclusiveScanPar)->Apply(byThreads);
    RegisterBenchmark("BM_TbbParallelScan", BM_TbbParallelScan)->Apply(byThreads);
    RegisterBenchmark("BM_OmpScan", BM_OmpScan)->Apply(byThreads);
    RegisterBenchmark("BM_TwoPhasePersistentTeam", BM_TwoPhasePersistentTeam)->Apply(byThreads);
    RegisterBenchmark("BM_ThreadFloor", BM_ThreadFloor)->Apply(floorByThreads);
    RegisterBenchmark("BM_ThreadFloorSmallStacks", BM_ThreadFloorSmallStacks)
        ->Apply(floorByThreads);
    RegisterBenchmark("BM_MemReadPass", BM_MemReadPass)->Apply(byThreads);
    RegisterBenchmark("BM_MemStreamWritePass", BM_MemStreamWritePass)->Apply(byThreads);
    RegisterBenchmark("BM_MemLimit", BM_MemLimit)->Apply(byThreads);
    RegisterBenchmark("BM_KernelSum", BM_KernelSum)->Apply([](benchmark::internal::Benchmark* b) {
        byKernel(b, false);
    });
    RegisterBenchmark("BM_KernelScan", BM_KernelScan)->Apply([](benchmark::internal::Benchmark* b) {
        byKernel(b, true);
    });
    RegisterBenchmark("BM_StreamStores", BM_StreamStores)->Apply(streamSizes);

    benchmark::AddCustomContext("scan_kernel", scanKernelName());
    benchmark::AddCustomContext("cpus_allowed", std::to_string(nCpus));
    benchmark::AddCustomContext("cpus_online", std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    benchmark::AddCustomContext("last_level_cache_bytes",
                                std::to_string(processLastLevelCacheBytes()));
    benchmark::AddCustomContext("stream_min_elements", std::to_string(scanStreamMinElements));
    benchmark::AddCustomContext("pin_min_elements", std::to_string(scanPinMinElements));
    const char* waitPolicy = getenv("OMP_WAIT_POLICY");
    benchmark::AddCustomContext("omp_wait_policy", waitPolicy != nullptr ? waitPolicy : "(unset)");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
