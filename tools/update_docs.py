#!/usr/bin/env python3
"""The pages' figures from the committed data: rewrites, in place, the
generated regions of README.md and docs/*.md; with --check changes nothing
and fails when a region differs from what the data give.

    python3 tools/update_docs.py            # rewrite the regions
    python3 tools/update_docs.py --check    # status 1 and a line per stale region

--root DIR reads the pages and data of another tree (default: the
repository this tool is in).

A region is one of two kinds, both invisible when the Markdown is rendered.
A block, its markers on lines of their own; the tool writes what lies
between them, the generated text between two blank lines:

    <!-- begin: NAME ARGS... -->
    <!-- end: NAME -->

An inline figure in prose; the tool writes VALUE:

    <!--=NAME ARGS...-->VALUE<!--/-->

ARGS are words separated by white space, with no quoting: no argument holds
a space, and none may hold "--", which would end the HTML comment. FILES are
paths relative to the repository root, globs allowed; a suite figure without
FILES reads docs/bench/bench-*.json. N is an element count (100000 or 1e5)
or max, the largest N above 0 in the files; T a thread count or all, the
CPUs the suite could use as bench_plots takes them. Markers inside code
(fences, `spans`, indented blocks) are text, not regions.

Blocks:
  suite-table [FILES...]        bench_plots' table of the merged suite files
  suite-goals FILE              bench_plots' goal lines of FILE
  stream-stores FILE            BM_StreamStores, streaming off and on: N, N as a
                                multiple of the context's stream_min_elements, T,
                                µs per call off and on, on ÷ off
  sweep-table FILE              the table tools/sweep.py writes into sweep.md, from
                                the sweep.json beside it
  mpi-goals FILE                the lines of a tools/mpi_goals.py output, as code
  listing FILE                  the lines of a committed text file, as code
  measured FILES...             a line per commit and day the files record
                                (a suite JSON's context, a sweep.json's machine, a
                                text file's first lines), or that they record none
  pictures FOLDER               every .png in FOLDER's subfolders, each an image
                                linked relative to FOLDER (for a page in it)
  compare A B [NAME_A NAME_B]   tools/compare.py's table of two results (files or
                                folders); what it leaves out listed below (two
                                sweeps of different models: the sweep, named)
  headlines                     each machine of record from its newest data set
                                (what it is, where, commit, day, the CPUs other
                                processes kept busy, the summary's lines)
  data-sets                     a row per data set: its machine, when, and
                                whether it is its machine's newest
  team-goals FILES...           tools/team_goals.py's lines beside its tables
  summary GOALS SWEEP [FILES...]  headline figures: the scan at the largest N of
                                GOALS on all cores against the memory limit and
                                oneTBB (and the single-pass scan's rate there
                                against the copy limit, where GOALS has it), the
                                thread floor of FILES at 1 and all cores, what
                                the sweep of the two-pass scan shows (a sweep of
                                the prediction: predicted/measured of each design
                                with the terms its rows add, the breakdown read
                                from the phases apart, the CPUs other processes
                                kept busy; an older one: each model it records)

Inline figures:
  rate FAMILY N T [FILES...]    10^9 elements per second
  us FAMILY N T [FILES...]      µs per call
  run-us NAME [FILES...]        µs per call of a benchmark by its run name, for
                                those outside the N/T families
                                (BM_KernelSum/N:100000/kernel:2)
  us-gap FAMILY_A FAMILY_B N T [FILES...]  µs per call of A less those of B
  ratio FAMILY_A FAMILY_B N T [FILES...]   elements per second of A ÷ of B
                                (the time of B ÷ the time of A, so N = 0 reads)
  cv-summary [FILES...]         the median coefficient of variation of the
                                repetitions, the share above 20 %, the worst
  count [FILES...]              the benchmarks in the files
  context KEY FILES...          a value of the suite files' context
  sweep COLUMN ELEMENTS THREADS [RANKS] [SCAN] FILE  one cell of a sweep.json:
                                the row of those elements (the total, not per
                                rank), threads and ranks, and of the design SCAN
                                (two-pass or chained) where the sweep has both
  sweep-range COLUMN FILE       smallest–largest of a column over the rows;
                                model:NAME for a model of tools/compare.py
                                (predicted, floor+memory, breakdown)
  sweep-fit WHICH FILE          root mean square of log(model ÷ measured) over
                                the rows; WHICH: model (an older sweep's sum of
                                the parts), predicted (the prediction from terms
                                measured apart), breakdown (read from the calls'
                                phases, over the rows that have it) or larger
                                (the larger of floor and memory alone)
  measured FILES...             the commit and day the files record ("no commit
                                recorded" where they do not), one for all
  machine [FILES...]            the CPUs and caches of the suite files' context
  mpi WHAT N RANKS THREADS FILE  a figure of a mpi_goals output: ratio, rate or
                                single-rate (prefixsum_mpi's or prefixsum's 10^9
                                elements per second), us or single-us (µs per
                                call, N = 0)

Sweep columns are those of sweep.json's rows, and traffic: the bytes an
element of the row's model (24 for the two-pass scan, 16 for the single-pass
one) times the elements per second. Every number is formatted in one
place, below: 10^9 elements per second with 3 decimals, µs with 1 (every
*_call_s), ratios with 3 (*_over_measured, *_efficiency), seconds with 6
(as sweep.md), GB/s with 1, CPUs busy with 2, percentages whole.

A data set is the first machine's files (docs/bench/, docs/sweep/,
docs/mpi/) or a folder of docs/machines/. Its machine is what its files
record: the CPU (cpu_model_name, cpu_family, cpu_model, cpu_stepping), the
data caches' sizes and the CPU count of the suite's context (or a sweep's
cpu_facts); two data sets are of one machine when their caches and CPU
count agree and no CPU field both record differs; the newest is the one
whose files record the latest date. A region of README.md or docs/*.md
that reads a data set of which its machine has a newer one is a problem
naming both (docs/machines/ keeps the record of every data set).

--check also checks that every relative link and image of the pages resolves
to a file of the repository and that every picture (.png) committed under
docs/ is shown by some page. Status 0: all current; 1: a stale region or a
problem, one line each on standard error ("page:line: what"); 2: a bad
option. Without --check problems are reported the same way and the regions
that read are rewritten. A region reads files inside the repository only
(symbolic links resolved, nothing in .git). The pages are README.md,
docs/*.md, docs/machines/*.md and each machine's docs/machines/*/README.md.
"""

import argparse
import bisect
import glob
import math
import os
import re
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import bench_plots  # noqa: E402
import compare  # noqa: E402
import team_goals  # noqa: E402
from prefixsum_tools import (busy, contract, files, model, scaling, stats,  # noqa: E402
                            suite_json)
from prefixsum_tools.failure import Failure, OptionParser  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
PAGES = ("README.md", "docs/*.md", "docs/machines/*.md", "docs/machines/*/README.md")
PICTURES_UNDER = "docs"
SUITE_FILES = ["docs/bench/bench-*.json"]
SCAN = "BM_ParallelPrefixSumPth"
CHAINED = "BM_ChainedPrefixSum"
SCAN_DESIGNS = ("two-pass", "chained")


class RegionError(Exception):
    """A region whose generator or arguments do not read."""


# -- numbers, formatted here only

def fmt_rate(elements_per_s):
    return f"{elements_per_s / 1e9:.3f}"


def fmt_rate_recorded(elements_per_s):
    """A rate that was recorded with 3 significant digits (mpi_goals)."""
    return f"{elements_per_s / 1e9:.3g}"


def fmt_us(seconds):
    return f"{seconds * 1e6:.1f}"


def fmt_ratio(x):
    return f"{x:.3f}"


def fmt_seconds(seconds):
    return f"{seconds:.6f}"


def fmt_gbps(bytes_per_s):
    return f"{bytes_per_s / 1e9:.1f}"


def fmt_percent(share):
    return f"{share * 100:.0f} %"


def fmt_multiple(x):
    return f"{x:g}"


def fmt_count(n):
    return str(n)


def fmt_range(low, high):
    return f"{low}–{high}"


