"""One run of the benchmark suite inside a sweep: a few of its benchmarks at
one N and T, in a process of their own, asked to time about as many calls as
the program's run times, and their seconds per call read back."""

import math
import re

from . import contract, runner, suite_json
from .failure import Failure

# Google Benchmark grows a benchmark's iterations until one run lasts at least
# --benchmark_min_time, aiming that run at 1.4 times it; a min time of NTIMES
# calls / 1.4 thus makes the reported run about NTIMES calls long, as the
# program's is.
GROWTH = 1.4
# its own default, for a first run with nothing measured to go by
DEFAULT_MIN_TIME_S = 0.5
LEAST_MIN_TIME_S = 1e-6
NO_MATCH = "Failed to match any benchmarks"
# what every run of a family holds beside its counters
STANDARD_FIELDS = {"family_index", "per_family_instance_index", "repetitions",
                   "repetition_index", "threads", "iterations", "real_time", "cpu_time",
                   "bytes_per_second", "items_per_second"}
# what the benchmark library says of every family with many instances, in
# every run whatever the filter: nothing about this run
MANY_INPUTS_RE = re.compile(r"The number of inputs is very large\. \S+ will be repeated at "
                            r"least \d+ times\.")


def _said(line):
    """Whether a line of the suite's standard error says something of the run."""
    return MANY_INPUTS_RE.fullmatch(line.strip()) is None


def name(family, n, t):
    return f"{family}/N:{n}/T:{t}/real_time"


def min_time_s(call_s):
    """The min time that makes a run of calls of call_s seconds about NTIMES
    calls long; Google Benchmark's default where call_s is unknown."""
    if not call_s or call_s <= 0:
        return DEFAULT_MIN_TIME_S
    return max(contract.load().ntimes * call_s / GROWTH, LEAST_MIN_TIME_S)


def command(bench, families, n, t, min_time):
    """The suite over the benchmarks of families at N = n and T = t only
    (n, t and min_time may be placeholders, for the record)."""
    min_time = min_time if isinstance(min_time, str) else f"{min_time:.6f}"
    return [bench, f"--sizes={n}", f"--threads={t}",
            f"--benchmark_filter=^({'|'.join(families)})/N:{n}/T:{t}/real_time$",
            f"--benchmark_min_time={min_time}", "--benchmark_format=json"]


def _seconds(b):
    return b["real_time"] * suite_json.UNIT_SECONDS[b.get("time_unit", "ns")]


class Run:
    """What one suite process gave: {family: (seconds per iteration,
    iterations)}, the counters of each family's run, its context and the
    command that ran it."""

    def __init__(self, cmd, min_time, context, times, stderr=(), counters=None):
        self.command = cmd
        self.stderr = list(stderr)
        self.min_time = min_time
        self.context = context
        self.times = times
        self.counters = counters or {}

    def seconds(self, family):
        return self.times[family][0]

    def counter(self, family, name):
        """A counter of the family's run, or a Failure (status 2) naming it."""
        value = self.counters.get(family, {}).get(name)
        if not isinstance(value, (int, float)) or isinstance(value, bool) or \
                not math.isfinite(value):
            raise Failure(2, f"{self.command[0]} gave no counter {name} of {family}")
        return value

    def record(self, round_number, what):
        """The run as sweep.json keeps it."""
        record = {"round": round_number, "what": what, "command": self.command,
                  "min_time_s": self.min_time,
                  "benchmarks": {f: dict({"seconds_per_call": s, "iterations": i},
                                       **({"counters": self.counters[f]}
                                          if self.counters.get(f) else {}))
                                 for f, (s, i) in self.times.items()}}
        return dict(record, stderr=self.stderr) if self.stderr else record


def run(bench, families, n, t, call_s, timeout, what, hint, min_time=None, on_err_line=None):
    """Runs families at n and t, for about NTIMES calls of call_s seconds
    unless min_time is given; what names the run in messages ("the
    memory-limit run"), hint what to do about a suite that is not the one
    wanted; on_err_line gets its standard error line by line as it comes
    (less the library's note on large families). A run that fails or errs
    is a Failure with status 1, output that is not the suite's one with
    status 2."""
    min_time = min_time_s(call_s) if min_time is None else min_time
    cmd = command(bench, families, n, t, min_time)
    try:
        status, out, err = runner.run_command(
            cmd, timeout,
            on_err_line=None if on_err_line is None else
            lambda line: on_err_line(line) if _said(line) else None)
    except OSError as e:
        raise Failure(2, f"cannot run the suite {bench}: {e.strerror}") from None
    if status is None:
        raise Failure(1, f"{what} gave no result within {timeout:g} s (--timeout)")
    if status != 0:
        raise Failure(1, f"{what} failed (status {status}): {runner.summary(err)}")

    def missing(family):
        return Failure(2, f"{bench} gave no {family} time for N = {n}, T = {t} ({hint})")

    if not out.strip() and NO_MATCH in err:
        raise missing(families[0])
    try:
        data = suite_json.parse(out, f"the output of {bench}")
    except suite_json.SuiteError as e:
        raise Failure(2, f"{e}: not the benchmark suite ({hint})") from None
    times, counters = {}, {}
    for b in data["benchmarks"]:
        m = suite_json.NAME_RE.match(b.get("run_name", b["name"]))
        if m is None or (int(m.group(2)), int(m.group(3))) != (n, t) or \
                b.get("run_type") == "aggregate":
            continue
        if b.get("error_occurred"):
            raise Failure(1, f"{what} failed: {b['name']}: "
                             f"{b.get('error_message') or 'an error without a message'}")
        iterations = b.get("iterations")
        times[m.group(1)] = (_seconds(b), iterations if isinstance(iterations, int) else None)
        counters[m.group(1)] = {k: v for k, v in b.items() if k not in STANDARD_FIELDS and
                                isinstance(v, (int, float)) and not isinstance(v, bool)}
    for family in families:
        if family not in times:
            raise missing(family)
    return Run(cmd, min_time, data.get("context", {}), times,
               [line for line in err.splitlines() if _said(line)], counters)


def context_count(context, key, bench):
    """An element count of the suite's context, or a Failure naming it."""
    value = context.get(key, "")
    if not re.fullmatch(r"[0-9]+", str(value)):
        raise Failure(2, f"the context of {bench} has no {key} (a suite older than the "
                         f"single-pass scan?)")
    return int(value)
