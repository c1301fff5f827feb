#!/usr/bin/env python3
"""The library team's scans against their peers, from the suite's JSON.

    build/bench/prefixsum_bench --benchmark_filter='^BM_(Team(In|Ex)|Std|Tbb|Omp|CopyLimit)' \\
      --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \\
      --benchmark_min_time=0.1 --sizes=10000,100000,1000000,10000000,100000000 \\
      --threads=1,4,$(nproc) --benchmark_out=team.json
    python3 tools/team_goals.py team.json

(one process, every method interleaved, as the goals compare them; the files
of tools/bench_suite.sh, each library in a process of its own, read too)

prints, for each kind (inclusive and exclusive; i64, i32, f64), a Markdown
table over the grid: the team's speed, the best of the peers at the point
(oneTBB's parallel_scan, OpenMP's scan, std::inclusive_scan(par) at T
threads, the serial std scan at any T) with its name, the ratio team / best
peer and its spread; then the kind's goals, each met or not met with its
figure: the team at least as fast as the best peer at every point of 1e4-1e8
elements x 1, 4 and all workers; at 1e8 at least 0.97 x the copy limit
(BM_CopyLimit, per byte moved); at 1e6 on all workers at least 1.25 x
OpenMP's scan; an exclusive scan within 5 % of the inclusive one over the
same grid. Where the team passes the copy limit by more than the spread,
the limit is reported as no bound. Each time is the best of the
repetitions in the files, its spread how far their median lies above the
best; a ratio's spread is the sum of its terms'. Where the files hold
BM_CopyBesideTeam (the copy limit and the i64 scans call by call), a table
of its ratios follows, and the copy-limit and exclusive goals again from
the medians of its rounds' own ratios, which the host's bandwidth drift
between repetitions leaves alone. Where they hold
BM_ExclusiveBesideInclusive (each kind's exclusive and inclusive scans call
by call, over the whole grid), its table and the exclusive goal from its
rounds' medians follow. Status 1 when no team family is in the files.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from prefixsum_tools import busy, stats, suite_json  # noqa: E402
from prefixsum_tools.failure import Failure  # noqa: E402

# kind -> (team family, {parallel peer: name}, serial peer, element bytes)
KINDS = {
    "inclusive i64": ("BM_TeamInclusiveI64",
                      {"BM_TbbParallelScan": "oneTBB", "BM_OmpScan": "OpenMP",
                       "BM_StdInclusiveScanPar": "std par"}, "BM_StdInclusiveScan", 8),
    "exclusive i64": ("BM_TeamExclusiveI64",
                      {"BM_TbbExclusiveScan": "oneTBB", "BM_OmpExclusiveScan": "OpenMP"},
                      "BM_StdExclusiveScan", 8),
    "inclusive i32": ("BM_TeamInclusiveI32",
                      {"BM_TbbParallelScanI32": "oneTBB", "BM_OmpScanI32": "OpenMP",
                       "BM_StdInclusiveScanParI32": "std par"}, "BM_StdInclusiveScanI32", 4),
    "exclusive i32": ("BM_TeamExclusiveI32",
                      {"BM_TbbExclusiveScanI32": "oneTBB", "BM_OmpExclusiveScanI32": "OpenMP"},
                      "BM_StdExclusiveScanI32", 4),
    "inclusive f64": ("BM_TeamInclusiveF64",
                      {"BM_TbbParallelScanF64": "oneTBB", "BM_OmpScanF64": "OpenMP"},
                      "BM_StdInclusiveScanF64", 8),
    "exclusive f64": ("BM_TeamExclusiveF64",
                      {"BM_TbbExclusiveScanF64": "oneTBB", "BM_OmpExclusiveScanF64": "OpenMP"},
                      "BM_StdExclusiveScanF64", 8),
}
SERIAL = "serial"
COPY_LIMIT = "BM_CopyLimit"
COPY_BYTES = 8  # BM_CopyLimit copies 64-bit elements

GOAL_SIZES = (10**4, 10**8)  # the goals' grid: these sizes and between
PEER_GOAL = 1.0
COPY_GOAL, COPY_SIZE = 0.97, 10**8
OPENMP_GOAL, OPENMP_SIZE = 1.25, 10**6
EXCLUSIVE_GOAL = 0.95

BESIDE_RE = re.compile(r"^BM_CopyBesideTeam/N:(\d+)/T:(\d+)/manual_time$")
# counter, the time it divides, the time it divides by; each beside its
# median over the rounds (*_median)
BESIDE_RATIOS = (("copy_over_inclusive", "copy", "inclusive"),
                 ("copy_over_exclusive", "copy", "exclusive"),
                 ("inclusive_over_exclusive", "inclusive", "exclusive"))
BESIDE_KEYS = tuple(k for k, _, _ in BESIDE_RATIOS) + tuple(k + "_median" for k, _, _ in BESIDE_RATIOS)

EXCLUSIVE_BESIDE_RE = re.compile(
    r"^BM_ExclusiveBesideInclusive/N:(\d+)/T:(\d+)/kind:(\d+)/manual_time$")
EXCLUSIVE_BESIDE_KINDS = {0: "i64", 1: "i32", 2: "f64"}  # the family's kind argument
EXCLUSIVE_BESIDE_KEYS = ("inclusive_over_exclusive", "inclusive_over_exclusive_median")


def best_peer(bests, peers, serial, n, t):
    """(name, seconds, spread) of the fastest peer at (n, t); None if none ran."""
    found = [(bests[(f, n, t)], name) for f, name in peers.items() if (f, n, t) in bests]
    if (serial, n, 1) in bests:
        found.append((bests[(serial, n, 1)], SERIAL))
    if not found:
        return None
    (s, spread, _), name = min(found, key=lambda x: x[0][0])
    return name, s, spread


def g(n, s):
    return f"{n / s / 1e9:.2f}"


def pct(spread):
    return "-" if spread is None else f"{spread * 100:.0f} %"


def mark(ok):
    return "met" if ok else "not met"


def with_spread(ratio, spread):
    return f"{ratio:.2f}" + ("" if spread is None else f", spread {pct(spread)}")


def in_goal_grid(n, t, goal_ts):
    return GOAL_SIZES[0] <= n <= GOAL_SIZES[1] and t in goal_ts


def all_workers(points, context):
    """The T that stands for all workers: the CPUs the run could use where
    the team ran there, else the largest T."""
    ts = {t for _, t in points}
    cpus = context.get("cpus_allowed")
    if isinstance(cpus, str) and cpus.isdigit() and int(cpus) in ts:
        return int(cpus)
    return max(ts)


def kind_report(kind, bests, context):
    """The lines of one kind (its table and goals); [] where its team did not run."""
    team, peers, serial, size = KINDS[kind]
    points = sorted((n, t) for f, n, t in bests if f == team)
    if not points:
        return []
    tall = all_workers(points, context)
    goal_ts = sorted({1, 4, tall})
    lines = [f"{kind}: the team against its best peer (G elements/s)", "",
             "| kind | N | T | team | best peer | ratio | spread |",
             "| --- | ---: | ---: | ---: | --- | ---: | ---: |"]
    ratios = {}  # (n, t) -> (ratio, spread, peer name)
    for n, t in points:
        mine, spread, _ = bests[(team, n, t)]
        peer = best_peer(bests, peers, serial, n, t)
        if peer is None:
            lines.append(f"| {kind} | {n} | {t} | {g(n, mine)} | - | - | - |")
            continue
        name, s, peer_spread = peer
        r, rs = s / mine, stats.ratio_spread(spread, peer_spread)
        ratios[(n, t)] = (r, rs, name)
        lines.append(f"| {kind} | {n} | {t} | {g(n, mine)} | {name} {g(n, s)} | {r:.2f} | "
                     f"{pct(rs)} |")
    lines += ["", f"{kind} goals:"]

    grid = {p: v for p, v in ratios.items() if in_goal_grid(*p, goal_ts)}
    what = f">= the best peer at every point of N {GOAL_SIZES[0]}-{GOAL_SIZES[1]} x T " + \
           ", ".join(map(str, goal_ts))
    if grid:
        (n, t), (r, rs, name) = min(grid.items(), key=lambda x: x[1][0])
        lines.append(f"- {what}: {mark(r >= PEER_GOAL)} (worst {with_spread(r, rs)} at N = {n}, "
                     f"T = {t}, against {name}; {len(grid)} points)")
    else:
        lines.append(f"- {what}: not measured")

    # the copy limit bounds a scan of its own element size at every point, one
    # of smaller elements (by its bytes) where the arrays stream
    copies, passed = [], []
    for n, t in points:
        if (COPY_LIMIT, n, t) not in bests or (n != COPY_SIZE and size != COPY_BYTES):
            continue
        c, cs, _ = bests[(COPY_LIMIT, n, t)]
        mine, spread, _ = bests[(team, n, t)]
        r, rs = c * size / COPY_BYTES / mine, stats.ratio_spread(spread, cs)
        if n == COPY_SIZE:
            copies.append((r, t, rs))
        if r > 1 + (rs or 0):
            passed.append(f"N = {n}, T = {t} ({with_spread(r, rs)})")
    what = f">= {COPY_GOAL} x the copy limit at N = {COPY_SIZE}"
    if copies:
        r, t, rs = min(copies)
        each = ", ".join(f"T {t}: {r:.3f}" for r, t, _ in sorted(copies, key=lambda x: x[1]))
        lines.append(f"- {what}: {mark(r >= COPY_GOAL)} (worst {with_spread(r, rs)} at T = {t}; "
                     f"{each})")
    else:
        lines.append(f"- {what}: not measured")
    if passed:
        lines.append("- the copy limit is no bound: the team passes it by more than the "
                     "spread at " + ", ".join(passed))

    omp = next((f for f, name in peers.items() if name == "OpenMP"), None)
    what = f">= {OPENMP_GOAL} x OpenMP at N = {OPENMP_SIZE}, T = {tall}"
    key = (OPENMP_SIZE, tall)
    if (team, *key) in bests and (omp, *key) in bests:
        mine, spread, _ = bests[(team, *key)]
        o, os_, _ = bests[(omp, *key)]
        r = o / mine
        lines.append(f"- {what}: {mark(r >= OPENMP_GOAL)} "
                     f"({with_spread(r, stats.ratio_spread(spread, os_))})")
    else:
        lines.append(f"- {what}: not measured")

    if kind.startswith("exclusive"):
        inclusive = KINDS["inclusive" + kind[len("exclusive"):]][0]
        both = [(bests[(inclusive, n, t)][0] / bests[(team, n, t)][0],
                 stats.ratio_spread(bests[(inclusive, n, t)][1], bests[(team, n, t)][1]), n, t)
                for n, t in points if (inclusive, n, t) in bests and in_goal_grid(n, t, goal_ts)]
        what = f"within {100 - EXCLUSIVE_GOAL * 100:.0f} % of the inclusive scan at every point"
        if both:
            r, rs, n, t = min(both, key=lambda x: x[0])
            lines.append(f"- {what}: {mark(r >= EXCLUSIVE_GOAL)} (worst {with_spread(r, rs)} "
                         f"x the inclusive scan's speed at N = {n}, T = {t})")
        else:
            lines.append(f"- {what}: not measured")
    lines.append("")
    return lines


def beside_points(documents, pattern=BESIDE_RE, keys=BESIDE_KEYS):
    """{point: (rounds, {counter: value})} of a call-by-call family in the
    documents (BM_CopyBesideTeam's (N, T) by default; the point is the
    pattern's groups as integers): each counter the median over the
    repetitions that carry every one of keys, rounds their iterations
    summed."""
    runs = {}
    for data in documents:
        for b in data.get("benchmarks", []):
            m = pattern.match(str(b.get("run_name", b.get("name", ""))))
            if not m or b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            if all(suite_json.positive(b.get(k)) for k in (*keys, "iterations")):
                runs.setdefault(tuple(int(g) for g in m.groups()), []).append(b)
    return {key: (sum(b["iterations"] for b in bs), {k: stats.median([b[k] for b in bs]) for k in keys})
            for key, bs in runs.items()}


def beside_lines(points):
    """The table of the copy limit beside the team and the goals it settles."""
    if not points:
        return []
    lines = ["## i64 beside the copy limit, call by call (BM_CopyBesideTeam)", "",
             "Each round a copy, an inclusive and an exclusive call; each ratio a time ÷ a "
             "time (1: level; below 1: the divisor is slower), from the fastest call of each "
             "and, in brackets, the median of the rounds' own ratios.", "",
             "| N | T | rounds | " + " | ".join(f"{a} ÷ {b}" for _, a, b in BESIDE_RATIOS) + " |",
             "| ---: | ---: | ---: |" + " ---: |" * len(BESIDE_RATIOS)]
    for (n, t), (rounds, c) in sorted(points.items()):
        lines.append(f"| {n} | {t} | {rounds} | " + " | ".join(
            f"{c[k]:.3f} ({c[k + '_median']:.3f})" for k, _, _ in BESIDE_RATIOS) + " |")
    lines.append("")
    copies = [(c[k + "_median"], kind, t)
              for (n, t), (_, c) in points.items() if n == COPY_SIZE
              for k, over, kind in BESIDE_RATIOS if over == "copy"]
    what = f">= {COPY_GOAL} x the copy limit at N = {COPY_SIZE}, call by call (rounds' medians)"
    if copies:
        r, kind, t = min(copies)
        lines.append(f"- {what}: {mark(r >= COPY_GOAL)} (worst {r:.3f}, {kind} at T = {t})")
    else:
        lines.append(f"- {what}: not measured")
    k = next(k for k, a, b in BESIDE_RATIOS if (a, b) == ("inclusive", "exclusive")) + "_median"
    r, n, t = min((c[k], n, t) for (n, t), (_, c) in points.items())
    lines.append(f"- exclusive within {100 - EXCLUSIVE_GOAL * 100:.0f} % of inclusive, call by "
                 f"call (rounds' medians): {mark(r >= EXCLUSIVE_GOAL)} (worst {r:.3f} x the "
                 f"inclusive scan's speed at N = {n}, T = {t})")
    few = min((rounds, n, t) for (n, t), (rounds, _) in points.items())
    if few[0] < stats.BEST_OF:
        lines.append(f"- as few as {few[0]} rounds (N = {few[1]}, T = {few[2]}): a longer "
                     f"--benchmark_min_time gives more")
    lines.append("")
    return lines


def exclusive_beside_lines(points, context):
    """The table of BM_ExclusiveBesideInclusive and the exclusive goal over
    the goals' grid from its rounds' medians."""
    if not points:
        return []
    k, median = EXCLUSIVE_BESIDE_KEYS
    lines = ["## exclusive beside inclusive, call by call (BM_ExclusiveBesideInclusive)", "",
             "Each round an inclusive and an exclusive call on one team, in turn first; "
             "inclusive ÷ exclusive time (1: level; below 1: the exclusive scan is slower) "
             "from the fastest call of each and, in brackets, the median of the rounds' own "
             "ratios.", "",
             "| kind | N | T | rounds | inclusive ÷ exclusive |",
             "| --- | ---: | ---: | ---: | ---: |"]
    for (n, t, kind), (rounds, c) in sorted(points.items(), key=lambda p: (p[0][2], p[0][0], p[0][1])):
        name = EXCLUSIVE_BESIDE_KINDS.get(kind, str(kind))
        lines.append(f"| {name} | {n} | {t} | {rounds} | {c[k]:.3f} ({c[median]:.3f}) |")
    lines.append("")
    goal_ts = sorted({1, 4, all_workers({(n, t) for n, t, _ in points}, context)})
    inside = [(c[median], n, t, kind) for (n, t, kind), (_, c) in points.items()
              if in_goal_grid(n, t, goal_ts)]
    what = (f"exclusive within {100 - EXCLUSIVE_GOAL * 100:.0f} % of inclusive at every point of "
            f"N {GOAL_SIZES[0]}-{GOAL_SIZES[1]} x T {', '.join(map(str, goal_ts))}, call by call "
            f"(rounds' medians)")
    if inside:
        r, n, t, kind = min(inside)
        lines.append(f"- {what}: {mark(r >= EXCLUSIVE_GOAL)} (worst {r:.3f}, "
                     f"{EXCLUSIVE_BESIDE_KINDS.get(kind, kind)} at N = {n}, T = {t}; "
                     f"{len(inside)} points)")
    else:
        lines.append(f"- {what}: not measured")
    lines.append("")
    return lines


def as_bests(times):
    """suite_json.suite_bests' form of plain seconds (one run each, spread
    not known); bests pass as they are."""
    return {k: v if isinstance(v, tuple) else (v, None, 1) for k, v in times.items()}


def report(bests, context=None):
    """The lines to print, from suite_json.suite_bests (or plain seconds a
    point); raises Failure when no team family ran."""
    lines = []
    for kind in KINDS:
        lines += kind_report(kind, as_bests(bests), context or {})
    if not lines:
        raise Failure(1, "no team family (" + ", ".join(k[0] for k in KINDS.values()) +
                      ") in the files")
    return lines


def goal_lines(bests, context=None):
    """Each kind's goals, a line each beginning with the kind."""
    kind, lines = None, []
    for line in report(bests, context):
        if line.endswith(" goals:"):
            kind = line[:-len(" goals:")]
        elif line.startswith("- ") and kind is not None:
            lines.append(f"{kind}: {line[2:]}")
    return lines


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0].startswith("-"):
        print("team_goals: usage: team_goals.py FILE.json...", file=sys.stderr)
        return 2
    try:
        documents = [suite_json.read(p) for p in argv]
        context, bests = suite_json.bests_of(documents)
        beside = beside_lines(beside_points(documents))
        beside += exclusive_beside_lines(
            beside_points(documents, EXCLUSIVE_BESIDE_RE, EXCLUSIVE_BESIDE_KEYS), context)
        try:
            lines = report(bests, context)
        except Failure:
            if not beside:
                raise
            lines = []  # the call-by-call family alone
        lines += beside
        if len(argv) > 1:
            print(f"team_goals: note: {len(argv)} files, so as many processes: the goals "
                  f"compare the methods in one process, interleaved", file=sys.stderr)
        fewest = min((r for _, _, r in bests.values()), default=stats.BEST_OF)
        if fewest < stats.BEST_OF:
            print(f"team_goals: warning: as few as {fewest} repetition(s) at a point: the best "
                  f"of fewer than {stats.BEST_OF} is no limit on a shared machine",
                  file=sys.stderr)
        print("\n".join(lines).rstrip())
        # how busy others kept the machine while each file was measured
        for path, data in zip(argv, documents):
            value = busy.of_suite(suite_json.suite_times([data])[0])
            print(f"# {path}: {busy.FIELD} {value if value is not None else 'not recorded'}")
            busy.warn(value, path, "team_goals")
    except suite_json.SuiteError as e:
        print(f"team_goals: {e}", file=sys.stderr)
        return 2
    except Failure as e:
        print(f"team_goals: {e.message}", file=sys.stderr)
        return e.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
