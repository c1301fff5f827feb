"""Runs the programs: each in a process group of its own, so that a timeout
or a stop (SIGINT, SIGTERM, SIGHUP) ends it and everything it started."""

import os
import signal
import subprocess
import threading
import time

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# how long past its limit a run's output is still read
GRACE_S = 2.0


class Interrupted(BaseException):
    """A stop signal arrived; the child's group is already ended."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
        self.name = signal.Signals(signum).name


def _raise_interrupted(signum, _frame):
    raise Interrupted(signum)


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted in the main thread."""
    for s in STOP_SIGNALS:
        signal.signal(s, _raise_interrupted)


def summary(err):
    """The first line of a program's complaint that says something."""
    for line in err.splitlines():
        if any(ch.isalnum() for ch in line):
            return line.strip()[:300]
    return "nothing on standard error"


def _unblock():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)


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


def run_command(cmd, timeout, env=None, on_err_line=None):
    """(status, stdout, stderr) of cmd, its output read as UTF-8 with bad bytes
    replaced; status None if it ran past timeout seconds (None: no limit),
    after which it and every process it started are ended. on_err_line, where
    given, gets each line of standard error as the program writes it. Raises
    OSError if cmd cannot be started.

    The limit holds whatever cmd leaves behind: once it ends (or is ended),
    what is left of its group is killed, and the readers are waited for
    GRACE_S more at most, since a process that left the group (a daemon a
    launcher started) may hold the pipes open for good; what they read by
    then is returned. So a run takes at most timeout + GRACE_S seconds."""
    # A stop signal that arrives while the child starts waits until the child
    # is known here, so that it is always ended with its group.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                start_new_session=True, preexec_fn=_unblock)
    except BaseException:
        _unblock()
        raise
    out, err = [], []
    readers = [threading.Thread(target=_read, args=(proc.stdout, out), daemon=True),
               threading.Thread(target=_read, args=(proc.stderr, err, on_err_line), daemon=True)]
    try:
        _unblock()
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
    return status, b"".join(out).decode("utf-8", "replace"), \
        b"".join(err).decode("utf-8", "replace")
