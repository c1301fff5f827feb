// The kernels a scan runs on a range, for every element type and every
// instruction set: its sum, its scan (inclusive or exclusive) and its scan
// while the next range is read ahead. Chosen at run time, on first use.
//
// Integers wrap (the signed types run the unsigned code of their width).
// Floats: each kernel adds in a fixed order, so that one (n, carry, input)
// gives the same bits on every call. sum puts in[i] of the whole blocks of
// blockElements(isa, T) (counted from in[0]) into lane i mod blockElements,
// in index order, adds the lanes by halving (lane j += lane j + half), then
// adds the rest in index order; scan adds by shifted adds within a vector and
// carries from vector to vector, so it need not match a serial loop's bits.
#pragma once

#include <cstdint>

namespace prefixsum::detail {

enum class KernelIsa { Scalar, Sse2, Avx2, Avx512 };

// Widest first, as bestScanKernels tries them.
constexpr KernelIsa KERNEL_ISAS[] = {KernelIsa::Avx512, KernelIsa::Avx2, KernelIsa::Sse2,
                                     KernelIsa::Scalar};

template <typename T> struct ScanKernels {
    KernelIsa isa;
    const char* name; // "avx512", "avx2", "sse2", "scalar"
    // The sum of in[0..n), in the order above.
    T (*sum)(const T* in, int64_t n);
    // [0] inclusive: out[i] = carry + in[0] + .. + in[i]; [1] exclusive:
    // out[i] = carry + in[0] + .. + in[i-1]. Returns carry + the sum of all n.
    // With stream the stores bypass the cache (integers at any alignment,
    // floats only where their vectors fall aligned in out, scalar code never)
    // and are fenced before the return. out may be in.
    T (*scan[2])(const T* in, T* out, int64_t n, T carry, bool stream);
    // The same while it prefetches ahead[0..nAhead) towards the level-2 cache
    // and sums it a little behind the prefetches: *aheadSum is bit for bit
    // sum(ahead, nAhead), so the next range is in cache and summed.
    T (*scanSumAhead[2])(const T* in, T* out, int64_t n, T carry, bool stream, const T* ahead,
                         int64_t nAhead, T* aheadSum);
    // The same that only prefetches ahead[0..nAhead).
    T (*scanPrefetch[2])(const T* in, T* out, int64_t n, T carry, bool stream, const T* ahead,
                         int64_t nAhead);
};

// The kernels of one instruction set; null if this CPU lacks it.
template <typename T> const ScanKernels<T>* scanKernelsFor(KernelIsa isa);

// The widest this CPU has, chosen on the first call (thread-safe).
template <typename T> const ScanKernels<T>& bestScanKernels();

// "avx512", "avx2", "sse2", "scalar"; the isa of a name (false if none).
const char* kernelIsaName(KernelIsa isa);
bool kernelIsaNamed(const char* name, KernelIsa* isa);

// Whether this CPU (and its system) runs an instruction set's kernels.
bool kernelIsaSupported(KernelIsa isa);

// The block of sum's float order: elements summed lane by lane.
int64_t blockElements(KernelIsa isa, int64_t elementBytes);

// How many lines the prefetches of scanSumAhead run ahead of its sums.
// The suite may change it between calls, never during one.
extern int64_t scanKernelAheadLines;

extern template const ScanKernels<int64_t>* scanKernelsFor<int64_t>(KernelIsa);
extern template const ScanKernels<uint64_t>* scanKernelsFor<uint64_t>(KernelIsa);
extern template const ScanKernels<int32_t>* scanKernelsFor<int32_t>(KernelIsa);
extern template const ScanKernels<uint32_t>* scanKernelsFor<uint32_t>(KernelIsa);
extern template const ScanKernels<float>* scanKernelsFor<float>(KernelIsa);
extern template const ScanKernels<double>* scanKernelsFor<double>(KernelIsa);
extern template const ScanKernels<int64_t>& bestScanKernels<int64_t>();
extern template const ScanKernels<uint64_t>& bestScanKernels<uint64_t>();
extern template const ScanKernels<int32_t>& bestScanKernels<int32_t>();
extern template const ScanKernels<uint32_t>& bestScanKernels<uint32_t>();
extern template const ScanKernels<float>& bestScanKernels<float>();
extern template const ScanKernels<double>& bestScanKernels<double>();

} // namespace prefixsum::detail
