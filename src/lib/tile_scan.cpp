#include "detail/tile_scan.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>

#include "detail/cpus.h"

namespace prefixsum::detail {

bool reserveTileWords(TileBoard* board, int64_t n)
{
    if (n <= board->capacity)
        return true;
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(TileWord))
        return false;
    void* p = nullptr;
    const size_t bytes = static_cast<size_t>(n) * sizeof(TileWord);
    if (posix_memalign(&p, 64, bytes > 0 ? bytes : 1) != 0)
        return false;
    memset(p, 0, bytes);
    free(board->words);
    board->words = static_cast<TileWord*>(p);
    board->capacity = n;
    return true;
}

void releaseTileWords(TileBoard* board)
{
    free(board->words);
    board->words = nullptr;
    board->capacity = 0;
}

namespace {

size_t pageBytes()
{
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// A sanitizer's runtime keeps a large static TLS on each thread's stack and
// warns of stacks it finds too small: under one, the workers take the
// thread library's stacks.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool OWN_STACKS = false;
#else
constexpr bool OWN_STACKS = true;
#endif

// The workers need little stack. Small stacks stay in glibc's cache of freed
// stacks (40 MiB; 63 of these fit, five of the default 8 MiB), so a call maps
// no new ones: creating and joining 15 workers measured 0.5-0.7 ms here,
// against 1.0-1.5 ms with the default stacks.
constexpr size_t WORKER_STACK_BYTES = size_t{256} << 10;

size_t workerStackBytes()
{
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    const size_t page = pageBytes();
    const size_t bytes = least > 0 && static_cast<size_t>(least) > WORKER_STACK_BYTES
                             ? static_cast<size_t>(least)
                             : WORKER_STACK_BYTES;
    return (bytes + page - 1) / page * page;
}

// From one stack's guard page to the next's.
size_t stackStride(const WorkerStacks& s)
{
    return pageBytes() + s.stackBytes;
}

template <typename U> struct FreshWorker;

template <typename U> struct FreshCall {
    const TileJob<U>* job;
    int nThreads;
    const int* cpus;
    int nCpus;
    TileStamps* stamps; // null: untimed
    size_t stackBytes;    // of the thread library's stacks
    const WorkerStacks* stacks; // null: the thread library's
    pthread_t* threads;   // worker k's at k - 1
    bool* made;           // whether worker k was, at k - 1
    FreshWorker<U>* args; // worker k's at k - 1
    std::atomic<bool> stacksRefused; // a creation on the caller's stacks failed, on the library's not
    std::atomic<int> started;
    std::atomic<int> failedAt; // the least worker that could not be made, 0: none
    std::atomic<int> err;
};

template <typename U> struct FreshWorker {
    FreshCall<U>* call;
    int k;
};

template <typename U> void* freshWorker(void* arg);

// How long a worker out of tiles polls for a child's exit before it sleeps
// in the join. Tiles go by ticket, so the workers run out within a few
// tiles of each other; polling on its own CPU, idle by then, spares the
// call a sleeping thread's wake-up at every level of the tree (about 0.1 ms
// each on a guest), while one that outlasts this is not waited for at a
// CPU's cost.
constexpr int64_t JOIN_POLL_NS = 200000;

void joinSoon(pthread_t t)
{
    const int64_t until = monotonicNs() + JOIN_POLL_NS;
    for (int spins = 0;; spins++) {
        const int err = pthread_tryjoin_np(t, nullptr);
        if (err != EBUSY)
            return;
        if ((spins & 63) == 63 && monotonicNs() >= until)
            break;
        pauseOrYield(spins);
    }
    pthread_join(t, nullptr);
}

// Creates worker k, on its CPU from the start if placed: a thread started
// wherever the scheduler puts it may wait there behind a worker already
// pinned to that CPU until it moves itself (milliseconds at 1e8 elements
// on 15 workers).
template <typename U> int createWorker(FreshCall<U>* call, int k, bool placed, bool ownStack)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return pthread_create(&call->threads[k - 1], nullptr, freshWorker<U>, &call->args[k - 1]);
    if (ownStack) {
        const WorkerStacks& s = *call->stacks;
        pthread_attr_setstack(&attr, s.base + static_cast<size_t>(k - 1) * stackStride(s) + pageBytes(),
                              s.stackBytes);
    } else {
        pthread_attr_setstacksize(&attr, call->stackBytes);
    }
    if (placed)
        placeAtCreation(&attr, k, call->cpus, call->nCpus);
    const int err = pthread_create(&call->threads[k - 1], &attr, freshWorker<U>, &call->args[k - 1]);
    pthread_attr_destroy(&attr);
    return err;
}

// Makes worker k; on failure notes it if it is the least so far.
template <typename U> void makeWorker(FreshCall<U>* call, int k)
{
    FreshWorker<U>* arg = &call->args[k - 1];
    *arg = FreshWorker<U>{call, k};
    const bool ownStack = call->stacks != nullptr && !call->stacksRefused.load();
    int err = createWorker(call, k, call->nCpus > 0, ownStack);
    if (err != 0 && ownStack) {
        // the thread's static TLS lives on its stack: a runtime with a large
        // one (a sanitizer's) refuses ours, the thread library's serve
        err = createWorker(call, k, call->nCpus > 0, false);
        if (err == 0)
            call->stacksRefused.store(true);
    }
    if (err != 0 && call->nCpus > 0) // its CPU may have left the set: unplaced, it pins itself
        err = createWorker(call, k, false, false);
    if (err == 0) {
        call->made[k - 1] = true;
        call->started.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    int least = call->failedAt.load();
    while ((least == 0 || k < least) && !call->failedAt.compare_exchange_weak(least, k)) {
    }
    if (least == 0 || k < least)
        call->err.store(err);
}

// Workers make workers: worker k makes 2k and 2k + 1 before it takes a
// tile, so that the last of n starts after about log2(n) creations instead
// of n, and joins them once it has no tile left. Tiles go by ticket, so a
// worker that starts late, or not at all, holds up nobody.
template <typename U> void* freshWorker(void* arg)
{
    const auto* w = static_cast<const FreshWorker<U>*>(arg);
    FreshCall<U>* call = w->call;
    TileStamps* stamps = call->stamps != nullptr ? &call->stamps[w->k] : nullptr;
    if (stamps != nullptr) {
        stamps->started = phaseClockNs();
        stamps->waitNs = 0;
    }
    for (int c = 2 * w->k; c <= 2 * w->k + 1 && c <= call->nThreads; c++)
        makeWorker(call, c);
    if (call->nCpus > 0)
        pinWorker(w->k, call->cpus, call->nCpus);
    if (call->nThreads == 1) {
        if (stamps != nullptr)
            stamps->firstScan = phaseClockNs();
        runAlone(*call->job);
    } else if (stamps == nullptr) {
        runTiles<U, false>(*call->job, nullptr);
    } else {
        runTiles<U, true>(*call->job, stamps); // stamps its first scan
    }
    if (stamps != nullptr)
        stamps->finished = phaseClockNs();
    for (int c = 2 * w->k; c <= 2 * w->k + 1 && c <= call->nThreads; c++)
        if (call->made[c - 1])
            joinSoon(call->threads[c - 1]);
    return nullptr;
}

} // namespace

bool reserveWorkerStacks(WorkerStacks* stacks, int n)
{
    if (n <= stacks->capacity)
        return true;
    const size_t page = pageBytes();
    const size_t each = page + workerStackBytes();
    if (n < 0 || static_cast<size_t>(n) > SIZE_MAX / each)
        return false;
    void* p = mmap(nullptr, static_cast<size_t>(n) * each, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED)
        return false;
    char* base = static_cast<char*>(p);
    for (int i = 0; i < n; i++)
        if (mprotect(base + static_cast<size_t>(i) * each, page, PROT_NONE) != 0) {
            munmap(p, static_cast<size_t>(n) * each);
            return false;
        }
    releaseWorkerStacks(stacks);
    *stacks = WorkerStacks{base, each - page, n};
    return true;
}

void releaseWorkerStacks(WorkerStacks* stacks)
{
    if (stacks->base != nullptr)
        munmap(stacks->base, static_cast<size_t>(stacks->capacity) * stackStride(*stacks));
    *stacks = WorkerStacks{nullptr, 0, 0};
}

template <typename U>
FreshThreads runTilesOnFreshThreads(const TileJob<U>& job, int nThreads, const int* cpus,
                                    int nCpus, TileStamps* stamps, const WorkerStacks* stacks)
{
    FreshCall<U> call{&job,    nThreads, cpus,    nCpus,   stamps, 0,   nullptr,
                      nullptr, nullptr,  nullptr, {false}, {0},    {0}, {0}};
    const auto n = static_cast<size_t>(nThreads > 0 ? nThreads : 1);
    // one block: the threads, whether each was made, the workers' arguments
    const size_t madeAt = n * sizeof(pthread_t);
    const size_t argsAt = (madeAt + n + alignof(FreshWorker<U>) - 1) & ~(alignof(FreshWorker<U>) - 1);
    void* block = calloc(1, argsAt + n * sizeof(FreshWorker<U>));
    if (stamps != nullptr)
        for (int k = 1; k <= nThreads; k++)
            stamps[k] = TileStamps{};
    call.stackBytes = workerStackBytes();
    if (OWN_STACKS && stacks != nullptr && stacks->capacity >= nThreads)
        call.stacks = stacks;
    if (block == nullptr) {
        call.failedAt = nThreads > 0 ? 1 : 0;
        call.err = ENOMEM;
    } else if (nThreads > 0) {
        char* bytes = static_cast<char*>(block);
        call.threads = reinterpret_cast<pthread_t*>(bytes);
        call.made = reinterpret_cast<bool*>(bytes + madeAt);
        call.args = reinterpret_cast<FreshWorker<U>*>(bytes + argsAt);
        makeWorker(&call, 1);
        if (call.made[0])
            pthread_join(call.threads[0], nullptr);
    }
    // A worker is missing: the caller takes the tiles that are left, so
    // that the output is complete even when none could be made.
    if (call.failedAt.load() != 0 || nThreads < 1)
        runTiles<U, false>(job, nullptr);
    free(block);
    return FreshThreads{call.started.load(), call.failedAt.load(), call.err.load(),
                        call.stacksRefused.load()};
}

template FreshThreads runTilesOnFreshThreads<uint64_t>(const TileJob<uint64_t>&, int, const int*,
                                                       int, TileStamps*, const WorkerStacks*);

} // namespace prefixsum::detail
