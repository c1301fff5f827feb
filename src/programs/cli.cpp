#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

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

// The reason the first flush of the report failed: a failed flush drops what
// it held, so a later one may succeed with nothing to write and no errno.
static int reportErrno = 0;

bool flushReport()
{
    if (fflush(stdout) == 0)
        return true;
    if (reportErrno == 0)
        reportErrno = errno;
    return false;
}

void printBanner()
{
    printf("Using PREFIX SUM of TYPE %s elements (%zu bytes each)\n\n", typeName<TYPE>(),
           sizeof(TYPE));
    flushReport();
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
    const bool flushed = flushReport();
    if (flushed && !ferror(stdout))
        return status;
    if (reportErrno == 0)
        fprintf(stderr, "%s: the report could not be written to standard output\n", prefix);
    else
        fprintf(stderr, "%s: the report could not be written to standard output: %s\n", prefix,
                strerror(reportErrno));
    return EXIT_FAILURE;
}

bool phasesWanted()
{
    const char* wanted = getenv("PREFIXSUM_PHASES");
    return wanted != nullptr && strcmp(wanted, "1") == 0;
}

phaseMedians_t medianPhases(const scanPhases_t* calls, int32_t nCalls)
{
    const size_t n = nCalls > 0 ? static_cast<size_t>(nCalls) : 0;
    std::vector<int64_t> v[PHASE_COUNT + 3];
    for (auto& one : v)
        one.resize(n);
    for (size_t i = 0; i < n; i++) {
        const scanPhases_t& c = calls[i];
        const int64_t edges[PHASE_COUNT + 1] = {c.start, c.created, c.summed,
                                                c.met, c.offset, c.written, c.end};
        for (int p = 0; p < PHASE_COUNT; p++)
            v[p][i] = edges[p + 1] - edges[p];
        v[PHASE_COUNT][i] = c.end - c.start;
        v[PHASE_COUNT + 1][i] = c.phase1SlowestNs;
        v[PHASE_COUNT + 2][i] = c.phase1MedianNs;
    }
    phaseMedians_t m;
    for (int p = 0; p < PHASE_COUNT; p++)
        m.part[p] = medianOf(v[p]);
    m.call = medianOf(v[PHASE_COUNT]);
    m.phase1Slowest = medianOf(v[PHASE_COUNT + 1]);
    m.phase1Median = medianOf(v[PHASE_COUNT + 2]);
    return m;
}

bool printPhases(const phaseMedians_t& m, int32_t nCalls, bool withExchange, const char* prefix)
{
    static const char* const names[PHASE_COUNT] = {"create",   "phase1", "barrier",
                                                   "exchange", "phase2", "join"};
    flushReport(); // the report comes first where both go to one place
    const double call = m.call > 0 ? m.call : 1;
    // stderr is unbuffered: each line is written, or fails, on its own
    int err = 0;
    const auto line = [&err](int written) {
        if (written < 0 && err == 0)
            err = errno != 0 ? errno : EIO;
    };
    errno = 0;
    line(fprintf(stderr, PHASES_HEADER_FORMAT, nCalls));
    double parts = 0;
    for (int p = 0; p < PHASE_COUNT; p++) {
        parts += m.part[p];
        if (p == 3 && !withExchange)
            continue;
        line(fprintf(stderr, PHASE_FORMAT, names[p], m.part[p] / 1e3, 100 * m.part[p] / call));
    }
    line(fprintf(stderr, PHASE_FORMAT, "parts", parts / 1e3, 100 * parts / call));
    line(fprintf(stderr, PHASE_FORMAT, "call", m.call / 1e3, 100.0));
    line(fprintf(stderr, PHASE1_WORKERS_FORMAT, m.phase1Slowest / 1e3, m.phase1Median / 1e3));
    line(fflush(stderr) == 0 ? 0 : -1);
    if (err == 0)
        return true;
    // standard error is what failed: the reason goes after the report
    printf("%s: the phase lines could not be written to standard error: %s\n", prefix,
           strerror(err));
    return false;
}
