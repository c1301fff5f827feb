"""Where the programs are, and the probes that check an executable (and its
launcher) before a sweep runs anything."""

import os
import re
import shlex
import string

from . import contract, machine, runner
from .failure import Failure

# the source tree this package sits in (tools/prefixsum_tools)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BUILD = os.path.join(ROOT, "build")
PROBE_TIMEOUT_S = 60
# prefixsum_mpi's announcement: "will use P ranks x T threads ..."
DISTRIBUTED_RE = re.compile(r"\b\d+ ranks x \d+ threads\b")
TEMPLATE_FIELDS = ("ranks", "threads")
EXCHANGE_BENCH = "prefixsum_exchange_bench"


def default_exe(distributed, installed_bin=None):
    """The installed program beside the installed entry, else the default build's."""
    name = "prefixsum_mpi" if distributed else "prefixsum"
    return os.path.join(installed_bin or BUILD, name)


def launched(template, ranks, threads, argv):
    """argv under the launcher template with {ranks} and {threads} filled in."""
    return shlex.split(template.format(ranks=ranks, threads=threads)) + list(argv)


def launch(launcher, ranks, exe, elements, threads):
    """The command of one run of exe over elements with threads: under the
    launcher template (a string) for the distributed benchmark, exe alone
    for the single-process program (launcher None)."""
    argv = [exe, str(elements), str(threads)]
    return argv if launcher is None else launched(launcher, ranks, threads, argv)


def template_problem(template):
    """What is wrong with a launcher template, or None."""
    try:
        parsed = [(f, spec, conv) for _, f, spec, conv in string.Formatter().parse(template)
                  if f is not None]
    except ValueError as e:
        return f"{e} in {template!r} (write {{{{ and }}}} for braces)"
    fields = [f for f, _, _ in parsed]
    for f, spec, conv in parsed:
        # the counts go in as plain decimal numbers, nothing else
        if spec or conv:
            text = "{" + f + (f"!{conv}" if conv else "") + (f":{spec}" if spec else "") + "}"
            return (f"{text} in {template!r}: the template takes {{ranks}} and {{threads}} "
                    f"as they are, with no format or conversion")
        if f not in TEMPLATE_FIELDS:
            return (f"unknown placeholder {{{f}}} in {template!r} (the template knows "
                    f"{{ranks}} and {{threads}}; write {{{{ and }}}} for braces)")
    if "ranks" not in fields:
        return f"{template!r} has no {{ranks}}: the launcher must be told the rank count"
    try:
        shlex.split(template.format(ranks=1, threads=1))
    except ValueError as e:
        return f"{e} in {template!r}"
    return None


def find_beside(exe, name, folders):
    """name beside exe or in one of folders beside it; None if not there."""
    here = os.path.dirname(os.path.abspath(exe))
    for path in [os.path.join(here, name)] + [os.path.join(here, d, name) for d in folders]:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def find_suite(exe):
    """The benchmark suite beside exe: installed side by side, or in the
    build tree's bench/; None if neither is there."""
    return find_beside(exe, "prefixsum_bench", ["bench"])


def find_exchange_bench(exe):
    """The exchange microbenchmark beside prefixsum_mpi, or in the build
    tree's bench/mpi/."""
    return find_beside(exe, EXCHANGE_BENCH, [os.path.join("bench", "mpi")])


def check_program(path, option, what, hint=""):
    """Refuses (status 2) a path that is empty, a folder, missing or not executable."""
    if not path:
        raise Failure(2, f"{option} is empty")
    if os.path.isdir(path):
        raise Failure(2, f"{option} {path} is a folder, not {what}")
    if not os.path.exists(path):
        raise Failure(2, f"{what} {path} not found{hint}")
    if not os.access(path, os.X_OK):
        raise Failure(2, f"{path} is not executable")


def _printed(out, err):
    return repr((out + err).strip()[:300])


def _probe(cmd, whose):
    try:
        status, out, err = runner.run_command(cmd, PROBE_TIMEOUT_S)
    except OSError as e:
        raise Failure(2, f"cannot run {whose} {cmd[0]}: {e.strerror}") from None
    if status is None:
        raise Failure(2, f"{' '.join(cmd)} gave no answer within {PROBE_TIMEOUT_S} s")
    return status, out, err


