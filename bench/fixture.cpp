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

#include "prefixsum/contract.h"
#include "prefixsum/cpus.h"
#include "prefixsum/elements.h"
#include "prefixsum/input.h"
#include "prefixsum/scan.h"

std::vector<int64_t> gridSizes = {1000, 10000, 100000, 1000000, 10000000, 100000000};
std::vector<int64_t> gridThreads;
std::vector<int> startCpus;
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

Arrays32 arrays32;

bool ensureArrays32(int64_t n)
{
    if (n <= arrays32.capacity)
        return true;
    if (!ensureArrays(n))
        return false;
    free(arrays32.in);
    free(arrays32.out);
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(int32_t);
    arrays32.in = static_cast<int32_t*>(aligned_alloc(64, (bytes + 63) & ~size_t{63}));
    arrays32.out = static_cast<int32_t*>(aligned_alloc(64, (bytes + 63) & ~size_t{63}));
    arrays32.capacity = 0;
    if (arrays32.in == nullptr || arrays32.out == nullptr)
        return false;
    for (int64_t i = 0; i < n; i++)
        arrays32.in[i] = static_cast<int32_t>(arrays.in[i]);
    memset(arrays32.out, 0, bytes);
    arrays32.capacity = n;
    return true;
}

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

PinnedTeam::PinnedTeam(int t)
{
#pragma omp parallel num_threads(t)
    pinWorker(omp_get_thread_num() + 1, startCpus.data(), static_cast<int>(startCpus.size()));
}

PinnedTeam::~PinnedTeam()
{
#pragma omp parallel num_threads(allCores())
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
