// The scans' phase records: filled in the order of the call's edges when
// set, left alone when not, the scan's result unchanged either way.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "prefixsum/chained_scan.h"
#include "prefixsum/check.h"
#include "prefixsum/scan.h"

namespace {

// The remainder is converted before 400 is taken off; in unsigned size_t the small values would
// wrap to huge ones. The results run from -400 to 576.
std::vector<TYPE> input(int64_t n)
{
    std::vector<TYPE> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<TYPE>(i % 977) - 400;
    return v;
}

// Ignores its first argument and returns the number behind context. The test passes 0 there, so a
// block's output is still a plain prefix sum and isPrefixSum can check it.
uint64_t offsetOf(uint64_t, void* context)
{
    return *static_cast<uint64_t*>(context);
}

struct Case {
    int64_t n;
    int32_t threads;
    bool block;
};

TEST(ScanPhaseRecordTest, EdgesInOrderAndNothingWithoutARecord)
{
    // An empty input, a single worker, uneven shares, a block with an offset callback, and more
    // workers than elements (8 for 7).
    const Case cases[] = {{0, 1, false}, {1000, 1, false}, {100003, 3, false},
                          {100003, 5, true}, {7, 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " elements, " << c.threads << " workers"
                                        << (c.block ? ", a block" : ""));
        std::vector<TYPE> in = input(c.n), out(static_cast<size_t>(c.n));
        uint64_t offset = 0;
        // Zeroed, so that a start above 0 proves the scan wrote to the record.
        scanPhases_t r{};
        scanPhaseRecord = &r;
        ParallelPrefixSumPthBlock(in.data(), out.data(), c.n, c.threads,
                                  c.block ? offsetOf : nullptr, &offset);
        // The global points at a local of this loop, so it must be cleared before r goes away; the
        // second scan below also relies on its being null.
        scanPhaseRecord = nullptr;
        EXPECT_TRUE(isPrefixSum(in.data(), out.data(), c.n));
        EXPECT_GT(r.start, 0);
        EXPECT_LE(r.start, r.created);
        EXPECT_LE(r.created, r.summed);
        EXPECT_LE(r.summed, r.met);
        EXPECT_LE(r.met, r.offset);
        if (!c.block) {
            // Without a callback there is no offset to wait for, so both edges must hold the same
            // reading.
            EXPECT_EQ(r.offset, r.met);
        }
        EXPECT_LE(r.offset, r.written);
        EXPECT_LE(r.written, r.end);
        EXPECT_GE(r.phase1MedianNs, 0);
        EXPECT_LE(r.phase1MedianNs, r.phase1SlowestNs);
        // The slowest worker's first phase has to fit between the start of the call and the edge
        // where summing is done.
        EXPECT_LE(r.phase1SlowestNs, r.summed - r.start);

        // A copy from before the unrecorded scan; a write to the record would move its end time.
        const scanPhases_t before = r;
        ParallelPrefixSumPth(in.data(), out.data(), c.n, c.threads);
        EXPECT_EQ(r.end, before.end); // no record set: nothing written
        EXPECT_TRUE(isPrefixSum(in.data(), out.data(), c.n));
    }
}

TEST(ChainedPhaseRecordTest, EdgesInOrderAndWorkersTimeSplitThreeWays)
{
    ChainedSettingsKept kept;
    chainedMinElements = 0; // the single-pass scan at every size
    // A lone element, five tiles with a last one of 3 elements, and two tiles for eight workers,
    // where some workers find no tile yet still count in r.workers.
    const Case cases[] = {{1, 1, false}, {5 * chainedTileElements + 3, 3, false},
                          {2 * chainedTileElements, 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " elements, " << c.threads << " workers");
        std::vector<TYPE> in = input(c.n), out(static_cast<size_t>(c.n));
        chainedPhases_t r{};
        chainedPhaseRecord = &r;
        ChainedPrefixSum(in.data(), out.data(), c.n, c.threads);
        chainedPhaseRecord = nullptr;
        EXPECT_TRUE(isPrefixSum(in.data(), out.data(), c.n));
        EXPECT_EQ(r.workers, c.threads);
        EXPECT_LE(r.start, r.created);
        EXPECT_LE(r.created, r.finished);
        EXPECT_LE(r.finished, r.end);
        // These three are totals over the workers, so their limit is the elapsed time multiplied
        // by the number of workers: 8 workers in 1 ms can add up to 8 ms.
        EXPECT_GE(r.firstTileNs, 0);
        EXPECT_GE(r.waitNs, 0);
        EXPECT_GE(r.streamNs, 0);
        // each worker's time from its start to its end, and no more
        EXPECT_LE(r.firstTileNs + r.waitNs + r.streamNs,
                  int64_t{c.threads} * (r.finished - r.start));
    }
    // below the cut-over the call is the two-pass scan's: no workers of its own
    chainedMinElements = 1000;
    // 999 is one short of the minimum just set, so the call is handed over and workers keeps the 0
    // it was initialised with.
    std::vector<TYPE> in = input(999), out(999);
    chainedPhases_t r{};
    chainedPhaseRecord = &r;
    ChainedPrefixSum(in.data(), out.data(), 999, chainedCutOverThreads);
    chainedPhaseRecord = nullptr;
    EXPECT_EQ(r.workers, 0);
    EXPECT_LE(r.start, r.end);
}

} // namespace
