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
// as long as it lives; then frees the whole pool again.
struct PinnedTeam {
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

// isPrefixSum(in, out, n), split over threads of its own from 2^20 elements
// on: each output is the one before plus its input, the first its input. The
// threads are joined before it returns, so nothing of it runs on beside the
// next benchmark. A check a call of the timing loop made up most of a short
// run's time at 1e8 elements.
bool checkScan(const TYPE* in, const TYPE* out, int64_t n);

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
    if (check == CHECK_SCAN && !checkScan(run.in, run.out, run.n)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    state.SetItemsProcessed(state.iterations() * run.n);
    state.counters["threads"] = run.threads;
}

// The same for 32-bit elements: the low halves of the 64-bit input, for
// the families that scan int32_t.
struct Arrays32 {
    int32_t* in = nullptr;
    int32_t* out = nullptr;
    int64_t capacity = 0;
};

extern Arrays32 arrays32;

bool ensureArrays32(int64_t n);

// Whether out holds the inclusive (or exclusive, from 0) running sums of
// in, wrapping as unsigned U.
template <typename T, typename U> bool isScanOf(const T* in, const T* out, int64_t n, bool exclusive)
{
    U s = 0;
    for (int64_t i = 0; i < n; i++) {
        const U before = s;
        s = static_cast<U>(s + static_cast<U>(in[i]));
        if (out[i] != static_cast<T>(exclusive ? before : s))
            return false;
    }
    return true;
}

enum ScanKind { INCLUSIVE, EXCLUSIVE };

// timeRuns over elements of type T (int64_t or int32_t): body(in, out, n,
// threads) once per iteration, the last result checked as a scan of kind.
template <typename T, typename Body>
void timeScans(benchmark::State& state, ScanKind kind, Body body)
{
    const int64_t n = state.range(0);
    const T* in;
    T* out;
    if constexpr (sizeof(T) == 8) {
        if (!ensureArrays(n)) {
            state.SkipWithError("cannot allocate the arrays");
            return;
        }
        in = reinterpret_cast<const T*>(arrays.in);
        out = reinterpret_cast<T*>(arrays.out);
    } else {
        if (!ensureArrays32(n)) {
            state.SkipWithError("cannot allocate the arrays");
            return;
        }
        in = arrays32.in;
        out = arrays32.out;
    }
    const int threads = threadsOf(state);
    for (auto _ : state) {
        body(in, out, n, threads);
        benchmark::ClobberMemory();
    }
    using U = std::make_unsigned_t<T>;
    if (!isScanOf<T, U>(in, out, n, kind == EXCLUSIVE)) {
        state.SkipWithError("wrong prefix sum");
        return;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["threads"] = threads;
}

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
