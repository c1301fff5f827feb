#!/usr/bin/env python3
"""Every Slurm line of README.md and docs/distributed.md, run as written on a
one-node Slurm (bench/cluster/slurm_node.sh): the node count cut to 1, the
ranks a node, the CPUs a task and the sizes to what this machine has, the
build folder for ./build; every other flag as the page gives it. The batch
scripts the pages name go through sbatch. A job holding the first CPUs runs
beside them all, so that a rank placed outside its own job shows: each run
must end with status 0 and the verdict, and its ranks' workers
(PREFIXSUM_PLACEMENT=1) must be on CPUs of their own, none of the other
job's. Then batch jobs that must fail (a count the ranks cannot hold, a
report without the verdict, a failed run, a sweep without the suite): each
must end non-zero, not COMPLETED, its output saying why.

A recipe that does not end within its limit is shown with the node's state;
the node is then started again (new daemons, a new holding job) and the
recipe run once more, so that a node that stopped ending jobs (the machine
paused or snapshotted under it) is told apart from a recipe that hangs: the
second run must pass. A failed test keeps its folder (the node's logs, this
output in output.log) and names it.

    slurm_recipes.py SOURCE BUILD

Status 77 (skipped) where Slurm cannot run here, with the reason.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import recipe_checks

SKIP = 77
PAGES = ("README.md", os.path.join("docs", "distributed.md"))
SLURM_WORDS = ("srun", "sbatch", "salloc")
RUN_TIMEOUT_S = 240
# all the recipes together, below the test's own limit, so that a failure
# shows what the node held instead of a bare timeout
BUDGET_S = 1080
_log = None


def say(text):
    print(text, flush=True)
    if _log is not None:
        _log.write(text + "\n")
        _log.flush()


def recipe_lines(source):
    """(page, command) of every Slurm command of the pages: code lines (a
    trailing backslash joins the next), and sweep fragments in the prose
    whose launcher is srun."""
    found = []
    for page in PAGES:
        with open(os.path.join(source, page)) as f:
            lines = f.read().splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.startswith("    ") and line.strip():
                text = line.strip()
                while text.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    text = text[:-1].rstrip() + " " + lines[i].strip()
                words = text.split()
                if words and (words[0] in SLURM_WORDS or
                              (words[0] == "python3" and "--launcher \"srun" in text)):
                    found.append((page, text))
            else:
                for span in re.findall(r"`([^`]+)`", line):
                    if span.startswith("--ranks") and "--launcher \"srun" in span:
                        found.append((page, "python3 tools/sweep.py " + span))
            i += 1
    return found


def adapt(cmd, build, ranks, threads, tmp, index):
    """The command cut to this node, its flags kept."""
    cmd = cmd.replace("./build/", build + "/")
    cmd = re.sub(r"--nodes=\d+", "--nodes=1", cmd)
    cmd = re.sub(r"--ntasks-per-node=\d+", f"--ntasks-per-node={ranks}", cmd)
    cmd = re.sub(r"--cpus-per-task=\d+", f"--cpus-per-task={threads}", cmd)
    cmd = re.sub(r"(prefixsum_mpi) \d+ \d+", rf"\1 200000 {threads}", cmd)
    words = cmd.split()
    if words[0] == "sbatch":
        script = words[-1]
        fixed = (f"sbatch --wait --nodes=1 --ntasks-per-node={ranks} --cpus-per-task={threads} "
                 f"--mem=1G --time=00:10:00 --oversubscribe --output={tmp}/job-{index}.out "
                 f"{' '.join(words[1:-1])} {script} {build} 200000")
        if script.endswith("sweep.sbatch"):
            fixed += f" {tmp}/sweep-{index} --repeat 1"
        return fixed, "batch"
    if words[0] == "python3":
        cmd = re.sub(r"--ranks [\d,]+", f"--ranks 1,{ranks}", cmd)
        cmd = re.sub(r"--threads [\d,]+", f"--threads {threads}", cmd)
        cmd = re.sub(r"--elements [\d,e]+", "--elements 100000", cmd)
        cmd = re.sub(r"--ranks-per-host \d+", f"--ranks-per-host {ranks}", cmd)
        cmd = re.sub(r"--out \S+", "", cmd)
        for option, value in (("--threads", threads), ("--elements", 100000)):
            if option not in cmd:
                cmd += f" {option} {value}"
        cmd += f" --exe {build}/prefixsum_mpi --repeat 1 --out {tmp}/sweep-{index}"
        return cmd, "sweep"
    return cmd, "run"


def run(cmd, cwd, env, timeout=RUN_TIMEOUT_S):
    """(status, stdout, stderr) of sh -c cmd; status None past timeout, after
    which it and all it started are ended (the tools' runner)."""
    from prefixsum_tools import runner
    status, out, err = runner.run_command(["sh", "-c", cmd], timeout, env, cwd=cwd)
    if status is None:
        err = f"no end within {timeout:.0f} s; " + err[-800:]
    return status, out, err


def node_state(node, env):
    """What the node's queue, nodes and daemons' logs say, for a failure."""
    parts = []
    for cmd in (["squeue", "--all", "-o", "%i %j %T %M %C %R"], ["squeue", "--steps"],
                ["sinfo", "--Node", "--long"]):
        try:
            r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)
            parts.append("$ " + " ".join(cmd) + "\n" + (r.stdout + r.stderr).rstrip())
        except subprocess.TimeoutExpired:
            parts.append("$ " + " ".join(cmd) + "\n(no answer within 30 s)")
    for log in ("slurmctld.log", "slurmd.log"):
        try:
            with open(os.path.join(node, log), errors="replace") as f:
                tail = f.read().splitlines()[-25:]
            parts.append(f"last lines of {log}:\n" + "\n".join(tail))
        except OSError as e:
            parts.append(f"{log}: {e.strerror}")
    return "\n".join(parts)


