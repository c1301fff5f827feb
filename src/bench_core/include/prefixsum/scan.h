// Two-phase thread-parallel inclusive prefix sum.
#pragma once

#include <cstdint>

#include "prefixsum/contract.h"
#include "prefixsum/element_type.h"

// OutputVec[i] = InputVec[0] + ... + InputVec[i] for every i < nElements, with
// two's-complement wrap-around, by nThreads workers created by the call and
// joined before it returns. Callers on several threads are served one call
// at a time: the partial-sum table and the barrier are process-wide.
//
// A call it cannot run (nThreads outside 1..MAX_THREADS-1, nElements < 0, a
// null array with nElements > 0) gives a message on stderr and ends the
// process through scanFailureExit; should that return, so does the call,
// its output untouched. If a worker, its record or the barrier cannot be set
// up, the message goes to stderr and the process ends through
// scanFailureExit.
void ParallelPrefixSumPth(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                          int32_t nThreads);

// Where a call of nElements on nThreads pins its workers: worker k on the
// k-th of the returned count of CPUs in cpus (MAX_THREADS of room), wrapping;
// 0 when they are not pinned.
int scanWorkerCpus(int64_t nElements, int32_t nThreads, int* cpus);

// Called between the phases of a block call, on the calling thread while the
// workers wait: gets the block's total (the sum of its chunk sums) and returns
// the offset its running sums start from.
typedef uint64_t (*blockOffsetFn_t)(uint64_t blockTotal, void* context);

// The same call for one block of a longer array: phase 2 starts from the
// offset that blockOffsetFn returns instead of 0. With a null blockOffsetFn it
// is the plain call. blockOffsetFn must not call the scan: the call holds
// it.
void ParallelPrefixSumPthBlock(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                               int32_t nThreads, blockOffsetFn_t blockOffsetFn, void* context);

// Where one call's time went: the edges of its critical path on
// phaseClockNs(), each the moment the last thread passed it, so that
// consecutive edges give the parts of the call and add up to it.
struct scanPhases_t {
    int64_t start;    // the call began
    int64_t created;  // the last worker had started
    int64_t summed;   // the last chunk sum was stored (phase 1)
    int64_t met;      // the last worker had left the barrier
    int64_t offset;   // block calls: the last worker had the block's offset
                      // (the exchange); the same as met otherwise
    int64_t written;  // the last running sum was written (phase 2)
    int64_t end;      // the workers were joined: the call returns
    int64_t phase1SlowestNs; // the workers' own phase 1 (start to sum stored):
    int64_t phase1MedianNs;  // the slowest and the median (upper) worker
};

// Null (the default): nothing is measured. Otherwise each call of the
// two-pass scan fills the record it points to when the call begins; the
// caller points it at a fresh record between calls. Process-wide, as the
// partial-sum table is.
extern scanPhases_t* scanPhaseRecord;

// Phase 2 of one chunk [first, last): its running sums start from offset plus
// the sums of the nLower chunks before it, lowerSums[0..nLower). With stream,
// the stores bypass the cache.
void scanChunkAfter(const int64_t* lowerSums, int32_t nLower, uint64_t offset, const TYPE* in,
                    TYPE* out, int64_t first, int64_t last, bool stream);

// Chunk `chunk` (from 0) of nElements split into nChunks contiguous chunks
// whose sizes differ by at most one, the longer chunks first: [*first, *last).
void chunkBounds(int64_t nElements, int32_t nChunks, int32_t chunk, int64_t* first,
                 int64_t* last);

// Where the scan's failure messages start ("prefixsum"), and how the process
// ends after one (exit; a distributed run ends the whole job instead).
extern const char* scanMessagePrefix;
extern void (*scanFailureExit)(int status);

// Where set, each worker of a two-phase call calls it on its own thread once
// it is placed (pinned or not), before its phase 1, with its number k
// (1..nThreads): so that a program can say where its workers ran as the
// workers themselves read it. Null by default; set it between calls only.
extern void (*scanWorkerPlaced)(int32_t k);
