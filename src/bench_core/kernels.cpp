#include "prefixsum/kernels.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prefixsum/caches.h"

// Measured on an 8 MiB and a 32 MiB last-level cache: streaming pays once input
// and output together outgrow it, and costs 5-10 % below that.
int64_t streamMinElementsFor(int64_t llcBytes)
{
    return llcBytes > 0 ? llcBytes / int64_t{2 * sizeof(TYPE)} : FALLBACK_STREAM_MIN_ELEMENTS;
}

int64_t scanStreamMinElements = streamMinElementsFor(processLastLevelCacheBytes());

// Measured: pinned workers win from about 1e5 elements; at 1e3 to 1e4 the
// chunks move between CPUs for less than the pinning costs.
int64_t scanPinMinElements = int64_t{1} << 16;

// Measured at 1e8 elements on 4 and 15 workers: 16 to 256 lines (1 to 16 KiB)
// within 3 % of each other, 1024 lines 10-15 % slower.
int64_t scanAheadLines = 64;

namespace {

using SumFn = uint64_t (*)(const TYPE*, int64_t);
using ScanFn = uint64_t (*)(const TYPE*, TYPE*, int64_t, uint64_t, bool);
struct Ahead;
using ScanAheadFn = uint64_t (*)(const TYPE*, TYPE*, int64_t, uint64_t, bool, Ahead&);

struct Kernel {
    const char* name;
    SumFn sum;
    ScanFn scan; // returns the running sum after the last element
    ScanAheadFn scanPrefetch; // the same, prefetching a range meanwhile
    ScanAheadFn scanSum;      // the same, prefetching and summing a range meanwhile
    const char* scanName; // the variant whose scan this is
    bool (*supported)();
};

inline uint64_t asUnsigned(TYPE x)
{
    return static_cast<uint64_t>(x);
}

inline bool misaligned(const TYPE* p, uintptr_t bytes)
{
    return (reinterpret_cast<uintptr_t>(p) & (bytes - 1)) != 0;
}

uint64_t sumScalar(const TYPE* p, int64_t n)
{
    uint64_t s = 0;
    for (int64_t i = n; i-- > 0;)
        s += asUnsigned(p[i]);
    return s;
}

// The plain reference; it ignores the request to stream.
uint64_t scanScalar(const TYPE* in, TYPE* out, int64_t n, uint64_t s, bool)
{
    for (int64_t i = 0; i < n; i++) {
        s += asUnsigned(in[i]);
        out[i] = static_cast<TYPE>(s);
    }
    return s;
}

bool always()
{
    return true;
}

constexpr uintptr_t LINE_BYTES = 64;


// A range of the input read while a scan runs, one line every step of eight
// elements (eight elements are one line), so that its memory reads overlap
// the scan's stores instead of following them. Prefetched towards the
// level-2 cache, which the tiles are sized for.
struct Ahead {
    const TYPE* in;
    int64_t n;
    const char* prefetched; // the next line to prefetch
    const char* end;
    uint64_t sum = 0;       // of the elements summed so far
    int64_t summed = 0;

    Ahead(const TYPE* p, int64_t count)
        : in(p), n(count),
          prefetched(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) &
                                                   ~(LINE_BYTES - 1))),
          end(reinterpret_cast<const char*>(p + count))
    {
    }

    void prefetchLine()
    {
        if (prefetched < end) {
            _mm_prefetch(prefetched, _MM_HINT_T1);
            prefetched += LINE_BYTES;
        }
    }

    void prefetchRest()
    {
        while (prefetched < end)
            prefetchLine();
    }
};

// The reference kernels with a range ahead: a line of it prefetched, and
// with SUM eight of its elements summed, every eight elements scanned.
template <bool SUM>
uint64_t scanAheadScalar(const TYPE* in, TYPE* out, int64_t n, uint64_t s, bool stream, Ahead& a)
{
    if (SUM)
        for (int64_t d = 0; d < scanAheadLines; d++)
            a.prefetchLine();
    for (int64_t i = 0; i < n; i += 8) {
        a.prefetchLine();
        if (SUM && a.summed < a.n) {
            const int64_t k = a.n - a.summed < 8 ? a.n - a.summed : 8;
            a.sum += sumScalar(a.in + a.summed, k);
            a.summed += k;
        }
        s = scanScalar(in + i, out + i, n - i < 8 ? n - i : 8, s, stream);
    }
    a.prefetchRest();
    if (SUM) {
        a.sum += sumScalar(a.in + a.summed, a.n - a.summed);
        a.summed = a.n;
    }
    return s;
}