# -- the data files, each read once

def need(args, least, usage, most=None):
    if len(args) < least or (most is not None and len(args) > most):
        raise RegionError(f"takes {usage}")
    return args


def count_arg(text, what):
    if re.fullmatch(r"[0-9]+", text):
        return int(text)
    m = re.fullmatch(r"([0-9]+)e([0-9]+)", text)
    if m:
        return int(m.group(1)) * 10 ** int(m.group(2))
    raise RegionError(f"{what} {text!r} is not a count (100000 or 1e5)")


class Suite:
    """The merged suite files of one list of patterns."""

    def __init__(self, documents, patterns):
        self.patterns = list(patterns)
        self.label = " ".join(patterns)
        self.context, self.times, self.cvs = suite_json.suite_times(documents)
        self.runs, self.run_cvs = suite_json.run_times(documents)
        self.sizes, self.threads, self.tmax = bench_plots.grid(self.context, self.times) \
            if self.times else ([], [], None)

    def point(self, n_text, t_text):
        if n_text == "max":
            if not self.sizes:
                raise RegionError(f"no N above 0 in {self.label}")
            n = max(self.sizes)
        else:
            n = count_arg(n_text, "N")
        if t_text == "all":
            if self.tmax is None:
                raise RegionError(f"no thread counts in {self.label}")
            return n, self.tmax
        return n, count_arg(t_text, "T")

    def seconds(self, family, n, t):
        s = self.times.get((family, n, t))
        if s is None:
            raise RegionError(f"no {family} at N = {bench_plots.sci(n)}, T = {t} in {self.label}")
        return s


class Sweep:
    """A sweep.json of tools/sweep.py."""

    def __init__(self, data, label):
        self.label = label
        self.data = data
        self.rows = data["rows"]
        machine = data.get("machine", {})
        arguments = machine.get("arguments", {})
        self.distributed = any(r.get("distributed") for r in self.rows)
        self.with_model = bool(arguments.get("model"))
        # older files record --weak only in the command (argparse takes a prefix too)
        self.weak = bool(arguments.get("weak", any(
            a.startswith("--w") and "--weak".startswith(a) for a in machine.get("command", []))))

    def column(self, row, column):
        if column == "traffic":
            value = row.get("throughput_elements_per_s", "")
            return bytes_per_element(row) * value if value != "" else ""
        if column not in row:
            newer = NEWER_COLUMNS.get(column)
            hint = f" (a sweep of the prediction: {newer})" if newer and \
                any("predicted_call_s" in r for r in self.rows) else ""
            raise RegionError(f"{self.label} has no column {column}{hint}")
        return row[column]

    def row(self, elements, threads, ranks, scan=None):
        rows = [r for r in self.rows if r.get("elements") == elements and
                r.get("threads") == threads and (ranks is None or r.get("ranks") == ranks) and
                (scan is None or design(r) == scan)]
        where = f"elements = {elements}, threads = {threads}" + \
            (f", ranks = {ranks}" if ranks is not None else "") + \
            (f", scan = {scan}" if scan is not None else "")
        if not rows:
            raise RegionError(f"no row of {where} in {self.label}")
        if len(rows) > 1:
            scans = len({design(r) for r in rows}) > 1
            raise RegionError(f"{len(rows)} rows of {where} in {self.label}: give "
                              f"{'SCAN' if scans else 'RANKS'}")
        return rows[0]


# what a sweep of the prediction holds in place of the older model's columns
NEWER_COLUMNS = {
    "model_call_s": "predicted_call_s, and the breakdown read from the phases in "
                    "breakdown_call_s",
    "model_efficiency": "predicted_over_measured, and the breakdown read from the phases in "
                        "breakdown_over_measured",
    "floor_memory_efficiency": "predicted_over_measured",
}


def design(row):
    """The scan of a sweep's row: the default where the row names none."""
    return row.get("scan", "two-pass")


def bytes_per_element(row):
    """The traffic per element of the row's model: the single-pass scan's
    above its cut-over, where its model is the copy's."""
    return model.row_bytes_per_element(row)


MPI_LINE = re.compile(r"^N = ([0-9]+), ([0-9]+) ranks? x ([0-9]+) threads?: (\S+) "
                      r"(elements/s|us per call), prefixsum (?:T = |0 )[0-9]+: (\S+) "
                      r"(?:elements/s|us per call), ratio (\S+)$")


class MpiGoals:
    """The lines of a tools/mpi_goals.py output and its figures."""

    def __init__(self, text, label):
        self.label = label
        self.lines = text.splitlines()
        self.figures = {}
        for number, line in enumerate(self.lines, 1):
            if line.startswith(("# ", "cores ")) or not line.strip():
                continue
            m = MPI_LINE.match(line)
            try:
                if m is None:
                    raise ValueError
                values = [float(m.group(k)) for k in (4, 6, 7)]
            except ValueError:
                raise RegionError(f"{label}:{number} is not a line of tools/mpi_goals.py") from None
            key = tuple(int(m.group(k)) for k in (1, 2, 3))
            self.figures[key] = (m.group(5) == "elements/s", *values)
        if not self.figures:
            raise RegionError(f"{label} has no result lines of tools/mpi_goals.py")


class Data:
    """The committed files that the regions read, under one root."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.read = {}
        self.used = []  # the files the region being generated read

    def inside(self, pattern, path):
        """path, refused where it (its links resolved) lies outside the
        repository or in its .git: a page shows the repository's files only."""
        real = os.path.realpath(path)
        if os.path.commonpath([self.root, real]) != self.root:
            raise RegionError(f"{pattern} is outside the repository"
                              + (" (through a symbolic link)" if os.path.commonpath(
                                  [self.root, os.path.abspath(path)]) == self.root else ""))
        if ".git" in os.path.relpath(real, self.root).split(os.sep):
            raise RegionError(f"{pattern} is in the repository's .git, not its files")
        return path

    def paths(self, patterns):
        found = []
        for pattern in patterns:
            if os.path.isabs(pattern):
                raise RegionError(f"{pattern} is not relative to the repository root")
            matches = sorted(glob.glob(os.path.join(self.root, pattern)))
            if not matches:
                raise RegionError(f"{pattern} matches no file")
            found += [self.inside(pattern, m) for m in matches if m not in found]
        self.used += [m for m in found if m not in self.used]
        return found

    def once(self, key, read):
        if key not in self.read:
            self.read[key] = read()
        return self.read[key]

    def relative(self, text):
        return text.replace(self.root + os.sep, "")

    def suite(self, patterns):
        patterns = list(patterns) or SUITE_FILES
        paths = tuple(self.paths(patterns))

        def read():
            try:
                documents = [suite_json.read(p) for p in paths]
            except suite_json.SuiteError as e:
                raise RegionError(self.relative(str(e))) from None
            return Suite(documents, patterns)
        return self.once(("suite", paths), read)

    def one(self, pattern):
        paths = self.paths([pattern])
        if len(paths) > 1:
            raise RegionError(f"{pattern} matches {len(paths)} files, not one")
        return paths[0]

    def text(self, pattern):
        path = self.one(pattern)
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise RegionError(f"cannot read {pattern}: {getattr(e, 'strerror', None) or e}") \
                from None

    def sweep(self, pattern):
        def read():
            try:
                return Sweep(files.parse_sweep(self.text(pattern), pattern), pattern)
            except files.SweepError as e:
                raise RegionError(str(e)) from None
        return self.once(("sweep", self.one(pattern)), read)

    def recorded(self, path):
        """(commit, date, where the file records them) of a data file: a
        suite JSON's context, a sweep.json's machine, a text file's first
        lines (tools/mpi_goals.py's "# host ..., git_commit ..." line, a
        script's "# DATE host ..." line); None for what it does not record."""
        def read():
            text = self.text(os.path.relpath(path, self.root))
            if path.endswith(".json"):
                try:
                    return (*suite_json.recorded(suite_json.parse(text, path)), "the suite's JSON context")
                except suite_json.SuiteError:
                    pass
                try:
                    sweep = files.parse_sweep(text, path)
                    return (*files.recorded(sweep), "sweep.json's machine record" +
                            (", a sweep interrupted" if files.interrupted(sweep) else ""))
                except files.SweepError:
                    raise RegionError(f"{self.relative(path)} is neither the suite's JSON nor a "
                                      f"sweep.json") from None
            head = "\n".join(line for line in text.splitlines()[:3] if line.startswith("# "))
            commit = re.search(r"\bgit_commit ([^\s,]+)", head)
            date = re.match(r"# ([0-9]{4}-[0-9]{2}-[0-9]{2})T", head)
            return (commit and commit.group(1), date and date.group(1), "the file's first lines")
        return self.once(("recorded", path), read)

    def mpi(self, pattern):
        return self.once(("mpi", self.one(pattern)), lambda: MpiGoals(self.text(pattern), pattern))


