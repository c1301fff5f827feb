#!/usr/bin/env python3
"""Every mpirun line of README.md and docs/distributed.md, run as written on
this one host: code lines (a trailing backslash joins the next), the flags a
code comment or the prose gives for the mpirun line before it ("one rank per
NUMA domain: --map-by ppr:1:numa:PE=8"), and the sweeps and model checks
whose launcher is mpirun or bench/mpi/mpirun_here.sh. Changed: the sizes,
the ranks and the CPUs a rank (PE, threads) to what this process may use,
the hostfile (written here, one "localhost slots=N" line), the TCP
interfaces to the loopback's, and ./build to the build folder; every other
flag as the page gives it. Each run must end with status 0 and the verdict,
and its ranks' workers (PREFIXSUM_PLACEMENT=1) must be on CPUs of their own,
all of them CPUs this process may use. A line whose mapping needs more CPUs
than that is skipped, with the reason, and so is a plain mpirun line (the
several-host recipes) where mpirun's binding from core 0 would leave them.

    mpi_recipes.py SOURCE BUILD [--cpus high|LIST]

--cpus runs it all on other CPUs, as taskset -c would: high, the upper half
of the CPUs this process may use (none of them the lowest), or a CPU list
such as 0,1; skipped where those are not 2 CPUs or more of this process's.
Status 77 (skipped) where mpirun or prefixsum_mpi is missing.
"""

import glob
import os
import re
import shutil
import sys
import tempfile
import time

import recipe_checks

SKIP = 77
PAGES = ("README.md", os.path.join("docs", "distributed.md"))
HERE = "bench/mpi/mpirun_here.sh"  # mpirun kept to the caller's CPUs
LAUNCHERS = ("mpirun ", HERE + " ")
RUN_TIMEOUT_S = 300
ELEMENTS = 200000


def say(text):
    print(text, flush=True)


def alter(cmd, fragment):
    """cmd with the fragment's options in place of its own of the same name
    (--mca by its parameter), the others added after mpirun."""
    words, added = fragment.split(), []
    j = 0
    while j < len(words):
        n = 3 if words[j] == "--mca" else 2
        group, key = " ".join(words[j:j + n]), " ".join(words[j:j + n - 1])
        j += n
        pattern = re.escape(key) + r" \S+"
        if re.search(pattern, cmd):
            cmd = re.sub(pattern, lambda _: group, cmd, count=1)
        else:
            added.append(group)
    return cmd.replace("mpirun ", " ".join(["mpirun"] + added) + " ", 1)


def launcher_in(text):
    """Whether text starts an mpirun line, or a sweep or model check that
    runs one."""
    return (text.startswith(LAUNCHERS) or
            text.startswith(("python3 ", "--ranks")) and "mpirun" in text)


def recipe_lines(source):
    """(page, line as written, command) of every mpirun line of the pages."""
    found = []
    for page in PAGES:
        with open(os.path.join(source, page)) as f:
            lines = f.read().splitlines()
        last = None  # the page's last mpirun code line, which a fragment alters
        prose = []
        i = 0
        while i <= len(lines):
            line = lines[i] if i < len(lines) else ""
            if line.startswith("    ") and line.strip() or not line.strip():
                # a paragraph ends: its backtick spans, which may cross lines
                for span in re.findall(r"`([^`]+)`", " ".join(prose)):
                    span = " ".join(span.split())
                    if span.startswith("--map-by ") and last:
                        found.append((page, span, alter(last, span)))
                    elif launcher_in(span):
                        cmd = span if not span.startswith("--") else "python3 tools/sweep.py " + span
                        found.append((page, span, cmd))
                prose = []
            else:
                prose.append(line)
            if line.startswith("    ") and line.strip():
                text = line.strip()
                while text.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    text = text[:-1].rstrip() + " " + lines[i].strip()
                text = text[2:] if text.startswith("$ ") else text
                m = re.search(r":\s+(--(?:map-by|mca)\s.*)", text)
                if text.startswith("#") and m and last:
                    found.append((page, text, alter(last, m.group(1))))
                elif launcher_in(text):
                    found.append((page, text, text))
                    last = text if text.startswith("mpirun ") else last
            i += 1
    return found


