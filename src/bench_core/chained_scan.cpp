#include "prefixsum/chained_scan.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "prefixsum/caches.h"
#include "prefixsum/contract.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"
#include "scan_internal.h"

int64_t chainedTileElementsFor(int64_t l2Bytes)
{
    return prefixsum::detail::tileElementsFor(l2Bytes);
}

int64_t chainedL2Bytes = processL2ShareBytes();
int64_t chainedTileElements = chainedTileElementsFor(chainedL2Bytes);
int64_t chainedMinElements = streamMinElementsFor(processLastLevelCacheBytes());
// Measured at 1e8 elements beside a copy by tiles: summing the next tile in
// the scan's loop ran at 0.99 of the copy on one worker, against 0.86
// prefetching it alone and 0.70 doing neither; 6 % ahead of prefetching on 4
// workers, the same on 15.
ChainedAhead chainedAhead = CHAINED_AHEAD_SUM;
// Measured: pinned workers 7 % faster at 1e8 on 1 and 4 workers, the same
// on 15. A tile goes to whichever worker takes its ticket, so pinning buys no
// cache reuse across calls; it spreads the workers over the CPUs from their
// first tile.
bool chainedPinWorkers = true;
// Measured at 1e8 elements beside a copy by tiles: holding 1 tile, the
// workers spent 6 % (4 workers) and 18 % (15) of their time waiting in
// look-backs and ran at 0.85 of the copy; holding 3, 0 % and 3 %, at
// 0.95-1.00 and 0.90-0.96. 4 ran the same as 3; 6 and 8 no better.
int chainedHeldTiles = 3;

chainedPhases_t* chainedPhaseRecord = nullptr;

ChainedSettings chainedSettings()
{
    return {chainedTileElements, chainedMinElements, chainedAhead, chainedPinWorkers,
            chainedHeldTiles};
}

void setChainedSettings(const ChainedSettings& settings)
{
    chainedTileElements = settings.tileElements;
    chainedMinElements = settings.minElements;
    chainedAhead = settings.ahead;
    chainedPinWorkers = settings.pinWorkers;
    chainedHeldTiles = settings.heldTiles;
}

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
    int held; // tiles a worker holds summed before the one it scans
    int nCpus; // 0: the workers are not pinned
    int cpus[MAX_THREADS];
    bool timed; // the workers stamp their phases
    TileStatus* tiles;
    int64_t capacity; // status words allocated, kept from call to call
    alignas(64) std::atomic<int64_t> ticket; // the next tile to take
};

Chain chain;

// What each worker of a timed call stamps, by worker id, a line each.
struct alignas(64) WorkerStamps {
    int64_t started, firstScan, finished, waitNs;
};
WorkerStamps workerStamps[MAX_THREADS];

// One chained call at a time: chain and its status words are process-wide.
std::mutex chainedCall;

// Rejects settings the call cannot run with (the message, then
// scanFailureExit); false if it did.
bool chainedSettingsValid()
{
    if (chainedTileElements < 1)
        return rejectScanCall("cannot scan with tiles of %ld elements, fewer than 1",
                              chainedTileElements);
    if (chainedHeldTiles < 1 || chainedHeldTiles > MAX_HELD_TILES)
        return rejectScanCall("cannot scan holding %d tiles, not 1 to %d", chainedHeldTiles,
                              MAX_HELD_TILES);
    if (chainedAhead != CHAINED_AHEAD_NONE && chainedAhead != CHAINED_AHEAD_PREFETCH &&
        chainedAhead != CHAINED_AHEAD_SUM)
        return rejectScanCall("cannot scan reading ahead by mode %d, not %d to %d",
                              static_cast<int>(chainedAhead), CHAINED_AHEAD_NONE,
                              CHAINED_AHEAD_SUM);
    return true;
}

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

