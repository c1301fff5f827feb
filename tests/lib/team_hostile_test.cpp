// The team in hostile surroundings: a call number about to wrap, a child of
// fork(), signals the application blocks, a handler calling the team,
// allocation failing. Each case runs in a child of its own under an alarm:
// it ends 0 when every call finished exact or returned a status, and a
// hang ends it by SIGALRM.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "prefixsum/prefixsum.h"
#include "detail/team.h"
#include "address_space_cap.h"

using namespace prefixsum::detail;

namespace {

constexpr unsigned ALARM_SECONDS = 60;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "%s\n", what);
    _exit(1);
}

// A plan whose small calls cross every path: a participant for every 16
// bytes, tiles of three lines from 2 KiB on, smaller ones below, no spin.
void smallPlan(prefixsum_team* team)
{
    TeamPlan& p = teamPlan(team);
    p.workerBytes = 16;
    p.chainedBytes = 2048;
    p.streamBytes = 0;
    p.tileBytes = 192;
    p.spinNs = 0;
    p.tilesEach = 2;
    p.stealSpins = 0;
}

// One inclusive call of n elements i % 7 checked against the closed sums.
bool exactCall(prefixsum_team* team, int64_t n)
{
    std::vector<int64_t> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++)
        in[static_cast<size_t>(i)] = i % 7;
    int64_t total = -1;
    if (prefixsum_inclusive_i64(team, in.data(), out.data(), n, &total) != PREFIXSUM_OK)
        return false;
    int64_t s = 0;
    for (int64_t i = 0; i < n; i++) {
        s += i % 7;
        if (out[static_cast<size_t>(i)] != s)
            return false;
    }
    return total == s;
}

// Sizes that wake all of a small-plan team, some of it, or none, in turn:
// the workers that sit a call out are woken again later.
constexpr int64_t MIXED_SIZES[] = {1, 3000, 5, 40, 100000, 2, 24, 700, 1, 3000, 9, 50000};

prefixsum_team* smallTeam(int workers)
{
    prefixsum_team* team = nullptr;
    if (prefixsum_team_create(&team, workers) != PREFIXSUM_OK)
        fail("no team");
    smallPlan(team);
    return team;
}

// --- the rows ------------------------------------------------------------------------

// The call number passing 2^32 (its low bits then equal the wake-up words'
// first value), and 2^64 with the wake-up words wrapping too.
void nearWrap(uint64_t firstCall, uint32_t firstGo)
{
    prefixsum_team* team = nullptr;
    if (teamCreate(&team, nullptr, firstCall, firstGo) != PREFIXSUM_OK)
        fail("no team");
    smallPlan(team);
    for (int round = 0; round < 3; round++)
        for (int64_t n : MIXED_SIZES)
            if (!exactCall(team, n))
                fail("a call near the wrap was not exact");
    prefixsum_team_destroy(team);
    _exit(0);
}

void nearWrap32()
{
    nearWrap(uint64_t{UINT32_MAX} - 1, 0);
}

void nearWrap64()
{
    nearWrap(UINT64_MAX - 1, UINT32_MAX - 1);
}

// Floats of every magnitude, so that any other order of additions shows.
std::vector<float> floatsScanned(prefixsum_team* team, int64_t n)
{
    std::vector<float> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    uint64_t x = 88172645463325252ull;
    for (float& v : in) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = static_cast<float>(x % 2001) * (x % 3 == 0 ? 1e6f : 1e-3f) - 1.0f;
    }
    if (prefixsum_inclusive_f32(team, in.data(), out.data(), n, nullptr) != PREFIXSUM_OK)
        fail("a float call");
    return out;
}

// Sizes of float calls by tiles and by chunks on the small plan.
constexpr int64_t FLOAT_SIZES[] = {100000, 400};

