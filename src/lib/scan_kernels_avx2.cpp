// The kernels on AVX2: a line in two registers.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "detail/scan_kernels_impl.h"

namespace prefixsum::detail {
namespace {

// GCC inlines the AVX2 intrinsics only into functions whose target has AVX2, so each helper
// carries this and the file needs no special compiler flag.
#define KT __attribute__((target("avx2")))

using R = __m256i;
constexpr int64_t VEC_BYTES = 32;
constexpr int64_t SUM_VECS = 4;

KT inline R loadV(const void* p)
{
    return _mm256_loadu_si256(static_cast<const R*>(p));
}

KT inline void storeV(void* p, R v)
{
    _mm256_storeu_si256(static_cast<R*>(p), v);
}

// Needs a 32-byte aligned address, where storeV takes any. Streamed stores are weakly ordered: a
// store fence has to come before another thread is told the data is there.
KT inline void streamV(void* p, R v)
{
    _mm256_stream_si256(static_cast<R*>(p), v);
}

KT inline R zeroV()
{
    return _mm256_setzero_si256();
}

// Values travel as integer registers whatever C is; the casts only relabel the bits and cost no
// instruction.
template <typename C> KT inline R vadd(R a, R b)
{
    if constexpr (std::is_same_v<C, float>)
        return _mm256_castps_si256(_mm256_add_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b)));
    else if constexpr (std::is_same_v<C, double>)
        return _mm256_castpd_si256(_mm256_add_pd(_mm256_castsi256_pd(a), _mm256_castsi256_pd(b)));
    else if constexpr (sizeof(C) == 8)
        return _mm256_add_epi64(a, b);
    else
        return _mm256_add_epi32(a, b);
}

template <typename C> KT inline R vsub(R a, R b)
{
    static_assert(std::is_integral_v<C>, "exact for integers only");
    if constexpr (sizeof(C) == 8)
        return _mm256_sub_epi64(a, b);
    else
        return _mm256_sub_epi32(a, b);
}

// bit_cast passes the bit pattern, not the value: 1.0f goes in as 0x3F800000, where a conversion
// would give the integer 1.
template <typename C> KT inline R set1(C c)
{
    if constexpr (sizeof(C) == 8)
        return _mm256_set1_epi64x(std::bit_cast<long long>(c));
    else
        return _mm256_set1_epi32(std::bit_cast<int>(c));
}

template <typename C> KT inline R fill()
{
    if constexpr (std::is_floating_point_v<C>)
        return set1<C>(C(-0.0));
    else
        return zeroV();
}

// Lanes K.. of the pair: the halves that straddle the shift (one cross-lane
// permute), then a byte shift within each half.
template <typename C, int K> KT inline R alignr(R hi, R lo)
{
    // With 4-byte lanes and K = 6, B is 24: shifting the pair hi, mid by 8 bytes in each half
    // gives lo6, lo7, hi0, hi1 and hi2 to hi5.
    constexpr int B = K * int{sizeof(C)};
    static_assert(B > 0 && B < 32, "a shift within the pair");
    const R mid = _mm256_permute2x128_si256(lo, hi, 0x21); // [lo.hi, hi.lo]
    if constexpr (B < 16)
        return _mm256_alignr_epi8(mid, lo, B);
    else if constexpr (B == 16)
        return mid;
    else
        return _mm256_alignr_epi8(hi, mid, B - 16);
}

template <typename C> KT inline R lastToAll(R v)
{
    // The last lane must reach both 128-bit halves, so these are cross-half permutes: 0xFF selects
    // 64-bit lane 3 four times, index 7 the last 32-bit lane.
    if constexpr (sizeof(C) == 8)
        return _mm256_permute4x64_epi64(v, 0xFF);
    else
        return _mm256_permutevar8x32_epi32(v, _mm256_set1_epi32(7));
}

template <typename C> KT inline C lane0(R v)
{
    const __m128i low = _mm256_castsi256_si128(v);
    if constexpr (sizeof(C) == 8)
        return std::bit_cast<C>(_mm_cvtsi128_si64(low));
    else
        return std::bit_cast<C>(_mm_cvtsi128_si32(low));
}

#include "detail/scan_kernels_body.h"

#undef KT

} // namespace

// Does not check the CPU; scanKernelsFor does so before calling. The constexpr table needs no
// run-time initialization.
template <typename T> const ScanKernels<T>& avx2ScanKernels()
{
    static constexpr ScanKernels<T> kernels =
        makeScanKernels<VecKernels, T>(KernelIsa::Avx2, "avx2");
    return kernels;
}

template const ScanKernels<int64_t>& avx2ScanKernels<int64_t>();
template const ScanKernels<uint64_t>& avx2ScanKernels<uint64_t>();
template const ScanKernels<int32_t>& avx2ScanKernels<int32_t>();
template const ScanKernels<uint32_t>& avx2ScanKernels<uint32_t>();
template const ScanKernels<float>& avx2ScanKernels<float>();
template const ScanKernels<double>& avx2ScanKernels<double>();

} // namespace prefixsum::detail
