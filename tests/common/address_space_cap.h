// Caps the address space of a child at what it maps already plus headroom,
// so that the next allocations or thread stacks fail for real. Ends the
// child (status 4 or 5) where the cap cannot be set.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

inline void capAddressSpace(int64_t headroom)
{
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld", &pages) != 1)
        _exit(4);
    fclose(f);
    rlimit limit;
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + headroom);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(5);
}