// A child of fork() calls the parent's team (while another thread of the
// parent was in a call on it, holding its lock): exact, and floats in the
// same bits as the parent's; it destroys the team and makes one of its own.
// The parent's team still works.
void forkChild()
{
    prefixsum_team* team = smallTeam(4);
    if (!exactCall(team, 100000))
        fail("the parent's first call");
    std::vector<std::vector<float>> floats;
    for (int64_t n : FLOAT_SIZES)
        floats.push_back(floatsScanned(team, n));
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            if (!exactCall(team, 20000))
                fail("the parent's busy thread");
    });
    const pid_t child = fork();
    if (child < 0)
        fail("no fork");
    if (child == 0) {
        alarm(ALARM_SECONDS);
        for (int round = 0; round < 2; round++)
            for (int64_t n : MIXED_SIZES)
                if (!exactCall(team, n))
                    _exit(10);
        for (size_t k = 0; k < floats.size(); k++)
            if (floatsScanned(team, FLOAT_SIZES[k]) != floats[k])
                _exit(12);
        prefixsum_team_destroy(team);
        prefixsum_team* own = smallTeam(3);
        for (int64_t n : MIXED_SIZES)
            if (!exactCall(own, n))
                _exit(11);
        prefixsum_team_destroy(own);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        fail("no child status");
    stop.store(true);
    busy.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "child ended %s %d\n", WIFEXITED(status) ? "with" : "by signal",
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        _exit(1);
    }
    for (int64_t n : MIXED_SIZES)
        if (!exactCall(team, n))
            fail("the parent's team after the fork");
    prefixsum_team_destroy(team);
    _exit(0);
}

std::atomic<int> handledOn{0}; // the thread id the handler ran on
std::atomic<int> handled{0};

void recordThread(int)
{
    handledOn.store(static_cast<int>(syscall(SYS_gettid)));
    handled.fetch_add(1);
}

// The process's threads.
std::vector<long> threadIds()
{
    std::vector<long> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        fail("no /proc/self/task");
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ids.push_back(atol(e->d_name));
    closedir(dir);
    return ids;
}

// A thread's blocked signals, bit s - 1 for signal s.
unsigned long long blockedSignals(long tid)
{
    FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/status").c_str(), "r");
    char line[256];
    unsigned long long mask = 0;
    bool found = false;
    while (f != nullptr && !found && fgets(line, sizeof line, f) != nullptr)
        found = sscanf(line, "SigBlk: %llx", &mask) == 1;
    if (f != nullptr)
        fclose(f);
    if (!found)
        fail("no SigBlk");
    return mask;
}

// The team made while nothing is blocked, then SIGUSR1 blocked in the
// application's thread and sent to the process: it waits for that thread
// to unblock it, and its handler runs there, not on a worker. Every worker
// blocks every signal that can be blocked.
void signalsBlockedInMain()
{
    signal(SIGUSR1, recordThread);
    const std::vector<long> before = threadIds();
    prefixsum_team* team = smallTeam(4);
    if (!exactCall(team, 100000))
        fail("a call");
    int workers = 0;
    for (long tid : threadIds()) {
        if (std::find(before.begin(), before.end(), tid) != before.end())
            continue;
        workers++;
        const unsigned long long m = blockedSignals(tid);
        for (int s = 1; s <= 31; s++)
            if (s != SIGKILL && s != SIGSTOP && (m >> (s - 1) & 1) == 0) {
                fprintf(stderr, "a worker leaves signal %d unblocked\n", s);
                _exit(1);
            }
    }
    if (workers < 3) // a sanitizer's runtime may start a thread of its own
        fail("not three workers");
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    kill(getpid(), SIGUSR1);
    for (int c = 0; c < 20; c++)
        if (!exactCall(team, MIXED_SIZES[c % 12]))
            fail("a call with the signal pending");
    if (handled.load() != 0)
        fail("the handler ran while the application blocked the signal");
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr); // delivers it here before it returns
    if (handled.load() != 1 || handledOn.load() != static_cast<int>(syscall(SYS_gettid)))
        fail("the handler did not run once on the application's thread");
    prefixsum_team_destroy(team);
    _exit(0);
}

prefixsum_team* handlerTeam;
std::atomic<int> handlerOk{0}, handlerReentry{0}, handlerWrong{0};
int64_t handlerIn[4096], handlerOut[4096];

