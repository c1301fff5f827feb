// The team behind the public API: its threads, how a call is handed to
// them, and the plan that says how a call of a given size runs. For the
// library, its tests and the suite; not installed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "detail/chunk_scan.h"
#include "detail/tile_scan.h"
#include "prefixsum/prefixsum.h"

namespace prefixsum::detail {

// How a team runs a call; read from the machine at create, and changed by
// the tests and the suite's tuning through teamPlan().
struct TeamPlan {
    int64_t workerBytes;  // input bytes that pay for one more participant
    int64_t chainedBytes; // from this many input bytes on, tiles of tileBytes
    int tilesEach;        // below it, tiles for about this many a participant (0: one chunk each)
    int64_t streamBytes;  // from this many input bytes on, the stores stream
    int64_t tileBytes;    // input bytes a tile holds
    int heldTiles;        // tiles a participant holds summed before the one it scans (from chainedBytes on; 1 below)
    int stealSpins;       // pauses a look-back waits for a tile's sum before it sums the tile itself (-1: never)
    int64_t spinNs;       // how long an idle worker spins before it sleeps
};

// One created worker's wake-up word, on a line of its own.
struct alignas(64) TeamSlot {
    std::atomic<uint32_t> go;       // the number of the last call it was woken for
    std::atomic<uint32_t> sleeping; // set while it waits on go in the kernel
    std::atomic<uint32_t> pending;  // woken for a call whose job it has not finished
    int index;                      // its participant number in that call
    prefixsum_team* team;
    int64_t firstSpinNs; // the spin before its first call, set before it starts
};

struct TeamCall;
typedef void (*TeamJobFn)(prefixsum_team* team, TeamCall* call, int participant);

// One call's hand-off: its job, copied in, and its counters. The team keeps
// a few, used in turn, so that a worker that wakes late for a call (its CPU
// taken by another process) holds up no later call: the caller returns once
// every tile is done, the late worker then finds no tile left and leaves,
// and the slot waits for it only when its turn comes round again. A worker
// still pending is not woken for a new call, which then runs with fewer.
struct alignas(64) TeamCall {
    TeamJobFn run;
    alignas(16) unsigned char job[128];
    int participants;
    int64_t spinNs; // plan.spinNs as of the call: the workers read it, the plan may change
    alignas(64) std::atomic<int> remaining; // woken threads not yet done with the job
    std::atomic<uint32_t> callerSleeping;
    alignas(64) std::atomic<int64_t> tilesDone; // tiles scanned
    alignas(64) std::atomic<int64_t> ticket;    // the next tile to take
    alignas(64) std::atomic<int> arrived;       // participants past their chunk sum
};

constexpr int TEAM_CALLS = 4;

} // namespace prefixsum::detail

struct prefixsum_team {
    pthread_mutex_t lock; // one call at a time
    int workers;          // participants at most, the caller counted
    int created;          // threads started (workers - 1 once made)
    pthread_t* threads;
    prefixsum::detail::TeamSlot* slots; // one per created thread
    int nCpus;       // CPUs the workers are pinned to, 0: not pinned
    int* cpus;
    prefixsum::detail::TeamPlan plan;

    prefixsum::detail::TeamCall calls[prefixsum::detail::TEAM_CALLS];
    uint32_t callNo; // of the last call; call c uses calls[c % TEAM_CALLS]
    std::atomic<bool> stopping;
    uint64_t epoch; // of the call; tile flags of older calls read as empty

    prefixsum::detail::TileWord* tiles;
    int64_t tileCapacity;
    prefixsum::detail::ChunkSum* sums; // one per participant
};

namespace prefixsum::detail {

// The plan a team starts with, from the machine's caches.
TeamPlan defaultTeamPlan();

// Copies the job (bytes of it) into the next call slot and starts
// run(team, call, p) on up to wanted - 1 workers that are not pending, as
// participants 1, 2, ...; returns the slot, whose participants say how many
// there are, for the caller to run as participant 0. The caller holds
// team->lock.
TeamCall* teamStart(prefixsum_team* team, TeamJobFn run, const void* job, size_t bytes,
                    int wanted);

// Waits until every worker started for the call has returned.
void teamSettle(prefixsum_team* team, TeamCall* call);

// Spins until the call's participants have all passed it (a barrier
// between the two passes); those that wait long yield their CPU.
void teamBarrier(TeamCall* call);

// Pause loop helper shared by the look-back and the barrier.
void teamPause(int spins);

// Ensures n tile words; false if they cannot be had.
bool teamReserveTiles(prefixsum_team* team, int64_t n);

// How a call of n elements of elemBytes runs on a team: by how many
// participants (1: the caller alone), over tiles of tileElements (0: one
// chunk each).
struct TeamChoice {
    int participants;
    int64_t tileElements;
};
TeamChoice teamChoice(const prefixsum_team* team, int64_t n, int64_t elemBytes);

inline int teamParticipants(const prefixsum_team* team, int64_t n, int64_t elemBytes)
{
    return teamChoice(team, n, elemBytes).participants;
}

// The plan of a team, for the tests and the suite (between calls only).
inline TeamPlan& teamPlan(prefixsum_team* team)
{
    return team->plan;
}

} // namespace prefixsum::detail
