// The level-2 share each CPU has, and the tile it gives the single-pass scan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "detail/tiles.h"
#include "prefixsum/caches.h"
#include "prefixsum/chained_scan.h"

namespace {

// L1d, L1i and an L2 of `l2` shared by `shared`.
void cpuWithL2(const FakeSysfs& sys, int c, const char* l2, const char* shared)
{
    const std::string self = std::to_string(c);
    sys.cache(c, 0, "1", "Data", "32K", self.c_str());
    sys.cache(c, 1, "1", "Instruction", "32K", self.c_str());
    sys.cache(c, 2, "2", "Unified", l2, shared);
}

struct ShareCase {
    const char* name;
    std::vector<int> listed;
    int64_t bytes;
};

// Four CPUs: 0 and 1 are SMT siblings on one 1 MiB L2, 2 and 3 have 512 KiB
// each (one with a level that cannot be read).
class CacheShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(CacheShareTest, LeastShareOfTheListedCpus)
{
    FakeSysfs sys;
    cpuWithL2(sys, 0, "1M", "0-1");
    cpuWithL2(sys, 1, "1M", "0-1");
    cpuWithL2(sys, 2, "512K", "2");
    cpuWithL2(sys, 3, "512K", "3");
    sys.cache(4, 0, "2", "Unified", "lots", "4"); // unreadable size: skipped
    const ShareCase& c = GetParam();
    EXPECT_EQ(cacheShareBytes(sys.root.c_str(), 2, c.listed.data(),
                              static_cast<int>(c.listed.size())),
              c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Siblings, CacheShareTest,
    ::testing::Values(ShareCase{"BothSiblingsHalveTheirCache", {0, 1}, int64_t{512} << 10},
                      ShareCase{"OneSiblingHasItAll", {0}, int64_t{1} << 20},
                      ShareCase{"OneSiblingBesideSmallerCaches", {1, 2, 3}, int64_t{512} << 10},
                      ShareCase{"AllFour", {0, 1, 2, 3}, int64_t{512} << 10},
                      ShareCase{"UnreadableSizeIsSkipped", {1, 4}, int64_t{1} << 20},
                      ShareCase{"NoSuchCpu", {9}, 0}),
    [](const ::testing::TestParamInfo<ShareCase>& p) { return std::string(p.param.name); });

TEST(CacheShareListTest, RangesAndCommas)
{
    FakeSysfs sys;
    for (int c = 0; c < 8; c++)
        cpuWithL2(sys, c, "2M", "0-2,4,6-7");
    const int some[] = {0, 4, 5, 7}; // 5 is not among the sharers
    EXPECT_EQ(cacheShareBytes(sys.root.c_str(), 2, some, 4), (int64_t{2} << 20) / 3);
    EXPECT_EQ(cacheShareBytes("/nonexistent", 2, some, 4), 0);
}

// The held tiles, the one scanned and the one read ahead fill the share, in
// whole cache lines; the measured tile where the share is unknown.
TEST(TileRuleTest, WorkingSetFitsTheLevel2Share)
{
    struct Case {
        int64_t l2;
        int held;
        int64_t bytes;
    };
    const Case cases[] = {
        {int64_t{1} << 20, 3, 209664},   // five tiles in 1 MiB
        {int64_t{1} << 20, 1, 349504},   // three
        {int64_t{512} << 10, 8, 52416},  // ten
        {1000300, 3, 200000},            // rounded down to whole lines
        {1024, 3, 512},                  // eight lines at least
        {0, 3, int64_t{128} << 10},      // unknown: the measured tile
    };
    for (const Case& c : cases) {
        const int64_t bytes = prefixsum::detail::tileBytesFor(c.l2, c.held);
        EXPECT_EQ(bytes, c.bytes) << c.l2 << " bytes of L2, " << c.held << " held";
        if (c.l2 >= 4096) {
            EXPECT_LE((c.held + 2) * bytes, c.l2) << c.l2 << " bytes of L2, " << c.held << " held";
        }
    }
    EXPECT_EQ(chainedTileElementsFor(int64_t{512} << 10), 13104);
    EXPECT_EQ(chainedTileElementsFor(0), 16384);
    EXPECT_EQ(chainedTileElements, chainedTileElementsFor(processL2ShareBytes()));
}

} // namespace
