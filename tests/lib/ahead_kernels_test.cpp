// The scan kernels that read another range while they scan.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "prefixsum/kernels.h"
#include "kernel_fixture.h"
#include "scan_fixtures.h"

namespace {

// Selects the function under test: chunkScanPrefetch, which gives no sum back, or
// chunkScanSumAhead, whose returned sum is checked too.
enum Work { PREFETCH_ONLY, PREFETCH_AND_SUM };

using Param = std::tuple<const char*, bool, Work>;

// Each kernel variant the CPU has, streamed or cached, prefetching only or
// summing too.
class AheadKernelTest : public KernelVariantTest<Param> {};

// Every start within a line and every length up to 70 for the scanned range,
// with ranges ahead that are empty, shorter, as long and longer than it,
// right after it or far away (even before it).
TEST_P(AheadKernelTest, ScansItsRangeAndSumsTheOther)
{
    const bool stream = std::get<1>(GetParam());
    const bool sums = std::get<2>(GetParam()) == PREFETCH_AND_SUM;
    constexpr int64_t MAXLEN = 70;
    // Must exceed the largest end used below: 300 + 7 + 70 + 3 = 380 for the far range, 7 + 70 + 2
    // * 70 + 9 = 226 for the longest adjacent one.
    constexpr int64_t SPAN = 600;
    std::mt19937_64 gen(99);
    std::vector<TYPE> values(SPAN);
    for (auto& x : values)
        x = static_cast<TYPE>(gen()); // full range, so that sums wrap
    // Aligned to a 64-byte line, so that `first` is itself the offset within a line. aligned_alloc
    // wants a size that is a multiple of the alignment: 600 elements of 8 bytes are 4800 bytes, or
    // 75 lines.
    auto* in = static_cast<TYPE*>(aligned_alloc(64, SPAN * sizeof(TYPE)));
    auto* out = static_cast<TYPE*>(aligned_alloc(64, SPAN * sizeof(TYPE)));
    std::copy(values.begin(), values.end(), in);

    // 8 starts, 71 lengths and 6 ranges ahead make 3408 scans for each parameter set.
    for (int64_t first = 0; first < 8; first++)
        for (int64_t len = 0; len <= MAXLEN; len++) {
            const int64_t last = first + len;
            // For first 3 and len 10 these are 13..13, 13..18, 13..23, 13..42, 303..316 and 0..3.
            // The last one is empty when first is 0.
            const int64_t aheads[][2] = {{last, last},
                                         {last, last + len / 2},
                                         {last, last + len},
                                         {last, last + 2 * len + 9},
                                         {300 + first, 300 + first + len + 3},
                                         {0, first}};
            for (const auto& ahead : aheads) {
                // Refilled before each scan, or correct values left by the previous one could hide
                // an element that was not written.
                for (int64_t i = 0; i < SPAN; i++)
                    out[i] = SENTINEL;
                // Has both its highest and lowest bits set, so an offset cut to 32 bits would give
                // wrong outputs.
                const uint64_t offset = 0x8000000000000001u;
                uint64_t sum = 0;
                if (sums)
                    sum = chunkScanSumAhead(in, out, first, last, offset, stream, ahead[0],
                                            ahead[1]);
                else
                    chunkScanPrefetch(in, out, first, last, offset, stream, ahead[0], ahead[1]);
                const std::string where = "first " + std::to_string(first) + " len " +
                                          std::to_string(len) + " ahead " +
                                          std::to_string(ahead[0]) + ".." +
                                          std::to_string(ahead[1]);
                uint64_t s = offset;
                // Goes over the whole array, not just the scanned range, so a store into the range
                // ahead or past either end is caught.
                for (int64_t i = 0; i < SPAN; i++) {
                    if (i >= first && i < last) {
                        s += static_cast<uint64_t>(in[i]);
                        ASSERT_EQ(out[i], static_cast<TYPE>(s)) << where << " at " << i;
                    } else {
                        ASSERT_EQ(out[i], SENTINEL) << where << " wrote " << i;
                    }
                }
                // The returned sum covers the range ahead alone, without the offset or the scanned
                // elements, and is 0 when that range is empty.
                if (sums) {
                    uint64_t expected = 0;
                    for (int64_t i = ahead[0]; i < ahead[1]; i++)
                        expected += static_cast<uint64_t>(in[i]);
                    ASSERT_EQ(sum, expected) << where;
                }
            }
        }
    // One check after all the scans is enough, since the test itself writes nothing to `in` after
    // the copy.
    for (int64_t i = 0; i < SPAN; i++)
        ASSERT_EQ(in[i], values[static_cast<size_t>(i)]) << "input changed at " << i;
    free(in);
    free(out);
}

// 4 variants, 2 store modes and 2 kinds of work make 16 cases; the fixture skips those whose
// variant the CPU lacks.
INSTANTIATE_TEST_SUITE_P(
    Variants, AheadKernelTest,
    ::testing::Combine(::testing::Values("scalar", "sse2", "avx2", "avx512"), ::testing::Bool(),
                       ::testing::Values(PREFETCH_ONLY, PREFETCH_AND_SUM)),
    [](const ::testing::TestParamInfo<Param>& p) {
        // Gives names such as avx2_stream_sum. GoogleTest needs them unique and made of letters,
        // digits and underscores, so all three parameters take part.
        return std::string(std::get<0>(p.param)) +
               (std::get<1>(p.param) ? "_stream" : "_cached") +
               (std::get<2>(p.param) == PREFETCH_AND_SUM ? "_sum" : "_prefetch");
    });

} // namespace
