// What every family of the suite shares: the grid of element and thread
// counts, the arrays, the pinned OpenMP team of the yardsticks and the timing
// loop.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "prefixsum/check.h"
#include "prefixsum/element_type.h"

// The grid of the families that run over N and T; --sizes and --threads
// replace it.
extern std::vector<int64_t> gridSizes;
extern std::vector<int64_t> gridThreads;

// Set by --quick-look: families whose figures need seconds a point stay out.
extern bool quickLook;

// How long the limit families try their ways at a point before it is timed,
// in ns: Google Benchmark's minimum time (the quick look's is short), at
// most 40 ms and at least 4 ms.
extern int64_t trialNs;

// The CPUs the process may use at start-up (taskset and cgroups included).
extern std::vector<int> startCpus;

// The thread count that stands for all the CPUs the process may use.
int allCores();

// 1, 2, 4, 8 below allCores(), and allCores().
std::vector<int64_t> defaultThreadCounts();

// One input and one output array, shared by every family so that all of them
// scan the same memory, allocated as the program does. They grow to the
// largest N run so far, so a filtered run allocates only what it needs.
struct Arrays {
    TYPE* in = nullptr;
    TYPE* out = nullptr;
    int64_t capacity = 0;
};

extern Arrays arrays;

// The arrays hold at least n elements, the input the program's; false if
// they cannot be had.
bool ensureArrays(int64_t n);

// Pins thread k of an OpenMP team of t as the scan pins its worker k + 1, for
// as long as it lives; then frees those threads again.
struct PinnedTeam {
    int threads;
    explicit PinnedTeam(int t);
    ~PinnedTeam();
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

inline int threadsOf(const benchmark::State& state)
{
    return static_cast<int>(state.range(1));
}

enum Check { CHECK_SCAN, NO_CHECK };

// Longer than libgomp's default spin (300000 rounds) on a loaded machine.
constexpr double IDLE_WAIT_MAX_MS = 100;

// isPrefixSum(in, out, n), split over threads of its own from 2^20 elements
// on: each output is the one before plus its input, the first its input. The
// threads are joined before it returns, so nothing of it runs on beside the
// next benchmark. A check a call of the timing loop made up most of a short
// run's time at 1e8 elements.
bool checkScan(const TYPE* in, const TYPE* out, int64_t n);

// Returns once no other thread of the process is running, or after maxMs,
// with the milliseconds it waited: the pool a family leaves behind (OpenMP's
// threads spin for some milliseconds after their last region) would run
// beside the first calls of the next, on the CPUs the scans pin to.
double awaitIdleThreads(double maxMs);

// Times body(run) once per iteration; a scan's last result is then checked.
template <typename Body> void timeRuns(benchmark::State& state, Check check, Body body)
{
    const int64_t n = state.range(0);
    if (!ensureArrays(n)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    awaitIdleThreads(IDLE_WAIT_MAX_MS);
    const Run run{n, threadsOf(state), arrays.in, arrays.out};
    for (auto _ : state) {
        body(run);
        benchmark::ClobberMemory();
    }
    if (check == CHECK_SCAN && !checkScan(run.in, run.out, run.n)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    state.SetItemsProcessed(state.iterations() * run.n);
    state.counters["threads"] = run.threads;
}

// The element types of the scans beside the 64-bit one: the low halves of
// the same input as int32_t, its values as double (small integers, so that
// every partial sum is exact and a float scan is checked exactly). Each type
// has an input array of its own; all of them write into arrays.out, so that
// every family scans into the same memory and 1e8 elements need one output.
template <typename T> bool scanArrays(int64_t n, const T** in, T** out);

// What a scan of T adds in: the unsigned type for integers (wrapping), T for
// floats.
template <typename T, bool = std::is_integral_v<T>> struct SumOf {
    using type = T;
};
template <typename T> struct SumOf<T, true> {
    using type = std::make_unsigned_t<T>;
};
template <typename T> using SumType = typename SumOf<T>::type;

enum ScanKind { INCLUSIVE, EXCLUSIVE };

// Whether out holds the inclusive (or exclusive, from 0) running sums of in,
// split over threads of its own from 2^20 elements on as checkScan is.
template <typename T> bool checkScanOf(const T* in, const T* out, int64_t n, ScanKind kind);

// timeRuns over elements of type T (int64_t, int32_t or double): body(in,
// out, n, threads) once per iteration, the last result checked as a scan of
// kind.
template <typename T, typename Body>
void timeScans(benchmark::State& state, ScanKind kind, Body body)
{
    const int64_t n = state.range(0);
    const T* in;
    T* out;
    if (!scanArrays<T>(n, &in, &out)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    const int threads = threadsOf(state);
    awaitIdleThreads(IDLE_WAIT_MAX_MS);
    for (auto _ : state) {
        body(in, out, n, threads);
        benchmark::ClobberMemory();
    }
    if (!checkScanOf<T>(in, out, n, kind)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["threads"] = threads;
}

// The families that time two ways call by call, each round's calls within
// milliseconds of each other, so that the host's drift between rounds stays
// out of their ratios: the fastest of a over the fastest of b, and the
// median of the rounds' own a[r] / b[r] (the rounds both have).
double fastestRatio(const std::vector<double>& a, const std::vector<double>& b);
double medianRatio(const std::vector<double>& a, const std::vector<double>& b);
// The rounds' own a[r] / b[r], for the rounds both have.
std::vector<double> roundRatios(const std::vector<double>& a, const std::vector<double>& b);
// The rounds' own ratios at quantile q (0 to 1); 0 without a round.
double ratioQuantile(const std::vector<double>& a, const std::vector<double>& b, double q);

// Threads created while it lives get stacks of `bytes` instead of the
// system's default (8 MiB), which glibc caches only five of.
struct DefaultStacks {
    pthread_attr_t saved;
    bool haveSaved = false;
    bool changed = false;
    explicit DefaultStacks(size_t bytes);
    ~DefaultStacks();
    DefaultStacks(const DefaultStacks&) = delete;
    DefaultStacks& operator=(const DefaultStacks&) = delete;
};

constexpr size_t SMALL_STACK_BYTES = 64 << 10;

// The grids a family runs over: N x T, N at T = 1, T at N = 0.
void byThreads(benchmark::internal::Benchmark* b);
void sequential(benchmark::internal::Benchmark* b);
void floorByThreads(benchmark::internal::Benchmark* b);

// Each file of families registers its own.
void registerScanFamilies();
void registerTeamFamilies();
void registerPeerFamilies();
void registerMemoryFamilies();
void registerTuningFamilies();
void registerPhaseFamilies();
void registerKernelFamilies();
void registerModelFamilies();
