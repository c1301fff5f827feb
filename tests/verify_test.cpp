/*
 * Feeds verifyPrefixSum hand-written input and output arrays and checks its returned verdict,
 * standard output and standard error together. Each table row becomes one test, run by a shared
 * body that captures both streams around the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "verify.h"

namespace {

const std::string OK = "\nPrefix Sum verified correctly.\n";
const std::string FAILED = "\nPrefix Sum DID NOT compute correctly!!!\n";

struct VerifyCase {
    const char* name;
    std::vector<TYPE> in;
    // Claimed sums, wrong on purpose in the failing rows; must be as long as in, whose size alone
    // is passed.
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
    // Ending both captures before the checks lets a failed expectation print to the real standard
    // output.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(verified, c.verified);
    EXPECT_EQ(out, c.stdoutText);
    EXPECT_EQ(err, c.stderrText);
}

// OnlyFirstMismatchReported is wrong at index 2 (2 + 4 is 6, not -6) and again at 4, yet expects
// detail for 2 alone. Index 0 has no preceding output, so a mismatch there expects just two lines.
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

} // namespace
