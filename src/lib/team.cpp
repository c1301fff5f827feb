// The persistent team: its threads, their waiting between calls, and how a
// call is handed to them.
#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
    const bool crowded = team->crowded;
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
    // data in one cache from call to call anyway. The binding is made at
    // creation; here only where the thread attributes could not carry it.
    if (slot->bindSelf)
        runOnCpus(team->cpus, team->nCpus);
    uint32_t seen = slot->firstGo;
    int64_t spinNs = slot->firstSpinNs;
    for (;;) {
        seen = awaitCall(team, slot, seen, spinNs);
        if (team->stopping.load(std::memory_order_acquire))
            return nullptr;
        TeamCall* call = &team->calls[slot->callIndex.load(std::memory_order_relaxed)];
        // read before this call is reported done, so before the caller can
        // change it for a later one
        spinNs = call->spinNs;
        call->run(team, call, slot->index);
        slot->pending.store(0, std::memory_order_release);
        if (call->remaining.fetch_sub(1) == 1 && call->callerSleeping.load())
            futexWake(&call->remaining, 1);
    }
}

void bumpSlot(TeamSlot* slot)
{
    slot->go.fetch_add(1);
    if (slot->sleeping.load())
        futexWake(&slot->go, 1);
}

// The index is read by the worker once it sees go move.
void wakeSlot(TeamSlot* slot, int callIndex)
{
    slot->callIndex.store(callIndex, std::memory_order_relaxed);
    bumpSlot(slot);
}

// Every worker finds stopping set once it sees its word move.
void stopThreads(prefixsum_team* team)
{
    team->stopping.store(true, std::memory_order_release);
    for (int k = 0; k < team->created; k++)
        bumpSlot(&team->slots[k]);
    for (int k = 0; k < team->created; k++)
        pthread_join(team->threads[k], nullptr);
    team->created = 0;
}

constexpr size_t HOME_BYTES = 4096;

void freeTeam(prefixsum_team* team)
{
    free(team->threads);
    free(team->slots);
    free(team->cpus);
    free(team->tiles);
    free(team->sums);
    if (team->home != nullptr)
        munmap(team->home, HOME_BYTES);
    team->~prefixsum_team();
    free(team);
}

template <typename T> T* allocAligned(size_t count)
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, 64, count * sizeof(T) > 0 ? count * sizeof(T) : 1) != 0)
        return nullptr;
    memset(p, 0, count * sizeof(T));
    return static_cast<T*>(p);
}

// The CPUs the process may use now; 0 where they cannot be read or held.
int workerCpus(int** cpus)
{
    *cpus = nullptr;
    const int n = allowedCpus(nullptr, 0);
    if (n <= 0)
        return 0;
    *cpus = static_cast<int*>(malloc(static_cast<size_t>(n) * sizeof(int)));
    if (*cpus == nullptr)
        return 0;
    const int got = allowedCpus(*cpus, n);
    return got < n ? got : n;
}

// What a team is made with: the caller's attributes over the defaults,
// each field read only where the caller's size holds it.
struct Settings {
    int workers = 0;
    int bind = 1;
    const int* cpus = nullptr;
    int ncpus = 0;
    int64_t spinNs = -1;
};

template <typename F> bool holds(const prefixsum_team_attr* attr, const F prefixsum_team_attr::*field)
{
    const auto end = reinterpret_cast<uintptr_t>(&(attr->*field)) + sizeof(F);
    return end <= reinterpret_cast<uintptr_t>(attr) + attr->size;
}

int readAttr(const prefixsum_team_attr* attr, Settings* s)
{
    if (attr == nullptr)
        return PREFIXSUM_OK;
    if (attr->size < sizeof attr->size)
        return PREFIXSUM_E_ATTR;
    // a newer header's fields: fine while they hold their zero default
    const auto* bytes = reinterpret_cast<const unsigned char*>(attr);
    for (size_t b = sizeof *attr; b < attr->size; b++)
        if (bytes[b] != 0)
            return PREFIXSUM_E_ATTR;
    if (holds(attr, &prefixsum_team_attr::workers))
        s->workers = attr->workers;
    if (holds(attr, &prefixsum_team_attr::bind))
        s->bind = attr->bind;
    if (holds(attr, &prefixsum_team_attr::cpus))
        s->cpus = attr->cpus;
    if (holds(attr, &prefixsum_team_attr::ncpus))
        s->ncpus = attr->ncpus;
    if (holds(attr, &prefixsum_team_attr::spin_ns))
        s->spinNs = attr->spin_ns;
    if (s->workers < 0 || s->workers > PREFIXSUM_MAX_WORKERS)
        return PREFIXSUM_E_WORKERS;
    if ((s->bind != 0 && s->bind != 1) || s->ncpus < 0 ||
        (s->ncpus > 0 && (s->cpus == nullptr || s->bind == 0)) || s->spinNs < -1)
        return PREFIXSUM_E_ATTR;
    return PREFIXSUM_OK;
}

