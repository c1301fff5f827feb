"""The sweep's steps: check the options and programs, run the points round
after round with the model's parts measured beside them and the files
rewritten after every point, then print the tables and draw the pictures."""

import datetime
import os
import sys

from . import busy, contract, distributed_model, machine, model, options, phases, plotting, \
    programs, provenance, runner, stats, suite_run
from .failure import Failure
from .files import ResultFiles, check_out_dir
from .plots import SweepPictures
from .report import ReportError, loop_seconds
from .runner import Interrupted
from .scaling import SCAN_NAMES, Point, by_elements, fmt_table_header, fmt_table_row, \
    phase_term_columns, scaling_row

# the designs each --scan sweeps, in the order they run at every point
SCANS = {"two-pass": ("two-pass",), "chained": ("chained",), "both": ("two-pass", "chained")}
CHAINED_FAMILY = "BM_ChainedPrefixSum"
MODEL_HINT = "pass --bench the suite, or --no-model"
EXCHANGE_HINT = "pass --exchange-bench prefixsum_exchange_bench, or --no-model"
CHAINED_HINT = "pass --bench a suite that has the single-pass scan"
FLOOR_LABELS = {model.PROGRAM: "thread floor",
                model.CHAINED.floor: "single-pass thread floor",
                model.CHAINED_BELOW_CUT_OVER.floor: "two-pass thread floor (suite)"}


def exchange_args(calls, work_us):
    """The exchange bench's options for the exchange term: a loop of calls
    (distributed_model.exchange_calls), its median over a few loops in one
    launch."""
    return ["--modes=work", f"--calls={calls}", "--repeat=3", f"--work-us={work_us}"]


def say(text):
    """A line on standard error, which may be gone after a hang-up."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def say_unless_phase(line):
    """Shows a line of a run's standard error but the phase lines (and blank
    lines, such as the one that leads them)."""
    if line.strip() and not phases.is_phase_line(line):
        say(line)


def run_output(cmd, what, timeout, env=None):
    """(stdout, stderr lines) of a run that ended well; its standard error
    shown line by line as it comes (but the phase lines, kept parsed). env:
    variables set for the run beside this process's."""
    try:
        status, out, err = runner.run_command(cmd, timeout, on_err_line=say_unless_phase,
                                              env=dict(os.environ, **env) if env else None)
    except OSError as e:
        raise Failure(1, f"cannot run {cmd[0]} for {what}: {e.strerror}") from None
    if status is None:
        raise Failure(1, f"the run with {what} failed: no result within {timeout:g} s "
                         f"(--timeout)")
    if status != 0:
        raise Failure(1, f"the run with {what} failed: exit status {status}\n"
                         f"--- standard output ---\n{out}--- standard error ---\n{err}")
    return out, err.splitlines()


def run_once(cmd, what, timeout, ranks, threads, elements):
    """(seconds of the timed loop, stdout, stderr lines) of one run of the
    program over elements with threads (and ranks; None for the
    single-process program), which must announce just that, once, and which
    prints where its calls' time went (PREFIXSUM_PHASES=1) on standard error
    after the report that is timed."""
    out, err = run_output(cmd, what, timeout, phases.ENV)
    try:
        seconds = loop_seconds(out)
        problem = programs.announced_problem(out, ranks, threads, elements)
        if problem:
            raise ReportError(f"{problem} ({' '.join(cmd)})")
        return seconds, out, err
    except ReportError as e:
        raise Failure(1, f"the run with {what} failed: {e}\n"
                         f"--- standard output ---\n{out}--- standard error ---\n"
                         f"{''.join(line + chr(10) for line in err)}") from None


def communication_s(out):
    """Seconds per call of the longest exchange wait prefixsum_mpi reports,
    or None where the report has no such line."""
    pattern = contract.load().exchange_wait_re
    m = pattern.search(out) if pattern else None
    return int(m.group(3)) * 1e-9 if m else None


def per_call(point):
    """Seconds per call of a point's runs so far (each of NTIMES calls), or None."""
    return point.median_s / contract.load().ntimes if point.times_s else None


