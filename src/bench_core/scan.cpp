#include "scan_internal.h"

#include <sched.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "detail/chunks.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/cpus.h"
#include "prefixsum/kernels.h"

int64_t partialSum[MAX_THREADS];
pthread_barrier_t partialSum_barrier;
int64_t blockOffset;
pthread_barrier_t blockOffset_barrier;

scanPhases_t* scanPhaseRecord = nullptr;

const char* scanMessagePrefix = "prefixsum";
void (*scanFailureExit)(int status) = exit;
void (*scanWorkerPlaced)(int32_t k) = nullptr;

// How the workers of the current call run; set by the caller before it
// starts any of them.
static struct {
    bool streamStores;  // phase 2 bypasses the cache
    bool waitForOffset; // a block call: phase 2 waits for blockOffset
    bool timed;         // the workers stamp their phase edges
    int nCpus;          // 0: the workers are not pinned
    int cpus[MAX_THREADS];
} callPlan;

// The phase edges each worker of a timed call stamps, by worker id; a line
// each, so that one worker's stamps never move another's line.
static struct alignas(64) {
    int64_t started, summed, met, offset, written;
} workerStamps[MAX_THREADS];

// The call's record from its workers' stamps, once they are joined.
static void recordPhases(scanPhases_t* r, int32_t nThreads, bool block)
{
    int64_t phase1[MAX_THREADS];
    r->created = r->summed = r->met = r->offset = r->written = r->start;
    for (int32_t k = 1; k <= nThreads; k++) {
        const auto& w = workerStamps[k];
        r->created = w.started > r->created ? w.started : r->created;
        r->summed = w.summed > r->summed ? w.summed : r->summed;
        r->met = w.met > r->met ? w.met : r->met;
        r->offset = w.offset > r->offset ? w.offset : r->offset;
        r->written = w.written > r->written ? w.written : r->written;
        phase1[k - 1] = w.summed - w.started;
    }
    if (!block)
        r->offset = r->met;
    // insertion sort: at most 63 workers
    for (int32_t i = 1; i < nThreads; i++)
        for (int32_t j = i; j > 0 && phase1[j - 1] > phase1[j]; j--) {
            const int64_t t = phase1[j];
            phase1[j] = phase1[j - 1];
            phase1[j - 1] = t;
        }
    r->phase1SlowestNs = nThreads > 0 ? phase1[nThreads - 1] : 0;
    r->phase1MedianNs = nThreads > 0 ? phase1[nThreads / 2] : 0;
}

// One two-pass call at a time: the partial-sum table, the barriers and the
// call's plan are process-wide.
static std::mutex twoPassCall;

void vreportScanFailure(int err, const char* fmt, va_list ap)
{
    fflush(stdout); // what the report printed so far comes first
    fprintf(stderr, "%s: ", scanMessagePrefix);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, ": %s\n", strerror(err));
}

void reportScanFailure(int err, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreportScanFailure(err, fmt, ap);
    va_end(ap);
}

bool rejectScanCall(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreportScanFailure(EINVAL, fmt, ap);
    va_end(ap);
    scanFailureExit(EXIT_FAILURE);
    return false;
}

bool scanCallValid(const TYPE* InputVec, const TYPE* OutputVec, int64_t nElements,
                   int32_t nThreads)
{
    if (nThreads < 1 || nThreads >= MAX_THREADS)
        return rejectScanCall("cannot scan with %d workers, not 1 to %d", nThreads,
                              MAX_THREADS - 1);
    if (nElements < 0)
        return rejectScanCall("cannot scan %ld elements", nElements);
    if (nElements > 0 && InputVec == nullptr)
        return rejectScanCall("cannot scan %ld elements from a null input", nElements);
    if (nElements > 0 && OutputVec == nullptr)
        return rejectScanCall("cannot scan %ld elements into a null output", nElements);
    return true;
}

// Workers already started wait at a barrier that can no longer fill, so the
// only way out that neither hangs nor scans with fewer workers is to end here.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void scanFailed(int err,
                                                                         const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreportScanFailure(err, fmt, ap);
    va_end(ap);
    scanFailureExit(EXIT_FAILURE);
    abort(); // scanFailureExit does not return
}

// The barrier of nThreads workers and the caller.
static void initBarrier(pthread_barrier_t* barrier, int32_t nThreads)
{
    const int err = pthread_barrier_init(barrier, nullptr, static_cast<unsigned>(nThreads) + 1);
    if (err != 0)
        scanFailed(err, "cannot set up the barrier for %d workers", nThreads);
}

int scanWorkerCpus(int64_t nElements, int32_t nThreads, int* cpus)
{
    // Pinned, a worker's chunk stays in one CPU's cache from call to call.
    int nCpus = scanPinsWorkers(nElements) ? allowedCpus(cpus, MAX_THREADS) : 0;
    // A lone worker runs where the caller runs, which then only waits: the
    // caller's CPU is free for it, and the data the last call left in cache
    // are there while the caller stays. Pinned to the first allowed CPU
    // instead, it ran 2.3 times as long at 1e5 (that CPU the busiest, and the
    // caller, unpinned, moved on and off it).
    if (nThreads == 1 && nElements > 0) {
        const int cpu = sched_getcpu();
        if (cpu >= 0) {
            cpus[0] = cpu;
            nCpus = 1;
        }
    }
    return nCpus;
}

