// The kernels on AVX-512 (F, BW, DQ, VL): a whole line in one register.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "detail/scan_kernels_impl.h"

namespace prefixsum::detail {
namespace {

// The same four features kernelIsaSupported tests; one added here must be tested there too, or the
// kernels could fault on a CPU that lacks it.
#define KT __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

using R = __m512i;
constexpr int64_t VEC_BYTES = 64;
// Two accumulators: four ran the sum slower in the level-2 cache (measured
// on the family-26 EPYC).
constexpr int64_t SUM_VECS = 2;

KT inline R loadV(const void* p)
{
    return _mm512_loadu_si512(p);
}

KT inline void storeV(void* p, R v)
{
    _mm512_storeu_si512(p, v);
}

// The address must be a multiple of 64, a full line, or the store faults. Like other streamed
// stores it needs a store fence before the data is published to another thread.
KT inline void streamV(void* p, R v)
{
    _mm512_stream_si512(static_cast<R*>(p), v);
}

KT inline R zeroV()
{
    return _mm512_setzero_si512();
}

// The float and double cases must come before the size tests, which would otherwise add their bit
// patterns as integers.
template <typename C> KT inline R vadd(R a, R b)
{
    if constexpr (std::is_same_v<C, float>)
        return _mm512_castps_si512(_mm512_add_ps(_mm512_castsi512_ps(a), _mm512_castsi512_ps(b)));
    else if constexpr (std::is_same_v<C, double>)
        return _mm512_castpd_si512(_mm512_add_pd(_mm512_castsi512_pd(a), _mm512_castsi512_pd(b)));
    else if constexpr (sizeof(C) == 8)
        return _mm512_add_epi64(a, b);
    else
        return _mm512_add_epi32(a, b);
}

// Restricted to integers because there a subtraction exactly undoes an addition, even after
// wrapping; with rounding it need not.
template <typename C> KT inline R vsub(R a, R b)
{
    static_assert(std::is_integral_v<C>, "exact for integers only");
    if constexpr (sizeof(C) == 8)
        return _mm512_sub_epi64(a, b);
    else
        return _mm512_sub_epi32(a, b);
}

template <typename C> KT inline R set1(C c)
{
    if constexpr (sizeof(C) == 8)
        return _mm512_set1_epi64(std::bit_cast<long long>(c));
    else
        return _mm512_set1_epi32(std::bit_cast<int>(c));
}

// Negative zero leaves every float lane as it was, including a lane holding -0.0, which adding
// +0.0 would turn into +0.0.
template <typename C> KT inline R fill()
{
    if constexpr (std::is_floating_point_v<C>)
        return set1<C>(C(-0.0));
    else
        return zeroV();
}

// The masked forms with every lane on: GCC 12's unmasked ones start from a
// self-initialized "undefined" register, which -Wuninitialized reports.
template <typename C, int K> KT inline R alignr(R hi, R lo)
{
    // K counts lanes here, not bytes, and must stay below 8 or 16 lanes, as the instruction
    // ignores higher bits. For 8-byte lanes, K = 1 gives lo1 to lo7, then hi0.
    if constexpr (sizeof(C) == 8)
        return _mm512_maskz_alignr_epi64(0xFF, hi, lo, K);
    else
        return _mm512_maskz_alignr_epi32(0xFFFF, hi, lo, K);
}

template <typename C> KT inline R lastToAll(R v)
{
    // The index vector names the last lane in every position: 7 of eight 64-bit lanes, 15 of
    // sixteen 32-bit ones. The mask has one bit per lane.
    if constexpr (sizeof(C) == 8)
        return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_set1_epi64(7), v);
    else
        return _mm512_maskz_permutexvar_epi32(0xFFFF, _mm512_set1_epi32(15), v);
}

template <typename C> KT inline C lane0(R v)
{
    // Mask 0xF keeps the four 32-bit lanes of the lowest 128 bits, enough for either element size.
    const __m128i low = _mm512_maskz_extracti32x4_epi32(0xF, v, 0);
    if constexpr (sizeof(C) == 8)
        return std::bit_cast<C>(_mm_cvtsi128_si64(low));
    else
        return std::bit_cast<C>(_mm_cvtsi128_si32(low));
}

#include "detail/scan_kernels_body.h"

#undef KT

} // namespace

// Callers must know the CPU has AVX-512 before running these kernels; fetching the table alone
// tests nothing.
template <typename T> const ScanKernels<T>& avx512ScanKernels()
{
    static constexpr ScanKernels<T> kernels =
        makeScanKernels<VecKernels, T>(KernelIsa::Avx512, "avx512");
    return kernels;
}

template const ScanKernels<int64_t>& avx512ScanKernels<int64_t>();
template const ScanKernels<uint64_t>& avx512ScanKernels<uint64_t>();
template const ScanKernels<int32_t>& avx512ScanKernels<int32_t>();
template const ScanKernels<uint32_t>& avx512ScanKernels<uint32_t>();
template const ScanKernels<float>& avx512ScanKernels<float>();
template const ScanKernels<double>& avx512ScanKernels<double>();

} // namespace prefixsum::detail
