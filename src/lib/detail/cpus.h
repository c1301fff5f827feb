// The CPUs the process may use, and placing a thread on them.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

namespace prefixsum::detail {

// Fills cpus with the first max CPUs the calling thread may run on, in
// increasing order, and returns how many it may run on in all (taskset and
// cgroups included); 0 if the mask cannot be read. Any number of CPUs works.
int allowedCpus(int* cpus, int max);

// All the CPUs the calling thread may run on, in increasing order; empty if
// the mask cannot be read.
std::vector<int> allowedCpuList();

// Moves the calling thread onto the n listed CPUs; false if the system refuses.
bool runOnCpus(const int* cpus, int n);

// Worker k (from 1) of a team runs on the k-th of the nCpus allowed CPUs,
// wrapping when there are more workers than CPUs. cpus holds the first
// min(nCpus, k) of them. Best effort: a refusal leaves the thread where it is.
void pinWorker(int32_t k, const int* cpus, int nCpus);

// The same CPU set on attr, so that worker k starts there instead of on
// whichever CPU the scheduler picks and then moving; false if it could not
// be set (attr as it was).
bool placeAtCreation(pthread_attr_t* attr, int32_t k, const int* cpus, int nCpus);

// What the CPU says it is, for the records of a run: the first processor's
// "model name", "cpu family", "model" and "stepping".
struct CpuIdentity {
    char modelName[128]; // "" where unknown
    int family;          // -1 where unknown, as the two below
    int model;
    int stepping;
};

// The first processor's lines of a /proc/cpuinfo text at path; false, with
// every field unknown, if the file cannot be read or holds none of them.
bool readCpuIdentity(const char* path, CpuIdentity* id);

// From /proc/cpuinfo, each field it lacks from the cpuid instruction.
CpuIdentity processCpuIdentity();

} // namespace prefixsum::detail