def check_run(kind, status, out, err, ranks, held, tmp, index):
    """What is wrong with a recipe's run, or None."""
    if status != 0:
        return f"status {status}: {err.strip()[-800:]}"
    if kind == "sweep" or (kind == "batch" and os.path.isdir(f"{tmp}/sweep-{index}")):
        return recipe_checks.sweep_problem(f"{tmp}/sweep-{index}/sweep.json", held=held)
    if kind == "batch":
        with open(f"{tmp}/job-{index}.out") as f:
            out = err = f.read()
    return recipe_checks.report_problem(out, err, ranks, held=held)


def start_node(node_script, node):
    """(status, message) of starting the one-node Slurm in node."""
    r = subprocess.run(["sh", node_script, "start", node], capture_output=True, text=True,
                       timeout=120)
    return r.returncode, r.stderr.strip()


def stop_node(node_script, node):
    subprocess.run(["sh", node_script, "stop", node], timeout=60)


def main(argv):
    global _log
    source, build = (os.path.abspath(a) for a in argv[1:3])
    sys.path.insert(0, os.path.join(source, "tools"))
    from prefixsum_tools import runner
    # a stop ends the recipe running, then the node, as any other end does
    runner.stop_on_signals()
    if os.geteuid() != 0:
        say("skipped: the one-node Slurm needs root (slurmd runs each job as its user)")
        return SKIP
    lines = recipe_lines(source)
    if not lines:
        say("no Slurm line found in the pages")
        return 1
    node_script = os.path.join(source, "bench", "cluster", "slurm_node.sh")
    tmp = tempfile.mkdtemp(prefix="slurm-recipes-")
    _log = open(os.path.join(tmp, "output.log"), "w")
    node = os.path.join(tmp, "node")
    status = 1
    try:
        started, message = start_node(node_script, node)
        if started == SKIP:
            say(f"skipped: {message}")
            status = SKIP
            return status
        if started != 0:
            say(f"the node did not start: {message}")
            return status
        say(message)
        env = dict(os.environ, SLURM_CONF=os.path.join(node, "slurm.conf"),
                   PREFIXSUM_PLACEMENT="1", OMPI_ALLOW_RUN_AS_ROOT="1",
                   OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")

        def restart():
            stop_node(node_script, node)
            started, message = start_node(node_script, node)
            say(f"the node started again: {message}" if started == 0 else
                f"the node did not start again (status {started}): {message}")
            return started == 0

        status = run_recipes(lines, source, build, tmp, env, restart)
        return status
    except runner.Interrupted as e:
        say(f"stopped by {e.name}")
        status = 128 + e.signum
        return status
    finally:
        runner.ignore_stops()
        stop_node(node_script, node)
        _log.close()
        _log = None
        if status not in (0, SKIP):
            print(f"kept for a look: {tmp} (the node's logs; this output in output.log)",
                  flush=True)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def node_cpus(env):
    out = subprocess.run(["sinfo", "--noheader", "--Node", "--format=%c"], env=env,
                         capture_output=True, text=True, timeout=30).stdout.split()
    return int(out[0]) if out else 0


def hold_cpus(env, count):
    """A job holding count CPUs, and the set of them (empty for none)."""
    if count == 0:
        return None, set()
    from prefixsum_tools import machine
    job = subprocess.run(["sbatch", "--parsable", "-n", "1", "-c", str(count), "-J", "holder",
                          "--output=/dev/null", "--wrap", "sleep 900"], env=env,
                         capture_output=True, text=True, timeout=30).stdout.strip()
    for _ in range(120):
        shown = subprocess.run(["scontrol", "show", "job", "-d", job], env=env,
                               capture_output=True, text=True, timeout=30).stdout
        m = re.search(r"CPU_IDs=(\S+)", shown)
        if "JobState=RUNNING" in shown and m:
            return job, machine.cpu_list(m.group(1)) or set()
        time.sleep(0.5)
    raise RuntimeError(f"the holding job {job} did not start:\n{shown}")


def fake_build(tmp, name, program):
    """A build folder whose prefixsum_mpi is the shell text program."""
    folder = os.path.join(tmp, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "prefixsum_mpi"), "w") as f:
        f.write("#!/bin/sh\n" + program + "\n")
    os.chmod(os.path.join(folder, "prefixsum_mpi"), 0o755)
    return folder


