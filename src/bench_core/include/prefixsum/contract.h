// The programs' contract: their limits, the scans a run times and the lines
// of the report that tools read. The C++ builds from this file and the tools
// read it (tools/prefixsum_tools/contract.py), so every definition stays on
// one line of the form
//     constexpr int32_t NAME = NUMBER;   or   constexpr char NAME[] = "TEXT";
#pragma once

#include <cstdint>

// Slots of the partial-sum table; worker ids start at 1, so 1..63 workers.
constexpr int32_t MAX_THREADS = 64;
// The most elements one process scans.
constexpr int32_t MAX_TOTAL_ELEMENTS = 500000000;
// Scans per timed run.
constexpr int32_t NTIMES = 1000;

constexpr char USAGE_FORMAT[] = "usage: %s <nTotalElements> <nThreads>\n";
// What a run announces before it times the scans: threads and elements, and
// for prefixsum_mpi ranks, threads and elements.
constexpr char ANNOUNCE_FORMAT[] = "\n\nwill use %d threads to calculate prefix-sum of %ld total elements\n";
constexpr char ANNOUNCE_RANKS_FORMAT[] = "\n\nwill use %d ranks x %d threads to calculate prefix-sum of %ld total elements\n";
// The stopwatch report: label, total ns, op count, ns per op.
constexpr char REPORT_FORMAT[] = "\n%s deltaT(ns): %lld ns for %ld ops \n        ==> each op takes %lld ns\n";
// The label of the timed loop's report.
constexpr char REPORT_LABEL[] = "parallelPrefixSumTime";
constexpr char SECONDS_FORMAT[] = "total_time_in_seconds: %lf s for %d somas de prefixos\n";
constexpr char THROUGHPUT_FORMAT[] = "Throughput: %lf OP/s\n";
// prefixsum_mpi's lines after the throughput: the last element of the whole
// output, the loop's time over the ranks and the longest exchange wait.
constexpr char LAST_SUM_FORMAT[] = "Last prefix sum: %ld\n";
constexpr char RANK_TIMES_FORMAT[] = "Loop time over ranks: min %ld ns (rank %d), median %ld ns, max %ld ns (rank %d on %s)\n";
constexpr char EXCHANGE_WAIT_FORMAT[] = "Longest exchange wait: %ld ns in %d calls, %ld ns per call (rank %d on %s)\n";
// With PREFIXSUM_PLACEMENT=1, on stderr, each rank of prefixsum_mpi once it
// is placed: its rank, host, its workers' CPUs, the CPUs it started with and
// its fill's seconds.
constexpr char PLACEMENT_FORMAT[] = "prefixsum_mpi: rank %d on %s: workers on CPUs %s of %s; input filled in %.3f s\n";
// The last line of a run whose result checked out, and of one that did not.
constexpr char VERIFIED_LINE[] = "Prefix Sum verified correctly.";
constexpr char NOT_VERIFIED_LINE[] = "Prefix Sum DID NOT compute correctly!!!";
// With PREFIXSUM_PHASES=1, on stderr after the report: where a call's time
// went, each part as us a call (median over the calls) and as a share of the
// median call. The parts, in order: create (until the last worker started),
// phase1 (until the last chunk sum was stored), barrier (until the last
// worker left it), exchange (prefixsum_mpi: the caller's exclusive scan over
// the ranks), phase2 (until the last running sum was written), join (until
// the call returned); then parts (their sum) and call (the median call).
constexpr char PHASES_HEADER_FORMAT[] = "\nWhere a call's time went, median of %d calls:\n";
constexpr char PHASE_FORMAT[] = "  %-8s %10.1f us %6.1f %%\n";
constexpr char PHASE1_WORKERS_FORMAT[] = "  phase 1 by worker: slowest %.1f us, median %.1f us\n";