class Sweep:
    """The points of one sweep, the parts of their model measured in the same
    rounds, and the files they are written to."""

    def __init__(self, args, exe, bench, with_model, cut_over, results, about, exchange_bench=None,
                 cut_over_threads=None):
        self.args = args
        self.exe = exe
        self.bench = bench
        self.exchange_bench = exchange_bench
        self.distributed = args.ranks is not None
        self.launcher = args.launcher if self.distributed else None
        self.with_model = with_model
        self.cut_over = cut_over
        self.cut_over_threads = cut_over_threads
        self.results = results
        self.about = about
        self.scans = SCANS[args.scan]
        self.show_scan = args.scan != "two-pass"
        self.configs = [(p, t) for p in (args.ranks or [1]) for t in args.threads]
        self.base_config = self.configs[0]
        scale = (lambda p: p) if args.weak else (lambda p: 1)
        # (scan, N, P, T), in the order of a round: the designs side by side
        self.keys = [(s, n, p, t) for n in args.elements for (p, t) in self.configs
                     for s in self.scans]
        self.points = {k: Point(k[1] * scale(k[2]), k[3], ranks=k[2]) for k in self.keys}
        # per point and round: {family: seconds per call} of the run of the
        # prediction's memory terms before it (the first touch per array)
        self.limits = {k: [] for k in self.keys}
        # per point and round: the most other processes kept busy during its
        # runs (other_cpus_busy); per floor and round the same; every value
        self.busy = {k: [] for k in self.keys}
        self.busy_now = []
        self.busy_all = []
        self.iterations = {k: [] for k in self.keys if k[0] == "chained"}
        # per point and round: standard error of its run; over ranks the
        # exchange term beside it and the wait the program reports
        self.stderr = {k: [] for k in self.keys}
        self.exchanges = {k: [] for k in self.keys}
        # per point and round: where its calls' time went (None: not printed)
        self.phases = {k: [] for k in self.keys}
        self.waits = {k: [] for k in self.keys}
        # with PREFIXSUM_PLACEMENT=1: per round, where each rank's workers ran
        self.placements = {k: [] for k in self.keys}
        self.exchange_runs = []
        # (floor, T): runs of NTIMES calls, the program's or the suite's
        floors = dict.fromkeys((self.terms(s, n, t).floor, t) for t in args.threads
                               for s in self.scans for n in args.elements) if with_model else {}
        self.floors = {(kind, t): Point(0, t) for kind, t in floors}
        self.floor_stderr = {key: [] for key in self.floors}
        self.floor_phases = {key: [] for key in self.floors}
        self.floor_busy = {key: [] for key in self.floors}
        self.warned_phases = False
        self.lacking = set()  # the terms whose family the suite lacks (kernel, fresh)
        self.suite_runs = []
        self.round = 0
        self.have_context = False

    def terms(self, scan, elements, threads):
        return model.terms(scan, elements, self.cut_over, threads, self.cut_over_threads)

    def host_share(self, key):
        """(elements, threads, scale) of a point's memory-bound run."""
        _, n, p, t = key
        c = contract.load()
        cpus = min(machine.allowed_cpus(), c.max_workers)
        return model.host_share(self.points[key].elements, p, self.args.ranks_per_host, cpus, t,
                                c.max_total_elements)

    def rows(self):
        rows = []
        for n in self.args.elements:
            for scan in self.scans:
                base = self.points[(scan, n, *self.base_config)]
                if not base.times_s:
                    continue
                for (p, t) in self.configs:
                    key = (scan, n, p, t)
                    point = self.points[key]
                    if point.times_s:
                        rows.append(self.row(key, point, base))
        return rows

    def row(self, key, point, base):
        scan, n, p, t = key
        terms = self.terms(scan, n, t) if self.with_model else None
        memory_elements = self.host_share(key)[0] if self.distributed else n
        parts = model.parts(self.floors[(terms.floor, t)].times_s, self.limits[key],
                            memory_elements, terms, self.floor_phases.get((terms.floor, t), ())
                            ) if terms else None
        if parts and self.distributed:
            exchanges = self.exchanges[key]
            if p > 1 and not exchanges:
                parts = None
            else:
                parts.exchange = stats.median(exchanges) if p > 1 else 0.0
        # the bandwidth over ranks is that of the host's whole share
        host_elements = memory_elements * self.host_share(key)[2] if self.distributed else None
        extra = {}
        if parts and terms.floor == model.PROGRAM:
            extra = model.phase_terms(self.phases[key], self.floor_phases[(terms.floor, t)],
                                      parts.memory, parts.exchange, per_call(point), parts.floor)
        row = dict(scaling_row(point, base, parts, terms.bytes_per_element if terms else
                               model.BYTES_PER_ELEMENT, self.distributed, host_elements, extra),
                   distributed=self.distributed, times_s=list(point.times_s))
        if any(self.phases[key]):
            row["phases_runs"] = list(self.phases[key])
        if parts:
            row["predicted_terms"] = ["floor"] + [
                name for name, family in (("read", model.READ_FAMILY), ("copy", model.COPY_FAMILY))
                if family in terms.memory] + (["first_touch"] if terms.first_touch else []) + \
                (["fresh"] if terms.fresh and any(model.FRESH_FAMILY in m
                                                  for m in self.limits[key]) else []) + \
                (["kernel"] if terms.warm and any(terms.warm in m for m in self.limits[key])
                 else []) + \
                (["exchange"] if self.distributed else [])
        if extra:
            row["breakdown_terms"] = ["floor", "memory"] + (["exchange"] if self.distributed
                                                            else []) + list(extra)
        values = [v for v in self.busy[key] if v is not None]
        row[busy.FIELD] = max(values) if values else ""
        row[f"{busy.FIELD}_runs"] = list(self.busy[key])
        if self.distributed:
            waits = [w for w in self.waits[key] if w is not None]
            row[model.COMMUNICATION_COLUMN] = stats.median(waits) if waits else ""
            row["communication_runs_s"] = list(self.waits[key])
        if terms and memory_elements > 0:
            row["terms_runs_s"] = list(self.limits[key])
        if terms and self.distributed and p > 1:
            row["exchange_runs_s"] = list(self.exchanges[key])
        if any(self.stderr[key]):
            row["stderr_runs"] = list(self.stderr[key])
        if self.distributed and self.placements[key]:
            row["placement_runs"] = list(self.placements[key])
        if scan == "chained":
            row["suite_iterations"] = list(self.iterations[key])
            if terms:
                row["floor_family"] = terms.floor
                row["memory_families"] = list(terms.memory) if n > 0 else []
        return {"scan": scan, **row} if self.show_scan else row

    def floor_runs(self):
        """sweep.json's floors: the program's, by T."""
        floors = {}
        for (kind, t), f in self.floors.items():
            if kind == model.PROGRAM and f.times_s:
                floors[str(t)] = {"runs_s": f.times_s, "call_s": per_call(f)}
                if any(self.floor_stderr[(kind, t)]):
                    floors[str(t)]["stderr_runs"] = list(self.floor_stderr[(kind, t)])
                if any(self.floor_phases[(kind, t)]):
                    floors[str(t)]["phases_runs"] = list(self.floor_phases[(kind, t)])
                floors[str(t)][f"{busy.FIELD}_runs"] = list(self.floor_busy[(kind, t)])
        return floors

    def more(self):
        """sweep.json's further entries: the suite's floors by family and T,
        and every suite run with its command."""
        floors = {}
        for (kind, t), f in self.floors.items():
            if kind != model.PROGRAM and f.times_s:
                ntimes = contract.load().ntimes
                floors.setdefault(kind, {})[str(t)] = {
                    "call_runs_s": [s / ntimes for s in f.times_s], "call_s": per_call(f),
                    f"{busy.FIELD}_runs": list(self.floor_busy[(kind, t)])}
        more = {"suite_floors": floors} if floors else {}
        # the most any run of the sweep kept others busy: what a reader checks first
        more[busy.FIELD] = busy.most(self.busy_all)
        if self.suite_runs:
            more["suite_runs"] = self.suite_runs
        if self.exchange_runs:
            more["exchange_runs"] = self.exchange_runs
        return more

    def measured(self):
        return sum(len(p.times_s) for p in self.points.values())

    def watched(self, what, run):
        """run() with other_cpus_busy measured over it: kept for the point or
        floor of the round, beside the run's record, and warned about above
        the limit."""
        with busy.Watch() as w:
            result = run()
        self.busy_now.append(w.value)
        self.busy_all.append(w.value)
        busy.warn(w.value, what, "sweep", say)
        return result, w.value

    def suite(self, families, n, t, call_s, what, hint, min_time=None):
        r, value = self.watched(what, lambda: suite_run.run(
            self.bench, families, n, t, call_s, self.args.timeout, what, hint,
            min_time=min_time, on_err_line=say))
        self.suite_runs.append(dict(r.record(self.round, what), **{busy.FIELD: value}))
        if not self.have_context and r.context:
            record_build(self.about, self.exe, r.context)
            self.have_context = True
        return r

    def run_floor(self, kind, t, floor):
        ntimes = contract.load().ntimes
        if kind == model.PROGRAM:
            # over ranks: one rank under the launcher, as the points run
            what = f"0 elements and {t} threads"
            (seconds, _, err), _ = self.watched(f"the run with {what}", lambda: run_once(
                programs.launch(self.launcher, 1, self.exe, 0, t), what, self.args.timeout,
                1 if self.distributed else None, t, 0))
            floor.times_s.append(seconds)
            found, err = self.split_phases(err)
            self.floor_stderr[(kind, t)].append(err)
            self.floor_phases[(kind, t)].append(found)
            return
        # as many calls as the program's floor makes, where it has run
        call_s = per_call(floor) or per_call(self.floors.get((model.PROGRAM, t), Point(0, t)))
        r = self.suite([kind], 0, t, call_s, f"the {kind} run over 0 elements with {t} threads",
                       CHAINED_HINT)
        floor.times_s.append(r.seconds(kind) * ntimes)

    def run_terms(self, key):
        """The prediction's memory terms of a point, before its run: the read
        pass and the copy limit (or the copy alone) in one suite process, the
        first touch in one of its own; over ranks at the host's share."""
        scan, n, p, t = key
        terms = self.terms(scan, n, t)
        elements, threads, scale = self.host_share(key) if self.distributed else (n, t, 1.0)
        families = terms.families(elements)
        measured = {}
        if families:
            point = self.points[key]
            other = self.points.get(("two-pass" if scan == "chained" else "chained", n, p, t))
            # the point's time so far sizes the run, where it is over the call's share
            call_s = (per_call(point) or (per_call(other) if other else None)) \
                if scale == 1.0 else None
            r = self.suite(families, elements, threads, call_s,
                           f"the memory terms' run at N = {elements}, T = {threads}", MODEL_HINT)
            measured = {f: r.seconds(f) * scale for f in families}
            if terms.first_touch:
                f = model.FIRST_TOUCH_FAMILY
                r = self.suite([f], elements, threads, None,
                               f"the first-touch run at N = {elements}, T = {threads}",
                               MODEL_HINT, min_time=model.FIRST_TOUCH_MIN_TIME_S)
                measured[f] = r.seconds(f) * scale
            if terms.warm and "kernel" not in self.lacking:
                r = self.run_optional(terms.warm, elements, threads, call_s, "warm passes'",
                                      "kernel")
                if r is not None:
                    measured[terms.warm] = r.seconds(terms.warm) * scale
            if terms.fresh and not self.distributed and "fresh" not in self.lacking:
                family = model.FRESH_FAMILY
                r = self.run_optional(family, elements, threads, None, "fresh workers'", "fresh",
                                      model.FRESH_MIN_TIME_S)
                if r is not None:
                    measured[family] = r.counter(family, model.FRESH_COUNTER) * 1e-6
        self.limits[key].append(measured)

    def run_optional(self, family, n, t, call_s, what, term, min_time=None):
        """The suite's run of family at n and t in a process of its own, or
        None where the suite has no such family (an older suite: the term is
        then left out, with a warning, for the rest of the sweep)."""
        try:
            return self.suite([family], n, t, call_s, f"the {what} run at N = {n}, T = {t}",
                              MODEL_HINT, min_time=min_time)
        except Failure as e:
            if e.status != 2 or f"gave no {family} time" not in str(e):
                raise
            say(f"sweep: warning: {self.bench} has no {family}; predicting without the "
                f"{term} term")
            self.lacking.add(term)
            return None

    def run_two_pass(self, key, who):
        _, n, p, t = key
        point = self.points[key]
        if self.with_model:
            self.run_terms(key)
            if self.distributed and p > 1:
                self.run_exchange(key)
        what = f"{point.elements} elements and {who}"
        (seconds, out, err), _ = self.watched(f"the run with {what}", lambda: run_once(
            programs.launch(self.launcher, p, self.exe, point.elements, t), what,
            self.args.timeout, p if self.distributed else None, t, point.elements))
        if self.distributed:
            records, problem = programs.placement("\n".join(err), p)
            if problem:
                raise Failure(1, f"the run with {what} failed: {problem}")
            if records:
                self.placements[key].append(records)
        point.times_s.append(seconds)
        found, err = self.split_phases(err)
        self.stderr[key].append(err)
        self.phases[key].append(found)
        if self.distributed:
            self.waits[key].append(communication_s(out))

    def split_phases(self, err):
        """(the phases, the other lines) of a run's standard error; the first
        run without phases is warned about: the model then has only the
        terms measured apart."""
        found, rest = phases.split(err)
        if found is None and not self.warned_phases:
            say(f"sweep: warning: {self.exe} printed no phases with PREFIXSUM_PHASES=1 (a build "
                f"before them?); sweeping without the model's terms they give")
            self.warned_phases = True
        return found, rest

    def run_exchange(self, key):
        """The exchange term of a point over ranks: the exchange bench under
        the launcher with the point's ranks and threads, its work per call
        the point's floor and memory-bound time so far."""
        _, n, p, t = key
        floor = self.floors[(model.PROGRAM, t)]
        memory = [sum(m.get(f, 0.0) for f in model.TWO_PASS.memory) for m in self.limits[key]]
        # the kernel is work of the call too, where the warm family ran
        warm = [max(m[model.TWO_PASS.warm] - s, 0.0) for m, s in zip(self.limits[key], memory)
                if model.TWO_PASS.warm in m]
        work_s = per_call(floor) + (stats.median(memory) if memory else 0.0) + \
            (stats.median(warm) if warm else 0.0)
        cmd = programs.launched(self.launcher, p, t, [
            self.exchange_bench, *exchange_args(distributed_model.exchange_calls(work_s),
                                                f"{work_s * 1e6:.3f}")])
        what = f"the exchange bench on {p} ranks x {t} threads"
        (out, err), value = self.watched(what, lambda: run_output(cmd, what, self.args.timeout))
        exchange = model.exchange_s(distributed_model.parse_exchange(out))
        if exchange is None:
            raise Failure(1, f"{self.exchange_bench} on {p} ranks gave no exscan work line "
                             f"({EXCHANGE_HINT}):\n{out}")
        self.exchanges[key].append(exchange)
        record = {"round": self.round, "ranks": p, "threads": t, "elements": self.points[key].elements,
                  "command": cmd, "work_us": round(work_s * 1e6, 3), "exchange_s": exchange,
                  busy.FIELD: value}
        self.exchange_runs.append(dict(record, stderr=err) if err else record)

    def run_chained(self, key):
        _, n, p, t = key
        point = self.points[key]
        if self.with_model:
            self.run_terms(key)
        other = self.points.get(("two-pass", n, p, t))
        call_s = per_call(point) or (per_call(other) if other else None)
        r = self.suite([CHAINED_FAMILY], n, t, call_s,
                       f"the run with {n} elements and {t} threads of the single-pass scan",
                       CHAINED_HINT)
        point.times_s.append(r.seconds(CHAINED_FAMILY) * contract.load().ntimes)
        self.iterations[key].append(r.times[CHAINED_FAMILY][1])

    def run(self):
        """The rounds: every floor, then every point with the limit beside it,
        once per round, the files rewritten after each point."""
        args = self.args
        total = (len(self.keys) + len(self.floors)) * args.repeat
        done = 0
        for rep in range(1, args.repeat + 1):
            self.round = rep
            for (kind, t), f in self.floors.items():
                say(f"[{done + 1}/{total}] {FLOOR_LABELS[kind]}, {t} threads, run {rep}/{args.repeat}")
                self.wait_quiet()
                self.busy_now = []
                self.run_floor(kind, t, f)
                self.floor_busy[(kind, t)].append(busy.most(self.busy_now))
                done += 1
            for key in self.keys:
                scan, _, p, t = key
                who = f"{p} ranks x {t} threads" if self.distributed else f"{t} threads"
                design = f", {SCAN_NAMES[scan]} scan" if self.show_scan else ""
                say(f"[{done + 1}/{total}] {self.points[key].elements} elements, {who}{design}, "
                    f"run {rep}/{args.repeat} ({total - done} to go)")
                self.wait_quiet()
                self.busy_now = []
                if scan == "chained":
                    self.run_chained(key)
                else:
                    self.run_two_pass(key, who)
                self.busy[key].append(busy.most(self.busy_now))
                done += 1
                self.results.update(self.rows(), self.floor_runs(), self.more())

    def wait_quiet(self):
        """With --wait-quiet: waits, up to its limit, until others keep less
        than half a CPU busy over a short sample; past the limit the point
        runs anyway, said so."""
        limit = self.args.wait_quiet
        if limit is None:
            return
        quiet, waited, value = busy.wait_quiet(limit)
        if not quiet:
            say(f"sweep: warning: the machine did not get quiet within --wait-quiet={limit:g} s "
                f"(others kept {value:.2f} CPUs busy over the last sample); running anyway")
        elif waited > busy.QUIET_SAMPLE_S * 1.5:
            say(f"sweep: waited {waited:.0f} s for a quiet machine")

    def print_tables(self):
        for n, rows in by_elements(self.results.rows, self.args.weak):
            base = self.points[(self.scans[0], n, *self.base_config)]
            terms = phase_term_columns(rows)
            print(fmt_table_header(n, base, self.distributed, self.with_model, self.args.weak,
                                   self.show_scan, self.distributed, terms))
            for r in rows:
                print(fmt_table_row(r, self.with_model, terms))
        sys.stdout.flush()


