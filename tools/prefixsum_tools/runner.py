"""Runs the programs: each in a process group of its own, so that a timeout
or a stop (SIGINT, SIGTERM, SIGHUP) ends it and everything it started. The
tools that run programs share it, and their entry: one line on standard
error and the status of how they ended (1 a failed run, 2 bad input,
TIMEOUT_STATUS a run past its limit, 128 + the signal for a stop)."""

import argparse
import contextlib
import ctypes
import ctypes.util
import math
import os
import signal
import subprocess
import sys
import threading
import time

from .failure import Failure

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# how long past its limit a run's output is still read
GRACE_S = 2.0
# a run past its limit, as coreutils' timeout says it
TIMEOUT_STATUS = 124
# how long a run's adopted processes are waited for once it has ended
ORPHAN_WAIT_S = 1.0
PR_SET_CHILD_SUBREAPER = 36


class Interrupted(BaseException):
    """A stop signal arrived; the child's group is already ended."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
        self.name = signal.Signals(signum).name


# The stop that arrived, kept until the tool winds up: the handler's raise
# can land where Python swallows exceptions (a weakref callback, a __del__),
# so run_command and the end of a deferred block raise it again.
_stop = None
# depth of signals_deferred blocks: inside one a stop is only noted
_deferring = 0
# the program run_command is running, if any: a stop ends its group, and
# run_command raises once the group is reaped. A raise inside the wait could
# land between Popen's taking of its wait lock and the try that frees it,
# and the next wait on the child would then block for good.
_child = None


def _on_stop(signum, _frame):
    global _stop
    if _stop is None:
        _stop = signum
    if _child is not None:
        _kill_group(_child)
    elif _deferring == 0:
        raise Interrupted(_stop)


def raise_if_stopped():
    """Raises Interrupted if a stop signal has arrived and is not yet acted on."""
    if _stop is not None:
        raise Interrupted(_stop)


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted in the main thread."""
    global _stop
    _stop = None
    for s in STOP_SIGNALS:
        signal.signal(s, _on_stop)


def summary(err):
    """The first line of a program's complaint that says something."""
    for line in err.splitlines():
        if any(ch.isalnum() for ch in line):
            return line.strip()[:300]
    return "nothing on standard error"


@contextlib.contextmanager
def signals_deferred(act_at_end=True):
    """Stop signals that arrive inside the block act when it ends (with
    act_at_end; else at the caller's next raise_if_stopped), so that a group
    of files written in it is either all written or not begun. The handler
    runs in the main thread whichever thread took the signal, and inside
    the block only notes the stop."""
    global _deferring
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
    if act_at_end and _deferring == 0:
        raise_if_stopped()


def ignore_stops():
    """Further stop signals are ignored: the tool is already winding up."""
    global _stop
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    _stop = None


def timeout_arg(text):
    """A --timeout in seconds: a positive finite number."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of seconds")
    return value


def add_timeout(parser, default):
    parser.add_argument("--timeout", type=timeout_arg, default=float(default), metavar="SECONDS",
                        help=f"the limit of each run of a program; past it the run and "
                             f"everything it started are ended, status {TIMEOUT_STATUS} "
                             f"(default {default:g})")


# whether this process has become the reaper of its runs' orphans
_adopting = None


def _adopt_orphans():
    """Makes this process the reaper of what its runs leave (Linux). A
    launcher's daemons that detach (an MPI daemon started through a remote
    shell, and the ranks it waits for) are then reparented here and waited
    for, so that their CPU time counts as the run's own in this process's
    children times, and in those of whoever waits for this process."""
    global _adopting
    if _adopting is None:
        _adopting = False
        try:
            libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
            _adopting = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
        except (OSError, AttributeError):
            pass
    return _adopting


def _children():
    """The pids whose parent is this process."""
    me, found = os.getpid(), []
    try:
        names = os.listdir("/proc")
    except OSError:
        return found
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # the fields after the command's closing parenthesis: state, ppid
        rest = stat[stat.rfind(b")") + 2:].split()
        if len(rest) > 1 and int(rest[1]) == me:
            found.append(int(name))
    return found


def reap_orphans(older=(), wait_s=ORPHAN_WAIT_S):
    """Waits for the adopted processes that have ended, and up to wait_s for
    those still running that are not in older (the children there were
    before the run: a daemon left running is not waited for again). Returns
    the pids left running, reaped at a later call once they end. No Popen
    child may be running here: its status would be taken."""
    if not _adopting:
        return []
    until = time.monotonic() + wait_s
    while True:
        left = []
        for pid in _children():
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid
            if done == 0:
                left.append(pid)
        if not set(left) - set(older) or time.monotonic() >= until:
            return left
        time.sleep(0.01)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _read(stream, chunks, on_line=None):
    """Collects stream's bytes; with on_line, hands it each line as it comes."""
    for line in iter(stream.readline, b""):
        chunks.append(line)
        if on_line is not None:
            on_line(line.decode("utf-8", "replace").rstrip("\n"))
    stream.close()


