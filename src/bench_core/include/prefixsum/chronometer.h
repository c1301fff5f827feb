// Stopwatch over CLOCK_MONOTONIC_RAW that accumulates start/stop spans.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "detail/clock.h"

struct chronometer_t {
    timespec startTime;
    timespec stopTime;
    int64_t deltaT_ns; // accumulated over all start/stop pairs since the reset
    int64_t nOps;      // stops since the reset
};

// Nanoseconds on CLOCK_MONOTONIC, for the spans the tools and programs time
// beside the stopwatch (progress, waits, set-up).
int64_t monotonicNs();

// Nanoseconds on the stopwatch's clock (CLOCK_MONOTONIC_RAW), for the edges
// of a call's phases, which add up to the call the stopwatch times.
using prefixsum::detail::phaseClockNs;

void chrono_reset(chronometer_t* c);
void chrono_start(chronometer_t* c);
void chrono_stop(chronometer_t* c);

// Both reports need at least one stop since the reset (and loops >= 1).
void chrono_reportTime(const chronometer_t* c, const char* name);
void chrono_report_TimeInLoop(const chronometer_t* c, const char* name, int32_t loops);

// The median of a run's timings (the mean of the two middle ones for an
// even count); 0 for none.
template <typename T> double medianOf(std::vector<T> v)
{
    if (v.empty())
        return 0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const double upper = static_cast<double>(v[mid]);
    if (v.size() % 2 != 0)
        return upper;
    const double lower = static_cast<double>(
        *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)));
    return (lower + upper) / 2;
}
