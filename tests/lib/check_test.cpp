/*
 * Small hand-made arrays are run through three prefix-sum checks. verifyPrefixSum must return the
 * right result, print its verdict on stdout and describe a mismatch on stderr; verifyBlock does
 * this for one stretch of a longer array, with global indices and no verdict. Both parameterised
 * tests capture the streams around a single call and compare the whole text, so a changed space or
 * newline fails them. isPrefixSum is held to its return value alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "case_name.h"
#include "prefixsum/check.h"

namespace {

const std::string OK = "\nPrefix Sum verified correctly.\n";
const std::string FAILED = "\nPrefix Sum DID NOT compute correctly!!!\n";

struct VerifyCase {
    const char* name;
    std::vector<TYPE> in;
    std::vector<TYPE> out;
    bool verified;
    std::string stdoutText;
    std::string stderrText;
};

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, VerdictAndDetail)
{
    const VerifyCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool verified =
        verifyPrefixSum(c.in.data(), c.out.data(), static_cast<int64_t>(c.in.size()));
    // Both captures end before the first expectation, because gtest reports failures on stdout and
    // the report would otherwise land in the captured text.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(verified, c.verified);
    EXPECT_EQ(out, c.stdoutText);
    EXPECT_EQ(err, c.stderrText);
}

// WrongAtThree needs 6 + 1 = 7 at index 3 and finds 99, so the detail shows that element and the
// good sum before it. In OnlyFirstMismatchReported indices 2 and 4 are both wrong, yet only 2 is
// named. A mismatch at index 0 has no predecessor, so its detail ends after two lines.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, VerifyTest,
    ::testing::Values(
        VerifyCase{"Correct", {3, -1, 4, 1, -5}, {3, 2, 6, 7, 2}, true, OK, ""},
        VerifyCase{"WrongAtThree",
                   {3, -1, 4, 1, -5},
                   {3, 2, 6, 99, 2},
                   false,
                   FAILED,
                   "In[3]= 1\nOut[3]= 99 (wrong result!)\nOut[2]= 6 (ok)\nlast=6\n"},
        VerifyCase{"OnlyFirstMismatchReported",
                   {3, -1, 4, 1, -5},
                   {3, 2, -6, 7, 0},
                   false,
                   FAILED,
                   "In[2]= 4\nOut[2]= -6 (wrong result!)\nOut[1]= 2 (ok)\nlast=2\n"},
        VerifyCase{"WrongOnlyAtZero",
                   {3, -1, 4},
                   {4, 2, 6},
                   false,
                   FAILED,
                   "In[0]= 3\nOut[0]= 4 (wrong result!)\n"},
        VerifyCase{"Empty", {}, {}, true, OK, ""},
        VerifyCase{"OneCorrect", {-7}, {-7}, true, OK, ""},
        VerifyCase{"OneWrong", {-7}, {7}, false, FAILED, "In[0]= -7\nOut[0]= 7 (wrong result!)\n"}),
    CaseName());

struct BlockCase {
    const char* name;
    std::vector<TYPE> in;
    std::vector<TYPE> out;
    // Global index of the block's first element; a mismatch at local index i is reported as base +
    // i.
    int64_t base;
    // Running sum up to the block's start: with 10 here, the input {1, 2, 3} must give {11, 13,
    // 16}.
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

// At the boundary 10 + 1 = 11 is due but 12 is found; the Out[4] line then shows prevOut, as the
// block itself holds no earlier element. A block with base 0 has no predecessor to show.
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

// The suite's quiet check: its own running sum, wrapping like the scan.
TEST(IsPrefixSumTest, WrapsAndFindsAWrongElement)
{
    const std::vector<TYPE> in = {INT64_MAX, 1, 5, -3};
    // INT64_MAX + 1 wraps to INT64_MIN, then + 5 and - 3 leave INT64_MIN + 2.
    std::vector<TYPE> out = {INT64_MAX, INT64_MIN, INT64_MIN + 5, INT64_MIN + 2};
    EXPECT_TRUE(isPrefixSum(in.data(), out.data(), 4));
    out[3] = 0;
    EXPECT_FALSE(isPrefixSum(in.data(), out.data(), 4));
    // A length of 3 stops short of the spoiled element, and a length of 0 is correct by
    // definition.
    EXPECT_TRUE(isPrefixSum(in.data(), out.data(), 3));
    EXPECT_TRUE(isPrefixSum(in.data(), out.data(), 0));
}

} // namespace
