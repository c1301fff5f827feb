/*
 * Discards first draws, then stores n, counting from wherever rand()'s process-wide state stands.
 */
#include "prefixsum/input.h"

#include <cstdlib>

void fillInput(TYPE* in, int64_t first, int64_t n)
{
    for (int64_t i = 0; i < first; i++)
        (void)rand();
    for (int64_t i = 0; i < n; i++)
        in[i] = (rand() % 1000) - 500;
}
