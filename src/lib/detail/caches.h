// Cache sizes as the kernel reports them in sysfs.
#pragma once

#include <cstdint>

namespace prefixsum::detail {

// Bytes of last-level cache that the listed CPUs can use: for each CPU its
// highest-level data or unified cache under root (normally
// /sys/devices/system/cpu), each cache counted once however many of the
// CPUs share it. 0 if nothing can be read.
int64_t lastLevelCacheBytes(const char* root, const int* cpus, int nCpus);

// The same for the CPUs this process may use, from the system's sysfs; falls
// back to sysconf's level-3 size (which some guests report for the whole
// package), then to 0.
int64_t processLastLevelCacheBytes();

// The bytes of its level-`level` data or unified cache that each of the
// listed CPUs has to itself when all of them run at once: the cache's size
// divided by how many of the listed CPUs share it (two SMT siblings halve
// it), the least over the CPUs. 0 if nothing can be read.
int64_t cacheShareBytes(const char* root, int level, const int* cpus, int nCpus);

// The same at level 2 for the CPUs this process may use, from the system's
// sysfs; falls back to sysconf's level-2 size, then to 0.
int64_t processL2ShareBytes();

// The size of the level-`level` data or unified cache of the first CPU this
// process may use (the whole cache, however many CPUs share it), from the
// system's sysfs; 0 if it cannot be read. For the records of a run.
int64_t processCacheBytes(int level);

} // namespace prefixsum::detail
