#include "prefixsum/check.h"

#include <cstdio>

#include "prefixsum/contract.h"

void printVerdict(bool verified)
{
    printf("\n%s\n", verified ? VERIFIED_LINE : NOT_VERIFIED_LINE);
}

static TYPE wrappingAdd(TYPE a, TYPE b)
{
    return static_cast<TYPE>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// prevOut is the output before index i, last the chain's value there.
static bool mismatch(const TYPE* In, const TYPE* Out, int64_t i, int64_t base, TYPE prevOut,
                     TYPE last)
{
    fflush(stdout); // the report printed so far comes first in a merged stream
    fprintf(stderr, "In[%ld]= %ld\nOut[%ld]= %ld (wrong result!)\nOut[%ld]= %ld (ok)\nlast=%ld\n",
            base + i, In[i], base + i, Out[i], base + i - 1, prevOut, last);
    return false;
}

bool verifyBlock(const TYPE* In, const TYPE* Out, int64_t n, int64_t base, TYPE prevOut)
{
    if (n < 1)
        return true;
    if (base == 0 && Out[0] != In[0]) {
        fflush(stdout);
        fprintf(stderr, "In[0]= %ld\nOut[0]= %ld (wrong result!)\n", In[0], Out[0]);
        return false;
    }
    if (base > 0 && wrappingAdd(prevOut, In[0]) != Out[0])
        return mismatch(In, Out, 0, base, prevOut, prevOut);
    // the chain runs on from the expected first output, as the check always has
    TYPE last = base == 0 ? In[0] : wrappingAdd(prevOut, In[0]);
    for (int64_t i = 1; i < n; i++) {
        if (wrappingAdd(last, In[i]) != Out[i])
            return mismatch(In, Out, i, base, Out[i - 1], last);
        last = Out[i];
    }
    return true;
}

bool verifyPrefixSum(const TYPE* In, const TYPE* Out, int64_t n)
{
    const bool verified = verifyBlock(In, Out, n, 0, 0);
    printVerdict(verified);
    return verified;
}

bool isPrefixSum(const TYPE* In, const TYPE* Out, int64_t n)
{
    TYPE s = 0;
    for (int64_t i = 0; i < n; i++) {
        s = wrappingAdd(s, In[i]);
        if (Out[i] != s)
            return false;
    }
    return true;
}