# -- the machines of record: a data set per folder, a machine per CPU and caches

FIRST_SET = "docs"  # the first machine's files: docs/bench/, docs/sweep/, docs/mpi/
FIRST_FOLDERS = ("docs/bench", "docs/sweep", "docs/mpi")
MACHINES = "docs/machines"
# what names the CPU; a field one data set does not record tells nothing
CPU_KEYS = ("cpu_model_name", "cpu_family", "cpu_model", "cpu_stepping")
# the pages that say what each machine does now are README.md and docs/*.md;
# docs/machines/ keeps the record of every data set


def set_of(rel):
    """The data set a file (relative to the root) belongs to, or None."""
    parts = rel.split("/")
    if rel.startswith(MACHINES + "/") and len(parts) > 3:
        return "/".join(parts[:3])
    if any(rel.startswith(f + "/") for f in FIRST_FOLDERS):
        return FIRST_SET
    return None


class DataSet:
    """One machine's files at one commit: what CPU and caches they record,
    their commit(s) and their newest date."""

    def __init__(self, data, name):
        self.name = name
        folders = FIRST_FOLDERS if name == FIRST_SET else (name,)
        self.files = sorted(p for f in folders
                            for p in glob.glob(os.path.join(data.root, f, "**", "*"),
                                               recursive=True) if os.path.isfile(p))
        self.cpu, self.caches, self.cpus, self.busy_seen = {}, None, None, []
        self.records = []  # (path, commit, date) of each file that records them
        for path in self.files:
            if not path.endswith(".json"):
                continue
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except (OSError, UnicodeDecodeError):
                continue
            try:
                doc = suite_json.parse(text, path)
                context = doc.get("context", {})
                self.learn(context, context.get("caches"), context.get("num_cpus"))
                self.busy_seen.append(context.get("other_cpus_busy"))
                commit, date = suite_json.recorded(doc)
            except suite_json.SuiteError:
                try:
                    sweep = files.parse_sweep(text, path)
                except files.SweepError:
                    continue
                machine = sweep.get("machine", {}) if isinstance(sweep.get("machine"), dict) else {}
                facts = machine.get("cpu_facts") if isinstance(machine.get("cpu_facts"), dict) else {}
                self.learn(dict({"cpu_model_name": machine.get("cpu")}, **facts), None,
                           machine.get("cpus_online"))
                self.busy_seen += [machine.get("other_cpus_busy")] + \
                    [r.get("other_cpus_busy") for r in sweep["rows"] if isinstance(r, dict)]
                commit, date = files.recorded(sweep)
            self.records.append((path, commit if isinstance(commit, str) and commit else None,
                                 date if isinstance(date, str) and day_of(date) else None))
        dates = [d for _, _, d in self.records if d]
        self.date = max(dates) if dates else None

    def learn(self, facts, caches, cpus):
        for k in CPU_KEYS:
            v = facts.get(k)
            if isinstance(v, (str, int)) and str(v) not in ("", "unknown"):
                self.cpu.setdefault(k, str(v))
        if self.caches is None and isinstance(caches, list):
            sizes = tuple(sorted((c["level"], c["type"], c["size"]) for c in caches
                                 if isinstance(c, dict) and c.get("type") in ("Data", "Unified")
                                 and all(isinstance(c.get(k), int) for k in ("level", "size"))))
            self.caches = sizes or None
        if self.caches is None and all(str(facts.get(f"{k}_cache_bytes", "")).isdigit()
                                       for k in ("l1d", "l2", "l3")):
            self.caches = tuple((level, kind, int(facts[f"{k}_cache_bytes"])) for level, kind, k in
                                ((1, "Data", "l1d"), (2, "Unified", "l2"), (3, "Unified", "l3")))
        if self.cpus is None and str(cpus or "").isdigit():
            self.cpus = int(cpus)

    def busy(self):
        found = [b for b in map(compare.busy_of, self.busy_seen) if b is not None]
        return max(found) if found else None

    def headline_files(self, data):
        """(goals patterns, floor patterns, sweep.json) of the set, relative to
        the root, None for each it lacks: the goals run where there is one,
        else the grid; the floors of the grid where it has them."""
        bench = "docs/bench" if self.name == FIRST_SET else f"{self.name}/bench"
        sweep = "docs/sweep/sweep.json" if self.name == FIRST_SET else f"{self.name}/sweep/sweep.json"
        grid = f"{bench}/bench-*.json"
        have = lambda pattern: glob.glob(os.path.join(data.root, pattern))  # noqa: E731
        goals = [f"{bench}/goals.json"] if have(f"{bench}/goals.json") else \
            [grid] if have(grid) else None
        floors = None
        if have(grid) and ("BM_ThreadFloor", 0, 1) in data.suite([grid]).times:
            floors = [grid]
        return goals, floors, sweep if have(sweep) else None

    def same_machine(self, other):
        """The same CPU (every field both record agrees), caches and CPU count."""
        if self.caches is None or self.cpus is None:
            return False
        return (self.caches, self.cpus) == (other.caches, other.cpus) and \
            all(self.cpu[k] == other.cpu[k] for k in CPU_KEYS if k in self.cpu and k in other.cpu)

    def when(self, paths=None):
        """The commits and days its files (or those of paths) record."""
        chosen = [(c, d) for p, c, d in self.records if paths is None or p in paths]
        commits = sorted({c for c, _ in chosen if c})
        days = sorted({day_of(d) for _, d in chosen if d})
        return f"{'commit ' + ', '.join(commits) if commits else 'no commit recorded'}" + \
            (f" on {fmt_range(days[0], days[-1]) if len(days) > 1 else days[0]}" if days
             else ", no date recorded")

    def describe(self):
        cpu = self.cpu.get("cpu_model_name", "CPU name not recorded")
        if "cpu_family" in self.cpu:
            cpu += f", family {self.cpu['cpu_family']} model {self.cpu.get('cpu_model', '?')}" + \
                (f" stepping {self.cpu['cpu_stepping']}" if "cpu_stepping" in self.cpu else "")
        else:
            cpu += ", family not recorded"
        caches = ", ".join(f"L{level}{'d' if kind == 'Data' else ''} {kib(int(size))}"
                           for level, kind, size in self.caches or ())
        cpus = f"{self.cpus} CPUs" if self.cpus is not None else "CPU count not recorded"
        return f"{cpu}; {cpus}; {caches or 'caches not recorded'}"


def data_sets(data):
    """{name: DataSet} of the tree: the first machine's and each folder of
    docs/machines/."""
    def read():
        names = [FIRST_SET] if any(os.path.isdir(os.path.join(data.root, f))
                                   for f in FIRST_FOLDERS) else []
        names += sorted(os.path.relpath(p, data.root)
                        for p in glob.glob(os.path.join(data.root, MACHINES, "*"))
                        if os.path.isdir(p))
        return {n: DataSet(data, n) for n in names}
    return data.once(("data sets",), read)


def newer_of(data, name):
    """The data set of the same machine newer than name's, or None."""
    mine = data_sets(data)[name]
    newer = [d for d in data_sets(data).values() if d.name != name and d.same_machine(mine)
             and d.date and (mine.date is None or d.date > mine.date)]
    return max(newer, key=lambda d: d.date) if newer else None


