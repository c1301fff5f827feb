// The team behind the public API: its threads, how a call is handed to
// them, and the plan that says how a call of a given size runs. For the
// library, its tests and the suite; not installed.
#pragma once

#include <pthread.h>
#include <unistd.h>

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
    ReadAhead ahead;      // what a participant does with its next tile while it scans one
    int64_t spinNs;       // how long an idle worker spins before it sleeps
};

// One created worker's wake-up word, on a line of its own. Each wake bumps
// go by one, so it differs from what the worker saw last however many calls
// passed it by (a worker is woken again only once it has finished).
struct alignas(64) TeamSlot {
    std::atomic<uint32_t> go;       // wakes so far, from firstGo
    std::atomic<int> callIndex;     // the calls[] slot of the call it was woken for
    uint32_t firstGo;               // go as the thread was created
    std::atomic<uint32_t> sleeping; // set while it waits on go in the kernel
    std::atomic<uint32_t> pending;  // woken for a call whose job it has not finished
    int index;                      // its participant number in that call
    prefixsum_team* team;
    int64_t firstSpinNs; // the spin before its first call, set before it starts
    bool bindSelf;       // binds itself to the team's CPUs (creation could not)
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

// One call at a time. The holder's pthread_self() is the lock word, set in
// the one atomic step that takes it, so a thread that calls again while it
// holds it (a signal handler interrupting its call) is told so at any
// instant, instead of waiting for itself.
struct TeamLock {
    std::atomic<uintptr_t> owner;  // 0: free
    std::atomic<uint32_t> turn;    // bumped by an unlock that finds waiters
    std::atomic<uint32_t> waiters; // threads past a failed first try
};

// 0 once held; EDEADLK where the calling thread holds it already.
int teamLock(TeamLock* lock);
void teamUnlock(TeamLock* lock);

} // namespace prefixsum::detail

struct prefixsum_team {
    prefixsum::detail::TeamLock lock; // one call at a time
    int workers;          // participants at most, the caller counted
    int created;          // threads started (workers - 1 once made)
    pthread_t* threads;
    prefixsum::detail::TeamSlot* slots; // one per created thread
    int nCpus;    // CPUs the workers are bound to, 0: not bound
    int* cpus;
    bool crowded; // more workers than CPUs: idle workers yield instead of pausing
    prefixsum::detail::TeamPlan plan;
    // 1 where the team's threads are: zeroed in a child of fork()
    // (MADV_WIPEONFORK), 2 while the child adopts it; NULL where the kernel
    // cannot, and ownerPid tells instead (-pid while that process adopts it).
    std::atomic<uint32_t>* home;
    std::atomic<pid_t> ownerPid;

    prefixsum::detail::TeamCall calls[prefixsum::detail::TEAM_CALLS];
    uint64_t callNo; // of the last call; call c uses calls[c % TEAM_CALLS]
    std::atomic<bool> stopping;
    uint64_t epoch; // of the call; tile flags of older calls read as empty

    prefixsum::detail::TileWord* tiles;
    int64_t tileCapacity;
    prefixsum::detail::ChunkSum* sums; // one per participant
};

namespace prefixsum::detail {

// Makes a team as prefixsum_team_create_attr does (which starts both
// from 0), its first call numbered firstCall + 1 and its wake-up words
// counting from firstGo: the tests start them near the wrap.
int teamCreate(prefixsum_team** out, const prefixsum_team_attr* attr, uint64_t firstCall,
               uint32_t firstGo);

// True in a child of fork() of the process that made the team (its
// workers are not there) until the child adopts it.
inline bool teamForked(const prefixsum_team* team)
{
    if (team->home != nullptr)
        return team->home->load(std::memory_order_acquire) != 1;
    return getpid() != team->ownerPid.load(std::memory_order_acquire);
}

// Makes the team the child's: its lock free (it may be held by a parent
// thread the child lacks), no workers, no call outstanding. Its
// calls then run on their callers alone, in the same parts and order. The
// first of the child's threads to get here does it; the others wait.
void teamAdopt(prefixsum_team* team);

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
