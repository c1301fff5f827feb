// Float scans on a team: the same bits on every call, whoever wakes and
// whenever, and the order of additions the docs state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "detail/chunks.h"
#include "detail/scan_kernels.h"
#include "detail/team.h"
#include "prefixsum/prefixsum.h"

using namespace prefixsum::detail;

namespace {

struct TeamDeleter {
    void operator()(prefixsum_team* t) const { prefixsum_team_destroy(t); }
};
using Team = std::unique_ptr<prefixsum_team, TeamDeleter>;

Team makeTeam(int workers)
{
    prefixsum_team* t = nullptr;
    EXPECT_EQ(prefixsum_team_create(&t, workers), PREFIXSUM_OK);
    return Team(t);
}

int scan(prefixsum_team* t, const float* in, float* out, int64_t n, float* total, bool excl)
{
    return excl ? prefixsum_exclusive_f32(t, in, out, n, 0.5f, total)
                : prefixsum_inclusive_f32(t, in, out, n, total);
}
int scan(prefixsum_team* t, const double* in, double* out, int64_t n, double* total, bool excl)
{
    return excl ? prefixsum_exclusive_f64(t, in, out, n, 0.5, total)
                : prefixsum_inclusive_f64(t, in, out, n, total);
}

// How a call runs: tiles beyond a small cache (held tiles, look-backs over
// hundreds of tiles, a stall fallback that sums a late tile itself), tiles
// in cache, or one chunk each.
enum class Way { TilesBeyond, TilesInCache, Chunks };

void applyWay(prefixsum_team* team, Way way)
{
    TeamPlan& p = teamPlan(team);
    p.workerBytes = 1024;
    p.tileBytes = 4096;
    p.chainedBytes = way == Way::TilesBeyond ? 65536 : int64_t{1} << 40;
    p.tilesEach = way == Way::TilesInCache ? 8 : 0;
    p.stealSpins = 16;
}

template <typename T> std::vector<T> mixedInput(int64_t n)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> mant(-1.0, 1.0);
    std::uniform_int_distribution<int> expo(-20, 20);
    std::vector<T> in(static_cast<size_t>(n));
    for (T& x : in)
        x = static_cast<T>(std::ldexp(mant(gen), expo(gen))); // every order rounds otherwise
    return in;
}

template <typename T> class FloatRepeatTest : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FloatRepeatTest, FloatTypes);

// 40 calls of each way and kind on one team of 4: every output and total the
// first call's bits.
TYPED_TEST(FloatRepeatTest, SameBitsEveryCall)
{
    using T = TypeParam;
    const int64_t n = 300007;
    const std::vector<T> in = mixedInput<T>(n);
    Team team = makeTeam(4);
    ASSERT_NE(team, nullptr);
    for (Way way : {Way::TilesBeyond, Way::TilesInCache, Way::Chunks})
        for (bool excl : {false, true}) {
            applyWay(team.get(), way);
            std::vector<T> first(in.size()), out(in.size());
            T firstTotal{}, total{};
            ASSERT_EQ(scan(team.get(), in.data(), first.data(), n, &firstTotal, excl), PREFIXSUM_OK);
            for (int call = 1; call < 40; call++) {
                ASSERT_EQ(scan(team.get(), in.data(), out.data(), n, &total, excl), PREFIXSUM_OK);
                ASSERT_EQ(memcmp(out.data(), first.data(), out.size() * sizeof(T)), 0)
                    << "call " << call << ", way " << static_cast<int>(way) << ", exclusive " << excl;
                ASSERT_EQ(memcmp(&total, &firstTotal, sizeof total), 0) << "call " << call;
            }
        }
}

// [2^25, -2^25, 0 x 14, 1, 0, ...] on 4 workers: every serial partial sum is
// exact (2^25, 0, ..., 1, 1, ...), and so is the first chunk's or tile's
// scan; its sum, which every later part's offset adds, is the kernel's lane
// order's: on a vector kernel 1 shares a lane with 2^25 (lanes hold the
// elements at a power-of-two stride of at most 32), where 2^25 + 1 rounds
// to 2^25, and the sum is 0. From the second part on the output is then 0.
TEST(FloatOrderTest, OneAfterTwoToThe25)
{
    const int64_t n = 100000;
    std::vector<float> in(static_cast<size_t>(n), 0.0f), out(in.size());
    in[0] = 33554432.0f;
    in[1] = -33554432.0f;
    in[16] = 1.0f;
    Team team = makeTeam(4);
    ASSERT_NE(team, nullptr);
    const TeamChoice choice = teamChoice(team.get(), n, 4);
    ASSERT_GE(choice.participants, 2) << "the call runs in parts";
    float total = 0;
    ASSERT_EQ(prefixsum_inclusive_f32(team.get(), in.data(), out.data(), n, &total), PREFIXSUM_OK);
    // the first part: chunk 0 of the planned participants, or tile 0
    int64_t first = 0, firstEnd = choice.tileElements;
    if (choice.tileElements == 0)
        chunkBounds(n, choice.participants, 0, &first, &firstEnd);
    const ScanKernels<float>& k = bestScanKernels<float>();
    const float partSum = k.sum(in.data(), firstEnd);
    if (k.isa != KernelIsa::Scalar) {
        EXPECT_EQ(partSum, 0.0f) << k.name;
    }
    EXPECT_EQ(out[0], 33554432.0f);
    for (int64_t i = 1; i < 16; i++)
        ASSERT_EQ(out[static_cast<size_t>(i)], 0.0f) << i;
    for (int64_t i = 16; i < firstEnd; i++)
        ASSERT_EQ(out[static_cast<size_t>(i)], 1.0f) << i;
    for (int64_t i = firstEnd; i < n; i++)
        ASSERT_EQ(out[static_cast<size_t>(i)], partSum) << i;
    EXPECT_EQ(total, partSum);
}

} // namespace