def choose_suite(args, exe, distributed):
    """(the suite, whether the model is drawn): the suite times the
    single-pass scan and gives the model's memory-bound time; None where
    neither is wanted or, for the model alone, none is found."""
    chained = "chained" in SCANS[args.scan]
    wants_model = not args.no_model
    if not wants_model and not chained:
        return None, False
    if args.bench is not None:
        programs.check_program(args.bench, "--bench", "the benchmark suite")
        return os.path.abspath(args.bench), wants_model
    bench = programs.find_suite(exe)
    if bench is None and chained:
        raise Failure(2, f"no benchmark suite prefixsum_bench beside {exe} or in bench/ beside it "
                         f"to time the single-pass scan (build it, or pass --bench)")
    if bench is None:
        say(f"sweep: warning: no benchmark suite prefixsum_bench beside {exe} or in bench/ beside "
            f"it for the memory-bound time (build it, or pass --bench); sweeping without the model")
        return None, False
    return bench, wants_model


def choose_exchange_bench(args, exe):
    """The exchange bench of the model over ranks, or None (and the sweep
    without the model) where none is found; where no point has more than
    one rank, none is needed."""
    if args.exchange_bench is not None:
        programs.check_program(args.exchange_bench, "--exchange-bench",
                               "the exchange microbenchmark")
        return os.path.abspath(args.exchange_bench)
    if max(args.ranks) == 1:
        return None
    found = programs.find_exchange_bench(exe)
    if found is None:
        say(f"sweep: warning: no {programs.EXCHANGE_BENCH} beside {exe} or in bench/mpi/ beside "
            f"it for the exchange time (build it, or pass --exchange-bench); sweeping without "
            f"the model")
    return found


