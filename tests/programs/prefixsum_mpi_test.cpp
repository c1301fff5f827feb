// prefixsum_mpi through mpirun, with real ranks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <tuple>

#include "case_name.h"
#include "shell_run.h"

namespace {

const std::string EXE = PREFIXSUM_MPI_EXE;
const std::string MPIRUN = MPIEXEC;
const std::string WRAPPER = MPI_RANK_WRAPPER;

// mpirun as root needs to be told; more ranks than cores need --oversubscribe.
// A hang ends at the timeout (status 124).
RunResult launch(int ranks, const std::string& args, const std::string& flags = "--bind-to none",
                 const std::string& env = "")
{
    return runShell(env + " OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 timeout 120 '" +
                    MPIRUN + "' --oversubscribe " + flags + " -np " + std::to_string(ranks) + " " +
                    args);
}

// The last element of the prefix sum of the program's input, computed here.
int64_t expectedLastSum(int64_t n)
{
    srand(1); // rand() unseeded
    uint64_t s = 0;
    for (int64_t i = 0; i < n; i++)
        s += static_cast<uint64_t>(static_cast<int64_t>(rand() % 1000) - 500);
    return static_cast<int64_t>(s);
}

std::regex reportPattern(int ranks, int threads, int64_t n)
{
    return std::regex("Using PREFIX SUM of TYPE long elements \\(8 bytes each\\)\n"
                      "\n\n\n"
                      "will use " + std::to_string(ranks) + " ranks x " + std::to_string(threads) +
                      " threads to calculate prefix-sum of " + std::to_string(n) +
                      " total elements\n"
                      "\n"
                      "parallelPrefixSumTime deltaT\\(ns\\): \\d+ ns for 1 ops \n"
                      "        ==> each op takes \\d+ ns\n"
                      "total_time_in_seconds: \\d+\\.\\d{6} s for 1000 somas de prefixos\n"
                      "Throughput: \\d+\\.\\d{6} OP/s\n"
                      "Last prefix sum: (-?\\d+)\n"
                      "\n"
                      "Prefix Sum verified correctly\\.\n");
}

void expectVerified(const RunResult& r, int ranks, int threads, int64_t n)
{
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, reportPattern(ranks, threads, n))) << r.out << r.err;
    EXPECT_EQ(std::stoll(m[1]), expectedLastSum(n));
}

class MpiRunTest : public ::testing::TestWithParam<std::tuple<int, int64_t, int>> {};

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
    expectVerified(launch(3, "'" + EXE + "' 100003 2", "--bind-to none --mca btl tcp,self"), 3, 2,
                   100003);
}

TEST(MpiTransportTest, PlacedWithCoresPerRank)
{
    expectVerified(launch(2, "'" + EXE + "' 100003 2", "--map-by slot:PE=1 --bind-to core"), 2, 2,
                   100003);
}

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
    EXPECT_EQ(r.out, "usage: " + EXE + " <nTotalElements> <nThreads>\n" + c.reason);
}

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

#ifndef PREFIXSUM_SANITIZED

// Real failures on one rank only; the job must end, with status 1, not hang.
// The rank gets a virtual-memory limit through the wrapper.
struct LimitedRankCase {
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
    const RunResult r = launch(2, "'" + WRAPPER + "' '" + EXE + "' 1000 63",
                               "--bind-to none -x WRAP_RANK -x WRAP_ULIMIT_KB",
                               "WRAP_RANK=1 WRAP_ULIMIT_KB=400000");
    EXPECT_EQ(r.status, 1) << "124 means it hung";
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("prefixsum_mpi: rank 1: cannot create worker thread \\d+ of 63: .+\n")))
        << r.err;
}

TEST(MpiFailureTest, ARankThatDies)
{
    const RunResult r = launch(2, "'" + WRAPPER + "' '" + EXE + "' 20000000 1",
                               "--bind-to none -x WRAP_RANK -x WRAP_KILL_AFTER",
                               "WRAP_RANK=1 WRAP_KILL_AFTER=1");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 124) << "the job hung";
}

#endif

} // namespace
