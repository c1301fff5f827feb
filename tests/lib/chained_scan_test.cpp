// The single-pass scan over chained tiles.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "prefixsum/caches.h"
#include "prefixsum/chained_scan.h"
#include "prefixsum/check.h"
#include "prefixsum/kernels.h"
#include "detail/cpus.h"
#include "detail/scan_kernels.h"
#include "detail/tile_scan.h"
#include "address_space_cap.h"
#include "case_name.h"
#include "scan_calls.h"
#include "scan_fixtures.h"
#include "scan_internal.h"

namespace {

// Full 64-bit values, so that the running sums wrap many times.
std::vector<TYPE> wideInput(int64_t n)
{
    std::mt19937_64 gen(static_cast<uint64_t>(n) * 7919u + 3);
    std::vector<TYPE> v(static_cast<size_t>(n));
    for (auto& x : v)
        x = static_cast<TYPE>(gen());
    return v;
}

// Sets the scan's thresholds for one test and puts them back.
struct Settings {
    ChainedSettingsKept chained;
    int64_t streamMin = scanStreamMinElements;
    ~Settings() { scanStreamMinElements = streamMin; }
};

// Sizes as multiples of the tile plus a remainder, so that they follow the
// tile the library chose on this machine.
struct Size {
    const char* name;
    int64_t tiles;
    int64_t plus;
};

// The library's tile with the stores the call's size gives (cached below the
// machine's threshold), or a tile of 7 elements, so that small sizes make
// many tiles and a long look-back over many workers, with every store
// streamed and tiles that start off a line.
enum TileKind { LIBRARY_TILE, SMALL_TILE };

using Param = std::tuple<TileKind, Size, int32_t>;

class ChainedScanTest : public ::testing::TestWithParam<Param> {};

TEST_P(ChainedScanTest, MatchesSerialScan)
{
    const auto [kind, size, threads] = GetParam();
    Settings saved;
    chainedMinElements = 0; // no cut-over to the two-pass scan
    if (kind == SMALL_TILE) {
        chainedTileElements = 7;
        scanStreamMinElements = 0;
    }
    const int64_t n = size.tiles * chainedTileElements + size.plus;
    ASSERT_GE(n, 0);
    const std::vector<TYPE> input = wideInput(n);
    const std::vector<TYPE> original = input;
    const std::vector<TYPE> expected = serialScan(input);

    GuardedOutput out(n);
    ChainedPrefixSum(input.data(), out.data(), n, threads);
    EXPECT_EQ(out.elements(), expected);
    EXPECT_TRUE(out.guardsIntact());
    EXPECT_EQ(input, original);

    // the status words of the call before must not leak into the next one
    std::vector<TYPE> other = input;
    for (auto& x : other)
        x = static_cast<TYPE>(~static_cast<uint64_t>(x));
    ChainedPrefixSum(other.data(), out.data(), n, threads);
    EXPECT_EQ(out.elements(), serialScan(other)) << "a second call over other values";
}

// 0, 1, a tile less one, a tile, a tile and one, several tiles and a
// remainder, and about 1e6 + 3; by 1 to 63 workers.
INSTANTIATE_TEST_SUITE_P(
    SizesByWorkers, ChainedScanTest,
    ::testing::Combine(::testing::Values(LIBRARY_TILE, SMALL_TILE),
                       ::testing::Values(Size{"Empty", 0, 0}, Size{"One", 0, 1},
                                         Size{"TileLessOne", 1, -1}, Size{"Tile", 1, 0},
                                         Size{"TileAndOne", 1, 1}, Size{"FiveTilesAndThree", 5, 3},
                                         Size{"About1e6", 0, 1000003}),
                       ::testing::Values(1, 2, 3, 7, 15, 63)),
    [](const ::testing::TestParamInfo<Param>& p) {
        return std::string(std::get<0>(p.param) == LIBRARY_TILE ? "LibraryTile_" : "SmallTile_") +
               std::get<1>(p.param).name + "_" + std::to_string(std::get<2>(p.param)) + "Workers";
    });

// Every way a worker may read its next tile, holding one tile, the library's
// three and the most, over many small tiles.
using ModeParam = std::tuple<ChainedAhead, int, int64_t, int32_t>;

class ChainedModesTest : public ::testing::TestWithParam<ModeParam> {};

std::string modeName(const ::testing::TestParamInfo<ModeParam>& p)
{
    const char* const names[] = {"None", "Prefetch", "Sum"};
    return std::string(names[std::get<0>(p.param)]) + "_Hold" +
           std::to_string(std::get<1>(p.param)) + "_" + std::to_string(std::get<2>(p.param)) +
           "Elements_" + std::to_string(std::get<3>(p.param)) + "Workers";
}

TEST_P(ChainedModesTest, MatchesSerialScan)
{
    const auto [ahead, heldTiles, n, threads] = GetParam();
    Settings saved;
    chainedMinElements = 0;
    chainedTileElements = 7;
    chainedAhead = ahead;
    chainedHeldTiles = heldTiles;
    const std::vector<TYPE> input = wideInput(n);
    GuardedOutput out(n);
    ChainedPrefixSum(input.data(), out.data(), n, threads);
    EXPECT_EQ(out.elements(), serialScan(input));
    EXPECT_TRUE(out.guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ChainedModesTest,
    ::testing::Combine(::testing::Values(CHAINED_AHEAD_NONE, CHAINED_AHEAD_PREFETCH,
                                         CHAINED_AHEAD_SUM),
                       ::testing::Values(1, 3, MAX_HELD_TILES), ::testing::Values(38, 100003),
                       ::testing::Values(2, 7, 63)),
    modeName);

// Below the cut-over the call is the two-pass scan's, which leaves its chunk
// sums in the partial-sum table; above it the table is not touched.
TEST(ChainedCutOverTest, SmallCallsGoToTheTwoPassScan)
{
    EXPECT_EQ(chainedMinElements, chainedMinElementsFor(processL2ShareBytes()))
        << "by default, where the input outgrows the level-2 share";
    EXPECT_LT(chainedMinElements, scanStreamMinElements);
    EXPECT_EQ(chainedCutOverThreads, 1) << "two passes only on one worker";
    Settings saved;
    chainedMinElements = 1000;
    const std::vector<TYPE> ones(1000, 1);
    const int32_t most = chainedCutOverThreads;
    ASSERT_GE(most, 1);
    ASSERT_LT(most + 1, MAX_THREADS);
    // (elements, workers, whether the two-pass scan ran)
    const struct {
        int64_t n;
        int32_t threads;
        bool twoPass;
    } cases[] = {{999, 1, true}, {1000, 1, false}, {999, most, true}, {999, most + 1, false}};
    for (const auto& c : cases) {
        partialSum[1] = -1;
        GuardedOutput out(c.n);
        ChainedPrefixSum(ones.data(), out.data(), c.n, c.threads);
        EXPECT_EQ(out.elements(), serialScan({ones.begin(), ones.begin() + c.n}));
        EXPECT_EQ(partialSum[1] != -1, c.twoPass) << c.n << " elements, " << c.threads << " workers";
    }
}

// A tile longer than any array is one tile: its count must not overflow.
TEST(ChainedHugeTileTest, OneTile)
{
    Settings saved;
    chainedMinElements = 0;
    const std::vector<TYPE> input = wideInput(1000);
    for (const int64_t tile : {int64_t{1000}, int64_t{1001}, INT64_MAX - 1, INT64_MAX}) {
        chainedTileElements = tile;
        GuardedOutput out(1000);
        ChainedPrefixSum(input.data(), out.data(), 1000, 3);
        EXPECT_EQ(out.elements(), serialScan(input)) << "tiles of " << tile;
        EXPECT_TRUE(out.guardsIntact());
    }
}

// Calls and settings the scan cannot run with: the message and status 1,
// never a signal, the output untouched. Through the single-pass path
// (cut-over 0) unless said.
struct BadCall {
    const char* name;
    int64_t n;
    int32_t threads;
    bool nullIn, nullOut;
    int64_t tile;
    int held;
    int ahead;
    int64_t minElements;
    const char* message;
};

class ChainedBadCallTest : public ::testing::TestWithParam<BadCall> {};

TEST_P(ChainedBadCallTest, MessageAndStatusOneOutputUntouched)
{
    const BadCall& c = GetParam();
    expectRefused(
        [&c] {
            chainedTileElements = c.tile;
            chainedHeldTiles = c.held;
            chainedAhead = static_cast<ChainedAhead>(c.ahead);
            chainedMinElements = c.minElements;
            const std::vector<TYPE> input(100, 1);
            GuardedOutput out(c.n > 0 ? c.n : 0);
            ChainedPrefixSum(c.nullIn ? nullptr : input.data(), c.nullOut ? nullptr : out.data(),
                             c.n, c.threads);
            return untouched(out);
        },
        c.message);
}

constexpr int SUM = CHAINED_AHEAD_SUM;
constexpr int64_t CUT_OVER_ABOVE = 1000; // the two-pass scan's calls

INSTANTIATE_TEST_SUITE_P(
    ArgumentsAndSettings, ChainedBadCallTest,
    ::testing::Values(
        BadCall{"NoWorkers", 100, 0, false, false, 7, 3, SUM, 0,
                "cannot scan with 0 workers, not 1 to 63"},
        BadCall{"NegativeWorkers", 100, -1, false, false, 7, 3, SUM, 0,
                "cannot scan with -1 workers, not 1 to 63"},
        BadCall{"ThousandWorkers", 100, 1000, false, false, 7, 3, SUM, 0,
                "cannot scan with 1000 workers, not 1 to 63"},
        BadCall{"MaxThreadsWorkersBelowCutOver", 100, MAX_THREADS, false, false, 7, 3, SUM,
                CUT_OVER_ABOVE, "cannot scan with 64 workers, not 1 to 63"},
        BadCall{"NegativeElements", -5, 4, false, false, 7, 3, SUM, 0, "cannot scan -5 elements"},
        BadCall{"NullInput", 100, 4, true, false, 7, 3, SUM, 0,
                "cannot scan 100 elements from a null input"},
        BadCall{"NullOutputBelowCutOver", 100, 4, false, true, 7, 3, SUM, CUT_OVER_ABOVE,
                "cannot scan 100 elements into a null output"},
        BadCall{"NoTile", 100, 4, false, false, 0, 3, SUM, 0,
                "cannot scan with tiles of 0 elements, fewer than 1"},
        BadCall{"NegativeTileBelowCutOver", 100, 4, false, false, -7, 3, SUM, CUT_OVER_ABOVE,
                "cannot scan with tiles of -7 elements, fewer than 1"},
        BadCall{"NoHeldTiles", 100, 4, false, false, 7, 0, SUM, 0,
                "cannot scan holding 0 tiles, not 1 to 8"},
        BadCall{"TooManyHeldTiles", 100, 4, false, false, 7, MAX_HELD_TILES + 1, SUM, 0,
                "cannot scan holding 9 tiles, not 1 to 8"},
        BadCall{"UnknownAhead", 100, 4, false, false, 7, 3, SUM + 1, 0,
                "cannot scan reading ahead by mode 3, not 0 to 2"}),
    CaseName());

// No elements need no arrays.
TEST(ChainedEmptyCallTest, NullArraysWithNoElements)
{
    Settings saved;
    ::testing::internal::CaptureStderr();
    ChainedPrefixSum(nullptr, nullptr, 0, 3);
    chainedMinElements = 0;
    ChainedPrefixSum(nullptr, nullptr, 0, 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Two callers at once: both single-pass, and one beside the two-pass scan,
// over many small tiles so that the look-backs are long.
TEST(ChainedAtOnceTest, TwoCallersEachExact)
{
    Settings saved;
    chainedMinElements = 0;
    chainedTileElements = 64;
    auto chained = [](int32_t threads) {
        return [threads](const TYPE* in, TYPE* out, int64_t n) {
            ChainedPrefixSum(in, out, n, threads);
        };
    };
    expectExactAtOnce(chained(3), chained(4), 20000, 60);
    expectExactAtOnce(
        chained(3),
        [](const TYPE* in, TYPE* out, int64_t n) { ParallelPrefixSumPth(in, out, n, 4); }, 20000,
        60);
}

// The threads of a call: on stacks the caller keeps, or the thread
// library's where it keeps too few; each started on its CPU, or, where the
// CPU named is not one the process may use (the set changed since it was
// read), made unplaced. Every worker is made and the output is whole.
struct FreshCase {
    const char* name;
    bool ownStacks;
    int stacksShort; // stacks kept fewer than the workers
    bool cpuGone;
};

class FreshThreadsTest : public ::testing::TestWithParam<FreshCase> {};

TEST_P(FreshThreadsTest, EveryWorkerMadeOutputWhole)
{
    using namespace prefixsum::detail;
    const FreshCase& c = GetParam();
    constexpr int WORKERS = 7;
    constexpr int64_t N = 10007, TILE = 64;
    const std::vector<TYPE> input = wideInput(N);
    GuardedOutput out(N);
    TileBoard board{nullptr, 0, 0};
    WorkerStacks stacks{nullptr, 0, 0};
    ASSERT_TRUE(reserveTileWords(&board, (N + TILE - 1) / TILE));
    if (c.ownStacks) {
        ASSERT_TRUE(reserveWorkerStacks(&stacks, WORKERS - c.stacksShort));
    }
    std::vector<int> cpus = allowedCpuList();
    ASSERT_FALSE(cpus.empty());
    if (c.cpuGone)
        cpus.assign(1, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)) + 64);
    for (int call = 0; call < 3; call++) { // the stacks again in later calls
        std::atomic<int64_t> ticket{0};
        const TileJob<uint64_t> job{reinterpret_cast<const uint64_t*>(input.data()),
                                    reinterpret_cast<uint64_t*>(out.data()), N, 0, TILE,
                                    (N + TILE - 1) / TILE, &bestScanKernels<uint64_t>(),
                                    board.words, &ticket, nullptr, ++board.epoch,
                                    DEFAULT_HELD_TILES, 1024, ReadAhead::Sum, false, true, false};
        const FreshThreads run = runTilesOnFreshThreads(job, WORKERS, cpus.data(),
                                                        static_cast<int>(cpus.size()), nullptr,
                                                        c.ownStacks ? &stacks : nullptr);
        EXPECT_EQ(run.started, WORKERS) << "call " << call;
        EXPECT_EQ(run.failedAt, 0) << "call " << call;
        EXPECT_EQ(out.elements(), serialScan(input)) << "call " << call;
        EXPECT_TRUE(out.guardsIntact());
    }
    releaseWorkerStacks(&stacks);
    releaseTileWords(&board);
}

INSTANTIATE_TEST_SUITE_P(Threads, FreshThreadsTest,
                         ::testing::Values(FreshCase{"OwnStacks", true, 0, false},
                                           FreshCase{"TooFewStacks", true, 1, false},
                                           FreshCase{"LibraryStacks", false, 0, false},
                                           FreshCase{"OwnStacksCpuGone", true, 0, true},
                                           FreshCase{"LibraryStacksCpuGone", false, 0, true}),
                         [](const ::testing::TestParamInfo<FreshCase>& p) {
                             return std::string(p.param.name);
                         });

#ifndef PREFIXSUM_SANITIZED

// Real thread-creation failures: the address space capped at what the
// process maps already plus headroom, in a child started afresh (threadsafe
// death tests run the test binary again), so that no stacks of earlier
// workers are cached for reuse (capAddressSpace).

// 63 workers over many small tiles with the address space capped. A
// returning exit hook lets the call return: the child then ends with 0 if
// the output is right, 3 if not.
void scanUnderCap(int64_t headroom, bool hookReturns)
{
    alarm(120); // a hang ends the child with SIGALRM instead of the test's timeout
    chainedMinElements = 0;
    chainedTileElements = 64;
    constexpr int64_t N = 20000;
    const std::vector<TYPE> input = wideInput(N);
    std::vector<TYPE> out(N, SENTINEL);
    if (hookReturns)
        scanFailureExit = noteExit;
    // heap to spare below the cap for the status words, however the tests
    // before left it, so that what the cap stops is the workers' stacks
    void* volatile spare = malloc(size_t{64} << 10);
    free(spare);
    capAddressSpace(headroom);
    ChainedPrefixSum(input.data(), out.data(), N, 63);
    _exit(isPrefixSum(input.data(), out.data(), N) ? 0 : 3);
}

struct FailureCase {
    const char* name;
    int64_t headroom;
    const char* worker; // the worker that could not be created, as a pattern
};

class ChainedFailureTest : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ChainedFailureTest, MessageThenStatusOne)
{
    const FailureCase& c = GetParam();
    EXPECT_EXIT(scanUnderCap(c.headroom, false), ::testing::ExitedWithCode(1),
                std::string("prefixsum: cannot create worker thread ") + c.worker +
                    " of 63: [^\n]+\n$");
}

TEST_P(ChainedFailureTest, ReturningExitHookLeavesTheOutputRight)
{
    const FailureCase& c = GetParam();
    EXPECT_EXIT(scanUnderCap(c.headroom, true), ::testing::ExitedWithCode(0),
                std::string("prefixsum: cannot create worker thread ") + c.worker +
                    " of 63: [^\n]+\nexit hook returned 1\n$");
}

// No room for any stack: the caller scans alone. Room for a few: the
// workers that started take every tile.
INSTANTIATE_TEST_SUITE_P(AddressSpaceCap, ChainedFailureTest,
                         ::testing::Values(FailureCase{"NoWorker", 0, "1"},
                                           FailureCase{"SomeWorkers", int64_t{4} << 20,
                                                       "([2-9]|[1-5][0-9]|6[0-2])"}),
                         [](const ::testing::TestParamInfo<FailureCase>& p) {
                             return std::string(p.param.name);
                         });

#endif

} // namespace
