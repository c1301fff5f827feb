// The programs' input stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "prefixsum/input.h"

namespace {

// Reseeding on each call makes `first` an absolute index into one and the same stream, whatever
// was drawn before.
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
    // From the whole stream, where nothing is skipped, to 999, where one value is left.
    for (int64_t first : {0, 1, 333, 999}) {
        const std::vector<TYPE> block = input(first, 1000 - first);
        EXPECT_EQ(block, std::vector<TYPE>(whole.begin() + first, whole.end())) << first;
    }
}

} // namespace
