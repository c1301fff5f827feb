#!/usr/bin/env python3
"""prefixsum_mpi against the model of its calls (distributed_model.py), each
term measured beside the program in the same rounds:

    model_check.py --build DIR --launcher TEMPLATE --points 1x1,2x1,5x3
                   --elements 1000000,20000000 [--rounds 3] [--ranks-per-host R]

TEMPLATE is the launcher with {ranks} and {threads} where their values go
("mpirun -np {ranks} --map-by slot:PE={threads} --bind-to core", or a
namespace cluster's launcher); the program and the benchmarks follow it.
In every round, for every point (ranks x threads) and element count:
  floor     the launcher with 1 rank: prefixsum_mpi 0 T, per call
  memory    prefixsum_bench's BM_MemLimit over the elements of a host (R x
            N/P, R ranks a host, default all of them: the hosts of a
            namespace cluster share this machine's memory) with min(R x T,
            CPUs) threads
  exchange  prefixsum_exchange_bench with P ranks, work mode, --work-us the
            other two terms
  measured  prefixsum_mpi N T with P ranks, per call (loop time / 1000); the
            report's longest exchange wait per call beside it
  floor_P   beside the model, prefixsum_mpi 0 T with the point's P ranks: the
            floor of P ranks together, their skew and exchange included, for
            the variant model floor_P + memory ("floor_p_measured")
Prints one line a point and round (key=value) as it goes, then the medians
over the rounds with model / measured ("model_measured", the sweep's
direction). Standard error of every
run is kept, led by "# stderr:". Each run is ended with everything it
started past --timeout seconds (status 124) or on SIGINT, SIGTERM or SIGHUP
(128 + the signal).
"""

import argparse
import os
import re
import shlex
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import distributed_model  # noqa: E402
from prefixsum_tools import runner, suite_json  # noqa: E402  (on the path distributed_model sets)
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402

NTIMES = distributed_model.NTIMES
LOOP_RE = re.compile(r"^parallelPrefixSumTime deltaT\(ns\): (\d+) ns", re.M)
WAIT_RE = re.compile(r"^Longest exchange wait: \d+ ns in \d+ calls, (\d+) ns per call", re.M)


class CheckError(Exception):
    pass


def run(cmd, timeout):
    try:
        status, out, err = runner.run_command(cmd, timeout)
    except OSError as e:
        raise CheckError(f"cannot run {cmd[0]}: {e.strerror}") from None
    for line in err.splitlines():
        print(f"# stderr: {line}", flush=True)
    if status is None:
        raise Failure(runner.TIMEOUT_STATUS, f"{' '.join(cmd)} took more than {timeout:g} s "
                                             f"(--timeout)")
    if status != 0:
        raise CheckError(f"{' '.join(cmd)} ended with status {status}")
    return out


def launch(template, ranks, threads):
    return shlex.split(template.format(ranks=ranks, threads=threads))


def program_call(args, ranks, threads, elements):
    out = run(launch(args.launcher, ranks, threads) +
              [os.path.join(args.build, "prefixsum_mpi"), str(elements), str(threads)], args.timeout)
    loop, wait = LOOP_RE.search(out), WAIT_RE.search(out)
    if loop is None or wait is None or not out.rstrip().endswith("Prefix Sum verified correctly."):
        raise CheckError(f"prefixsum_mpi {elements} {threads} on {ranks} ranks gave no verified "
                         f"report:\n{out}")
    return int(loop.group(1)) / NTIMES / 1e9, int(wait.group(1)) / 1e9


def memory_call(args, elements, threads):
    if elements == 0:
        return 0.0
    out = run([os.path.join(args.build, "bench", "prefixsum_bench"), f"--sizes={elements}",
               f"--threads={threads}", "--benchmark_filter=^BM_MemLimit/",
               "--benchmark_format=json", "--benchmark_min_time=0.2"], args.timeout)
    try:
        data = suite_json.parse(out, "the output of prefixsum_bench")
    except suite_json.SuiteError as e:
        raise Failure(2, str(e)) from None
    for b in data["benchmarks"]:
        if b["name"].startswith(f"BM_MemLimit/N:{elements}/T:{threads}/") and \
                not b.get("error_occurred"):
            return b["real_time"] * suite_json.UNIT_SECONDS[b.get("time_unit", "ns")]
    raise CheckError(f"prefixsum_bench gave no BM_MemLimit at N={elements}, T={threads}")