// --- SSE2: every x86-64 has it ---------------------------------------------------

inline __m128i load2(const TYPE* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i highToBoth(__m128i v)
{
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2));
}

// [a, b] -> [a, a + b]
inline __m128i prefix2(__m128i v)
{
    return _mm_add_epi64(v, _mm_slli_si128(v, 8));
}

uint64_t sumSse2(const TYPE* p, int64_t n)
{
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = n;
    for (; i >= 8; i -= 8) {
        a3 = _mm_add_epi64(a3, load2(p + i - 2));
        a2 = _mm_add_epi64(a2, load2(p + i - 4));
        a1 = _mm_add_epi64(a1, load2(p + i - 6));
        a0 = _mm_add_epi64(a0, load2(p + i - 8));
    }
    const __m128i a = _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3));
    uint64_t s = asUnsigned(_mm_cvtsi128_si64(a)) + asUnsigned(_mm_cvtsi128_si64(highToBoth(a)));
    return s + sumScalar(p, i);
}

template <bool STREAM> void store2(TYPE* p, __m128i v)
{
    if (STREAM)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Eight elements a step: the local prefix of the step does not depend on the
// carry, so only one add a step is on the loop-carried chain. With a range
// ahead, each step also prefetches one of its lines (PREFETCH) or prefetches
// one scanAheadLines further on and sums the eight elements of one that was
// prefetched then (SUM).
enum AheadWork { NOTHING, PREFETCH, SUM };

template <bool STREAM, AheadWork AHEAD>
uint64_t scanSse2Body(const TYPE* in, TYPE* out, int64_t n, uint64_t s, Ahead* ahead)
{
    // a copy of its own, which the stores cannot alias, stays in registers
    Ahead a = AHEAD != NOTHING ? *ahead : Ahead(nullptr, 0);
    int64_t i = 0;
    if (STREAM)
        for (; i < n && misaligned(out + i, 16); i++) {
            s += asUnsigned(in[i]);
            out[i] = static_cast<TYPE>(s);
        }
    __m128i sum0 = _mm_setzero_si128(), sum1 = sum0;
    int64_t j = 0; // elements of the range summed
    const int64_t sumTo = (a.n < n - i ? a.n : n - i) & ~int64_t{7};
    if (AHEAD == SUM)
        for (int64_t d = 0; d < scanAheadLines; d++)
            a.prefetchLine();
    __m128i carry = _mm_set1_epi64x(static_cast<long long>(s));
    for (; i + 8 <= n; i += 8) {
        if (AHEAD != NOTHING)
            a.prefetchLine();
        if (AHEAD == SUM && j < sumTo) {
            const TYPE* p = a.in + j;
            sum0 = _mm_add_epi64(sum0, _mm_add_epi64(load2(p), load2(p + 2)));
            sum1 = _mm_add_epi64(sum1, _mm_add_epi64(load2(p + 4), load2(p + 6)));
            j += 8;
        }
        __m128i x0 = prefix2(load2(in + i));
        __m128i x1 = prefix2(load2(in + i + 2));
        __m128i x2 = prefix2(load2(in + i + 4));
        __m128i x3 = prefix2(load2(in + i + 6));
        x1 = _mm_add_epi64(x1, highToBoth(x0));
        x2 = _mm_add_epi64(x2, highToBoth(x1));
        x3 = _mm_add_epi64(x3, highToBoth(x2));
        store2<STREAM>(out + i, _mm_add_epi64(x0, carry));
        store2<STREAM>(out + i + 2, _mm_add_epi64(x1, carry));
        store2<STREAM>(out + i + 4, _mm_add_epi64(x2, carry));
        store2<STREAM>(out + i + 6, _mm_add_epi64(x3, carry));
        carry = _mm_add_epi64(carry, highToBoth(x3));
    }
    s = scanScalar(in + i, out + i, n - i, asUnsigned(_mm_cvtsi128_si64(carry)), false);
    if (AHEAD != NOTHING)
        a.prefetchRest();
    if (AHEAD == SUM) {
        const __m128i t = _mm_add_epi64(sum0, sum1);
        a.sum += asUnsigned(_mm_cvtsi128_si64(t)) + asUnsigned(_mm_cvtsi128_si64(highToBoth(t)));
        a.sum += sumSse2(a.in + j, a.n - j);
        a.summed = a.n;
    }
    if (AHEAD != NOTHING)
        *ahead = a;
    if (STREAM)
        _mm_sfence();
    return s;
}

uint64_t scanSse2(const TYPE* in, TYPE* out, int64_t n, uint64_t s, bool stream)
{
    return stream ? scanSse2Body<true, NOTHING>(in, out, n, s, nullptr)
                  : scanSse2Body<false, NOTHING>(in, out, n, s, nullptr);
}

template <AheadWork AHEAD>
uint64_t scanAheadSse2(const TYPE* in, TYPE* out, int64_t n, uint64_t s, bool stream, Ahead& a)
{
    return stream ? scanSse2Body<true, AHEAD>(in, out, n, s, &a)
                  : scanSse2Body<false, AHEAD>(in, out, n, s, &a);
}

// The scan's loop without the arithmetic: eight elements a step, so that a
// bound measured with it is not held back by the loop. Zeros where in is null.
void streamCopySse2(const TYPE* in, TYPE* out, int64_t n)
{
    auto load = [in](int64_t i) { return in != nullptr ? load2(in + i) : _mm_setzero_si128(); };
    int64_t i = 0;
    for (; i < n && misaligned(out + i, 16); i++)
        out[i] = in != nullptr ? in[i] : 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i a = load(i), b = load(i + 2), c = load(i + 4), d = load(i + 6);
        store2<true>(out + i, a);
        store2<true>(out + i + 2, b);
        store2<true>(out + i + 4, c);
        store2<true>(out + i + 6, d);
    }
    for (; i < n; i++)
        out[i] = in != nullptr ? in[i] : 0;
    _mm_sfence();
}

