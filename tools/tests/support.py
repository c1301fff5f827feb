"""What the tools' tests share: where things are, the programs under test
(PREFIXSUM_EXE, PREFIXSUM_BENCH, PREFIXSUM_MPI_EXE name the real ones) and
small suite outputs."""

import json
import os
import subprocess
import sys
import tempfile

TESTS = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(TESTS)
DATA = os.path.join(TESTS, "testdata")
sys.path.insert(0, TOOLS)

from prefixsum_tools import programs  # noqa: E402

EXE = os.environ.get("PREFIXSUM_EXE", os.path.join(programs.BUILD, "prefixsum"))
BENCH = os.environ.get("PREFIXSUM_BENCH", os.path.join(programs.BUILD, "bench", "prefixsum_bench"))
MPI_EXE = os.environ.get("PREFIXSUM_MPI_EXE", os.path.join(programs.BUILD, "prefixsum_mpi"))
STAND_IN = os.path.join(DATA, "logging-stand-in.sh")
FAKE_MPIRUN = os.path.join(DATA, "fake-mpirun.sh")
ROOT_MPI = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")


def runnable(path):
    return bool(path) and os.path.isfile(path) and os.access(path, os.X_OK)


def fixture(name):
    with open(os.path.join(DATA, name)) as f:
        return f.read()


def run_tool(script, *args, env=None, timeout=600):
    return subprocess.run([sys.executable, os.path.join(TOOLS, script), *args],
                          capture_output=True, text=True, timeout=timeout, env=env)


def entry(name, real_time, unit="ns", aggregate=None):
    """One benchmark of a suite output."""
    e = {"name": name + (f"_{aggregate}" if aggregate else ""), "run_name": name,
         "run_type": "aggregate" if aggregate else "iteration", "real_time": real_time,
         "time_unit": unit}
    if aggregate:
        e["aggregate_name"] = aggregate
    return e


def write_suite_files(folder, *files, context=None):
    """Paths of suite outputs, one per list of benchmarks, in folder."""
    paths = []
    for i, benchmarks in enumerate(files):
        path = os.path.join(folder, f"bench-{i}.json")
        with open(path, "w") as f:
            json.dump({"context": context or {}, "benchmarks": benchmarks}, f)
        paths.append(path)
    return paths


def load_suite(*files, context=None):
    from prefixsum_tools import suite_json
    with tempfile.TemporaryDirectory() as folder:
        return suite_json.load(write_suite_files(folder, *files, context=context))
