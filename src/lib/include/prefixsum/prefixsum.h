/* prefixsum: thread-parallel prefix sums on a persistent team of workers.
 *
 * A team's workers are created once (prefixsum_team_create), bound to the
 * CPUs the process may use, and wait between calls: a short spin, then
 * asleep. Each call uses as many of them as its size pays for (the caller
 * alone for small arrays) and returns when the output is complete.
 *
 * Every function that can fail returns 0 (PREFIXSUM_OK) or one of the
 * statuses below; a failed call leaves the output and *total untouched.
 * Usable from C and C++; nothing throws, nothing ends the process.
 *
 * out may equal in (in place); otherwise the two arrays must not overlap.
 * total may be NULL; an inclusive call's total is the sum of all n elements,
 * an exclusive call's init plus that sum. n = 0 is a success that writes
 * nothing but *total.
 *
 * Integers wrap (two's complement). Floating-point sums are added in another
 * order than a serial loop's (in tiles and chunks, lanes within them, the
 * parts' sums from left to right), so they may differ from it by rounding,
 * even where every serial partial sum is exact. The order is fixed by n and
 * the team, never by timing: one input gives the same bits on every call on
 * the same team and machine.
 *
 * Threads: teams are independent; calls on different teams may run at the
 * same time. A call on a team that is busy waits until the call before it
 * has returned (one lock per team). Do not destroy a team while a call on
 * it runs. The workers block every signal.
 *
 * Signals: prefixsum_status_text, prefixsum_version and
 * prefixsum_team_workers are async-signal-safe; no other function here is
 * (create and destroy allocate and join threads, a scan takes the team's
 * lock and may allocate). A handler that calls a scan on a team its own
 * thread is in a call on gets PREFIXSUM_E_REENTRY.
 *
 * fork(): in a child, a team made before the fork has no workers; its
 * calls run on the calling thread alone, in the same parts and order as
 * the parent's, and destroying it there frees the child's copy.
 */
#ifndef PREFIXSUM_PREFIXSUM_H
#define PREFIXSUM_PREFIXSUM_H

#include <stddef.h>
#include <stdint.h>

#include "prefixsum/version.h"

#if defined(__GNUC__)
#define PREFIXSUM_API __attribute__((visibility("default")))
#else
#define PREFIXSUM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum prefixsum_status {
    PREFIXSUM_OK = 0,
    PREFIXSUM_E_TEAM = 1,    /* the team is NULL (or team_create's out-parameter is) */
    PREFIXSUM_E_ARG = 2,     /* in or out is NULL with n > 0, or they overlap without being equal */
    PREFIXSUM_E_COUNT = 3,   /* n < 0, or n elements from in or out pass the address space's top */
    PREFIXSUM_E_WORKERS = 4, /* a worker count below 0 or above PREFIXSUM_MAX_WORKERS */
    PREFIXSUM_E_NOMEM = 5,   /* the team's memory cannot be had */
    PREFIXSUM_E_THREAD = 6,  /* a worker thread cannot be created */
    PREFIXSUM_E_REENTRY = 7, /* the calling thread is in a call on this team already */
    PREFIXSUM_E_ATTR = 8     /* a team attribute is out of range */
};

/* The most workers a team may have. */
#define PREFIXSUM_MAX_WORKERS 1024

typedef struct prefixsum_team prefixsum_team;

/* Makes a team of `workers` scanning threads, the calling thread of each
 * call counted among them (so workers - 1 threads are created); 0 means one
 * per CPU the process may use (at most PREFIXSUM_MAX_WORKERS). "The CPUs
 * the process may use" are the calling thread's affinity mask at create: a
 * team made on a thread pinned to one CPU binds its workers to that CPU, so
 * make the team before pinning the thread. On failure *team is set to NULL
 * and nothing is left behind. */
PREFIXSUM_API int prefixsum_team_create(prefixsum_team** team, int workers);

/* How a team is made, for prefixsum_team_create_attr. Set size and the
 * defaults with prefixsum_team_attr_init (it records the size this header
 * has), then change the fields wanted. Fields added by later versions come
 * after these; the library takes the default for each field that size
 * leaves out. */
typedef struct prefixsum_team_attr {
    size_t size;     /* sizeof the struct as the caller was built */
    int workers;     /* as for prefixsum_team_create; 0 (default): one per CPU of the set */
    int bind;        /* 1 (default): workers bound to the CPU set, free to move within it;
                        0: no affinity set (they keep the creating thread's) */
    const int* cpus; /* the CPU set, ncpus CPU numbers the process may use;
                        NULL (default): those it may use at create */
    int ncpus;       /* 0 (default) with cpus NULL */
    int64_t spin_ns; /* how long an idle worker (and a waiting caller) spins
                        before it sleeps; -1 (default): the library's own */
} prefixsum_team_attr;

