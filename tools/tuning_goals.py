#!/usr/bin/env python3
"""Each tuning rule's choice against the best value its family measures.

    python3 tools/other_cpus_busy.py --into tuning.json -- build/bench/prefixsum_bench \\
      --benchmark_filter='^BM_(ChainedTiles|ChainedHeldTiles|ChainedAhead|ChainedAheadLines|TeamTilesEach|TeamAhead)/' \\
      --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \\
      --benchmark_min_time=0.05 --benchmark_out=tuning.json --benchmark_out_format=json
    python3 tools/tuning_goals.py tuning.json

prints, for every tuning family in the file and every point (N, T) it ran:
the value the rule picks on the machine that ran it (from the suite's
context, matched against the family's argument or counter), the rule's time,
the best value and its time, and the ratio rule / best with its spread; then
a line a family, its rule within 3 % of the best at every point: met or not
met with the worst ratio; then a summary. The cut-over is checked where
BM_ChainedNoCutOver (tiles at every size) ran beside BM_ParallelPrefixSumPth
(two passes): the rule takes two passes below context.chained_min_elements
on at most context.chained_cut_over_threads workers (every count where the
file records none), tiles elsewhere.
Each time is the best of the repetitions, its spread how far their median
lies above it; a ratio's spread is the sum of its terms'.

Where BM_TuningCallByCall ran (each round one call with each value of a
knob, so the host's drift between repetitions stays out), each of its points
and knobs is checked the same way from the median of the rounds' own rule ÷
value ratios, with their quartiles, in a part of its own:

    build/bench/prefixsum_bench --benchmark_filter='^BM_TuningCallByCall/' \
      --benchmark_min_time=5 --benchmark_out=tuning.json --benchmark_out_format=json

Status 1 when no tuning family is in the file, 2 for a file that cannot be
read.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import busy, model, stats, suite_json  # noqa: E402

GOAL = 1.03  # the rule's time at most this many times the best's

# family -> (its argument, the context entry of the rule's value, the counter
# the rule's value is matched against, None: the argument itself)
FAMILIES = {
    "BM_ChainedTiles": ("k", "chained_tile_elements", "tile_elements"),
    "BM_ChainedHeldTiles": ("held", "chained_held_tiles", None),
    "BM_ChainedAhead": ("ahead", "chained_ahead", None),
    "BM_ChainedAheadLines": ("lines", "scan_ahead_lines", None),
    "BM_TeamTilesEach": ("tilesEach", "team_tiles_each", None),
    "BM_TeamAhead": ("ahead", "team_ahead", None),
}
CUT_OVER = "BM_ChainedNoCutOver"
TWO_PASS = "BM_ParallelPrefixSumPth"
CUT_OVER_KEY = "chained_min_elements"

ARG_RE = re.compile(r"^(BM_\w+)/N:(\d+)/T:(\d+)/(\w+):(\d+)/real_time$")

CALL_BY_CALL = "BM_TuningCallByCall"
CALL_BY_CALL_RE = re.compile(r"^BM_TuningCallByCall/N:(\d+)/T:(\d+)/knob:(\d+)/manual_time$")
# how a value of a knob reads, by the knob's name (the family's label)
MODES = {0: "none", 1: "prefetch", 2: "sum"}
VALUE_FORMS = {"chained_tiles": "tile_elements {}", "chained_held": "held {}",
               "chained_ahead": MODES, "ahead_lines": "lines {}",
               "cut_over": {0: "two passes", 1: "tiles"}, "team_tiles_each": "tilesEach {}",
               "team_ahead": MODES, "team_tiles": "tile_elements {}", "team_held": "held {}"}


class Point:
    """The repetitions of one value of a family at (N, T)."""

    def __init__(self):
        self.times, self.median, self.counters = [], None, {}

    def best(self):
        """(best s, spread or None, repetitions)."""
        if self.times:
            return (*stats.best_and_spread(self.times), len(self.times))
        return self.median


def read_points(data, path):
    """{(family, N, T): {value: Point}} of the tuning families and the
    cut-over's two scans (value "tiles" / "two passes")."""
    points = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        name = b.get("run_name", b["name"])
        m = ARG_RE.match(name)
        if m and m.group(1) in FAMILIES and m.group(4) == FAMILIES[m.group(1)][0]:
            family, value = m.group(1), int(m.group(5))
        else:
            m = suite_json.NAME_RE.match(name)
            if not m or m.group(1) not in (CUT_OVER, TWO_PASS):
                continue
            family, value = CUT_OVER, "tiles" if m.group(1) == CUT_OVER else "two passes"
        p = points.setdefault((family, int(m.group(2)), int(m.group(3))), {}).setdefault(
            value, Point())
        seconds = b["real_time"] * suite_json.UNIT_SECONDS[b.get("time_unit", "ns")]
        if b.get("run_type") != "aggregate":
            p.times.append(seconds)
        elif b.get("aggregate_name") == "median":
            p.median = (seconds, None, int(b.get("repetitions", 0)))
        else:
            continue  # a spread's counters are no value
        counter = FAMILIES.get(family, (None, None, None))[2]
        if counter is not None:
            if not suite_json.nonnegative(b.get(counter)):
                raise suite_json.SuiteError(f"{path}: {b['name'][:200]}: {counter} is not a count")
            p.counters[counter] = b[counter]
    # the cut-over is checked only where the tiles at every size ran
    kept = {}
    for key, values in points.items():
        values = {v: p for v, p in values.items() if p.best() is not None}
        if values and (key[0] != CUT_OVER or "tiles" in values):
            kept[key] = values
    return kept