// --- AVX2, for phase 1 only ---------------------------------------------------------
// A 4-lane prefix needs cross-lane shuffles, which cost more than they save
// (measured: slower than scalar on Zen), so phase 2 stays on SSE2.

#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i load4(const TYPE* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

AVX2 uint64_t sumAvx2(const TYPE* p, int64_t n)
{
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    int64_t i = n;
    for (; i >= 16; i -= 16) {
        a3 = _mm256_add_epi64(a3, load4(p + i - 4));
        a2 = _mm256_add_epi64(a2, load4(p + i - 8));
        a1 = _mm256_add_epi64(a1, load4(p + i - 12));
        a0 = _mm256_add_epi64(a0, load4(p + i - 16));
    }
    const __m256i a = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    const __m128i b = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    uint64_t s = asUnsigned(_mm_cvtsi128_si64(b)) + asUnsigned(_mm_extract_epi64(b, 1));
    return s + sumScalar(p, i);
}

bool hasAvx2()
{
    __builtin_cpu_init(); // may run before the constructors that would do it
    return __builtin_cpu_supports("avx2");
}

// --- AVX-512 (F) -------------------------------------------------------------------
// A whole line in one register: its prefix in three shifted adds, and the
// carry, broadcast from the line's last lane, the only add on the chain.
// Measured on a family-26 EPYC (BM_KernelScan, BM_KernelSum: one thread, in
// cache, 30 rounds interleaved): the scan 2.0 x SSE2's at 1e3 and 1e4
// elements, 1.55 x at 1e5; the sum 1.7 x AVX2's at 1e3 (in L1), 1.09-1.12 x
// at 1e4 and 1e5 (in L2). Four accumulators of a line each ran the sum up to 14 % slower
// than AVX2 at 1e4; two do not. With a range ahead (BM_KernelScanAhead),
// 1.8-2.0 x SSE2 at 1e4 and 1.35 x at 1e5, prefetching or summing it.

