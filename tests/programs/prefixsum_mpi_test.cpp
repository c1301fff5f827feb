// prefixsum_mpi through mpirun, with real ranks.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "case_name.h"
#include "prefixsum/topology.h"
#include "shell_run.h"

namespace {

// The build defines these paths. Commands put them in single quotes, so a path may contain spaces.
const std::string EXE = PREFIXSUM_MPI_EXE;
const std::string MPIRUN = MPIEXEC;
const std::string WRAPPER = MPI_RANK_WRAPPER;
const std::string MPIRUN_HERE = MPIRUN_HERE_SCRIPT;

// mpirun as root needs to be told; more ranks than cores need --oversubscribe.
// A hang ends at the timeout (status 124).
RunResult launch(int ranks, const std::string& args, const std::string& flags = "--bind-to none",
                 const std::string& env = "")
{
    // env comes first so that the shell takes it as assignments for this one command, which
    // timeout and mpirun inherit. Handing a variable on to the ranks also takes a -x in flags.
    // args is pasted in as shell text, so callers quote the paths in it.
    return runShell(env + " OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 120 '" +
                    MPIRUN + "' --oversubscribe " + flags + " -np " + std::to_string(ranks) + " " +
                    args);
}

// The last element of the prefix sum of the program's input, computed here.
int64_t expectedLastSum(int64_t n)
{
    srand(1); // rand() unseeded
    // The sum is kept unsigned, where wrapping is defined. Each term lies in -500 to 499, and a
    // negative one is added as its two's complement, so the cast back at the end gives the signed
    // sum. For n = 0 it stays 0.
    uint64_t s = 0;
    for (int64_t i = 0; i < n; i++)
        s += static_cast<uint64_t>(static_cast<int64_t>(rand() % 1000) - 500);
    return static_cast<int64_t>(s);
}

// expectVerified reads the groups by number: 1 loop time, 2 last sum, 3 and 4 minimum and its
// rank, 5 median, 6 to 8 maximum with rank and host, 9 and 10 longest wait and its share per call,
// 11 and 12 that rank and host. A new group in the middle shifts those after it.
std::regex reportPattern(int ranks, int threads, int64_t n)
{
    return std::regex("Using PREFIX SUM of TYPE long elements \\(8 bytes each\\)\n"
                      "\n\n\n"
                      "will use " + std::to_string(ranks) + " ranks x " + std::to_string(threads) +
                      " threads to calculate prefix-sum of " + std::to_string(n) +
                      " total elements\n"
                      "\n"
                      "parallelPrefixSumTime deltaT\\(ns\\): (\\d+) ns for 1 ops \n"
                      "        ==> each op takes \\d+ ns\n"
                      "total_time_in_seconds: \\d+\\.\\d{6} s for 1000 somas de prefixos\n"
                      "Throughput: \\d+\\.\\d{6} OP/s\n"
                      "Last prefix sum: (-?\\d+)\n"
                      "Loop time over ranks: min (\\d+) ns \\(rank (\\d+)\\), median (\\d+) ns, "
                      "max (\\d+) ns \\(rank (\\d+) on ([^\n]+)\\)\n"
                      "Longest exchange wait: (\\d+) ns in 1000 calls, (\\d+) ns per call "
                      "\\(rank (\\d+) on ([^\n]+)\\)\n"
                      "\n"
                      "Prefix Sum verified correctly\\.\n");
}

std::string hostName()
{
    // The zeroed buffer and the size one short keep the name terminated even if gethostname cuts
    // it.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, and the
// calling test goes on with its own checks.
void expectVerified(const RunResult& r, int ranks, int threads, int64_t n)
{
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // regex_match takes in the whole of stdout, so a report printed by a second rank or a stray
    // line fails here. The check must stop the function: after a failed match the groups are empty
    // and stoll would throw. m points into r.out, which has to outlive it.
    ASSERT_TRUE(std::regex_match(r.out, m, reportPattern(ranks, threads, n))) << r.out << r.err;
    EXPECT_EQ(std::stoll(m[2]), expectedLastSum(n));
    // the job's time is its slowest rank's; the ranks named are of the job
    const int64_t loop = std::stoll(m[1]), low = std::stoll(m[3]), middle = std::stoll(m[5]),
                  high = std::stoll(m[6]), wait = std::stoll(m[9]);
    EXPECT_EQ(high, loop);
    EXPECT_TRUE(low <= middle && middle <= high) << r.out;
    EXPECT_LE(wait, loop);
    // The per-call time is a whole-number division by the 1000 calls, so a wait of 1999 ns must
    // read 1 ns.
    EXPECT_EQ(std::stoll(m[10]), wait / 1000);
    // These groups are the rank numbers. The pattern takes digits only, so the upper bound is all
    // that is left to check.
    for (int rankGroup : {4, 7, 11})
        EXPECT_LT(std::stoi(m[static_cast<size_t>(rankGroup)]), ranks) << r.out;
    EXPECT_EQ(m[8], hostName());
    EXPECT_EQ(m[12], hostName());
}

class MpiRunTest : public ::testing::TestWithParam<std::tuple<int, int64_t, int>> {};

// The expected sum doesn't depend on ranks or threads, so each split of the same n has to end on
// the same last element.
TEST_P(MpiRunTest, VerifiedWithTheSingleProgramsSum)
{
    const auto [ranks, n, threads] = GetParam();
    expectVerified(launch(ranks, "'" + EXE + "' " + std::to_string(n) + " " +
                                     std::to_string(threads)),
                   ranks, threads, n);
}

// 0, fewer elements than ranks, counts no rank count divides, about 1e6.
INSTANTIATE_TEST_SUITE_P(RanksBySizesByThreads, MpiRunTest,
                         ::testing::Combine(::testing::Values(1, 2, 3, 4),
                                            ::testing::Values(0, 2, 10007, 1000003),
                                            ::testing::Values(1, 3)));

TEST(MpiTransportTest, OverTcpAlone)
{
    // Naming the transports shuts out shared memory, which ranks on one host would otherwise use.
    // self stays in the list because Open MPI needs it for a rank's messages to itself.
    expectVerified(launch(3, "'" + EXE + "' 100003 2", "--bind-to none --mca btl tcp,self"), 3, 2,
                   100003);
}

// The CPUs this test may use.
std::vector<int> allowedHere()
{
    // The CPUs come out in ascending order, and the placement cases index into that order. If the
    // call fails the list stays empty, and the tests that need CPUs skip.
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (size_t c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set))
                cpus.push_back(static_cast<int>(c));
    return cpus;
}

// A list that doesn't parse is reported here, but the test goes on with whatever set results.
std::set<int> cpuSet(const std::string& list)
{
    std::vector<int> cpus;
    EXPECT_TRUE(parseCpuList(list, &cpus)) << list;
    return {cpus.begin(), cpus.end()};
}

// Bound to cores, through the one-host launcher: mpirun alone binds from
// core 0 whatever this test's mask, the launcher within it.
TEST(MpiTransportTest, PlacedWithCoresPerRank)
{
    const std::vector<int> allowed = allowedHere();
    if (allowed.size() < 2)
        GTEST_SKIP() << "2 ranks of 1 core need 2 CPUs";
    // launch() starts mpirun directly, so this command is built by hand; the launcher is told of
    // the real mpirun through MPIRUN.
    const RunResult r = runShell("MPIRUN='" + MPIRUN + "' PREFIXSUM_PLACEMENT=1 "
                                 "OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
                                 "timeout 120 '" + MPIRUN_HERE + "' -np 2 --map-by slot:PE=1 "
                                 "--bind-to core '" + EXE + "' 100003 2");
    expectVerified(r, 2, 2, 100003);
    const std::set<int> mine(allowed.begin(), allowed.end());
    // Only the rank and its workers' CPUs are captured; the host is whatever stands before the
    // colon.
    const std::regex line("rank (\\d+) on [^:]+: workers on CPUs (\\S+) of");
    std::set<int> used;
    int lines = 0;
    for (std::sregex_iterator m(r.err.begin(), r.err.end(), line), end; m != end; ++m, ++lines) {
        const std::set<int> cpus = cpuSet((*m)[2]);
        EXPECT_EQ(cpus.size(), 1u) << r.err;
        for (int c : cpus) {
            EXPECT_EQ(mine.count(c), 1u) << "rank " << (*m)[1] << " on CPU " << c << "\n" << r.err;
            // insert reports false for a CPU already in the set, which catches two ranks on the
            // same one.
            EXPECT_TRUE(used.insert(c).second) << "CPU " << c << " twice\n" << r.err;
        }
    }
    // If no line matched, the loop above would check nothing and pass; the count rules that out.
    EXPECT_EQ(lines, 2) << r.err;
}

// An empty set is disjoint from any other, so callers must check separately that the sets were
// filled.
bool disjoint(const std::set<int>& a, const std::set<int>& b)
{
    return std::none_of(a.begin(), a.end(), [&b](int c) { return b.count(c) > 0; });
}

// Ranks started on the masks a taskset wrapper sets, --bind-to none.
struct PlacementCase {
    const char* name;
    std::vector<std::vector<int>> masks; // each rank's, as indices into the CPUs allowed here
    int threads;
    std::string warning; // stderr's warning, HOST for the host; "" for none
};

class MpiPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// The placement lines say what each rank's workers read of their own CPUs in
// its first call, and a rank warns of a worker that is not where it was
// placed; the lines are checked against the masks the wrapper set.
TEST_P(MpiPlacementTest, WorkersOfDifferentRanksNeverShareACpu)
{
    const PlacementCase& c = GetParam();
    const std::vector<int> cpus = allowedHere();
    // The highest index plus one: masks reaching index 7 need 8 allowed CPUs, even if a case
    // doesn't use all the lower ones.
    size_t needed = 0;
    for (const auto& m : c.masks)
        for (int i : m)
            needed = std::max(needed, static_cast<size_t>(i) + 1);
    if (cpus.size() < needed)
        GTEST_SKIP() << "needs " << needed << " CPUs, has " << cpus.size();

    const int ranks = static_cast<int>(c.masks.size());
    std::vector<std::set<int>> started(static_cast<size_t>(ranks));
    std::string masks;
    for (int r = 0; r < ranks; r++) {
        // Indices become real CPU numbers here. If this test may use CPUs 8 to 11, the mask {0, 1}
        // turns into 8 and 9, so a case doesn't depend on CPU 0 being allowed.
        std::vector<int> mine;
        for (int i : c.masks[static_cast<size_t>(r)])
            mine.push_back(cpus[static_cast<size_t>(i)]);
        started[static_cast<size_t>(r)] = {mine.begin(), mine.end()};
        if (r > 0)
            masks += ' ';
        // One kernel-style list a rank, in rank order with blanks between, such as "0-1 0-1" for
        // two ranks on CPUs 0 and 1.
        masks += cpuListText(mine);
    }
    // past the pinning threshold: each worker pinned to a CPU of its own
    const int64_t n = int64_t{1000000} * ranks;
    // The variables are set for mpirun, and each -x names one to hand on to the ranks; without it
    // the wrapper or program might not see them.
    const RunResult r = launch(
        ranks, "'" + WRAPPER + "' '" + EXE + "' " + std::to_string(n) + " " +
                   std::to_string(c.threads),
        "--bind-to none -x WRAP_MASKS -x PREFIXSUM_PLACEMENT",
        "WRAP_MASKS='" + masks + "' PREFIXSUM_PLACEMENT=1");
    expectVerified(r, ranks, c.threads, n);

    std::vector<std::set<int>> said(static_cast<size_t>(ranks));
    std::vector<int> lines(said.size(), 0);
    const std::regex line("prefixsum_mpi: rank (\\d+) on " + hostName() +
                          ": workers on CPUs (\\S+) of (\\S+); input filled in \\d+\\.\\d{3} s\n");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line);
         it != std::sregex_iterator(); ++it) {
        const size_t k = std::stoul((*it)[1]);
        // Must come before the rank is used as an index, as it was read from the program's output.
        ASSERT_LT(k, said.size());
        lines[k]++;
        said[k] = cpuSet((*it)[2]);
        // The last list on the line is the mask the rank says it started with. It has to equal the
        // one set for it, or the checks below would compare against the wrong CPUs.
        EXPECT_EQ(cpuSet((*it)[3]), started[k]) << "rank " << k;
    }
    EXPECT_FALSE(std::regex_search(r.err, std::regex("worker \\d+ runs on CPUs")))
        << "a worker is not where its rank placed it: " << r.err;
    for (size_t k = 0; k < said.size(); k++) {
        // A rank that printed nothing would have an empty set, which lies within any mask and is
        // disjoint from the others, so the line count comes first.
        ASSERT_EQ(lines[k], 1) << "placement lines of rank " << k << ": " << r.err;
        // std::includes needs sorted ranges, which std::set gives.
        EXPECT_TRUE(std::includes(started[k].begin(), started[k].end(), said[k].begin(),
                                  said[k].end()))
            << "rank " << k << " left its mask";
        // ranks of one mask split it; a worker a CPU while the share lasts
        const auto sharers = static_cast<size_t>(std::count(started.begin(), started.end(), started[k]));
        // Two ranks on the same 4 CPUs with 2 threads give min(2, 4 / 2) = 2 each. A mask of 1 CPU
        // with 2 threads gives min(2, 1) = 1, the case where the workers take turns.
        EXPECT_EQ(said[k].size(), std::min(static_cast<size_t>(c.threads), started[k].size() / sharers))
            << "rank " << k;
        // Going only up to k compares each pair of ranks once, when both sets are known to be
        // filled.
        for (size_t j = 0; j < k; j++)
            EXPECT_TRUE(disjoint(said[j], said[k])) << "workers of ranks " << j << " and " << k;
    }
    // Without an expected warning the word must not appear anywhere in stderr, mpirun's own lines
    // included. An expected one is searched for as a regular expression once HOST is replaced, so
    // other output may surround it.
    if (c.warning.empty())
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    else
        EXPECT_TRUE(std::regex_search(
            r.err, std::regex(std::regex_replace(c.warning, std::regex("HOST"), hostName()))))
            << r.err;
}