def probe_exchange(exchange_bench, launcher, option):
    """One short loop on one rank under the launcher shows the exchange bench
    is the one the model reads, before any point runs."""
    cmd = programs.launched(launcher, 1, 1, [exchange_bench, "--modes=work", "--calls=1",
                                             "--repeat=1", "--work-us=0"])
    try:
        status, out, err = runner.run_command(cmd, programs.PROBE_TIMEOUT_S)
    except OSError as e:
        raise Failure(2, f"cannot run the launcher ({option}) {cmd[0]}: {e.strerror}") from None
    if status != 0 or model.exchange_s(distributed_model.parse_exchange(out)) is None:
        printed = repr((out + err).strip()[:300])
        raise Failure(2, f"{exchange_bench} does not look like {programs.EXCHANGE_BENCH} "
                         f"({' '.join(cmd)} ended with status {status} and printed {printed}; "
                         f"{EXCHANGE_HINT})")


def probe_chained(bench, timeout):
    """(the suite's cut-over to the two-pass scan, its context): one call of
    the single-pass entry over nothing shows the suite has it, before any
    point runs."""
    try:
        r = suite_run.run(bench, [CHAINED_FAMILY], 0, 1, None,
                          min(timeout, programs.PROBE_TIMEOUT_S),
                          f"the suite's run of {CHAINED_FAMILY} over 0 elements", CHAINED_HINT,
                          min_time=suite_run.LEAST_MIN_TIME_S)
    except Failure as e:
        raise Failure(2, e.message) from None
    return suite_run.context_count(r.context, "chained_min_elements", bench), r.context


