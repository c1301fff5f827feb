// What the two benchmark programs share: the input stream and the block check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "case_name.h"
#include "driver.h"
#include "verify.h"

namespace {

// n elements of the stream from position `first`. The seed is set again on each call, so a block
// and the whole stream count from the same point and can be compared.
std::vector<TYPE> input(int64_t first, int64_t n)
{
    srand(1); // the stream rand() gives unseeded
    std::vector<TYPE> v(static_cast<size_t>(n));
    fillInput(v.data(), first, n);
    return v;
}

TEST(FillInputTest, ABlockIsThatStretchOfTheWholeStream)
{
    const std::vector<TYPE> whole = input(0, 1000);
    for (TYPE x : whole)
        ASSERT_TRUE(x >= -500 && x <= 499) << x;
    // From the very start, one step in, the middle, and 999, where the block is the last element
    // alone.
    for (int64_t first : {0, 1, 333, 999}) {
        const std::vector<TYPE> block = input(first, 1000 - first);
        EXPECT_EQ(block, std::vector<TYPE>(whole.begin() + first, whole.end())) << first;
    }
}

struct BlockCase {
    const char* name;
    std::vector<TYPE> in;
    std::vector<TYPE> out;
    // Index of in[0] in the whole array; the detail prints base + i.
    int64_t base;
    // The output just before the block, which the first element is chained from.
    TYPE prevOut;
    bool verified;
    std::string stderrText;
};

class VerifyBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(VerifyBlockTest, GlobalIndicesInTheDetail)
{
    const BlockCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool verified = verifyBlock(c.in.data(), c.out.data(),
                                      static_cast<int64_t>(c.in.size()), c.base, c.prevOut);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no verdict from a block";
    EXPECT_EQ(verified, c.verified);
}

// After an output of 10, the inputs 1, 2, 3 must give 11, 13, 16. A 12 at the boundary is reported
// at index 5 + 0, and a 99 in place of 13 + 3 = 16 at 5 + 2 = 7. At base 0 no output comes before,
// so the detail stops after two lines. An empty block verifies whatever prevOut holds.
INSTANTIATE_TEST_SUITE_P(
    Blocks, VerifyBlockTest,
    ::testing::Values(
        BlockCase{"ChainedFromThePreviousBlock", {1, 2, 3}, {11, 13, 16}, 5, 10, true, ""},
        BlockCase{"WrongAtTheBoundary", {1, 2, 3}, {12, 14, 17}, 5, 10, false,
                  "In[5]= 1\nOut[5]= 12 (wrong result!)\nOut[4]= 10 (ok)\nlast=10\n"},
        BlockCase{"WrongInside", {1, 2, 3}, {11, 13, 99}, 5, 10, false,
                  "In[7]= 3\nOut[7]= 99 (wrong result!)\nOut[6]= 13 (ok)\nlast=13\n"},
        BlockCase{"FirstBlockWrongAtZero", {3, 1}, {4, 5}, 0, 0, false,
                  "In[0]= 3\nOut[0]= 4 (wrong result!)\n"},
        BlockCase{"EmptyBlock", {}, {}, 7, 42, true, ""}),
    CaseName());

} // namespace