def failing_batches(source, build, tmp, env, ranks, threads, limit, attempt):
    """Batch jobs that must fail: each ends non-zero, Slurm records it as
    failed, and its output says why. (script, build, arguments, what the
    output says)."""
    usage = fake_build(tmp, "no-verdict", 'echo "usage: $0 <nTotalElements> <nThreads>"')
    failing = fake_build(tmp, "failing", 'echo "Error allocating InputVector" ; exit 1')
    no_suite = os.path.join(tmp, "no-suite")
    os.makedirs(no_suite)
    os.symlink(os.path.join(build, "prefixsum_mpi"), os.path.join(no_suite, "prefixsum_mpi"))
    from prefixsum_tools import contract
    too_many = contract.load().max_total_elements * ranks + 1
    cases = (
        ("more elements than the ranks hold", "prefixsum.sbatch", build, [str(too_many)],
         "more than"),
        ("a report without the verdict (a rejected command line ends with 0)",
         "prefixsum.sbatch", usage, ["1000"], "does not end with"),
        ("a run that fails", "prefixsum.sbatch", failing, ["1000"], "status 1"),
        ("a sweep without the suite", "sweep.sbatch", no_suite,
         ["100000", os.path.join(tmp, "sweep-no-suite"), "--repeat", "1"], "no suite"),
    )
    failures = 0
    for index, (what, script, folder, args, word) in enumerate(cases):
        output = os.path.join(tmp, f"failing-{index}.out")
        cmd = (f"sbatch --wait --parsable --nodes=1 --ntasks-per-node={ranks} "
               f"--cpus-per-task={threads} --mem=1G --time=00:05:00 --oversubscribe "
               f"--output={output} bench/cluster/{script} {folder} {' '.join(args)}")

        def once(cmd=cmd, output=output, word=word, what=what):
            if os.path.exists(output):
                os.remove(output)
            status, out, err = run(cmd, source, env, limit())
            job = out.strip().split(";")[0]
            shown = subprocess.run(["scontrol", "show", "job", job], env=env,
                                   capture_output=True, text=True, timeout=30).stdout if job else ""
            state = re.search(r"JobState=(\S+)", shown)
            text = open(output).read() if os.path.exists(output) else ""
            problem = None
            if status is None:
                problem = err
            elif status == 0 or (state and state.group(1) == "COMPLETED"):
                problem = f"status {status}, {state.group(0) if state else 'no job state'}"
            elif word not in text:
                problem = f"its output does not say {word!r}: {text[-600:]!r}"
            return status, problem, (f"a failing batch job, {what}: status {status}, "
                                     f"{state.group(0) if state else 'no job state'}")
        failures += attempt(once)
    return failures


