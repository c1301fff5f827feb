// The two passes a worker makes over its chunk, in the best variant the CPU
// supports (chosen when the program starts).
#pragma once

#include <cstdint>

#include "prefixsum.h"

// Wrapping sum of in[first..last). Reads from the end backwards, so that the
// start of the chunk, where the second pass begins, is the warmest in cache.
uint64_t chunkSum(const TYPE* in, int64_t first, int64_t last);

// out[i] = offset + in[first] + ... + in[i] for first <= i < last, wrapping.
// With stream, the stores bypass the cache and are fenced before returning.
void chunkScan(const TYPE* in, TYPE* out, int64_t first, int64_t last, uint64_t offset,
               bool stream);

// Arrays of at least this many elements do not stay in cache from one call to
// the next, so the second pass streams its stores.
extern int64_t scanStreamMinElements;

inline bool scanStreams(int64_t nElements)
{
    return nElements >= scanStreamMinElements;
}

// Calls of at least this many elements pin worker k to the k-th CPU the
// process may use, so that its chunk stays in one CPU's cache from call to
// call; below it, moving the data costs less than pinning.
extern int64_t scanPinMinElements;

// The kernel variant in use: "avx2" (an AVX2 phase 1), "sse2" or "scalar".
const char* scanKernelName();

// Switches to the named variant; false, and no change, if the CPU lacks it.
bool scanUseKernel(const char* name);