// The numbers are indices, not CPU numbers. The two warnings differ in form: neighbouring ranks
// short in the same way share one line, "ranks 0-1 ... have", while a single one reads "rank 0 ...
// has". In the last case rank 1 has a CPU for each worker and must not be named.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MpiPlacementTest,
    ::testing::Values(
        PlacementCase{"AllRanksTheSame", {{0, 1}, {0, 1}}, 1, ""},
        PlacementCase{"AllRanksTheSameWithThreads", {{0, 1, 2, 3}, {0, 1, 2, 3}}, 2, ""},
        PlacementCase{"PairsSharing", {{0, 1}, {0, 1}, {2, 3}, {2, 3}}, 1, ""},
        PlacementCase{"PairsSharingWithThreads",
                      {{0, 1, 2, 3}, {0, 1, 2, 3}, {4, 5, 6, 7}, {4, 5, 6, 7}}, 2, ""},
        PlacementCase{"AllDisjoint", {{0}, {1}}, 1, ""},
        PlacementCase{"FewerCpusThanWorkers", {{0}, {1}}, 2,
                      "prefixsum_mpi: warning: ranks 0-1 on HOST have 1 CPU each for their 2 "
                      "workers, which take turns on it; give each rank 2 cores"},
        PlacementCase{"OneRankWithFewerCpusThanWorkers", {{0}, {1, 2}}, 2,
                      "prefixsum_mpi: warning: rank 0 on HOST has 1 CPU for its 2 workers, which "
                      "take turns on it; give each rank 2 cores"}),
    CaseName());

