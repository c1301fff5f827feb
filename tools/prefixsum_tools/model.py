"""The model of one call: the thread floor (the program over 0 elements)
plus the memory-bound time (the suite's memory-limit family at the same N
and T)."""

import sys

from . import runner, suite_json
from .failure import Failure

BYTES_PER_ELEMENT = 24  # per call: phase 1 reads, phase 2 reads and writes
MODEL_COLUMNS = ["floor_call_s", "memory_call_s", "bandwidth_bytes_per_s", "model_call_s",
                 "model_efficiency"]


def combine(floor_s, memory_s):
    """The model of one call from its parts.

    The sum: the workers start scanning only as they are created and the
    caller joins them only after the scan, so creation and scanning overlap
    little; measured on the machine of record the sum tracks the calls more
    closely than the larger part alone (see the README)."""
    return floor_s + memory_s


def model_columns(call_s, elements, model):
    """The model's columns of a row; model is (floor, memory-bound) seconds
    per call, or None."""
    if model is None:
        return {c: "" for c in MODEL_COLUMNS}
    floor_s, memory_s = model
    total = combine(floor_s, memory_s)
    return {
        "floor_call_s": floor_s,
        "memory_call_s": memory_s,
        "bandwidth_bytes_per_s": BYTES_PER_ELEMENT * elements / memory_s if memory_s > 0 else "",
        "model_call_s": total,
        "model_efficiency": total / call_s if call_s > 0 else "",
    }


def memory_command(bench, elements, threads):
    sizes = ",".join(str(n) for n in elements if n > 0)
    return [bench, f"--sizes={sizes}", f"--threads={','.join(map(str, threads))}",
            "--benchmark_filter=^BM_MemLimit/", "--benchmark_format=json",
            "--benchmark_min_time=0.2", "--benchmark_repetitions=3",
            "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true"]


def measure_memory(bench, elements, threads, timeout):
    """({(N, T): seconds per call} of the suite's memory-limit family, the
    suite's context); every N > 0 at every T, or a Failure naming the gap."""
    wanted = [(n, t) for n in elements if n > 0 for t in threads]
    if not wanted:
        return {}, {}
    cmd = memory_command(bench, elements, threads)
    print(f"sweep: memory-bound times from {' '.join(cmd)}", file=sys.stderr, flush=True)
    try:
        status, out, err = runner.run_command(cmd, timeout)
    except OSError as e:
        raise Failure(2, f"cannot run the suite {bench}: {e.strerror}") from None
    if status is None:
        raise Failure(1, f"the memory-limit run gave no result within {timeout:g} s (--timeout)")
    if status != 0:
        raise Failure(1, f"the memory-limit run failed (status {status}): {runner.summary(err)}")
    hint = "pass --bench the suite, or --no-model"
    try:
        context, times, _ = suite_json.suite_times([suite_json.parse(out, f"the output of {bench}")])
    except suite_json.SuiteError as e:
        raise Failure(2, f"{e}: not the benchmark suite ({hint})") from None
    memory = {(n, t): s for (family, n, t), s in times.items() if family == "BM_MemLimit"}
    missing = [key for key in wanted if key not in memory]
    if missing:
        n, t = missing[0]
        raise Failure(2, f"{bench} gave no BM_MemLimit time for N = {n}, T = {t}"
                         f"{f' (nor for {len(missing) - 1} more)' if len(missing) > 1 else ''} "
                         f"({hint})")
    return memory, context