void ParallelPrefixSumPthBlock(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                               int32_t nThreads, blockOffsetFn_t blockOffsetFn, void* context)
{
    if (!scanCallValid(InputVec, OutputVec, nElements, nThreads))
        return;
    const std::lock_guard<std::mutex> oneCall(twoPassCall);
    pthread_t threads[MAX_THREADS];
    partialSumArgs_t* records[MAX_THREADS];

    scanPhases_t* const phases = scanPhaseRecord;
    if (phases != nullptr)
        phases->start = phaseClockNs();
    callPlan.timed = phases != nullptr;
    callPlan.streamStores = phase2Streams(nElements);
    callPlan.waitForOffset = blockOffsetFn != nullptr;
    callPlan.nCpus = scanWorkerCpus(nElements, nThreads, callPlan.cpus);
    blockOffset = 0;
    initBarrier(&partialSum_barrier, nThreads);
    if (callPlan.waitForOffset)
        initBarrier(&blockOffset_barrier, nThreads);

    for (int32_t k = 1; k <= nThreads; k++) {
        int64_t first, last;
        chunkBounds(nElements, nThreads, k - 1, &first, &last);
        auto* rec = static_cast<partialSumArgs_t*>(malloc(sizeof(partialSumArgs_t)));
        if (rec == nullptr)
            scanFailed(ENOMEM, "cannot allocate the record of worker %d of %d", k, nThreads);
        *rec = partialSumArgs_t{k, first, last, InputVec, OutputVec};
        records[k - 1] = rec;
        const int err = pthread_create(&threads[k - 1], nullptr, partialSumCalculator, rec);
        if (err != 0)
            scanFailed(err, "cannot create worker thread %d of %d", k, nThreads);
    }

    // The caller is a party too: it leaves only once every chunk sum is in.
    pthread_barrier_wait(&partialSum_barrier);
    if (callPlan.waitForOffset) {
        uint64_t total = 0;
        for (int32_t k = 1; k <= nThreads; k++)
            total += static_cast<uint64_t>(partialSum[k]);
        blockOffset = static_cast<int64_t>(blockOffsetFn(total, context));
        pthread_barrier_wait(&blockOffset_barrier);
    }

    for (int32_t k = 0; k < nThreads; k++) {
        pthread_join(threads[k], nullptr);
        free(records[k]);
    }
    pthread_barrier_destroy(&partialSum_barrier);
    if (callPlan.waitForOffset)
        pthread_barrier_destroy(&blockOffset_barrier);
    if (phases != nullptr) {
        phases->end = phaseClockNs();
        recordPhases(phases, nThreads, callPlan.waitForOffset);
    }
}

void ParallelPrefixSumPth(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                          int32_t nThreads)
{
    ParallelPrefixSumPthBlock(InputVec, OutputVec, nElements, nThreads, nullptr, nullptr);
}

void* partialSumCalculator(void* args)
{
    const auto* a = static_cast<const partialSumArgs_t*>(args);
    auto* stamps = callPlan.timed ? &workerStamps[a->myId] : nullptr;
    if (stamps != nullptr)
        stamps->started = phaseClockNs();
    if (callPlan.nCpus > 0)
        pinWorker(a->myId, callPlan.cpus, callPlan.nCpus);
    if (scanWorkerPlaced != nullptr)
        scanWorkerPlaced(a->myId);
    partialSum[a->myId] = static_cast<int64_t>(chunkSum(a->InputVec, a->first, a->last));
    if (stamps != nullptr)
        stamps->summed = phaseClockNs();
    pthread_barrier_wait(&partialSum_barrier);
    if (stamps != nullptr)
        stamps->met = phaseClockNs();
    if (callPlan.waitForOffset) {
        pthread_barrier_wait(&blockOffset_barrier);
        if (stamps != nullptr)
            stamps->offset = phaseClockNs();
    }
    prefixSum(a->myId, a->InputVec, a->OutputVec, a->first, a->last);
    if (stamps != nullptr)
        stamps->written = phaseClockNs();
    return nullptr;
}

int prefixSum(int32_t myId, const TYPE* InputVec, TYPE* OutputVec, int64_t first,
              int64_t last)
{
    scanChunkAfter(partialSum + 1, myId - 1, static_cast<uint64_t>(blockOffset), InputVec,
                   OutputVec, first, last, callPlan.streamStores);
    return 0;
}

void scanChunkAfter(const int64_t* lowerSums, int32_t nLower, uint64_t offset, const TYPE* in,
                    TYPE* out, int64_t first, int64_t last, bool stream)
{
    for (int32_t k = 0; k < nLower; k++)
        offset += static_cast<uint64_t>(lowerSums[k]);
    chunkScan(in, out, first, last, offset, stream);
}

void chunkBounds(int64_t nElements, int32_t nChunks, int32_t chunk, int64_t* first,
                 int64_t* last)
{
    prefixsum::detail::chunkBounds(nElements, nChunks, chunk, first, last);
}