def rule_value(family, n, t, values, context):
    """The value at one point the rule picks, or a text saying why not."""
    if family == CUT_OVER:
        if CUT_OVER_KEY not in context:
            return None, f"context.{CUT_OVER_KEY} not recorded"
        two = model.runs_two_passes(n, t, int(context[CUT_OVER_KEY]),
                                    model.cut_over_threads_of(context))
        return ("two passes" if two else "tiles"), None
    _, key, counter = FAMILIES[family]
    if key not in context:
        return None, f"context.{key} not recorded"
    want = int(context[key])
    for value, p in values.items():
        if (p.counters.get(counter) if counter else value) == want:
            return value, None
    return None, f"the rule's {counter or FAMILIES[family][0]} {want} not measured"


def rule_measured(family, n, t, values, context):
    """rule_value, where the rule's value ran at the point."""
    rule, why = rule_value(family, n, t, values, context)
    if rule is not None and rule not in values:
        return None, f"{rule} not measured"
    return rule, why


def shown(family, value, values):
    counter = FAMILIES.get(family, (None, None, None))[2]
    if family == CUT_OVER:
        return value
    text = f"{FAMILIES[family][0]} {value}"
    if counter:
        text += f" ({counter} {values[value].counters[counter]:.0f})"
    return text


def ms(seconds):
    return f"{seconds * 1e3:.4g} ms"


def pct(spread):
    return "spread -" if spread is None else f"spread {spread * 100:.0f} %"


def family_report(family, points, context):
    """(lines, met: True / False / None where nothing was checked)."""
    lines, ratios, unchecked = [], [], []
    for (f, n, t) in sorted(k for k in points if k[0] == family):
        values = points[(f, n, t)]
        where = f"{family} N = {n}, T = {t}"
        rule, why = rule_measured(family, n, t, values, context)
        if rule is None:
            lines.append(f"{where}: not checked ({why})")
            unchecked.append(f"N = {n}, T = {t}")
            continue
        best = min(values, key=lambda v: values[v].best()[0])
        (r, rs, _), (b, bs, _) = values[rule].best(), values[best].best()
        spread = stats.ratio_spread(rs, bs)
        ratios.append((r / b, spread, n, t))
        lines.append(f"{where}: rule {shown(family, rule, values)} {ms(r)}, best "
                     f"{shown(family, best, values)} {ms(b)}, rule / best {r / b:.3f} "
                     f"({pct(spread)})")
    what = f"{family}: rule within {(GOAL - 1) * 100:.0f} % of the best"
    if not ratios:
        lines.append(f"{what}: not checked")
        return lines, None
    worst, spread, n, t = max(ratios, key=lambda x: x[0])
    met = worst <= GOAL and not unchecked
    tail = f"; not checked at {', '.join(unchecked)}" if unchecked else ""
    lines.append(f"{what}: {'met' if met else 'not met'} (worst {worst:.3f}, {pct(spread)} at "
                 f"N = {n}, T = {t}; {len(ratios)} points{tail})")
    return lines, met