def ranks_record(exe, bench, launcher, ranks_per_host, exchange_bench):
    """How sweep.json says each term of the model over ranks was measured."""
    ntimes = contract.load().ntimes
    memory = " ".join(suite_run.command(bench, list(model.TWO_PASS.memory), "R*N/P",
                                        "min(R*T,CPUs)", "S"))
    touch = " ".join(suite_run.command(bench, [model.FIRST_TOUCH_FAMILY], "R*N/P",
                                       "min(R*T,CPUs)", model.FIRST_TOUCH_MIN_TIME_S))
    warm = " ".join(suite_run.command(bench, [model.TWO_PASS.warm], "R*N/P", "min(R*T,CPUs)", "S"))
    exchange = " ".join(programs.launched(launcher, "P", "T", [
        exchange_bench or programs.EXCHANGE_BENCH, *exchange_args("C", "W")]))
    return {
        "launcher": launcher,
        "ranks_per_host": ranks_per_host or "all on one host",
        "floor": f"{' '.join(programs.launch(launcher, 1, exe, 0, 'T'))} at the start of every "
                 f"round (the launcher with 1 rank), time per call = the run's time / {ntimes}; "
                 f"the median over rounds",
        "memory": f"{memory} right before the point's run in every round (read_call_s, "
                  f"copy_call_s; memory_call_s their sum), R = the ranks on a host "
                  f"(min(--ranks-per-host, P)), CPUs = those this process may use; beyond "
                  f"{contract.load().max_total_elements} elements the run is over that many and "
                  f"its time scaled by the host's share; the median over rounds",
        "first_touch": f"{touch} right after it, its time / {ntimes}, scaled as the memory terms",
        "exchange": f"{exchange} right after the memory terms' runs, before the point's run, in "
                    f"every round, W = the point's floor + memory + kernel time so far in µs, "
                    f"C = {distributed_model.NTIMES} calls, or fewer (at least "
                    f"{distributed_model.EXCHANGE_MIN_CALLS}) so that C x W stays within "
                    f"{distributed_model.EXCHANGE_WORK_S:g} s; "
                    f"exchange_call_s = the median of median_us of its exscan work line x 1e-6, "
                    f"at least 0; 0 for 1 rank; the median over rounds, every run in "
                    f"exchange_runs",
        "bytes_per_element": model.TWO_PASS.bytes_per_element,
        "kernel": f"{warm} in a "
                  f"process of its own after the memory terms, scaled as they are; "
                  f"kernel_call_s = its time less read + copy, at least 0",
        "predicted": "predicted_call_s = floor + read pass + copy limit + first touch + "
                     "kernel + exchange, every term measured apart before the point",
        "predicted_terms": {k: v for k, v in model.PREDICTED_SOURCES.items() if k != "fresh"},
        "breakdown": "breakdown_call_s = floor + memory + exchange + the terms the call's own "
                     "phases show (PREFIXSUM_PHASES=1): what explains a point after it ran",
        "breakdown_terms": dict(model.TERM_SOURCES),
        "communication": "communication_call_s: the ns per call of the point's own 'Longest "
                         "exchange wait' line x 1e-9, the median over rounds (measured, not "
                         "part of the model)",
    }