def exchange_call(args, ranks, threads, work_s):
    if ranks == 1:
        return 0.0
    out = run(launch(args.launcher, ranks, threads) +
              [os.path.join(args.build, "bench", "mpi", "prefixsum_exchange_bench"),
               f"--work-us={work_s * 1e6:.1f}", f"--calls={distributed_model.exchange_calls(work_s)}",
               "--repeat=1", "--modes=work"],
              args.timeout)
    for row in distributed_model.parse_exchange(out):
        if row["kind"] == "exscan" and row.get("mode") == "work":
            return max(row["median_us"], 0.0) * 1e-6
    raise CheckError(f"prefixsum_exchange_bench on {ranks} ranks gave no work line:\n{out}")


def points(text):
    try:
        pts = [tuple(int(x) for x in p.split("x")) for p in text.split(",") if p]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: points are RANKSxTHREADS, comma-separated")
    if not pts or any(len(p) != 2 or min(p) < 1 for p in pts):
        raise argparse.ArgumentTypeError(f"{text!r}: points are RANKSxTHREADS, comma-separated")
    return pts


def counts(text):
    try:
        v = [int(x) for x in text.split(",") if x]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: counts are decimal digits") from None
    if not v or min(v) < 0:
        raise argparse.ArgumentTypeError(f"{text!r}: counts are decimal digits")
    return v


def main(argv=None):
    p = OptionParser(prog="model_check", description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--launcher", required=True)
    p.add_argument("--points", type=points, required=True)
    p.add_argument("--elements", type=counts, required=True)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--ranks-per-host", type=int, default=0, help="0: all ranks on one host")
    runner.add_timeout(p, 900)
    args = p.parse_args(argv)
    if "{ranks}" not in args.launcher:
        p.error("the launcher has no {ranks}")
    if args.rounds < 1 or args.ranks_per_host < 0:
        p.error("--rounds must be 1 or more, --ranks-per-host 0 or more")
    if os.geteuid() == 0:  # mpirun refuses root unless told
        os.environ.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    cpus = len(os.sched_getaffinity(0))
    print(f"# model_check: {cpus} CPUs allowed, load {os.getloadavg()[0]:.2f}; launcher "
          f"{args.launcher!r}", flush=True)
    results = {}
    try:
        for r in range(1, args.rounds + 1):
            floors = {}
            for ranks, threads in args.points:
                if threads not in floors:
                    floors[threads] = program_call(args, 1, threads, 0)[0]
                for n in args.elements:
                    per_host = args.ranks_per_host or ranks
                    host_elements = n // ranks * min(per_host, ranks)
                    memory = memory_call(args, host_elements, min(per_host * threads, cpus))
                    exchange = exchange_call(args, ranks, threads, floors[threads] + memory)
                    floor_p = program_call(args, ranks, threads, 0)[0]
                    measured, wait = program_call(args, ranks, threads, n)
                    model = distributed_model.call_s(floors[threads], memory, exchange)
                    print(f"point round={r} ranks={ranks} threads={threads} elements={n} "
                          f"floor_us={floors[threads] * 1e6:.1f} memory_us={memory * 1e6:.1f} "
                          f"exchange_us={exchange * 1e6:.1f} model_us={model * 1e6:.1f} "
                          f"measured_us={measured * 1e6:.1f} wait_us={wait * 1e6:.1f} "
                          f"model_measured={model / measured:.3f} floor_p_us={floor_p * 1e6:.1f} "
                          f"floor_p_measured={(floor_p + memory) / measured:.3f}", flush=True)
                    results.setdefault((ranks, threads, n), []).append(
                        (floors[threads], memory, exchange, model, measured, wait, floor_p))
    except CheckError as e:
        print(f"model_check: {e}", file=sys.stderr)
        return 1
    print("| ranks | threads | elements | floor us | memory us | exchange us | model us | "
          "measured us | longest wait us | model/measured | floor_P us | (floor_P + memory)/measured |")
    print("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for (ranks, threads, n), rows in sorted(results.items()):
        med = [statistics.median(c) for c in zip(*rows)]
        print(f"| {ranks} | {threads} | {n} | {med[0] * 1e6:.1f} | {med[1] * 1e6:.1f} | "
              f"{med[2] * 1e6:.1f} | {med[3] * 1e6:.1f} | {med[4] * 1e6:.1f} | "
              f"{med[5] * 1e6:.1f} | {med[3] / med[4]:.3f} | {med[6] * 1e6:.1f} | "
              f"{(med[6] + med[1]) / med[4]:.3f} |")
    return 0


if __name__ == "__main__":
    sys.exit(runner.entry("model_check", main))