// The listed CPUs, each one the process may use, in a list of the team's
// own; PREFIXSUM_E_ATTR for one it may not.
int listedCpus(const Settings& s, const int* allowed, int nAllowed, int** cpus, int* n)
{
    *cpus = static_cast<int*>(malloc(static_cast<size_t>(s.ncpus) * sizeof(int)));
    if (*cpus == nullptr)
        return PREFIXSUM_E_NOMEM;
    for (int i = 0; i < s.ncpus; i++) {
        bool found = false;
        for (int a = 0; a < nAllowed && !found; a++)
            found = allowed[a] == s.cpus[i];
        if (!found)
            return PREFIXSUM_E_ATTR;
        (*cpus)[i] = s.cpus[i];
    }
    *n = s.ncpus;
    return PREFIXSUM_OK;
}

void freeLock(TeamLock* lock)
{
    lock->owner.store(0, std::memory_order_relaxed);
    lock->turn.store(0, std::memory_order_relaxed);
    lock->waiters.store(0, std::memory_order_relaxed);
}

// A page the kernel zeroes in a child of fork(), holding 1 here; NULL
// where it cannot.
std::atomic<uint32_t>* homePage()
{
    void* p = mmap(nullptr, HOME_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
#ifdef MADV_WIPEONFORK
    if (madvise(p, HOME_BYTES, MADV_WIPEONFORK) == 0) {
        auto* word = new (p) std::atomic<uint32_t>(1);
        return word;
    }
#endif
    munmap(p, HOME_BYTES);
    return nullptr;
}

int defaultWorkers(int nCpus)
{
    return nCpus < 1 ? 1 : nCpus > PREFIXSUM_MAX_WORKERS ? PREFIXSUM_MAX_WORKERS : nCpus;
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
    // the old words freed last: a child forked in between keeps words
    // that are there
    TileWord* old = team->tiles;
    team->tiles = tiles; // zeroed: epoch 0, older than every call
    team->tileCapacity = n;
    free(old);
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
    const uint64_t callNo = ++team->callNo;
    const int index = static_cast<int>(callNo % TEAM_CALLS);
    TeamCall* call = &team->calls[index];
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
        wakeSlot(slot, index);
    }
    return call;
}

int teamCreate(prefixsum_team** out, const prefixsum_team_attr* attr, uint64_t firstCall,
               uint32_t firstGo)
{
    if (out == nullptr)
        return PREFIXSUM_E_TEAM;
    *out = nullptr;
    Settings set;
    int status = readAttr(attr, &set);
    if (status != PREFIXSUM_OK)
        return status;
    // The machine is read first, in C++ that may throw, while nothing is
    // held yet; from here on only calls that return statuses.
    TeamPlan plan;
    try {
        plan = defaultTeamPlan();
    } catch (...) {
        return PREFIXSUM_E_NOMEM;
    }
    void* mem = nullptr;
    if (posix_memalign(&mem, alignof(prefixsum_team), sizeof(prefixsum_team)) != 0)
        return PREFIXSUM_E_NOMEM;
    memset(mem, 0, sizeof(prefixsum_team));
    auto* team = new (mem) prefixsum_team();
    freeLock(&team->lock);
    team->ownerPid.store(getpid(), std::memory_order_relaxed);
    team->home = homePage();
    team->plan = plan;
    if (set.spinNs >= 0)
        team->plan.spinNs = set.spinNs;
    team->callNo = firstCall;
    int* allowed = nullptr;
    const int nAllowed = workerCpus(&allowed);
    if (set.ncpus > 0) {
        status = listedCpus(set, allowed, nAllowed, &team->cpus, &team->nCpus);
        free(allowed);
        if (status != PREFIXSUM_OK) {
            freeTeam(team);
            return status;
        }
    } else {
        team->cpus = allowed;
        team->nCpus = nAllowed;
    }
    const int workers = set.workers > 0 ? set.workers : defaultWorkers(team->nCpus);
    team->workers = workers;
    team->crowded = team->nCpus > 0 && workers > team->nCpus;
    if (set.bind == 0)
        team->nCpus = 0;
    const auto nThreads = static_cast<size_t>(workers - 1);
    team->threads = static_cast<pthread_t*>(malloc((nThreads > 0 ? nThreads : 1) * sizeof(pthread_t)));
    team->slots = allocAligned<TeamSlot>(nThreads);
    team->sums = allocAligned<ChunkSum>(static_cast<size_t>(workers));
    if (team->threads == nullptr || team->slots == nullptr || team->sums == nullptr) {
        freeTeam(team);
        return PREFIXSUM_E_NOMEM;
    }
    // Small stacks, the team's CPUs, and every signal blocked: the
    // threads inherit the creator's mask, so it is full while they start.
    pthread_attr_t threadAttr;
    const bool small = pthread_attr_init(&threadAttr) == 0;
    bool bound = false;
    if (small) {
        const long least = sysconf(_SC_THREAD_STACK_MIN);
        const bool bigger = least > 0 && static_cast<size_t>(least) > WORKER_STACK_BYTES;
        pthread_attr_setstacksize(&threadAttr,
                                  bigger ? static_cast<size_t>(least) : WORKER_STACK_BYTES);
        if (team->nCpus > 0) {
            int top = 0;
            for (int i = 0; i < team->nCpus; i++)
                top = team->cpus[i] > top ? team->cpus[i] : top;
            const auto bits = static_cast<size_t>(top) + 1;
            cpu_set_t* mask = CPU_ALLOC(bits);
            if (mask != nullptr) {
                const size_t bytes = CPU_ALLOC_SIZE(bits);
                CPU_ZERO_S(bytes, mask);
                for (int i = 0; i < team->nCpus; i++)
                    CPU_SET_S(static_cast<size_t>(team->cpus[i]), bytes, mask);
                bound = pthread_attr_setaffinity_np(&threadAttr, bytes, mask) == 0;
                CPU_FREE(mask);
            }
        }
    }
    sigset_t all, before;
    sigfillset(&all);
    const bool masked = pthread_sigmask(SIG_SETMASK, &all, &before) == 0;
    for (size_t k = 0; k < nThreads; k++) {
        TeamSlot* slot = &team->slots[k];
        slot->team = team;
        slot->firstSpinNs = team->plan.spinNs;
        slot->firstGo = firstGo;
        slot->go.store(slot->firstGo, std::memory_order_relaxed);
        slot->bindSelf = team->nCpus > 0 && !bound;
        if (pthread_create(&team->threads[k], small ? &threadAttr : nullptr, teamWorker, slot) != 0) {
            status = PREFIXSUM_E_THREAD;
            break;
        }
        team->created++;
    }
    if (masked)
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (small)
        pthread_attr_destroy(&threadAttr);
    if (status != PREFIXSUM_OK) {
        stopThreads(team);
        freeTeam(team);
        return status;
    }
    *out = team;
    return PREFIXSUM_OK;
}