def model_record(scans, exe, bench, cut_over, launcher=None, ranks_per_host=None,
                 exchange_bench=None, cut_over_threads=None):
    """How sweep.json says each term of the model was measured."""
    ntimes = contract.load().ntimes
    placeholders = ("N", "T", "S")

    def suite_cmd(families, n="N"):
        return " ".join(suite_run.command(bench, families, n, *placeholders[1:]))

    record = {}
    if launcher is not None:
        return {"over_ranks": ranks_record(exe, bench, launcher, ranks_per_host, exchange_bench),
                "min_time": min_time_record()}
    if "two-pass" in scans:
        touch = " ".join(suite_run.command(bench, [model.FIRST_TOUCH_FAMILY], "N", "T",
                                           model.FIRST_TOUCH_MIN_TIME_S))
        fresh = " ".join(suite_run.command(bench, [model.FRESH_FAMILY], "N", "T",
                                           model.FRESH_MIN_TIME_S))
        record["two-pass"] = {
            "floor": f"{exe} 0 T at the start of every round, time per call = the run's "
                     f"time / {ntimes}; the median over rounds; create_call_s and "
                     f"meet_join_call_s from its phases (PREFIXSUM_PHASES=1)",
            "memory": f"{' and '.join(model.TWO_PASS.memory)} of {bench} at the same N and T: "
                      f"{suite_cmd(list(model.TWO_PASS.memory))} in a process of its own right "
                      f"before the point's run in every round (read_call_s, copy_call_s; "
                      f"memory_call_s their sum); the median over rounds",
            "first_touch": f"{touch} right after it, its time / {ntimes}; the median over rounds",
            "kernel": f"{suite_cmd([model.TWO_PASS.warm])} in a process of its own right after "
                      f"it; kernel_call_s = its median over rounds less read + copy, at least 0",
            "fresh": f"{fresh} in a process of its own right after it; fresh_call_s = its "
                     f"counter {model.FRESH_COUNTER} x 1e-6, the median over rounds, at least 0",
            "bytes_per_element": model.TWO_PASS.bytes_per_element,
            "predicted": "predicted_call_s = floor + read pass + copy limit + first touch + "
                         "fresh + kernel, every term measured apart before the point",
            "predicted_terms": {k: v for k, v in model.PREDICTED_SOURCES.items()
                                if k != "exchange"},
            "breakdown": "breakdown_call_s = floor + memory + the terms the call's own phases "
                         "show where the program printed them (PREFIXSUM_PHASES=1): what "
                         "explains a point after it ran",
        }
        record["two-pass"]["breakdown_terms"] = {k: v for k, v in model.TERM_SOURCES.items()
                                                 if k != model.RANK_WAIT}
    if "chained" in scans:
        record["chained"] = {
            "floor": f"{suite_cmd([model.CHAINED.floor], '0')} at the start of every round (the "
                     f"single-pass code over no elements: its own workers, 256 KiB stacks); the "
                     f"median over rounds",
            "memory": f"{model.COPY_FAMILY} of {bench} at the same N and T: "
                      f"{suite_cmd(list(model.CHAINED.memory))} in a process of its own right "
                      f"before the point's suite process; the median over rounds; no first "
                      f"touch (the suite reuses its arrays)",
            "kernel": f"{suite_cmd([model.CHAINED.warm])} (the same tile engine on the library's "
                      f"persistent team) in a process of its own right after it; kernel_call_s = "
                      f"its median over rounds less the copy limit, at least 0",
            "bytes_per_element": model.CHAINED.bytes_per_element,
            "below_cut_over": f"below chained_min_elements = {cut_over}"
                              f"{workers_text(cut_over_threads)} the single-pass entry runs "
                              f"the two-pass scan, so its model is that scan's: "
                              f"{model.CHAINED_BELOW_CUT_OVER.floor} at N = 0 for the floor, "
                              f"{' and '.join(model.CHAINED_BELOW_CUT_OVER.memory)} before the "
                              f"point ({model.CHAINED_BELOW_CUT_OVER.bytes_per_element} bytes an "
                              f"element), {model.CHAINED_BELOW_CUT_OVER.warm} for the kernel, "
                              f"{model.FRESH_FAMILY} for the fresh term",
            "predicted": "predicted_call_s = floor + copy limit (+ read pass and fresh below "
                         "the cut-over) + kernel, every term measured apart before the point; no "
                         "breakdown (the suite prints no phases)",
        }
    record["min_time"] = min_time_record()
    return record


