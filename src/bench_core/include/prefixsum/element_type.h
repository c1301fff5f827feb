// The element type of the arrays, the scan and its kernels.
#pragma once

typedef long TYPE;
static_assert(sizeof(TYPE) == 8, "elements are 64-bit signed integers");
