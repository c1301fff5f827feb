// The clocks the library reads: how long a worker spins, and the stamps of a
// call's phases.
#pragma once

#include <cstdint>
#include <ctime>

namespace prefixsum::detail {

// Nanoseconds on CLOCK_MONOTONIC.
inline int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nanoseconds on CLOCK_MONOTONIC_RAW, the programs' stopwatch clock, so that
// the phases of a call add up to the call it times.
inline int64_t phaseClockNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace prefixsum::detail
