#!/usr/bin/env python3
"""A short run of the benchmark suite that fails when a benchmark errored or
a family the suite lists did not run.

    tools/suite_smoke.py BENCH [suite flags...]

lists the suite's benchmarks (--benchmark_list_tests), runs them with
--benchmark_min_time=0.01 --benchmark_format=json, both with the given
flags, and prints one line: the benchmarks and families that ran (status 0),
or what is wrong (status 1).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import runner, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure  # noqa: E402

TIMEOUT_S = 1800


def family(name):
    return name.split("/", 1)[0]


def run(cmd):
    try:
        status, out, err = runner.run_command(cmd, TIMEOUT_S)
    except OSError as e:
        raise Failure(1, f"cannot run {cmd[0]}: {e.strerror}") from None
    if status is None:
        raise Failure(1, f"{' '.join(cmd)} gave no result within {TIMEOUT_S} s")
    if status != 0:
        raise Failure(1, f"{' '.join(cmd)} ended with status {status}: {runner.summary(err)}")
    return out


def check(bench, flags):
    """The line to print when the suite passes; raises Failure otherwise."""
    listed = [line.strip() for line in run([bench, "--benchmark_list_tests", *flags]).splitlines()
              if line.strip()]
    if not listed:
        raise Failure(1, f"{bench} lists no benchmarks")
    out = run([bench, "--benchmark_min_time=0.01", "--benchmark_format=json", *flags])
    try:
        document = suite_json.parse(out, f"the output of {bench}")
    except suite_json.SuiteError as e:
        raise Failure(1, str(e)) from None
    ran = document["benchmarks"]
    errored = sorted({b["name"] for b in ran if b.get("error_occurred")})
    if errored:
        first = next(b for b in ran if b.get("error_occurred"))
        raise Failure(1, f"{len(errored)} benchmark(s) errored, the first {first['name']}: "
                         f"{first.get('error_message', 'no message')}")
    missing = sorted({family(n) for n in listed} - {family(b.get("run_name", b["name"]))
                                                     for b in ran})
    if missing:
        raise Failure(1, f"families listed but not run: {', '.join(missing)}")
    return (f"suite_smoke: {len(ran)} benchmarks in {len({family(n) for n in listed})} families "
            f"ran without errors")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0].startswith("-"):
        print("suite_smoke: usage: suite_smoke.py BENCH [suite flags...]", file=sys.stderr)
        return 2
    runner.stop_on_signals()
    try:
        print(check(argv[0], argv[1:]))
    except Failure as e:
        print(f"suite_smoke: {e.message}", file=sys.stderr)
        return e.status
    except runner.Interrupted as e:
        print(f"suite_smoke: stopped by {e.name}", file=sys.stderr)
        return 128 + e.signum
    return 0


if __name__ == "__main__":
    sys.exit(main())
