// Two-phase thread-parallel inclusive prefix sum.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "element_type.h"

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
// record or the barrier cannot be set up, the message goes to stderr and the
// process ends through scanFailureExit.
void ParallelPrefixSumPth(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                          int32_t nThreads);

// Called between the phases of a block call, on the calling thread while the
// workers wait: gets the block's total (the sum of its chunk sums) and returns
// the offset its running sums start from.
typedef uint64_t (*blockOffsetFn_t)(uint64_t blockTotal, void* context);

// The same call for one block of a longer array: phase 2 starts from the
// offset that blockOffsetFn returns instead of 0. The workers meet the caller
// at a second barrier, blockOffset_barrier, once the offset is known. With a
// null blockOffsetFn it is the plain call, with its one barrier.
void ParallelPrefixSumPthBlock(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                               int32_t nThreads, blockOffsetFn_t blockOffsetFn, void* context);

// The offset of the current call's block (0 outside block calls) and the
// barrier that publishes it to the workers.
extern int64_t blockOffset;
extern pthread_barrier_t blockOffset_barrier;

// Start routine of a worker: phase 1, the barrier, then phase 2.
void* partialSumCalculator(void* args);

// Phase 2 of worker myId; valid only once the call's barrier has been passed.
int prefixSum(int32_t myId, const TYPE* InputVec, TYPE* OutputVec, int64_t first,
              int64_t last);

// Part `part` (from 0) of nElements split into nParts contiguous parts whose
// sizes differ by at most one, the longer parts first: [*first, *last).
void chunkBounds(int64_t nElements, int32_t nParts, int32_t part, int64_t* first,
                 int64_t* last);

// Where the scan's failure messages start ("prefixsum"), and how the process
// ends after one (exit; a distributed run ends the whole job instead).
extern const char* scanMessagePrefix;
extern void (*scanFailureExit)(int status);
