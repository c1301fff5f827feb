// What the kernels of every instruction set share: the code type of each
// element type, the read-ahead of a range, and the table made from a set of
// kernel templates.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "detail/scan_kernels.h"

namespace prefixsum::detail {

// Signed integers run the unsigned code of their width, which wraps.
template <typename T> struct CodeType {
    using type = T;
};
template <> struct CodeType<int64_t> {
    using type = uint64_t;
};
template <> struct CodeType<int32_t> {
    using type = uint32_t;
};
template <typename T> using CodeOf = typename CodeType<T>::type;

constexpr int64_t LINE_BYTES = 64;

// A range read while a scan runs, a line at a time towards the level-2 cache.
struct AheadLines {
    const char* next;
    const char* end;

    AheadLines(const void* p, int64_t bytes)
        : next(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) &
                                             ~uintptr_t{LINE_BYTES - 1})),
          end(static_cast<const char*>(p) + bytes)
    {
    }

    void line()
    {
        if (next < end) {
            _mm_prefetch(next, _MM_HINT_T1);
            next += LINE_BYTES;
        }
    }

    void rest()
    {
        while (next < end)
            line();
    }
};

// The entries of a table for element type T, over the templates of K for
// T's code type: K::sum<C>, K::scan<C, EXCLUSIVE>, K::scanAhead<C, EXCLUSIVE, SUM>.
template <typename K, typename T> T sumEntry(const T* in, int64_t n)
{
    using C = CodeOf<T>;
    return static_cast<T>(K::template sum<C>(reinterpret_cast<const C*>(in), n));
}

template <typename K, typename T, bool EXCLUSIVE>
T scanEntry(const T* in, T* out, int64_t n, T carry, bool stream)
{
    using C = CodeOf<T>;
    return static_cast<T>(K::template scan<C, EXCLUSIVE>(reinterpret_cast<const C*>(in),
                                                         reinterpret_cast<C*>(out), n,
                                                         static_cast<C>(carry), stream));
}

template <typename K, typename T, bool EXCLUSIVE>
T scanSumAheadEntry(const T* in, T* out, int64_t n, T carry, bool stream, const T* ahead,
                    int64_t nAhead, T* aheadSum)
{
    using C = CodeOf<T>;
    C s{};
    const C r = K::template scanAhead<C, EXCLUSIVE, true>(
        reinterpret_cast<const C*>(in), reinterpret_cast<C*>(out), n, static_cast<C>(carry),
        stream, reinterpret_cast<const C*>(ahead), nAhead, &s);
    *aheadSum = static_cast<T>(s);
    return static_cast<T>(r);
}

template <typename K, typename T, bool EXCLUSIVE>
T scanPrefetchEntry(const T* in, T* out, int64_t n, T carry, bool stream, const T* ahead,
                    int64_t nAhead)
{
    using C = CodeOf<T>;
    return static_cast<T>(K::template scanAhead<C, EXCLUSIVE, false>(
        reinterpret_cast<const C*>(in), reinterpret_cast<C*>(out), n, static_cast<C>(carry),
        stream, reinterpret_cast<const C*>(ahead), nAhead, nullptr));
}

template <typename K, typename T>
constexpr ScanKernels<T> makeScanKernels(KernelIsa isa, const char* name)
{
    return ScanKernels<T>{isa,
                          name,
                          sumEntry<K, T>,
                          {scanEntry<K, T, false>, scanEntry<K, T, true>},
                          {scanSumAheadEntry<K, T, false>, scanSumAheadEntry<K, T, true>},
                          {scanPrefetchEntry<K, T, false>, scanPrefetchEntry<K, T, true>}};
}

// Each instruction set's table, defined in its own file (scan_kernels_*.cpp).
template <typename T> const ScanKernels<T>& sse2ScanKernels();
template <typename T> const ScanKernels<T>& avx2ScanKernels();
template <typename T> const ScanKernels<T>& avx512ScanKernels();

} // namespace prefixsum::detail