template <bool TIMED> uint32_t awaitFlag(const TileStatus& s, WorkerStamps* stamps)
{
    if (TIMED) {
        const uint32_t f = s.flag.load(std::memory_order_acquire);
        if (f != EMPTY)
            return f;
        const int64_t from = phaseClockNs();
        const uint32_t g = awaitFlag<false>(s, nullptr);
        stamps->waitNs += phaseClockNs() - from;
        return g;
    }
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

// Publishes tile t's sum: as its prefix for the first tile, as its aggregate
// for the others.
void publishSum(int64_t t, uint64_t sum)
{
    TileStatus& self = chain.tiles[t];
    if (t == 0) {
        self.prefix = sum;
        self.flag.store(PREFIX, std::memory_order_release);
    } else {
        self.aggregate = sum;
        self.flag.store(AGGREGATE, std::memory_order_release);
    }
}

// Adds up the tiles before t back to the nearest published prefix, publishes
// t's own prefix and returns t's offset. t's sum is published already.
template <bool TIMED> uint64_t lookBack(int64_t t, uint64_t sum, WorkerStamps* stamps)
{
    if (t == 0)
        return 0;
    uint64_t offset = 0;
    for (int64_t j = t - 1; j >= 0; j--) {
        const TileStatus& before = chain.tiles[j];
        if (awaitFlag<TIMED>(before, stamps) == PREFIX) {
            offset += before.prefix;
            break;
        }
        offset += before.aggregate;
    }
    TileStatus& self = chain.tiles[t];
    self.prefix = offset + sum;
    self.flag.store(PREFIX, std::memory_order_release);
    return offset;
}

struct Held {
    int64_t tile;
    uint64_t sum;
};

// Scans tile `held` from `offset` while it reads tile `ahead` (none if
// negative) as chain.ahead says; returns the sum of `ahead`.
uint64_t scanReading(const Held& held, uint64_t offset, int64_t ahead)
{
    int64_t first, last;
    tileBounds(held.tile, &first, &last);
    if (ahead < 0) {
        chunkScan(chain.in, chain.out, first, last, offset, chain.stream);
        return 0;
    }
    int64_t aheadFirst, aheadLast;
    tileBounds(ahead, &aheadFirst, &aheadLast);
    switch (chain.ahead) {
    case CHAINED_AHEAD_SUM:
        return chunkScanSumAhead(chain.in, chain.out, first, last, offset, chain.stream,
                                 aheadFirst, aheadLast);
    case CHAINED_AHEAD_PREFETCH:
        chunkScanPrefetch(chain.in, chain.out, first, last, offset, chain.stream, aheadFirst,
                          aheadLast);
        break;
    case CHAINED_AHEAD_NONE:
        chunkScan(chain.in, chain.out, first, last, offset, chain.stream);
        break;
    }
    return chunkSum(chain.in, aheadFirst, aheadLast);
}

// Takes tiles until none are left. A worker holds chain.held tiles summed
// (their sums published) and scans the oldest, so that a look-back waits
// only on tiles taken that many rounds earlier, whose sums are out by then;
// the ticket it takes for each scan is read during that scan. Every tile
// below a worker's tickets has been taken by a worker that is running, so a
// look-back never waits on one that was not created.
template <bool TIMED> void runTiles(WorkerStamps* stamps)
{
    const int depth = chain.held;
    Held ring[MAX_HELD_TILES];
    int head = 0, held = 0;
    bool more = true;
    while (held < depth) {
        const int64_t t = takeTicket();
        if (t >= chain.nTiles) {
            more = false;
            break;
        }
        int64_t first, last;
        tileBounds(t, &first, &last);
        ring[held] = Held{t, chunkSum(chain.in, first, last)};
        publishSum(t, ring[held].sum);
        held++;
    }
    if (TIMED)
        stamps->firstScan = phaseClockNs();
    while (held > 0) {
        const Held cur = ring[head];
        const uint64_t offset = lookBack<TIMED>(cur.tile, cur.sum, stamps);
        int64_t ahead = -1;
        if (more) {
            ahead = takeTicket();
            if (ahead >= chain.nTiles) {
                ahead = -1;
                more = false;
            }
        }
        const uint64_t aheadSum = scanReading(cur, offset, ahead);
        head = (head + 1) % depth;
        held--;
        if (ahead >= 0) {
            publishSum(ahead, aheadSum);
            ring[(head + held) % depth] = Held{ahead, aheadSum};
            held++;
        }
    }
}

void* chainWorker(void* arg)
{
    const auto k = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    if (!chain.timed) {
        if (chain.nCpus > 0)
            pinWorker(k, chain.cpus, chain.nCpus);
        runTiles<false>(nullptr);
        return nullptr;
    }
    WorkerStamps* stamps = &workerStamps[k];
    stamps->started = phaseClockNs();
    stamps->waitNs = 0;
    if (chain.nCpus > 0)
        pinWorker(k, chain.cpus, chain.nCpus);
    runTiles<true>(stamps);
    stamps->finished = phaseClockNs();
    return nullptr;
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
            reportScanFailure(err, "cannot create worker thread %d of %d", k, nThreads);
            break;
        }
        started++;
    }
    if (small)
        pthread_attr_destroy(&attr);
    return started;
}

