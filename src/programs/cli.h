// What the two benchmark programs share: the command line with its checks and
// messages, the arrays, the banner and announcement, the report and how the
// run ends.
#pragma once

#include <cstdint>

#include "prefixsum/chronometer.h"
#include "prefixsum/contract.h"
#include "prefixsum/element_type.h"
#include "prefixsum/scan.h"

// The two arguments: the element count, then the worker count.
struct commandLine_t {
    int64_t nTotalElements;
    int32_t nThreads;
};

// How the element count is read: strtol's reading, base 10, narrowed to its
// low 32 bits (prefixsum), or kept whole (prefixsum_mpi, whose count may
// exceed 32 bits).
enum countWidth_t { COUNT_LOW_32_BITS, COUNT_64_BITS };

// Reads and checks the command line: exactly two arguments, the worker count
// (read first) in 1..MAX_THREADS-1, the element count in 0..maxElements. A
// rejected line gets the usage line and the reason, limitSuffix after the
// element limit (" with 4 ranks"), and false.
bool readCommandLine(int argc, char* argv[], countWidth_t width, int64_t maxElements,
                     const char* limitSuffix, commandLine_t* cl);

// strtol's reading, base 10, narrowed to the low 32 bits.
int32_t readCount(const char* text);

// An array of n elements, or null after "Error allocating NAME of N elements
// (size=B Bytes)" followed by where (" on rank 1", or "").
TYPE* allocNamedArray(const char* name, int64_t n, const char* where);

// Flushes standard output; false where it failed, its first reason kept for
// outputStatus.
bool flushReport();

// The element-type banner, flushed.
void printBanner();

// "will use T threads to calculate ..." after two empty lines; with nRanks
// of 1 or more the workers are named as "P ranks x T threads".
void printAnnouncement(int32_t nThreads, int64_t nTotalElements, int nRanks);

// The stopwatch report, the seconds and the throughput of NTIMES scans of
// nTotalElements elements.
void printTimingReport(const chronometer_t* c, int64_t nTotalElements);

// The status to end with: status, or 1 with a one-line reason on stderr (led
// by prefix) when standard output could not be written completely, the
// reason of the first failed flush.
int outputStatus(const char* prefix, int status);

// Whether PREFIXSUM_PHASES=1 asks where the calls' time went.
bool phasesWanted();

// The parts of a call (PHASE_COUNT of them, in the contract's order: create,
// phase1, barrier, exchange, phase2, join), the call itself and the workers'
// phase 1 (slowest, median), each the median over the calls, in ns.
enum { PHASE_COUNT = 6 };
struct phaseMedians_t {
    double part[PHASE_COUNT];
    double call;
    double phase1Slowest;
    double phase1Median;
};
phaseMedians_t medianPhases(const scanPhases_t* calls, int32_t nCalls);

// The lines of where a call's time went, on stderr after what stdout holds
// so far; the exchange's line only with withExchange (prefixsum_mpi). False,
// after a line on stdout led by prefix with the reason, where they could not
// all be written.
bool printPhases(const phaseMedians_t& m, int32_t nCalls, bool withExchange, const char* prefix);
