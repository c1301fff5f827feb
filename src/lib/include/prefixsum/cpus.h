// The CPUs the process may use, and placing a thread on them.
#pragma once

#include <cstdint>
#include <vector>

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
