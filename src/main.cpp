// prefixsum <nTotalElements> <nThreads>: times NTIMES parallel inclusive
// prefix sums of nTotalElements pseudo-random values and verifies the last.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "chronometer.h"
#include "elements.h"
#include "prefixsum.h"
#include "verify.h"

constexpr int32_t MAX_TOTAL_ELEMENTS = 500000000;
constexpr int32_t NTIMES = 1000;

int32_t nTotalElements;
int32_t nThreads;
TYPE* InputVector;
TYPE* OutputVector;
chronometer_t parallelPrefixSumTime;

template <typename T> static const char* typeName()
{
    if (std::is_same_v<T, int>)
        return "int";
    if (std::is_same_v<T, long>)
        return "long";
    if (std::is_same_v<T, float>)
        return "float";
    if (std::is_same_v<T, double>)
        return "double";
    if (std::is_same_v<T, long long>)
        return "long long";
    return " ?? (UNKNOWN TYPE)";
}

// strtol's reading, narrowed to the low 32 bits.
static int32_t readCount(const char* text)
{
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

static void usage(const char* prog)
{
    printf("usage: %s <nTotalElements> <nThreads>\n", prog);
}

// A rejected command line gets the usage line and the reason; false then.
static bool readArguments(int argc, char* argv[])
{
    if (argc != 3) {
        usage(argv[0]);
        return false;
    }
    nThreads = readCount(argv[2]);
    if (nThreads == 0) {
        usage(argv[0]);
        printf("<nThreads> can't be 0\n");
        return false;
    }
    if (nThreads < 0) {
        usage(argv[0]);
        printf("<nThreads> can't be negative\n");
        return false;
    }
    if (nThreads >= MAX_THREADS) {
        usage(argv[0]);
        printf("<nThreads> must be less than %d\n", MAX_THREADS);
        return false;
    }
    nTotalElements = readCount(argv[1]);
    if (nTotalElements > MAX_TOTAL_ELEMENTS) {
        usage(argv[0]);
        printf("<nTotalElements> must be up to %d\n", MAX_TOTAL_ELEMENTS);
        return false;
    }
    if (nTotalElements < 0) {
        usage(argv[0]);
        printf("<nTotalElements> can't be negative\n");
        return false;
    }
    return true;
}

static TYPE* allocArray(const char* name)
{
    TYPE* p = allocElements(nTotalElements);
    if (p == nullptr)
        printf("Error allocating %s of %d elements (size=%ld Bytes)\n", name, nTotalElements,
               static_cast<long>(nTotalElements) * static_cast<long>(sizeof(TYPE)));
    return p;
}

int main(int argc, char* argv[])
{
    if (!readArguments(argc, argv))
        return 0;

    InputVector = allocArray("InputVector");
    OutputVector = allocArray("OutputVector");
    if (InputVector == nullptr || OutputVector == nullptr)
        return 1;

    printf("Using PREFIX SUM of TYPE %s elements (%zu bytes each)\n\n", typeName<TYPE>(),
           sizeof(TYPE));
    fflush(stdout);

    for (int32_t i = 0; i < nTotalElements; i++)
        InputVector[i] = (rand() % 1000) - 500;

    printf("\n\nwill use %d threads to calculate prefix-sum of %d total elements\n", nThreads,
           nTotalElements);

    chrono_reset(&parallelPrefixSumTime);
    chrono_start(&parallelPrefixSumTime);
    for (int32_t t = 0; t < NTIMES; t++)
        ParallelPrefixSumPth(InputVector, OutputVector, nTotalElements, nThreads);
    chrono_stop(&parallelPrefixSumTime);

    chrono_reportTime(&parallelPrefixSumTime, "parallelPrefixSumTime");

    const double seconds = static_cast<double>(parallelPrefixSumTime.deltaT_ns) / 1000000000.0;
    printf("total_time_in_seconds: %lf s for %d somas de prefixos\n", seconds, NTIMES);
    const int64_t scanned = static_cast<int64_t>(nTotalElements) * NTIMES;
    printf("Throughput: %lf OP/s\n", static_cast<double>(scanned) / seconds);

    return verifyPrefixSum(InputVector, OutputVector, nTotalElements) ? 0 : 1;
}
