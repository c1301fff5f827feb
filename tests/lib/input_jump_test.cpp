// Setting the input stream to an index by a jump instead of drawing up to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "prefixsum/input.h"

namespace {

// The next n values of rand(), as they come.
std::vector<int> draws(int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int& x : v)
        x = rand();
    return v;
}

// The unseeded stream after `drawn` values, the long way.
std::vector<int> stepped(int64_t drawn, int n)
{
    srand(1);
    for (int64_t i = 0; i < drawn; i++)
        (void)rand();
    return draws(n);
}

#ifdef __GLIBC__
TEST(InputJumpTest, GlibcsRandCanBeJumped)
{
    EXPECT_TRUE(inputJumps());
}
#endif

class SeekInputTest : public ::testing::TestWithParam<int64_t> {};

// Around the table's length (31), its discards (310), and far out, where a
// wrong coefficient would show.
TEST_P(SeekInputTest, GivesWhatDrawingUpToTheIndexGives)
{
    const int64_t drawn = GetParam();
    const std::vector<int> expected = stepped(drawn, 100);
    srand(7); // from wherever the stream stands
    EXPECT_EQ(seekInput(drawn), inputJumps());
    EXPECT_EQ(draws(100), expected);
}

INSTANTIATE_TEST_SUITE_P(Indices, SeekInputTest,
                         ::testing::Values(0, 1, 2, 3, 27, 28, 30, 31, 32, 61, 62, 310, 341,
                                           65536, 1000003, 33554467));

TEST(SeekInputTest, SeeksInARow)
{
    // each seek loads a state while glibc reads the previous one; srand
    // (in stepped) reseeds whichever it reads
    for (int64_t drawn : {5000, 17, 5000, 0, 999}) {
        const std::vector<int> expected = stepped(drawn, 40);
        seekInput(drawn);
        EXPECT_EQ(draws(40), expected) << drawn;
    }
}

TEST(FillInputTest, ABlockFarOutAndWhatFollowsIt)
{
    // a first slice seeks, later slices (first = 0) run on, as the progress
    // line fills a large block
    const int64_t first = 2000003;
    srand(1);
    for (int64_t i = 0; i < first; i++)
        (void)rand();
    std::vector<TYPE> expected(3000);
    for (TYPE& x : expected)
        x = (rand() % 1000) - 500;

    std::vector<TYPE> got(3000);
    srand(3);
    fillInput(got.data(), first, 1000);
    fillInput(got.data() + 1000, 0, 2000);
    EXPECT_EQ(got, expected);
}

} // namespace