def min_time_record():
    ntimes = contract.load().ntimes
    return (f"S = {ntimes} x the estimate of a call / {suite_run.GROWTH}, so that the run the suite "
            f"reports times about {ntimes} calls as the program's does: the median of the same "
            f"point's earlier rounds, else the other design's at the same N and T (the program's "
            f"floor for a suite floor), else Google Benchmark's {suite_run.DEFAULT_MIN_TIME_S} s; "
            f"every suite run with its command and iterations is in suite_runs")


def workers_text(cut_over_threads):
    return "" if cut_over_threads is None else f" on at most {cut_over_threads} workers"


def describe(args, argv, exe, bench, with_model, launcher, cut_over, exchange_bench=None,
             cut_over_threads=None):
    """What sweep.json records of the machine and the run."""
    scans = SCANS[args.scan]
    about = {
        "cpu": machine.cpu_model(),
        "cpus_allowed": machine.allowed_cpus(),
        "cpus_online": os.cpu_count(),
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "executable": exe,
        "arguments": {"elements": args.elements, "threads": args.threads, "ranks": args.ranks,
                      "repeat": args.repeat, "timeout": args.timeout, "model": with_model,
                      "scan": args.scan},
        "command": [os.path.basename(sys.argv[0])] + (sys.argv[1:] if argv is None else list(argv)),
    }
    if args.slurm_job is not None:
        about["slurm_job"] = args.slurm_job
    if args.ranks is not None:
        about["launcher"] = launcher
        about["arguments"]["ranks_per_host"] = args.ranks_per_host
    if "chained" in scans:
        about["single_pass"] = {
            "suite": bench,
            "timed": f"{' '.join(suite_run.command(bench, [CHAINED_FAMILY], 'N', 'T', 'S'))}, a "
                     f"suite process per point and round, the arrays filled as the program fills "
                     f"them; time per call = the suite's real time per iteration, median s = it "
                     f"x {contract.load().ntimes}",
            "min_time": min_time_record(),
            "chained_min_elements": cut_over,
            model.CUT_OVER_THREADS_KEY: cut_over_threads,
        }
    if with_model:
        about["model"] = model_record(scans, exe, bench, cut_over,
                                      launcher if args.ranks is not None else None,
                                      args.ranks_per_host, exchange_bench, cut_over_threads)
    # the suite beside the programs, where there is one, tells the kernel variant
    record_build(about, exe, provenance.suite_context(exe))
    return about


def record_build(about, exe, context=None):
    """The host and what built the programs, from the suite's context where
    a suite run gave one."""
    values, sources = provenance.describe(exe, context)
    about["host"] = values.pop("host")
    about["cpu"] = values["cpu_model_name"]
    about["cpu_facts"] = {k: values.pop(k) for k in machine.CPU_FACT_KEYS}
    about["cpu_facts_sources"] = {k: sources[k] for k in machine.CPU_FACT_KEYS}
    about["build"] = values
    about["build_sources"] = {k: v for k, v in sources.items()
                              if k != "host" and k not in machine.CPU_FACT_KEYS}


