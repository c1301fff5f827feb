#include "fixture.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "prefixsum/contract.h"
#include "prefixsum/cpus.h"
#include "prefixsum/elements.h"
#include "prefixsum/input.h"
#include "prefixsum/scan.h"

std::vector<int64_t> gridSizes = {1000, 10000, 100000, 1000000, 10000000, 100000000};
std::vector<int64_t> gridThreads;
std::vector<int> startCpus;
int64_t trialNs = 40000000;
Arrays arrays;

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

bool ensureArrays(int64_t n)
{
    if (n <= arrays.capacity && arrays.in != nullptr)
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

namespace {

// An input array of T beside arrays.in, made from it when first asked for
// and kept while it is large enough, so that 1e8 elements are converted once.
template <typename T> struct InputOf {
    T* in = nullptr;
    int64_t capacity = 0;
};

template <typename T> InputOf<T> inputOf;

} // namespace

template <typename T> bool scanArrays(int64_t n, const T** in, T** out)
{
    if (!ensureArrays(n))
        return false;
    if constexpr (std::is_same_v<T, TYPE>) {
        *in = arrays.in;
        *out = arrays.out;
    } else {
        InputOf<T>& mine = inputOf<T>;
        if (n > mine.capacity || mine.in == nullptr) {
            free(mine.in);
            mine.capacity = 0;
            // as large as arrays.in, so that it follows its growth once
            const size_t bytes = static_cast<size_t>(arrays.capacity > 0 ? arrays.capacity : 1) * sizeof(T);
            mine.in = static_cast<T*>(aligned_alloc(64, (bytes + 63) & ~size_t{63}));
            if (mine.in == nullptr)
                return false;
            for (int64_t i = 0; i < arrays.capacity; i++)
                mine.in[i] = static_cast<T>(arrays.in[i]);
            mine.capacity = arrays.capacity;
        }
        *in = mine.in;
        *out = reinterpret_cast<T*>(arrays.out);
    }
    return true;
}

template bool scanArrays<int64_t>(int64_t, const int64_t**, int64_t**);
template bool scanArrays<int32_t>(int64_t, const int32_t**, int32_t**);
template bool scanArrays<double>(int64_t, const double**, double**);

namespace {

// out[first..last) of a scan of kind: each the output before plus the input
// it stands for (wrapping, or exact for the suite's float input), the first
// of all its input or 0.
template <typename T>
bool scanChainsUp(const T* in, const T* out, int64_t first, int64_t last, ScanKind kind)
{
    using S = SumType<T>;
    const bool ex = kind == EXCLUSIVE;
    bool ok = first > 0 || last == 0 || out[0] == (ex ? T{0} : in[0]);
    for (int64_t i = first > 0 ? first : 1; i < last; i++)
        ok &= static_cast<S>(static_cast<S>(out[i]) - static_cast<S>(out[i - 1])) ==
              static_cast<S>(in[ex ? i - 1 : i]);
    return ok;
}

} // namespace

template <typename T> bool checkScanOf(const T* in, const T* out, int64_t n, ScanKind kind)
{
    const int64_t parts = n < (int64_t{1} << 20) ? 1 : allCores();
    if (parts <= 1)
        return scanChainsUp(in, out, 0, n, kind);
    std::vector<char> ok(static_cast<size_t>(parts), 0);
    std::vector<std::thread> checkers;
    for (int64_t p = 1; p < parts; p++)
        checkers.emplace_back([&, p] {
            int64_t first, last;
            chunkBounds(n, static_cast<int32_t>(parts), static_cast<int32_t>(p), &first, &last);
            ok[static_cast<size_t>(p)] = scanChainsUp(in, out, first, last, kind);
        });
    int64_t first, last;
    chunkBounds(n, static_cast<int32_t>(parts), 0, &first, &last);
    ok[0] = scanChainsUp(in, out, first, last, kind);
    for (std::thread& c : checkers)
        c.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

template bool checkScanOf<int64_t>(const int64_t*, const int64_t*, int64_t, ScanKind);
template bool checkScanOf<int32_t>(const int32_t*, const int32_t*, int64_t, ScanKind);
template bool checkScanOf<double>(const double*, const double*, int64_t, ScanKind);

// out[first..last) each the output before plus its input, wrapping; out[0]
// its input.
static bool chainsUp(const TYPE* in, const TYPE* out, int64_t first, int64_t last)
{
    bool ok = first > 0 || last == 0 || out[0] == in[0];
    for (int64_t i = first > 0 ? first : 1; i < last; i++)
        ok &= static_cast<uint64_t>(out[i]) - static_cast<uint64_t>(out[i - 1]) ==
              static_cast<uint64_t>(in[i]);
    return ok;
}

bool checkScan(const TYPE* in, const TYPE* out, int64_t n)
{
    const int64_t parts = n < (int64_t{1} << 20) ? 1 : allCores();
    if (parts <= 1)
        return chainsUp(in, out, 0, n);
    std::vector<char> ok(static_cast<size_t>(parts), 0);
    std::vector<std::thread> checkers;
    for (int64_t p = 1; p < parts; p++)
        checkers.emplace_back([&, p] {
            int64_t first, last;
            chunkBounds(n, static_cast<int32_t>(parts), static_cast<int32_t>(p), &first, &last);
            ok[static_cast<size_t>(p)] = chainsUp(in, out, first, last);
        });
    int64_t first, last;
    chunkBounds(n, static_cast<int32_t>(parts), 0, &first, &last);
    ok[0] = chainsUp(in, out, first, last);
    for (std::thread& c : checkers)
        c.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

PinnedTeam::PinnedTeam(int t) : threads(t)
{
#pragma omp parallel num_threads(t)
    pinWorker(omp_get_thread_num() + 1, startCpus.data(), static_cast<int>(startCpus.size()));
}

// The same threads as the constructor's (the pool keeps its threads in
// order while the team size stays), so only those are freed. A team of all
// the cores here made the pool grow and shrink in every call: the threads it
// added started on the pinned caller's one CPU, spinning there against each
// other, a tenth of a second each time.
PinnedTeam::~PinnedTeam()
{
#pragma omp parallel num_threads(threads)
    runOnCpus(startCpus.data(), static_cast<int>(startCpus.size()));
}

DefaultStacks::DefaultStacks(size_t bytes)
{
    pthread_attr_t small;
    haveSaved = pthread_getattr_default_np(&saved) == 0;
    if (!haveSaved || pthread_attr_init(&small) != 0)
        return;
    changed = pthread_attr_setstacksize(&small, bytes) == 0 &&
              pthread_setattr_default_np(&small) == 0;
    pthread_attr_destroy(&small);
}

DefaultStacks::~DefaultStacks()
{
    if (changed)
        pthread_setattr_default_np(&saved);
    if (haveSaved)
        pthread_attr_destroy(&saved);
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