def numa_domains(cpus):
    """The NUMA domains holding CPUs this process may use (1 where sysfs
    names none: hwloc then shows the machine as one)."""
    from prefixsum_tools import machine
    count = 0
    for path in glob.glob("/sys/devices/system/node/node*/cpulist"):
        with open(path) as f:
            count += bool((machine.cpu_list(f.read().strip()) or set()) & cpus)
    return max(1, count)


def core0_binding(cmd, ranks, threads):
    """The CPUs plain mpirun binds here: from core 0 of the machine, whatever
    this process's mask (by NUMA domain for ppr:N:numa)."""
    from prefixsum_tools import machine
    m = re.search(r"ppr:(\d+):numa", cmd)
    need = set()
    if m:
        for path in glob.glob("/sys/devices/system/node/node*/cpulist"):
            with open(path) as f:
                need |= set(sorted(machine.cpu_list(f.read().strip()) or ())[:int(m.group(1)) * threads])
    return need or set(range(ranks * threads))


def outside_reason(cmd, ranks, threads, cpus):
    """Why a plain mpirun line (the several-host recipes, and any launcher
    template of plain mpirun) would put workers outside cpus, or None."""
    if not re.search(r'(^|")mpirun ', cmd):
        return None
    need = core0_binding(cmd, ranks, threads)
    if need <= cpus:
        return None
    return (f"plain mpirun binds from core 0 of the machine, CPUs {list_text(need)}, "
            f"not all of this process's {list_text(cpus)} (one host: {HERE})")


