// The persistent team: its threads, their waiting between calls, and how a
// call is handed to them.
#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "detail/clock.h"
#include "detail/cpus.h"
#include "detail/team.h"

using namespace prefixsum::detail;

namespace {

// As the single-pass scan's: small stacks stay in glibc's cache of freed
// stacks, and a worker needs little.
constexpr size_t WORKER_STACK_BYTES = size_t{256} << 10;

// Pauses before a waiting participant yields its CPU (as the single-pass
// scan's look-back does).
constexpr int SPINS_BEFORE_YIELD = 256;

void futexWait(void* word, uint32_t expected)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(void* word, int count)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Waits until the caller bumps the slot's word past seen: spinning for
// spinNs, then asleep in the kernel. Returns the new word.
uint32_t awaitCall(const prefixsum_team* team, TeamSlot* slot, uint32_t seen, int64_t spinNs)
{
    const bool crowded = team->nCpus > 0 && team->workers > team->nCpus;
    const int64_t until = monotonicNs() + spinNs;
    for (int spins = 1;; spins++) {
        const uint32_t g = slot->go.load(std::memory_order_acquire);
        if (g != seen)
            return g;
        if (crowded)
            sched_yield(); // the CPU belongs to a participant that works
        else
            _mm_pause();
        if (spins % 64 == 0 && monotonicNs() > until)
            break;
    }
    // seq_cst on both sides: either the caller sees sleeping or this
    // thread sees the new word
    slot->sleeping.store(1);
    uint32_t g;
    while ((g = slot->go.load()) == seen)
        futexWait(&slot->go, seen);
    slot->sleeping.store(0, std::memory_order_relaxed);
    return g;
}

void* teamWorker(void* arg)
{
    auto* slot = static_cast<TeamSlot*>(arg);
    prefixsum_team* team = slot->team;
    // Bound to the CPUs the process could use when the team was made, free
    // to move among them. Measured on the shared machine (load 60 on 15
    // CPUs) at 1e8 elements on 4 workers: 34-39 ms a call, against 100-113
    // ms with each worker on a CPU of its own, which it cannot leave when
    // another process takes it; tiles go by ticket, so no worker keeps its
    // data in one cache from call to call anyway.
    if (team->nCpus > 0)
        runOnCpus(team->cpus, team->nCpus);
    uint32_t seen = 0;
    int64_t spinNs = slot->firstSpinNs;
    for (;;) {
        seen = awaitCall(team, slot, seen, spinNs);
        if (team->stopping.load(std::memory_order_acquire))
            return nullptr;
        TeamCall* call = &team->calls[seen % TEAM_CALLS];
        // read before this call is reported done, so before the caller can
        // change it for a later one
        spinNs = call->spinNs;
        call->run(team, call, slot->index);
        slot->pending.store(0, std::memory_order_release);
        if (call->remaining.fetch_sub(1) == 1 && call->callerSleeping.load())
            futexWake(&call->remaining, 1);
    }
}

void wakeSlot(TeamSlot* slot, uint32_t callNo)
{
    slot->go.store(callNo);
    if (slot->sleeping.load())
        futexWake(&slot->go, 1);
}

void stopThreads(prefixsum_team* team)
{
    team->stopping.store(true, std::memory_order_release);
    team->callNo++;
    for (int k = 0; k < team->created; k++)
        wakeSlot(&team->slots[k], team->callNo);
    for (int k = 0; k < team->created; k++)
        pthread_join(team->threads[k], nullptr);
    team->created = 0;
}

void freeTeam(prefixsum_team* team)
{
    free(team->threads);
    free(team->slots);
    free(team->cpus);
    free(team->tiles);
    free(team->sums);
    pthread_mutex_destroy(&team->lock);
    team->~prefixsum_team();
    free(team);
}

template <typename T> T* allocAligned(size_t count)
{
    void* p = nullptr;
    if (posix_memalign(&p, 64, count * sizeof(T) > 0 ? count * sizeof(T) : 1) != 0)
        return nullptr;
    memset(p, 0, count * sizeof(T));
    return static_cast<T*>(p);
}

// The CPUs the process may use now, which the workers are bound to.
int workerCpus(int** cpus)
{
    const int n = allowedCpus(nullptr, 0);
    if (n <= 0)
        return 0;
    *cpus = static_cast<int*>(malloc(static_cast<size_t>(n) * sizeof(int)));
    if (*cpus == nullptr)
        return 0;
    const int got = allowedCpus(*cpus, n);
    return got < n ? got : n;
}

} // namespace

