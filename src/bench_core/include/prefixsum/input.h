// The programs' input: the unseeded rand() stream.
#pragma once

#include <cstdint>

#include "prefixsum/element_type.h"

// in[0..n) = the values the unseeded rand() stream gives the elements at
// indices first..first+n-1 of the whole input: (rand() % 1000) - 500. With
// first > 0 the stream is first set to index first (seekInput); with first
// = 0 it runs on from where it stands, which in a program that has not drawn
// yet is the start.
void fillInput(TYPE* in, int64_t first, int64_t n);

// Sets rand() to where the unseeded stream stands after `drawn` values: a
// jump in O(log drawn) steps where inputJumps(), else srand(1) and `drawn`
// draws. Returns whether it jumped.
bool seekInput(int64_t drawn);

// Whether rand() is the additive generator that seekInput can jump: checked
// on the first call (later calls return the answer), which leaves the
// stream at its start.
bool inputJumps();
