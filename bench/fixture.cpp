#include "fixture.h"

#include <dirent.h>
#include <omp.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <type_traits>

#include "prefixsum/chronometer.h"
#include "prefixsum/contract.h"
#include "prefixsum/cpus.h"
#include "prefixsum/elements.h"
#include "prefixsum/input.h"
#include "prefixsum/scan.h"

std::vector<int64_t> gridSizes = {1000, 10000, 100000, 1000000, 10000000, 100000000};
std::vector<int64_t> gridThreads;
std::vector<int> startCpus;
bool quickLook = false;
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

namespace {

// body(first, last) over parts of [0, n) on threads of their own from 2^22
// elements on (drawing 1e8 elements took seconds on one), joined before it
// returns.
template <typename Body> void overParts(int64_t n, Body body)
{
    const int64_t parts = n < (int64_t{1} << 22) ? 1 : allCores();
    std::vector<std::thread> helpers;
    for (int64_t p = 1; p < parts; p++)
        helpers.emplace_back([=] {
            int64_t first, last;
            chunkBounds(n, static_cast<int32_t>(parts), static_cast<int32_t>(p), &first, &last);
            body(first, last);
        });
    int64_t first, last;
    chunkBounds(n, static_cast<int32_t>(parts), 0, &first, &last);
    body(first, last);
    for (std::thread& h : helpers)
        h.join();
}

// rand()'s state as setstate() takes it: a header word, then the 31 words of
// the generator the input is drawn from.
struct RandState {
    int32_t words[32];
};

// The program's input in[0..n), drawn over threads: each part starts from
// the stream's state at its first index (seekInput, then copied out of the C
// library by initstate, which writes the live state's position into it) and
// draws on with random_r, the same generator as rand(). Every part's first
// and last values are then checked against the stream itself; false (the
// caller fills it serially) where they differ or the stream cannot jump.
bool fillInputOverParts(TYPE* in, int64_t n)
{
    if (n < (int64_t{1} << 22) || !inputJumps())
        return false;
    static RandState spare; // rand() reads it until the next seekInput
    std::vector<RandState> states(static_cast<size_t>(allCores()));
    std::vector<int64_t> edges;
    for (int p = 0; p < allCores(); p++) {
        int64_t first, last;
        chunkBounds(n, allCores(), p, &first, &last);
        seekInput(first);
        const char* live = initstate(1, reinterpret_cast<char*>(spare.words), sizeof spare.words);
        memcpy(states[static_cast<size_t>(p)].words, live, sizeof spare.words);
        edges.push_back(first);
        edges.push_back(last - 1);
    }
    std::vector<char> ok(static_cast<size_t>(allCores()), 1);
    overParts(n, [&](int64_t first, int64_t last) {
        size_t p = 0;
        while (edges[2 * p] != first)
            p++;
        RandState state = states[p], scratch = {};
        random_data generator = {};
        if (initstate_r(1, reinterpret_cast<char*>(scratch.words), sizeof scratch.words,
                        &generator) != 0 ||
            setstate_r(reinterpret_cast<char*>(state.words), &generator) != 0) {
            ok[p] = 0;
            return;
        }
        for (int64_t i = first; i < last; i++) {
            int32_t v;
            random_r(&generator, &v);
            in[i] = (v % 1000) - 500;
        }
    });
    bool same = std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
    for (int64_t k : edges) {
        seekInput(k);
        same = same && k >= 0 && k < n && in[k] == (rand() % 1000) - 500;
    }
    seekInput(0);
    return same;
}

} // namespace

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
    // touched first by this thread, as the program's arrays are by its main
    // thread, so that their pages lie where the program's would
    memset(arrays.in, 0, static_cast<size_t>(n) * sizeof(TYPE));
    memset(arrays.out, 0, static_cast<size_t>(n) * sizeof(TYPE));
    if (!fillInputOverParts(arrays.in, n)) {
        srand(1); // the program's input: the stream rand() gives unseeded
        fillInput(arrays.in, 0, n);
    }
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
            T* to = mine.in;
            const TYPE* from = arrays.in;
            memset(to, 0, bytes); // touched here, as arrays.in
            overParts(arrays.capacity, [to, from](int64_t first, int64_t last) {
                for (int64_t i = first; i < last; i++)
                    to[i] = static_cast<T>(from[i]);
            });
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

bool checkScan(const TYPE* in, const TYPE* out, int64_t n)
{
    return checkScanOf(in, out, n, INCLUSIVE);
}

// Whether a thread of the process other than the caller is running, from
// the state field of /proc/self/task/*/stat.
static bool othersRunning()
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    const long self = syscall(SYS_gettid);
    bool running = false;
    while (const dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.' || atol(e->d_name) == self)
            continue;
        char path[300], line[512];
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        FILE* f = fopen(path, "r");
        if (f == nullptr)
            continue; // it ended meanwhile
        const char* close = nullptr;
        if (fgets(line, sizeof line, f) != nullptr)
            close = strrchr(line, ')'); // the name may hold spaces and parens
        fclose(f);
        if (close != nullptr && close[1] == ' ' && close[2] == 'R') {
            running = true;
            break;
        }
    }
    closedir(tasks);
    return running;
}

static double monotonicMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double awaitIdleThreads(double maxMs)
{
    const double start = monotonicMs();
    double now = start;
    while (othersRunning() && now - start < maxMs) {
        usleep(500);
        now = monotonicMs();
    }
    return now - start;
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

double fastestRatio(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.empty() || b.empty())
        return 0;
    return *std::min_element(a.begin(), a.end()) / *std::min_element(b.begin(), b.end());
}

std::vector<double> roundRatios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t k = 0; k < a.size() && k < b.size(); k++)
        r.push_back(a[k] / b[k]);
    return r;
}

double medianRatio(const std::vector<double>& a, const std::vector<double>& b)
{
    return medianOf(roundRatios(a, b));
}

double ratioQuantile(const std::vector<double>& a, const std::vector<double>& b, double q)
{
    std::vector<double> r = roundRatios(a, b);
    if (r.empty())
        return 0;
    std::sort(r.begin(), r.end());
    return r[static_cast<size_t>(q * static_cast<double>(r.size() - 1) + 0.5)];
}