def list_text(cpus):
    """A CPU set as a list of ranges: {2, 3, 4, 7} as 2-4,7."""
    runs = []
    for c in sorted(cpus):
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def chosen_cpus(spec, cpus):
    """The CPUs --cpus names among cpus, or a reason they cannot be had."""
    from prefixsum_tools import machine
    ordered = sorted(cpus)
    # the upper half never holds the lowest CPU where there are 2 or more
    want = set(ordered[len(ordered) // 2:]) if spec == "high" else machine.cpu_list(spec)
    if want is None:
        return None, f"--cpus {spec!r} is neither high nor a CPU list"
    if len(want) < 2 or not want <= cpus:
        return None, (f"--cpus {spec}: CPUs {list_text(want) or 'none'} are not 2 or more of "
                      f"this process's {list_text(cpus)}")
    return want, None


def capped(option, top):
    """A list option's values capped at top ("--ranks 1,2,4" at 2: "--ranks 1,2")."""
    name, values = option.split()
    return name + " " + ",".join(sorted({str(min(int(v), top)) for v in values.split(",")}, key=int))


def adapt(cmd, build, tmp, index, ranks, threads, cpus):
    """(command, kind, ranks it starts, or a reason it cannot run here)."""
    subs = (  # one table: what is changed, the rest kept
        (r"\./build/", build + "/"),
        (r"--build build\b", f"--build {build}"),
        (r"--hostfile \S+", f"--hostfile {tmp}/hosts"),
        (r"(_tcp_if_include) \S+", r"\1 127.0.0.0/8"),
        (r"--map-by ppr:\d+:node", f"--map-by ppr:{ranks}:node"),
        (r"PE=(\d+|T)\b", f"PE={threads}"),
        (r"-np (\d+|P)\b", f"-np {ranks}"),
        (r"(prefixsum_mpi) \d+ \d+", rf"\1 {ELEMENTS} {threads}"),
        (r" \.\.\.$", f" -np {ranks} --map-by slot:PE={threads} --bind-to core "
                       f"{build}/prefixsum_mpi {ELEMENTS} {threads}"),
        (r"--ranks [\d,]+", lambda m: capped(m.group(0), ranks)),
        (r"--threads [\d,]+", lambda m: capped(m.group(0), threads)),
        (r"--elements [\d,e]+", f"--elements {ELEMENTS // 2}"),
        (r"--points \S+", f"--points 1x1,{ranks}x{threads}"),
        (r"--rounds \d+", "--rounds 1"),
        (r"--out \S+", f"--out {tmp}/sweep-{index}"),
        (r"> \S+$", f"> {tmp}/model-{index}.txt"),
    )
    for pattern, value in subs:
        cmd = re.sub(pattern, value, cmd)
    if "sweep.py" in cmd:
        cmd += "" if "--elements" in cmd else f" --elements {ELEMENTS // 2}"
        cmd += f" --exe {build}/prefixsum_mpi --repeat 1"
        return cmd, "sweep", ranks, outside_reason(cmd, ranks, threads, cpus)
    if "model_check.py" in cmd:
        return cmd, "model", ranks, outside_reason(cmd, ranks, threads, cpus)
    if "prefixsum_mpi" not in cmd:  # a launcher template of the prose
        cmd += f" {build}/prefixsum_mpi {ELEMENTS} {threads}"
    m = re.search(r"ppr:(\d+):numa", cmd)
    if m:
        domains = numa_domains(cpus)
        ranks = int(m.group(1)) * domains
        cmd = re.sub(r"-np \d+", f"-np {ranks}", cmd)
        if ranks * threads > len(cpus):
            return cmd, "run", ranks, (f"{ranks} ranks x {threads} CPUs on {domains} NUMA "
                                       f"domains need more than {len(cpus)} CPUs")
    if len(cpus) <= 2:
        cmd = cmd.replace("mpirun ", "mpirun --oversubscribe ", 1)
    return cmd, "run", ranks, outside_reason(cmd, ranks, threads, cpus)


def check_run(kind, status, out, err, ranks, cpus, tmp, index):
    """What is wrong with a recipe's run, or None."""
    if status != 0:
        return f"status {status}: {(out + err).strip()[-800:]}"
    if kind == "sweep":
        return recipe_checks.sweep_problem(f"{tmp}/sweep-{index}/sweep.json", allowed=cpus)
    if kind == "model":
        with open(f"{tmp}/model-{index}.txt") as f:
            text = f.read()
        return None if "model_measured" in text else f"no model_measured in {text[-800:]!r}"
    return recipe_checks.report_problem(out, err, ranks, allowed=cpus)


def main(argv):
    source, build = (os.path.abspath(a) for a in argv[1:3])
    sys.path.insert(0, os.path.join(source, "tools"))
    from prefixsum_tools import runner
    if not shutil.which("mpirun") or not os.access(os.path.join(build, "prefixsum_mpi"), os.X_OK):
        say("skipped: mpirun or prefixsum_mpi is missing")
        return SKIP
    lines = recipe_lines(source)
    if not lines:
        say("no mpirun line found in the pages")
        return 1
    cpus = os.sched_getaffinity(0)
    if len(argv) > 4 and argv[3] == "--cpus":
        want, reason = chosen_cpus(argv[4], cpus)
        if reason:
            say(f"skipped: {reason}")
            return SKIP
        os.sched_setaffinity(0, want)  # as taskset -c would, for every child too
        cpus = want
        say(f"on CPUs {list_text(cpus)} (--cpus {argv[4]})")
    ranks = 2
    threads = max(1, min(4, len(cpus) // ranks))
    say(f"{len(cpus)} CPUs to use; each recipe runs {ranks} ranks x {threads} threads"
        + (" (--oversubscribe)" if len(cpus) <= 2 else ""))
    env = dict(os.environ, PREFIXSUM_PLACEMENT="1", OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="mpi-recipes-") as tmp:
        with open(os.path.join(tmp, "hosts"), "w") as f:
            f.write(f"localhost slots={ranks}\n")
        for index, (page, line, cmd) in enumerate(lines):
            cmd, kind, started, reason = adapt(cmd, build, tmp, index, ranks, threads, cpus)
            if reason:
                say(f"skipped {page}: {line}\n    {reason}")
                continue
            start = time.monotonic()
            # past its limit the run and all it started are ended
            status, out, err = runner.run_command(["sh", "-c", cmd], RUN_TIMEOUT_S, env,
                                                  cwd=source)
            problem = (f"no end within {RUN_TIMEOUT_S} s" if status is None else
                       check_run(kind, status, out, err, started, cpus, tmp, index))
            say(f"{'FAIL' if problem else 'ok'} {page}: {line}\n    ran: {cmd} "
                f"({time.monotonic() - start:.1f} s)" + (f"\n    {problem}" if problem else ""))
            failures += problem is not None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
