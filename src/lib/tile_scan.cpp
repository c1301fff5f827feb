#include "detail/tile_scan.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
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

// The workers need little stack. Small stacks stay in glibc's cache of freed
// stacks (40 MiB; 63 of these fit, five of the default 8 MiB), so a call maps
// no new ones: creating and joining 15 workers measured 0.5-0.7 ms here,
// against 1.0-1.5 ms with the default stacks.
constexpr size_t WORKER_STACK_BYTES = size_t{256} << 10;

template <typename U> struct FreshWorker {
    const TileJob<U>* job;
    int k;
    const int* cpus;
    int nCpus;
    TileStamps* stamps; // null: untimed
};

template <typename U> void* freshWorker(void* arg)
{
    const auto* w = static_cast<const FreshWorker<U>*>(arg);
    if (w->stamps == nullptr) {
        if (w->nCpus > 0)
            pinWorker(w->k, w->cpus, w->nCpus);
        runTiles<U, false>(*w->job, nullptr);
        return nullptr;
    }
    w->stamps->started = phaseClockNs();
    w->stamps->waitNs = 0;
    if (w->nCpus > 0)
        pinWorker(w->k, w->cpus, w->nCpus);
    runTiles<U, true>(*w->job, w->stamps);
    w->stamps->finished = phaseClockNs();
    return nullptr;
}

} // namespace

template <typename U>
FreshThreads runTilesOnFreshThreads(const TileJob<U>& job, int nThreads, const int* cpus,
                                    int nCpus, TileStamps* stamps)
{
    FreshThreads r{0, 0, 0};
    auto* threads = static_cast<pthread_t*>(malloc(sizeof(pthread_t) * static_cast<size_t>(nThreads > 0 ? nThreads : 1)));
    auto* args = static_cast<FreshWorker<U>*>(malloc(sizeof(FreshWorker<U>) * static_cast<size_t>(nThreads > 0 ? nThreads : 1)));
    if (threads == nullptr || args == nullptr) {
        r.failedAt = nThreads > 0 ? 1 : 0;
        r.err = ENOMEM;
    }
    pthread_attr_t attr;
    const bool small = r.failedAt == 0 && pthread_attr_init(&attr) == 0;
    if (small) {
        const long least = sysconf(_SC_THREAD_STACK_MIN);
        const size_t bytes = least > 0 && static_cast<size_t>(least) > WORKER_STACK_BYTES
                                 ? static_cast<size_t>(least)
                                 : WORKER_STACK_BYTES;
        pthread_attr_setstacksize(&attr, bytes);
    }
    for (int k = 1; r.failedAt == 0 && k <= nThreads; k++) {
        args[k - 1] = FreshWorker<U>{&job, k, cpus, nCpus, stamps != nullptr ? &stamps[k] : nullptr};
        const int err = pthread_create(&threads[k - 1], small ? &attr : nullptr, freshWorker<U>,
                                       &args[k - 1]);
        if (err != 0) {
            r.failedAt = k;
            r.err = err;
            break;
        }
        r.started++;
    }
    if (small)
        pthread_attr_destroy(&attr);
    // A worker is missing: the caller takes the tiles that are left, so
    // that the output is complete even when none could be made.
    if (r.failedAt != 0 || nThreads < 1)
        runTiles<U, false>(job, nullptr);
    for (int k = 0; k < r.started; k++)
        pthread_join(threads[k], nullptr);
    free(threads);
    free(args);
    return r;
}

template FreshThreads runTilesOnFreshThreads<uint64_t>(const TileJob<uint64_t>&, int, const int*,
                                                       int, TileStamps*);

} // namespace prefixsum::detail
