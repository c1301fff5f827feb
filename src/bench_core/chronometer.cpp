/*
 * Adds the time between each start and stop to a running total, then prints it with the mean per
 * operation; a reset must come first, since stopping only adds.
 */
#include "prefixsum/chronometer.h"

#include <cstdio>

#include "prefixsum/contract.h"

static int64_t toNs(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return toNs(t);
}

static void report(const chronometer_t* c, const char* name, int64_t ops)
{
    // Integer division drops the fraction: 1999 ns over 1000 ops prints 1.
    printf(REPORT_FORMAT, name, static_cast<long long>(c->deltaT_ns), static_cast<long>(ops),
           static_cast<long long>(c->deltaT_ns / ops));
}

void chrono_reset(chronometer_t* c)
{
    c->deltaT_ns = 0;
    c->nOps = 0;
}

void chrono_start(chronometer_t* c)
{
    clock_gettime(CLOCK_MONOTONIC_RAW, &c->startTime);
}

void chrono_stop(chronometer_t* c)
{
    clock_gettime(CLOCK_MONOTONIC_RAW, &c->stopTime);
    // Whole-nanosecond values need no borrow between fields: 1.9 s to 2.1 s adds 200000000.
    c->deltaT_ns += toNs(c->stopTime) - toNs(c->startTime);
    c->nOps++;
}

void chrono_reportTime(const chronometer_t* c, const char* name)
{
    report(c, name, c->nOps);
}

void chrono_report_TimeInLoop(const chronometer_t* c, const char* name, int32_t loops)
{
    // Each span counts as loops operations.
    report(c, name, static_cast<int64_t>(loops) * c->nOps);
}