def run_recipes(lines, source, build, tmp, env, restart):
    cpus = node_cpus(env)
    if cpus < 2:
        say(f"skipped: the node has {cpus} CPU; two ranks need 2")
        return SKIP
    held_count = max(1, cpus // 5) if cpus >= 3 else 0
    ranks = 2
    threads = max(1, min(4, (cpus - held_count) // ranks))
    holding = {}
    holding["job"], holding["cpus"] = hold_cpus(env, held_count)
    say(f"node of {cpus} CPUs; a job holds CPUs {sorted(holding['cpus']) or 'none'}; each recipe "
        f"runs {ranks} ranks x {threads} threads" +
        ("" if holding["cpus"] else " (2 CPUs: no holding job)"))
    end = time.monotonic() + BUDGET_S

    def limit():
        return max(1.0, min(RUN_TIMEOUT_S, end - time.monotonic()))

    def timed_out():
        """The node's state, then a new node with a new holding job; False
        where the node does not start again."""
        say(node_state(os.path.join(tmp, "node"), env))
        if not restart():
            return False
        holding["job"], holding["cpus"] = hold_cpus(env, held_count)
        say(f"a new job holds CPUs {sorted(holding['cpus']) or 'none'}")
        return True

    def attempt(run_once):
        """run_once() -> (status, problem, what to say); a run past its limit
        is run once more on a new node, and a new node is left for the next
        if that one too runs past its limit."""
        status, problem, text = run_once()
        if status is None and end - time.monotonic() > 1.0:
            say(f"FAIL (first run, past its limit) {text}\n    {problem}")
            if timed_out():
                say("    run again on a new node:")
                status, problem, text = run_once()
                if status is None and end - time.monotonic() > 1.0:
                    say(f"FAIL {text}\n    {problem}")
                    timed_out()
                    return True
        say(f"{'FAIL' if problem else 'ok'} {text}" + (f"\n    {problem}" if problem else ""))
        return problem is not None

    failures = 0
    try:
        for index, (page, line) in enumerate(lines):
            cmd, kind = adapt(line, build, ranks, threads, tmp, index)

            def once(cmd=cmd, kind=kind, index=index, page=page, line=line):
                start = time.monotonic()
                shutil.rmtree(f"{tmp}/sweep-{index}", ignore_errors=True)
                status, out, err = run(cmd, source, env, limit())
                problem = check_run(kind, status, out, err, ranks, holding["cpus"], tmp, index)
                return status, problem, (f"{page}: {line}\n    ran: {cmd} "
                                         f"({time.monotonic() - start:.1f} s)")
            failures += attempt(once)
        failures += failing_batches(source, build, tmp, env, ranks, threads, limit, attempt)
    finally:
        if holding["job"]:
            subprocess.run(["scancel", holding["job"]], env=env, timeout=30)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
