// The tile scan: one pass over tiles taken by ticket, each tile's offset
// found by decoupled look-back over the status words of the tiles before
// it. The one engine behind the team's calls by tiles and the single-pass
// scan on threads created for its call; either runs runTiles on every
// participant of a call.
#pragma once

#include <emmintrin.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "detail/clock.h"
#include "detail/scan_kernels.h"
#include "detail/tiles.h"

namespace prefixsum::detail {

// A tile's status: epoch << 2 | state, so that the words of older calls
// read as empty and need no clearing. The flag is stored with release after
// the field it announces; two fields, so that publishing the prefix never
// writes what a reader of the aggregate reads (the aggregate stays valid
// once the prefix is out).
enum : uint64_t { TILE_EMPTY = 0, TILE_AGGREGATE = 1, TILE_PREFIX = 2 };

struct alignas(32) TileWord {
    std::atomic<uint64_t> flag;
    uint64_t aggregate;
    uint64_t prefix;
};

// The status words of one caller's calls, kept from call to call, and the
// epoch of its last call.
struct TileBoard {
    TileWord* words;
    int64_t capacity;
    uint64_t epoch;
};

// Ensures n words (zeroed when new: epoch 0, older than every call); false,
// the board as it was, if they cannot be had.
bool reserveTileWords(TileBoard* board, int64_t n);
void releaseTileWords(TileBoard* board);

// What a participant does with its next tile while it scans the current one.
enum class ReadAhead {
    None,     // nothing: it sums the next tile afterwards, from memory
    Prefetch, // prefetches it, then sums it from cache
    Sum,      // prefetches and sums it in the scan's loop
};

// One call by tiles. Integers are added as the unsigned type of their width,
// floats as themselves.
template <typename U> struct TileJob {
    const U* in;
    U* out;
    int64_t n;
    U init;             // added to every output (the carry into tile 0)
    int64_t tileElements;
    int64_t nTiles;
    const ScanKernels<U>* kernels;
    TileWord* words;
    std::atomic<int64_t>* ticket;    // the next tile to take, 0 at the start
    std::atomic<int64_t>* tilesDone; // tiles scanned (null: not counted)
    uint64_t epoch;
    int held;         // tiles held summed before the one scanned, 1 to MAX_HELD_TILES
    int stealSpins;   // pauses a look-back waits before it sums a silent tile itself (-1: never)
    ReadAhead ahead;
    bool exclusive;
    bool stream;      // stores bypass the cache
    bool ordered;     // offsets added in tile order (floats: the same bits every call)
};

// What a participant of a timed call stamps, on phaseClockNs(): from its
// first ticket to its first scan, and its waits in look-backs.
struct alignas(64) TileStamps {
    int64_t started, firstScan, finished, waitNs;
};

// Pauses before a waiting participant yields its CPU. A look-back waits for
// a tile that is being summed, microseconds; with more participants than
// CPUs the one it waits for may need the CPU. 0 to 1024 pauses measured
// within the noise on 4 workers; far longer spins slowed 15 workers by a
// third while other work shared the CPUs.
constexpr int SPINS_BEFORE_YIELD = 256;

inline void pauseOrYield(int spins)
{
    if (spins < SPINS_BEFORE_YIELD)
        _mm_pause();
    else
        sched_yield();
}

template <typename U> inline uint64_t toBits(U v)
{
    uint64_t b = 0;
    memcpy(&b, &v, sizeof v);
    return b;
}

template <typename U> inline U fromBits(uint64_t b)
{
    U v;
    memcpy(&v, &b, sizeof v);
    return v;
}

namespace tiles {

template <typename U> void bounds(const TileJob<U>& job, int64_t t, int64_t* first, int64_t* last)
{
    *first = t * job.tileElements;
    const int64_t end = *first + job.tileElements;
    *last = end < job.n ? end : job.n;
}

template <typename U> U sumOf(const TileJob<U>& job, int64_t t)
{
    int64_t first, last;
    bounds(job, t, &first, &last);
    return job.kernels->sum(job.in + first, last - first);
}

inline void publish(TileWord& w, uint64_t epoch, uint64_t state, uint64_t bits)
{
    if (state == TILE_PREFIX)
        w.prefix = bits;
    else
        w.aggregate = bits;
    w.flag.store(epoch << 2 | state, std::memory_order_release);
}

// The state of a tile once its sum or prefix is out; TILE_EMPTY after giveUp
// pauses (never when giveUp < 0).
template <bool TIMED>
uint64_t await(const TileWord& w, uint64_t epoch, int giveUp, TileStamps* stamps)
{
    uint64_t f = w.flag.load(std::memory_order_acquire);
    if (f >> 2 == epoch && (f & 3) != TILE_EMPTY)
        return f & 3;
    const int64_t from = TIMED ? phaseClockNs() : 0;
    uint64_t state = TILE_EMPTY;
    for (int spins = 0;; spins++) {
        if (giveUp >= 0 && spins >= giveUp)
            break;
        pauseOrYield(spins);
        f = w.flag.load(std::memory_order_acquire);
        if (f >> 2 == epoch && (f & 3) != TILE_EMPTY) {
            state = f & 3;
            break;
        }
    }
    if (TIMED)
        stamps->waitNs += phaseClockNs() - from;
    return state;
}

// Tile t's sum as soon as it is known: the first tile's as its prefix (from
// init), the others' as their aggregates.
template <typename U> void publishSum(const TileJob<U>& job, int64_t t, U sum)
{
    if (t == 0)
        publish(job.words[0], job.epoch, TILE_PREFIX, toBits<U>(job.init + sum));
    else
        publish(job.words[t], job.epoch, TILE_AGGREGATE, toBits(sum));
}

// Tile j's sum, read from its word or, after job.stealSpins pauses without
// it (its taker has lost its CPU, or not reached it yet), from the input,
// which nobody writes while its sum is not out: one taker off its CPU holds
// up no look-back behind it. Not in place: there its taker writes the input
// once its sum is out, which this read would race. Sets *prefix if the word
// holds the tile's prefix.
template <typename U, bool TIMED>
U aggregateOf(const TileJob<U>& job, int64_t j, bool* isPrefix, U* prefix, TileStamps* stamps)
{
    const int giveUp = job.in != job.out ? job.stealSpins : -1;
    const TileWord& w = job.words[j];
    const uint64_t state = await<TIMED>(w, job.epoch, giveUp, stamps);
    *isPrefix = state == TILE_PREFIX;
    if (state == TILE_PREFIX)
        *prefix = fromBits<U>(w.prefix);
    if (state == TILE_AGGREGATE || (state == TILE_PREFIX && j > 0))
        return fromBits<U>(w.aggregate);
    if (state == TILE_PREFIX)
        return U{}; // tile 0 publishes its prefix alone; the caller stops there
    return sumOf(job, j);
}

// Tile t's offset: init and the tiles before it, back to the nearest
// published prefix; publishes t's own prefix. In any order for integers,
// which wrap. Ordered, the offset is that prefix plus the aggregates after
// it added from left to right: every prefix is then the same left fold
// init + a0 + a1 + ... whichever prefix a look-back stops at, so a float
// scan gives the same bits whatever the timing.
template <typename U, bool TIMED>
U lookBack(const TileJob<U>& job, int64_t t, U sum, TileStamps* stamps)
{
    if (t == 0)
        return job.init; // published with its sum
    U offset{};
    int64_t j = t - 1;
    for (;; j--) {
        bool isPrefix = false;
        U prefix{};
        const U a = aggregateOf<U, TIMED>(job, j, &isPrefix, &prefix, stamps);
        if (isPrefix) {
            offset = job.ordered ? prefix : prefix + offset;
            break;
        }
        if (!job.ordered)
            offset = a + offset;
        if (j == 0) { // not reached: tile 0's word is a prefix once out
            offset = job.ordered ? job.init + a : job.init + offset;
            break;
        }
    }
    if (job.ordered)
        for (int64_t k = j + 1; k < t; k++) {
            bool isPrefix = false;
            U prefix{};
            offset = offset + aggregateOf<U, TIMED>(job, k, &isPrefix, &prefix, stamps);
        }
    publish(job.words[t], job.epoch, TILE_PREFIX, toBits<U>(offset + sum));
    return offset;
}

struct Held {
    int64_t tile;
    uint64_t sum;
};

// Scans tile `cur` from offset while it reads tile `ahead` (none if
// negative) as job.ahead says; returns the sum of `ahead`.
template <typename U> U scanReading(const TileJob<U>& job, int64_t cur, U offset, int64_t ahead)
{
    const ScanKernels<U>& k = *job.kernels;
    const int x = job.exclusive ? 1 : 0;
    int64_t first, last;
    bounds(job, cur, &first, &last);
    if (ahead < 0) {
        k.scan[x](job.in + first, job.out + first, last - first, offset, job.stream);
        return U{};
    }
    int64_t aFirst, aLast;
    bounds(job, ahead, &aFirst, &aLast);
    switch (job.ahead) {
    case ReadAhead::Sum: {
        U aheadSum{};
        k.scanSumAhead[x](job.in + first, job.out + first, last - first, offset, job.stream,
                          job.in + aFirst, aLast - aFirst, &aheadSum);
        return aheadSum;
    }
    case ReadAhead::Prefetch:
        k.scanPrefetch[x](job.in + first, job.out + first, last - first, offset, job.stream,
                          job.in + aFirst, aLast - aFirst);
        break;
    case ReadAhead::None:
        k.scan[x](job.in + first, job.out + first, last - first, offset, job.stream);
        break;
    }
    return k.sum(job.in + aFirst, aLast - aFirst);
}

} // namespace tiles

// A participant's share of a call: it takes tiles until none are left. It
// holds job.held tiles summed (their sums published) and scans the oldest,
// so that a look-back waits only on tiles taken that many rounds earlier,
// whose sums are out by then; the ticket it takes for each scan is read
// during that scan. Every tile below a participant's tickets has been taken
// by one that is running, so a look-back never waits on one that was not
// made. With stamps (TIMED) it notes its first scan and its waits.
template <typename U, bool TIMED> void runTiles(const TileJob<U>& job, TileStamps* stamps)
{
    auto take = [&job] { return job.ticket->fetch_add(1, std::memory_order_relaxed); };
    const int depth = job.held;
    tiles::Held ring[MAX_HELD_TILES];
    int head = 0, held = 0;
    bool more = true;
    while (held < depth) {
        const int64_t t = take();
        if (t >= job.nTiles) {
            more = false;
            break;
        }
        const U s = tiles::sumOf(job, t);
        ring[held] = tiles::Held{t, toBits(s)};
        tiles::publishSum(job, t, s);
        held++;
    }
    if (TIMED)
        stamps->firstScan = phaseClockNs();
    while (held > 0) {
        const tiles::Held cur = ring[head];
        const U offset = tiles::lookBack<U, TIMED>(job, cur.tile, fromBits<U>(cur.sum), stamps);
        int64_t ahead = -1;
        if (more) {
            ahead = take();
            if (ahead >= job.nTiles) {
                ahead = -1;
                more = false;
            }
        }
        const U aheadSum = tiles::scanReading(job, cur.tile, offset, ahead);
        // the tile's output is complete (streamed stores fenced)
        if (job.tilesDone != nullptr)
            job.tilesDone->fetch_add(1, std::memory_order_release);
        head = (head + 1) % depth;
        held--;
        if (ahead >= 0) {
            tiles::publishSum(job, ahead, aheadSum);
            ring[(head + held) % depth] = tiles::Held{ahead, toBits(aheadSum)};
            held++;
        }
    }
}

// A call with one participant: it would take every tile in order, so each
// tile's offset is the carry out of the one before and no tile needs its sum
// first. One scan of the whole range reads each element once, where tiles
// read it twice (to sum, then from cache to scan). Publishes the total as the
// last tile's prefix, as runTiles leaves it.
template <typename U> void runAlone(const TileJob<U>& job)
{
    const U total = job.kernels->scan[job.exclusive ? 1 : 0](job.in, job.out, job.n, job.init,
                                                              job.stream);
    if (job.nTiles > 0)
        tiles::publish(job.words[job.nTiles - 1], job.epoch, TILE_PREFIX, toBits(total));
    if (job.tilesDone != nullptr)
        job.tilesDone->fetch_add(job.nTiles, std::memory_order_release);
}

// The carry out of a finished call: init and every element.
template <typename U> U tilesTotal(const TileJob<U>& job)
{
    return fromBits<U>(job.words[job.nTiles - 1].prefix);
}

// The tile scan on nThreads threads made for the call and joined before it
// returns. The caller makes worker 1; worker k makes workers 2k and 2k + 1
// before it takes tiles, so creation is off the critical path after about
// log2(nThreads) steps; one worker alone scans the whole range (runAlone).
// Worker k (1..nThreads) runs on the k-th of the nCpus
// listed CPUs (wrapping) when nCpus > 0, and stamps stamps[k] if stamps is
// not null (a worker not made leaves its record zero). If a thread cannot be
// made the caller takes every tile left once the others are joined, so that
// the output is complete even with none; the result names the least worker
// that could not be made, and why.
struct FreshThreads {
    int started;   // workers made
    int failedAt;  // 0, or the number (1..) of the first that could not be
    int err;       // its error
    bool stacksRefused; // a worker could not run on the stacks given, and ran on the library's
};

// Stacks for the workers of calls on fresh threads, kept from call to call
// by one caller, each above a guard page. A thread on a stack of its own
// neither maps one when it is made nor hands the stack's pages back when it
// ends, which flushes the TLB of every CPU the process runs on and makes
// the next call's workers fault their stacks in again.
struct WorkerStacks {
    char* base;        // capacity stacks, each a guard page and then stackBytes
    size_t stackBytes; // 0 until the first reserve
    int capacity;
};

// Ensures n stacks; false, the stacks as they were, if they cannot be had.
bool reserveWorkerStacks(WorkerStacks* stacks, int n);
void releaseWorkerStacks(WorkerStacks* stacks);

// stacks: worker k runs on stack k - 1 when it holds nThreads of them;
// otherwise (null, or too few) on stacks the thread library makes.
template <typename U>
FreshThreads runTilesOnFreshThreads(const TileJob<U>& job, int nThreads, const int* cpus,
                                    int nCpus, TileStamps* stamps,
                                    const WorkerStacks* stacks = nullptr);

extern template FreshThreads runTilesOnFreshThreads<uint64_t>(const TileJob<uint64_t>&, int,
                                                              const int*, int, TileStamps*,
                                                              const WorkerStacks*);

} // namespace prefixsum::detail
