#include "prefixsum/kernels.h"

#include <immintrin.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "detail/scan_kernels.h"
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

namespace {

using prefixsum::detail::KernelIsa;
using prefixsum::detail::ScanKernels;

inline bool misaligned(const TYPE* p, uintptr_t bytes)
{
    return (reinterpret_cast<uintptr_t>(p) & (bytes - 1)) != 0;
}

inline __m128i load2(const TYPE* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void stream2(TYPE* p, __m128i v)
{
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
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
        stream2(out + i, a);
        stream2(out + i + 2, b);
        stream2(out + i + 4, c);
        stream2(out + i + 6, d);
    }
    for (; i < n; i++)
        out[i] = in != nullptr ? in[i] : 0;
    _mm_sfence();
}

// The variant in use: the widest the CPU has until scanUseKernel picks
// another, chosen on first use rather than when the library is loaded.
std::atomic<const ScanKernels<int64_t>*> chosen{nullptr};

const ScanKernels<int64_t>& active()
{
    const ScanKernels<int64_t>* k = chosen.load(std::memory_order_relaxed);
    if (k == nullptr) {
        k = &prefixsum::detail::bestScanKernels<int64_t>();
        const ScanKernels<int64_t>* none = nullptr;
        if (!chosen.compare_exchange_strong(none, k, std::memory_order_relaxed))
            k = none; // scanUseKernel got there first
    }
    return *k;
}

} // namespace

uint64_t chunkSum(const TYPE* in, int64_t first, int64_t last)
{
    return static_cast<uint64_t>(active().sum(in + first, last - first));
}

void chunkScan(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
               bool stream)
{
    active().scan[0](in + first, out + first, last - first, static_cast<TYPE>(offset), stream);
}

void chunkScanPrefetch(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
                       bool stream, int64_t aheadFirst, int64_t aheadLast)
{
    active().scanPrefetch[0](in + first, out + first, last - first, static_cast<TYPE>(offset),
                             stream, in + aheadFirst, aheadLast - aheadFirst);
}

uint64_t chunkScanSumAhead(const TYPE* in, TYPE* out, int64_t first, int64_t last,
                           uint64_t offset, bool stream, int64_t aheadFirst, int64_t aheadLast)
{
    TYPE aheadSum = 0;
    active().scanSumAhead[0](in + first, out + first, last - first, static_cast<TYPE>(offset),
                             stream, in + aheadFirst, aheadLast - aheadFirst, &aheadSum);
    return static_cast<uint64_t>(aheadSum);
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
    return active().name;
}

const char* scanKernelPhase2(const char* name)
{
    KernelIsa isa;
    // every variant now scans with its own instructions
    return prefixsum::detail::kernelIsaNamed(name, &isa) ? prefixsum::detail::kernelIsaName(isa)
                                                         : nullptr;
}

bool scanUseKernel(const char* name)
{
    KernelIsa isa;
    if (!prefixsum::detail::kernelIsaNamed(name, &isa))
        return false;
    const ScanKernels<int64_t>* k = prefixsum::detail::scanKernelsFor<int64_t>(isa);
    if (k == nullptr)
        return false;
    chosen.store(k, std::memory_order_relaxed);
    return true;
}