def announce(scans, exe, bench, with_model, cut_over, distributed=False, cut_over_threads=None):
    if "chained" in scans:
        say(f"sweep: the single-pass scan timed by {bench}: {CHAINED_FAMILY}, a suite process "
            f"per point and round")
    if not with_model:
        return
    memory = " + ".join(model.TWO_PASS.memory)
    if distributed:
        say(f"sweep: the prediction over ranks, every term measured before the point in every "
            f"round: the floor {exe} 0 T on 1 rank, {memory} and {model.FIRST_TOUCH_FAMILY} of "
            f"the suite over a host's share, the exchange {programs.EXCHANGE_BENCH} with the "
            f"point's ranks")
    elif "two-pass" in scans:
        say(f"sweep: the prediction of the two-pass scan, every term measured before the point "
            f"in every round: the floor {exe} 0 T, {memory} and {model.FIRST_TOUCH_FAMILY} of "
            f"the suite")
    if "chained" in scans:
        say(f"sweep: the prediction of the single-pass scan, every term measured before the "
            f"point in every round: the floor {model.CHAINED.floor} at N = 0, "
            f"{model.COPY_FAMILY} (below chained_min_elements = {cut_over}"
            f"{workers_text(cut_over_threads)}: "
            f"{model.CHAINED_BELOW_CUT_OVER.floor} and {memory}, as the entry runs the two-pass "
            f"scan there)")


def main(argv=None, installed_bin=None):
    args = options.parse_args(argv, installed_bin)
    distributed = args.ranks is not None
    scans = SCANS[args.scan]
    check_out_dir(args.out)
    programs.check_program(args.exe, "--exe", "the program",
                           " (build it first: cmake -S . -B build && cmake --build build -j)")
    exe = os.path.abspath(args.exe)
    if distributed:
        # two ranks where the sweep has them: a launcher that starts them as
        # separate jobs shows before any point runs
        programs.check_distributed(exe, args.launcher, args.launcher_option,
                                   min(2, max(args.ranks)))
    else:
        programs.check_single(exe)
    bench, with_model = choose_suite(args, exe, distributed)
    exchange_bench = None
    if with_model and distributed:
        exchange_bench = choose_exchange_bench(args, exe)
        if exchange_bench is None and max(args.ranks) > 1:
            with_model = False
        elif exchange_bench is not None and max(args.ranks) > 1:
            probe_exchange(exchange_bench, args.launcher, args.launcher_option)
    cut_over, context = probe_chained(bench, args.timeout) if "chained" in scans else (None, {})
    cut_over_threads = model.cut_over_threads_of(context)
    about = describe(args, argv, exe, bench, with_model, args.launcher, cut_over, exchange_bench,
                     cut_over_threads)
    if context:
        record_build(about, exe, context)
    results = ResultFiles(args.out, about, distributed, with_model, args.weak)
    announce(scans, exe, bench, with_model, cut_over, distributed, cut_over_threads)

    sweep = Sweep(args, exe, bench, with_model, cut_over, results, about, exchange_bench,
                  cut_over_threads)
    sweep.have_context = bool(context)
    if sweep.base_config != (1, 1):
        say(f"sweep: 1 rank x 1 thread is not swept; speedup is against {sweep.base_config[0]} x "
            f"{sweep.base_config[1]}" if distributed else
            f"sweep: 1 thread is not among the thread counts; speedup is against "
            f"{sweep.base_config[1]} threads")
    try:
        sweep.run()
    except Failure as e:
        # the files hold the runs before the failure: they say so too
        try:
            results.stopped(f"a failed run ({e.message.splitlines()[0][:200]})")
        except Failure:
            pass
        raise
    except Interrupted as e:
        # one stop is enough: a second one must not cut the files' last write
        runner.ignore_stops()
        results.stopped(e.name)
        kept = (f"the {results.runs()} runs measured so far are in {args.out}/: "
                f"{' '.join(results.written)}, marked interrupted (no pictures drawn)"
                if results.written else f"no point was measured, so {args.out} is as it was")
        say(f"sweep: stopped by {e.name}; {kept}")
        return 128 + e.signum

    try:
        return finish(sweep, results, args, about, distributed, with_model)
    except Interrupted as e:
        runner.ignore_stops()
        say(f"sweep: stopped by {e.name} after the last run; the data files in {args.out}/ "
            f"hold the whole sweep: {' '.join(results.written)}")
        return 128 + e.signum


def finish(sweep, results, args, about, distributed, with_model):
    """The tables and the pictures of a sweep that ran to its end."""
    sweep.print_tables()
    written = list(results.written)
    if not plotting.have_gnuplot():
        say(f"sweep: warning: gnuplot not found, so no plot was drawn; install the Debian "
            f"package {plotting.GNUPLOT_PACKAGE}")
    else:
        pictures = SweepPictures(args.out, about, results.rows, distributed, with_model, args.weak)
        for problem in pictures.plot():
            say(f"sweep: warning: a plot failed: {problem}")
        written += pictures.written
    say(f"\nresults in {args.out}/: {' '.join(written)}")
    return 0


def entry(installed_bin=None):
    """The command: main with its failures as one line on standard error;
    SIGINT, SIGTERM and SIGHUP end the running program with its group."""
    runner.stop_on_signals()
    try:
        return main(installed_bin=installed_bin)
    except Failure as e:
        say(f"sweep: {e.message}")
        return e.status
    except contract.ContractError as e:
        say(f"sweep: {e}")
        return 1
    except Interrupted as e:
        say(f"sweep: stopped by {e.name} before the first point; nothing was written")
        return 128 + e.signum
