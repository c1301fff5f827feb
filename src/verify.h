#pragma once

#include <cstdint>

#include "prefixsum.h"

// Checks that Out is the inclusive prefix sum of In, reports the first
// mismatch on stderr and prints the verdict; true when it verified.
bool verifyPrefixSum(const TYPE* In, const TYPE* Out, int64_t n);
