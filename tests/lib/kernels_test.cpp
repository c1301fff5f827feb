/*
 * The chunk kernels are tested one variant at a time, then the threaded scan as a whole.
 * KernelTest runs chunkScan and chunkSum over short ranges from eight neighbouring starts,
 * compares them with a plain loop and uses sentinels to catch writes outside the range.
 * ThresholdTest compares ParallelPrefixSumPth with a serial sum at lengths on either side of the
 * limits where the scan changes its method.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "prefixsum/scan.h"
#include "prefixsum/kernels.h"
#include "kernel_fixture.h"
#include "scan_fixtures.h"

namespace {

// 64-byte aligned storage, so that offsets from it give every alignment.
struct Aligned {
    TYPE* p;
    // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up:
    // 86 elements of 8 bytes are 688, which becomes 704.
    explicit Aligned(size_t n) : p(static_cast<TYPE*>(aligned_alloc(64, (n * sizeof(TYPE) + 63) / 64 * 64))) {}
    ~Aligned() { free(p); }
    // A copy would free the same block twice.
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
};

// The seed depends on n alone, so a failing run can be repeated with the same values.
std::vector<TYPE> wideValues(size_t n)
{
    std::mt19937_64 gen(n + 17);
    std::vector<TYPE> v(n);
    for (auto& x : v)
        x = static_cast<TYPE>(gen()); // full 64-bit range, so sums wrap
    return v;
}

// Each kernel variant the CPU has, with and without streaming stores.
class KernelTest : public KernelVariantTest<std::tuple<const char*, bool>> {};

TEST_P(KernelTest, EveryStartAndLength)
{
    const bool stream = std::get<1>(GetParam());
    constexpr int64_t MAXLEN = 70;
    // Room on both sides of the range: the furthest end is 7 + 70 = 77 of 86, so there are
    // sentinels behind even the longest chunk.
    constexpr int64_t SPAN = 8 + MAXLEN + 8;
    const std::vector<TYPE> values = wideValues(SPAN);
    Aligned in(SPAN), out(SPAN);
    for (int64_t i = 0; i < SPAN; i++)
        in.p[i] = values[static_cast<size_t>(i)];

    for (int64_t first = 0; first < 8; first++)
        for (int64_t len = 0; len <= MAXLEN; len++) {
            const int64_t last = first + len;
            // Refilled each round, or the sums of the previous round would hide a stray or missing
            // write.
            for (int64_t i = 0; i < SPAN; i++)
                out.p[i] = SENTINEL;
            // Top and bottom bits are both set, so an offset cut to fewer bits shows in the
            // results.
            const uint64_t offset = 0x8000000000000001u;
            chunkScan(in.p, out.p, first, last, offset, stream);

            // Unsigned, because these sums wrap and signed overflow is undefined. Only s starts at
            // the offset: chunkScan adds it to its output, while chunkSum returns the bare sum of
            // the range.
            uint64_t s = offset, sum = 0;
            for (int64_t i = 0; i < SPAN; i++) {
                if (i >= first && i < last) {
                    s += static_cast<uint64_t>(in.p[i]);
                    sum += static_cast<uint64_t>(in.p[i]);
                    ASSERT_EQ(out.p[i], static_cast<TYPE>(s)) << "first " << first << " len " << len << " at " << i;
                } else {
                    // With len 0 this covers the whole array: an empty range must write nothing.
                    ASSERT_EQ(out.p[i], SENTINEL) << "first " << first << " len " << len << " wrote " << i;
                }
            }
            ASSERT_EQ(chunkSum(in.p, first, last), sum) << "first " << first << " len " << len;
        }
    for (int64_t i = 0; i < SPAN; i++)
        ASSERT_EQ(in.p[i], values[static_cast<size_t>(i)]) << "input changed at " << i;
}

INSTANTIATE_TEST_SUITE_P(Variants, KernelTest,
                         ::testing::Combine(::testing::Values("scalar", "sse2", "avx2", "avx512"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& p) {
                             return std::string(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) ? "_stream" : "_cached");
                         });

TEST(KernelSelectionTest, UnknownVariantIsRefused)
{
    // Copied into a string, so the later comparison is of text and not of a pointer the kernel
    // code owns.
    const std::string before = scanKernelName();
    EXPECT_FALSE(scanUseKernel("avx512-someday"));
    EXPECT_EQ(scanKernelName(), before);
}

// The whole scan on both sides of the streaming and pinning thresholds.
class ThresholdTest : public ::testing::TestWithParam<std::tuple<int64_t, int32_t>> {};

TEST_P(ThresholdTest, MatchesSerialScan)
{
    const auto [n, threads] = GetParam();
    std::vector<TYPE> in(static_cast<size_t>(n));
    // Each full run of 1000 values adds up to -500, so the signed serial sum stays far from
    // overflow.
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<TYPE>(i % 1000) - 500;
    // One element more than the scan is given, as a guard against writing past the end.
    std::vector<TYPE> out(static_cast<size_t>(n) + 1, SENTINEL);
    ParallelPrefixSumPth(in.data(), out.data(), n, threads);
    TYPE s = 0;
    for (size_t i = 0; i < in.size(); i++) {
        s += in[i];
        ASSERT_EQ(out[i], s) << "at " << i;
    }
    EXPECT_EQ(out.back(), SENTINEL);
}

// One below and exactly at each limit, so that both outcomes of the comparison are run.
INSTANTIATE_TEST_SUITE_P(
    AroundThresholds, ThresholdTest,
    ::testing::Combine(::testing::Values(scanPinMinElements - 1, scanPinMinElements,
                                         scanStreamMinElements - 1, scanStreamMinElements,
                                         scanStreamMinElements + 7),
                       ::testing::Values(1, 3, 8)));

} // namespace
