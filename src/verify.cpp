/*
 * Walks the output once, comparing each element with the output before it plus its own input
 * element, and stops at the first mismatch. Mismatch detail goes to stderr, the verdict to stdout.
 */
#include "verify.h"

#include <cstdio>

static bool failed()
{
    printf("\nPrefix Sum DID NOT compute correctly!!!\n");
    return false;
}

bool verifyPrefixSum(const TYPE* In, const TYPE* Out, int64_t n)
{
    if (n >= 1 && Out[0] != In[0]) {
        fprintf(stderr, "In[0]= %ld\nOut[0]= %ld (wrong result!)\n", In[0], Out[0]);
        return failed();
    }
    if (n > 1) {
        TYPE last = In[0];
        for (int64_t i = 1; i < n; i++) {
            // Added as unsigned, so that a sum past the 64-bit range wraps instead of being
            // undefined.
            const TYPE expected =
                static_cast<TYPE>(static_cast<uint64_t>(last) + static_cast<uint64_t>(In[i]));
            if (expected != Out[i]) {
                fprintf(stderr,
                        "In[%ld]= %ld\nOut[%ld]= %ld (wrong result!)\nOut[%ld]= %ld (ok)\nlast=%ld\n",
                        i, In[i], i, Out[i], i - 1, Out[i - 1], last);
                return failed();
            }
            // Equals expected here, so it is still the running sum.
            last = Out[i];
        }
    }
    printf("\nPrefix Sum verified correctly.\n");
    return true;
}
