// Two-phase thread-parallel inclusive prefix sum.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef long TYPE;
static_assert(sizeof(TYPE) == 8, "elements are 64-bit signed integers");

// Slots of the partial-sum table; worker ids start at 1, so at most 63 workers.
constexpr int MAX_THREADS = 64;

struct partialSumArgs_t {
    int32_t myId;  // 1..nThreads, also the worker's slot in partialSum
    int64_t first; // first index of the chunk (inclusive)
    int64_t last;  // one past the chunk's last index
    const TYPE* InputVec;
    TYPE* OutputVec;
};

extern int64_t partialSum[MAX_THREADS];
extern pthread_barrier_t partialSum_barrier;

// OutputVec[i] = InputVec[0] + ... + InputVec[i] for every i < nElements, with
// two's-complement wrap-around. Needs 1 <= nThreads < MAX_THREADS. Not
// reentrant: the table and the barrier are process-wide. If a worker, its
// record or the barrier cannot be set up, the process ends with status 1.
void ParallelPrefixSumPth(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                          int32_t nThreads);

// Start routine of a worker: phase 1, the barrier, then phase 2.
void* partialSumCalculator(void* args);

// Phase 2 of worker myId; valid only once the call's barrier has been passed.
int prefixSum(int32_t myId, const TYPE* InputVec, TYPE* OutputVec, int64_t first,
              int64_t last);
