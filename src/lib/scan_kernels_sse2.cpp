// The kernels on SSE2, which every x86-64 has: a line in four registers.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "detail/scan_kernels_impl.h"

namespace prefixsum::detail {
namespace {

#define KT

using R = __m128i;
// Four of these make a 64-byte line, so a line holds the same elements as in the wider sets.
constexpr int64_t VEC_BYTES = 16;
constexpr int64_t SUM_VECS = 4;

inline R loadV(const void* p)
{
    return _mm_loadu_si128(static_cast<const R*>(p));
}

inline void storeV(void* p, R v)
{
    _mm_storeu_si128(static_cast<R*>(p), v);
}

// Faults unless p is 16-byte aligned. The data bypasses the cache and is weakly ordered, so a
// store fence must precede any signal that it is ready.
inline void streamV(void* p, R v)
{
    _mm_stream_si128(static_cast<R*>(p), v);
}

inline R zeroV()
{
    return _mm_setzero_si128();
}

template <typename C> inline R vadd(R a, R b)
{
    if constexpr (std::is_same_v<C, float>)
        return _mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
    else if constexpr (std::is_same_v<C, double>)
        return _mm_castpd_si128(_mm_add_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b)));
    else if constexpr (sizeof(C) == 8)
        return _mm_add_epi64(a, b);
    else
        return _mm_add_epi32(a, b);
}

// Integer lanes wrap, so taking away what was added restores the old value exactly; the assertion
// keeps rounded types out.
template <typename C> inline R vsub(R a, R b)
{
    static_assert(std::is_integral_v<C>, "exact for integers only");
    if constexpr (sizeof(C) == 8)
        return _mm_sub_epi64(a, b);
    else
        return _mm_sub_epi32(a, b);
}

template <typename C> inline R set1(C c)
{
    if constexpr (sizeof(C) == 8)
        return _mm_set1_epi64x(std::bit_cast<long long>(c));
    else
        return _mm_set1_epi32(std::bit_cast<int>(c));
}

// Stands for empty lanes in an addition: x + -0.0 is x for every float, negative zero included,
// while integers use plain zero.
template <typename C> inline R fill()
{
    if constexpr (std::is_floating_point_v<C>)
        return set1<C>(C(-0.0));
    else
        return zeroV();
}

// Without SSSE3's byte align: one shuffle for a 64-bit lane, else two shifts.
template <typename C, int K> inline R alignr(R hi, R lo)
{
    // With 4-byte lanes and K = 1, B is 4: lo moves down to lo1, lo2, lo3, 0, hi moves up 12 bytes
    // to leave hi0 on top, and the OR joins them.
    constexpr int B = K * int{sizeof(C)};
    static_assert(B > 0 && B < 16, "a shift within the pair");
    // Also taken by 4-byte lanes with K = 2, as only the byte distance matters: upper half of lo,
    // then lower half of hi.
    if constexpr (B == 8)
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
    else
        return _mm_or_si128(_mm_srli_si128(lo, B), _mm_slli_si128(hi, 16 - B));
}

template <typename C> inline R lastToAll(R v)
{
    // No 64-bit shuffle is needed: 32-bit lanes 2 and 3 together are the last 64-bit lane, copied
    // into both halves.
    if constexpr (sizeof(C) == 8)
        return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2));
    else
        return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3));
}

template <typename C> inline C lane0(R v)
{
    // Reinterprets the low bits as C, so a float comes back with its exact bits and no conversion.
    if constexpr (sizeof(C) == 8)
        return std::bit_cast<C>(_mm_cvtsi128_si64(v));
    else
        return std::bit_cast<C>(_mm_cvtsi128_si32(v));
}

#include "detail/scan_kernels_body.h"

#undef KT

} // namespace

template <typename T> const ScanKernels<T>& sse2ScanKernels()
{
    static constexpr ScanKernels<T> kernels =
        makeScanKernels<VecKernels, T>(KernelIsa::Sse2, "sse2");
    return kernels;
}

template const ScanKernels<int64_t>& sse2ScanKernels<int64_t>();
template const ScanKernels<uint64_t>& sse2ScanKernels<uint64_t>();
template const ScanKernels<int32_t>& sse2ScanKernels<int32_t>();
template const ScanKernels<uint32_t>& sse2ScanKernels<uint32_t>();
template const ScanKernels<float>& sse2ScanKernels<float>();
template const ScanKernels<double>& sse2ScanKernels<double>();

} // namespace prefixsum::detail