// reason is the full text after the usage line, newline included; it is empty where the usage
// alone is expected.
struct RejectCase {
    const char* name;
    int ranks;
    const char* args;
    std::string reason;
};

class MpiRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(MpiRejectTest, UsageOnceAndStatusZero)
{
    const RejectCase& c = GetParam();
    const RunResult r = launch(c.ranks, "'" + EXE + "' " + c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Comparing the whole of stdout is what proves "once": the same text from a second rank would
    // make it longer. The usage names the program by the path it was started with.
    EXPECT_EQ(r.out, "usage: " + EXE + " <nTotalElements> <nThreads>\n" + c.reason);
}

// The cases sit just past the limits: 64 threads where 63 is the most, and one element over
// 1000000000 for 2 ranks, or 500000000 a rank. BothOutOfRange fixes the order of the checks, as
// only the thread count is reported.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, MpiRejectTest,
    ::testing::Values(
        RejectCase{"NoArguments", 3, "", ""},
        RejectCase{"ZeroThreads", 3, "10 0", "<nThreads> can't be 0\n"},
        RejectCase{"SixtyFourThreads", 2, "10 64", "<nThreads> must be less than 64\n"},
        RejectCase{"NegativeElements", 2, "-5 1", "<nTotalElements> can't be negative\n"},
        RejectCase{"MoreThanTheRanksHold", 2, "1000000001 1",
                   "<nTotalElements> must be up to 1000000000 with 2 ranks\n"},
        RejectCase{"BothOutOfRange", 2, "1000000001 0", "<nThreads> can't be 0\n"}),
    CaseName());

