#include "prefixsum.h"

#include <sched.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scan_kernels.h"

int64_t partialSum[MAX_THREADS];
pthread_barrier_t partialSum_barrier;

// How the workers of the current call run; set by the caller before it
// starts any of them.
static struct {
    bool streamStores; // phase 2 bypasses the cache
    int nCpus;         // 0: the workers are not pinned
    int cpus[CPU_SETSIZE];
} callPlan;

// The CPUs the calling thread may run on, in order; 0 if they cannot be read.
static int allowedCpus(int* cpus)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    int count = 0;
    for (size_t c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            cpus[count++] = static_cast<int>(c);
    return count;
}

// Worker k runs on the same CPU in every call, so its chunk is still in that
// CPU's cache from the call before. The worker moves itself, which keeps the
// caller free to start the next one. Best effort: a worker that cannot be
// pinned runs wherever the system puts it.
static void pinSelf(int32_t myId)
{
    if (callPlan.nCpus == 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<size_t>(callPlan.cpus[(myId - 1) % callPlan.nCpus]), &one);
    sched_setaffinity(0, sizeof one, &one);
}

// Workers already started wait at a barrier that can no longer fill, so the
// only way out that neither hangs nor scans with fewer workers is to end here.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void scanFailed(int err,
                                                                         const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("prefixsum: ", stderr);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, ": %s\n", strerror(err));
    va_end(ap);
    exit(EXIT_FAILURE);
}

void ParallelPrefixSumPth(const TYPE* InputVec, TYPE* OutputVec, int64_t nElements,
                          int32_t nThreads)
{
    const int64_t chunk = nElements / nThreads;
    const int64_t extra = nElements % nThreads;
    pthread_t threads[MAX_THREADS];
    partialSumArgs_t* records[MAX_THREADS];

    callPlan.streamStores = scanStreams(nElements);
    callPlan.nCpus = nElements >= scanPinMinElements ? allowedCpus(callPlan.cpus) : 0;
    int err = pthread_barrier_init(&partialSum_barrier, nullptr,
                                   static_cast<unsigned>(nThreads) + 1);
    if (err != 0)
        scanFailed(err, "cannot set up the barrier for %d workers", nThreads);

    int64_t first = 0;
    for (int32_t k = 1; k <= nThreads; k++) {
        const int64_t last = first + chunk + (k <= extra ? 1 : 0);
        auto* rec = static_cast<partialSumArgs_t*>(malloc(sizeof(partialSumArgs_t)));
        if (rec == nullptr)
            scanFailed(ENOMEM, "cannot allocate the record of worker %d of %d", k, nThreads);
        *rec = partialSumArgs_t{k, first, last, InputVec, OutputVec};
        records[k - 1] = rec;
        err = pthread_create(&threads[k - 1], nullptr, partialSumCalculator, rec);
        if (err != 0)
            scanFailed(err, "cannot create worker thread %d of %d", k, nThreads);
        first = last;
    }

    pthread_barrier_wait(&partialSum_barrier);

    for (int32_t k = 0; k < nThreads; k++) {
        pthread_join(threads[k], nullptr);
        free(records[k]);
    }
    pthread_barrier_destroy(&partialSum_barrier);
}

void* partialSumCalculator(void* args)
{
    const auto* a = static_cast<const partialSumArgs_t*>(args);
    pinSelf(a->myId);
    partialSum[a->myId] = static_cast<int64_t>(chunkSum(a->InputVec, a->first, a->last));
    pthread_barrier_wait(&partialSum_barrier);
    prefixSum(a->myId, a->InputVec, a->OutputVec, a->first, a->last);
    return nullptr;
}

int prefixSum(int32_t myId, const TYPE* InputVec, TYPE* OutputVec, int64_t first,
              int64_t last)
{
    uint64_t offset = 0;
    for (int32_t k = 1; k < myId; k++)
        offset += static_cast<uint64_t>(partialSum[k]);
    chunkScan(InputVec, OutputVec, first, last, offset, callPlan.streamStores);
    return 0;
}