namespace prefixsum::detail {

bool teamReserveTiles(prefixsum_team* team, int64_t n)
{
    if (n <= team->tileCapacity)
        return true;
    TileWord* tiles = allocAligned<TileWord>(static_cast<size_t>(n));
    if (tiles == nullptr)
        return false;
    free(team->tiles);
    team->tiles = tiles; // zeroed: epoch 0, older than every call
    team->tileCapacity = n;
    return true;
}

void teamPause(int spins)
{
    if (spins < SPINS_BEFORE_YIELD)
        _mm_pause();
    else
        sched_yield();
}

void teamBarrier(TeamCall* call)
{
    call->arrived.fetch_add(1, std::memory_order_acq_rel);
    for (int spins = 0; call->arrived.load(std::memory_order_acquire) < call->participants; spins++)
        teamPause(spins);
}

void teamSettle(prefixsum_team* team, TeamCall* call)
{
    const int64_t until = monotonicNs() + team->plan.spinNs;
    for (int spins = 1; call->remaining.load(std::memory_order_acquire) != 0; spins++) {
        _mm_pause();
        if (spins % 64 != 0 || monotonicNs() <= until)
            continue;
        call->callerSleeping.store(1);
        int left;
        while ((left = call->remaining.load()) != 0)
            futexWait(&call->remaining, static_cast<uint32_t>(left));
        call->callerSleeping.store(0, std::memory_order_relaxed);
        break;
    }
}

TeamCall* teamStart(prefixsum_team* team, TeamJobFn run, const void* job, size_t bytes,
                    int wanted)
{
    const uint32_t callNo = ++team->callNo;
    TeamCall* call = &team->calls[callNo % TEAM_CALLS];
    teamSettle(team, call); // the call that used the slot last
    call->run = run;
    memcpy(call->job, job, bytes < sizeof call->job ? bytes : sizeof call->job);
    call->spinNs = team->plan.spinNs;
    call->arrived.store(0, std::memory_order_relaxed);
    call->tilesDone.store(0, std::memory_order_relaxed);
    call->ticket.store(0, std::memory_order_relaxed);
    int chosen[PREFIXSUM_MAX_WORKERS];
    int woken = 0;
    for (int k = 0; k < team->created && woken < wanted - 1; k++)
        if (team->slots[k].pending.load(std::memory_order_acquire) == 0)
            chosen[woken++] = k;
    call->participants = woken + 1;
    call->remaining.store(woken, std::memory_order_relaxed);
    for (int i = 0; i < woken; i++) {
        TeamSlot* slot = &team->slots[chosen[i]];
        slot->pending.store(1, std::memory_order_relaxed);
        slot->index = i + 1;
        wakeSlot(slot, callNo);
    }
    return call;
}

} // namespace prefixsum::detail

extern "C" {

int prefixsum_team_create(prefixsum_team** out, int workers)
{
    if (out == nullptr)
        return PREFIXSUM_E_TEAM;
    *out = nullptr;
    if (workers < 0 || workers > PREFIXSUM_MAX_WORKERS)
        return PREFIXSUM_E_WORKERS;
    void* mem = nullptr;
    if (posix_memalign(&mem, alignof(prefixsum_team), sizeof(prefixsum_team)) != 0)
        return PREFIXSUM_E_NOMEM;
    memset(mem, 0, sizeof(prefixsum_team));
    auto* team = new (mem) prefixsum_team();
    if (pthread_mutex_init(&team->lock, nullptr) != 0) {
        free(mem);
        return PREFIXSUM_E_NOMEM;
    }
    team->nCpus = workerCpus(&team->cpus);
    if (workers == 0)
        workers = team->nCpus < 1                      ? 1
                  : team->nCpus > PREFIXSUM_MAX_WORKERS ? PREFIXSUM_MAX_WORKERS
                                                        : team->nCpus;
    team->workers = workers;
    team->plan = defaultTeamPlan();
    const auto nThreads = static_cast<size_t>(workers - 1);
    team->threads = static_cast<pthread_t*>(malloc((nThreads > 0 ? nThreads : 1) * sizeof(pthread_t)));
    team->slots = allocAligned<TeamSlot>(nThreads);
    team->sums = allocAligned<ChunkSum>(static_cast<size_t>(workers));
    if (team->threads == nullptr || team->slots == nullptr || team->sums == nullptr) {
        freeTeam(team);
        return PREFIXSUM_E_NOMEM;
    }
    pthread_attr_t attr;
    const bool small = pthread_attr_init(&attr) == 0;
    if (small) {
        const long least = sysconf(_SC_THREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, least > 0 && static_cast<size_t>(least) > WORKER_STACK_BYTES
                                             ? static_cast<size_t>(least)
                                             : WORKER_STACK_BYTES);
    }
    int status = PREFIXSUM_OK;
    for (size_t k = 0; k < nThreads; k++) {
        TeamSlot* slot = &team->slots[k];
        slot->team = team;
        slot->firstSpinNs = team->plan.spinNs;
        if (pthread_create(&team->threads[k], small ? &attr : nullptr, teamWorker, slot) != 0) {
            status = PREFIXSUM_E_THREAD;
            break;
        }
        team->created++;
    }
    if (small)
        pthread_attr_destroy(&attr);
    if (status != PREFIXSUM_OK) {
        stopThreads(team);
        freeTeam(team);
        return status;
    }
    *out = team;
    return PREFIXSUM_OK;
}

void prefixsum_team_destroy(prefixsum_team* team)
{
    if (team == nullptr)
        return;
    for (TeamCall& call : team->calls)
        teamSettle(team, &call);
    stopThreads(team);
    freeTeam(team);
}

int prefixsum_team_workers(const prefixsum_team* team)
{
    return team != nullptr ? team->workers : 0;
}

const char* prefixsum_status_text(int status)
{
    switch (status) {
    case PREFIXSUM_OK: return "success";
    case PREFIXSUM_E_TEAM: return "no team given";
    case PREFIXSUM_E_ARG: return "an array is NULL, or input and output overlap without being the same";
    case PREFIXSUM_E_COUNT: return "the element count is negative or too large";
    case PREFIXSUM_E_WORKERS: return "the worker count is out of range (0 to 1024)";
    case PREFIXSUM_E_NOMEM: return "out of memory";
    case PREFIXSUM_E_THREAD: return "a worker thread could not be created";
    default: return "unknown status";
    }
}

} // extern "C"