def machines_newest(data):
    """The newest data set of each machine, the first machine's first, and
    the older sets of each."""
    groups = []
    for d in data_sets(data).values():
        group = next((g for g in groups if g[0].same_machine(d)), None)
        if group is None:
            groups.append([d])
        else:
            group.append(d)
    out = []
    for g in groups:
        newest = max(g, key=lambda d: d.date or "")
        out.append((newest, [d for d in g if d is not newest]))
    return out


def older_shown(data, rel, used):
    """Lines for each data set the region read of which the same machine
    has newer data, on a page that says what the machines do now."""
    if not (rel == "README.md" or (rel.startswith("docs/") and rel.count("/") == 1)):
        return []
    lines = []
    for name in dict.fromkeys(set_of(data.relative(p)) for p in used):
        if name is None or name not in data_sets(data):
            continue
        newer = newer_of(data, name)
        if newer:
            old = data_sets(data)[name]
            lines.append(f"shows {old.name} ({old.when()}), older than {newer.name} "
                         f"({newer.when()}) of the same machine ({newer.describe()}): read the "
                         f"newest")
    return lines


# -- inline figures: (data, args) -> the value's text

def suite_figure(data, args, families, usage):
    need(args, families + 2, usage)
    suite = data.suite(args[families + 2:])
    n, t = suite.point(args[families], args[families + 1])
    return suite, args[:families], n, t


def fig_rate(data, args):
    suite, (fam,), n, t = suite_figure(data, args, 1, "FAMILY N T [FILES...]")
    if n == 0:
        raise RegionError("N = 0 has no rate (us gives its time)")
    return fmt_rate(n / suite.seconds(fam, n, t))


def fig_us(data, args):
    suite, (fam,), n, t = suite_figure(data, args, 1, "FAMILY N T [FILES...]")
    return fmt_us(suite.seconds(fam, n, t))


def fig_run_us(data, args):
    name, *patterns = need(args, 1, "NAME [FILES...]")
    suite = data.suite(patterns)
    if name not in suite.runs:
        raise RegionError(f"no benchmark {name} in {suite.label}")
    return fmt_us(suite.runs[name])


def fig_us_gap(data, args):
    suite, (a, b), n, t = suite_figure(data, args, 2, "FAMILY_A FAMILY_B N T [FILES...]")
    return fmt_us(suite.seconds(a, n, t) - suite.seconds(b, n, t))


def fig_ratio(data, args):
    suite, (a, b), n, t = suite_figure(data, args, 2, "FAMILY_A FAMILY_B N T [FILES...]")
    return fmt_ratio(suite.seconds(b, n, t) / suite.seconds(a, n, t))


def fig_cv_summary(data, args):
    suite = data.suite(args)
    cvs = list(suite.run_cvs.values())
    if not cvs:
        raise RegionError(f"no repetitions in {suite.label} (no coefficients of variation)")
    above = sum(cv > bench_plots.NOISY_CV for cv in cvs) / len(cvs)
    return (f"a median of {fmt_percent(stats.median(cvs))}, with {fmt_percent(above)} of them "
            f"above {fmt_percent(bench_plots.NOISY_CV)} and the worst at {fmt_percent(max(cvs))}")


def fig_count(data, args):
    return fmt_count(len(data.suite(args).runs))


def fig_context(data, args):
    key, *patterns = need(args, 2, "KEY FILES...")
    suite = data.suite(patterns)
    value = suite.context.get(key)
    if value is None:
        raise RegionError(f"the context of {suite.label} has no {key}")
    if isinstance(value, (list, dict)):
        raise RegionError(f"{key} in the context of {suite.label} is not one value")
    return str(value)


SWEEP_FORMATS = {
    "median_s": fmt_seconds, "min_s": fmt_seconds, "max_s": fmt_seconds,
    "call_s": fmt_us, "floor_call_s": fmt_us, "memory_call_s": fmt_us, "model_call_s": fmt_us,
    "exchange_call_s": fmt_us, "communication_call_s": fmt_us,
    "throughput_elements_per_s": fmt_rate, "bandwidth_bytes_per_s": fmt_gbps,
    "traffic": fmt_gbps, "speedup": fmt_ratio, "efficiency": fmt_ratio,
    "model_efficiency": fmt_ratio,
}


def fmt_busy(cpus):
    return f"{cpus:.2f}"


def sweep_format(column):
    """The format of a column: the named ones, then by the kind of the name
    (the prediction's and the breakdown's terms are µs a call, their sums
    over the measured ratios), else a count."""
    if column in SWEEP_FORMATS:
        return SWEEP_FORMATS[column]
    if column.endswith("_call_s"):
        return fmt_us
    if column.endswith(("_over_measured", "_efficiency")):
        return fmt_ratio
    if column == busy.FIELD:
        return fmt_busy
    return fmt_count


def sweep_cell(sweep, row, column):
    value = sweep.column(row, column)
    if value == "":
        raise RegionError(f"{column} is empty in {sweep.label} (a sweep without the model?)")
    return value


def fig_sweep(data, args):
    need(args, 4, "COLUMN ELEMENTS THREADS [RANKS] [SCAN] FILE", most=6)
    column, sweep = args[0], data.sweep(args[-1])
    ranks = scan = None
    for word in args[3:-1]:
        if word in SCAN_DESIGNS and scan is None:
            scan = word
        elif ranks is None and scan is None:
            ranks = count_arg(word, "RANKS")
        else:
            raise RegionError("takes COLUMN ELEMENTS THREADS [RANKS] [SCAN] FILE")
    row = sweep.row(count_arg(args[1], "ELEMENTS"), count_arg(args[2], "THREADS"), ranks, scan)
    return sweep_format(column)(sweep_cell(sweep, row, column))


def fig_sweep_range(data, args):
    column, pattern = need(args, 2, "COLUMN FILE", most=2)
    sweep = data.sweep(pattern)
    if column.startswith("model:"):
        # a model by the name compare.py gives it, whichever column holds it
        model = column[len("model:"):]
        if model not in compare.MODELS:
            raise RegionError(f"model:{model}: the models are {', '.join(compare.MODELS)}")
        values = [v for r in sweep.rows if (v := compare.MODELS[model][1](r)) is not None]
        if not values:
            has = [m for m, (_, value_of) in compare.MODELS.items()
                   if any(value_of(r) is not None for r in sweep.rows)]
            raise RegionError(f"no row of {pattern} records model:{model} (its rows record "
                              f"{', '.join(f'model:{m}' for m in has) or 'no model'})")
        column = "model_efficiency"
    else:
        values = [v for r in sweep.rows if (v := sweep.column(r, column)) != ""]
    if not values:
        raise RegionError(f"{column} is empty in every row of {pattern}")
    return fmt_range(*(sweep_format(column)(v) for v in stats.spread(values)))


def fig_sweep_fit(data, args):
    which, pattern = need(args, 2, "WHICH FILE", most=2)
    sweep = data.sweep(pattern)
    parts = {"model": lambda r: sweep_cell(sweep, r, "model_call_s"),
             "predicted": lambda r: sweep_cell(sweep, r, "predicted_call_s"),
             "breakdown": lambda r: sweep_cell(sweep, r, "breakdown_call_s"),
             "larger": lambda r: max(sweep_cell(sweep, r, "floor_call_s"),
                                     sweep_cell(sweep, r, "memory_call_s"))}
    if which not in parts:
        raise RegionError(f"WHICH is one of {', '.join(parts)}, not {which!r}")
    # the breakdown only where the call's phases were printed
    rows = [r for r in sweep.rows if which != "breakdown" or r.get("breakdown_call_s") != ""]
    if not rows:
        raise RegionError(f"breakdown_call_s is empty in every row of {pattern}")
    errors = [math.log(parts[which](r) / sweep_cell(sweep, r, "call_s")) for r in rows]
    return fmt_ratio(math.sqrt(sum(e * e for e in errors) / len(errors)))


