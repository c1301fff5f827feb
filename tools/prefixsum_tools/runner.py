"""Runs the programs: each in a process group of its own, so that a timeout
or an interruption ends it and everything it started."""

import os
import signal
import subprocess


def run_command(cmd, timeout):
    """(status, stdout, stderr) of cmd; status None if it ran past timeout
    seconds, after which it and every process it started are ended."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    except KeyboardInterrupt:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
