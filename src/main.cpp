// prefixsum <nTotalElements> <nThreads>: times NTIMES parallel inclusive
// prefix sums of nTotalElements pseudo-random values and verifies the last.
#include <cstdio>

#include "chronometer.h"
#include "driver.h"
#include "prefixsum.h"
#include "verify.h"

int32_t nTotalElements;
// ParallelPrefixSumPth divides by this and indexes a 64-slot table with worker ids starting at 1,
// so it must lie between 1 and 63.
int32_t nThreads;
TYPE* InputVector;
TYPE* OutputVector;
chronometer_t parallelPrefixSumTime;

// A rejected command line gets the usage line and the reason; false then.
static bool readArguments(int argc, char* argv[])
{
    if (argc != 3) {
        printUsage(argv[0]);
        return false;
    }
    if (!readThreadCount(argv[0], argv[2], &nThreads))
        return false;
    nTotalElements = readCount(argv[1]);
    return checkElementCount(argv[0], nTotalElements, MAX_TOTAL_ELEMENTS, "");
}

// Returns 0 for a rejected command line as well as for a verified result; 1 means an array could
// not be allocated or verification failed.
static int run(int argc, char* argv[])
{
    if (!readArguments(argc, argv))
        return 0;

    InputVector = allocNamedArray("InputVector", nTotalElements, "");
    OutputVector = allocNamedArray("OutputVector", nTotalElements, "");
    if (InputVector == nullptr || OutputVector == nullptr)
        return 1;

    printBanner();
    fillInput(InputVector, 0, nTotalElements);
    printf("\n\nwill use %d threads to calculate prefix-sum of %d total elements\n", nThreads,
           nTotalElements);

    chrono_reset(&parallelPrefixSumTime);
    chrono_start(&parallelPrefixSumTime);
    // Each pass reads the same unchanged input and overwrites the output, so passes do not
    // accumulate: 3, 1, 2 gives 3, 4, 6 every time. The measured time includes creating and
    // joining the workers, which happens in each call.
    for (int32_t t = 0; t < NTIMES; t++)
        ParallelPrefixSumPth(InputVector, OutputVector, nTotalElements, nThreads);
    chrono_stop(&parallelPrefixSumTime);

    printTimingReport(&parallelPrefixSumTime, nTotalElements);
    return verifyPrefixSum(InputVector, OutputVector, nTotalElements) ? 0 : 1;
}

int main(int argc, char* argv[])
{
    return outputStatus("prefixsum", run(argc, argv));
}