static inline void prefixsum_team_attr_init(prefixsum_team_attr* attr)
{
    attr->size = sizeof *attr;
    attr->workers = 0;
    attr->bind = 1;
    attr->cpus = NULL;
    attr->ncpus = 0;
    attr->spin_ns = -1;
}

/* As prefixsum_team_create, as attr says (NULL: every default). Fails with
 * PREFIXSUM_E_ATTR where size is below sizeof(size_t), where bytes past the
 * fields this library knows are not all 0, where bind is not 0 or 1, where
 * ncpus is negative, or positive with cpus NULL or bind 0, where a CPU
 * listed is not one the process may use, or where spin_ns is below -1. */
PREFIXSUM_API int prefixsum_team_create_attr(prefixsum_team** team,
                                             const prefixsum_team_attr* attr);

/* The workers prefixsum_team_create(&team, 0) makes: one per CPU the
 * process may use now, at least 1, at most PREFIXSUM_MAX_WORKERS. */
PREFIXSUM_API int prefixsum_default_workers(void);

/* The library's version, as PREFIXSUM_VERSION: a program can compare the
 * library it runs with against the headers it was built with. */
PREFIXSUM_API int prefixsum_version(void);

/* Stops and joins the team's threads and frees it; NULL is fine. */
PREFIXSUM_API void prefixsum_team_destroy(prefixsum_team* team);

/* The team's workers as created (the caller counted); 0 for NULL. */
PREFIXSUM_API int prefixsum_team_workers(const prefixsum_team* team);

/* out[i] = in[0] + ... + in[i]. */
PREFIXSUM_API int prefixsum_inclusive_i64(prefixsum_team* team, const int64_t* in, int64_t* out,
                                          int64_t n, int64_t* total);
/* out[0] = init, out[i] = init + in[0] + ... + in[i - 1]. */
PREFIXSUM_API int prefixsum_exclusive_i64(prefixsum_team* team, const int64_t* in, int64_t* out,
                                          int64_t n, int64_t init, int64_t* total);

PREFIXSUM_API int prefixsum_inclusive_i32(prefixsum_team* team, const int32_t* in, int32_t* out,
                                          int64_t n, int32_t* total);
PREFIXSUM_API int prefixsum_exclusive_i32(prefixsum_team* team, const int32_t* in, int32_t* out,
                                          int64_t n, int32_t init, int32_t* total);

PREFIXSUM_API int prefixsum_inclusive_u32(prefixsum_team* team, const uint32_t* in,
                                          uint32_t* out, int64_t n, uint32_t* total);
PREFIXSUM_API int prefixsum_exclusive_u32(prefixsum_team* team, const uint32_t* in,
                                          uint32_t* out, int64_t n, uint32_t init,
                                          uint32_t* total);

PREFIXSUM_API int prefixsum_inclusive_u64(prefixsum_team* team, const uint64_t* in,
                                          uint64_t* out, int64_t n, uint64_t* total);
PREFIXSUM_API int prefixsum_exclusive_u64(prefixsum_team* team, const uint64_t* in,
                                          uint64_t* out, int64_t n, uint64_t init,
                                          uint64_t* total);

PREFIXSUM_API int prefixsum_inclusive_f32(prefixsum_team* team, const float* in, float* out,
                                          int64_t n, float* total);
PREFIXSUM_API int prefixsum_exclusive_f32(prefixsum_team* team, const float* in, float* out,
                                          int64_t n, float init, float* total);

PREFIXSUM_API int prefixsum_inclusive_f64(prefixsum_team* team, const double* in, double* out,
                                          int64_t n, double* total);
PREFIXSUM_API int prefixsum_exclusive_f64(prefixsum_team* team, const double* in, double* out,
                                          int64_t n, double init, double* total);

/* A short English text for a status ("unknown status" for others); never NULL. */
PREFIXSUM_API const char* prefixsum_status_text(int status);

#ifdef __cplusplus
}
#endif

/* C11: one name for each kind, chosen by the output's element type. */
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__cplusplus)
#define prefixsum_inclusive(team, in, out, n, total)                                            \
    _Generic((out),                                                                             \
        int64_t*: prefixsum_inclusive_i64,                                                      \
        uint64_t*: prefixsum_inclusive_u64,                                                     \
        int32_t*: prefixsum_inclusive_i32,                                                      \
        uint32_t*: prefixsum_inclusive_u32,                                                     \
        float*: prefixsum_inclusive_f32,                                                        \
        double*: prefixsum_inclusive_f64)(team, in, out, n, total)
#define prefixsum_exclusive(team, in, out, n, init, total)                                      \
    _Generic((out),                                                                             \
        int64_t*: prefixsum_exclusive_i64,                                                      \
        uint64_t*: prefixsum_exclusive_u64,                                                     \
        int32_t*: prefixsum_exclusive_i32,                                                      \
        uint32_t*: prefixsum_exclusive_u32,                                                     \
        float*: prefixsum_exclusive_f32,                                                        \
        double*: prefixsum_exclusive_f64)(team, in, out, n, init, total)
#endif

#endif
