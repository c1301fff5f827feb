"""Reads the benchmark suite's Google Benchmark JSON: seconds per call of
every family at each N and T, medians where the run repeated, or the best of
the repetitions with their spread."""

import json
import math
import re

from . import stats

NAME_RE = re.compile(r"^(BM_\w+)/N:(\d+)/T:(\d+)/real_time$")
UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class SuiteError(Exception):
    pass


# the context's entries the tools read, as the suite writes them
TEXT_KEYS = ("git_commit", "date", "host_name", "executable", "scan_kernel", "compiler",
             "build_type", "cpu_model_name", "oversubscribed")
COUNT_KEYS = ("cpus_allowed", "cpus_online", "num_cpus", "cpu_family", "cpu_model",
              "cpu_stepping", "chained_held_tiles", "chained_ahead", "scan_ahead_lines",
              "team_tiles_each", "team_ahead", "chained_cut_over_threads")
# aggregates whose time is a spread, which may be 0
SPREADS = ("stddev", "cv")


def _number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def finite(v):
    """A number that is neither NaN nor infinite (1e400 reads as infinite)."""
    return _number(v) and math.isfinite(v)


def positive(v):
    return finite(v) and v > 0


def nonnegative(v):
    return finite(v) and v >= 0


def load_json(text, source, error):
    """The document of text; error(message) for text that is not JSON, or
    JSON nested too deeply to read."""
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        what = "empty" if not text.strip() else f"{e.msg} at line {e.lineno}"
        raise error(f"{source} is not JSON ({what})") from None
    except RecursionError:
        raise error(f"{source} is not JSON this tool reads (nested too deeply)") from None
    except ValueError as e:  # a number too long to read
        raise error(f"{source} is not JSON this tool reads ({e})") from None


def _count(v):
    """A count as the context holds it: decimal digits, or an int."""
    if isinstance(v, str):
        return int(v) if v.isdigit() and v.isascii() else None
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else None


def count_of(context, key):
    """context[key] as a count, or None where it is not there or not one."""
    return _count(context[key]) if key in context else None


def check_context(context, source):
    for key in TEXT_KEYS:
        if key in context and not isinstance(context[key], str):
            raise SuiteError(f"{source}: context.{key} is not text")
    for key, v in context.items():
        if key in COUNT_KEYS or key.endswith(("_bytes", "_elements")):
            n = _count(v)
            if n is None or (key in ("cpus_allowed", "num_cpus") and n < 1):
                raise SuiteError(f"{source}: context.{key} is not a count ({json.dumps(v)[:40]})")


def check_benchmark(b, source):
    if not isinstance(b, dict) or not isinstance(b.get("name"), str):
        raise SuiteError(f"{source}: a benchmark without a name")
    name = b["name"][:200]
    for key in ("run_name", "run_type", "aggregate_name", "time_unit", "error_message"):
        if key in b and not isinstance(b[key], str):
            raise SuiteError(f"{source}: {name}: {key} is not text")
    if b.get("error_occurred"):
        return
    if b.get("time_unit", "ns") not in UNIT_SECONDS:
        raise SuiteError(f"{source}: {name}: time_unit {b['time_unit']!r} is not a known unit")
    spread = b.get("run_type") == "aggregate" and b.get("aggregate_name") in SPREADS
    for key in ("real_time", "cpu_time"):
        if key not in b and key == "cpu_time":
            continue
        good = nonnegative(b.get(key)) if spread else positive(b.get(key))
        if not good:
            raise SuiteError(f"{source}: {name}: {key} is not a {'finite' if spread else 'positive'}"
                             f" time ({json.dumps(b.get(key))[:40]})")
    if "iterations" in b and _count(b["iterations"]) is None:
        raise SuiteError(f"{source}: {name}: iterations is not a count")
    if "repetitions" in b and _count(b["repetitions"]) is None:
        raise SuiteError(f"{source}: {name}: repetitions is not a count")


def parse(text, source):
    """The parsed document of text, checked to be Google Benchmark's JSON
    output, its times positive and finite and the fields the tools read of
    their types; raises SuiteError naming source and the field otherwise."""
    data = load_json(text, source, SuiteError)
    if not isinstance(data, dict) or not isinstance(data.get("benchmarks"), list) or \
            not isinstance(data.get("context", {}), dict):
        raise SuiteError(f"{source} is not the output of a Google Benchmark program "
                         f"(no list of benchmarks)")
    check_context(data.get("context", {}), source)
    for b in data["benchmarks"]:
        check_benchmark(b, source)
    return data


