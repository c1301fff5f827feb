// Where the CPUs sit (SMT siblings share a core, cores sit in NUMA nodes), and
// how the ranks of one node split the CPUs they were started with.
#pragma once

#include <string>
#include <vector>

struct cpuPlace_t {
    int cpu;
    int core; // the lowest-numbered CPU of its core: itself without SMT
    int node; // its NUMA node; 0 where sysfs names none
};

// The places of the listed CPUs under root (normally /sys/devices/system):
// cpu/cpuN/topology/core_cpus_list (thread_siblings_list on older kernels)
// and node/nodeK/cpulist. A CPU whose files cannot be read is a core of its
// own in node 0.
std::vector<cpuPlace_t> cpuPlaces(const char* root, const std::vector<int>& cpus);

// A kernel CPU list ("0-3,8,10-11", possibly empty) read into increasing,
// distinct CPUs; false, and cpus untouched, if it does not parse.
bool parseCpuList(const std::string& text, std::vector<int>* cpus);

// Increasing CPUs as a kernel CPU list, runs joined: "0-3,8".
std::string cpuListText(const std::vector<int>& cpus);

// The CPUs each rank of one node runs on. masks[i] holds the CPUs the node's
// i-th rank was started with (increasing). Ranks started with the same mask
// split it among themselves: by NUMA node where the mask spans several, by
// core within a node, the lower ranks first. A rank with at least nWorkers
// cores gets one CPU of each (its workers then never share a core); with
// fewer, all their CPUs. Ranks with a mask of their own keep it (still one
// CPU a core where they can), so masks that overlap in part still overlap.
// An empty mask stays empty.
std::vector<std::vector<int>> placeRanks(const std::vector<std::vector<int>>& masks,
                                         const std::vector<cpuPlace_t>& places, int nWorkers);

// The CPUs the nWorkers workers of a rank with these CPUs run on, as the scan
// pins them: worker k on the k-th, wrapping; the first min(nWorkers, size).
std::vector<int> workerCpus(const std::vector<int>& cpus, int nWorkers);
