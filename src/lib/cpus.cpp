/*
 * Reads and sets the CPU affinity of the calling thread through masks sized at run time, and
 * identifies the processor. The reading side grows a mask until the kernel accepts it and turns
 * its bits into a list of CPU numbers; the pinning side takes such a list and maps a worker
 * number, counted from 1, onto one entry. The identity comes from cpuinfo text first, and the
 * CPUID instruction fills in what the text left unknown.
 */
#include "detail/cpus.h"

#include <cpuid.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace prefixsum::detail {

namespace {

// A mask that fits every CPU the kernel knows of: grown until the kernel
// accepts its size, so machines with more than CPU_SETSIZE CPUs work too.
struct Mask {
    cpu_set_t* set = nullptr;
    size_t nBits = 0;
    // Size of the allocation, which CPU_ALLOC_SIZE rounds up to whole mask words, so it can cover
    // more than nBits bits.
    size_t bytes = 0;

    // A failed allocation shows only as a null set, so users test set before touching the mask.
    explicit Mask(size_t bits) { resize(bits); }
    ~Mask() { CPU_FREE(set); }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;

    // Drops the old bits: the new mask starts out all zero.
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

// Returns how many CPUs are allowed, which may exceed max; only the first max, in ascending order,
// are written. With max 0, cpus may be null and the call just counts.
int allowedCpus(int* cpus, int max)
{
    Mask mask(CPU_SETSIZE);
    while (mask.set != nullptr && sched_getaffinity(0, mask.bytes, mask.set) != 0) {
        // EINVAL is the kernel's answer to a mask that is too small, so the size doubles, up to 1
        // << 22 bits; other errors end the attempt with 0.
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
    // n may be larger than the vector if CPUs were added between the readings, or 0 if the second
    // one failed.
    cpus.resize(std::min(cpus.size(), static_cast<size_t>(n)));
    return cpus;
}

bool runOnCpus(const int* cpus, int n)
{
    int top = 0;
    for (int i = 0; i < n; i++)
        top = cpus[i] > top ? cpus[i] : top;
    // CPU numbers start at 0, so a highest CPU of 9 needs 10 bits.
    Mask mask(static_cast<size_t>(top) + 1);
    if (mask.set == nullptr)
        return false;
    for (int i = 0; i < n; i++)
        CPU_SET_S(static_cast<size_t>(cpus[i]), mask.bytes, mask.set);
    return sched_setaffinity(0, mask.bytes, mask.set) == 0;
}

void pinWorker(int32_t k, const int* cpus, int nCpus)
{
    // Workers wrap around the list: with 4 CPUs, workers 1 to 5 get entries 0, 1, 2, 3, 0. A
    // failed pin is ignored and the worker keeps its former mask.
    if (nCpus > 0)
        runOnCpus(&cpus[(k - 1) % nCpus], 1);
}

// Places the worker as pinWorker does, but through the creation attributes, so the thread starts
// on its CPU instead of moving there.
bool placeAtCreation(pthread_attr_t* attr, int32_t k, const int* cpus, int nCpus)
{
    if (nCpus <= 0)
        return false;
    const int cpu = cpus[(k - 1) % nCpus];
    Mask mask(static_cast<size_t>(cpu) + 1);
    if (mask.set == nullptr)
        return false;
    CPU_SET_S(static_cast<size_t>(cpu), mask.bytes, mask.set);
    return pthread_attr_setaffinity_np(attr, mask.bytes, mask.set) == 0;
}

namespace {

void unknownIdentity(CpuIdentity* id)
{
    id->modelName[0] = '\0';
    // -1 stands for unknown; processCpuIdentity tests for it.
    id->family = id->model = id->stepping = -1;
}

// The decimal value after "key<tabs>: " in line, or -1.
int fieldNumber(const char* value)
{
    char* end = nullptr;
    const long v = strtol(value, &end, 10);
    return end != value && v >= 0 && v <= 0xFFFF ? static_cast<int>(v) : -1;
}

} // namespace

bool readCpuIdentity(const char* path, CpuIdentity* id)
{
    unknownIdentity(id);
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return false;
    bool found = false;
    int processors = 0;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        const char* colon = strchr(line, ':');
        if (colon == nullptr)
            continue;
        // the key without the tabs and spaces before its colon
        size_t keyLength = static_cast<size_t>(colon - line);
        while (keyLength > 0 && (line[keyLength - 1] == '\t' || line[keyLength - 1] == ' '))
            keyLength--;
        // Compared whole, so "model" does not also match "model name".
        const std::string key(line, keyLength);
        const char* value = colon + 1;
        value += strspn(value, " \t");
        if (key == "processor" && ++processors > 1)
            break; // the first processor's block only
        if (key == "model name") {
            snprintf(id->modelName, sizeof id->modelName, "%s", value);
            found = true;
        } else if (key == "cpu family" || key == "model" || key == "stepping") {
            int* field = key == "cpu family" ? &id->family
                                             : key == "model" ? &id->model : &id->stepping;
            *field = fieldNumber(value);
            found = found || *field >= 0;
        }
    }
    fclose(f);
    return found;
}

CpuIdentity processCpuIdentity()
{
    CpuIdentity id;
    readCpuIdentity("/proc/cpuinfo", &id);
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Family, model and stepping are replaced together. For a = 0x906EA the base family is 6, the
    // model 0xE | 0x90 = 158 and the stepping 10.
    if (id.family < 0 && __get_cpuid(1, &a, &b, &c, &d) != 0) {
        // the extended fields count from family 15 on (model: from 6 on, too)
        const unsigned base = (a >> 8) & 0xF;
        const unsigned family = base == 0xF ? base + ((a >> 20) & 0xFF) : base;
        const unsigned model = base == 0xF || base == 6 ? ((a >> 4) & 0xF) | ((a >> 12) & 0xF0)
                                                        : (a >> 4) & 0xF;
        id.family = static_cast<int>(family);
        id.model = static_cast<int>(model);
        id.stepping = static_cast<int>(a & 0xF);
    }
    if (id.modelName[0] == '\0' && __get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
        unsigned brand[12];
        for (unsigned i = 0; i < 3; i++)
            __get_cpuid(0x80000002 + i, &brand[4 * i], &brand[4 * i + 1], &brand[4 * i + 2],
                        &brand[4 * i + 3]);
        // Three leaves of 16 bytes can fill all 48 characters, so the terminator needs a 49th.
        char text[49];
        memcpy(text, brand, 48);
        text[48] = '\0';
        snprintf(id.modelName, sizeof id.modelName, "%s", text + strspn(text, " "));
    }
    return id;
}

} // namespace prefixsum::detail
