"""How busy other processes kept the machine while a run was measured: the
busy time of all CPUs from /proc/stat over the run's wall time, less the
run's own CPU time (this process and the children it waited for, among
them what its runs left detached, which the runner adopts), in CPUs
(other_cpus_busy: 1.0 is one CPU kept busy the whole run)."""

import os
import sys
import time

STAT = "/proc/stat"
# above half a CPU of others' work a figure is called disturbed
BUSY_LIMIT = 0.5
# how long --wait-quiet samples the machine each time it looks
QUIET_SAMPLE_S = 1.0
# the default limit of --wait-quiet without a value
QUIET_LIMIT_S = 300.0
# the columns of the cpu line that are work: user, nice, system, irq,
# softirq (guest time is inside user and nice; idle, iowait and steal are not)
BUSY_FIELDS = (0, 1, 2, 5, 6)
FIELD = "other_cpus_busy"


class StatError(Exception):
    """A /proc/stat text without its cpu line."""


def busy_jiffies(text):
    """The busy clock ticks of all CPUs together in a /proc/stat text."""
    for line in text.splitlines():
        words = line.split()
        if words and words[0] == "cpu":
            try:
                values = [int(w) for w in words[1:]]
            except ValueError:
                break
            if len(values) < 4:
                break
            return sum(values[i] for i in BUSY_FIELDS if i < len(values))
    raise StatError("no cpu line of counts in the /proc/stat text")


def read_stat(path=STAT):
    """The busy ticks now, or None where /proc/stat cannot be read (not Linux)."""
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            return busy_jiffies(f.read())
    except (OSError, StatError):
        return None


def ticks_per_s():
    try:
        return float(os.sysconf("SC_CLK_TCK"))
    except (ValueError, OSError):
        return 100.0


def own_cpu_s():
    """CPU seconds of this process and of the children it has waited for."""
    t = os.times()
    return t.user + t.system + t.children_user + t.children_system


def other_busy(busy_s, own_s, wall_s):
    """CPUs others kept busy: the busy seconds of all CPUs less the run's own,
    over the wall time; at least 0 (the counters tick coarsely), None
    without a wall time."""
    if wall_s <= 0:
        return None
    return round(max(busy_s - own_s, 0.0) / wall_s, 3)


class Watch:
    """Measures other_cpus_busy over a stretch of this process:

        with Watch() as w:
            run(...)
        w.value  # None where /proc/stat could not be read
    """

    def __init__(self, read=read_stat, own=own_cpu_s, clock=time.monotonic):
        self.read, self.own, self.clock = read, own, clock
        self.value = None
        # seconds over the stretch: all CPUs' busy time, the run's own, the wall's
        self.busy_s = self.own_s = self.wall_s = None

    def __enter__(self):
        self.start = (self.read(), self.own(), self.clock())
        return self

    def __exit__(self, *exc):
        busy0, own0, t0 = self.start
        busy1, own1, t1 = self.read(), self.own(), self.clock()
        self.own_s, self.wall_s = own1 - own0, t1 - t0
        if busy0 is not None and busy1 is not None:
            self.busy_s = (busy1 - busy0) / ticks_per_s()
            self.value = other_busy(self.busy_s, self.own_s, self.wall_s)
        return False


def is_busy(value):
    return isinstance(value, (int, float)) and value > BUSY_LIMIT


def warning(value, what):
    """The warning line for a run over the limit, or None."""
    if not is_busy(value):
        return None
    return (f"warning: other processes kept {value:.2f} CPUs busy during {what} "
            f"({FIELD} > {BUSY_LIMIT}): its figure is disturbed")


def warn(value, what, prog, say=None):
    """Warns on standard error (or through say) when value passes the limit;
    True if it did."""
    line = warning(value, what)
    if line is None:
        return False
    text = f"{prog}: {line}"
    if say is not None:
        say(text)
    else:
        print(text, file=sys.stderr, flush=True)
    return True


def sample(seconds=QUIET_SAMPLE_S, sleep=time.sleep, **kw):
    """other_cpus_busy over a pause of seconds (this process idle)."""
    with Watch(**kw) as w:
        sleep(seconds)
    return w.value


def wait_quiet(limit_s, sample_s=QUIET_SAMPLE_S, measure=None, clock=time.monotonic):
    """Samples the machine until others keep less than BUSY_LIMIT CPUs busy
    over a sample, or until limit_s has passed: (quiet, seconds waited, the
    last sample). A machine whose load cannot be read counts as quiet."""
    measure = measure or (lambda: sample(sample_s))
    start = clock()
    while True:
        value = measure()
        waited = clock() - start
        if value is None or value < BUSY_LIMIT:
            return True, waited, value
        if waited >= limit_s:
            return False, waited, value


def most(values):
    """The largest of the values measured (None where none was)."""
    known = [v for v in values if isinstance(v, (int, float))]
    return max(known) if known else None


def of_sweep(data):
    """other_cpus_busy of a sweep.json: the most any run kept others busy, or
    None for an older file."""
    value = data.get(FIELD) if isinstance(data, dict) else None
    return value if isinstance(value, (int, float)) else None


def of_row(row):
    """other_cpus_busy of a sweep row (the most over its runs), or None."""
    value = row.get(FIELD) if isinstance(row, dict) else None
    return value if isinstance(value, (int, float)) else None


def of_suite(context):
    """other_cpus_busy a suite JSON's context records (bench_suite.sh and the
    goals scripts add it), or None; Google Benchmark keeps context values as
    text, so both are read."""
    value = context.get(FIELD) if isinstance(context, dict) else None
    try:
        return float(value) if value not in (None, "") else None
    except (TypeError, ValueError):
        return None
