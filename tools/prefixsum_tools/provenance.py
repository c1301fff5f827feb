"""What produced a set of results: the project's commit, the compiler and
its flags, the scan kernel and its thresholds, the host and its CPU (what it
says it is, its caches, the level-2 share). The suite's JSON context carries
these where it was built to; otherwise each is read from what can be found
(git, the build tree's CMakeCache.txt, the ELF .comment of the executable,
the machine for the CPU), and "unknown" where nothing says."""

import os
import socket

from . import machine, programs, runner, suite_run
from .failure import Failure
from .programs import ROOT

# the tools' own source tree, where they run from one (not where installed)
SOURCE_TREE = ROOT if os.path.isdir(os.path.join(ROOT, "tools", "prefixsum_tools")) else None
UNKNOWN = "unknown"
CONTEXT_KEYS = ("git_commit", "compiler", "build_flags", "scan_kernel", "stream_min_elements",
                "pin_min_elements", "last_level_cache_bytes")


def _output(cmd):
    try:
        status, out, _ = runner.run_command(cmd, 20)
    except OSError:
        return None
    return out.strip() if status == 0 and out.strip() else None


def build_cache(exe):
    """{name: value} of the CMakeCache.txt of the build tree exe was built in
    (beside it, or one up for bench/), or {}."""
    here = os.path.dirname(os.path.abspath(exe))
    for folder in (here, os.path.dirname(here)):
        path = os.path.join(folder, "CMakeCache.txt")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        cache = {}
        for line in lines:
            if line and not line.startswith(("#", "//")) and "=" in line and ":" in line:
                key, value = line.split("=", 1)
                cache[key.split(":", 1)[0]] = value
        return cache
    return {}


def git_commit(folder):
    """git describe of the source tree at folder, "-dirty" with local changes."""
    if not folder or not os.path.isdir(folder):
        return None
    return _output(["git", "-C", folder, "describe", "--always", "--dirty", "--abbrev=12"])


def compiler_of(exe):
    """The compiler named in exe's .comment section (GCC and Clang write it there)."""
    text = _output(["readelf", "-p", ".comment", exe])
    if text is None:
        return None
    names = [line.split("]", 1)[1].strip() for line in text.splitlines() if "]" in line]
    return "; ".join(dict.fromkeys(n for n in names if n)) or None


def build_flags(cache):
    if not cache:
        return None
    kind = cache.get("CMAKE_BUILD_TYPE", "")
    flags = " ".join(f for f in (cache.get("CMAKE_CXX_FLAGS", ""),
                                 cache.get(f"CMAKE_CXX_FLAGS_{kind.upper()}", "") if kind else "")
                     if f)
    sanitizer = cache.get("PREFIXSUM_SANITIZER", "")
    return (f"{kind or 'no build type'}: {flags or '(no flags)'}"
            + (f", -fsanitize={sanitizer}" if sanitizer else ""))


def suite_context(exe):
    """The JSON context of the suite beside exe, from one call over nothing
    (milliseconds); {} where there is no suite or it does not run."""
    bench = programs.find_suite(exe)
    if bench is None:
        return {}
    try:
        return suite_run.run(bench, ["BM_ThreadFloor"], 0, 1, None, programs.PROBE_TIMEOUT_S,
                             "the suite's context", "", min_time=suite_run.LEAST_MIN_TIME_S).context
    except Failure:
        return {}


def describe(exe, context=None):
    """{what: value} and {what: where it was read} for the programs at exe
    (and the suite's context, where a suite run gave one): the host, the
    CPU_FACT_KEYS of machine and the CONTEXT_KEYS."""
    context = context or {}
    cache = build_cache(exe)
    source = cache.get("CMAKE_HOME_DIRECTORY")
    if not source and SOURCE_TREE and os.path.abspath(exe).startswith(SOURCE_TREE + os.sep):
        source = SOURCE_TREE  # a program of this source tree outside a build tree
    found = {
        "git_commit": (git_commit(source), f"git describe in {source}"),
        "compiler": (compiler_of(exe), f"the .comment section of {exe}"),
        "build_flags": (build_flags(cache), "the build tree's CMakeCache.txt"),
    }
    values, sources = {}, {}
    for key in CONTEXT_KEYS:
        if context.get(key):
            values[key], sources[key] = context[key], "the suite's JSON context"
        elif key in found and found[key][0]:
            values[key], sources[key] = found[key]
        else:
            values[key], sources[key] = UNKNOWN, "nothing found"
    values["host"], sources["host"] = socket.gethostname(), "the host name"
    facts = machine.cpu_facts()
    for key in machine.CPU_FACT_KEYS:
        if context.get(key) not in (None, "", UNKNOWN, "-1", "0"):
            values[key], sources[key] = str(context[key]), "the suite's JSON context"
        else:
            values[key] = str(facts[key])
            sources[key] = ("nothing found" if facts[key] == UNKNOWN else
                            "/proc/cpuinfo" if key.startswith("cpu_") else
                            f"{machine.SYSFS_CPUS} of the CPUs allowed")
    return values, sources


def one_line(values):
    """The provenance as one line of text."""
    return ", ".join(f"{k} {values[k]}" for k in ("host",) + machine.CPU_FACT_KEYS + CONTEXT_KEYS)
