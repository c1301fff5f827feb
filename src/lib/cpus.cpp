#include "prefixsum/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>

namespace {

// A mask that fits every CPU the kernel knows of: grown until the kernel
// accepts its size, so machines with more than CPU_SETSIZE CPUs work too.
struct Mask {
    cpu_set_t* set = nullptr;
    size_t nBits = 0;
    size_t bytes = 0;

    explicit Mask(size_t bits) { resize(bits); }
    ~Mask() { CPU_FREE(set); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;

    bool resize(size_t bits)
    {
        CPU_FREE(set);
        set = CPU_ALLOC(bits);
        nBits = bits;
        bytes = CPU_ALLOC_SIZE(bits);
        if (set != nullptr)
            CPU_ZERO_S(bytes, set);
        return set != nullptr;
    }
};

} // namespace

int allowedCpus(int* cpus, int max)
{
    Mask mask(CPU_SETSIZE);
    while (mask.set != nullptr && sched_getaffinity(0, mask.bytes, mask.set) != 0) {
        if (errno != EINVAL || mask.nBits >= (size_t{1} << 22) || !mask.resize(mask.nBits * 2))
            return 0;
    }
    if (mask.set == nullptr)
        return 0;
    int count = 0;
    for (size_t c = 0; c < mask.nBits; c++)
        if (CPU_ISSET_S(c, mask.bytes, mask.set)) {
            if (count < max)
                cpus[count] = static_cast<int>(c);
            count++;
        }
    return count;
}

std::vector<int> allowedCpuList()
{
    std::vector<int> cpus(static_cast<size_t>(allowedCpus(nullptr, 0)));
    if (cpus.empty())
        return cpus;
    // the mask may change in between: keep what the second reading filled
    const int n = allowedCpus(cpus.data(), static_cast<int>(cpus.size()));
    cpus.resize(std::min(cpus.size(), static_cast<size_t>(n)));
    return cpus;
}

bool runOnCpus(const int* cpus, int n)
{
    int top = 0;
    for (int i = 0; i < n; i++)
        top = cpus[i] > top ? cpus[i] : top;
    Mask mask(static_cast<size_t>(top) + 1);
    if (mask.set == nullptr)
        return false;
    for (int i = 0; i < n; i++)
        CPU_SET_S(static_cast<size_t>(cpus[i]), mask.bytes, mask.set);
    return sched_setaffinity(0, mask.bytes, mask.set) == 0;
}

void pinWorker(int32_t k, const int* cpus, int nCpus)
{
    if (nCpus > 0)
        runOnCpus(&cpus[(k - 1) % nCpus], 1);
}
