#include "prefixsum/chained_scan.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "detail/scan_kernels.h"
#include "detail/tile_scan.h"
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
int64_t chainedMinElementsFor(int64_t l2Bytes)
{
    return l2Bytes > 0 ? l2Bytes / int64_t{sizeof(TYPE)} : FALLBACK_STREAM_MIN_ELEMENTS / 4;
}

int64_t chainedMinElements = chainedMinElementsFor(chainedL2Bytes);
int32_t chainedCutOverThreads = 1;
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
int chainedHeldTiles = prefixsum::detail::DEFAULT_HELD_TILES;

// Measured on the shared machine (load 45 on 15 CPUs), 1e8 elements on 8 and
// 15 workers of a team: 26-38 ms a call summing after 1024 pauses, 47-67 ms
// never; 64 pauses no better than 1024.
int chainedStealSpins = 1024;

chainedPhases_t* chainedPhaseRecord = nullptr;

using namespace prefixsum::detail;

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

// The tiles' status words, kept from call to call, one call at a time.
TileBoard board;
WorkerStacks stacks;
bool stacksRefused = false;
std::mutex chainedCall;

// What each worker of a timed call stamps, by worker id, a line each.
TileStamps workerStamps[MAX_THREADS];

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

ReadAhead readAheadOf(ChainedAhead a)
{
    return a == CHAINED_AHEAD_SUM        ? ReadAhead::Sum
           : a == CHAINED_AHEAD_PREFETCH ? ReadAhead::Prefetch
                                         : ReadAhead::None;
}

// The call's record from its workers' stamps, once they are joined.
void recordPhases(chainedPhases_t* r, int32_t nThreads, int32_t started)
{
    r->created = r->finished = r->start;
    r->firstTileNs = r->waitNs = r->streamNs = 0;
    r->workers = started;
    for (int32_t k = 1; k <= nThreads; k++) {
        const TileStamps& w = workerStamps[k];
        if (w.started == 0)
            continue; // not made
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
    if (nElements < chainedMinElements && nThreads <= chainedCutOverThreads) {
        ParallelPrefixSumPth(InputVec, OutputVec, nElements, nThreads);
        if (phases != nullptr) // no workers of its own: the whole call is the two-pass scan's
            phases->created = phases->finished = phases->end = phaseClockNs();
        return;
    }
    const std::lock_guard<std::mutex> oneCall(chainedCall);
    const int64_t tile = chainedTileElements;
    // no overflow for a tile near INT64_MAX: that is one tile
    const int64_t nTiles = nElements / tile + (nElements % tile != 0 ? 1 : 0);
    if (!reserveTileWords(&board, nTiles)) {
        reportScanFailure(ENOMEM, "cannot allocate the status words of %ld tiles", nTiles);
        scanFailureExit(EXIT_FAILURE);
        // the exit returned: the two-pass scan needs no status words
        ParallelPrefixSumPth(InputVec, OutputVec, nElements, nThreads);
        return;
    }
    // without them the workers run on the thread library's stacks
    if (!stacksRefused)
        reserveWorkerStacks(&stacks, nThreads);
    int cpus[MAX_THREADS];
    const int nCpus = chainedPinWorkers ? allowedCpus(cpus, MAX_THREADS) : 0;
    std::atomic<int64_t> ticket{0};
    // 64-bit words wrap alike signed and unsigned
    const TileJob<uint64_t> job{reinterpret_cast<const uint64_t*>(InputVec),
                                reinterpret_cast<uint64_t*>(OutputVec),
                                nElements,
                                0,
                                tile,
                                nTiles,
                                &bestScanKernels<uint64_t>(),
                                board.words,
                                &ticket,
                                nullptr,
                                ++board.epoch,
                                chainedHeldTiles,
                                chainedStealSpins,
                                readAheadOf(chainedAhead),
                                false,
                                phase2Streams(nElements),
                                false};
    const FreshThreads run = runTilesOnFreshThreads(job, nThreads, cpus, nCpus > MAX_THREADS ? MAX_THREADS : nCpus,
                                                    phases != nullptr ? workerStamps : nullptr,
                                                    stacksRefused ? nullptr : &stacks);
    if (run.stacksRefused) { // this runtime's threads need more than they hold
        stacksRefused = true;
        releaseWorkerStacks(&stacks);
    }
    if (run.failedAt != 0)
        reportScanFailure(run.err, "cannot create worker thread %d of %d", run.failedAt, nThreads);
    if (phases != nullptr) {
        phases->end = phaseClockNs();
        recordPhases(phases, nThreads, run.started);
    }
    if (run.failedAt != 0)
        scanFailureExit(EXIT_FAILURE);
}