def run_command(cmd, timeout, env=None, on_err_line=None, stderr=None, cwd=None):
    """(status, stdout, stderr) of cmd, its output read as UTF-8 with bad bytes
    replaced; status None if it ran past timeout seconds (None: no limit),
    after which it and every process it started are ended. on_err_line, where
    given, gets each line of standard error as the program writes it. Raises
    OSError if cmd cannot be started.

    The limit holds whatever cmd leaves behind: once it ends (or is ended),
    what is left of its group is killed, and the readers are waited for
    GRACE_S more at most, since a process that left the group (a daemon a
    launcher started) may hold the pipes open for good; what they read by
    then is returned. So a run takes at most timeout + GRACE_S seconds.
    stderr, where given, is the file descriptor the child's standard error
    goes to (a terminal); its returned standard error is then empty. cwd,
    where given, is the folder cmd runs in."""
    global _child
    older = _children() if _adopt_orphans() else []
    with signals_deferred(act_at_end=False):
        raise_if_stopped()
        # a stop that arrives while the child starts ends it once it is known
        # here, so that it is always ended with its group
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE if stderr is None else stderr, env=env,
                                cwd=cwd, start_new_session=True)
        _child = proc
    out, err = [], []
    try:
        if _stop is not None:
            _kill_group(proc)
        readers = [threading.Thread(target=_read, args=(proc.stdout, out), daemon=True)]
        if proc.stderr is not None:
            readers.append(threading.Thread(target=_read, args=(proc.stderr, err, on_err_line),
                                            daemon=True))
        for r in readers:
            r.start()
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            status = None
        # the group's other members, if any, go with its leader
        _kill_group(proc)
        proc.wait()
        # the pipes close when the last process holding them ends, which a
        # process outside the group may never do
        until = time.monotonic() + GRACE_S
        for r in readers:
            r.join(max(0.0, until - time.monotonic()))
    except BaseException:
        _kill_group(proc)
        proc.wait()
        raise
    finally:
        _child = None
        reap_orphans(older)
    raise_if_stopped()
    return status, b"".join(out).decode("utf-8", "replace"), \
        b"".join(err).decode("utf-8", "replace")


def run(cmd, timeout, env=None, on_err_line=None, stderr=None):
    """(stdout, stderr) of cmd that ended with status 0; a Failure otherwise:
    status 2 where it cannot be started, TIMEOUT_STATUS past timeout
    seconds, 1 for any other status."""
    what = " ".join(cmd)
    try:
        status, out, err = run_command(cmd, timeout, env, on_err_line, stderr)
    except OSError as e:
        raise Failure(2, f"cannot run {cmd[0]}: {e.strerror}") from None
    if status is None:
        raise Failure(TIMEOUT_STATUS, f"{what}: no result within {timeout:g} s (--timeout)")
    if status != 0:
        raise Failure(1, f"{what} failed: exit status {status}: {summary(err)}")
    return out, err


def entry(prog, main, *errors):
    """The exit status of main(): stop signals end the running program with
    its group; a Failure, one of errors or a stop is one line "prog: ..."
    on standard error."""
    stop_on_signals()
    try:
        return main()
    except Failure as e:
        _say(f"{prog}: {e.message}")
        return e.status
    except errors as e:
        _say(f"{prog}: {e}")
        return 1
    except Interrupted as e:
        ignore_stops()
        _say(f"{prog}: stopped by {e.name}")
        return 128 + e.signum


def _say(text):
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass
