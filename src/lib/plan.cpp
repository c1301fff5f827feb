// How a team runs a call of a given size, from what the machine's caches
// and the CPUs the process may use say.
#include <cstdint>
#include <vector>

#include "detail/caches.h"
#include "detail/cpus.h"
#include "detail/team.h"
#include "detail/tiles.h"

namespace prefixsum::detail {

namespace {

constexpr int64_t LINE_BYTES = 64;

struct Caches {
    int64_t l1;  // level-1 data share of a CPU allowed
    int64_t l2;  // level-2 share of a CPU allowed (SMT siblings halve it)
    int64_t llc; // last-level cache the CPUs allowed reach
};

// Read when the first team is made, never when the library loads: the CPUs
// allowed rarely change, and reading sysfs costs a millisecond.
const Caches& machineCaches()
{
    static const Caches caches = [] {
        Caches c{0, processL2ShareBytes(), processLastLevelCacheBytes()};
        const std::vector<int> cpus = allowedCpuList();
        c.l1 = cacheShareBytes("/sys/devices/system/cpu", 1, cpus.data(),
                               static_cast<int>(cpus.size()));
        return c;
    }();
    return caches;
}

} // namespace

// The working set of a participant beyond the cache is the tiles it holds
// summed, the one it scans and the one it reads ahead: the stores stream,
// so only input stays in cache. Those heldTiles + 2 tiles fill the level-2
// share, so no tile is read twice from memory; the measured value (128 KiB)
// where the share is unknown. Measured at 1e8 elements with a 512 KiB share,
// holding 3 tiles: a quarter of the share within 2 % of the best of L2/1 to
// L2/16, an eighth and below up to 7 % slower on 4 workers (more look-backs
// and loop starts per byte), the whole share 5-15 % slower.
int64_t tileBytesFor(int64_t l2Bytes, int heldTiles)
{
    constexpr int64_t FALLBACK = int64_t{128} << 10;
    constexpr int64_t LEAST = 8 * LINE_BYTES; // below that a tile is all look-back
    if (l2Bytes <= 0)
        return FALLBACK;
    const int held = heldTiles < 1 ? 1 : heldTiles > MAX_HELD_TILES ? MAX_HELD_TILES : heldTiles;
    const int64_t bytes = l2Bytes / (held + 2) & ~(LINE_BYTES - 1);
    return bytes > LEAST ? bytes : LEAST;
}

int64_t tileElementsFor(int64_t l2Bytes)
{
    return tileBytesFor(l2Bytes, DEFAULT_HELD_TILES) / 8;
}

// Each value from the cache it follows where it can be read, the measured
// one where it cannot.
TeamPlan defaultTeamPlan()
{
    const Caches& c = machineCaches();
    TeamPlan p;
    // Measured: a participant pays for itself once it gets about an L1d of
    // input; below it handing it the call costs more than it saves.
    p.workerBytes = c.l1 > 0 ? c.l1 : int64_t{32} << 10;
    // While input and output fit the last-level cache, the second read of
    // two passes comes from cache (the level-2 share while a chunk fits it)
    // and costs less than a look-back per tile: one chunk each, one meeting.
    // Beyond it the second read would come from memory: one pass by tiles,
    // the stores streamed past the cache the output no longer fits.
    p.chainedBytes = c.llc > 0 ? c.llc / 2 : int64_t{4} << 20;
    p.streamBytes = p.chainedBytes;
    p.tilesEach = 0;
    // Measured: holding 1 tile, the workers spent 6 % (4 workers) and 18 %
    // (15) of their time waiting in look-backs at 1e8; holding 3, 0 % and
    // 3 %; 4 ran the same as 3, 6 and 8 no better.
    p.heldTiles = DEFAULT_HELD_TILES;
    p.tileBytes = tileBytesFor(c.l2, p.heldTiles);
    // Measured on the shared machine (load 45 on 15 CPUs), 1e8 elements on
    // 8 and 15 workers: 26-38 ms a call summing after 1024 pauses, 47-67 ms
    // never; 64 pauses no better than 1024.
    p.stealSpins = 1024;
    // Measured on 4 and 15 workers at 1e7 and 1e8 elements, best of 12 and
    // 16 interleaved repetitions: prefetching the next tile and summing it
    // from cache after the scan ran 9-19 % faster than summing it in the
    // scan's loop at 1e7 and within 1 % of it at 1e8 (BM_TeamAhead).
    p.ahead = ReadAhead::Prefetch;
    p.spinNs = 100000;
    return p;
}

// A participant for each workerBytes of input, up to the team; tiles from
// chainedBytes on, as many participants as tiles at most.
TeamChoice teamChoice(const prefixsum_team* team, int64_t n, int64_t elemBytes)
{
    const TeamPlan& plan = team->plan;
    const int64_t bytes = n * elemBytes;
    const int64_t worth = plan.workerBytes > 0 ? bytes / plan.workerBytes : team->workers;
    TeamChoice c{worth < team->workers ? static_cast<int>(worth) : team->workers, 0};
    if (c.participants < 2)
        return TeamChoice{1, 0};
    const int64_t perLine = LINE_BYTES / elemBytes;
    int64_t tile = plan.tileBytes / elemBytes & ~(perLine - 1);
    if (bytes < plan.chainedBytes) {
        if (plan.tilesEach <= 0)
            return c;
        const int64_t want = n / (int64_t{c.participants} * plan.tilesEach);
        const int64_t small = (want + perLine - 1) & ~(perLine - 1);
        tile = small < tile ? small : tile;
    }
    c.tileElements = tile > 0 ? tile : 1;
    const int64_t nTiles = (n + c.tileElements - 1) / c.tileElements;
    if (nTiles < c.participants)
        c.participants = static_cast<int>(nTiles);
    if (c.participants < 2)
        return TeamChoice{1, 0};
    return c;
}


} // namespace prefixsum::detail
