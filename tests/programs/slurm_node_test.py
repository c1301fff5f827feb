#!/usr/bin/env python3
"""bench/cluster/slurm_node.sh on this machine: bad directories and ports
refused before anything starts; stop ends only its own node's daemons
(another node's pid or a process that only shares a daemon's name in its pid
files); two starts at once (one node); a start after a crashed one; a start
that fails part-way ends what it started. Every check of what runs reads
/proc: a daemon is a node's where its command line names the node's folder.

    slurm_node_test.py SOURCE

Status 77 (skipped, after the refusals) where the node cannot start here:
not root, or Slurm or munge missing.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
NAMES = ("munged", "slurmctld", "slurmd")
failures = []


def say(text):
    print(text, flush=True)


def check(ok, what):
    say(("ok " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def daemons(folder):
    """{name: [pid, ...]} of the daemons whose command line names folder."""
    found = {name: [] for name in NAMES}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if comm in found and any(folder.encode() + b"/" in a for a in args):
            found[comm].append(int(entry))
    return found


def counts(folder):
    return {name: len(pids) for name, pids in daemons(folder).items()}


def node(script, verb, folder, env=None, timeout=120):
    r = subprocess.run(["sh", script, verb, folder], capture_output=True, text=True,
                       env=dict(os.environ, **(env or {})), timeout=timeout)
    return r.returncode, r.stderr.strip()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def refusals(script, tmp):
    """Bad input: status 2, a message naming what is wrong, nothing started."""
    cases = (  # (name, folder, environment, word the message holds)
        ("a folder with a blank", "with blank/node", {}, "character"),
        ("a folder with a percent sign", "a%n/node", {}, "character"),
        ("a folder with a hash", "a#b/node", {}, "character"),
        ("a port that is not a number", "port-abc", {"SLURM_NODE_PORT": "abc"}, "not a port"),
        ("a negative port", "port-neg", {"SLURM_NODE_PORT": "-5"}, "not a port"),
        ("port 0", "port-0", {"SLURM_NODE_PORT": "0"}, "not a port"),
        ("a port below 1024", "port-80", {"SLURM_NODE_PORT": "80"}, "out of range"),
        ("a port whose next is out of range", "port-65535", {"SLURM_NODE_PORT": "65535"},
         "out of range"),
        ("a port above 65535", "port-70000", {"SLURM_NODE_PORT": "70000"}, "out of range"),
        ("a wait that is not a number", "wait-x", {"SLURM_NODE_WAIT_S": "1m"}, "not a number"),
    )
    for name, sub, env, word in cases:
        folder = os.path.join(tmp, sub)
        status, err = node(script, "start", folder, env)
        check(status == 2 and word in err and not any(counts(folder).values())
              and not os.path.exists(os.path.join(folder, "munged.pid")),
              f"start refuses {name}: status {status}, {err!r}")


def can_start():
    if os.geteuid() != 0:
        return "the node needs root (slurmd runs each job as its user)"
    for p in NAMES + ("srun", "sbatch", "sinfo", "scontrol", "scancel"):
        if not shutil.which(p, path=os.environ["PATH"] + ":/usr/sbin"):
            return f"{p} not found (apt-get install slurmctld slurmd slurm-client munge)"
    return None


def started(script, folder, what, env=None):
    status, err = node(script, "start", folder, env)
    check(status == 0 and counts(folder) == {n: 1 for n in NAMES},
          f"{what}: status {status}, daemons {counts(folder)}" + ("" if status == 0 else f", {err}"))
    return status == 0


def stopped(script, folder, what):
    status, err = node(script, "stop", folder)
    left = counts(folder)
    check(status == 0 and not any(left.values()), f"{what}: status {status}, left {left} {err}")


def stale_pids(script, tmp):
    """Pid files naming processes that are not C's: neither ended by stop C."""
    a = os.path.join(tmp, "A")
    if not started(script, a, "node A starts"):
        return
    fakes = {}
    bin_dir = os.path.join(tmp, "bin")
    os.makedirs(bin_dir)
    for name in NAMES:  # a process of the user's that only shares the name
        shutil.copy("/bin/sleep", os.path.join(bin_dir, name))
        fakes[name] = subprocess.Popen([os.path.join(bin_dir, name), "300"])
    c = os.path.join(tmp, "C")
    os.makedirs(c)
    open(os.path.join(c, "slurm.conf"), "w").close()
    theirs = daemons(a)
    cases = [(f"node A's {n}", n, theirs[n][0]) for n in NAMES if theirs[n]]
    cases += [(f"an unrelated process named {n}", n, fakes[n].pid) for n in NAMES]
    try:
        for what, name, pid in cases:
            with open(os.path.join(c, f"{name}.pid"), "w") as f:
                f.write(f"{pid}\n")
            status, err = node(script, "stop", c)
            check(status == 0 and alive(pid),
                  f"stop C with {what} (pid {pid}) in C/{name}.pid leaves it running: "
                  f"status {status} {err}")
    finally:
        for p in fakes.values():
            p.kill()
            p.wait()
    stopped(script, a, "stop A ends all of A's daemons")


