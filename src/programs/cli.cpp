#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "prefixsum/elements.h"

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

int32_t readCount(const char* text)
{
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

static void printUsage(const char* prog)
{
    printf(USAGE_FORMAT, prog);
}

static bool reject(const char* prog, const char* reason)
{
    printUsage(prog);
    printf("%s\n", reason);
    return false;
}

static bool readThreadCount(const char* prog, const char* text, int32_t* nThreads)
{
    *nThreads = readCount(text);
    if (*nThreads == 0)
        return reject(prog, "<nThreads> can't be 0");
    if (*nThreads < 0)
        return reject(prog, "<nThreads> can't be negative");
    if (*nThreads >= MAX_THREADS) {
        printUsage(prog);
        printf("<nThreads> must be less than %d\n", MAX_THREADS);
        return false;
    }
    return true;
}

static bool checkElementCount(const char* prog, int64_t n, int64_t max, const char* limitSuffix)
{
    if (n > max) {
        printUsage(prog);
        printf("<nTotalElements> must be up to %ld%s\n", max, limitSuffix);
        return false;
    }
    if (n < 0)
        return reject(prog, "<nTotalElements> can't be negative");
    return true;
}

bool readCommandLine(int argc, char* argv[], countWidth_t width, int64_t maxElements,
                     const char* limitSuffix, commandLine_t* cl)
{
    if (argc != 3) {
        printUsage(argv[0]);
        return false;
    }
    if (!readThreadCount(argv[0], argv[2], &cl->nThreads))
        return false;
    cl->nTotalElements = width == COUNT_LOW_32_BITS ? readCount(argv[1])
                                                    : strtol(argv[1], nullptr, 10);
    return checkElementCount(argv[0], cl->nTotalElements, maxElements, limitSuffix);
}

TYPE* allocNamedArray(const char* name, int64_t n, const char* where)
{
    TYPE* p = allocElements(n);
    if (p == nullptr)
        printf("Error allocating %s of %ld elements (size=%ld Bytes)%s\n", name, n,
               n * static_cast<int64_t>(sizeof(TYPE)), where);
    return p;
}

void printBanner()
{
    printf("Using PREFIX SUM of TYPE %s elements (%zu bytes each)\n\n", typeName<TYPE>(),
           sizeof(TYPE));
    fflush(stdout);
}

void printAnnouncement(int32_t nThreads, int64_t nTotalElements, int nRanks)
{
    if (nRanks > 0)
        printf(ANNOUNCE_RANKS_FORMAT, nRanks, nThreads, nTotalElements);
    else
        printf(ANNOUNCE_FORMAT, nThreads, nTotalElements);
}

void printTimingReport(const chronometer_t* c, int64_t nTotalElements)
{
    chrono_reportTime(c, REPORT_LABEL);
    const double seconds = static_cast<double>(c->deltaT_ns) / 1000000000.0;
    printf(SECONDS_FORMAT, seconds, NTIMES);
    const int64_t scanned = nTotalElements * NTIMES;
    printf(THROUGHPUT_FORMAT, static_cast<double>(scanned) / seconds);
}

int outputStatus(const char* prefix, int status)
{
    const bool flushed = fflush(stdout) == 0;
    const int err = errno;
    if (flushed && !ferror(stdout))
        return status;
    if (flushed)
        fprintf(stderr, "%s: the report could not be written to standard output\n", prefix);
    else
        fprintf(stderr, "%s: the report could not be written to standard output: %s\n", prefix,
                strerror(err));
    return EXIT_FAILURE;
}
