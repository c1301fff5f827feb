// Single-pass thread-parallel inclusive prefix sum over chained tiles.
#pragma once

#include <cstdint>

#include "detail/tiles.h"
#include "prefixsum/element_type.h"

// The contract of ParallelPrefixSumPth: OutputVec[i] = InputVec[0] + ... +
// InputVec[i] with two's-complement wrap-around, the input unchanged, for
// 1 <= nThreads < MAX_THREADS workers created by the call and joined before
// it returns. Callers on several threads are served one call at a time:
// the tiles' status words are process-wide. The arguments are checked as
// that scan's are, and so are the settings below (a tile of at least one
// element, 1 to MAX_HELD_TILES held tiles, one of the ChainedAhead modes).
//
// It is the library's tile engine on threads made for the call. The array is
// cut into tiles of chainedTileElements. A worker takes tiles by ticket and
// publishes each one's sum; for the oldest it holds it looks back over the
// tiles before it for its offset, publishes its inclusive prefix and scans it
// from cache while the tile of its next ticket is read (and summed:
// chainedAhead). The caller makes worker 1 and worker k makes 2k and 2k + 1
// before its first tile. Calls below chainedMinElements on at most
// chainedCutOverThreads workers (one) run the two-pass scan instead.
//
// If a worker cannot be created the message goes to stderr as the two-pass
// scan's does (for the least such worker); the workers that exist take the
// tiles, the caller those left once they are joined, so nobody waits on a
// missing worker, and the process ends through scanFailureExit. Should that
// return, the output is complete and right.
void ChainedPrefixSum(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                      int32_t nThreads);

// Where one call's time went, on phaseClockNs(): the call's edges, and each
// worker's own time from its start to its end split three ways, summed over
// the workers. create = created - start, the workers = finished - created,
// join = end - finished add up to the call.
struct chainedPhases_t {
    int64_t start;    // the call began
    int64_t created;  // the last worker had started
    int64_t finished; // the last worker had scanned its last tile
    int64_t end;      // the workers were joined: the call returns
    int64_t firstTileNs; // start to its first scan: the tiles it holds read and summed
    int64_t waitNs;      // waiting in look-backs for a tile's flag
    int64_t streamNs;    // the rest: scanning tiles while reading the next
    int32_t workers;     // workers that ran (0: the call ran the two-pass scan)
};

// Null (the default): nothing is measured. Otherwise each call fills the
// record it points to; process-wide, as the tiles' status words are.
extern chainedPhases_t* chainedPhaseRecord;

// Elements a tile holds, set at start-up from the level-2 cache each CPU has
// to itself (chainedTileElementsFor). Tests and the suite may change it
// between calls.
extern int64_t chainedTileElements;

// The level-2 share that rule read (0 if it could not be read).
extern int64_t chainedL2Bytes;

// A quarter of an L2 share of l2Bytes, in whole cache lines: the tile being
// scanned, the one being read and the ones held fit it about; a held tile
// that falls out to the last-level cache costs no memory traffic. The
// measured value (16384, a quarter of 512 KiB) where the share is unknown.
int64_t chainedTileElementsFor(int64_t l2Bytes);

// Calls of fewer elements on one worker go to the two-pass scan. A lone
// worker scans its range once (it needs no tile sums); the two-pass scan
// reads it twice, but while the input fits the worker's level-2 share the
// second read comes from there, and its lone worker starts on the caller's
// CPU. Measured call by call with a 1 MiB share: two passes 21 % ahead at
// 1e4 elements, level at 1e5, the lone scan 1.19, 1.28 and 1.67 times as
// fast at 2e5, 5e5 and 1e6. Set at start-up from the share (chainedL2Bytes);
// where it is unknown, the value measured there (131072, the streaming
// threshold's fallback / 4).
extern int64_t chainedMinElements;
int64_t chainedMinElementsFor(int64_t l2Bytes);

// ...on at most this many workers: 1. The two-pass scan's workers meet at a
// barrier, where the last to arrive wakes the sleeping rest, and its caller
// makes them one after another; this scan's workers wait for no one but the
// tile before theirs. Measured call by call on 2-5 workers from 1e4
// elements to the threshold: tiles 1.06-1.72 times as fast (medians of
// thousands of rounds), at 1e3 within the rounds' spread.
extern int32_t chainedCutOverThreads;

// What a worker does with its next tile while it scans the current one.
enum ChainedAhead {
    CHAINED_AHEAD_NONE,     // nothing: it sums the next tile afterwards, from memory
    CHAINED_AHEAD_PREFETCH, // prefetches it, then sums it from cache
    CHAINED_AHEAD_SUM,      // prefetches and sums it in the scan's loop
};
extern ChainedAhead chainedAhead;

// Whether worker k runs on the k-th CPU the process may use.
extern bool chainedPinWorkers;

// How many tiles a worker holds summed, their sums published, before the one
// it scans (1 to MAX_HELD_TILES): the more, the longer the tiles it looks
// back over have had to publish theirs.
using prefixsum::detail::MAX_HELD_TILES;
extern int chainedHeldTiles;

// Pauses a look-back waits for a tile's sum before it sums the tile itself
// from the input (-1: never), as the team's does.
extern int chainedStealSpins;

// The settings above as one value.
struct ChainedSettings {
    int64_t tileElements;
    int64_t minElements;
    ChainedAhead ahead;
    bool pinWorkers;
    int heldTiles;
};
ChainedSettings chainedSettings();
void setChainedSettings(const ChainedSettings& settings);

// Puts the settings back as they were when it was made, for those that
// change them for a while (the suite's tuning families, the tests).
struct ChainedSettingsKept {
    ChainedSettings saved = chainedSettings();
    ~ChainedSettingsKept() { setChainedSettings(saved); }
};