def double_start(script, tmp):
    """Two starts of one empty folder at once: one node, one refusal."""
    b = os.path.join(tmp, "B")
    runs = [subprocess.Popen(["sh", script, "start", b], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [(p.wait(timeout=120), p.stderr.read().strip()) for p in runs]
    for p in runs:
        p.stdout.close()
        p.stderr.close()
    statuses = sorted(s for s, _ in results)
    check(statuses == [0, 1] and counts(b) == {n: 1 for n in NAMES},
          f"two starts of B at once: statuses {statuses}, daemons {counts(b)}, "
          f"{[e for s, e in results if s != 0]}")
    status, err = node(script, "start", b)
    check(status == 1 and "already runs" in err and counts(b) == {n: 1 for n in NAMES},
          f"a start of B while it runs refuses: status {status}, {err!r}")
    stopped(script, b, "stop B ends every daemon of B")


def after_crash(script, tmp):
    """The controller killed: the next start ends what is left, then starts."""
    f = os.path.join(tmp, "F")
    if not started(script, f, "node F starts"):
        return
    for pid in daemons(f)["slurmctld"]:
        os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while daemons(f)["slurmctld"] and time.monotonic() < deadline:
        time.sleep(0.1)
    started(script, f, "start F after its controller was killed: one of each daemon")
    stopped(script, f, "stop F after the second start ends every daemon of F")


def taken_port(script, tmp):
    """A given port pair in use: status 1, nothing started."""
    with socket.socket() as s:
        s.bind(("", 0))
        port = s.getsockname()[1] - 1
        if port < 1024:
            return
        g = os.path.join(tmp, "G")
        status, err = node(script, "start", g, {"SLURM_NODE_PORT": str(port)})
        check(status == 1 and "port" in err and not any(counts(g).values()),
              f"start refuses a port pair in use ({port}): status {status}, {err!r}")


def failed_start(script, tmp):
    """slurmd failing after munged and slurmctld started: both are ended."""
    h = os.path.join(tmp, "H")
    shim = os.path.join(tmp, "shim")
    os.makedirs(shim)
    real = shutil.which("slurmd", path=os.environ["PATH"] + ":/usr/sbin")
    with open(os.path.join(shim, "slurmd"), "w") as f:
        f.write(f'#!/bin/sh\n[ "$1" = -C ] && exec {real} -C\nexit 1\n')
    os.chmod(os.path.join(shim, "slurmd"), 0o755)
    status, err = node(script, "start", h, {"PATH": shim + ":" + os.environ["PATH"]})
    check(status == 1 and "slurmd did not start" in err and not any(counts(h).values()),
          f"a start whose slurmd fails ends what it started: status {status}, "
          f"left {counts(h)}, {err!r}")


def main(argv):
    script = os.path.join(os.path.abspath(argv[1]), "bench", "cluster", "slurm_node.sh")
    with tempfile.TemporaryDirectory(prefix="slurm-node-") as tmp:
        refusals(script, tmp)
        reason = can_start()
        if reason:
            say(f"skipped the running nodes: {reason}")
            return 1 if failures else SKIP
        try:
            stale_pids(script, tmp)
            double_start(script, tmp)
            after_crash(script, tmp)
            taken_port(script, tmp)
            failed_start(script, tmp)
        finally:
            for sub in ("A", "B", "F", "G", "H"):
                if os.path.isdir(os.path.join(tmp, sub)):
                    node(script, "stop", os.path.join(tmp, sub))
    say(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