def fig_mpi(data, args):
    what, n, ranks, threads, pattern = need(args, 5, "WHAT N RANKS THREADS FILE", most=5)
    goals = data.mpi(pattern)
    key = (count_arg(n, "N"), count_arg(ranks, "RANKS"), count_arg(threads, "THREADS"))
    if key not in goals.figures:
        raise RegionError(f"no line of N = {key[0]}, {key[1]} ranks x {key[2]} threads in {pattern}")
    is_rate, ranks_value, single_value, ratio = goals.figures[key]
    kinds = {"ratio": (None, ratio), "rate": (True, ranks_value),
             "single-rate": (True, single_value), "us": (False, ranks_value),
             "single-us": (False, single_value)}
    if what not in kinds:
        raise RegionError(f"WHAT is one of {', '.join(kinds)}, not {what!r}")
    wants_rate, value = kinds[what]
    if wants_rate is None:
        return fmt_ratio(value)
    if wants_rate != is_rate:
        raise RegionError(f"the line of N = {key[0]} gives "
                          f"{'elements per second' if is_rate else 'µs per call'}")
    return fmt_rate_recorded(value) if is_rate else fmt_us(value * 1e-6)


def fig_measured(data, args):
    need(args, 1, "FILES...")
    found = [data.recorded(p)[:2] for p in data.paths(args)]
    commits = {c for c, _ in found}
    if len(commits) > 1:
        raise RegionError(f"{' '.join(args)} record {len(commits)} commits: the block measured "
                          f"lists them")
    days = sorted({day_of(d) for _, d in found} - {None})
    commit = commits.pop()
    return f"{commit or 'no commit recorded'}, " + \
        (fmt_range(days[0], days[-1]) if len(days) > 1 else days[0] if days else "no date recorded")