def read(path):
    """The checked document of one JSON file."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise SuiteError(f"{path} is not UTF-8 text") from None
    except OSError as e:
        raise SuiteError(f"cannot read {path}: {e.strerror}") from None
    return parse(text, path)


def recorded(data):
    """(commit, date) a suite output records in its context, None where it
    does not."""
    context = data.get("context", {})
    return context.get("git_commit") or None, context.get("date") or None


def load(paths):
    """suite_times of one or more JSON files."""
    if isinstance(paths, str):
        paths = [paths]
    return suite_times([read(path) for path in paths])


def _runs(documents):
    """(run name, entry) of every benchmark that ran."""
    for data in documents:
        for b in data.get("benchmarks", []):
            if not b.get("error_occurred"):
                yield b.get("run_name", b["name"]), b


def _entries(documents):
    """(key, entry) of every benchmark of the suite's N/T families that ran."""
    for name, b in _runs(documents):
        m = NAME_RE.match(name)
        if m:
            yield (m.group(1), int(m.group(2)), int(m.group(3))), b


def _seconds(b):
    return b["real_time"] * UNIT_SECONDS[b.get("time_unit", "ns")]


def suite_times(documents):
    """(context, {(family, N, T): seconds per call}, {(family, N, T): cv}) from
    the suite's parsed JSON outputs; medians where the run repeated."""
    context = {}
    for data in documents:
        for k, v in data.get("context", {}).items():
            context.setdefault(k, v)
    return (context, *_times(_entries(documents)))


def run_times(documents):
    """({run name: seconds per call}, {run name: cv}) of every benchmark that
    ran, also those outside the N/T families (kernels, streaming stores)."""
    return _times(_runs(documents))


def _times(entries):
    plain, medians, cvs = {}, {}, {}
    for key, b in entries:
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "cv":
                cvs[key] = b["real_time"]
            elif b.get("aggregate_name") == "median":
                medians[key] = _seconds(b)
        else:
            plain.setdefault(key, []).append(_seconds(b))
    times = {k: stats.median(v) for k, v in plain.items()}
    times.update(medians)
    return times, cvs


def suite_spreads(documents):
    """{(family, N, T): (low s, high s, repetitions, how)} of the repeated
    runs: the smallest and largest repetition where they are in the output
    ("min-max"), else median -/+ the standard deviation where only the
    aggregates are ("sd"); nothing for a single run."""
    plain, medians, sds, counts = {}, {}, {}, {}
    for key, b in _entries(documents):
        if b.get("run_type") != "aggregate":
            plain.setdefault(key, []).append(_seconds(b))
        elif b.get("aggregate_name") == "median":
            medians[key] = _seconds(b)
            counts[key] = b.get("repetitions", 0)
        elif b.get("aggregate_name") == "stddev":
            sds[key] = _seconds(b)
    spreads = {}
    for key, m in medians.items():
        if key in sds and key not in plain:
            spreads[key] = (max(m - sds[key], 0.0), m + sds[key], counts[key], "sd")
    for key, v in plain.items():
        if len(v) > 1:
            spreads[key] = (*stats.spread(v), len(v), "min-max")
    return spreads


def suite_bests(documents):
    """{(family, N, T): (best s, spread, repetitions)}: the fastest of the
    repetitions and how far their median lies above it (stats.best_and_spread);
    where the output has only aggregates, their median with spread None."""
    plain, medians = {}, {}
    for key, b in _entries(documents):
        if b.get("run_type") != "aggregate":
            plain.setdefault(key, []).append(_seconds(b))
        elif b.get("aggregate_name") == "median":
            medians[key] = (_seconds(b), None, b.get("repetitions", 0))
    bests = dict(medians)
    for key, v in plain.items():
        bests[key] = (*stats.best_and_spread(v), len(v))
    return bests


def bests_of(documents):
    """(context, suite_bests) of parsed suite outputs."""
    return suite_times(documents)[0], suite_bests(documents)


def load_bests(paths):
    """(context, suite_bests) of one or more JSON files."""
    if isinstance(paths, str):
        paths = [paths]
    return bests_of([read(path) for path in paths])