// seq_cst throughout: a waiter counts itself before it tries again, an
// unlock frees the word before it reads the count, so either the waiter
// finds the word free or the unlock finds the waiter and bumps turn.
int teamLock(TeamLock* lock)
{
    const auto self = static_cast<uintptr_t>(pthread_self());
    uintptr_t holder = 0;
    if (lock->owner.compare_exchange_strong(holder, self))
        return 0;
    if (holder == self)
        return EDEADLK;
    lock->waiters.fetch_add(1);
    for (;;) {
        const uint32_t turn = lock->turn.load();
        holder = 0;
        if (lock->owner.compare_exchange_strong(holder, self))
            break;
        futexWait(&lock->turn, turn);
    }
    lock->waiters.fetch_sub(1);
    return 0;
}

void teamUnlock(TeamLock* lock)
{
    lock->owner.store(0);
    if (lock->waiters.load() != 0) {
        lock->turn.fetch_add(1);
        futexWake(&lock->turn, 1);
    }
}

void teamAdopt(prefixsum_team* team)
{
    const auto adopt = [team] {
        freeLock(&team->lock);
        team->created = 0;
        for (TeamCall& call : team->calls) {
            call.remaining.store(0, std::memory_order_relaxed);
            call.callerSleeping.store(0, std::memory_order_relaxed);
        }
    };
    if (team->home != nullptr) {
        uint32_t state = 0;
        if (team->home->compare_exchange_strong(state, 2)) {
            adopt();
            team->home->store(1, std::memory_order_release);
        }
        while (team->home->load(std::memory_order_acquire) != 1)
            sched_yield();
        return;
    }
    const pid_t self = getpid();
    for (;;) {
        pid_t owner = team->ownerPid.load(std::memory_order_acquire);
        if (owner == self)
            return;
        if (owner != -self && team->ownerPid.compare_exchange_strong(owner, -self)) {
            adopt();
            team->ownerPid.store(self, std::memory_order_release);
            return;
        }
        sched_yield();
    }
}

} // namespace prefixsum::detail

extern "C" {

int prefixsum_team_create(prefixsum_team** out, int workers)
{
    prefixsum_team_attr attr;
    prefixsum_team_attr_init(&attr);
    attr.workers = workers;
    return teamCreate(out, &attr, 0, 0);
}

int prefixsum_team_create_attr(prefixsum_team** out, const prefixsum_team_attr* attr)
{
    return teamCreate(out, attr, 0, 0);
}

int prefixsum_default_workers(void)
{
    return defaultWorkers(allowedCpus(nullptr, 0));
}

int prefixsum_version(void)
{
    return PREFIXSUM_VERSION;
}

void prefixsum_team_destroy(prefixsum_team* team)
{
    if (team == nullptr)
        return;
    // in a child of fork(): no thread to stop or join
    if (teamForked(team))
        teamAdopt(team);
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
    case PREFIXSUM_E_REENTRY: return "the calling thread is in a call on this team already";
    case PREFIXSUM_E_ATTR: return "a team attribute is out of range";
    default: return "unknown status";
    }
}

} // extern "C"