// Calls the team from the interrupted thread, which may be in a call on it.
void reenterTeam(int)
{
    const int savedErrno = errno;
    int64_t total = 0;
    const int st = prefixsum_inclusive_i64(handlerTeam, handlerIn, handlerOut, 4096, &total);
    if (st == PREFIXSUM_OK && total == 4096 && handlerOut[4095] == 4096)
        handlerOk.fetch_add(1);
    else if (st == PREFIXSUM_E_REENTRY)
        handlerReentry.fetch_add(1);
    else
        handlerWrong.fetch_add(1);
    errno = savedErrno;
}

// The application's thread calls the team over and over while another
// sends it signals whose handler calls the same team: each handler's call
// either ran whole between two calls of the thread or returned
// PREFIXSUM_E_REENTRY, and the thread's own calls stay exact. The calls
// before the handler is set make the team's status words and the kernels'
// choice, so that the handler's call allocates nothing (the thread it
// interrupts may be inside the allocator).
void handlerReenters()
{
    for (int64_t& x : handlerIn)
        x = 1;
    handlerTeam = smallTeam(3);
    if (!exactCall(handlerTeam, 30000) || !exactCall(handlerTeam, 4096))
        fail("the first calls");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = reenterTeam;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    const pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int k = 0; k < 200; k++) {
            pthread_kill(caller, SIGUSR1);
            usleep(500);
        }
        done.store(true);
    });
    while (!done.load())
        if (!exactCall(handlerTeam, 30000))
            fail("the interrupted thread's call");
    sender.join();
    if (handlerWrong.load() != 0)
        fail("a handler's call was not exact and gave no status");
    if (handlerOk.load() + handlerReentry.load() == 0)
        fail("no handler ran");
    fprintf(stderr, "handler calls: %d exact, %d re-entries\n", handlerOk.load(),
            handlerReentry.load());
    prefixsum_team_destroy(handlerTeam);
    _exit(0);
}

// The heap and the address space exhausted, then bytes of blocks given
// back: whatever fails inside, create returns a status (or a team).
void *hoard[1 << 16];

void createWithFreedBytes(int64_t bytes)
{
    capAddressSpace(0);
    int held = 0;
    for (size_t size = size_t{1} << 20; size >= 16; size /= 4)
        while (held < (1 << 16) && (hoard[held] = malloc(size)) != nullptr)
            held++;
    for (int64_t freed = 0; held > 0 && freed < bytes; freed += 64)
        free(hoard[--held]); // the smallest first, so some of most sizes stay
    prefixsum_team* team = nullptr;
    const int st = prefixsum_team_create(&team, 4);
    if ((st == PREFIXSUM_OK) != (team != nullptr))
        _exit(12);
    if (team != nullptr && !exactCall(team, 64))
        _exit(13);
    prefixsum_team_destroy(team);
    _exit(0);
}

// Each amount in a child of its own, so that each reads the machine afresh
// (the first create reads it, in C++ that allocates).
void allocationFails()
{
    for (int64_t bytes : {0, 256, 1024, 4096, 16384, 65536, 262144}) {
        const pid_t child = fork();
        if (child < 0)
            fail("no fork");
        if (child == 0)
            createWithFreedBytes(bytes);
        int status = 0;
        if (waitpid(child, &status, 0) != child)
            fail("no child status");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "%lld bytes freed: child ended %s %d\n", static_cast<long long>(bytes),
                    WIFEXITED(status) ? "with" : "by signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            _exit(1);
        }
    }
    _exit(0);
}

