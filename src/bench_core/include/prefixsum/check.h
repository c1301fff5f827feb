// The result check of a scan.
#pragma once

#include <cstdint>

#include "prefixsum/element_type.h"

// Checks that Out is the inclusive prefix sum of In, reports the first
// mismatch on stderr and prints the verdict; true when it verified.
bool verifyPrefixSum(const TYPE* In, const TYPE* Out, int64_t n);

// The check of one block of a longer array, whose first element has the
// global index base: each output is the previous output plus its input, the
// block's first chained from prevOut, the output before it (unused when base
// is 0, where the first output must equal the first input). Prints the first
// mismatch on stderr with global indices, no verdict; true if there is none.
bool verifyBlock(const TYPE* In, const TYPE* Out, int64_t n, int64_t base, TYPE prevOut);

// The verdict line of the check.
void printVerdict(bool verified);

// Whether Out is the wrapping inclusive prefix sum of In, against a running
// sum of its own; prints nothing.
bool isPrefixSum(const TYPE* In, const TYPE* Out, int64_t n);
