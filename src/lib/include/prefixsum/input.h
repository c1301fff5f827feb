// The programs' input: the unseeded rand() stream.
#pragma once

#include <cstdint>

#include "prefixsum/element_type.h"

// in[0..n) = the values the unseeded rand() stream gives the elements at
// indices first..first+n-1 of the whole input: (rand() % 1000) - 500, after
// stepping the stream over the first `first` of them.
void fillInput(TYPE* in, int64_t first, int64_t n);