// A team made, then the heap exhausted: a call whose tiles' status words
// cannot be had still finishes, in two passes.
void allocationFailsInCall()
{
    prefixsum_team* team = nullptr;
    if (prefixsum_team_create(&team, 4) != PREFIXSUM_OK)
        fail("no team");
    const int64_t n = 4000000;
    std::vector<int64_t> in(static_cast<size_t>(n), 3), out(static_cast<size_t>(n));
    capAddressSpace(0);
    int held = 0;
    for (size_t size = size_t{1} << 20; size >= 16; size /= 4)
        while (held < (1 << 16) && (hoard[held] = malloc(size)) != nullptr)
            held++;
    int64_t total = 0;
    if (prefixsum_inclusive_i64(team, in.data(), out.data(), n, &total) != PREFIXSUM_OK ||
        total != 3 * n || out[static_cast<size_t>(n) - 1] != 3 * n || out[0] != 3)
        fail("the call without memory");
    prefixsum_team_destroy(team);
    _exit(0);
}

// Where a sanitizer's runtime cannot take part: it reserves more address
// space than any cap allows, its allocator stays locked in a child forked
// while another thread allocated, and ThreadSanitizer refuses calls in
// handlers.
enum Runs { ALWAYS, NOT_UNDER_THREAD_SANITIZER, NOT_UNDER_SANITIZERS };

struct Hostile {
    const char* name;
    void (*run)();
    Runs runs;
};

class TeamHostileTest : public ::testing::TestWithParam<Hostile> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(TeamHostileTest, FinishesOrGivesAStatus)
{
    const Hostile& h = GetParam();
#ifdef PREFIXSUM_SANITIZED
    if (h.runs == NOT_UNDER_SANITIZERS)
        GTEST_SKIP() << "not under a sanitizer";
#endif
#ifdef __SANITIZE_THREAD__
    if (h.runs == NOT_UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    EXPECT_EXIT(
        {
            alarm(ALARM_SECONDS);
            h.run();
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Surroundings, TeamHostileTest,
                         ::testing::Values(Hostile{"CallNumberNearWrap32", nearWrap32, ALWAYS},
                                           Hostile{"CallNumberNearWrap64", nearWrap64, ALWAYS},
                                           Hostile{"ForkChild", forkChild, NOT_UNDER_SANITIZERS},
                                           Hostile{"SignalsBlockedInMain", signalsBlockedInMain, ALWAYS},
                                           Hostile{"HandlerReentersTeam", handlerReenters,
                                                   NOT_UNDER_THREAD_SANITIZER},
                                           Hostile{"AllocationFailsInCreate", allocationFails,
                                                   NOT_UNDER_SANITIZERS},
                                           Hostile{"AllocationFailsInCall", allocationFailsInCall,
                                                   NOT_UNDER_SANITIZERS}),
                         [](const ::testing::TestParamInfo<Hostile>& p) {
                             return std::string(p.param.name);
                         });

// The same thread calling a team it holds: a status at once, the team
// untouched and usable after.
TEST(TeamReentryTest, CallerHoldingTheTeamGetsAStatus)
{
    prefixsum_team* team = nullptr;
    ASSERT_EQ(prefixsum_team_create(&team, 2), PREFIXSUM_OK);
    int64_t in[8] = {1, 1, 1, 1, 1, 1, 1, 1}, out[8] = {}, total = 77;
    ASSERT_EQ(teamLock(&team->lock), 0);
    EXPECT_EQ(prefixsum_inclusive_i64(team, in, out, 8, &total), PREFIXSUM_E_REENTRY);
    EXPECT_EQ(total, 77);
    EXPECT_EQ(out[7], 0);
    teamUnlock(&team->lock);
    EXPECT_EQ(prefixsum_inclusive_i64(team, in, out, 8, &total), PREFIXSUM_OK);
    EXPECT_EQ(total, 8);
    prefixsum_team_destroy(team);
}

// A count whose status words' bytes wrap size_t gets none, and the team
// goes on.
TEST(TeamSizesTest, TileWordsPastSizeMax)
{
    prefixsum_team* team = nullptr;
    ASSERT_EQ(prefixsum_team_create(&team, 2), PREFIXSUM_OK);
    EXPECT_FALSE(teamReserveTiles(team, int64_t{1} << 59)); // 2^59 * 32 bytes wraps to 0
    EXPECT_FALSE(teamReserveTiles(team, INT64_MAX));
    EXPECT_TRUE(exactCall(team, 100000));
    prefixsum_team_destroy(team);
}

} // namespace