// A rank's streams are pipes to mpirun, so a failed stream shows on a run
// without mpirun (one rank): PREFIXSUM_PHASES=1, either stream unwritable.
struct StreamCase {
    // redirect is shell syntax and goes into the command unquoted. An empty outEnd or errEnd
    // matches any text, which suits the stream sent to the device, since nothing of it is
    // captured.
    const char* name;
    const char* redirect;
    const char* outEnd;
    const char* errEnd;
};

class MpiStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MpiStreamTest, StatusOneAndTheReasonOnTheOtherStream)
{
    const StreamCase& c = GetParam();
    const RunResult r =
        runShell("PREFIXSUM_PHASES=1 OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 "
                 "timeout 120 '" + EXE + "' 100000 2 " + c.redirect);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The length is tested first because the subtraction is unsigned and would wrap for a text
    // shorter than its ending.
    const auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(endsWith(r.out, c.outEnd)) << r.out;
    EXPECT_TRUE(endsWith(r.err, c.errEnd)) << r.err;
}

// /dev/full fails writes with "No space left on device". The first case's ending starts in the
// last phase line, so the phase lines must still come out before the error; in the second the
// verified report must be complete before the complaint.
INSTANTIATE_TEST_SUITE_P(
    Phases, MpiStreamTest,
    ::testing::Values(
        StreamCase{"ReportDeviceFull", ">/dev/full", "",
                   " us\nprefixsum_mpi: rank 0: the report could not be written to standard "
                   "output: No space left on device\n"},
        StreamCase{"PhasesDeviceFull", "2>/dev/full",
                   "\nPrefix Sum verified correctly.\nprefixsum_mpi: rank 0: the phase lines "
                   "could not be written to standard error: No space left on device\n",
                   ""}),
    CaseName());

