// The element arrays.
#pragma once

#include <cstdint>

#include "prefixsum/element_type.h"

// An uninitialised heap array of n elements (n >= 0), cache-line aligned so
// that the vector kernels' streaming stores align after at most one element;
// null if it cannot be had. Release with free().
TYPE* allocElements(int64_t n);