// The call's record from its workers' stamps, once they are joined.
void recordPhases(chainedPhases_t* r, int32_t started)
{
    r->created = r->finished = r->start;
    r->firstTileNs = r->waitNs = r->streamNs = 0;
    r->workers = started;
    for (int32_t k = 1; k <= started; k++) {
        const WorkerStamps& w = workerStamps[k];
        r->created = w.started > r->created ? w.started : r->created;
        r->finished = w.finished > r->finished ? w.finished : r->finished;
        r->firstTileNs += w.firstScan - w.started;
        r->waitNs += w.waitNs;
        r->streamNs += w.finished - w.firstScan - w.waitNs;
    }
}

} // namespace

void ChainedPrefixSum(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                      int32_t nThreads)
{
    if (!scanCallValid(InputVec, OutputVec, nElements, nThreads) || !chainedSettingsValid())
        return;
    chainedPhases_t* const phases = chainedPhaseRecord;
    if (phases != nullptr) {
        *phases = chainedPhases_t{};
        phases->start = phaseClockNs();
    }
    if (nElements < chainedMinElements) {
        ParallelPrefixSumPth(InputVec, OutputVec, nElements, nThreads);
        if (phases != nullptr) // no workers of its own: the whole call is the two-pass scan's
            phases->created = phases->finished = phases->end = phaseClockNs();
        return;
    }
    const std::lock_guard<std::mutex> oneCall(chainedCall);
    const int64_t tile = chainedTileElements;
    // no overflow for a tile near INT64_MAX: that is one tile
    const int64_t nTiles = nElements / tile + (nElements % tile != 0 ? 1 : 0);
    if (!reserveTiles(nTiles)) {
        reportScanFailure(ENOMEM, "cannot allocate the status words of %ld tiles", nTiles);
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
    chain.held = chainedHeldTiles;
    chain.nCpus = chainedPinWorkers ? allowedCpus(chain.cpus, MAX_THREADS) : 0;
    chain.ticket.store(0, std::memory_order_relaxed);
    chain.timed = phases != nullptr;

    pthread_t threads[MAX_THREADS];
    const int32_t started = startWorkers(threads, nThreads);
    // A worker is missing: the caller takes the tiles that are left, so
    // that the output is complete even when none could be started.
    if (started < nThreads)
        runTiles<false>(nullptr);
    for (int32_t k = 0; k < started; k++)
        pthread_join(threads[k], nullptr);
    if (phases != nullptr) {
        phases->end = phaseClockNs();
        recordPhases(phases, started);
    }
    if (started < nThreads)
        scanFailureExit(EXIT_FAILURE);
}
