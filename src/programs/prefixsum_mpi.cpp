// prefixsum_mpi <nTotalElements> <nThreads>, started by mpirun: the same
// benchmark over the ranks of an MPI job. Each rank scans its contiguous
// block with the threaded two-phase scan; one MPI_Exscan of the block totals
// gives each block its offset between the phases.
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "prefixsum/check.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/cpus.h"
#include "prefixsum/input.h"
#include "prefixsum/kernels.h"
#include "prefixsum/scan.h"
#include "prefixsum/topology.h"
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
static char host[MPI_MAX_PROCESSOR_NAME]; // as MPI names this rank's node
static commandLine_t commandLine;         // the same on every rank
static block_t block;
static chronometer_t parallelPrefixSumTime;
static int64_t exchangeWaitNs; // spent in MPI_Exscan during the timed loop
static std::vector<int> startMask; // the CPUs this rank was started with
static std::vector<int> rankCpus;  // those it runs on once placed
// What worker k of the first timed call read of its own CPUs, in slot k
// (with PREFIXSUM_PLACEMENT=1 only).
static std::vector<int> workerMasks[MAX_THREADS];

static void noteWorkerPlaced(int32_t k)
{
    workerMasks[k] = allowedCpuList();
}

// Called by the scan on the calling thread while its workers wait. The MPI
// library chooses the algorithm: Open MPI's for one word is a chain of P-1
// hops, but rank 0 never waits in it, so the calls of the timed loop overlap
// along the chain and a call pays one message and the chain only once per
// run; recursive doubling (ceil(log2 P) rounds) shortens a lone call but
// makes every call wait for its rounds, and measured several times slower
// per call in this loop (docs/mpi/exchange-*.txt).
static uint64_t exscanOffset(uint64_t blockTotal, void*)
{
    const int64_t start = monotonicNs();
    uint64_t offset = 0;
    MPI_Exscan(&blockTotal, &offset, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
    exchangeWaitNs += monotonicNs() - start;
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

static const char* plural(size_t n)
{
    return n == 1 ? "" : "s";
}

// The node leader's warnings for its node: ranks with fewer CPUs than
// workers, and workers of different ranks on one CPU. Either way the ranks'
// times measure CPUs taken in turns, not the scan.
static void warnNode(const std::vector<int>& ranks, const std::vector<std::vector<int>>& placed)
{
    const int32_t nThreads = commandLine.nThreads;
    std::map<size_t, std::vector<int>> shortOf; // CPU count -> ranks with that few
    std::map<int, std::vector<int>> usersOf;    // CPU -> ranks whose workers run there
    for (size_t i = 0; i < ranks.size(); i++) {
        const size_t n = placed[i].size();
        if (n > 0 && n < static_cast<size_t>(nThreads))
            shortOf[n].push_back(ranks[i]);
        for (int c : workerCpus(placed[i], nThreads))
            usersOf[c].push_back(ranks[i]);
    }
    for (const auto& [n, who] : shortOf) {
        const std::string list = cpuListText(who);
        if (who.size() == 1)
            fprintf(stderr, "prefixsum_mpi: warning: rank %s on %s has %zu CPU%s for its %d workers, "
                            "which take turns on %s",
                    list.c_str(), host, n, plural(n), nThreads, n == 1 ? "it" : "them");
        else
            fprintf(stderr, "prefixsum_mpi: warning: ranks %s on %s have %zu CPU%s each for their %d "
                            "workers, which take turns on %s",
                    list.c_str(), host, n, plural(n), nThreads, n == 1 ? "it" : "them");
        fprintf(stderr, "; give each rank %d cores (mpirun --map-by slot:PE=%d, srun -c %d)\n",
                nThreads, nThreads, nThreads);
    }
    std::vector<int> sharedCpus, sharingRanks;
    for (const auto& [cpu, who] : usersOf)
        if (who.size() > 1) {
            sharedCpus.push_back(cpu);
            sharingRanks.insert(sharingRanks.end(), who.begin(), who.end());
        }
    if (!sharedCpus.empty()) {
        std::sort(sharingRanks.begin(), sharingRanks.end());
        sharingRanks.erase(std::unique(sharingRanks.begin(), sharingRanks.end()),
                           sharingRanks.end());
        fprintf(stderr, "prefixsum_mpi: warning: on %s the workers of ranks %s share CPU%s %s: more "
                        "workers than CPUs, or masks that overlap in part\n",
                host, cpuListText(sharingRanks).c_str(), plural(sharedCpus.size()),
                cpuListText(sharedCpus).c_str());
    }
}

// Ranks of one node split the CPUs they were started with: Open MPI binds all
// the ranks of a socket or NUMA node to the whole of it by default, and
// --bind-to none gives every rank the whole machine, so ranks that share a
// mask would pin their workers to the same first CPUs. The ranks with one
// mask split it by NUMA node and core (placeRanks), before the fill, so that
// the input's pages are first touched where the rank's workers run.
static void placeRank()
{
    MPI_Comm node;
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
    int nodeRank, nodeSize;
    MPI_Comm_rank(node, &nodeRank);
    MPI_Comm_size(node, &nodeSize);
    startMask = allowedCpuList();
    const int n = static_cast<int>(startMask.size());
    std::vector<int> counts(static_cast<size_t>(nodeSize)), ranks(counts.size());
    MPI_Allgather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, node);
    MPI_Allgather(&rank, 1, MPI_INT, ranks.data(), 1, MPI_INT, node);
    std::vector<int> offsets(counts.size() + 1, 0);
    for (size_t i = 0; i < counts.size(); i++)
        offsets[i + 1] = offsets[i] + counts[i];
    std::vector<int> all(static_cast<size_t>(offsets.back()));
    MPI_Allgatherv(startMask.data(), n, MPI_INT, all.data(), counts.data(), offsets.data(),
                   MPI_INT, node);
    MPI_Comm_free(&node);

    std::vector<std::vector<int>> masks;
    for (size_t i = 0; i < counts.size(); i++)
        masks.emplace_back(all.begin() + offsets[i], all.begin() + offsets[i + 1]);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const std::vector<std::vector<int>> placed =
        placeRanks(masks, cpuPlaces("/sys/devices/system", all), commandLine.nThreads);

    rankCpus = placed[static_cast<size_t>(nodeRank)];
    if (rankCpus.empty()) {
        rankCpus = startMask;
    } else if (rankCpus != startMask &&
               !runOnCpus(rankCpus.data(), static_cast<int>(rankCpus.size()))) {
        fprintf(stderr, "prefixsum_mpi: warning: rank %d on %s could not move onto CPUs %s; its "
                        "workers stay on %s\n",
                rank, host, cpuListText(rankCpus).c_str(), cpuListText(startMask).c_str());
        rankCpus = startMask;
    }
    if (nodeRank == 0)
        warnNode(ranks, placed);
}

// The placement line, from what the workers read of themselves, and a
// warning for a worker that is not where the rank placed it (the scan's
// pinning is best effort).
static void reportPlacement(double fillSeconds)
{
    // pinned where the scan pins (from its threshold until phase 2 streams);
    // a lone worker on the caller's CPU, one of the rank's
    const bool pinned =
        scanPinsWorkers(block.n) && commandLine.nThreads > 1 && !rankCpus.empty();
    const bool lone = commandLine.nThreads == 1 && block.n > 0;
    std::vector<int> all;
    for (int32_t k = 1; k <= commandLine.nThreads; k++) {
        const std::vector<int>& mine = workerMasks[k];
        all.insert(all.end(), mine.begin(), mine.end());
        const bool onTheRanks = mine.size() == 1 && std::find(rankCpus.begin(), rankCpus.end(),
                                                              mine[0]) != rankCpus.end();
        const std::vector<int> placed =
            pinned         ? std::vector<int>{rankCpus[static_cast<size_t>(k - 1) % rankCpus.size()]}
            : lone && onTheRanks ? mine
                                 : rankCpus;
        if (mine != placed)
            fprintf(stderr, "prefixsum_mpi: warning: rank %d on %s: worker %d runs on CPUs %s, "
                            "not on %s as placed\n",
                    rank, host, k, cpuListText(mine).c_str(), cpuListText(placed).c_str());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    fprintf(stderr, PLACEMENT_FORMAT, rank, host, cpuListText(all).c_str(), cpuListText(startMask).c_str(), fillSeconds);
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

// Each rank's timed loop and its wait in the exchange, and the host names, on
// rank 0 (empty elsewhere).
struct rankTimes_t {
    std::vector<int64_t> loopNs, waitNs;
    std::vector<std::string> hosts;
};

static rankTimes_t gatherTimes()
{
    const int64_t mine[2] = {parallelPrefixSumTime.deltaT_ns, exchangeWaitNs};
    const size_t n = rank == 0 ? static_cast<size_t>(nRanks) : 0;
    std::vector<int64_t> both(2 * n);
    std::vector<char> names(n * MPI_MAX_PROCESSOR_NAME);
    MPI_Gather(mine, 2, MPI_INT64_T, both.data(), 2, MPI_INT64_T, 0, MPI_COMM_WORLD);
    MPI_Gather(host, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, names.data(), MPI_MAX_PROCESSOR_NAME,
               MPI_CHAR, 0, MPI_COMM_WORLD);
    rankTimes_t t;
    for (size_t r = 0; r < n; r++) {
        t.loopNs.push_back(both[2 * r]);
        t.waitNs.push_back(both[2 * r + 1]);
        t.hosts.emplace_back(&names[r * MPI_MAX_PROCESSOR_NAME]);
    }
    return t;
}

// The lines after the last sum: the timed loop over the ranks, whose slowest
// is the job's time, and the longest a rank waited in the exchange (for the
// ranks before it, for its partners' phase 1, and for the messages).
static void printRankTimes(const rankTimes_t& t)
{
    const size_t n = t.loopNs.size();
    std::vector<size_t> order(n);
    for (size_t r = 0; r < n; r++)
        order[r] = r;
    std::stable_sort(order.begin(), order.end(),
                     [&t](size_t a, size_t b) { return t.loopNs[a] < t.loopNs[b]; });
    const size_t fastest = order.front(), median = order[(n - 1) / 2];
    size_t slowest = 0, waited = 0;
    for (size_t r = 0; r < n; r++) {
        slowest = t.loopNs[r] > t.loopNs[slowest] ? r : slowest;
        waited = t.waitNs[r] > t.waitNs[waited] ? r : waited;
    }
    printf(RANK_TIMES_FORMAT, t.loopNs[fastest], static_cast<int>(fastest), t.loopNs[median],
           t.loopNs[slowest], static_cast<int>(slowest), t.hosts[slowest].c_str());
    printf(EXCHANGE_WAIT_FORMAT, t.waitNs[waited], NTIMES, t.waitNs[waited] / NTIMES,
           static_cast<int>(waited), t.hosts[waited].c_str());
}

// what leads this rank's messages ("prefixsum_mpi: rank 1")
static char rankPrefix[48];

// Rank 0 prints the phases of the rank whose median call is the slowest: the
// job goes at the pace of its slowest rank. False on rank 0 where its lines
// could not be written.
static bool printSlowestPhases(const phaseMedians_t& mine)
{
    std::vector<phaseMedians_t> all(rank == 0 ? static_cast<size_t>(nRanks) : 0);
    MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0,
               MPI_COMM_WORLD);
    if (rank != 0)
        return true;
    size_t slowest = 0;
    for (size_t r = 1; r < all.size(); r++)
        slowest = all[r].call > all[slowest].call ? r : slowest;
    return printPhases(all[slowest], NTIMES, true, rankPrefix);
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

    placeRank();
    // another C library's rand(): every rank steps to its block as before
    if (!allRanks(inputJumps()) && rank == 0 && nRanks > 1)
        fprintf(stderr, "prefixsum_mpi: warning: rand() here is not the generator a jump can "
                        "set, so each rank draws all the values before its block\n");

    // a rank's standard error is a pipe to mpirun, whatever mpirun's is: the
    // user asks for the progress line of rank 0, and for the placement lines
    const char* wanted = getenv("PREFIXSUM_PROGRESS");
    const bool watched = rank == 0 && wanted != nullptr && strcmp(wanted, "1") == 0;
    const char* placement = getenv("PREFIXSUM_PLACEMENT");
    if (rank == 0)
        printBanner();
    const int64_t fillStart = monotonicNs();
    fillWithProgress(block.InputVector, block.first, block.n, watched);
    const double fillSeconds = static_cast<double>(monotonicNs() - fillStart) / 1e9;
    const bool placementWanted = placement != nullptr && strcmp(placement, "1") == 0;
    if (rank == 0)
        printAnnouncement(commandLine.nThreads, commandLine.nTotalElements, nRanks);
    flushReport();

    // PREFIXSUM_PHASES=1 (every rank reads the same environment from mpirun)
    std::vector<scanPhases_t> phases(phasesWanted() ? NTIMES : 0);
    scanPhases_t* const record = phases.data();

    MPI_Barrier(MPI_COMM_WORLD);
    progress_t progress;
    progressStart(&progress, "scans", NTIMES, watched);
    exchangeWaitNs = 0;
    chrono_reset(&parallelPrefixSumTime);
    // the workers of the first call say where they run
    scanWorkerPlaced = placementWanted ? noteWorkerPlaced : nullptr;
    chrono_start(&parallelPrefixSumTime);
    for (int32_t t = 0; t < NTIMES; t++) {
        if (record != nullptr)
            scanPhaseRecord = record + t;
        ParallelPrefixSumPthBlock(block.InputVector, block.OutputVector, block.n,
                                  commandLine.nThreads, exscanOffset, nullptr);
        scanWorkerPlaced = nullptr;
        progressUpdate(&progress, t + 1);
    }
    chrono_stop(&parallelPrefixSumTime);
    progressEnd(&progress);
    scanPhaseRecord = nullptr;
    if (placementWanted)
        reportPlacement(fillSeconds);

    // the slowest rank's time is the job's
    const rankTimes_t times = gatherTimes();
    const TYPE lastSum = lastPrefixSum();
    if (rank == 0) {
        chronometer_t slowest = parallelPrefixSumTime;
        slowest.deltaT_ns = *std::max_element(times.loopNs.begin(), times.loopNs.end());
        printTimingReport(&slowest, commandLine.nTotalElements);
        printf(LAST_SUM_FORMAT, lastSum);
        printRankTimes(times);
    }
    const bool verified = verifyDistributed();
    if (rank == 0)
        printVerdict(verified);
    const bool phasesShown =
        !allRanks(record != nullptr) || printSlowestPhases(medianPhases(record, NTIMES));
    return verified && phasesShown ? 0 : 1;
}

static const char* threadLevelName(int level)
{
    switch (level) {
    case MPI_THREAD_SINGLE: return "MPI_THREAD_SINGLE";
    case MPI_THREAD_FUNNELED: return "MPI_THREAD_FUNNELED";
    case MPI_THREAD_SERIALIZED: return "MPI_THREAD_SERIALIZED";
    case MPI_THREAD_MULTIPLE: return "MPI_THREAD_MULTIPLE";
    default: return "an unknown level";
    }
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
    int hostLength = 0;
    MPI_Get_processor_name(host, &hostLength);
    snprintf(rankPrefix, sizeof rankPrefix, "prefixsum_mpi: rank %d", rank);
    scanMessagePrefix = rankPrefix;
    scanFailureExit = abortJob;

    // the workers run beside the thread that calls MPI
    int lowest = provided;
    MPI_Allreduce(&provided, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (lowest < MPI_THREAD_FUNNELED) {
        if (rank == 0)
            fprintf(stderr, "prefixsum_mpi: MPI provides %s, but the scan's worker threads need "
                            "MPI_THREAD_FUNNELED\n",
                    threadLevelName(lowest));
        MPI_Finalize();
        return 1;
    }

    const int status = outputStatus(rankPrefix, run(argc, argv));
    MPI_Finalize();
    return status;
}