def check_single(exe):
    """exe run without arguments prints the programs' usage line."""
    status, out, err = _probe([exe], "the executable")
    if contract.load().usage_start not in out:
        raise Failure(2, f"{exe} does not look like prefixsum (run without arguments it printed "
                         f"{_printed(out, err)})")


def check_distributed(exe, launcher, option="--mpirun", ranks=1):
    """exe under the launcher with ranks ranks is the distributed benchmark: one run over
    no elements must announce those ranks and verify. The single-process
    program would run as P copies that each scan the whole array; a launcher
    that cannot start the ranks as one job starts P jobs of one rank."""
    cmd = launch(launcher, ranks, exe, 0, 1)
    status, out, err = _probe(cmd, f"the launcher ({option})")
    c = contract.load()
    if c.report_re.search(out) is None and not out.strip():
        raise Failure(2, f"{' '.join(cmd)} ended with status {status} before the program printed "
                         f"anything: {runner.summary(err)}")
    if c.report_re.search(out) and not DISTRIBUTED_RE.search(out):
        raise Failure(2, f"{exe} is not the distributed benchmark: with --ranks each of P copies "
                         f"would scan the whole array (--ranks needs prefixsum_mpi)")
    lines = [line for line in out.splitlines() if line.strip()]
    if status != 0 or not lines or lines[-1] != c.verified_line:
        raise Failure(2, f"{exe} does not look like prefixsum_mpi ({' '.join(cmd)} ended with "
                         f"status {status} and printed {_printed(out, err)})")
    problem = announced_problem(out, ranks, 1, 0)
    if problem:
        raise Failure(2, f"{' '.join(cmd)}: {problem}")


def _what(ranks, threads, elements):
    return f"{ranks} ranks x {threads} threads over {elements} elements" if ranks is not None \
        else f"{threads} threads over {elements} elements"


def announced_problem(out, ranks, threads, elements):
    """What is wrong with a run's output against the point it was to run
    (ranks None for the single-process program), or None: there must be one
    report, announcing the point's ranks, threads and elements. A launcher
    that cannot start the ranks as one job (srun without the MPI's process
    management) starts each as a job of one rank."""
    c = contract.load()
    reports = len(c.report_re.findall(out))
    if ranks is not None and c.announce_ranks_re is not None:
        seen = [tuple(int(v) for v in m) for m in c.announce_ranks_re.findall(out)]
    else:
        seen = [(None,) + tuple(int(v) for v in m) for m in c.announce_re.findall(out)]
    wanted = (ranks, threads, elements)
    if reports <= 1 and seen == [wanted]:
        return None
    if len(seen) > 1 and all(s[0] == 1 for s in seen):
        return (f"the launcher started {len(seen)} one-rank jobs where one job of "
                f"{_what(*wanted)} was asked for ({reports} reports); with srun, is "
                f"--mpi=pmix set?")
    if len(seen) > 1 or reports > 1:
        return (f"the output holds {len(seen)} announcements and {reports} reports where one run "
                f"of {_what(*wanted)} was asked for")
    if not seen:
        return f"the run announced no {'ranks, ' if ranks is not None else ''}threads and elements"
    return f"the run announced {_what(*seen[0])}, not the point's {_what(*wanted)}"


def placement(err_text, ranks):
    """(the ranks' placement lines as records, what is wrong or None): with
    PREFIXSUM_PLACEMENT=1 every rank says where its workers run; the ranks of
    one host must have their workers on CPUs of their own. ([], None) where
    the run printed no such line."""
    pattern = contract.load().placement_re
    found = pattern.findall(err_text + "\n") if pattern else []
    records = [{"rank": int(r), "host": h, "cpus": w, "of": of} for r, h, w, of, _ in found]
    if not records:
        return [], None
    if sorted(r["rank"] for r in records) != list(range(ranks)):
        return records, (f"the placement lines name ranks "
                         f"{','.join(str(r['rank']) for r in records)}, not 0..{ranks - 1}")
    taken = {}
    for r in sorted(records, key=lambda r: r["rank"]):
        for cpu in sorted(machine.cpu_list(r["cpus"]) or ()):
            other = taken.setdefault((r["host"], cpu), r["rank"])
            if other != r["rank"]:
                return records, (f"ranks {other} and {r['rank']} on {r['host']} both have workers "
                                 f"on CPU {cpu}: give each rank cores of its own (srun -c T "
                                 f"--cpu-bind=cores, mpirun --map-by slot:PE=T --bind-to core)")
    return records, None