def day_of(date):
    return date[:10] if date and re.match(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", date) else None


def kib(size):
    return f"{size // 1048576} MiB" if size % 1048576 == 0 else f"{size // 1024} KiB"


def fig_machine(data, args):
    suite = data.suite(args)
    caches = suite.context.get("caches")
    cpus = suite.context.get("num_cpus")
    if not isinstance(caches, list) or not cpus:
        raise RegionError(f"the context of {suite.label} has no caches or num_cpus")
    parts = []
    for c in sorted((c for c in caches if isinstance(c, dict) and c.get("type") != "Instruction"),
                    key=lambda c: c.get("level", 0)):
        share = c.get("num_sharing", 1)
        parts.append(f"L{c.get('level')}{'d' if c.get('type') == 'Data' else ''} "
                     f"{kib(int(c.get('size', 0)))}"
                     + (" a core" if share == 1 else f" shared by {share}"))
    return f"{cpus} CPUs; " + ", ".join(parts)


FIGURES = {
    "rate": fig_rate, "us": fig_us, "run-us": fig_run_us, "us-gap": fig_us_gap,
    "ratio": fig_ratio, "cv-summary": fig_cv_summary, "count": fig_count,
    "context": fig_context, "sweep": fig_sweep, "sweep-range": fig_sweep_range,
    "sweep-fit": fig_sweep_fit, "mpi": fig_mpi, "measured": fig_measured,
    "machine": fig_machine,
}


def figure(data, name, *args):
    return FIGURES[name](data, list(args))


# -- blocks: (data, args) -> lines, each ending in a newline

def block_suite_table(data, args):
    suite = data.suite(args)
    if not suite.times:
        raise RegionError(f"no results of the suite's N/T families in {suite.label}")
    return bench_plots.table(suite.times, suite.cvs, suite.sizes, suite.threads)


def block_suite_goals(data, args):
    (pattern,) = need(args, 1, "FILE", most=1)
    suite = data.suite([pattern])
    if not suite.times:
        raise RegionError(f"no results of the suite's N/T families in {pattern}")
    return "\n".join(bench_plots.goals(suite.times, suite.sizes, suite.threads, suite.tmax,
                                        suite.cvs, bench_plots.cut_over_of(suite.context))) + "\n"


STREAM_RUN = re.compile(r"^BM_StreamStores/N:([0-9]+)/T:([0-9]+)/stream:([01])/real_time$")


def block_stream_stores(data, args):
    (pattern,) = need(args, 1, "FILE", most=1)
    suite = data.suite([pattern])
    try:
        threshold = int(suite.context["stream_min_elements"])
    except (KeyError, ValueError):
        raise RegionError(f"the context of {pattern} has no stream_min_elements") from None
    runs = {}
    for name, seconds in suite.runs.items():
        if m := STREAM_RUN.match(name):
            runs[(int(m.group(2)), int(m.group(1)), int(m.group(3)))] = seconds
    if not runs:
        raise RegionError(f"no BM_StreamStores in {pattern}")
    lines = ["| N | × threshold | T | off µs | on µs | on ÷ off |",
             "| ---: | ---: | ---: | ---: | ---: | ---: |"]
    for t, n in sorted({(t, n) for t, n, _ in runs}):
        off, on = runs.get((t, n, 0)), runs.get((t, n, 1))
        cells = [fmt_count(n), fmt_multiple(n / threshold), fmt_count(t),
                 fmt_us(off) if off else "", fmt_us(on) if on else "",
                 fmt_ratio(on / off) if off and on else ""]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def block_sweep_table(data, args):
    (pattern,) = need(args, 1, "FILE", most=1)
    sweep = data.sweep(pattern)
    try:
        return files.interrupted_note(sweep.data) + \
            files.markdown(sweep.rows, sweep.distributed, sweep.with_model, sweep.weak)
    except (KeyError, TypeError, ValueError) as e:
        raise RegionError(f"{pattern}: a row that sweep.md cannot show ({e})") from None


def code_block(lines):
    """Lines as an indented code block of Markdown."""
    return "".join(f"    {line}\n" if line.strip() else "\n" for line in lines)


def block_mpi_goals(data, args):
    (pattern,) = need(args, 1, "FILE", most=1)
    return code_block(data.mpi(pattern).lines)


def block_listing(data, args):
    (pattern,) = need(args, 1, "FILE", most=1)
    lines = data.text(pattern).splitlines()
    if not any(line.strip() for line in lines):
        raise RegionError(f"{pattern} is empty")
    return code_block(lines)


def block_measured(data, args):
    """A line per commit and day the files record, naming the files."""
    need(args, 1, "FILES...")
    groups = {}
    for path in data.paths(args):
        commit, date, where = data.recorded(path)
        names, sources = groups.setdefault((commit, day_of(date)), ([], []))
        names.append(f"`{data.relative(path)}`")
        sources += [where] if where not in sources else []
    lines = []
    for (commit, day), (names, sources) in groups.items():
        names, sources = ", ".join(names), ", ".join(sources)
        if commit:
            lines.append(f"- Measured at commit {commit}" + (f" on {day}" if day else "")
                         + f" (from {sources}): {names}.")
        elif day:
            lines.append(f"- Measured on {day} (from {sources}); no commit recorded: {names}.")
        else:
            lines.append(f"- No commit or date recorded in the file{'s' if ', ' in names else ''}: "
                         f"{names}.")
    return "\n".join(lines) + "\n"


def block_compare(data, args):
    """tools/compare.py's Markdown table of two results."""
    a, b, *names = need(args, 2, "A B [NAME_A NAME_B]", most=4)
    if len(names) == 1:
        raise RegionError("takes A B [NAME_A NAME_B]")
    try:
        results = [compare.Results(data.one(p)) for p in (a, b)]
        for r, name in zip(results, names):
            r.label = name
        for r, pattern in zip(results, (a, b)):
            for path in r.suite_files + [r.sweep_file] * bool(r.sweep_file):
                data.used.append(data.inside(pattern, path))
        dropped = []
        # a page keeps the suite's rows of two sweeps of different models, and says so
        found, _ = compare.rows(*results, dropped=dropped, refuse=False)
    except Failure as e:
        raise RegionError(data.relative(e.message)) from None
    if not found:
        raise RegionError(f"{a} and {b} have no figure in common")
    # what only one of them holds, or both hold apart, is said beside the table
    why = "only one of them holds it" if all(": only " in line for line in dropped) else \
        "only one of them holds it or they hold it apart"
    return compare.table(*results, found, markdown=True) + \
        (f"\nLeft out, as {why}:\n\n" + "".join(f"- {line}\n" for line in dropped)
         if dropped else "")


def block_pictures(data, args):
    """An image per .png under FOLDER's subfolders, linked relative to FOLDER,
    headed by its subfolder: a new folder's pictures show without an edit."""
    (folder,) = need(args, 1, "FOLDER", most=1)
    base = data.one(folder)
    if not os.path.isdir(base):
        raise RegionError(f"{folder} is not a folder")
    paths = sorted(glob.glob(os.path.join(base, "*", "**", "*.png"), recursive=True))
    data.used += [data.inside(folder, p) for p in paths]
    found = [os.path.relpath(p, base) for p in paths]
    lines, last = [], None
    for rel in found:
        top = rel.split(os.sep)[0]
        if top != last:
            lines += [f"**{top}**", ""]
            last = top
        lines.append(f"![{rel}]({urllib.parse.quote(rel.replace(os.sep, '/'))})")
        lines.append("")
    if not found:
        raise RegionError(f"no .png under the folders of {folder}")
    return "\n".join(lines).rstrip("\n") + "\n"


def block_summary(data, args):
    goals, sweep_file, *suite_files = need(args, 2, "GOALS SWEEP [FILES...]")
    return "\n".join(summary_lines(data, [goals], sweep_file, suite_files)) + "\n"


def summary_lines(data, goals, sweep_file, floor_files):
    """The headline lines: the scans against their limits at the largest N of
    goals on all cores, the thread floor, the sweep; each part where the
    files have it (goals None: no goals run; sweep_file None: no sweep)."""
    lines = []
    if goals is not None:
        g = data.suite(goals)
        n, t = g.point("max", "all")
        on_goals = (str(n), str(t), *g.patterns)
        where = " ".join(f"`{p}`" for p in g.patterns)

        def against(a, b, want):
            """A ratio and whether it meets its goal (as results.md's goal lines)."""
            if (b, n, t) not in g.times:
                return f"not measured ({b})"
            value = figure(data, "ratio", a, b, *on_goals)
            return f"{value} × (goal {want}: {bench_plots.verdict(float(value), want)})"
        if (SCAN, n, t) in g.times:
            lines.append(
                f"- The scan at N = {bench_plots.sci(n)} on all {t} CPUs: "
                f"{figure(data, 'rate', SCAN, *on_goals)} G elements/s; against the memory limit "
                f"{against(SCAN, 'BM_MemLimit', '>= 0.95')}, against `tbb::parallel_scan` "
                f"{against(SCAN, 'BM_TbbParallelScan', '>= 1.05')} ({where}, one process).")
        if (CHAINED, n, t) in g.times:
            lines.append(
                f"- The single-pass scan there: {figure(data, 'rate', CHAINED, *on_goals)} G "
                f"elements/s; against the copy limit (one read and one write an element) "
                f"{against(CHAINED, 'BM_CopyLimit', '>= 0.95')}, against the two-pass scan "
                f"{against(CHAINED, SCAN, '>= 1.4')}.")
    # a data set of a sweep alone has no suite files to read a floor from
    floors = data.suite(floor_files) if floor_files is not None else None
    if floors and ("BM_ThreadFloor", 0, 1) in floors.times and floors.tmax is not None and \
            ("BM_ThreadFloor", 0, floors.tmax) in floors.times:
        floor = ("BM_ThreadFloor", "0")
        lines.append(
            f"- The thread floor (an empty call): "
            f"{figure(data, 'us', *floor, '1', *floors.patterns)} µs with 1 worker, "
            f"{figure(data, 'us', *floor, 'all', *floors.patterns)} µs with {floors.tmax} "
            f"(`{floors.label}`).")
    if sweep_file is not None:
        lines += sweep_lines(data, sweep_file)
    if not lines:
        raise RegionError("no headline figure in the files")
    return lines


def has_model(row):
    """Whether a sweep row has its model: the prediction (predicted_call_s)
    or, in older files, model_call_s."""
    return any(suite_json.positive(row.get(c)) for c in ("predicted_call_s", "model_call_s"))


def predicts(sweep):
    """Whether the sweep is of the prediction from terms measured apart (its
    rows name predicted_call_s), not of an older model."""
    return any("predicted_call_s" in r for r in sweep.rows)


def sweep_lines(data, sweep_file):
    sweep = data.sweep(sweep_file)
    new = predicts(sweep)
    single = [r for r in sweep.rows if r.get("ranks", 1) == 1 and has_model(r)
              and design(r) == "two-pass"]
    if not single:
        raise RegionError(f"{sweep_file} has no rows with the model")
    most = max(r["threads"] for r in single)
    sizes = sorted({r["elements"] for r in single if r["threads"] == most})
    parts = []
    for elements in (sizes[-1], sizes[0]) if len(sizes) > 1 else sizes:
        row = sweep.row(elements, most, None, "two-pass")
        bound, part = ("floor", "floor_call_s") if row["floor_call_s"] >= row["memory_call_s"] \
            else ("memory", "memory_call_s")
        cell = lambda column: figure(data, "sweep", column, str(elements), str(most),  # noqa: E731
                                     "two-pass", sweep_file)
        # a term larger than the call is no part of it: the model over-predicts there
        over = row[part] > row["call_s"]
        which = "the prediction" if new else "the model"
        parts.append(f"{cell('speedup')} × at {bench_plots.sci(elements)} elements, {bound}-bound "
                     + (f"(the {bound} term alone, {cell(part)} µs, exceeds the call, "
                        f"{cell('call_s')} µs: {which} over-predicts)" if over else
                        f"({cell(part)} of {cell('call_s')} µs a call)"))
    lines = [f"- The sweep, {most} threads against 1 (`{sweep_file}`): " + "; ".join(parts) + "."]
    if new:
        return lines + prediction_lines(sweep)
    models = []
    for name, (label, value_of) in compare.MODELS.items():
        values = [v for r in sweep.rows if (v := value_of(r)) is not None]
        if values:
            low, high = stats.spread(values)
            models.append(f"{MODEL_WORDS[name]} {fmt_range(fmt_ratio(low), fmt_ratio(high))}")
    if models:
        lines.append("- Each model's time ÷ the measured over the sweep's points (1: as the "
                     "model): " + "; ".join(models) + ".")
    return lines


# the prediction's terms as the rows name them (predicted_terms)
TERM_WORDS = {"floor": "floor", "read": "read pass", "copy": "copy limit",
              "first_touch": "first touch", "fresh": "fresh workers", "kernel": "kernel",
              "exchange": "exchange"}


def prediction_lines(sweep):
    """A sweep of the prediction: predicted ÷ measured of each design with
    the terms its rows add, the breakdown apart, and how busy the machine
    was where the rows record it."""
    lines, ranges = [], []
    designs = list(dict.fromkeys(design(r) for r in sweep.rows))
    for scan in designs:
        rows = [r for r in sweep.rows if design(r) == scan]
        by_terms = {}
        for r in rows:
            value = compare.MODELS["predicted"][1](r)
            if value is not None:
                by_terms.setdefault(tuple(r.get("predicted_terms") or ()), []).append(value)
        for terms, values in by_terms.items():
            low, high = stats.spread(values)
            named = " + ".join(TERM_WORDS.get(t, t.replace("_", " ")) for t in terms) or \
                "terms not recorded"
            ranges.append((f"{scaling.SCAN_NAMES.get(scan, scan)} scan " if len(designs) > 1 else "")
                          + f"({named}) {fmt_range(fmt_ratio(low), fmt_ratio(high))}")
    if ranges:
        lines.append("- Predicted/measured over the sweep's points (the terms measured apart "
                     "before each point; 1: as predicted): " + "; ".join(ranges) + ".")
    breakdown = [v for r in sweep.rows if (v := compare.MODELS["breakdown"][1](r)) is not None]
    if breakdown:
        low, high = stats.spread(breakdown)
        lines.append(f"- The breakdown read from the calls' own phases ÷ measured "
                     f"{fmt_range(fmt_ratio(low), fmt_ratio(high))} (it explains a point after "
                     f"it ran, it does not predict).")
    busy_rows = [b for r in sweep.rows if (b := busy.of_row(r)) is not None]
    if busy_rows:
        lines.append(f"- Other CPUs busy while the sweep's points ran: "
                     f"{fmt_range(fmt_busy(min(busy_rows)), fmt_busy(max(busy_rows)))} CPUs.")
    return lines


# what each model of compare.MODELS is, for a reader of the headlines
MODEL_WORDS = {
    "predicted": "the prediction from terms measured apart",
    "floor+memory": "thread floor + memory-bound time",
    "breakdown": "the breakdown read from the calls' own phases (it explains a point after "
                 "the run, it does not predict)",
}


def block_team_goals(data, args):
    """tools/team_goals.py's goal lines beside its tables (each kind's goals,
    met or not with their figures), a line each."""
    need(args, 1, "FILES...")
    suite = data.suite(args)
    try:
        lines = team_goals.goal_lines(suite.times, suite.context)
    except Failure as e:
        raise RegionError(f"{suite.label}: {e.message}") from None
    return "".join(f"- {line}\n" for line in lines)


def block_data_sets(data, args):
    """A row per data set: the machine its files record, when, and whether
    it is its machine's newest."""
    need(args, 0, "no arguments", most=0)
    lines = ["| data set | machine (as its files record it) | measured at | its machine's |",
             "| --- | --- | --- | --- |"]
    newest = {d.name for d, _ in machines_newest(data)}
    for d in data_sets(data).values():
        newer = newer_of(data, d.name)
        state = "newest" if d.name in newest else \
            f"older than `{newer.name}`" if newer else "not the newest (no date recorded)"
        where = "docs/bench, docs/sweep, docs/mpi" if d.name == FIRST_SET else d.name
        lines.append(f"| `{where}` | {d.describe()} | {d.when()} | {state} |")
    if len(lines) == 2:
        raise RegionError("no data set (docs/bench, docs/sweep, docs/machines/*)")
    return "\n".join(lines) + "\n"


def block_headlines(data, args):
    """Each machine of record from its newest data set: what it is, where the
    files are, their commit and date, and its headline figures."""
    need(args, 0, "no arguments", most=0)
    lines = []
    for newest, older in machines_newest(data):
        rel = newest.name if newest.name != FIRST_SET else "docs/bench, docs/sweep"
        busy = newest.busy()
        goals, floors, sweep = newest.headline_files(data)
        read = [os.path.realpath(p) for pattern in (goals or []) + (floors or []) +
                ([sweep] if sweep else []) for p in glob.glob(os.path.join(data.root, pattern))]
        lines.append(f"**{newest.describe()}** (`{rel}`): measured at "
                     f"{newest.when(read)}; other CPUs busy {'up to ' + format(busy, '.2f') if busy is not None else 'not recorded'}"
                     + (f"; older data of this machine: "
                        + ", ".join(f"`{d.name}` ({d.when()})" for d in older) if older else "")
                     + ".")
        lines.append("")
        if goals is None and sweep is None and floors is None:
            lines += ["- No suite or sweep files.", ""]
            continue
        lines += summary_lines(data, goals, sweep, floors or goals)
        lines.append("")
    if not lines:
        raise RegionError("no data set (docs/bench, docs/sweep, docs/machines/*)")
    return "\n".join(lines).rstrip("\n") + "\n"


BLOCKS = {
    "suite-table": block_suite_table, "suite-goals": block_suite_goals,
    "stream-stores": block_stream_stores, "sweep-table": block_sweep_table,
    "mpi-goals": block_mpi_goals, "summary": block_summary, "listing": block_listing,
    "measured": block_measured, "compare": block_compare, "pictures": block_pictures,
    "headlines": block_headlines, "team-goals": block_team_goals,
    "data-sets": block_data_sets,
}


KINDS = {"block": "a block", "figure": "an inline figure"}


def generate(registry, kind, words, data):
    """The text of a region: kind is "block" or "figure", words its name and
    arguments."""
    if not words:
        raise RegionError(f"{KINDS[kind]} that names no generator")
    name, args = words[0], words[1:]
    if name not in registry:
        other = "figure" if name in FIGURES else "block" if name in BLOCKS else None
        if other:
            raise RegionError(f"{name} is {KINDS[other]}, not {KINDS[kind]}")
        raise RegionError(f"unknown generator {name} ({KINDS[kind]} is one of "
                          f"{', '.join(sorted(registry))})")
    if any("--" in a for a in args):
        raise RegionError('an argument holds "--", which ends the comment')
    data.used = []
    try:
        return registry[name](data, args)
    except (ArithmeticError, KeyError, TypeError, ValueError) as e:
        raise RegionError(f"the data do not read ({type(e).__name__}: {e})") from None


# -- pages

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)((?:(?!\n[ \t]*\n).)+?)(?<!`)\1(?!`)", re.S)
COMMENT = re.compile(r"<!--.*?-->", re.S)