#ifndef PREFIXSUM_SANITIZED

// Real failures on one rank only; the job must end, with status 1, not hang.
// The rank gets a virtual-memory limit through the wrapper.
struct LimitedRankCase {
    // out is compared with the whole of stdout, so messages from ranks without the limit would
    // fail the case.
    const char* name;
    int ranks;
    const char* args;
    const char* limitKb; // on rank 1
    std::string out;
};

class MpiAllocationTest : public ::testing::TestWithParam<LimitedRankCase> {};

TEST_P(MpiAllocationTest, FailsOnTheLimitedRank)
{
    const LimitedRankCase& c = GetParam();
    const RunResult r = launch(c.ranks, "'" + WRAPPER + "' '" + EXE + "' " + c.args,
                               "--bind-to none -x WRAP_RANK -x WRAP_ULIMIT_KB",
                               std::string("WRAP_RANK=1 WRAP_ULIMIT_KB=") + c.limitKb);
    EXPECT_EQ(r.status, 1) << "124 means it hung";
    EXPECT_EQ(r.out, c.out);
}

// The limits are below a single array: 300000000 elements over 3 ranks are 100000000 each, or
// 800000000 bytes, against 600000 KB (614400000 bytes). With 2 ranks it is 4000000000 bytes
// against 2048000000. Both arrays are reported, so a failed first allocation must not keep the
// second from being tried.
INSTANTIATE_TEST_SUITE_P(
    OneRank, MpiAllocationTest,
    ::testing::Values(
        LimitedRankCase{"ArraysOfOneRank", 3, "300000000 1", "600000",
                        "Error allocating InputVector of 100000000 elements (size=800000000 "
                        "Bytes) on rank 1\n"
                        "Error allocating OutputVector of 100000000 elements (size=800000000 "
                        "Bytes) on rank 1\n"},
        // the most two ranks hold is accepted, and gets as far as the allocation
        LimitedRankCase{"WhatTwoRanksHold", 2, "1000000000 1", "2000000",
                        "Error allocating InputVector of 500000000 elements (size=4000000000 "
                        "Bytes) on rank 1\n"
                        "Error allocating OutputVector of 500000000 elements (size=4000000000 "
                        "Bytes) on rank 1\n"}),
    CaseName());

TEST(MpiFailureTest, WorkerThreadOnOneRank)
{
    // 1000 elements take almost no memory, so the thread stacks are what hits the limit. At 8 MiB,
    // a common Linux default, 63 stacks would reserve 504 MiB against about 390 MiB allowed.
    const RunResult r = launch(2, "'" + WRAPPER + "' '" + EXE + "' 1000 63",
                               "--bind-to none -x WRAP_RANK -x WRAP_ULIMIT_KB",
                               "WRAP_RANK=1 WRAP_ULIMIT_KB=400000");
    EXPECT_EQ(r.status, 1) << "124 means it hung";
    // Which thread fails first depends on the stack size and what is already mapped, so its number
    // is left open, and so is the system's reason.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("prefixsum_mpi: rank 1: cannot create worker thread \\d+ of 63: .+\n")))
        << r.err;
}

TEST(MpiFailureTest, ARankThatDies)
{
    // The run has to be still going when the wrapper kills rank 1, hence the large count with one
    // thread. A run that finished first would end with status 0 and fail the test.
    const RunResult r = launch(2, "'" + WRAPPER + "' '" + EXE + "' 20000000 1",
                               "--bind-to none -x WRAP_RANK -x WRAP_KILL_AFTER",
                               "WRAP_RANK=1 WRAP_KILL_AFTER=1");
    // Any failure status but the timeout's will do, as the exact value is up to how mpirun reports
    // a rank that died.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 124) << "the job hung";
}

#endif

} // namespace