def report(points, context):
    """The lines to print; [] where no tuning family ran."""
    lines, met, missed, unchecked, absent = [], [], [], [], []
    for family in (*FAMILIES, CUT_OVER):
        if not any(k[0] == family for k in points):
            absent.append(family)
            continue
        got, ok = family_report(family, points, context)
        lines += got + [""]
        (met if ok else unchecked if ok is None else missed).append(family)
    if not met and not missed and not unchecked:
        return []
    summary = f"tuning rules within {(GOAL - 1) * 100:.0f} % of the best: {len(met)} of " \
              f"{len(met) + len(missed) + len(unchecked)} families met"
    if missed:
        summary += "; not met: " + ", ".join(missed)
    if unchecked:
        summary += "; not checked: " + ", ".join(unchecked)
    if absent:
        summary += "; not in the file: " + ", ".join(absent)
    return lines + [summary]


def call_by_call_points(data, path):
    """{(knob, N, T): the run's counters} of BM_TuningCallByCall."""
    points = {}
    for b in data["benchmarks"]:
        m = CALL_BY_CALL_RE.match(b.get("run_name", b["name"]))
        if m is None or b.get("error_occurred") or b.get("run_type") == "aggregate":
            continue
        knob = int(m.group(3))
        if not b.get("label"):
            raise suite_json.SuiteError(f"{path}: {b['name'][:200]}: no label naming knob {knob}")
        for key in ("rule", "best", "rule_over_best", "best_q1", "best_q3", "rounds"):
            if not suite_json.nonnegative(b.get(key)):
                raise suite_json.SuiteError(f"{path}: {b['name'][:200]}: {key} is not a number")
        points[(knob, int(m.group(1)), int(m.group(2)))] = b
    return points


def knob_value(name, value):
    form = VALUE_FORMS.get(name, "{}")
    value = int(round(value))
    return form.get(value, str(value)) if isinstance(form, dict) else form.format(value)


def call_by_call_report(points):
    """(lines, knobs met, knobs not met) of BM_TuningCallByCall."""
    lines, met, missed = [], [], []
    for knob in sorted({k[0] for k in points}):
        keys = sorted(k for k in points if k[0] == knob)
        name = points[keys[0]]["label"]
        worst = None
        for key in keys:
            b = points[key]
            ratio = b["rule_over_best"]
            lines.append(f"{CALL_BY_CALL} {name} N = {key[1]}, T = {key[2]}: rule "
                         f"{knob_value(name, b['rule'])}, best {knob_value(name, b['best'])}, "
                         f"rule / best {ratio:.3f} (rounds' median; quartiles "
                         f"{b['best_q1']:.3f}-{b['best_q3']:.3f}, {b['rounds']:.0f} rounds)")
            if worst is None or ratio > worst[0]:
                worst = (ratio, key)
        ok = worst[0] <= GOAL
        lines.append(f"{CALL_BY_CALL} {name}: rule within {(GOAL - 1) * 100:.0f} % of the best: "
                     f"{'met' if ok else 'not met'} (worst {worst[0]:.3f} at N = {worst[1][1]}, "
                     f"T = {worst[1][2]}; {len(keys)} points)")
        lines.append("")
        (met if ok else missed).append(name)
    return lines, met, missed


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1 or argv[0].startswith("-"):
        print("tuning_goals: usage: tuning_goals.py SUITE.json", file=sys.stderr)
        return 2
    path = argv[0]
    try:
        data = suite_json.read(path)
        context = data.get("context", {})
        points = read_points(data, path)
        calls = call_by_call_points(data, path)
    except suite_json.SuiteError as e:
        print(f"tuning_goals: {e}", file=sys.stderr)
        return 2
    lines = report(points, context)
    if calls:
        got, met, missed = call_by_call_report(calls)
        summary = (f"call by call, rules within {(GOAL - 1) * 100:.0f} % of the best: "
                   f"{len(met)} of {len(met) + len(missed)} knobs met")
        if missed:
            summary += "; not met: " + ", ".join(missed)
        lines = lines + ([""] if lines else []) + got + [summary]
    if not lines:
        print(f"tuning_goals: no tuning family ({', '.join((*FAMILIES, CUT_OVER, CALL_BY_CALL))})"
              f" in {path}", file=sys.stderr)
        return 1
    fewest = min((p.best()[2] for values in points.values() for p in values.values()),
                 default=stats.BEST_OF)
    if fewest < stats.BEST_OF:
        print(f"tuning_goals: warning: as few as {fewest} repetition(s) at a point: the best "
              f"of fewer than {stats.BEST_OF} is no limit on a shared machine", file=sys.stderr)
    print("\n".join(lines))
    value = busy.of_suite(context)
    print(f"# {path}: {busy.FIELD} {value if value is not None else 'not recorded'}")
    busy.warn(value, path, "tuning_goals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