class Page:
    """A page's text, where its code is, and its line numbers."""

    def __init__(self, rel, text):
        self.rel = rel
        self.text = text
        self.lines = text.splitlines(keepends=True)
        self.starts = [0]
        for line in self.lines:
            self.starts.append(self.starts[-1] + len(line))
        self.code = self.code_ranges()

    def code_ranges(self):
        """(start, end) of fenced and indented code blocks and code spans."""
        ranges, fence, blank_before, indented = [], None, True, False
        for start, line in zip(self.starts, self.lines):
            m = FENCE.match(line)
            if fence is not None:
                ranges.append((start, start + len(line)))
                if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and \
                        not line[m.end():].strip():
                    fence = None
                continue
            if m:
                fence = m.group(1)
                ranges.append((start, start + len(line)))
                continue
            blank = not line.strip()
            indented = not blank and (line.startswith(("    ", "\t"))) and \
                (blank_before or indented)
            if indented:
                ranges.append((start, start + len(line)))
            blank_before = blank
        blocks = list(ranges)
        for m in CODE_SPAN.finditer(self.text):
            if not self.inside(m.start(), blocks):
                ranges.append(m.span())
        return sorted(ranges)

    @staticmethod
    def inside(pos, ranges):
        k = bisect.bisect_right(ranges, (pos, float("inf"))) - 1
        return k >= 0 and ranges[k][0] <= pos < ranges[k][1]

    def in_code(self, pos):
        return self.inside(pos, self.code)

    def line_of(self, pos):
        return bisect.bisect_right(self.starts, pos)


def marker(line):
    """("begin", words), ("end", words), ("bad", None) or None for a line."""
    text = line.strip()
    for kind in ("begin", "end"):
        if text.startswith(f"<!-- {kind}:"):
            if not text.endswith("-->"):
                return "bad", None
            return kind, text[len(f"<!-- {kind}:"):-3].split()
    return None


def short(text, at):
    head = "…" if at > 20 else ""
    tail = "…" if len(text) > at + 30 else ""
    return head + text[max(0, at - 20):at + 30] + tail


def block_difference(have, want, first_line):
    """Where a block's text differs from the data's: the first differing
    line on the page (first_line: the page's line of the block's first),
    what the page has there and what the data give."""
    have, want = have.splitlines(), want.splitlines()
    differ = [k for k in range(max(len(have), len(want)))
              if k >= len(have) or k >= len(want) or have[k] != want[k]]
    k = differ[0]
    h = have[k] if k < len(have) else None
    w = want[k] if k < len(want) else None
    at = next((i for i, (a, b) in enumerate(zip(h or "", w or "")) if a != b),
              min(len(h or ""), len(w or "")))

    def shown(line, missing):
        return missing if line is None else "a blank line" if not line.strip() else \
            repr(short(line, at))
    return (f"{len(differ)} of {len(want)} lines differ, the first at line {first_line + k}: "
            f"the page has {shown(h, f'nothing (the block ends at line {first_line + len(have) - 1})')}"
            f", the data give {shown(w, f'nothing (their block is {len(want)} lines)')}")


