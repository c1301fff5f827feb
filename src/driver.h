// What the benchmark programs share: the command line's checks and messages,
// the arrays, the input, the report and how the run ends.
#pragma once

#include <cstdint>

#include "chronometer.h"
#include "element_type.h"

constexpr int32_t MAX_TOTAL_ELEMENTS = 500000000;
constexpr int32_t NTIMES = 1000;

// strtol's reading, base 10, narrowed to the low 32 bits.
int32_t readCount(const char* text);

void printUsage(const char* prog);

// Reads the worker count from text and checks it against 1..MAX_THREADS-1;
// a rejected count gets the usage line and the reason, and false.
bool readThreadCount(const char* prog, const char* text, int32_t* nThreads);

// Checks an element count against 0..max; a rejected one gets the usage line
// and the reason, limitSuffix after the limit (" with 4 ranks"), and false.
bool checkElementCount(const char* prog, int64_t n, int64_t max, const char* limitSuffix);

// An array of n elements, or null after "Error allocating NAME of N elements
// (size=B Bytes)" followed by where (" on rank 1", or "").
TYPE* allocNamedArray(const char* name, int64_t n, const char* where);

// The element-type banner, flushed.
void printBanner();

// in[0..n) = the values the unseeded rand() stream gives the elements at
// indices first..first+n-1 of the whole input: (rand() % 1000) - 500, after
// stepping the stream over the first `first` of them.
void fillInput(TYPE* in, int64_t first, int64_t n);

// The stopwatch report, the seconds and the throughput of NTIMES scans of
// nTotalElements elements.
void printTimingReport(const chronometer_t* c, int64_t nTotalElements);

// The status to end with: status, or 1 with a one-line reason on stderr (led
// by prefix) when standard output could not be written completely.
int outputStatus(const char* prefix, int status);
