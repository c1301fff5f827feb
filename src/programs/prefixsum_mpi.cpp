// prefixsum_mpi <nTotalElements> <nThreads>, started by mpirun: the same
// benchmark over the ranks of an MPI job. Each rank scans its contiguous
// block with the threaded two-phase scan; one MPI_Exscan of the block totals
// gives each block its offset between the phases.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "prefixsum/check.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/cpus.h"
#include "prefixsum/scan.h"
#include "progress.h"

// This rank's contiguous share of the whole array.
struct block_t {
    int64_t first; // global index of its first element
    int64_t n;     // its element count
    TYPE* InputVector;
    TYPE* OutputVector;
};

static int rank;
static int nRanks;
static commandLine_t commandLine; // the same on every rank
static block_t block;
static chronometer_t parallelPrefixSumTime;

// Called by the scan on the calling thread while its workers wait.
static uint64_t exscanOffset(uint64_t blockTotal, void*)
{
    uint64_t offset = 0;
    MPI_Exscan(&blockTotal, &offset, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    return rank == 0 ? 0 : offset;
}

[[noreturn]] static void abortJob(int status)
{
    MPI_Abort(MPI_COMM_WORLD, status);
    exit(status);
}

static bool allRanks(bool mine)
{
    int all = mine ? 1 : 0;
    int local = all;
    MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
    return all != 0;
}

// Rank 0 reads and checks the command line (all ranks have the same one) and
// tells the others; only it prints the usage line and the reason.
static bool readArguments(int argc, char* argv[])
{
    struct {
        bool accepted;
        commandLine_t cl;
    } told = {false, {0, 0}};
    if (rank == 0) {
        char suffix[48];
        snprintf(suffix, sizeof suffix, " with %d ranks", nRanks);
        told.accepted = readCommandLine(argc, argv, COUNT_64_BITS,
                                        int64_t{MAX_TOTAL_ELEMENTS} * nRanks, suffix, &told.cl);
    }
    MPI_Bcast(&told, sizeof told, MPI_BYTE, 0, MPI_COMM_WORLD);
    commandLine = told.cl;
    return told.accepted;
}

// Ranks started with one mask for all of them on a node (--bind-to none)
// would pin their workers to the same first CPUs: each takes its own slice.
static void placeRank()
{
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
    int nodeRank, nodeSize;
    MPI_Comm_rank(node, &nodeRank);
    MPI_Comm_size(node, &nodeSize);
    const std::vector<int> cpus = allowedCpuList();
    const int n = static_cast<int>(cpus.size());
    uint64_t sig[2] = {static_cast<uint64_t>(n), 0}; // the mask's count and a hash of it
    for (int c : cpus)
        sig[1] = sig[1] * 31 + static_cast<uint64_t>(c);
    uint64_t lo[2], hi[2];
    MPI_Allreduce(sig, lo, 2, MPI_UINT64_T, MPI_MIN, node);
    MPI_Allreduce(sig, hi, 2, MPI_UINT64_T, MPI_MAX, node);
    MPI_Comm_free(&node);
    if (nodeSize > 1 && n > 1 && lo[0] == hi[0] && lo[1] == hi[1]) {
        const int share = n / nodeSize > 0 ? n / nodeSize : 1;
        const int start = (nodeRank * share) % n;
        runOnCpus(cpus.data() + start, share < n - start ? share : n - start);
    }

    // fewer CPUs than workers: the workers of a rank take turns on them
    const int32_t nThreads = commandLine.nThreads;
    int mine = allowedCpus(nullptr, 0), fewest = mine;
    MPI_Allreduce(&mine, &fewest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (rank == 0 && fewest < nThreads)
        fprintf(stderr,
                "prefixsum_mpi: warning: a rank has %d CPU%s for its %d workers, which take turns "
                "on them; give each rank %d cores (mpirun --map-by slot:PE=%d, or --bind-to none "
                "with no more ranks x threads than cores)\n",
                fewest, fewest == 1 ? "" : "s", nThreads, nThreads, nThreads);
}

// The rank that holds the last element of the whole array.
static int lastOwner()
{
    for (int r = nRanks - 1; r > 0; r--) {
        int64_t first, last;
        chunkBounds(commandLine.nTotalElements, nRanks, r, &first, &last);
        if (last > first)
            return r;
    }
    return 0;
}

// The last output element of the whole array, on rank 0 (0 for no elements).
static TYPE lastPrefixSum()
{
    const int owner = lastOwner();
    TYPE last = block.n > 0 ? block.OutputVector[block.n - 1] : 0;
    if (owner != 0) {
        if (rank == owner)
            MPI_Send(&last, 1, MPI_INT64_T, 0, 0, MPI_COMM_WORLD);
        else if (rank == 0)
            MPI_Recv(&last, 1, MPI_INT64_T, owner, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
    return last;
}

// Each rank checks its block, chained from the previous rank's last output.
static bool verifyDistributed()
{
    TYPE mine = block.n > 0 ? block.OutputVector[block.n - 1] : 0, before = 0;
    MPI_Sendrecv(&mine, 1, MPI_INT64_T, rank + 1 < nRanks ? rank + 1 : MPI_PROC_NULL, 1, &before,
                 1, MPI_INT64_T, rank > 0 ? rank - 1 : MPI_PROC_NULL, 1, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
    return allRanks(
        verifyBlock(block.InputVector, block.OutputVector, block.n, block.first, before));
}

static int run(int argc, char* argv[])
{
    if (!readArguments(argc, argv))
        return 0;

    int64_t last;
    chunkBounds(commandLine.nTotalElements, nRanks, rank, &block.first, &last);
    block.n = last - block.first;
    char where[32];
    snprintf(where, sizeof where, " on rank %d", rank);
    block.InputVector = allocNamedArray("InputVector", block.n, where);
    block.OutputVector = allocNamedArray("OutputVector", block.n, where);
    if (!allRanks(block.InputVector != nullptr && block.OutputVector != nullptr))
        return 1;

    // a rank's standard error is a pipe to mpirun, whatever mpirun's is: the
    // user asks for the progress line of rank 0
    const char* wanted = getenv("PREFIXSUM_PROGRESS");
    const bool watched = rank == 0 && wanted != nullptr && strcmp(wanted, "1") == 0;
    if (rank == 0)
        printBanner();
    fillWithProgress(block.InputVector, block.first, block.n, watched);
    if (rank == 0)
        printAnnouncement(commandLine.nThreads, commandLine.nTotalElements, nRanks);
    fflush(stdout);
    placeRank();

    MPI_Barrier(MPI_COMM_WORLD);
    progress_t progress;
    progressStart(&progress, "scans", NTIMES, watched);
    chrono_reset(&parallelPrefixSumTime);
    chrono_start(&parallelPrefixSumTime);
    for (int32_t t = 0; t < NTIMES; t++) {
        ParallelPrefixSumPthBlock(block.InputVector, block.OutputVector, block.n,
                                  commandLine.nThreads, exscanOffset, nullptr);
        progressUpdate(&progress, t + 1);
    }
    chrono_stop(&parallelPrefixSumTime);
    progressEnd(&progress);

    // the slowest rank's time is the job's
    chronometer_t slowest = parallelPrefixSumTime;
    MPI_Reduce(&parallelPrefixSumTime.deltaT_ns, &slowest.deltaT_ns, 1, MPI_INT64_T, MPI_MAX, 0,
               MPI_COMM_WORLD);
    const TYPE lastSum = lastPrefixSum();
    if (rank == 0) {
        printTimingReport(&slowest, commandLine.nTotalElements);
        printf("Last prefix sum: %ld\n", lastSum);
    }
    const bool verified = verifyDistributed();
    if (rank == 0)
        printVerdict(verified);
    return verified ? 0 : 1;
}

int main(int argc, char* argv[])
{
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
        fprintf(stderr, "prefixsum_mpi: MPI could not be started\n");
        return 1;
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nRanks);
    static char prefix[48];
    snprintf(prefix, sizeof prefix, "prefixsum_mpi: rank %d", rank);
    scanMessagePrefix = prefix;
    scanFailureExit = abortJob;

    const int status = outputStatus(prefix, run(argc, argv));
    MPI_Finalize();
    return status;
}
