// The two passes a worker makes over its chunk, in the best variant the CPU
// supports (chosen on first use): the 64-bit inclusive kernels of
// prefixsum::detail::ScanKernels.
#pragma once

#include <cstdint>

#include "prefixsum/element_type.h"

// Wrapping sum of in[first..last). Reads from the end backwards, so that the
// start of the chunk, where the second pass begins, is the warmest in cache.
uint64_t chunkSum(const TYPE* in, int64_t first, int64_t last);

// out[i] = offset + in[first] + ... + in[i] for first <= i < last, wrapping.
// With stream, the stores bypass the cache and are fenced before returning.
void chunkScan(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
               bool stream);

// chunkScan that meanwhile prefetches in[aheadFirst..aheadLast) towards the
// level-2 cache, a line every eight elements scanned (the rest at the end if
// that range is the longer), so that its reads overlap this range's stores.
void chunkScanPrefetch(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
                       bool stream, int64_t aheadFirst, int64_t aheadLast);

// The same that also sums in[aheadFirst..aheadLast) a little behind its
// prefetches and returns that wrapping sum, so that the range is in cache and
// summed when the scan ends.
uint64_t chunkScanSumAhead(const TYPE* in, TYPE* out, int64_t first, int64_t last,
                           uint64_t offset, bool stream, int64_t aheadFirst, int64_t aheadLast);

// out[first..last) = in[first..last), or zeros where in is null: the traffic
// of phase 2 without its arithmetic, stored as chunkScan stores with stream.
void chunkCopy(const TYPE* in, TYPE* out, int64_t first, int64_t last, bool stream);

// Calls of at least this many elements stream phase 2's stores: their input
// and output together (16 bytes an element) no longer fit the last-level
// cache of the CPUs the process may use, so the output cannot stay in cache
// until the next call anyway. Set at start-up from the machine's caches.
extern int64_t scanStreamMinElements;

// The value used where the cache sizes cannot be read (an 8 MiB cache).
constexpr int64_t FALLBACK_STREAM_MIN_ELEMENTS = int64_t{1} << 19;

// The threshold for a last-level cache of llcBytes (0: unknown).
int64_t streamMinElementsFor(int64_t llcBytes);

// Whether phase 2 of a call over nElements streams its stores.
inline bool phase2Streams(int64_t nElements)
{
    return nElements >= scanStreamMinElements;
}

// Calls of at least this many elements pin worker k to the k-th CPU the
// process may use, so that its chunk stays in one CPU's cache from call to
// call; below it, moving the data costs less than pinning.
extern int64_t scanPinMinElements;

// Whether a call over nElements pins its workers so. (A lone worker runs on
// the caller's CPU instead, whatever the count.)
inline bool scanPinsWorkers(int64_t nElements)
{
    return nElements >= scanPinMinElements;
}

namespace prefixsum::detail {
extern int64_t scanKernelAheadLines;
}

// How many lines the prefetches of chunkScanSumAhead run ahead of the loads
// that sum its range. The suite may change it between calls.
inline int64_t& scanAheadLines = prefixsum::detail::scanKernelAheadLines;

// The kernel variant in use, the widest the CPU has unless chosen: "avx512"
// (AVX-512 F, BW, DQ, VL), "avx2", "sse2" or "scalar".
const char* scanKernelName();

// The phase-2 code a variant runs, named after the variant that owns it
// (each now runs its own); null for an unknown name.
const char* scanKernelPhase2(const char* name);

// Switches to the named variant; false, and no change, if the CPU lacks it.
bool scanUseKernel(const char* name);