#define AVX512 __attribute__((target("avx512f")))

AVX512 inline __m512i load8(const TYPE* p)
{
    return _mm512_loadu_si512(p);
}

// The masked forms with every lane on: GCC 12's unmasked ones start from a
// self-initialized "undefined" register, which -Wuninitialized reports.
AVX512 inline uint64_t addLanes(__m512i v)
{
    const __m256i a = _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                       _mm512_maskz_extracti64x4_epi64(0xF, v, 1));
    const __m128i b = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    return asUnsigned(_mm_cvtsi128_si64(b)) + asUnsigned(_mm_extract_epi64(b, 1));
}

AVX512 uint64_t sumAvx512(const TYPE* p, int64_t n)
{
    __m512i a0 = _mm512_setzero_si512(), a1 = a0;
    int64_t i = n;
    for (; i >= 16; i -= 16) {
        a1 = _mm512_add_epi64(a1, load8(p + i - 8));
        a0 = _mm512_add_epi64(a0, load8(p + i - 16));
    }
    const __m512i a = _mm512_add_epi64(a0, a1);
    return addLanes(a) + sumScalar(p, i);
}

// [a0 .. a7] -> [a0, a0 + a1, ..., a0 + ... + a7]
AVX512 inline __m512i prefix8(__m512i v)
{
    const __m512i zero = _mm512_setzero_si512();
    v = _mm512_add_epi64(v, _mm512_maskz_alignr_epi64(0xFF, v, zero, 7)); // lanes up by 1
    v = _mm512_add_epi64(v, _mm512_maskz_alignr_epi64(0xFF, v, zero, 6)); // by 2
    return _mm512_add_epi64(v, _mm512_maskz_alignr_epi64(0xFF, v, zero, 4)); // by 4
}

AVX512 inline __m512i lastToAll(__m512i v)
{
    return _mm512_maskz_permutexvar_epi64(0xFF, _mm512_set1_epi64(7), v);
}

template <bool STREAM> AVX512 void store8(TYPE* p, __m512i v)
{
    if (STREAM)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(p), v);
    else
        _mm512_storeu_si512(p, v);
}

// As scanSse2Body, a line a step.
template <bool STREAM, AheadWork AHEAD>
AVX512 uint64_t scanAvx512Body(const TYPE* in, TYPE* out, int64_t n, uint64_t s, Ahead* ahead)
{
    Ahead a = AHEAD != NOTHING ? *ahead : Ahead(nullptr, 0);
    int64_t i = 0;
    if (STREAM)
        for (; i < n && misaligned(out + i, 64); i++) {
            s += asUnsigned(in[i]);
            out[i] = static_cast<TYPE>(s);
        }
    __m512i sum = _mm512_setzero_si512();
    int64_t j = 0;
    const int64_t sumTo = (a.n < n - i ? a.n : n - i) & ~int64_t{7};
    if (AHEAD == SUM)
        for (int64_t d = 0; d < scanAheadLines; d++)
            a.prefetchLine();
    __m512i carry = _mm512_set1_epi64(static_cast<long long>(s));
    for (; i + 8 <= n; i += 8) {
        if (AHEAD != NOTHING)
            a.prefetchLine();
        if (AHEAD == SUM && j < sumTo) {
            sum = _mm512_add_epi64(sum, load8(a.in + j));
            j += 8;
        }
        const __m512i x = prefix8(load8(in + i));
        store8<STREAM>(out + i, _mm512_add_epi64(x, carry));
        carry = _mm512_add_epi64(carry, lastToAll(x));
    }
    const __m128i low = _mm512_maskz_extracti32x4_epi32(0xF, carry, 0);
    s = scanScalar(in + i, out + i, n - i, asUnsigned(_mm_cvtsi128_si64(low)), false);
    if (AHEAD != NOTHING)
        a.prefetchRest();
    if (AHEAD == SUM) {
        a.sum += addLanes(sum);
        a.sum += sumAvx512(a.in + j, a.n - j);
        a.summed = a.n;
    }
    if (AHEAD != NOTHING)
        *ahead = a;
    if (STREAM)
        _mm_sfence();
    return s;
}