def data_files(data):
    return ", ".join(data.relative(p) for p in data.used) or "no file"


def block_edits(page, data, stale, problems):
    """(start, end, text) of every block's content as the data give it."""
    edits, i, lines = [], 0, page.lines
    while i < len(lines):
        found = None if page.in_code(page.starts[i]) else marker(lines[i])
        i += 1
        if found is None:
            continue
        kind, words = found
        where = f"{page.rel}:{i}"
        if kind == "bad":
            problems.append(f"{where}: a block marker without its closing -->")
        elif not words:
            problems.append(f"{where}: a block marker that names no generator")
        elif kind == "end":
            problems.append(f"{where}: the end of block {' '.join(words)} without its begin")
        if kind != "begin" or not words:
            continue
        j = i
        while j < len(lines) and (page.in_code(page.starts[j]) or marker(lines[j]) is None):
            j += 1
        name = words[0]
        if j == len(lines) or marker(lines[j]) != ("end", [name]):
            problems.append(f"{where}: block {' '.join(words)} has no <!-- end: {name} --> "
                            f"before {'the end of the page' if j == len(lines) else f'line {j + 1}'}")
            continue
        have = "".join(lines[i:j])
        try:
            want = "\n" + generate(BLOCKS, "block", words, data) + "\n"
            problems += [f"{where}: block {' '.join(words)} {line}"
                         for line in older_shown(data, page.rel, data.used)]
            if have != want:
                stale.append(f"{where}: block {' '.join(words)} is stale (data: "
                             f"{data_files(data)}): {block_difference(have, want, i + 1)}")
        except RegionError as e:
            problems.append(f"{where}: block {' '.join(words)}: {e}")
            want = have
        edits.append((page.starts[i], page.starts[j], want))
        i = j + 1
    return edits


def figure_edits(page, data, stale, problems, blocks):
    """(start, end, text) of every inline figure's value as the data give it;
    none inside the blocks, whose content is generated whole."""
    text, edits, pos = page.text, [], 0
    for m in re.finditer(r"<!--=", text):
        if m.start() < pos or page.in_code(m.start()) or Page.inside(m.start(), blocks):
            continue
        where = f"{page.rel}:{page.line_of(m.start())}"
        close = text.find("-->", m.end())
        if close < 0:
            problems.append(f"{where}: an inline figure without the --> of its name")
            break
        spec = " ".join(text[m.end():close].split())
        value_at = close + 3
        end = text.find("<!--/-->", value_at)
        if end < 0 or text.find("<!--", value_at) < end:
            problems.append(f"{where}: figure {spec} has no <!--/--> after its value")
            continue
        pos = end
        value = text[value_at:end]
        try:
            want = generate(FIGURES, "figure", spec.split(), data)
        except RegionError as e:
            problems.append(f"{where}: figure {spec}: {e}")
            continue
        problems += [f"{where}: figure {spec} {line}"
                     for line in older_shown(data, page.rel, data.used)]
        if value != want:
            stale.append(f"{where}: figure {spec} reads {value!r}, the data give {want!r} "
                         f"(data: {data_files(data)})")
        edits.append((value_at, end, want))
    return edits


def update_page(page, data, stale, problems):
    """The page's text with every region as the data give it."""
    blocks = block_edits(page, data, stale, problems)
    edits = sorted(blocks + figure_edits(page, data, stale, problems,
                                         sorted((a, b) for a, b, _ in blocks)))
    out, pos = [], 0
    for start, end, want in edits:
        out += [page.text[pos:start], want]
        pos = end
    out.append(page.text[pos:])
    return "".join(out)


# -- links and pictures

LINK = re.compile(r"(!?)\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?"
                  r"(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?", re.M)
HTML_LINK = re.compile(r"<(img|a)\b[^>]*?\b(?:src|href)\s*=\s*[\"']([^\"']*)[\"']", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def check_links(page, root, shown, problems):
    """Reports the page's relative links and images that lead nowhere; adds
    the pictures it shows to shown."""
    comments = [m.span() for m in COMMENT.finditer(page.text)]
    targets = [(m.start(), m.group(1) == "!", m.group(2)) for m in LINK.finditer(page.text)]
    targets += [(m.start(), False, m.group(1)) for m in REFERENCE.finditer(page.text)]
    targets += [(m.start(), m.group(1).lower() == "img", m.group(2))
                for m in HTML_LINK.finditer(page.text)]
    for pos, image, target in sorted(targets):
        if page.in_code(pos) or Page.inside(pos, comments) or not target or \
                target.startswith(("#", "//")) or SCHEME.match(target):
            continue
        rel = urllib.parse.unquote(re.split(r"[#?]", target, maxsplit=1)[0])
        base = root if rel.startswith("/") else os.path.dirname(os.path.join(root, page.rel))
        path = os.path.normpath(os.path.join(base, rel.lstrip("/")))
        what = "image" if image else "link"
        where = f"{page.rel}:{page.line_of(pos)}"
        if os.path.commonpath([root, path]) != root:
            problems.append(f"{where}: {what} {target} points outside the repository")
        elif not os.path.exists(path):
            problems.append(f"{where}: broken {what} {target} (no {os.path.relpath(path, root)})")
        elif image:
            shown.add(os.path.realpath(path))


def committed_pictures(root):
    """The .png files under docs/: those git knows where root is a work tree
    of its own, else every one there."""
    try:
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, timeout=60)
        if top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(root):
            listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", PICTURES_UNDER],
                                    capture_output=True, text=True, timeout=60)
            if listed.returncode == 0:
                return sorted(p for p in listed.stdout.split("\0") if p.endswith(".png") and
                              os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.SubprocessError):
        pass
    found = []
    for folder, _, names in os.walk(os.path.join(root, PICTURES_UNDER)):
        found += [os.path.relpath(os.path.join(folder, n), root) for n in names
                  if n.endswith(".png")]
    return sorted(found)


# -- the command

def page_names(root):
    names = []
    for pattern in PAGES:
        names += sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, pattern))
                        if os.path.isfile(p))
    return names


def read_page(root, rel):
    try:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise Failure(1, f"cannot read {rel}: {getattr(e, 'strerror', None) or e}") from None


def main(argv=None):
    p = OptionParser(prog="update_docs", description=__doc__,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--check", action="store_true",
                   help="change nothing; status 1 and a line per stale region or problem")
    p.add_argument("--root", default=ROOT, metavar="DIR",
                   help="the repository whose pages and data are read (default: the one this "
                        "tool is in)")
    args = p.parse_args(argv)
    root = os.path.realpath(args.root)
    if not os.path.isdir(root):
        raise Failure(2, f"--root {args.root} is not a folder")
    names = page_names(root)
    if not names:
        raise Failure(2, f"--root {args.root} has no README.md or docs/*.md")

    data = Data(root)
    stale, problems, shown, rewritten, writes = [], [], set(), [], []
    for rel in names:
        text = read_page(root, rel)
        page_stale = []
        on_disk = Page(rel, text)
        page = Page(rel, update_page(on_disk, data, page_stale, problems))
        # the links of what is committed, or of what is about to be
        check_links(on_disk if args.check else page, root, shown, problems)
        stale += page_stale
        if page.text != text and not args.check:
            writes.append((os.path.join(root, rel), page.text))
            rewritten.append(f"{rel} ({len(page_stale)} region{'s' if len(page_stale) > 1 else ''})")
    for picture in committed_pictures(root):
        if os.path.realpath(os.path.join(root, picture)) not in shown:
            problems.append(f"{picture}: a picture that no page shows")

    # the pages change together, or none does
    files.write_group(writes)
    for line in (stale if args.check else []) + problems:
        print(line, file=sys.stderr)
    if rewritten:
        print(f"update_docs: rewrote {', '.join(rewritten)}")
    return 1 if problems or (args.check and stale) else 0


def entry():
    try:
        return main()
    except Failure as e:
        print(f"update_docs: {e.message}", file=sys.stderr)
        return e.status
    except contract.ContractError as e:
        print(f"update_docs: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(entry())
