/*
 * Runs the parallel scan and its block form over many sizes and worker counts and compares each
 * output with a serial scan of the same input. Inputs are seeded by their length, and outputs go
 * into a GuardedOutput whose guards several tests check afterwards. Other tests look at how the
 * work is split, through the partialSum slots a call leaves behind and through chunkBounds. The
 * block tests hand in a callback that supplies the starting offset, and the last groups cover
 * refused arguments, empty calls and two callers at once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "case_name.h"
#include "scan_calls.h"
#include "scan_fixtures.h"
#include "scan_internal.h"

namespace {

// The seed depends on n alone, so a length and range give the same values on every run and a
// failure can be repeated. Both lo and hi can occur, and n = 0 gives an empty vector.
std::vector<TYPE> randomInput(int64_t n, TYPE lo, TYPE hi)
{
    std::mt19937_64 gen(static_cast<uint64_t>(n) * 7919u + 1);
    std::uniform_int_distribution<TYPE> dist(lo, hi);
    std::vector<TYPE> v(static_cast<size_t>(n));
    for (auto& x : v)
        x = dist(gen);
    return v;
}

class ScanTest : public ::testing::TestWithParam<std::tuple<int64_t, int32_t>> {};

TEST_P(ScanTest, MatchesInclusiveScan)
{
    const auto [n, threads] = GetParam();
    // Small values keep the longest sums within about 5.3e8, so the signed additions of
    // std::inclusive_scan cannot overflow.
    const std::vector<TYPE> input = randomInput(n, -500, 499);
    const std::vector<TYPE> original = input;
    std::vector<TYPE> expected(input.size());
    std::inclusive_scan(input.begin(), input.end(), expected.begin());

    GuardedOutput out(n);
    ParallelPrefixSumPth(input.data(), out.data(), n, threads);
    EXPECT_EQ(out.elements(), expected);
    EXPECT_TRUE(out.guardsIntact());
    EXPECT_EQ(input, original);

    // Scans again into the filled buffer, so anything the first call left behind must not show in
    // the result.
    ParallelPrefixSumPth(input.data(), out.data(), n, threads);
    EXPECT_EQ(out.elements(), expected) << "a repeated call differs";
}

// 0, 1, fewer elements than workers, sizes that do not divide evenly, and one
// that spans many pages; crossed with 1 to 5, 8, 15 and 63 workers (the most
// allowed).
INSTANTIATE_TEST_SUITE_P(SizesByThreads, ScanTest,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 10, 63, 64, 1000, 4099,
                                                              (1 << 20) + 3),
                                            ::testing::Values(1, 2, 3, 4, 5, 8, 15, 63)));

TEST(ScanWrapTest, OverflowWrapsAround)
{
    // Each value is at least a quarter of INT64_MAX, so the running sum passes the maximum within
    // five elements. The expected values do not come from std::inclusive_scan here, since its
    // signed additions would overflow, which is undefined.
    std::vector<TYPE> input = randomInput(1000, INT64_MAX / 4, INT64_MAX);
    input[500] = INT64_MIN;
    const std::vector<TYPE> expected = serialScan(input);
    for (int32_t threads : {1, 3, 8}) {
        GuardedOutput out(1000);
        ParallelPrefixSumPth(input.data(), out.data(), 1000, threads);
        EXPECT_EQ(out.elements(), expected) << threads << " threads";
    }
}

// With all-ones input each worker's slot holds its chunk length.
struct PartitionCase {
    int64_t n;
    int32_t threads;
    // One length per worker, with zeros for workers that get no elements.
    std::vector<int64_t> chunkLengths;
};

class PartitionTest : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, LongerChunksComeFirst)
{
    const PartitionCase& c = GetParam();
    const std::vector<TYPE> ones(static_cast<size_t>(c.n), 1);
    GuardedOutput out(c.n);
    ParallelPrefixSumPth(ones.data(), out.data(), c.n, c.threads);
    // Worker slots start at partialSum[1], so entry 0 is left out. They are read straight after
    // the call, before another scan can overwrite them.
    std::vector<int64_t> slots(partialSum + 1, partialSum + 1 + c.threads);
    EXPECT_EQ(slots, c.chunkLengths);
}

// For 10 elements on 4 workers the quotient is 2 and the remainder 2, so the first two chunks get
// one more: 3, 3, 2, 2.
INSTANTIATE_TEST_SUITE_P(Chunks, PartitionTest,
                         ::testing::Values(PartitionCase{10, 4, {3, 3, 2, 2}},
                                           PartitionCase{3, 5, {1, 1, 1, 0, 0}},
                                           PartitionCase{0, 3, {0, 0, 0}},
                                           PartitionCase{12, 1, {12}},
                                           PartitionCase{12, 4, {3, 3, 3, 3}}));

TEST(ChunkBoundsTest, LongerPartsFirstAndContiguous)
{
    struct Case {
        int64_t n;
        int32_t parts;
        std::vector<std::pair<int64_t, int64_t>> bounds;
    };
    // Bounds are half-open, and parts beyond the last element are empty at n, such as {3, 3}. The
    // last case needs 64-bit arithmetic: 5000000000 is 3 * 1666666666 + 2, so two parts get
    // 1666666667.
    const Case cases[] = {
        {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
        {3, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}}},
        {0, 2, {{0, 0}, {0, 0}}},
        {5000000000, 3, {{0, 1666666667}, {1666666667, 3333333334}, {3333333334, 5000000000}}},
    };
    for (const Case& c : cases)
        for (int32_t p = 0; p < c.parts; p++) {
            // -1 is no valid bound, so an output left unwritten fails the comparison.
            int64_t first = -1, last = -1;
            chunkBounds(c.n, c.parts, p, &first, &last);
            EXPECT_EQ(std::make_pair(first, last), c.bounds[static_cast<size_t>(p)])
                << c.n << " over " << c.parts << ", part " << p;
        }
}

// A block call: phase 2 starts from the offset the caller's function returns,
// which is given the block's total while the workers wait.
struct OffsetProbe {
    // The test sets offset before the call; the callback fills in total and calls for it to check
    // afterwards.
    uint64_t total = 0;
    int calls = 0;
    uint64_t offset = 0;
};

uint64_t probeOffset(uint64_t blockTotal, void* context)
{
    auto* probe = static_cast<OffsetProbe*>(context);
    probe->total = blockTotal;
    probe->calls++;
    return probe->offset;
}

class BlockCallTest : public ::testing::TestWithParam<std::tuple<int64_t, int32_t>> {};

TEST_P(BlockCallTest, RunningSumsStartFromTheOffset)
{
    const auto [n, threads] = GetParam();
    const std::vector<TYPE> input = randomInput(n, -500, 499);
    OffsetProbe probe;
    // A negative offset in unsigned form: the sums wrap, and casting them back gives the signed
    // result, so a first element of 7 yields -123456782.
    probe.offset = static_cast<uint64_t>(-123456789L);
    GuardedOutput out(n);
    ParallelPrefixSumPthBlock(input.data(), out.data(), n, threads, probeOffset, &probe);

    std::vector<TYPE> expected(input.size());
    uint64_t s = probe.offset, total = 0;
    for (size_t i = 0; i < input.size(); i++) {
        s += static_cast<uint64_t>(input[i]);
        total += static_cast<uint64_t>(input[i]);
        expected[i] = static_cast<TYPE>(s);
    }
    // Holds for n = 0 as well: an empty block still asks for its offset once, with a total of 0.
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.total, total);
    EXPECT_EQ(out.elements(), expected);
    EXPECT_TRUE(out.guardsIntact());

    // a plain call afterwards starts from 0 again
    ParallelPrefixSumPth(input.data(), out.data(), n, threads);
    std::vector<TYPE> plain(input.size());
    std::inclusive_scan(input.begin(), input.end(), plain.begin());
    EXPECT_EQ(out.elements(), plain);
}

INSTANTIATE_TEST_SUITE_P(SizesByThreads, BlockCallTest,
                         ::testing::Combine(::testing::Values(0, 1, 3, 1000, 100003),
                                            ::testing::Values(1, 3, 8)));

// Calls the scan cannot run: the message and status 1, never a signal, the
// output untouched.
struct BadCall {
    const char* name;
    int64_t n;
    int32_t threads;
    bool nullIn, nullOut;
    bool block; // through ParallelPrefixSumPthBlock
    const char* message;
};

class BadCallTest : public ::testing::TestWithParam<BadCall> {};

// With offset 0 a block call gives the same output as a plain one, and the context is not used.
uint64_t zeroOffset(uint64_t, void*)
{
    return 0;
}

TEST_P(BadCallTest, MessageAndStatusOneOutputUntouched)
{
    const BadCall& c = GetParam();
    expectRefused(
        [&c] {
            const std::vector<TYPE> input(16, 1);
            // A negative count cannot size a buffer, so those cases get an empty one.
            GuardedOutput out(c.n > 0 ? c.n : 0);
            const TYPE* in = c.nullIn ? nullptr : input.data();
            TYPE* o = c.nullOut ? nullptr : out.data();
            if (c.block)
                ParallelPrefixSumPthBlock(in, o, c.n, c.threads, zeroOffset, nullptr);
            else
                ParallelPrefixSumPth(in, o, c.n, c.threads);
            return untouched(out);
        },
        c.message);
}

// MAX_THREADS itself is one worker too many. The messages spell out 64 and 63, so changing the
// constant means changing these strings, and the 63 in the sizes of ScanTest.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadCallTest,
    ::testing::Values(
        BadCall{"NoWorkers", 10, 0, false, false, false, "cannot scan with 0 workers, not 1 to 63"},
        BadCall{"NegativeWorkers", 10, -1, false, false, false,
                "cannot scan with -1 workers, not 1 to 63"},
        BadCall{"MaxThreadsWorkers", 10, MAX_THREADS, false, false, false,
                "cannot scan with 64 workers, not 1 to 63"},
        BadCall{"ThousandWorkersInABlock", 10, 1000, false, false, true,
                "cannot scan with 1000 workers, not 1 to 63"},
        BadCall{"NegativeElements", -1, 4, false, false, false, "cannot scan -1 elements"},
        BadCall{"LeastElements", INT64_MIN, 4, false, false, true,
                "cannot scan -9223372036854775808 elements"},
        BadCall{"NullInput", 10, 4, true, false, false,
                "cannot scan 10 elements from a null input"},
        BadCall{"NullOutput", 10, 4, false, true, true,
                "cannot scan 10 elements into a null output"}),
    CaseName());

// No elements need no arrays.
TEST(EmptyCallTest, NullArraysWithNoElements)
{
    ::testing::internal::CaptureStderr();
    // Null pointers are refused only when there are elements to scan, so both forms must return
    // here without printing anything.
    ParallelPrefixSumPth(nullptr, nullptr, 0, 3);
    ParallelPrefixSumPthBlock(nullptr, nullptr, 0, 3, zeroOffset, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Two callers at once, plain calls and a block call beside a plain one.
TEST(ScanAtOnceTest, TwoCallersEachExact)
{
    auto plain = [](int32_t threads) {
        // Captures threads by value, because the returned lambda outlives the call that made it.
        return [threads](const TYPE* in, TYPE* out, int64_t n) {
            ParallelPrefixSumPth(in, out, n, threads);
        };
    };
    expectExactAtOnce(plain(3), plain(5), 30000, 60);
    // The zero offset lets the block call be held to the same sums as a plain scan.
    expectExactAtOnce(
        [](const TYPE* in, TYPE* out, int64_t n) {
            ParallelPrefixSumPthBlock(in, out, n, 4, zeroOffset, nullptr);
        },
        plain(2), 30000, 60);
}

} // namespace