AVX512 uint64_t scanAvx512(const TYPE* in, TYPE* out, int64_t n, uint64_t s, bool stream)
{
    return stream ? scanAvx512Body<true, NOTHING>(in, out, n, s, nullptr)
                  : scanAvx512Body<false, NOTHING>(in, out, n, s, nullptr);
}

template <AheadWork AHEAD>
AVX512 uint64_t scanAheadAvx512(const TYPE* in, TYPE* out, int64_t n, uint64_t s, bool stream,
                                Ahead& a)
{
    return stream ? scanAvx512Body<true, AHEAD>(in, out, n, s, &a)
                  : scanAvx512Body<false, AHEAD>(in, out, n, s, &a);
}

bool hasAvx512()
{
    __builtin_cpu_init();
    // libgcc also checks that the system saves the 512-bit registers (XCR0)
    return __builtin_cpu_supports("avx512f");
}

// The first the CPU supports is chosen at start-up, so each comes before
// the ones it beat where both ran (BM_KernelSum, BM_KernelScan at 1e3 to 1e5
// elements): AVX-512 both passes on the family-26 EPYC (above); AVX2 phase 1
// 1.1-2.4 x SSE2's on the family-25 EPYC and 1.45-2.1 x on the family-26
// one, its phase 2 SSE2's; SSE2's scan 1.04-1.33 x scalar code's on the
// first, 1.2-1.25 x on the second.
const Kernel KERNELS[] = {
    {"avx512", sumAvx512, scanAvx512, scanAheadAvx512<PREFETCH>, scanAheadAvx512<SUM>, "avx512",
     hasAvx512},
    {"avx2", sumAvx2, scanSse2, scanAheadSse2<PREFETCH>, scanAheadSse2<SUM>, "sse2", hasAvx2},
    {"sse2", sumSse2, scanSse2, scanAheadSse2<PREFETCH>, scanAheadSse2<SUM>, "sse2", always},
    {"scalar", sumScalar, scanScalar, scanAheadScalar<false>, scanAheadScalar<true>, "scalar",
     always},
};

const Kernel* best()
{
    for (const Kernel& k : KERNELS)
        if (k.supported())
            return &k;
    return &KERNELS[sizeof KERNELS / sizeof KERNELS[0] - 1];
}

const Kernel* active = best();

} // namespace

uint64_t chunkSum(const TYPE* in, int64_t first, int64_t last)
{
    return active->sum(in + first, last - first);
}

void chunkScan(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
               bool stream)
{
    active->scan(in + first, out + first, last - first, offset, stream);
}

void chunkScanPrefetch(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
                       bool stream, int64_t aheadFirst, int64_t aheadLast)
{
    Ahead a(in + aheadFirst, aheadLast - aheadFirst);
    active->scanPrefetch(in + first, out + first, last - first, offset, stream, a);
}

uint64_t chunkScanSumAhead(const TYPE* in, TYPE* out, int64_t first, int64_t last,
                           uint64_t offset, bool stream, int64_t aheadFirst, int64_t aheadLast)
{
    Ahead a(in + aheadFirst, aheadLast - aheadFirst);
    active->scanSum(in + first, out + first, last - first, offset, stream, a);
    return a.sum;
}

void chunkCopy(const TYPE* in, TYPE* out, int64_t first, int64_t last, bool stream)
{
    const size_t bytes = static_cast<size_t>(last - first) * sizeof(TYPE);
    if (stream)
        streamCopySse2(in != nullptr ? in + first : nullptr, out + first, last - first);
    else if (in != nullptr)
        memcpy(out + first, in + first, bytes);
    else
        memset(out + first, 0, bytes);
}

const char* scanKernelName()
{
    return active->name;
}

const char* scanKernelPhase2(const char* name)
{
    for (const Kernel& k : KERNELS)
        if (strcmp(k.name, name) == 0)
            return k.scanName;
    return nullptr;
}

bool scanUseKernel(const char* name)
{
    for (const Kernel& k : KERNELS)
        if (strcmp(k.name, name) == 0 && k.supported()) {
            active = &k;
            return true;
        }
    return false;
}
