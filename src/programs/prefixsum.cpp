// prefixsum <nTotalElements> <nThreads>: times NTIMES parallel inclusive
// prefix sums of nTotalElements pseudo-random values and verifies the last.
#include <cstdio>
#include <vector>

#include "cli.h"
#include "prefixsum/check.h"
#include "prefixsum/chronometer.h"
#include "prefixsum/scan.h"
#include "progress.h"

int32_t nTotalElements;
int32_t nThreads;
TYPE* InputVector;
TYPE* OutputVector;
chronometer_t parallelPrefixSumTime;

static int run(int argc, char* argv[])
{
    commandLine_t cl;
    if (!readCommandLine(argc, argv, COUNT_LOW_32_BITS, MAX_TOTAL_ELEMENTS, "", &cl))
        return 0;
    nTotalElements = static_cast<int32_t>(cl.nTotalElements);
    nThreads = cl.nThreads;

    InputVector = allocNamedArray("InputVector", nTotalElements, "");
    OutputVector = allocNamedArray("OutputVector", nTotalElements, "");
    if (InputVector == nullptr || OutputVector == nullptr)
        return 1;

    const bool watched = progressWanted();
    printBanner();
    fillWithProgress(InputVector, 0, nTotalElements, watched);
    printAnnouncement(nThreads, nTotalElements, 0);

    // PREFIXSUM_PHASES=1: a record for each call, filled by the scan
    std::vector<scanPhases_t> phases(phasesWanted() ? NTIMES : 0);
    scanPhases_t* const record = phases.data();

    progress_t progress;
    progressStart(&progress, "scans", NTIMES, watched);
    chrono_reset(&parallelPrefixSumTime);
    chrono_start(&parallelPrefixSumTime);
    for (int32_t t = 0; t < NTIMES; t++) {
        if (record != nullptr)
            scanPhaseRecord = record + t;
        ParallelPrefixSumPth(InputVector, OutputVector, nTotalElements, nThreads);
        progressUpdate(&progress, t + 1);
    }
    chrono_stop(&parallelPrefixSumTime);
    progressEnd(&progress);

    scanPhaseRecord = nullptr;

    printTimingReport(&parallelPrefixSumTime, nTotalElements);
    const bool verified = verifyPrefixSum(InputVector, OutputVector, nTotalElements);
    const bool phasesShown =
        record == nullptr || printPhases(medianPhases(record, NTIMES), NTIMES, false, "prefixsum");
    return verified && phasesShown ? 0 : 1;
}

int main(int argc, char* argv[])
{
    return outputStatus("prefixsum", run(argc, argv));
}
