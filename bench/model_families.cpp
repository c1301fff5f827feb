// Terms of the sweep's prediction that no other family measures.
#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"

namespace {

// The first touch of a fresh output array, as the program's first call
// pays it: each worker of a pinned team writes its chunk of pages mapped
// just before (their faults and the writes; zeros, stored as phase 2
// stores, so that no input array takes memory beside it). The time is that
// of one array, the mapping and unmapping paused out; the sweep spreads it
// over the program's calls. Mapped here rather than allocated, so that no
// freed heap is handed back already touched.
void BM_FirstTouch(benchmark::State& state)
{
    const int threads = threadsOf(state);
    PinnedTeam pinned(threads);
    const int64_t n = state.range(0);
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(TYPE);
    const bool stream = phase2Streams(n);
    for (auto _ : state) {
        state.PauseTiming();
        void* fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        if (fresh == MAP_FAILED) {
            state.SkipWithError("cannot map a fresh array");
            return;
        }
        TYPE* out = static_cast<TYPE*>(fresh);
        state.ResumeTiming();
#pragma omp parallel num_threads(threads)
        {
            int64_t first, last;
            chunkBounds(n, threads, omp_get_thread_num(), &first, &last);
            chunkCopy(nullptr, out, first, last, stream);
        }
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        munmap(fresh, bytes);
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
}

// One worker of a fresh call: the two phases' traffic over its chunk, as
// the two-pass scan's worker moves it, with no arithmetic.
struct FreshWorker {
    int32_t id; // 1..T, as the scan numbers its workers
    int64_t first, last;
    const TYPE* in;
    TYPE* out;
    bool stream;
    const int* cpus;
    int nCpus;
    uint64_t* sink;
    pthread_barrier_t* met;
};

void* freshPasses(void* arg)
{
    const auto* w = static_cast<const FreshWorker*>(arg);
    if (w->nCpus > 0)
        pinWorker(w->id, w->cpus, w->nCpus);
    w->sink[static_cast<size_t>(w->id) * 8] = chunkSum(w->in, w->first, w->last);
    pthread_barrier_wait(w->met);
    chunkCopy(w->in, w->out, w->first, w->last, w->stream);
    return nullptr;
}

// One call of the two phases' traffic on threads workers made for it as the
// two-pass scan makes them: one after another with default attributes,
// pinned as it pins (a lone one on the caller's CPU), met at a barrier with
// the caller, joined. Its seconds.
double freshCall(const TYPE* in, TYPE* out, int64_t n, int threads, std::vector<uint64_t>& sink)
{
    int cpus[MAX_THREADS];
    const int nCpus = scanWorkerCpus(n, threads, cpus);
    const bool stream = phase2Streams(n);
    FreshWorker workers[MAX_THREADS];
    pthread_t made[MAX_THREADS];
    pthread_barrier_t met;
    const int64_t t0 = monotonicNs();
    pthread_barrier_init(&met, nullptr, static_cast<unsigned>(threads) + 1);
    for (int k = 1; k <= threads; k++) {
        FreshWorker& w = workers[k - 1];
        w = FreshWorker{k, 0, 0, in, out, stream, cpus, nCpus, sink.data(), &met};
        chunkBounds(n, threads, k - 1, &w.first, &w.last);
        const int err = pthread_create(&made[k - 1], nullptr, freshPasses, &w);
        // those made wait at a barrier that can no longer fill: the scan
        // ends its process here too
        if (err != 0) {
            fprintf(stderr, "BM_FreshBesideWarm: cannot create worker %d of %d: %s\n", k,
                    threads, strerror(err));
            exit(EXIT_FAILURE);
        }
    }
    pthread_barrier_wait(&met);
    for (int k = 0; k < threads; k++)
        pthread_join(made[k], nullptr);
    pthread_barrier_destroy(&met);
    return static_cast<double>(monotonicNs() - t0) * 1e-9;
}

// What fresh workers pay to move a call's bytes beyond what a warm team
// pays, call by call: every round one call of the two phases' traffic on
// fresh workers (freshCall), the same passes on a pinned persistent team (as
// BM_MemPassesOneTeam makes them) and an empty fresh call (the thread
// floor), each after the others' threads sleep. fresh_term_us is the median
// of the rounds' fresh - floor - warm: cold caches and TLBs, CPUs woken from
// idle, what the floor and the memory terms leave out of a fresh call. The
// time of a round holds the waits for sleeping threads; the counters hold
// the calls.
void BM_FreshBesideWarm(benchmark::State& state)
{
    const int64_t n = state.range(0);
    const int threads = threadsOf(state);
    if (!ensureArrays(n)) {
        state.SkipWithError("cannot allocate the arrays");
        return;
    }
    const TYPE* in = arrays.in;
    TYPE* out = arrays.out;
    PinnedTeam pinned(threads);
    std::vector<uint64_t> sink(static_cast<size_t>(threads + 1) * 8);
    const int ncpus = static_cast<int>(startCpus.size());
    // fresh workers start from the caller's CPUs, as the program's do (the
    // pinned team holds this thread on one), and right after an empty call,
    // as the program's calls follow one another: CPUs left idle while the
    // warm team's threads went to sleep would wake in the timed call alone
    const auto fresh = [&](int64_t elements) {
        runOnCpus(startCpus.data(), ncpus);
        awaitIdleThreads(IDLE_WAIT_MAX_MS);
        freshCall(in, out, 0, threads, sink);
        const double s = freshCall(in, out, elements, threads, sink);
        pinWorker(1, startCpus.data(), ncpus);
        return s;
    };
    const auto passes = [&](int64_t elements) {
#pragma omp parallel num_threads(threads)
        {
            const int id = omp_get_thread_num();
            int64_t first, last;
            chunkBounds(elements, threads, id, &first, &last);
            sink[static_cast<size_t>(id) * 8] = chunkSum(in, first, last);
#pragma omp barrier
            chunkCopy(in, out, first, last, phase2Streams(elements));
        }
    };
    // the team woken by an empty region first, as a persistent team between
    // calls close together is awake
    const auto warm = [&] {
        awaitIdleThreads(IDLE_WAIT_MAX_MS);
        passes(0);
        const int64_t t0 = monotonicNs();
        passes(n);
        return static_cast<double>(monotonicNs() - t0) * 1e-9;
    };
    std::vector<double> freshS, warmS, floorS, termS;
    for (auto _ : state) {
        freshS.push_back(fresh(n));
        benchmark::ClobberMemory();
        warmS.push_back(warm());
        benchmark::ClobberMemory();
        floorS.push_back(fresh(0));
        termS.push_back(freshS.back() - floorS.back() - warmS.back());
    }
    // the fresh workers' copy checked, over an output cleared first (the
    // warm team's copy wrote it last)
    std::fill(out, out + n, TYPE{0});
    fresh(n);
    benchmark::DoNotOptimize(sink.data());
    for (int64_t i = 0; i < n; i++)
        if (out[i] != in[i]) {
            state.SkipWithError("the fresh workers' copy left elements out");
            return;
        }
    state.counters["fresh_us"] = medianOf(freshS) * 1e6;
    state.counters["warm_us"] = medianOf(warmS) * 1e6;
    state.counters["floor_us"] = medianOf(floorS) * 1e6;
    state.counters["fresh_term_us"] = medianOf(termS) * 1e6;
    state.counters["threads"] = threads;
    state.SetBytesProcessed(state.iterations() * n * 24);
}

} // namespace

void registerModelFamilies()
{
    benchmark::RegisterBenchmark("BM_FirstTouch", BM_FirstTouch)->Apply(byThreads);
    benchmark::RegisterBenchmark("BM_FreshBesideWarm", BM_FreshBesideWarm)->Apply(byThreads);
}
