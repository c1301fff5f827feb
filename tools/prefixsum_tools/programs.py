"""Where the programs are, and the probe that checks an executable before a
sweep runs it."""

import os

from . import contract, runner
from .failure import Failure

# the source tree this package sits in (tools/prefixsum_tools)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BUILD = os.path.join(ROOT, "build")


def default_exe(distributed, installed_bin=None):
    """The installed program beside the installed entry, else the default build's."""
    name = "prefixsum_mpi" if distributed else "prefixsum"
    return os.path.join(installed_bin or BUILD, name)


def find_suite(exe):
    """The benchmark suite beside exe: installed side by side, or in the
    build tree's bench/; None if neither is there."""
    here = os.path.dirname(os.path.abspath(exe))
    for path in (os.path.join(here, "prefixsum_bench"),
                 os.path.join(here, "bench", "prefixsum_bench")):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def check_executable(exe, launcher):
    if not os.path.isfile(exe):
        raise Failure(2, f"executable {exe} not found (build it first: cmake -S . -B build && "
                         f"cmake --build build -j)")
    if not os.access(exe, os.X_OK):
        raise Failure(2, f"{exe} is not executable")
    try:
        status, out, err = runner.run_command(launcher(1) + [exe], 60)
    except OSError as e:
        raise Failure(2, f"cannot run {' '.join(launcher(1) + [exe])}: {e}") from None
    if status is None or contract.load().usage_start not in out:
        raise Failure(2, f"{exe} does not look like prefixsum (run without arguments it printed "
                         f"{(out + err).strip()[:300]!r})")
