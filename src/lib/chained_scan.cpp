#include "prefixsum/chained_scan.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "prefixsum/caches.h"
#include "prefixsum/contract.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"

// Measured at 1e8 elements with a 512 KiB share: L2/2 to L2/4 within 2 % of
// each other on 4 and 15 workers; L2/1 (the tile scanned and the next one no
// longer both fit) and L2/8, L2/16 (more look-backs per byte) 4-9 % slower.
int64_t chainedTileElementsFor(int64_t l2Bytes)
{
    constexpr int64_t FALLBACK = 16384;
    constexpr int64_t LEAST = 64; // eight lines: below that a tile is all look-back
    if (l2Bytes <= 0)
        return FALLBACK;
    const int64_t elements = l2Bytes / 4 / int64_t{sizeof(TYPE)} & ~int64_t{7};
    return elements > LEAST ? elements : LEAST;
}

int64_t chainedL2Bytes = processL2ShareBytes();
int64_t chainedTileElements = chainedTileElementsFor(chainedL2Bytes);
int64_t chainedMinElements = streamMinElementsFor(processLastLevelCacheBytes());
// Measured at 1e8 elements beside a copy: summing the next tile in the scan's
// loop is as fast as prefetching it alone on 4 and 15 workers and 15 % faster
// on one (0.90 of the copy against 0.78); doing neither, 0.65-0.84.
ChainedAhead chainedAhead = CHAINED_AHEAD_SUM;
// Measured: pinned workers 1-13 % faster at 1e8 on 4 and 15 workers. A tile
// goes to whichever worker takes its ticket, so pinning buys no cache reuse
// across calls; it spreads the workers over the CPUs from their first tile.
bool chainedPinWorkers = true;

namespace {

// The workers need little stack. Small stacks stay in glibc's cache of freed
// stacks (40 MiB; 63 of these fit, five of the default 8 MiB), so a call maps
// no new ones: creating and joining 15 workers measured 0.5-0.7 ms here,
// against 1.0-1.5 ms with the default stacks.
constexpr size_t WORKER_STACK_BYTES = size_t{256} << 10;

// Pauses before a waiting worker yields its CPU. A look-back waits for a
// tile that is being summed, microseconds; with more workers than CPUs the
// one it waits for may need the CPU. 0 to 1024 pauses measured within the
// noise on 4 workers; far longer spins slowed 15 workers by a third while
// other work shared the CPUs.
constexpr int SPINS_BEFORE_YIELD = 256;

enum : uint32_t { EMPTY = 0, AGGREGATE = 1, PREFIX = 2 };

// A tile's status. The flag is stored with release after the field it
// announces, so a worker that acquires AGGREGATE may read aggregate and one
// that acquires PREFIX may read prefix. Two fields, so that publishing the
// prefix never writes what a reader of the aggregate is reading.
struct alignas(32) TileStatus {
    std::atomic<uint32_t> flag;
    uint64_t aggregate;
    uint64_t prefix;
};

// The current call, set by the caller before it starts any worker.
struct Chain {
    const TYPE* in;
    TYPE* out;
    int64_t nElements;
    int64_t tileElements;
    int64_t nTiles;
    bool stream;
    ChainedAhead ahead;
    int nCpus; // 0: the workers are not pinned
    int cpus[MAX_THREADS];
    TileStatus* tiles;
    int64_t capacity; // status words allocated, kept from call to call
    alignas(64) std::atomic<int64_t> ticket; // the next tile to take
};

Chain chain;

void tileBounds(int64_t t, int64_t* first, int64_t* last)
{
    *first = t * chain.tileElements;
    const int64_t end = *first + chain.tileElements;
    *last = end < chain.nElements ? end : chain.nElements;
}

int64_t takeTicket()
{
    return chain.ticket.fetch_add(1, std::memory_order_relaxed);
}

uint32_t awaitFlag(const TileStatus& s)
{
    for (int spins = 0;; spins++) {
        const uint32_t f = s.flag.load(std::memory_order_acquire);
        if (f != EMPTY)
            return f;
        if (spins < SPINS_BEFORE_YIELD)
            _mm_pause();
        else
            sched_yield();
    }
}

// Publishes tile t's sum, adds up the tiles before it back to the nearest
// published prefix, publishes t's own prefix and returns t's offset.
uint64_t lookBack(int64_t t, uint64_t sum)
{
    TileStatus& self = chain.tiles[t];
    uint64_t offset = 0;
    if (t > 0) {
        self.aggregate = sum;
        self.flag.store(AGGREGATE, std::memory_order_release);
        for (int64_t j = t - 1; j >= 0; j--) {
            const TileStatus& before = chain.tiles[j];
            if (awaitFlag(before) == PREFIX) {
                offset += before.prefix;
                break;
            }
            offset += before.aggregate;
        }
    }
    self.prefix = offset + sum;
    self.flag.store(PREFIX, std::memory_order_release);
    return offset;
}

// Takes tiles until none are left. The next ticket is taken before the
// current tile is scanned, so that its tile is read during the scan. Every
// tile below a worker's tickets has been taken by a worker that is running,
// so a look-back never waits on one that was not created.
void runTiles()
{
    int64_t t = takeTicket();
    if (t >= chain.nTiles)
        return;
    int64_t first, last;
    tileBounds(t, &first, &last);
    uint64_t sum = chunkSum(chain.in, first, last);
    for (;;) {
        const uint64_t offset = lookBack(t, sum);
        const int64_t next = takeTicket();
        if (next >= chain.nTiles) {
            chunkScan(chain.in, chain.out, first, last, offset, chain.stream);
            return;
        }
        int64_t nextFirst, nextLast;
        tileBounds(next, &nextFirst, &nextLast);
        switch (chain.ahead) {
        case CHAINED_AHEAD_SUM:
            sum = chunkScanSumAhead(chain.in, chain.out, first, last, offset, chain.stream,
                                    nextFirst, nextLast);
            break;
        case CHAINED_AHEAD_PREFETCH:
            chunkScanPrefetch(chain.in, chain.out, first, last, offset, chain.stream, nextFirst,
                              nextLast);
            sum = chunkSum(chain.in, nextFirst, nextLast);
            break;
        case CHAINED_AHEAD_NONE:
            chunkScan(chain.in, chain.out, first, last, offset, chain.stream);
            sum = chunkSum(chain.in, nextFirst, nextLast);
            break;
        }
        t = next;
        first = nextFirst;
        last = nextLast;
    }
}

void* chainWorker(void* arg)
{
    const auto k = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    if (chain.nCpus > 0)
        pinWorker(k, chain.cpus, chain.nCpus);
    runTiles();
    return nullptr;
}

__attribute__((format(printf, 2, 3))) void reportFailure(int err, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fflush(stdout); // what the report printed so far comes first
    fprintf(stderr, "%s: ", scanMessagePrefix);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, ": %s\n", strerror(err));
    va_end(ap);
}

