// The two-phase scan's process-wide state and worker routines: shared by the
// scan and its tests, not by its callers.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>

#include "prefixsum/scan.h"

struct partialSumArgs_t {
    int32_t myId;  // 1..nThreads, also the worker's slot in partialSum
    int64_t first; // first index of the chunk (inclusive)
    int64_t last;  // one past the chunk's last index
    const TYPE* InputVec;
    TYPE* OutputVec;
};

// Slot k holds the chunk sum of worker k during a call; slot 0 is unused.
extern int64_t partialSum[MAX_THREADS];
extern pthread_barrier_t partialSum_barrier;

// The offset of the current call's block (0 outside block calls) and the
// barrier that publishes it to the workers.
extern int64_t blockOffset;
extern pthread_barrier_t blockOffset_barrier;

// Start routine of a worker: phase 1, the barrier, then phase 2.
void* partialSumCalculator(void* args);

// Phase 2 of worker myId; valid only once the call's barrier has been passed.
int prefixSum(int32_t myId, const TYPE* InputVec, TYPE* OutputVec, int64_t first,
              int64_t last);

// "<scanMessagePrefix>: <what>: <the system's reason for err>" on stderr,
// after what standard output holds so far: how both scans report a failure.
__attribute__((format(printf, 2, 3))) void reportScanFailure(int err, const char* fmt, ...);
void vreportScanFailure(int err, const char* fmt, va_list ap);

// A call the scans cannot run: the message (with EINVAL's reason), then
// scanFailureExit; false should that return, and the call then returns with
// its output untouched.
__attribute__((format(printf, 1, 2))) bool rejectScanCall(const char* fmt, ...);

// Whether a call's arguments can be scanned (1 <= nThreads < MAX_THREADS,
// nElements >= 0, both arrays there when nElements > 0); rejects it if not.
bool scanCallValid(const TYPE* InputVec, const TYPE* OutputVec, int64_t nElements,
                   int32_t nThreads);