bool reserveTiles(int64_t n)
{
    if (n <= chain.capacity)
        return true;
    free(chain.tiles);
    chain.capacity = 0;
    chain.tiles = static_cast<TileStatus*>(
        aligned_alloc(alignof(TileStatus), static_cast<size_t>(n) * sizeof(TileStatus)));
    if (chain.tiles == nullptr)
        return false;
    chain.capacity = n;
    return true;
}

// Starts workers 1..nThreads; returns how many started, after the message
// for the first that did not.
int32_t startWorkers(pthread_t* threads, int32_t nThreads)
{
    pthread_attr_t attr;
    const bool small = pthread_attr_init(&attr) == 0;
    if (small) {
        const long least = sysconf(_SC_THREAD_STACK_MIN);
        const size_t bytes = least > 0 && static_cast<size_t>(least) > WORKER_STACK_BYTES
                                 ? static_cast<size_t>(least)
                                 : WORKER_STACK_BYTES;
        pthread_attr_setstacksize(&attr, bytes);
    }
    int32_t started = 0;
    for (int32_t k = 1; k <= nThreads; k++) {
        const int err = pthread_create(&threads[k - 1], small ? &attr : nullptr, chainWorker,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(k)));
        if (err != 0) {
            reportFailure(err, "cannot create worker thread %d of %d", k, nThreads);
            break;
        }
        started++;
    }
    if (small)
        pthread_attr_destroy(&attr);
    return started;
}

} // namespace

void ChainedPrefixSum(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                      int32_t nThreads)
{
    if (nElements < chainedMinElements) {
        ParallelPrefixSumPth(InputVec, OutputVec, nElements, nThreads);
        return;
    }
    const int64_t tile = chainedTileElements > 0 ? chainedTileElements : 1;
    const int64_t nTiles = (nElements + tile - 1) / tile;
    if (!reserveTiles(nTiles)) {
        reportFailure(ENOMEM, "cannot allocate the status words of %ld tiles", nTiles);
        scanFailureExit(EXIT_FAILURE);
        // the exit returned: the two-pass scan needs no status words
        ParallelPrefixSumPth(InputVec, OutputVec, nElements, nThreads);
        return;
    }
    for (int64_t t = 0; t < nTiles; t++)
        chain.tiles[t].flag.store(EMPTY, std::memory_order_relaxed);
    chain.in = InputVec;
    chain.out = OutputVec;
    chain.nElements = nElements;
    chain.tileElements = tile;
    chain.nTiles = nTiles;
    chain.stream = phase2Streams(nElements);
    chain.ahead = chainedAhead;
    chain.nCpus = chainedPinWorkers ? allowedCpus(chain.cpus, MAX_THREADS) : 0;
    chain.ticket.store(0, std::memory_order_relaxed);

    pthread_t threads[MAX_THREADS];
    const int32_t started = startWorkers(threads, nThreads);
    // A worker is missing: the caller takes the tiles that are left, so
    // that the output is complete even when none could be started.
    if (started < nThreads)
        runTiles();
    for (int32_t k = 0; k < started; k++)
        pthread_join(threads[k], nullptr);
    if (started < nThreads)
        scanFailureExit(EXIT_FAILURE);
}
